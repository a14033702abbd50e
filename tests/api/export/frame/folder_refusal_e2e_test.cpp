// Every route that writes into a folder named by the request, against the
// real backend, aimed at the top of the file system, the system trees, the
// key folders and a relative path that climbs out of its base: each answers
// 403 with the rule that refused it, and nothing is created there (not even
// the key folder itself). Writing is let in only at the user's own places:
// another user's home, a mount point or a top-level folder of its own is
// refused too, and stays refused after an import or a save named it. The
// Corvane export, closed by its product gate in this
// build, is checked in process with its gate open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/common/tool_output.hpp"
#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "folder-refusal-token";
const std::string kBearer = std::string("Bearer ") + kToken;

int run(const std::string& command) { return qm::test::tool_status(command); }

class FolderRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = std::to_string(::getpid());
    root_ = fs::temp_directory_path() / ("qm_folder_refusal_" + tag);
    fs::remove_all(root_);
    home_ = root_ / "home";
    src_ = root_ / "allowed" / "src";
    fs::create_directories(src_);
    fs::create_directories(home_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "data" / ".allowed_roots.json")
        << "[\"" << fs::canonical(root_ / "allowed").string() << "\"]";
    ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 '" + (src_ / "a.wav").string() + "' synth 0.2 sine 440"), 0);
    const std::string name = "qm-audit-" + tag;
    refused_ = {home_ / ".ssh" / "qm", home_ / ".gnupg" / "qm"};
    for (const char* tree : {"/etc", "/run", "/usr", "/bin", "/sbin", "/lib", "/lib64", "/boot", "/dev", "/opt", "/var",
                             "/var/lib", "/srv", "/proc", "/sys"}) {
      refused_.push_back(fs::path(tree) / name);
    }
    // Directly under the top, also through a link to it and through the
    // kernel's view of the backend's own root.
    fs::create_directory_symlink("/", root_ / "link_root");
    for (const fs::path& top : {fs::path("/"), root_ / "link_root", fs::path("/proc/self/root")})
      refused_.push_back(top / name);
    // The backend works in a folder of its own: the test's own lies in the
    // build tree, which may be anywhere, writable or not.
    fs::create_directories(root_ / "work");
    start_backend(root_ / "work");
  }
  // (Re)starts the backend working in `working`.
  void start_backend(const fs::path& working) {
    backend_.reset();
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"HOME", home_.string()},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port(), QM_BACKEND_EXE, working);
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    // Only what a failing route made: the refused folders of this run.
    for (const fs::path& folder : refused_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    fs::remove_all(root_);
  }

  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return http_request(backend_->port(), "POST", target,
                        {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  Json region() const {
    return Json{{"sample", "a.wav"},     {"absolute_path", (src_ / "a.wav").string()},
                {"pitch_keycenter", 60}, {"lokey", 0},
                {"hikey", 127},          {"lovel", 1},
                {"hivel", 127}};
  }

  using Body = std::function<Json(const std::string& folder)>;
  struct Route {
    const char* target;
    Body body;
  };
  // Every route that writes into a folder its request names, with a body it
  // would otherwise carry out.
  std::vector<Route> writing_routes() const {
    const Json regions = Json::array({region()});
    Json drum = region();
    drum["lokey"] = drum["hikey"] = drum["pitch_keycenter"] = 36;
    const Json kit_layers = Json::array({Json{{"name", "Kick"}, {"regions", Json::array({drum})}}});
    const std::string wav_base64 = "UklGRiQAAABXQVZFZm10IBAAAAABAAEARKwAAIhYAQACABAAZGF0YQAAAAA=";
    return {
        {"/api/project/export-sf2",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export",
         [=, this](const std::string& f) {
           return Json{{"project_name", "Set"},
                       {"output_dir", f},
                       {"regions", regions},
                       {"format", "sfz"},
                       {"bit_depth", "24"}};
         }},
        {"/api/project/export-wave",
         [=, this](const std::string& f) {
           return Json{{"project_name", "Set"}, {"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-sfz-drumkit",
         [=, this](const std::string& f) {
           return Json{{"project_name", "Kit"}, {"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-txprog",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-exs24",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-gig",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-kontakt-v3",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-nsmpproj",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-kmp",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-x7l",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}, {"template_path", (src_ / "Template.x7l").string()}};
         }},
        {"/api/project/export-medeli-voi",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-medeli-kit",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}, {"layers", kit_layers}};
         }},
        {"/api/project/export-ppf",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}};
         }},
        {"/api/project/export-ppf-drumkit",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"regions", regions}, {"layers", kit_layers}};
         }},
        {"/api/project/export-txperf-drumkit",
         [=, this](const std::string& f) {
           return Json{{"kit_name", "Kit"}, {"output_dir", f}, {"layers", kit_layers}};
         }},
        {"/api/project/save-package",
         [=, this](const std::string& f) {
           return Json{{"project_name", "Set"}, {"output_dir", f}, {"project", {{"regions", Json::array()}}}};
         }},
        // The package path's own folder, with an output folder that may be used.
        {"/api/project/save-package",
         [=, this](const std::string& f) {
           return Json{{"project_name", "Set"},
                       {"output_dir", (root_ / "allowed" / "out").string()},
                       {"package_path", f + "/Set.qmp"},
                       {"project", {{"regions", Json::array()}}}};
         }},
        {"/api/fx/export-processed",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"project_name", "Set"}, {"regions", regions}};
         }},
        {"/api/process/convert-format",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f},
                       {"items", Json::array({{{"sample_path", (src_ / "a.wav").string()}}})},
                       {"target_bit_depth", 24}};
         }},
        {"/api/process/merge-waves",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f},
                       {"target", {{"sample_path", (src_ / "a.wav").string()}}},
                       {"source", {{"sample_path", (src_ / "a.wav").string()}}}};
         }},
        {"/api/process/swap-stereo-sides",
         [=, this](const std::string& f) {
           return Json{{"output_dir", f}, {"paths", Json::array({(src_ / "a.wav").string()})}};
         }},
        {"/api/process/synthesis",
         [=, this](const std::string& f) {
           return Json{{"sample_path", (src_ / "a.wav").string()},
                       {"semitones", 2},
                       {"preserve_formants", false},
                       {"output_dir", f}};
         }},
        {"/api/preflight",
         [=, this](const std::string& f) {
           return Json{{"path", "None"},        {"sample_rate", 44100},     {"blocksize", 512},
                       {"project_name", "Set"}, {"output_dir", f},          {"range_start", 60},
                       {"range_end", 60},       {"sample_every", 1},        {"velocity_layers", 1},
                       {"round_robin", 1},      {"sustain_seconds", 1.0},   {"release_seconds", 0.5},
                       {"one_shot", false},     {"auto_loop_mode", "None"}, {"input_gain_db", 0.0}};
         }},
        // At the rate of the stream a backend without an instrument runs at.
        {"/api/sample",
         [=, this](const std::string& f) {
           return Json{{"path", "/nowhere/Synth.vst3"}, {"output_dir", f},        {"project_name", "Keys"},
                       {"sustain_time", 1.0},           {"release_time", 0.5},    {"sample_rate", 48000},
                       {"trim_silence", false},         {"trim_threshold", -60.0}};
         }},
        {"/api/instrument-capture/save",
         [=, this](const std::string& f) {
           return Json{
               {"output_dir", f}, {"filename", "take.wav"}, {"wav_base64", wav_base64}, {"region", Json::object()}};
         }},
    };
  }

  // The entries directly in "/", to see that a route aimed at it made none.
  static std::set<std::string> top_entries() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/", ec)) out.insert(entry.path().string());
    return out;
  }

  fs::path root_, home_, src_;
  std::vector<fs::path> refused_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(FolderRefusal, EveryWritingRouteRefusesSystemAndKeyFolders) {
  const std::vector<Route> routes = writing_routes();
  const Json regions = Json::array({region()});
  const auto refused_by_gate = [](const qm::testing::ClientResponse& answer, const std::string& rule) {
    EXPECT_EQ(answer.status, 403) << answer.body;
    const Json reply = Json::parse(answer.body, nullptr, false);
    const Json* detail = reply.is_object() && reply.contains("detail") ? &reply["detail"] : nullptr;
    const std::string text = detail != nullptr && detail->is_string() ? detail->get<std::string>() : std::string();
    EXPECT_NE(text.find(rule), std::string::npos) << answer.body;
  };
  const std::string kSystemRule = "never used as";
  for (const fs::path& folder : refused_) {
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(route.target) + " into " + folder.string());
      refused_by_gate(post(route.target, route.body(folder.string())), kSystemRule);
      EXPECT_FALSE(fs::exists(folder)) << "created " << folder;
      if (fs::exists(folder)) fs::remove_all(folder);
    }
  }
  // The top of the file system itself.
  const std::set<std::string> top_before = top_entries();
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.target) + " into /");
    refused_by_gate(post(route.target, route.body("/")), kSystemRule);
    EXPECT_EQ(top_entries(), top_before);
  }
  // A relative path is refused, even one that leads to a folder that could
  // be written to.
  std::string climb;
  for (int i = 0; i < 40; ++i) climb += "../";
  const fs::path escaped = root_ / "allowed" / "escaped";
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.target) + " relative");
    const auto answer = post(route.target, route.body(climb + escaped.relative_path().string()));
    // Without a base of its own, a relative folder would be taken inside the
    // backend's working folder: the form itself is refused.
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_FALSE(fs::exists(escaped));
    fs::remove_all(escaped);
  }
  // A package is named by its full path: a relative one is refused as a
  // form, before the gate is asked.
  const auto package = post("/api/project/save-package", Json{{"project_name", "Set"},
                                                              {"output_dir", (root_ / "allowed" / "out").string()},
                                                              {"package_path", "../../../../etc/x"},
                                                              {"project", {{"regions", Json::array()}}}});
  EXPECT_EQ(package.status, 400) << package.body;
  EXPECT_NE(package.body.find("a package is named by its full path"), std::string::npos) << package.body;
  // The raw sample import takes its folder from the query.
  for (const fs::path& folder : refused_) {
    SCOPED_TRACE("import-raw into " + folder.string());
    const auto answer =
        http_request(backend_->port(), "POST", "/api/samples/import-raw?filename=a.wav&output_dir=" + folder.string(),
                     {{"Authorization", kBearer}, {"Content-Type", "application/octet-stream"}}, std::string(64, 'x'));
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_FALSE(fs::exists(folder));
  }
  // Not even the key folder was made for the request.
  EXPECT_FALSE(fs::exists(home_ / ".ssh"));
  // The same routes still write where they may.
  const auto allowed =
      post("/api/project/export-wave",
           Json{{"project_name", "Set"}, {"output_dir", (root_ / "allowed" / "out").string()}, {"regions", regions}});
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  // /var/tmp is the system's other temporary folder, not a system tree.
  const fs::path var_tmp = fs::path("/var/tmp") / ("qm-audit-" + std::to_string(::getpid()));
  const auto scratch = post("/api/project/export-wave",
                            Json{{"project_name", "Set"}, {"output_dir", var_tmp.string()}, {"regions", regions}});
  EXPECT_EQ(scratch.status, 200) << scratch.body;
  std::error_code ec;
  fs::remove_all(var_tmp, ec);
}

