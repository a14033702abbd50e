// The text a log line is written as: unchanged without line times; with them,
// every line (each of a multi-line message, blank ones too) after the time.
// The log file: its rotation and the detail level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "temp_dir.hpp"

namespace qm {
namespace {

bool is_time(const std::string& text) {
  static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class LogText : public ::testing::Test {
 protected:
  void TearDown() override { set_log_line_times(false); }
};

TEST_F(LogText, WithoutTimesTheTextIsAsGiven) {
  EXPECT_EQ(log_text("[TAG] message"), "[TAG] message\n");
  EXPECT_EQ(log_text("[BLOCK]\n- a: 1"), "[BLOCK]\n- a: 1\n");
  EXPECT_EQ(log_text(""), "\n");
}

TEST_F(LogText, WithTimesEveryLineStartsWithOne) {
  set_log_line_times(true);
  struct Case {
    std::string text;
    std::vector<std::string> after_time;  // each line's text after its time
  };
  const Case cases[] = {
      {"[TAG] message", {" [TAG] message"}},
      {"[BLOCK]\n- a: 1\n- b: 2", {" [BLOCK]", " - a: 1", " - b: 2"}},
      // No line of a time alone: empty lines and a closing break are left out.
      {"", {}},
      {"[SF2 LAYER] result=OK\n", {" [SF2 LAYER] result=OK"}},
      {"[A] one\n\n\n[B] two", {" [A] one", " [B] two"}},
  };
  for (const Case& c : cases) {
    const std::string written = log_text(c.text);
    if (c.after_time.empty()) {
      EXPECT_EQ(written, "") << c.text;
      continue;
    }
    ASSERT_EQ(written.back(), '\n') << c.text;
    const auto lines = lines_of(written);
    ASSERT_EQ(lines.size(), c.after_time.size()) << written;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_GE(lines[i].size(), 23u) << written;
      EXPECT_TRUE(is_time(lines[i].substr(0, 23))) << lines[i];
      EXPECT_EQ(lines[i].substr(23), c.after_time[i]) << written;
    }
  }
}

// What a worker with no audio server behind it prints (libjack's five lines,
// alsa-lib, PortAudio) is chatter; our own lines, and a plug-in's, are not.
TEST(LogChatter, AudioLibraryLinesAreToldFromOurs) {
  const struct {
    const char* line;
    bool chatter;
  } cases[] = {
      {"Cannot connect to server socket err = No such file or directory", true},
      {"Cannot connect to server request channel", true},
      {"jack server is not running or cannot be started", true},
      {"JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock", true},
      {"JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock", true},
      {"  ALSA lib pcm.c:2664:(snd_pcm_open_noupdate) Unknown PCM default", true},
      {"Expression 'ret' failed in 'src/hostapi/alsa/pa_linux_alsa.c', line: 1736", true},
      {"[KONTAKT AUTOSAMPLE PERF] batch total ms 812", false},
      {"[WORKER] Resolved plugin latency: 0 samples", false},
      {"Plugin says: cannot connect to its licence server", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_audio_library_chatter(c.line), c.chatter) << c.line;
}

TEST_F(LogText, TimeIsTheLocalClockToTheMillisecond) {
  const std::string now = log_time_now();
  ASSERT_TRUE(is_time(now)) << now;
  char year[5];
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::strftime(year, sizeof year, "%Y", &local);
  EXPECT_EQ(now.substr(0, 4), year);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogFileSink : public ::testing::Test {
 protected:
  void TearDown() override {
    set_log_file("");
    set_log_detail(false);
  }
  test::TempDir dir_{"qm-log"};
};

// Past its size the file moves to ".1" and the older ones up by one; the
// oldest beyond the kept generations is dropped, nothing is lost in between
// and no file grows past the size.
TEST_F(LogFileSink, RotatesAtItsSizeKeepingTheStatedGenerations) {
  const std::filesystem::path log = dir_.path() / "logs" / "backend.log";  // the folder is made
  constexpr std::uint64_t kMax = 1000;
  set_log_file(log.string(), kMax, 3);
  // 100 lines of 100 bytes: ten files' worth, of which four remain.
  for (int i = 0; i < 100; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", i);
    log_line("ROT", std::string(number) + " " + std::string(89, 'x'));
  }
  set_log_file("");
  std::string kept;
  for (const char* name : {"backend.log.3", "backend.log.2", "backend.log.1", "backend.log"}) {
    const std::filesystem::path file = dir_.path() / "logs" / name;
    ASSERT_TRUE(std::filesystem::exists(file)) << name;
    EXPECT_LE(std::filesystem::file_size(file), kMax) << name;
    kept += file_text(file);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "backend.log.4"));
  // The newest lines in order, the oldest gone: 40 lines of 100 bytes.
  ASSERT_EQ(kept.size(), 4000u);
  EXPECT_EQ(kept.substr(0, 10), "[ROT] 060 ");
  EXPECT_EQ(kept.substr(3900, 10), "[ROT] 099 ");
  EXPECT_EQ(file_text(log).rfind("[ROT] 090 ", 0), 0u);
}

// A backend started again appends to the file it left, and counts its size.
TEST_F(LogFileSink, AppendsToAnExistingFileAndCountsWhatItHolds) {
  const std::filesystem::path log = dir_.path() / "backend.log";
  std::ofstream(log) << std::string(950, 'o') << "\n";
  set_log_file(log.string(), 1000, 2);
  log_line("A", "fits");
  log_line("B", std::string(60, 'y'));  // would pass 1000 bytes: a new file
  set_log_file("");
  EXPECT_EQ(file_text(log), "[B] " + std::string(60, 'y') + "\n");
  EXPECT_EQ(file_text(dir_.path() / "backend.log.1"), std::string(950, 'o') + "\n[A] fits\n");
}

TEST_F(LogFileSink, DetailLinesAreWrittenOnlyAtTheDetailLevel) {
  const std::filesystem::path log = dir_.path() / "backend.log";
  set_log_file(log.string());
  log_detail("SF2 EXPORT", "region 1");
  log_line("SF2 EXPORT", "done");
  set_log_detail(true);
  log_detail("SF2 EXPORT", "region 2");
  set_log_file("");
  EXPECT_EQ(file_text(log), "[SF2 EXPORT] done\n[SF2 EXPORT] region 2\n");
}

// Lines that grow with the job: their count at the default level, each of
// them at the debug level, nothing for none.
TEST_F(LogFileSink, ALongListIsCountedAtTheDefaultLevelAndListedAtTheDebugLevel) {
  const std::filesystem::path log = dir_.path() / "backend.log";
  const std::vector<std::string> warnings{"loop of a.wav clamped", "b.wav is mono"};
  set_log_file(log.string());
  log_each_in_detail("PPF EXPORT", "warning", warnings);
  log_each_in_detail("PPF EXPORT", "warning", {});
  set_log_detail(true);
  log_each_in_detail("PPF EXPORT", "warning", warnings);
  set_log_detail(false);
  set_log_file("");
  EXPECT_EQ(file_text(log), "[PPF EXPORT] 2 warning(s); each at the debug level\n"
                            "[PPF EXPORT] warning: loop of a.wav clamped\n[PPF EXPORT] warning: b.wav is mono\n");
}

// Two backends may write one file: each timed line there names its process,
// while the terminal's lines stay as they were.
TEST_F(LogFileSink, TimedLinesInTheFileNameTheirProcess) {
  const std::filesystem::path log = dir_.path() / "backend.log";
  set_log_line_times(true);
  set_log_file(log.string());
  log_line("SERVER", "one\ntwo");
  set_log_file("");
  set_log_line_times(false);
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \[pid (\d+)\] (\[SERVER\] one|two))");
  std::istringstream in(file_text(log));
  int lines = 0;
  for (std::string text; std::getline(in, text); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[1], std::to_string(::getpid()));
  }
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(log_text("x").find("[pid"), std::string::npos);
}

TEST_F(LogFileSink, AFileThatCannotBeOpenedIsRefusedWithItsPath) {
  std::ofstream(dir_.path() / "plain") << "x";
  const std::string bad = (dir_.path() / "plain" / "backend.log").string();
  try {
    set_log_file(bad);
    FAIL() << "opened " << bad;
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qm
