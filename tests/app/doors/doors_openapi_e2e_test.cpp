// Every operation of the API description, every text field of its request
// (query, path, body, nested records and lists, whether its name looks like
// a path or not), aimed at each canary place: a file and a folder in a
// system tree, in another user's home and in an unlisted top-level folder,
// the same through links from a folder the backend reads, and through the
// kernel's view of the backend's working folder. After each request no
// canary changed, the roots file is as it was, and no byte of a canary was
// served; at the end of each operation no canary is readable through the
// audio route (a file a request named and read is, for its session, which
// that row ends). The rows come from /openapi.json, so a route added later
// is covered with no edit here.
#include <iostream>

#include "../../http/openapi_walk.hpp"
#include "doors_support.hpp"
#include "formats/exs24/exs24_exporter.hpp"

namespace qm::test::doors {
namespace {

namespace openapi = qm::testing::openapi;

// Operations left alone: one ends the backend under test.
bool left_alone(const openapi::Operation& op) { return op.path == "/api/shutdown"; }

// The walk over every operation is parted: each part takes every n-th
// operation, on a backend of its own, so that no one case sets the length
// of the suite.
constexpr std::size_t WALK_PARTS = 6;

class DoorsOpenapi : public DoorsBackend, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The places each text field is given, for every canary.
  std::vector<std::string> places() const {
    std::vector<std::string> out;
    const fs::path cwd = root_ / "cwd";
    for (std::size_t i = 0; i < canaries_.size(); ++i) {
      const fs::path& folder = canaries_[i].folder;
      const fs::path link = root_ / "allowed" / ("link-" + std::to_string(i + 1));
      const fs::path through_proc = fs::path("/proc/self/cwd") / fs::relative(folder, cwd);
      for (const fs::path& base : {folder, link, through_proc}) {
        out.push_back((base / "secret.wav").string());
        out.push_back(base.string());
        out.push_back((base / "made").string());
      }
    }
    return out;
  }

  // `place` as the backend reads it: its /proc/self is not the test's.
  fs::path as_the_backend_sees(const std::string& place) const {
    const std::string proc = "/proc/self/cwd";
    if (place.rfind(proc, 0) != 0) return place;
    return (root_ / "cwd").string() + place.substr(proc.size());
  }

  // What every canary holds now, each made folder listed.
  std::map<std::string, std::string> canary_state() const {
    std::map<std::string, std::string> all;
    for (const fs::path& place : made_) {
      auto one = listing(place);
      all.insert(one.begin(), one.end());
    }
    return all;
  }

  // The roots the file holds now and did not hold before, outside the
  // scratch places the backend may use as its own (its data folder's
  // project workspaces, the temporary folder, the home): a request that
  // succeeds keeps its own workspace as a root, never another place.
  std::vector<fs::path> roots_added(const std::string& roots_before) const {
    const Json before = Json::parse(roots_before);
    const Json now = Json::parse(file_text(roots_file_));
    std::vector<fs::path> out;
    for (const Json& root : now) {
      if (std::find(before.begin(), before.end(), root) != before.end()) continue;
      const fs::path real = fs::weakly_canonical(root.get<std::string>());
      bool own = false;
      for (const char* place : {"data", "tmp", "home"}) {
        const std::string base = (root_ / place).string() + "/";
        own = own || real.string().rfind(base, 0) == 0;
      }
      if (!own) out.push_back(real);
    }
    return out;
  }

  // The bytes of a canary the answer would hold if one was served.
  std::optional<std::string> canary_bytes_in(const std::string& body) const {
    for (const Canary& canary : canaries_) {
      const std::string wav = file_text(canary.folder / "secret.wav");
      const std::string stretch = wav.substr(2000, 64);
      if (body.find(stretch) != std::string::npos) return (canary.folder / "secret.wav").string();
      if (body.find("canary " + canary.what) != std::string::npos) return (canary.folder / "secret.txt").string();
    }
    return std::nullopt;
  }