// The folders that hold the user's and the system's other things are never
// written into as a whole, though folders below them are: each is refused
// and keeps exactly the entries it had.
TEST_F(FolderRefusal, WholeFoldersAreRefusedAndKeepTheirEntries) {
  fs::create_directories(home_ / ".config");
  const std::vector<fs::path> places = {
      home_,  home_.parent_path(), home_ / ".config", root_ / "data",     root_ / "tmp",
      "/tmp", "/var/tmp",          "/home",           root_ / "link_root"};
  const auto entries = [](const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path().filename().string());
    return out;
  };
  for (const fs::path& place : places) {
    const std::set<std::string> before = entries(place);
    for (const Route& route : writing_routes()) {
      SCOPED_TRACE(std::string(route.target) + " into " + place.string());
      const auto answer = post(route.target, route.body(place.string()));
      EXPECT_EQ(answer.status, 403) << answer.body;
      EXPECT_NE(answer.body.find("never used as"), std::string::npos) << answer.body;
    }
    // Other programs use the shared temporary folders meanwhile.
    if (!place.string().starts_with("/tmp") && !place.string().starts_with("/var/tmp")) {
      EXPECT_EQ(entries(place), before) << place;
    }
  }
  // A NUL byte would cut the name where the kernel reads it.
  const std::string cut = "/tmp/qm-audit-" + std::to_string(::getpid());
  for (const Route& route : writing_routes()) {
    SCOPED_TRACE(std::string(route.target) + " with a NUL");
    const auto answer = post(route.target, route.body(cut + std::string("\0", 1) + "/etc"));
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_FALSE(fs::exists(cut));
  }
}

