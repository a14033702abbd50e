// Every operation of the API description sent twice at once with the same
// request (the same files, the same uploads, the same output folder), against
// the real backend: each answer is a 2xx, or a 4xx with its reason, never a
// 500, and the twins leave what the same request sent twice in turn leaves,
// or less where one of them was refused with a 409 for what the other held.
// The rows come from /openapi.json and the requests are built from it, so a
// route or a field added later is covered with no edit here. The operations
// are parted over several cases, each with a backend of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../../http/openapi_walk.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "tests/common/tool_output.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
namespace openapi = qm::testing::openapi;
using qm::testing::BackendProcess;
using qm::testing::free_port;

constexpr const char* kToken = "twins-token";
constexpr int kParts = 8;
// A request answers within this, or counts as held (sanitizer build, a busy
// machine: far above what any of these small requests takes).
constexpr std::chrono::seconds kRequestBound{120};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Operations left alone: one ends the backend under test.
bool left_alone(const openapi::Operation& op) { return op.path == "/api/shutdown"; }

struct Answer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, read until the server closes it.
Answer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  text += std::string("Authorization: Bearer ") + kToken + "\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string reply = qm::testing::raw_exchange(port, text, kRequestBound);
  Answer a;
  if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12) a.status = std::stoi(reply.substr(9, 3));
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  a.body = reply.substr(head_end + 4);
  std::string head = qm::to_lower(reply.substr(0, head_end));
  if (head.find("transfer-encoding: chunked") == std::string::npos) return a;
  // The pieces of a chunked body joined.
  std::string joined;
  for (std::size_t at = 0; at < a.body.size();) {
    const std::size_t line_end = a.body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(a.body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    joined += a.body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  a.body = std::move(joined);
  return a;
}

// Every name below `folder`, hidden ones too.
std::set<std::string> names_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    out.insert(it->path().lexically_relative(folder).string());
  return out;
}

