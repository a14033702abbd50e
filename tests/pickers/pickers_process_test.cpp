// Both dialog families through the real process runner, against fake
// osascript and powershell programs placed first on PATH: argument and
// environment passing, output capture, exit mapping, the time limit and a
// missing program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/pickers/pickers.hpp"

namespace qm::pickers {
namespace {

namespace fs = std::filesystem;

// Runs the macOS and Windows file dialogs through the real process runner, with shell scripts
// standing in for osascript and powershell. The fixture puts a private folder first on PATH, and a
// fake placed there records its arguments and environment before giving its canned answer. A test
// installs a fake, calls mac() or win(), then compares the JSON answer and, where it matters, what
// the fake recorded. PATH belongs to the whole process, so these tests cannot share it with others
// running at the same time.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A PATH holding only a folder with the fakes, plus the system folders the
// fake scripts need.
class FakeDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Leftovers of an earlier
    // process with the same id are cleared first.
    dir_ = fs::temp_directory_path() / ("qm_pickers_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    // Copied, because the pointer from getenv may not survive the setenv below.
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The fake records each argument on a line of its own (NUL-separated) and
  // its QM_PICKER_* environment, then runs `body`.
  void fake(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The unnamed stream closes at the end of this statement, so the script is complete before it
    // is made executable and run. A second call with the same name replaces the script, and each
    // run overwrites the recorded files, so they show the latest call only.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << (dir_ / "args").string() << "'\n"
                     << "env | grep '^QM_PICKER_' | sort > '" << (dir_ / "env").string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string all = read_file(dir_ / "args");
    std::size_t start = 0;
    // Every argument ends with a NUL, so nothing is left over after the last one. Empty arguments
    // and ones with line breaks survive, which a split by lines would lose.
    for (std::size_t cut; (cut = all.find('\0', start)) != std::string::npos; start = cut + 1)
      out.push_back(all.substr(start, cut - start));
    return out;
  }
  std::string env() { return read_file(dir_ / "env"); }
  Json mac(PickerKind kind, PickerValues values = {"/start", "Prompt", "name.sfz"}) {
    return mac_picker(*process_dialog_runner(), kind, values, std::chrono::seconds(20));
  }
  Json win(PickerKind kind, const Json& extensions = Json(), PickerValues values = {"C:\\start", "Prompt", "n.sfz"}) {
    return windows_picker(*process_dialog_runner(), kind, values, extensions, std::chrono::seconds(20));
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeDialogs, MacAnswersAreMappedPerRoute) {
  fake("osascript", "printf '/Users/me/Samples/\\n'");
  // A folder loses its closing slash while a file answer keeps it. The bare root further down must
  // stay "/" rather than become empty.
  EXPECT_EQ(mac(PickerKind::Folder).dump(), R"({"path":"/Users/me/Samples","cancelled":false})");
  EXPECT_EQ(mac(PickerKind::File).dump(), R"({"path":"/Users/me/Samples/","cancelled":false})");
  fake("osascript", "printf '/\\n'");
  EXPECT_EQ(mac(PickerKind::Folder).dump(), R"({"path":"/","cancelled":false})");
  // Byte 1 closes each path, the last one included, and the empty rest after it must not become an
  // entry.
  fake("osascript", "printf '/a/one.wav\\001/b/two words.wav\\001\\n'");
  EXPECT_EQ(mac(PickerKind::AudioFiles).dump(), R"({"paths":["/a/one.wav","/b/two words.wav"],"cancelled":false})");
  // Output that reads as JSON is still a path.
  fake("osascript", "printf '123\\n'");
  EXPECT_EQ(mac(PickerKind::Save).dump(), R"({"path":"123","cancelled":false})");
  // Undecodable bytes become U+FFFD.
  fake("osascript", "printf '/a/\\377.wav\\n'");
  EXPECT_EQ(mac(PickerKind::File)["path"], "/a/\xEF\xBF\xBD.wav");
}

TEST_F(FakeDialogs, MacFailuresCancelAndExitCodes) {
  // The cancel text counts on either stream and in any case: here on stderr, in the next fake on
  // stdout.
  fake("osascript", "echo '0:98: execution error: User canceled. (-128)' >&2; exit 1");
  EXPECT_EQ(mac(PickerKind::Folder).dump(), R"({"path":null,"cancelled":true})");
  fake("osascript", "echo 'USER CANCELED'; exit 1");
  EXPECT_EQ(mac(PickerKind::AudioFiles).dump(), R"({"paths":[],"cancelled":true})");
  // After a failing exit a printed path is not used. With stderr empty, the message falls back to
  // the exit code.
  fake("osascript", "echo /a/b.sfz; exit 1");
  EXPECT_EQ(mac(PickerKind::File).dump(),
            R"({"path":null,"cancelled":false,"error":"The file picker failed (exit code 1)."})");
  fake("osascript", "printf '  no volume  \\n' >&2; exit 2");
  EXPECT_EQ(mac(PickerKind::Save).dump(), R"({"path":null,"cancelled":false,"error":"no volume"})");
}

TEST_F(FakeDialogs, MacValuesArriveAsArgumentsNeverAsScriptText) {
  fake("osascript", "echo /x");
  // Quotes, a backslash, a line break and shell substitutions, all of which would act if the value
  // were pasted into a script or a shell line.
  const std::string hostile = "say \"hi\" \\ back\nline $(id) `id`";
  mac(PickerKind::Save, {"/start dir", hostile, "my \"kit\".sfz"});
  auto a = args();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], "-e");
  // The script is the fixed text for this kind of dialog, and the values follow it as separate
  // arguments.
  EXPECT_EQ(a[1], mac_script(PickerKind::Save));
  EXPECT_EQ(a[2], "/start dir");
  // The dialog shows double quotes as apostrophes.
  EXPECT_EQ(a[3], "say 'hi' \\ back\nline $(id) `id`");
  EXPECT_EQ(a[4], "my 'kit'.sfz");
  EXPECT_EQ(a[1].find("$(id)"), std::string::npos);

