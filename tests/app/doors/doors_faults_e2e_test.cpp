// Doors a request must not open, against the real backend: a folder named
// only to search in never becomes a root where the write gate refuses it;
// a refused request registers nothing; every route that writes beside its
// sample passes the gate; a path naming no regular file is refused, never
// answered with a file of the same name found elsewhere; and a save over a
// package this backend never opened or wrote needs overwrite.
#include <sys/stat.h>

#include "doors_support.hpp"
#include "formats/exs24/exs24_exporter.hpp"

namespace qm::test::doors {
namespace {

class Doors : public DoorsBackend {};

// An SFZ project whose one sample lies only in the search folder, and an
// EXS24 instrument whose samples were moved there: each load reads them
// from it, and no canary becomes readable or is kept as a root. A search
// folder the gate admits (inside the temporary folder) is kept as before.
TEST_F(Doors, SearchFoldersOpenNothingTheWriteGateRefuses) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  start();
  const fs::path project = root_ / "allowed" / "proj";
  std::ofstream((fs::create_directories(project), project / "p.sfz")) << "<region> sample=secret.wav\n";
  Json regions = Json::array({Json{{"absolute_path", (canaries_[0].folder / "secret.wav").string()},
                                   {"lokey", 0},
                                   {"hikey", 127},
                                   {"pitch_keycenter", 60}}});
  const fs::path exs = root_ / "allowed" / "K" / "Piano.exs";
  fs::create_directories(exs.parent_path());
  formats::exs24::export_exs24(regions, exs.string());

  std::vector<Canary> places = canaries_;
  places.push_back({"admitted search folder", root_ / "tmp" / "lib", root_ / "tmp" / "lib"});
  ASSERT_TRUE(tone_wav(places.back().folder / "secret.wav"));
  std::ofstream(places.back().folder / "secret.txt") << "admitted";
  for (const Canary& place : places) {
    const bool admitted = place.what == "admitted search folder";
    // The instrument's sample now lies only in the search folder.
    fs::remove_all(exs.parent_path() / "Samples");
    const std::string roots_before = roots_text();
    struct Load {
      const char* route;
      std::function<ClientResponse()> send;
    };
    const std::vector<Load> loads = {
        {"GET /api/project/load",
         [&] {
           return get("/api/project/load?sfz_path=" + url_encode((project / "p.sfz").string()) +
                      "&sample_search_dir=" + url_encode(place.folder.string()));
         }},
        {"POST /api/exs24/load",
         [&] {
           return post("/api/exs24/load",
                       Json{{"exs_path", exs.string()}, {"search_roots", Json::array({place.folder.string()})}});
         }},
    };
    for (const Load& load : loads) {
      SCOPED_TRACE(std::string(load.route) + " searching " + place.what + " " + place.folder.string());
      const ClientResponse answer = load.send();
      EXPECT_LT(answer.status, 500) << brief(answer.body);
      for (const char* name : {"secret.wav", "secret.txt"}) {
        const auto [status, bytes] = served(place.folder / name, place.folder / name);
        if (admitted) {
          // A text is no audio to serve anywhere.
          if (std::string_view(name).ends_with(".wav")) {
            EXPECT_EQ(status, 200) << name;
          }
        } else {
          EXPECT_NE(status, 200) << name;
          EXPECT_FALSE(bytes) << name;
        }
      }
      const std::string roots_after = roots_text();
      if (admitted) {
        EXPECT_NE(roots_after.find(place.folder.string()), std::string::npos) << roots_after;
      } else {
        EXPECT_EQ(roots_after, roots_before);
      }
    }
  }
}

// A save the gate refuses (403) leaves the workspace it would have used
// unregistered: the roots file is as it was.
TEST_F(Doors, ARefusedRequestRegistersNoRoot) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  start();
  const std::string before = roots_text();
  for (const Canary& canary : canaries_) {
    SCOPED_TRACE(canary.what);
    const ClientResponse answer =
        post("/api/project/save-package", Json{{"project_name", "Refused"},
                                               {"package_path", (canary.folder / "Refused.qmp").string()},
                                               {"project", Json{{"regions", Json::array()}}}});
    EXPECT_EQ(answer.status, 403) << brief(answer.body);
    EXPECT_FALSE(fs::exists(canary.folder / "Refused.qmp"));
    EXPECT_EQ(roots_text(), before);
  }
}

