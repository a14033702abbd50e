// A path under no allowed root, sent to every kind of route that checks one,
// against the real backend: each refusal keeps the detail callers match and
// says which folders are allowed and how to add one, whether the route
// refuses the whole request or lists the refusal among its items. Following
// the advice (the folder added to the roots file while the backend is
// stopped) makes the same request pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "../http/http_backend_process.hpp"
#include "../http/http_test_client.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::ClientResponse;
using qm::testing::free_port;
using qm::testing::http_request;
using qm::testing::url_encode;

// One value serves both ends: start() hands it to the backend through its environment and ask()
// sends it as the bearer token, so the two must stay equal.
constexpr const char* kToken = "outside-roots-token";

// Writes a real, readable WAV by running the sox command, which must be on the PATH: 0.3 s at
// 44100 Hz is 13230 mono 16-bit frames. The path goes into the shell line between single quotes,
// so it must hold none itself.
void sine(const fs::path& file) {
  const std::string command = "sox -n -r 44100 -c 1 -b 16 '" + file.string() + "' synth 0.3 sine 440 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Each test gets its own folder tree and its own backend process. The tree holds one folder the
// roots file names and one it leaves out, with a valid WAV in both, so a refusal of the outside
// file comes from its place and not from its content.
class OutsideRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders; the
    // removal below clears what an earlier process with the same id may have left.
    base_ = fs::temp_directory_path() / ("qm_outside_roots_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    for (const char* dir : {"allowed/src", "outside", "data", "home"}) fs::create_directories(base_ / dir);
    // Has to follow the creation, since canonical() fails on a path that does not exist. It
    // resolves symbolic links, such as a linked temp folder, because expect_advice compares the
    // listed roots as plain text.
    base_ = fs::canonical(base_);
    allowed_ = base_ / "allowed";
    outside_ = base_ / "outside";
    roots_file_ = base_ / "data" / std::string(ALLOWED_ROOTS_FILE_NAME);
    // The roots file must be on disk before start(), so that the backend comes up with this list.
    write_roots({allowed_});
    sine(allowed_ / "src" / "kick.wav");
    sine(outside_ / "x.wav");
    std::ofstream(outside_ / "Kit.ppf") << "a pack is never read from here";
    start();
  }
  void TearDown() override {
    // The process ends before its data folder and home are deleted under it.
    backend_.reset();
    fs::remove_all(base_);
  }

  // Replaces the whole file, since opening the stream truncates it: a caller adding a folder
  // passes the old ones too. The temporary stream closes at the end of its statement, so the
  // complete array is written on return.
  void write_roots(const std::vector<fs::path>& roots) {
    Json list = Json::array();
    for (const fs::path& root : roots) list.push_back(root.string());
    std::ofstream(roots_file_) << list.dump();
  }
  // Launches a backend on a free port with its data, home and documents folders all inside base_,
  // so a run does not touch the real ones of the user. The documents folder lies below home, which
  // leaves home itself outside the roots, as the restart test relies on.
  void start() {
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (base_ / "data").string()},
                                           {"HOME", (base_ / "home").string()},
                                           {"QM_DOCUMENTS_ROOT", (base_ / "home" / "Documents").string()}},
        free_port());
    // Requests may only follow once the process answers; if it does not, its error output becomes
    // the failure message.
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }

  // Sends one authorised request to whichever backend is running. The port is read at each call,
  // so the same target still works after a restart. For GET the body is ignored, and callers pass
  // nullptr.
  ClientResponse ask(const std::string& method, const std::string& target, const Json& body) {
    qm::testing::HeaderList headers = {{"Authorization", std::string("Bearer ") + kToken}};
    if (method == "GET") return http_request(backend_->port(), method, target, headers);
    headers.emplace_back("Content-Type", "application/json");
    return http_request(backend_->port(), method, target, headers, qm::to_json_text(body, qm::JsonStyle::Http));
  }

  // A region on the single key 36 over velocities 1 to 127, just enough for the export routes to
  // reach the sample's path.
  static Json region(const fs::path& sample) {
    return Json{{"sample", sample.filename().string()},
                {"absolute_path", sample.string()},
                {"pitch_keycenter", 36},
                {"lokey", 36},
                {"hikey", 36},
                {"lovel", 1},
                {"hivel", 127}};
  }

  fs::path base_, allowed_, outside_, roots_file_;
  std::unique_ptr<BackendProcess> backend_;
};