  // A folder dialog has its own prompt and takes no file name, so the given prompt is dropped and
  // one argument fewer arrives.
  mac(PickerKind::Folder, {"/f", "ignored", ""});
  a = args();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[3], "Select output folder");
}

TEST_F(FakeDialogs, WindowsCommandLineEnvironmentAndAnswers) {
  // C++ and the shell's printf each halve the backslashes, so the fake prints C:\a.wav.
  fake("powershell", "printf 'C:\\\\a.wav\\r\\n\\r\\n  C:\\\\b.wav  \\r\\n'");
  // Line ends and blank lines go, but spaces around a path stay, as they may belong to the name.
  EXPECT_EQ(win(PickerKind::AudioFiles).dump(), R"({"paths":["C:\\a.wav","  C:\\b.wav  "],"cancelled":false})");
  auto a = args();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(a.begin(), a.begin() + 4)),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-STA", "-Command"}));
  EXPECT_EQ(a[4], windows_script(PickerKind::AudioFiles));
  // The values travel in the environment, not in the command. Without extensions the filter offers
  // all files only.
  EXPECT_EQ(env(), "QM_PICKER_FILTER=All files|*.*\nQM_PICKER_INITIAL=C:\\start\nQM_PICKER_PROMPT=Prompt\n");

  // Extensions work with or without a dot, and the prompt also labels the filter. A dialog for a
  // single file takes the first line of the output.
  EXPECT_EQ(win(PickerKind::File, Json::parse(R"(["wav",".aiff"])"), {"C:\\s", "it's $(id)", ""}).dump(),
            R"({"path":"C:\\a.wav","cancelled":false})");
  EXPECT_EQ(env(), "QM_PICKER_FILTER=it's $(id)|*.wav;*.aiff|All files|*.*\nQM_PICKER_INITIAL=C:\\s\n"
                   "QM_PICKER_PROMPT=it's $(id)\n");
  EXPECT_EQ(args()[4].find("$(id)"), std::string::npos);

  win(PickerKind::Folder, Json(), {"C:\\f", "whatever", ""});
  // Only the variables a dialog uses are set: a folder has neither filter nor name, and the save
  // dialog below adds the name.
  EXPECT_EQ(env(), "QM_PICKER_INITIAL=C:\\f\nQM_PICKER_PROMPT=Select folder\n");
  win(PickerKind::Save, Json(), {"C:\\f", "Save", "kit.sfz"});
  EXPECT_EQ(env(), "QM_PICKER_INITIAL=C:\\f\nQM_PICKER_NAME=kit.sfz\nQM_PICKER_PROMPT=Save\n");

  // Here a clean exit without output means cancelled, while the macOS dialog reports that through
  // a failing exit.
  fake("powershell", "exit 0");
  EXPECT_EQ(win(PickerKind::Save).dump(), R"({"path":null,"cancelled":true})");
  fake("powershell", "echo '  Forms missing ' >&2; exit 1");
  EXPECT_EQ(win(PickerKind::Folder).dump(), R"({"path":null,"cancelled":false,"error":"Forms missing"})");
}

