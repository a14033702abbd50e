// Files a request names that are no file to open: a named pipe, a folder,
// files that are no audio or are cut short, and imports of the wrong format.
#include <gtest/gtest.h>

#include "route_fuzz_support.hpp"

namespace qm::app::route_fuzz {
namespace {

// Opening a named pipe waits for a writer: every route that opens a user's
// file refuses one (and a folder) before opening, at once, with 400.
TEST_F(RouteFuzz, RoutesThatOpenAUsersFileRefuseANamedPipeAtOnce) {
  const std::string fifo = (base_ / "allowed" / "pipe.wav").string();
  const std::string folder = (base_ / "allowed" / "folder").string();
  const std::string q = testing::url_encode(fifo);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/audio?path=" + q, ""},
      {"GET", "/api/sample/metadata?path=" + q, ""},
      {"GET", "/api/sample/waveform?path=" + q, ""},
      {"GET", "/api/sample/stereo-diagnostic?path=" + q, ""},
      {"POST", "/api/audio/detect-root-key", Json{{"samplePath", fifo}}.dump()},
      {"POST", "/api/nki/load", Json{{"nki_path", fifo}}.dump()},
      {"POST", "/api/sf2/load", Json{{"sf2_path", fifo}}.dump()},
      {"POST", "/api/project/load-package", Json{{"package_path", fifo}}.dump()},
      {"POST", "/api/process/revert-loop", Json{{"sample_path", fifo}}.dump()},
      {"POST", "/api/process/apply-xfade",
       Json{{"sample_path", fifo}, {"loop_start", 0}, {"loop_end", 100}, {"xfade_ms", 5.0}}.dump()},
      {"POST", "/api/samples/duplicate-file", Json{{"sample_path", fifo}}.dump()},
      {"POST", "/api/project/export-ppf-drumkit",
       Json{{"output_dir", (base_ / "allowed" / "kit").string()},
            {"regions", Json::array({Json{{"absolute_path", corpus_.wav}, {"lokey", 36}, {"hikey", 36}}})},
            {"ppf_source_path", fifo}}
           .dump()},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.target << ": " << a.body;
    if (a.status != 0) {
      EXPECT_EQ(qm::parse_json(a.body).value("detail", std::string()), fifo + " is a named pipe, not a regular file.")
          << c.target;
    }
  }
  // The loudness of several files answers each one: a named pipe among
  // them is an error of its own, at once.
  const Answer loud = send(port_, "POST", "/api/process/analyze-loudness", {{"Content-Type", "application/json"}},
                           Json{{"paths", Json::array({fifo, corpus_.wav})}}.dump());
  EXPECT_EQ(loud.status, 200) << loud.body;
  EXPECT_NE(loud.body.find("is a named pipe, not a regular file."), std::string::npos) << loud.body;
  const Answer dir = send(port_, "GET", "/api/sample/metadata?path=" + testing::url_encode(folder), {}, "");
  EXPECT_EQ(dir.status, 400) << dir.body;
  EXPECT_NE(dir.body.find("is a folder, not a regular file"), std::string::npos) << dir.body;
}

// Sound-file failures answer by the library's class of error, whichever
// route caught them: a file that is no audio, a WAV cut before its data, a
// sample that is no audio file and a file that cannot be read are each the
// request's fault (400 with the reason), as is a value a plan cannot use
// (422).
TEST_F(RouteFuzz, FilesThatAreNoAudioOrCannotBeReadAre4xxOnEveryRoute) {
  const fs::path allowed = base_ / "allowed";
  const std::string text = (allowed / "text.wav").string();
  const std::string cut = (allowed / "cut30.wav").string();
  std::ofstream(allowed / "notes.txt") << "notes\n";
  const auto region = [](const std::string& path) {
    return Json{{"sample", fs::path(path).filename().string()},
                {"absolute_path", path},
                {"pitch_keycenter", 60},
                {"lokey", 0},
                {"hikey", 127},
                {"lovel", 1},
                {"hivel", 127}};
  };
  const std::string out = (allowed / "out").string();
  struct Case {
    const char* route;
    Json body;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/api/audio/detect-root-key", {{"samplePath", text}}, 400, "Failed to load audio: "},
      {"/api/audio/measure-fine-tune", {{"samplePath", text}, {"rootKey", 60}}, 400, "Failed to load audio: "},
      {"/api/process/merge-waves",
       {{"output_dir", out}, {"target", {{"sample_path", text}}}, {"source", {{"sample_path", corpus_.wav}}}},
       400,
       text},
      {"/api/process/swap-stereo-sides", {{"output_dir", out}, {"paths", Json::array({text})}}, 400, text},
      {"/api/project/export-ppf", {{"output_dir", out}, {"regions", Json::array({region(cut)})}}, 400, "cut30.wav"},
      {"/api/project/export-sf2",
       {{"output_dir", out}, {"regions", Json::array({region((allowed / "notes.txt").string())})}},
       400,
       "Refusing to copy a non-audio file as a sample: notes.txt"},
      {"/api/gig/load", {{"gig_path", "/proc/self/mem"}}, 400, "Cannot read /proc/self/mem to identify it: "},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.route << ": " << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.route << ": " << a.body;
  }
  // A sampling plan whose step no plan can take, refused at the door.
  Generator gen(corpus_, kSeed);
  Json open = gen.model_body(ModelCatalog::instance(), "NativeSamplingOpenPayload", 0, 0.0);
  // Sound otherwise: the one plan check runs first.
  const Json sound{{"start_note", 60},    {"end_note", 60},       {"velocities", Json::array({100})},
                   {"round_robins", 1},   {"sample_rate", 48000}, {"sustain_time", 1.0},
                   {"release_time", 0.5}, {"bit_depth", "24"}};
  for (auto it = sound.begin(); it != sound.end(); ++it)
    if (open.contains(it.key())) open[it.key()] = *it;
  open["step_size"] = -1;
  const Answer a =
      send(port_, "POST", "/api/sample/native-session/open", {{"Content-Type", "application/json"}}, open.dump());
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_NE(a.body.find(R"("loc":["body","step_size"],"msg":"Input should be between 1 and 127")"), std::string::npos)
      << a.body;
}

// A refused import leaves nothing behind: no private folder for its
// content, no allowed root, no cached voice.
TEST_F(RouteFuzz, RefusedImportsLeaveNoFolderOrRoot) {
  const fs::path data = base_ / "data";
  const auto roots_text = [&] {
    std::ifstream in(data / ".allowed_roots.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto private_folders = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      if (path.find("materialized-audio/") != std::string::npos && it.depth() >= 2) found.push_back(path);
      if (path.find("ppf-uvf/") != std::string::npos) found.push_back(path);
    }
    return found;
  };
  const std::string before = roots_text();
  const fs::path allowed = base_ / "allowed";
  std::ofstream(allowed / "wrong.sf2") << "RIFF\x10\0\0\0sfbkLIST not a bank";
  std::ofstream(allowed / "wrong.gig") << "not a gig file at all";
  std::ofstream(allowed / "wrong.qmp") << "not a package";
  std::ofstream(allowed / "wrong.ppf") << "not a pack";
  struct Case {
    const char* route;
    Json body;
  };
  const std::vector<Case> cases = {
      {"/api/sf2/load", {{"sf2_path", (allowed / "wrong.sf2").string()}}},
      {"/api/gig/load", {{"gig_path", (allowed / "wrong.gig").string()}}},
      {"/api/project/load-package", {{"package_path", (allowed / "wrong.qmp").string()}}},
      {"/api/ppf/load", {{"ppf_path", (allowed / "wrong.ppf").string()}}},
      {"/api/ppf/load", {{"ppf_path", corpus_.wav}}},
  };
  for (const Case& c : cases) {
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, c.body.dump());
    EXPECT_GE(a.status, 400) << c.route << ": " << a.body;
    EXPECT_LT(a.status, 500) << c.route << ": " << a.body;
    EXPECT_EQ(private_folders(), std::vector<std::string>()) << c.route;
  }
  EXPECT_EQ(roots_text(), before);
}

}  // namespace
}  // namespace qm::app::route_fuzz