// What a refusal for a path under no root carries beside its detail: every
// root (the backend adds folders of its own to those of the file), sorted,
// and the ways to add one.
void expect_advice(const Json& answer, const std::vector<fs::path>& roots, const fs::path& outside,
                   const fs::path& roots_file) {
  // The answer must be a JSON object, as value() throws on other types. A missing list becomes
  // null here and fails the array check with the whole answer printed.
  const Json listed = answer.value("allowed_roots", Json());
  ASSERT_TRUE(listed.is_array()) << answer.dump();
  std::vector<std::string> texts;
  for (const Json& root : listed) texts.push_back(root.get<std::string>());
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << listed.dump();
  // Looks for each expected root among the listed ones instead of comparing the lists.
  for (const fs::path& root : roots)
    EXPECT_NE(std::find(texts.begin(), texts.end(), root.string()), texts.end()) << root << " in " << listed.dump();
  // Only an exact match counts: a listed folder below the outside one is allowed, as with a
  // documents folder inside home.
  for (const std::string& root : texts) EXPECT_FALSE(fs::path(root) == outside) << listed.dump();
  const std::string hint = answer.value("hint", std::string());
  EXPECT_NE(hint.find("POST /api/browse-folder"), std::string::npos) << hint;
  EXPECT_NE(hint.find(roots_file.string()), std::string::npos) << hint;
}

TEST_F(OutsideRoots, EveryRefusalNamesTheRootsAndHowToAddOne) {
  const fs::path x = outside_ / "x.wav";
  const std::string detail(OUTSIDE_ALLOWED_ROOTS_DETAIL);
  const fs::path out = allowed_ / "out";
  // One region is allowed and the other is not, so an export that checked just the first sample
  // would be caught.
  const Json regions = Json::array({region(allowed_ / "src" / "kick.wav"), region(x)});
  const Json drum_layer = {{"name", "Kick"},
                           {"regions", Json::array({Json{{"lokey", 36},
                                                         {"hikey", 36},
                                                         {"lovel", 1},
                                                         {"hivel", 127},
                                                         {"samplePath", x.string()},
                                                         {"samplePoolItemId", "x.wav"}}})}};
  // One request and where its refusal is found. The name does more than label the case: the ending
  // "(an item)" makes the loop expect status 200 instead of 400.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    Json body;
    // Where the detail is: the answer itself (a 400), or an item of a 200.
    std::function<Json(const Json&)> refusal_of;
    std::string detail;
  };
  // A missing detail gives null, which differs from the expected text and so fails the comparison
  // instead of throwing.
  const auto whole = [](const Json& answer) { return answer.value("detail", Json()); };
  // Every output folder here lies under the allowed root, so the refusal can only be about the
  // input. The PPF kit export turns this round: its sample is allowed and its template is the path
  // outside.
  const std::vector<Case> cases = {
      {"reveal a file", "POST", "/api/project/open-folder", {{"path", x.string()}}, whole, detail},
      {"serve a sample", "GET", "/api/audio?path=" + url_encode(x.string()), nullptr, whole, detail},
      {"draw a waveform", "GET", "/api/sample/waveform?points=10&path=" + url_encode(x.string()), nullptr, whole,
       detail},
      {"normalise", "POST", "/api/process/normalize", {{"sample_path", x.string()}}, whole, detail},
      {"trim", "POST", "/api/process/trim", {{"sample_path", x.string()}}, whole, detail},
      {"detect the root key", "POST", "/api/audio/detect-root-key", {{"samplePath", x.string()}}, whole, detail},
      {"export a SoundFont",
       "POST",
       "/api/project/export-sf2",
       {{"project_name", "Set"}, {"output_dir", out.string()}, {"regions", regions}},
       whole,
       detail},
      {"export a TX16Wx program",
       "POST",
       "/api/project/export-txprog",
       {{"project_name", "Set"}, {"output_dir", out.string()}, {"regions", regions}},
       whole,
       detail},
      {"export an SFZ project",
       "POST",
       "/api/project/export",
       {{"project_name", "Set"},
        {"output_dir", out.string()},
        {"format", "sfz"},
        {"bit_depth", "source"},
        {"regions", regions}},
       whole,
       detail},
      {"export a sample set",
       "POST",
       "/api/project/export-wave",
       {{"project_name", "Set"}, {"output_dir", out.string()}, {"regions", regions}},
       whole,
       detail},
      {"export an SFZ drum kit",
       "POST",
       "/api/project/export-sfz-drumkit",
       {{"kit_name", "Kit"}, {"output_dir", out.string()}, {"layers", Json::array({drum_layer})}},
       whole,
       detail},
      {"install a drum template",
       "POST",
       "/api/export/ppf-drum-template",
       {{"path", (outside_ / "Kit.ppf").string()}},
       whole,
       detail},
      {"export a PPF drum kit from a template",
       "POST",
       "/api/project/export-ppf-drumkit",
       {{"project_name", "Drums"},
        {"output_dir", out.string()},
        {"template_path", (outside_ / "Kit.ppf").string()},
        {"layers",
         Json::array({Json{{"name", "Kick"},
                           {"regions", Json::array({Json{{"absolute_path", (allowed_ / "src" / "kick.wav").string()},
                                                         {"lokey", 36},
                                                         {"hikey", 36}}})}}})}},
       whole,
       detail},
      {"measure loudness (an item)",
       "POST",
       "/api/process/analyze-loudness",
       {{"paths", Json::array({x.string()})}},
       [&](const Json& answer) { return answer["results"][x.string()].value("error", Json()); },
       detail},
      {"auto-loop a batch (an item)",
       "POST",
       "/api/process/auto-loop-batch",
       {{"items", Json::array({Json{{"sample_path", x.string()}}})}},
       [](const Json& answer) { return answer["results"][0].value("detail", Json()); },
       detail},
      {"trim a batch (an item)",
       "POST",
       "/api/process/trim/batch",
       {{"items", Json::array({Json{{"sample_path", x.string()}, {"region_id", "r"}}})}},
       [](const Json& answer) { return answer["results"][0].value("detail", Json()); },
       detail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientResponse reply = ask(c.method, c.target, c.body);
    const bool item = std::string(c.name).ends_with("(an item)");
    EXPECT_EQ(reply.status, item ? 200 : 400) << reply.body;
    // Parsing without exceptions turns a malformed body into a discarded value, which the object
    // check below reports along with the raw text.
    const Json answer = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << reply.body;
    EXPECT_EQ(c.refusal_of(answer), c.detail) << reply.body;
    // The roots and the hint are read from the top of the answer for item cases too, not from
    // inside the refused item.
    expect_advice(answer, {allowed_}, outside_, roots_file_);
  }
}