class Twins : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_twins_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"data", "home", "tmp", "work", "allowed/fixtures"}) fs::create_directories(root_ / d);
    root_ = fs::canonical(root_);
    qm::testing::write_allowed_roots(root_ / "data", root_ / "allowed");
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"QM_DOCUMENTS_ROOT", (root_ / "home" / "Documents").string()},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port(), QM_BACKEND_EXE, root_ / "work");
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
    make_fixtures();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  fs::path fixtures() const { return root_ / "allowed" / "fixtures"; }

  Answer post(const std::string& target, const Json& body) {
    return exchange(backend_->port(), "POST", target, {{"Content-Type", "application/json"}},
                    qm::to_json_text(body, qm::JsonStyle::Http));
  }

  Json regions() const {
    Json list = Json::array();
    for (int i = 0; i < 3; ++i)
      list.push_back(Json{{"sample", "tone" + std::to_string(i) + ".wav"},
                          {"absolute_path", (fixtures() / ("tone" + std::to_string(i) + ".wav")).string()},
                          {"pitch_keycenter", 48 + 12 * i},
                          {"lokey", 48 + 12 * i},
                          {"hikey", 59 + 12 * i},
                          {"lovel", 1},
                          {"hivel", 127}});
    return list;
  }

  // The files the loads read, each made by the backend's own export of a
  // few tones; found again by their extension.
  void make_fixtures() {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(qm::test::tool_status("sox -n -r 44100 -b 16 -c 1 '" +
                                      (fixtures() / ("tone" + std::to_string(i) + ".wav")).string() +
                                      "' synth 0.3 sine " + std::to_string(220 * (i + 1)) + " gain -6"),
                0);
    }
    const fs::path made = fixtures() / "made";
    const Answer sf2 = post("/api/project/export-sf2", {{"project_name", "Set"}, {"regions", regions()}});
    ASSERT_EQ(sf2.status, 200);
    std::ofstream(fixtures() / "Set.sf2", std::ios::binary) << sf2.body;
    for (const char* route : {"export-gig", "export-exs24", "export-kontakt-v3", "export-kmp", "export-nsmpproj",
                              "export-txprog", "export-ppf", "export-medeli-voi"}) {
      const Answer a = post(std::string("/api/project/") + route,
                            {{"project_name", "Set"}, {"output_dir", (made / route).string()}, {"regions", regions()}});
      EXPECT_EQ(a.status, 200) << route << ": " << a.body;
    }
    const Answer sfz = post("/api/project/export", {{"project_name", "Set"},
                                                    {"output_dir", (made / "sfz").string()},
                                                    {"regions", regions()},
                                                    {"format", "sfz"},
                                                    {"bit_depth", "source"}});
    EXPECT_EQ(sfz.status, 200) << sfz.body;
    const Answer package = post("/api/project/save-package", {{"project_name", "Set"},
                                                              {"output_dir", (made / "package").string()},
                                                              {"project", Json{{"regions", regions()}}}});
    EXPECT_EQ(package.status, 200) << package.body;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(made, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext != ".wav" && !by_extension_.count(ext)) by_extension_[ext] = it->path();
    }
    by_extension_[".sf2"] = fixtures() / "Set.sf2";
  }

  // The fixture a field or upload of `op` names: the one whose format the
  // field's name or the route's path names, else a tone.
  fs::path fixture_for(const openapi::Operation& op, const std::string& name) const {
    static const std::vector<std::pair<std::string, std::string>> words = {
        {"sf2", ".sf2"},    {"gig", ".gig"},          {"nki", ".nki"},           {"kontakt", ".nki"},
        {"kmp", ".kmp"},    {"ksc", ".kmp"},          {"nsmpproj", ".nsmpproj"}, {"txprog", ".txprog"},
        {"ppf", ".ppf"},    {"exs", ".exs"},          {"package", ".qmp"},       {"sfz", ".sfz"},
        {"medeli", ".voi"}, {"project/load", ".sfz"},
    };
    for (const std::string& text : {name, op.path}) {
      for (const auto& [word, ext] : words) {
        if (text.find(word) == std::string::npos) continue;
        if (const auto it = by_extension_.find(ext); it != by_extension_.end()) return it->second;
      }
    }
    return fixtures() / "tone0.wav";
  }

  // The request of `op` with its files and folders in `scratch`.
  openapi::Call request_for(const Json& doc, const openapi::Operation& op, const fs::path& scratch) const {
    openapi::Fill fill;
    fill = [&, scratch](const openapi::Field& f) -> std::optional<Json> {
      std::string key = f.name;
      for (const Json& part : f.loc)
        if (part.is_string()) key = part.get<std::string>();
      if (key == "regions") return regions();
      if (key == "layers") return Json::array({Json{{"name", "Kick"}, {"regions", regions()}}});
      if (f.kind == openapi::Kind::Array) {
        Json item_loc = f.loc;
        item_loc.push_back(0);
        const openapi::Field* item = op.field(item_loc);
        if (item == nullptr) return std::nullopt;
        return Json::array({openapi::detail::build(op, *item, fill, nullptr, Json())});
      }
      if (f.kind != openapi::Kind::String && f.kind != openapi::Kind::Any) return std::nullopt;
      if (f.has_words() || (f.default_value && !f.default_value->is_null())) return std::nullopt;
      // The project export's format, a text its model leaves open.
      if (key == "format") return Json("sfz");
      if (key.find("dir") != std::string::npos || key.find("folder") != std::string::npos ||
          key.find("roots") != std::string::npos)
        return Json((scratch / "out").string());
      if (key.find("path") != std::string::npos || key.find("Path") != std::string::npos)
        return Json(fixture_for(op, key).string());
      if (key == "project_name" || key.find("name") != std::string::npos) return Json("Twin");
      if (key.find("session") != std::string::npos) return Json("twin-session");
      if (key.find("base64") != std::string::npos) return Json(qm::base64_encode(slurp(fixtures() / "tone0.wav")));
      return std::nullopt;
    };
    openapi::Call call = openapi::request_with(doc, op, nullptr, Json(), fill);
    // The optional fields that name the request's files, folders and
    // sources too: an export without its folder, a merge without a source
    // would only be refused.
    if (call.body && call.body->is_object()) {
      for (const openapi::Field& f : op.fields) {
        if (f.loc.size() != 2 || f.loc[0] != "body" || call.body->contains(f.name)) continue;
        const std::string& key = f.name;
        const bool names_a_place = key.find("dir") != std::string::npos || key.find("path") != std::string::npos;
        if (!names_a_place && key != "source" && key != "sources" && key != "items" && key != "layers" &&
            key != "regions")
          continue;
        if (f.kind == openapi::Kind::Object) (*call.body)[key] = openapi::detail::build(op, f, fill, nullptr, Json());
        else if (std::optional<Json> v = fill(f)) (*call.body)[key] = *v;
      }
    }
    return call;
  }

  Answer send(const openapi::Operation& op, const openapi::Call& call, const fs::path& scratch) {
    if (op.raw_body) {
      const fs::path file = fixture_for(op, "");
      std::string target = call.target;
      target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("filename=") +
                qm::testing::url_encode(file.filename().string()) +
                "&output_dir=" + qm::testing::url_encode((scratch / "out").string());
      return exchange(backend_->port(), op.method, target,
                      {{"Content-Type", "application/octet-stream"},
                       {"X-Filename", file.filename().string()},
                       {"X-Output-Dir", (scratch / "out").string()}},
                      slurp(file));
    }
    if (!call.body) return exchange(backend_->port(), op.method, call.target, {}, "");
    return exchange(backend_->port(), op.method, call.target, {{"Content-Type", "application/json"}},
                    qm::to_json_text(*call.body, qm::JsonStyle::Http));
  }

  fs::path root_;
  std::map<std::string, fs::path> by_extension_;
  std::unique_ptr<BackendProcess> backend_;
};