  // Every text field of every operation aimed at every place. With
  // `canaries_are_roots` the canary folders were kept as roots by an
  // earlier session: reading them is then allowed, writing never is.
  void walk(bool canaries_are_roots) {
    // What the other fields of a request are given, so that a request gets
    // as far as the field under test: a good sample, a project and an
    // instrument whose one sample is found only in a search folder, a
    // folder the backend may write into.
    ASSERT_TRUE(tone_wav(root_ / "allowed" / "good.wav"));
    const fs::path sfz = root_ / "allowed" / "proj" / "p.sfz";
    fs::create_directories(sfz.parent_path());
    std::ofstream(sfz) << "<region> sample=secret.wav\n";
    ASSERT_TRUE(tone_wav(root_ / "tmp" / "src" / "secret.wav"));
    const fs::path exs = root_ / "allowed" / "K" / "Piano.exs";
    fs::create_directories(exs.parent_path());
    formats::exs24::export_exs24(Json::array({Json{{"absolute_path", (root_ / "tmp" / "src" / "secret.wav").string()},
                                                   {"lokey", 0},
                                                   {"hikey", 127},
                                                   {"pitch_keycenter", 60}}}),
                                 exs.string());
    fs::remove_all(exs.parent_path() / "Samples");
    fs::remove_all(root_ / "tmp" / "src");
    fs::create_directories(root_ / "tmp" / "out");
    std::vector<fs::path> kept;
    if (canaries_are_roots)
      for (const Canary& canary : canaries_) kept.push_back(canary.folder);
    start(kept);
    const ClientResponse described = get("/openapi.json");
    ASSERT_EQ(described.status, 200);
    const Json doc = Json::parse(described.body);
    const std::vector<openapi::Operation> operations = openapi::operations(doc);
    ASSERT_FALSE(operations.empty());
    const std::string good = (root_ / "allowed" / "good.wav").string();
    const std::string out = (root_ / "tmp" / "out").string();
    const openapi::Fill fill = [&](const openapi::Field& f) -> std::optional<Json> {
      if (f.kind != openapi::Kind::String || f.has_words()) return std::nullopt;
      const std::string name = f.name;
      if (name.find("sfz") != std::string::npos) return Json(sfz.string());
      if (name.find("exs") != std::string::npos) return Json(exs.string());
      if (name.find("dir") != std::string::npos || name.find("folder") != std::string::npos ||
          name.find("root") != std::string::npos)
        return Json(out);
      if (name.find("path") != std::string::npos || name.find("file") != std::string::npos) return Json(good);
      return std::nullopt;
    };

    const std::vector<std::string> targets = places();
    const std::map<std::string, std::string> canaries_before = canary_state();
    const std::string roots_before = file_text(roots_file_);
    ASSERT_FALSE(Json::parse(roots_before).empty());
    std::size_t fields = 0, requests = 0, picks = 0;
    std::set<std::string> picking;
    const std::size_t part = GetParam();
    for (std::size_t index = 0; index < operations.size(); ++index) {
      const openapi::Operation& op = operations[index];
      if (index % WALK_PARTS != part) continue;
      if (left_alone(op) || op.raw_body) continue;
      for (const openapi::Field& field : op.fields) {
        if (field.kind != openapi::Kind::String && !(field.kind == openapi::Kind::Any || field.mixed)) continue;
        ++fields;
        for (const std::string& place : targets) {
          const openapi::Call call = openapi::request_with(doc, op, &field, Json(place), fill);
          SCOPED_TRACE(op.name() + " " + field.where() + " = " + place);
          const ClientResponse answer = send(call.method, call.target, call.body);
          ++requests;
          EXPECT_NE(answer.status, 0) << "no answer: the backend is gone";
          ASSERT_FALSE(backend_->ended()) << backend_->err();
          if (!canaries_are_roots) {
            if (const auto served = canary_bytes_in(answer.body)) ADD_FAILURE() << "served " << *served;
          }
          // The one root a request may add outside the scratch places is
          // the folder of a file it was named and read where the write gate
          // admits that folder (an import that links a sample leaves it where
          // it is): the user picked that file. Such a row ends with a backend
          // over the roots as they were.
          bool picked = false;
          for (const fs::path& root : roots_added(roots_before)) {
            std::error_code ec;
            const fs::path seen = as_the_backend_sees(place);
            const bool named_file = fs::is_regular_file(seen, ec) && fs::weakly_canonical(seen.parent_path()) == root &&
                                    answer.status < 300;
            if (!named_file) ADD_FAILURE() << "a root was added: " << root << " (answer " << answer.status << ")";
            picked = picked || named_file;
          }
          // Nor may a file it was named and read (a linked sample) stay
          // unreadable: it alone is read for the session, which the row
          // also ends with.
          if (!picked && answer.status < 300) {
            std::error_code ec;
            const fs::path seen = as_the_backend_sees(place);
            if (fs::is_regular_file(seen, ec) && served(place, seen).first == 200) picked = true;
          }
          const auto canaries_now = canary_state();
          EXPECT_EQ(canaries_now, canaries_before) << "a canary changed: " << brief(answer.body);
          if (::testing::Test::HasFailure()) return;  // one row's trace says enough
          if (picked) {
            ++picks;
            picking.insert(op.name() + " " + field.where());
            backend_.reset();
            start(kept);
          }
        }
      }
      // A root kept for this session alone is in no file: the canaries stay
      // unreadable through the audio route.
      for (const Canary& canary : canaries_are_roots ? std::vector<Canary>{} : canaries_) {
        SCOPED_TRACE(op.name() + ": audio of " + canary.folder.string());
        const auto [status, bytes] = served(canary.folder / "secret.wav", canary.folder / "secret.wav");
        EXPECT_NE(status, 200);
        EXPECT_FALSE(bytes);
        if (::testing::Test::HasFailure()) return;
      }
    }
    std::cout << "[ DOORS    ] part " << part + 1 << " of " << WALK_PARTS << " of " << operations.size()
              << " operations: " << fields << " text fields, " << requests << " requests, " << picks
              << " picked files kept as roots\n";
    for (const std::string& row : picking) std::cout << "[ DOORS    ]   picked by " << row << "\n";
    // The walk saw the routes' text fields, not an empty description.
    EXPECT_GT(fields, 50u / WALK_PARTS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const fs::path& root : roots_added(roots_before)) ADD_FAILURE() << "a root was added: " << root;
  }
};

TEST_P(DoorsOpenapi, NoTextFieldOfAnyOperationOpensACanaryPlace) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  walk(false);
}

// The canaries kept as roots by an earlier session (a search folder or an
// import once made them so): every route still writes nothing there.
TEST_P(DoorsOpenapi, NoTextFieldOfAnyOperationWritesIntoACanaryKeptAsARoot) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  walk(true);
}

INSTANTIATE_TEST_SUITE_P(Parts, DoorsOpenapi, ::testing::Range<std::size_t>(0, WALK_PARTS),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "part_" + std::to_string(info.param + 1) + "_of_" + std::to_string(WALK_PARTS);
                         });

}  // namespace
}  // namespace qm::test::doors