// With a canary kept as a root from an earlier session, every route that
// writes beside its sample (or over it) is refused there and leaves the
// folder as it was, as the export routes are.
TEST_F(Doors, RoutesWritingBesideTheirSamplePassTheGate) {
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  std::vector<fs::path> roots;
  for (const Canary& canary : canaries_) roots.push_back(canary.folder);
  start(roots);
  for (const Canary& canary : canaries_) {
    const std::string sample = (canary.folder / "secret.wav").string();
    struct Row {
      const char* route;
      Json body;
    };
    const std::vector<Row> rows = {
        {"/api/process/trim", Json{{"sample_path", sample}, {"copy_on_write", true}, {"trim_end", true}}},
        {"/api/process/trim", Json{{"sample_path", sample}, {"copy_on_write", false}, {"trim_end", true}}},
        {"/api/samples/duplicate-file", Json{{"sample_path", sample}}},
        {"/api/process/normalize", Json{{"sample_path", sample}, {"target_db", -3.0}}},
        {"/api/process/normalize", Json{{"sample_path", sample}, {"target_db", -3.0}, {"copy_on_write", false}}},
        {"/api/process/apply-xfade",
         Json{{"sample_path", sample}, {"loop_start", 1000}, {"loop_end", 8000}, {"xfade_samples", 400}}},
        {"/api/process/split-wave", Json{{"sample_path", sample}}},
    };
    const auto before = listing(canary.folder);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.route) + " " + row.body.dump());
      const ClientResponse answer = post(row.route, row.body);
      EXPECT_EQ(answer.status, 403) << brief(answer.body);
      EXPECT_NE(answer.body.find("Refusing to write into"), std::string::npos) << brief(answer.body);
      EXPECT_EQ(listing(canary.folder), before);
    }
  }
}