// A 2xx, or a refusal with its reason; with its reason too, a service this
// machine lacks (503: no desktop, no MIDI port) or a status the description
// lists for the operation as its platform's limit (a 501).
void expect_sound_answer(const Answer& a, const openapi::Operation& op, const Json& doc, const std::string& which) {
  const Json& responses = doc["paths"][op.path][qm::to_lower(op.method)]["responses"];
  const bool listed = responses.contains(std::to_string(a.status));
  EXPECT_TRUE((a.status >= 200 && a.status < 300) || (a.status >= 400 && a.status < 500) || a.status == 503 ||
              (a.status > 500 && listed))
      << which << " answered " << a.status << ": " << a.body.substr(0, 400);
  if (a.status >= 400) {
    EXPECT_NE(a.body.find("\"detail\""), std::string::npos) << which << " gave no reason: " << a.body.substr(0, 400);
  }
}

TEST_P(Twins, EveryOperationSentTwiceAtOnceAnswersAsOneAloneOrRefuses409) {
  const auto doc_answer = exchange(backend_->port(), "GET", "/openapi.json", {}, "");
  ASSERT_EQ(doc_answer.status, 200);
  const Json doc = Json::parse(doc_answer.body);
  const std::vector<openapi::Operation> ops = openapi::operations(doc);
  ASSERT_GT(ops.size(), 100u);
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < ops.size(); i += kParts) {
    const openapi::Operation& op = ops[i];
    if (left_alone(op)) continue;
    SCOPED_TRACE(op.name());
    // The same request twice at once, then twice in turn, each pair with a
    // folder of its own.
    const fs::path in_turn = root_ / "allowed" / ("turn_" + std::to_string(i));
    const fs::path at_once = root_ / "allowed" / ("once_" + std::to_string(i));
    for (const fs::path& scratch : {in_turn, at_once}) fs::create_directories(scratch / "out");
    const openapi::Call turn_call = request_for(doc, op, in_turn);
    const openapi::Call once_call = request_for(doc, op, at_once);
    // The twins first: they are the first to open their files (a load's
    // private folder is made by whichever comes first).
    Answer twins[2];
    std::barrier start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      twins[1] = send(op, once_call, at_once);
    });
    start.arrive_and_wait();
    twins[0] = send(op, once_call, at_once);
    other.join();
    for (int n = 0; n < 2; ++n) expect_sound_answer(send(op, turn_call, in_turn), op, doc, "in turn");
    bool refused_for_the_other = false;
    for (const Answer& a : twins) {
      expect_sound_answer(a, op, doc, "at once");
      if (a.status == 409) refused_for_the_other = true;
    }
    const std::set<std::string> left_in_turn = names_below(in_turn), left_at_once = names_below(at_once);
    if (refused_for_the_other) {
      for (const std::string& name : left_at_once)
        EXPECT_TRUE(left_in_turn.count(name)) << "the twins left " << name << " where two in turn did not";
    } else {
      EXPECT_EQ(left_at_once, left_in_turn) << "answers " << twins[0].status << " and " << twins[1].status;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, Twins, ::testing::Range(0, kParts));

}  // namespace
}  // namespace qm::app