TEST_F(FakeDialogs, TimeLimitKillsAndReapsTheDialog) {
  // exec turns the shell into sleep under the same process id, so the recorded id is the very
  // process that has to be ended.
  fake("osascript", "echo $$ > '" + (dir_ / "pid").string() + "'; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  Json got = mac_picker(*process_dialog_runner(), PickerKind::AudioFiles, {"/s", "p", ""}, std::chrono::seconds(1));
  // Well before the dialog's own 30 s end, whatever the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(
      got.dump(),
      R"({"paths":[],"cancelled":false,"error":"The file picker did not respond and was closed after 10 minutes."})");
  const pid_t pid = std::stoi(read_file(dir_ / "pid"));
  // Reaped, not a zombie: the id names no process of ours any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FakeDialogs, MissingProgramAnswersTheStartFailure) {
  // No fake is written here, and the test counts on the system folders on PATH holding neither
  // program.
  for (auto got : {mac(PickerKind::Folder), win(PickerKind::AudioFiles)}) {
    EXPECT_EQ(got["cancelled"], false);
    const std::string error = got["error"];
    EXPECT_EQ(error.rfind("The file picker could not be started: ", 0), 0u) << error;
    EXPECT_EQ(error.back(), '.');
  }
  EXPECT_TRUE(mac(PickerKind::File)["path"].is_null());
  EXPECT_EQ(win(PickerKind::AudioFiles)["paths"], Json::array());
}

}  // namespace
}  // namespace qm::pickers

namespace qm::pickers {
namespace {

TEST_F(FakeDialogs, ShutdownEndsDialogsStillOpen) {
  fake("osascript", "echo $$ > '" + (dir_ / "pid").string() + "'; exec sleep 30");
  Json got;
  // The call blocks until the dialog ends, so it needs a thread of its own while this one does the
  // stopping.
  std::thread waiting([&] { got = mac(PickerKind::Folder); });
  // Until the fake wrote its id it may not be registered yet.
  while (!fs::exists(dir_ / "pid") || read_file(dir_ / "pid").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  int stopped = 0;
  // The fake can be running a moment before the runner has registered it, and a call in that gap
  // stops nothing. Hence the repeats, limited to five seconds.
  while (stopped == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    stopped = stop_all_dialogs();
  // The other thread writes the answer, so it may be read only after the join.
  waiting.join();
  EXPECT_EQ(stopped, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(got["cancelled"], false);
  EXPECT_TRUE(got["path"].is_null());
  // 143 is 128 + 15, the usual code for a process ended by SIGTERM. It is reported as a failure,
  // not as a cancel by the user.
  EXPECT_EQ(got["error"], "The file picker failed (exit code 143).");
  EXPECT_NE(::kill(std::stoi(read_file(dir_ / "pid")), 0), 0);
  // The finished dialog must be off the list, or a later shutdown could signal an id that no
  // longer belongs to it.
  EXPECT_EQ(stop_all_dialogs(), 0);
}

}  // namespace
}  // namespace qm::pickers