TEST_F(OutsideRoots, TheHintsRouteExistsAndItsFileAddsTheRoot) {
  // Kept in one string so that the request refused before the restart is exactly the one served
  // after it.
  const std::string target = "/api/audio?path=" + url_encode((outside_ / "x.wav").string());
  const ClientResponse refused = ask("GET", target, nullptr);
  ASSERT_EQ(refused.status, 400) << refused.body;
  const std::string hint = Json::parse(refused.body)["hint"];

  bool listed = false;
  // The space after the path demands a whole route: a row "POST /api/browse" would not match a
  // hint saying "POST /api/browse-folder ".
  for (const RouteRow& row : route_table())
    listed = listed || hint.find(std::string(row.method) + " " + row.path + " ") != std::string::npos;
  EXPECT_TRUE(listed) << "the hint names a route of the table: " << hint;

  // What the hint says for a machine without a desktop: stopped, the folder
  // added to the file, started again.
  backend_.reset();
  write_roots({allowed_, outside_});
  start();
  const ClientResponse served = ask("GET", target, nullptr);
  EXPECT_EQ(served.status, 200) << served.body;
  // The added folder must open itself alone: a path in home is still refused, and the advice now
  // lists both roots from the file.
  const ClientResponse other =
      ask("GET", "/api/audio?path=" + url_encode((base_ / "home" / "y.wav").string()), nullptr);
  EXPECT_EQ(other.status, 400);
  expect_advice(Json::parse(other.body), {allowed_, outside_}, base_ / "home", roots_file_);
}

