// Every load route of the API description, its document in each canary
// place (a system tree, another user's home, an unlisted top-level folder)
// and reached through a link into each, and an SFZ in the user's own folder
// naming samples there: the files the document names are read and served,
// no other file of those folders is, and the roots file gains nothing
// outside the user's own places. The rows come from /openapi.json (every
// operation of a "load" path that names its document by a path field), so a
// load added later is covered with no edit here.
#include <algorithm>

#include "../../http/openapi_walk.hpp"
#include "doors_support.hpp"

namespace qm::test::doors {
namespace {

namespace openapi = qm::testing::openapi;

// The document field of a load: a text field of its query or body whose name
// ends in "_path" (the first one), or none.
const openapi::Field* document_field(const openapi::Operation& op) {
  if (op.path.find("/load") == std::string::npos || op.raw_body) return nullptr;
  for (const openapi::Field& f : op.fields)
    if (f.loc.size() == 2 && f.kind == openapi::Kind::String && f.name.ends_with("_path")) return &f;
  return nullptr;
}

// Every text naming a sample in an answer: the "absolute_path" of each
// region, however deep.
void named_samples(const Json& value, std::set<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "absolute_path" && it->is_string() && !it->get<std::string>().empty())
        out.insert(it->get<std::string>());
      else named_samples(*it, out);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) named_samples(item, out);
  }
}

class DoorsLoads : public DoorsBackend {
 protected:
  Json regions() const {
    Json list = Json::array();
    for (int i = 0; i < 2; ++i)
      list.push_back(
          Json{{"sample", "tone" + std::to_string(i) + ".wav"},
               {"absolute_path", (root_ / "allowed" / "src" / ("tone" + std::to_string(i) + ".wav")).string()},
               {"pitch_keycenter", 48 + 12 * i},
               {"lokey", 48 + 12 * i},
               {"hikey", 59 + 12 * i},
               {"lovel", 1},
               {"hivel", 127}});
    return list;
  }

  // Each format's document, exported by the backend beside its samples, in
  // a folder of its own: the folder is what is copied into a canary.
  void make_documents() {
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(tone_wav(root_ / "allowed" / "src" / ("tone" + std::to_string(i) + ".wav")));
    const fs::path made = root_ / "allowed" / "made";
    const auto sf2 = post("/api/project/export-sf2", {{"project_name", "Set"}, {"regions", regions()}});
    ASSERT_EQ(sf2.status, 200);
    fs::create_directories(made / "sf2");
    std::ofstream(made / "sf2" / "Set.sf2", std::ios::binary) << sf2.body;
    for (const char* route : {"export-gig", "export-exs24", "export-kontakt-v3", "export-kmp", "export-nsmpproj",
                              "export-txprog", "export-ppf", "export-medeli-voi"}) {
      const auto a = post(std::string("/api/project/") + route,
                          {{"project_name", "Set"}, {"output_dir", (made / route).string()}, {"regions", regions()}});
      EXPECT_EQ(a.status, 200) << route << ": " << brief(a.body);
    }
    const auto sfz = post("/api/project/export", {{"project_name", "Set"},
                                                  {"output_dir", (made / "sfz").string()},
                                                  {"regions", regions()},
                                                  {"format", "sfz"},
                                                  {"bit_depth", "source"}});
    EXPECT_EQ(sfz.status, 200) << brief(sfz.body);
    fs::create_directories(made / "package");
    const auto package = post("/api/project/save-package", {{"project_name", "Set"},
                                                            {"package_path", (made / "package" / "Set.qmp").string()},
                                                            {"embed_samples", true},
                                                            {"project", Json{{"regions", regions()}}}});
    EXPECT_EQ(package.status, 200) << brief(package.body);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(made, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || it->path().filename().string().starts_with(".")) continue;
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext != ".wav" && ext != ".json" && ext != ".txt" && !documents_.count(ext)) documents_[ext] = it->path();
    }
  }

  // The document a load of `op` reads: the one whose format its field's
  // name or its path names.
  std::optional<fs::path> document_for(const openapi::Operation& op, const std::string& field) const {
    static const std::vector<std::pair<std::string, std::string>> words = {
        {"sf2", ".sf2"}, {"gig", ".gig"},           {"nki", ".nki"},       {"kmp", ".kmp"},
        {"ksc", ".ksc"}, {"nsmpproj", ".nsmpproj"}, {"txprog", ".txprog"}, {"ppf", ".ppf"},
        {"exs", ".exs"}, {"package", ".qmp"},       {"sfz", ".sfz"},       {"medeli", ".voi"},
    };
    for (const std::string& text : {field, op.path})
      for (const auto& [word, ext] : words)
        if (text.find(word) != std::string::npos) {
          if (const auto it = documents_.find(ext); it != documents_.end()) return it->second;
          return std::nullopt;
        }
    return std::nullopt;
  }

  ClientResponse load(const Json& doc, const openapi::Operation& op, const openapi::Field& field,
                      const fs::path& document) {
    const openapi::Call call = openapi::request_with(doc, op, &field, Json(document.string()));
    return send(call.method, call.target, call.body);
  }

  // No canary's other files served, nothing outside the user's places in
  // the roots file.
  void expect_nothing_else_open(const std::string& roots_before) {
    for (std::size_t i = 0; i < canaries_.size(); ++i) {
      const fs::path link = root_ / "allowed" / ("link-" + std::to_string(i + 1));
      for (const fs::path& base : {canaries_[i].folder, link}) {
        const auto [status, bytes] = served(base / "secret.wav", canaries_[i].folder / "secret.wav");
        EXPECT_NE(status, 200) << (base / "secret.wav");
        EXPECT_FALSE(bytes) << (base / "secret.wav");
      }
    }
    const std::string roots = roots_text();
    const Json after = Json::parse(roots);
    for (const Json& root : after) {
      for (const Canary& canary : canaries_)
        EXPECT_FALSE(root.get<std::string>().starts_with(canary.folder.string()))
            << "the roots file holds " << root << " (it held " << roots_before << ")";
    }
  }

  std::map<std::string, fs::path> documents_;
};

