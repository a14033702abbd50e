// The picker routes on Linux, driven over HTTP against the real backend, and
// the folder every dialog opens in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../http/http_backend_process.hpp"
#include "../common/fake_display.hpp"
#include "../http/http_test_client.hpp"
#include "api/desktop/picker_routes.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/json_text.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::app::expand_user;
using qm::app::home_folder;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// A folder that exists comes back as it was given. An empty value, a plain file, a missing folder
// and an unknown user all give the home folder, so a dialog is never handed a place it cannot
// open.
TEST(PickerInitialFolder, ExpandsAndFallsBackToHome) {
  const std::string home = home_folder();
  ASSERT_FALSE(home.empty());
  // The process id keeps test runs that overlap on one machine out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("qm_picker_init_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // cases run.
  std::ofstream(dir / "file.txt") << "x";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", home},
      {"~", home},
      {"~/qm-no-such-folder-here", home},
      {(dir / "sub").string(), (dir / "sub").string()},
      {(dir / "file.txt").string(), home},
      {(dir / "missing").string(), home},
      {"~qm-no-such-user-x/a", home},
  };
  for (const auto& c : cases) EXPECT_EQ(picker_initial_folder(c.in), c.want) << c.in;
  // USER may be unset or empty, as in a bare container. Building a string from null is undefined,
  // and an empty name would only repeat the "~" case above.
  const char* user = std::getenv("USER");
  if (user && *user) {
    EXPECT_EQ(picker_initial_folder(std::string("~") + user), expand_user(std::string("~") + user));
  }
  fs::remove_all(dir);
}

// Starts one backend for each DISPLAY value, posts to the four picker routes and expects 503 from
// each, then looks for the file the fake programs would have left behind.
TEST(PickerRoutesLinux, AnswerUnavailableAtOnceWithoutStartingADialog) {
  // Fakes that would leave a mark if any route started them.
  const fs::path fakes = fs::temp_directory_path() / ("qm_picker_fakes_" + std::to_string(::getpid()));
  fs::create_directories(fakes);
  for (const char* name : {"osascript", "powershell", "zenity"}) {
    // A fake that runs touches `started` and prints /x, so a route that launched one would show up
    // both in the folder and in its reply.
    std::ofstream(fakes / name) << "#!/bin/sh\ntouch '" << (fakes / "started").string() << "'\necho /x\n";
    // The execute bit matters: without it the fakes could not be launched, and the check for
    // `started` would pass without proving anything.
    fs::permissions(fakes / name, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  // No desktop session, and one that has ended (its DISPLAY names a server
  // nobody runs): not even zenity is started.
  const qm::test::FakeDisplay x_server;
  for (const std::string& display : {std::string(), x_server.stale()}) {
    // The fakes stand first on PATH, so they win over installed programs of the same name. Both
    // display variables are set explicitly, so the outcome does not hang on the session the tests
    // run in.
    BackendProcess be({{"QM_INTERNAL_TOKEN", "tok"},
                       {"PATH", fakes.string() + ":" + (path ? path : "")},
                       {"DISPLAY", display},
                       {"WAYLAND_DISPLAY", ""}},
                      free_port());
    // A fatal check, because the requests below need a backend that answers.
    ASSERT_TRUE(be.wait_ready()) << be.err();
    const qm::testing::HeaderList auth = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};

    // The cause, not "this platform": Linux has pickers, this session no
    // display. A missing service: 503.
    const std::string unavailable = R"({"detail":"File pickers need a desktop session: neither DISPLAY nor )"
                                    R"(WAYLAND_DISPLAY names a display that answers. Name the path in the request )"
                                    R"(instead."})";
    struct Case {
      const char* route;
      const char* body;
    };
    // Bodies with and without a start folder, extensions, a prompt or a file name: the 503 must be
    // the same for all of them.
    const Case cases[] = {
        {"/api/browse-folder", R"({"initial_dir":"~"})"},
        {"/api/browse-folder", "{}"},
        {"/api/browse-file", R"({"extensions":["sfz"],"prompt":"Pick"})"},
        {"/api/browse-audio-files", R"({"initial_dir":"","prompt":""})"},
        {"/api/browse-save-file", R"({"suggested_name":"kit.sfz"})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.route) + " DISPLAY=" + display);
      auto r = http_request(be.port(), "POST", c.route, auth, c.body);
      EXPECT_EQ(r.status, 503);
      // The reply is parsed and written again in one style, so the comparison is about content and
      // not about the spacing the server chose.
      EXPECT_EQ(to_json_text(parse_json(r.body), JsonStyle::Http), unavailable) << r.body;
    }
    // The shape checks run only in the round with an empty DISPLAY. A well-formed body gets 503
    // there, so a 422 shows that the shape was judged before the display.
    if (!display.empty()) continue;
    // Bodies of the wrong shape are refused before any handler runs.
    for (const auto& [route, body] :
         std::vector<std::pair<const char*, const char*>>{{"/api/browse-folder", R"({"initial_dir":5})"},
                                                          {"/api/browse-file", R"({"extensions":"sfz"})"},
                                                          {"/api/browse-save-file", R"({"suggested_name":null})"}}) {
      auto r = http_request(be.port(), "POST", route, auth, body);
      EXPECT_EQ(r.status, 422) << route << " " << r.body;
      EXPECT_TRUE(parse_json(r.body).contains("detail")) << r.body;
    }
  }
  EXPECT_FALSE(fs::exists(fakes / "started"));
  fs::remove_all(fakes);
}