// A refused import by path leaves the roots as they were: the folder of a
// file the reader refused does not become readable, and a relative name
// (taken inside the backend's working folder) or a NUL byte is refused as a
// form before anything is looked at.
TEST_F(OutsideRoots, RefusedImportsLeaveTheRootsAsTheyWere) {
  std::ofstream(outside_ / "junk.bin") << "not an instrument";
  // An import route, the body key that carries its path, and the file extension used for a junk
  // file of the matching name.
  struct Route {
    const char* target;
    const char* key;
    const char* extension;
  };
  const Route routes[] = {
      {"/api/sf2/load", "sf2_path", "sf2"},          {"/api/gig/load", "gig_path", "gig"},
      {"/api/nki/load", "nki_path", "nki"},          {"/api/x7l/load", "x7l_path", "x7l"},
      {"/api/roland/load", "roland_path", "svz"},    {"/api/nsmp3/load", "nsmp3_path", "nsmp3"},
      {"/api/medeli/load", "medeli_path", "kit"},    {"/api/korg-kmp/load", "ksc_path", "ksc"},
      {"/api/korg-kmp/load-kmp", "kmp_path", "kmp"}, {"/api/nsmpproj/load", "nsmpproj_path", "nsmpproj"},
      {"/api/ppf/load", "ppf_path", "ppf"},          {"/api/txprog/load", "txprog_path", "txprog"},
      {"/api/txperf/load", "txperf_path", "txperf"}, {"/api/exs24/load", "exs_path", "exs"},
  };
  // Reads the raw bytes, so even a reordered or reformatted roots file would count as a change.
  const auto read_file = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string target = "/api/audio?path=" + url_encode((outside_ / "x.wav").string());
  // Establishes that the folder is unreadable at the start; without it, the same check after each
  // route would prove nothing.
  ASSERT_EQ(ask("GET", target, nullptr).status, 400);
  const std::string roots_before = read_file(roots_file_);
  for (const Route& route : routes) {
    std::ofstream(outside_ / (std::string("junk.") + route.extension)) << "not an instrument either";
    const std::string wrong = (outside_ / (std::string("junk.") + route.extension)).string();
    // Both files hold junk, one under a foreign extension and one under the route's own, so a
    // refusal by name and a refusal by content are both tried. The exact status is left to the
    // reader.
    for (const std::string& path : {(outside_ / "junk.bin").string(), wrong}) {
      SCOPED_TRACE(std::string(route.target) + " " + path);
      const ClientResponse reply = ask("POST", route.target, Json{{route.key, path}});
      EXPECT_GE(reply.status, 400) << reply.body;
    }
    // The NUL needs the explicit length of 1, as a string built from the bare literal would be
    // empty. Text follows it, so a path cut at the NUL would name the existing junk.bin.
    for (const std::string& path : {std::string(".."), std::string("../outside/junk.bin"),
                                    (outside_ / "junk.bin").string() + std::string("\0", 1) + ".x"}) {
      SCOPED_TRACE(std::string(route.target) + " " + path);
      const ClientResponse reply = ask("POST", route.target, Json{{route.key, path}});
      EXPECT_EQ(reply.status, 400) << reply.body;
    }
    // Checked after each route's five requests, so a failure names the route that changed the
    // roots.
    EXPECT_EQ(read_file(roots_file_), roots_before) << route.target;
    EXPECT_EQ(ask("GET", target, nullptr).status, 400) << route.target << " made the folder readable";
  }
}

// A path holding a NUL byte is refused wherever it sits in a long list of
// records, before the route looks at any of them; a NUL in a text that
// names no place is no such refusal.
TEST_F(OutsideRoots, ANulInAPathDeepInALongListIsRefusedAsAForm) {
  const std::string kick = (allowed_ / "src" / "kick.wav").string();
  Json regions = Json::array();
  // The remainder keeps keys within 0 to 127: record 1500 gets key 92 and record 2999 gets 55.
  // Record 10 carries a three-byte layer name with a NUL in the middle, present in all the
  // requests below.
  for (int i = 0; i < 3000; ++i) {
    regions.push_back(Json{{"sample", "kick.wav"},
                           {"absolute_path", kick},
                           {"pitch_keycenter", 60},
                           {"lokey", i % 128},
                           {"hikey", i % 128},
                           {"lovel", 0},
                           {"hivel", 127},
                           {"layerName", i == 10 ? std::string("a\0b", 3) : std::string("layer")}});
  }
  const std::string nul_message = "Refusing a path that holds a NUL byte";
  // The middle and the very last record, so a check that stops early in the list fails.
  for (const int at : {1500, 2999}) {
    // A fresh copy each round leaves exactly one bad path per request and keeps the original list
    // intact for the last one.
    Json sent = regions;
    sent[at]["absolute_path"] = kick + std::string("\0", 1) + ".wav";
    SCOPED_TRACE(at);
    const ClientResponse reply = ask("POST", "/api/project/export-sf2", Json{{"regions", std::move(sent)}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(nul_message), std::string::npos) << reply.body;
  }
  // Only the absence of the NUL message is checked. The status is left open, since the request
  // names no output folder and may be answered in another way.
  const ClientResponse named_nowhere = ask("POST", "/api/project/export-sf2", Json{{"regions", regions}});
  EXPECT_EQ(named_nowhere.body.find(nul_message), std::string::npos) << named_nowhere.body;
}

}  // namespace
}  // namespace qm::app