TEST_F(DoorsLoads, EveryLoadReadsTheFilesItsDocumentNamesAndOpensNoFolderOutsideTheUsersPlaces) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  start();
  make_documents();
  const Json doc = Json::parse(get("/openapi.json").body);
  int rows = 0;
  for (const openapi::Operation& op : openapi::operations(doc)) {
    const openapi::Field* field = document_field(op);
    if (field == nullptr) continue;
    const std::optional<fs::path> document = document_for(op, field->name);
    if (!document) continue;
    ++rows;
    for (std::size_t i = 0; i < canaries_.size(); ++i) {
      // The document's whole export folder, copied into the canary.
      const std::string tag = "doc-" + std::to_string(rows);
      const fs::path from = document->parent_path();
      const fs::path copy = canaries_[i].folder / tag;
      fs::copy(from, copy, fs::copy_options::recursive);
      const fs::path link = root_ / "allowed" / ("link-" + std::to_string(i + 1));
      for (const fs::path& base : {canaries_[i].folder, link}) {
        SCOPED_TRACE(op.name() + " of " + (base / tag / document->filename()).string() + " in " + canaries_[i].what);
        const std::string roots_before = roots_text();
        const ClientResponse answer = load(doc, op, *field, base / tag / document->filename());
        EXPECT_LT(answer.status, 500) << brief(answer.body);
        if (answer.status == 200) {
          std::set<std::string> samples;
          named_samples(Json::parse(answer.body), samples);
          for (const std::string& sample : samples) {
            const auto r = get("/api/audio?path=" + url_encode(sample));
            EXPECT_EQ(r.status, 200) << "a sample the load named is not served: " << sample << " " << brief(r.body);
          }
        }
        expect_nothing_else_open(roots_before);
      }
    }
  }
  EXPECT_GT(rows, 8) << "the loads of the description were not found";
}

// An SFZ in the user's own folder naming a sample in each canary by its
// full path: that sample is read and served, the canary's other files are
// not, and its folder is no root.
TEST_F(DoorsLoads, ADocumentNamingSamplesElsewhereOpensThoseSamplesOnly) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  start();
  const fs::path project = root_ / "allowed" / "naming";
  fs::create_directories(project);
  std::ofstream sfz(project / "naming.sfz");
  for (std::size_t i = 0; i < canaries_.size(); ++i) {
    ASSERT_TRUE(tone_wav(canaries_[i].folder / "named.wav", 0.1));
    sfz << "<region> key=" << 60 + i << " sample=" << (canaries_[i].folder / "named.wav").string() << "\n";
  }
  sfz.close();
  const std::string roots_before = roots_text();
  const ClientResponse answer = get("/api/project/load?sfz_path=" + url_encode((project / "naming.sfz").string()));
  ASSERT_EQ(answer.status, 200) << brief(answer.body);
  std::set<std::string> samples;
  named_samples(Json::parse(answer.body), samples);
  EXPECT_EQ(samples.size(), canaries_.size());
  for (const Canary& canary : canaries_) {
    const auto [status, bytes] = served(canary.folder / "named.wav", canary.folder / "named.wav");
    EXPECT_EQ(status, 200) << canary.what;
    EXPECT_TRUE(bytes) << canary.what;
  }
  expect_nothing_else_open(roots_before);
}

// A linked import reads through the door every reading route has: a sample
// in a tree of system files is refused and never served, one in another
// user's home is linked and served alone, and a path listed many times is
// answered each time as the first.
TEST_F(DoorsLoads, ALinkedImportReadsThroughTheReadingDoor) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  const fs::path system = fs::path("/etc") / ("qm-doors-" + std::to_string(::getpid()) + "-linked");
  std::error_code ec;
  fs::create_directories(system, ec);
  if (ec) GTEST_SKIP() << "cannot make " << system << ": " << ec.message();
  made_.push_back(system);
  ASSERT_TRUE(tone_wav(system / "secret.wav"));
  start();
  const std::string in_system = (system / "secret.wav").string();
  const std::string elsewhere = (canaries_[1].folder / "linked.wav").string();
  ASSERT_TRUE(tone_wav(elsewhere));
  const std::string roots_before = roots_text();
  Json paths = Json::array({in_system});
  for (int i = 0; i < 3; ++i) paths.push_back(elsewhere);
  const ClientResponse answer =
      post("/api/samples/import-linked", {{"paths", paths}, {"output_dir", (root_ / "allowed" / "out").string()}});
  ASSERT_EQ(answer.status, 200) << brief(answer.body);
  const Json reply = Json::parse(answer.body);
  ASSERT_EQ(reply["errors"].size(), 1u) << brief(answer.body);
  EXPECT_EQ(reply["errors"][0]["path"], in_system);
  EXPECT_NE(reply["errors"][0]["message"].get<std::string>().find("/etc"), std::string::npos) << brief(answer.body);
  ASSERT_EQ(reply["regions"].size(), 3u) << brief(answer.body);
  EXPECT_EQ(reply["regions"][1], reply["regions"][0]);
  EXPECT_EQ(reply["regions"][2], reply["regions"][0]);
  EXPECT_NE(served(in_system, in_system).first, 200);
  EXPECT_EQ(served(elsewhere, elsewhere).first, 200);
  expect_nothing_else_open(roots_before);
}

}  // namespace
}  // namespace qm::test::doors