// A named pipe or a link to a device named as a sample is refused on every
// route that reads or writes one (and none waits on the pipe), never
// answered with the same-named file of another root. A missing file is
// never replaced by another on a route that writes; a reading route that
// finds a moved file by its name says which one it used.
TEST_F(Doors, APathNamingNoRegularFileIsNeverAnsweredWithAnotherFile) {
  const fs::path named = root_ / "allowed" / "named";
  const fs::path other = root_ / "tmp" / "other";
  ASSERT_TRUE(tone_wav(other / "Samples" / "f.wav"));
  ASSERT_TRUE(tone_wav(other / "Samples" / "z.wav"));
  ASSERT_TRUE(tone_wav(other / "Samples" / "q.wav"));
  fs::create_directories(named);
  ASSERT_EQ(::mkfifo((named / "f.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", named / "z.wav");
  start({other});
  const auto other_before = listing(other);
  for (const char* name : {"f.wav", "z.wav"}) {
    const std::string path = (named / name).string();
    struct Row {
      const char* method;
      std::string target;
      std::optional<Json> body;
    };
    const std::vector<Row> rows = {
        {"GET", "/api/sample/waveform?path=" + url_encode(path), std::nullopt},
        {"GET", "/api/sample/metadata?path=" + url_encode(path), std::nullopt},
        {"POST", "/api/process/normalize", Json{{"sample_path", path}}},
        {"POST", "/api/process/trim", Json{{"sample_path", path}, {"copy_on_write", true}}},
        {"POST", "/api/process/split-wave", Json{{"sample_path", path}}},
        {"POST", "/api/process/pitch-detect", Json{{"path", path}}},
        {"POST", "/api/samples/duplicate-file", Json{{"sample_path", path}}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.method) + " " + row.target + " " + (row.body ? row.body->dump() : ""));
      const ClientResponse answer = send(row.method, row.target, row.body);
      EXPECT_GE(answer.status, 400) << brief(answer.body);
      EXPECT_LT(answer.status, 500) << brief(answer.body);
      // The refusal may list the other root; it never names its file.
      EXPECT_EQ(answer.body.find((other / "Samples").string()), std::string::npos) << brief(answer.body);
    }
  }
  // A missing file: the writing route answers 404 and touches the other
  // root's file of that name.
  const std::string gone = (named / "gone" / "q.wav").string();
  const ClientResponse normalized = post("/api/process/normalize", Json{{"sample_path", gone}});
  EXPECT_EQ(normalized.status, 404) << normalized.body;
  EXPECT_EQ(listing(other), other_before);
  // The waveform of the same missing file comes from the one file of that
  // name in the roots, and the answer names it; so do a loop search's, one
  // alone or an item of a batch.
  const std::string found = fs::canonical(other / "Samples" / "q.wav").string();
  const ClientResponse waveform = get("/api/sample/waveform?path=" + url_encode(gone));
  ASSERT_EQ(waveform.status, 200) << brief(waveform.body);
  EXPECT_EQ(Json::parse(waveform.body).value("resolved_path", std::string()), found) << brief(waveform.body);
  const ClientResponse loop = post("/api/process/auto-loop", Json{{"sample_path", gone}});
  ASSERT_EQ(loop.status, 200) << brief(loop.body);
  EXPECT_EQ(Json::parse(loop.body).value("resolved_path", std::string()), found) << brief(loop.body);
  const ClientResponse batch =
      post("/api/process/auto-loop-batch",
           Json{{"items", Json::array({Json{{"id", "a"}, {"sample_path", gone}},
                                       Json{{"id", "b"}, {"sample_path", (other / "Samples" / "q.wav").string()}}})}});
  ASSERT_EQ(batch.status, 200) << brief(batch.body);
  const Json results = Json::parse(batch.body)["results"];
  ASSERT_EQ(results.size(), 2u) << brief(batch.body);
  EXPECT_EQ(results[0].value("resolved_path", std::string()), found) << brief(batch.body);
  EXPECT_FALSE(results[1].contains("resolved_path")) << "the file as named needs no other name";
  // An export writing a set from the missing file is refused, and writes
  // nothing from the other root's file.
  const fs::path out = root_ / "tmp" / "set";
  const ClientResponse wave =
      post("/api/project/export-wave", Json{{"output_dir", out.string()},
                                            {"regions", Json::array({Json{{"sample", "q.wav"},
                                                                          {"absolute_path", gone},
                                                                          {"pitch_keycenter", 60},
                                                                          {"lokey", 60},
                                                                          {"hikey", 60},
                                                                          {"lovel", 1},
                                                                          {"hivel", 127}}})}});
  EXPECT_GE(wave.status, 400) << brief(wave.body);
  EXPECT_LT(wave.status, 500) << brief(wave.body);
  EXPECT_NE(wave.body.find("Sample file missing: q.wav"), std::string::npos) << brief(wave.body);
  EXPECT_FALSE(fs::exists(out / "export_manifest.json"));
}

// A package another backend wrote is not replaced by a new project's save
// of this one unless the request says overwrite; once this backend wrote
// it, saving again needs nothing more. A file that is no package is no
// work to keep and is replaced as before.
TEST_F(Doors, ASaveOverAPackageThisBackendNeverOpenedNeedsOverwrite) {
  const fs::path out = root_ / "tmp" / "out";
  fs::create_directories(out);
  const fs::path package = out / "Third.qmp";
  const Json save{{"project_name", "Third"},
                  {"package_path", package.string()},
                  {"embed_samples", false},
                  {"project", Json{{"regions", Json::array()}, {"by", "first"}}}};
  start();
  ASSERT_EQ(post("/api/project/save-package", save).status, 200);
  const std::string first = file_text(package);
  backend_.reset();
  start();  // another backend: it never opened Third.qmp
  Json second = save;
  second["project"]["by"] = "second";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ClientResponse refused = post("/api/project/save-package", second);
    EXPECT_EQ(refused.status, 409) << brief(refused.body);
    EXPECT_NE(refused.body.find(package.string()), std::string::npos) << brief(refused.body);
    EXPECT_EQ(file_text(package), first);
    EXPECT_FALSE(fs::exists(out / "Third.qmp.bak"));
  }
  second["overwrite"] = true;
  const ClientResponse replaced = post("/api/project/save-package", second);
  ASSERT_EQ(replaced.status, 200) << brief(replaced.body);
  EXPECT_NE(file_text(package), first);
  EXPECT_EQ(file_text(out / "Third.qmp.bak"), first);
  second.erase("overwrite");
  const ClientResponse again = post("/api/project/save-package", second);
  EXPECT_EQ(again.status, 200) << brief(again.body);

  std::ofstream(out / "Foreign.qmp", std::ios::binary) << "not a package";
  Json foreign = save;
  foreign["package_path"] = (out / "Foreign.qmp").string();
  const ClientResponse over_foreign = post("/api/project/save-package", foreign);
  EXPECT_EQ(over_foreign.status, 200) << brief(over_foreign.body);
}

}  // namespace
}  // namespace qm::test::doors