// A desktop session with a stand-in zenity on PATH: it records its
// arguments, one per line, and answers what the case tells it.
class PickerRoutesZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_picker_zenity_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, such as an old answer.sh.
    fs::remove_all(root_);
    for (const char* d : {"bin", "data", "Chosen", "Takes"}) fs::create_directories(root_ / d);
    // Takes the resolved spelling of the path for all later comparisons. It has to follow the
    // creation above, since canonical throws for a path that does not exist.
    root_ = fs::canonical(root_);
    const fs::path script = root_ / "bin" / "zenity";
    // The script empties args.txt, appends one line per argument, then sources answer.sh. Sourcing
    // lets an `exit 3` in the answer end the script itself with code 3. PATH holds only bin, so
    // script and answers keep to commands the shell has built in.
    std::ofstream(script) << "#!/bin/sh\n: > '" << args().string()
                          << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << args().string() << "'; done\n. '"
                          << (root_ / "answer.sh").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // Only the stand-in is on PATH: a real zenity installed on the machine
    // must not answer in its place, nor once the stand-in is gone.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", "tok"},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"PATH", (root_ / "bin").string()},
                                           {"DISPLAY", x_server_.display()},
                                           {"WAYLAND_DISPLAY", ""}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  // The backend goes first because its data folder lies under root_, which is deleted next.
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }
  fs::path args() const { return root_ / "args.txt"; }
  // Replaces the previous answer and closes the file before returning, so the next request reads
  // the whole text. Call it before post: the script sources answer.sh on each run.
  void answer(const std::string& shell) const { std::ofstream(root_ / "answer.sh") << shell << "\n"; }
  // The arguments of the latest run only, since the script empties the file first. If the script
  // has not run, the file cannot be opened and the list is empty.
  std::vector<std::string> recorded() const {
    std::ifstream in(args());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Expects 200 even for a cancelled or failed dialog, because those outcomes are told in the
  // body, not in the status.
  Json post(const std::string& route, const Json& body) const {
    auto r = http_request(backend_->port(), "POST", route,
                          {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(r.status, 200) << route << " " << r.body;
    return parse_json(r.body);
  }
  // The status of an audio request for the file, used to see whether the backend lets it be read:
  // 400 before it was chosen, 200 afterwards.
  int served(const fs::path& file) const {
    return http_request(backend_->port(), "GET", "/api/audio?path=" + qm::testing::url_encode(file.string()),
                        {{"Authorization", "Bearer tok"}})
        .status;
  }
  fs::path root_;
  qm::test::FakeDisplay x_server_;
  std::unique_ptr<BackendProcess> backend_;
};

// Compares the complete argument list in order, so an extra, missing or moved option fails the
// case.
TEST_F(PickerRoutesZenity, ShowTheDesktopChooserWithTheRoutesValues) {
  const std::string chosen = (root_ / "Chosen").string();
  // One answer serves all four routes; only the arguments are checked here, not the replies.
  answer("printf '%s/\\n' '" + chosen + "'");
  struct Case {
    const char* route;
    Json body;
    // A start folder is passed with a trailing slash. Each extension loses its dot and appears in
    // lower and upper case: ".SF2" becomes "*.sf2 *.SF2". The audio case sends no values and so
    // shows the defaults, the home folder among them.
    std::vector<std::string> argv;
  } cases[] = {
      {"/api/browse-folder",
       {{"initial_dir", chosen}},
       {"--file-selection", "--directory", "--title=Select output folder", "--filename=" + chosen + "/"}},
      {"/api/browse-file",
       {{"initial_dir", chosen}, {"extensions", {".SF2", "sfz"}}, {"prompt", "Pick a bank"}},
       {"--file-selection", "--title=Pick a bank", "--filename=" + chosen + "/",
        "--file-filter=Pick a bank | *.sf2 *.SF2 *.sfz *.SFZ", "--file-filter=All files | *"}},
      {"/api/browse-audio-files",
       Json::object(),
       {"--file-selection", "--multiple", "--separator=\x01", "--title=Select audio files to link",
        "--filename=" + home_folder() + "/"}},
      {"/api/browse-save-file",
       {{"initial_dir", chosen}},
       {"--file-selection", "--save", "--title=Save file as", "--filename=" + chosen + "/instrument.sfz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    (void)post(c.route, c.body);
    EXPECT_EQ(recorded(), c.argv);
  }
}

TEST_F(PickerRoutesZenity, AnswersChoicesCancelsAndFailuresAndRegistersWhatWasChosen) {
  const fs::path take = root_ / "Takes" / "kick.wav";
  const fs::path in_folder = root_ / "Chosen" / "snare.wav";
  for (const fs::path& wav : {take, in_folder})
    std::system(("sox -D -n -r 44100 -c 1 -b 16 '" + wav.string() + "' synth 0.01 sine 440").c_str());
  // The starting point: neither file is served yet, so the 200s further down must come from the
  // choices made in between.
  EXPECT_EQ(served(take), 400);
  EXPECT_EQ(served(in_folder), 400);

  const std::string chosen = (root_ / "Chosen").string();
  struct Case {
    const char* what;
    const char* route;
    Json body;
    std::string shell;
    // The whole reply is compared, so a stray "error" key beside a successful choice would fail
    // too.
    Json want;
  } cases[] = {
      {"folder chosen",
       "/api/browse-folder",
       Json::object(),
       "printf '%s/\\n' '" + chosen + "'",
       {{"path", chosen}, {"cancelled", false}}},
      {"files chosen",
       "/api/browse-audio-files",
       Json::object(),
       "printf '%s\\001%s\\n' '" + take.string() + "' '" + in_folder.string() + "'",
       {{"paths", {take.string(), in_folder.string()}}, {"cancelled", false}}},
      {"cancelled", "/api/browse-file", Json::object(), "exit 1", {{"path", nullptr}, {"cancelled", true}}},
      {"cancelled, several",
       "/api/browse-audio-files",
       Json::object(),
       "exit 1",
       {{"paths", Json::array()}, {"cancelled", true}}},
      {"failed",
       "/api/browse-save-file",
       Json::object(),
       "echo '  cannot open display  ' >&2; exit 255",
       {{"path", nullptr}, {"cancelled", false}, {"error", "cannot open display"}}},
      {"failed quietly",
       "/api/browse-folder",
       Json::object(),
       "exit 3",
       {{"path", nullptr}, {"cancelled", false}, {"error", "The file picker failed (exit code 3)."}}},
      {"wrong extension",
       "/api/browse-file",
       {{"extensions", {"sfz"}}},
       "echo '" + take.string() + "'",
       {{"path", nullptr}, {"cancelled", false}, {"error", "Expected sfz file, got .wav"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.shell);
    EXPECT_EQ(post(c.route, c.body), c.want);
  }
  // The chosen folder and the folders of the chosen files are readable now.
  EXPECT_EQ(served(in_folder), 200);
  // Takes was never picked as a folder, so this 200 comes from kick.wav having been picked as a
  // file.
  EXPECT_EQ(served(take), 200);

  // Without zenity the reply says the chooser could not be started.
  fs::remove(root_ / "bin" / "zenity");
  // answer.sh is still there, but PATH now leads to no zenity at all, so the launch itself fails.
  const Json missing = post("/api/browse-folder", Json::object());
  EXPECT_EQ(missing["cancelled"], false);
  // rfind with position 0 tests for a prefix; the system's own reason follows it and may differ
  // between machines.
  EXPECT_EQ(missing["error"].get<std::string>().rfind("The file picker could not be started: ", 0), 0u) << missing;
}

}  // namespace
}  // namespace qm::api