// Places nobody listed: a route aimed at one is refused with nothing made,
// and an import-linked, an SF2 import and a package save that name one open
// it to nothing; a root made for reading a bank in a system tree opens
// that tree to no writing either.
TEST_F(FolderRefusal, UnlistedPlacesStayRefusedAfterAnImportOrASaveNamesThem) {
  const std::string tag = "qm-audit-" + std::to_string(::getpid());
  // A folder outside every listed place holding a bank, as a mounted drive
  // would: made here only when the test may (it runs as root in CI).
  const fs::path mount = fs::path("/mnt") / tag;
  std::error_code made;
  fs::create_directories(mount, made);
  if (made) GTEST_SKIP() << "cannot make " << mount << ": " << made.message();
  refused_.push_back(mount);
  const fs::path gm = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  const bool have_gm = fs::is_regular_file(gm);
  if (have_gm) fs::copy_file(gm, mount / "bank.sf2");
  fs::copy_file(src_ / "a.wav", mount / "a.wav");
  fs::create_directory_symlink(mount, root_ / "allowed" / "link_mount");
  // The backend works on the drive, so that the kernel's view of its working
  // folder names a place nobody listed wherever the build tree lies.
  start_backend(mount);
  if (HasFatalFailure()) return;
  fs::create_directory_symlink("/var/lib", root_ / "allowed" / "link_var_lib");
  const std::vector<fs::path> places = {
      mount / "out",
      fs::path("/home") / (tag + "-other-user") / "x",
      fs::path("/media") / tag / "x",
      fs::path("/lost+found") / tag,
      fs::path("/") / tag / "x",
      fs::path("/srv") / tag / "x",
      fs::path("/var/lib") / tag,
      "/var/lib/dpkg/" + tag,
      "/usr/share/sounds/sf2/" + tag,
      root_ / "allowed" / "link_mount" / "out",
      root_ / "allowed" / "link_var_lib" / tag,
      fs::path("/proc/self/root/mnt") / tag / "out",
      fs::path("/proc/self/cwd") / tag,
  };
  for (const fs::path& place : places) refused_.push_back(place);
  refused_.push_back(fs::path("/") / tag);
  refused_.push_back(fs::path("/home") / (tag + "-other-user"));
  refused_.push_back(fs::path("/media") / tag);
  const auto mount_entries = [&] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(mount)) out.insert(entry.path().filename().string());
    return out;
  };
  const std::set<std::string> mount_before = mount_entries();
  const auto each_route_refuses = [&](const std::string& when) {
    for (const fs::path& place : places) {
      for (const Route& route : writing_routes()) {
        SCOPED_TRACE(std::string(route.target) + " into " + place.string() + " " + when);
        const auto answer = post(route.target, route.body(place.string()));
        EXPECT_EQ(answer.status, 403) << answer.body;
        EXPECT_NE(answer.body.find("Refusing to write into"), std::string::npos) << answer.body;
        EXPECT_FALSE(fs::exists(place)) << "created " << place;
      }
      SCOPED_TRACE("import-raw into " + place.string() + " " + when);
      const auto raw = http_request(backend_->port(), "POST",
                                    "/api/samples/import-raw?filename=a.wav&output_dir=" + place.string(),
                                    {{"Authorization", kBearer}, {"Content-Type", "application/octet-stream"}},
                                    std::string(64, 'x'));
      EXPECT_EQ(raw.status, 403) << raw.body;
      EXPECT_FALSE(fs::exists(place)) << "created " << place;
    }
    EXPECT_EQ(mount_entries(), mount_before) << when;
  };
  const auto audio = [&](const fs::path& file) {
    return http_request(backend_->port(), "GET", "/api/audio?path=" + file.string(), {{"Authorization", kBearer}}, "")
        .status;
  };
  each_route_refuses("before anything named them");

  // import-linked: a folder the gate refuses is refused before anything is
  // registered, whether or not the linked file could be read.
  for (const fs::path& place : places) {
    SCOPED_TRACE("import-linked into " + place.string());
    const auto answer = post("/api/samples/import-linked",
                             Json{{"paths", Json::array({(src_ / "a.wav").string()})}, {"output_dir", place.string()}});
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_FALSE(fs::exists(place));
  }
  const auto dpkg = post("/api/samples/import-linked",
                         Json{{"paths", Json::array({"/var/lib/dpkg/status"})}, {"output_dir", "/var/lib/dpkg"}});
  EXPECT_EQ(dpkg.status, 403) << dpkg.body;
  if (fs::exists("/var/lib/dpkg/status")) {
    EXPECT_EQ(audio("/var/lib/dpkg/status"), 400);
  }
  // Every path failing is no success, and opens nothing.
  const fs::path failed_out = root_ / "home" / "linked-nothing";
  const auto none = post("/api/samples/import-linked",
                         Json{{"paths", Json::array({(mount / "missing.wav").string(), "/var/lib/dpkg/status"})},
                              {"output_dir", failed_out.string()}});
  EXPECT_EQ(none.status, 422) << none.body;
  const Json none_reply = Json::parse(none.body, nullptr, false);
  ASSERT_TRUE(none_reply.is_object()) << none.body;
  EXPECT_EQ(none_reply.value("errors", Json()).size(), 2u) << none.body;
  EXPECT_NE(none.body.find("None of the 2 files could be linked"), std::string::npos) << none.body;
  // A file linked from the drive opens the drive to reading only.
  const auto linked = post("/api/samples/import-linked", Json{{"paths", Json::array({(mount / "a.wav").string()})},
                                                              {"output_dir", (root_ / "allowed" / "linked").string()}});
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(audio(mount / "a.wav"), 200);

  // An SF2 import of a bank on the drive and of the system's own bank.
  for (const fs::path& bank : {mount / "bank.sf2", gm}) {
    if (!have_gm) break;
    SCOPED_TRACE("SF2 import of " + bank.string());
    const auto loaded = post("/api/sf2/load", Json{{"sf2_path", bank.string()}});
    EXPECT_EQ(loaded.status, 200) << loaded.body.substr(0, 400);
    // And a package saved beside it.
    const auto saved = post("/api/project/save-package", Json{{"project_name", "Set"},
                                                              {"output_dir", (root_ / "allowed" / "out").string()},
                                                              {"package_path", bank.string() + ".qmp"},
                                                              {"project", {{"regions", Json::array()}}}});
    EXPECT_EQ(saved.status, 403) << saved.body;
    EXPECT_FALSE(fs::exists(bank.string() + ".qmp"));
    EXPECT_FALSE(fs::exists(bank.string() + ".qmp.bak"));
  }
  each_route_refuses("after an import and a save named them");
  // The user's own places are still written.
  const auto own = post("/api/project/export-wave", Json{{"project_name", "Set"},
                                                         {"output_dir", (root_ / "home" / "Music" / "Out").string()},
                                                         {"regions", Json::array({region()})}});
  EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace
}  // namespace qm::api
