// One-shot exchanges with a child: the stand-in worker reads, prints,
// exits, or hangs and records the polite stop it got before the kill.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "common/process.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string fake_worker() { return std::string(QM_TEST_BUILD_DIR) + "/tests/tools/qm-fake-worker"; }

// A file that cannot be opened reads as an empty string, so a worker that never wrote its file
// shows up as a failed comparison, not an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path scratch(const std::string& name) {
  return fs::temp_directory_path() / ("qm_one_shot_" + std::to_string(::getpid()) + "_" + name);
}

// The worker's path becomes argv[0] and the options follow in the order given. The child gets this
// process's environment; input, timeouts and limits keep their defaults until a test sets them.
qm::OneShotSpec spec_of(std::vector<std::string> args) {
  qm::OneShotSpec spec;
  spec.argv = {fake_worker()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = qm::environment_map();
  return spec;
}

TEST(OneShot, TheInputArrivesWholeWithoutALineEndAndBothStreamsComeBack) {
  const fs::path got = scratch("stdin");
  qm::OneShotSpec spec = spec_of(
      {"--stdin-to", got.string(), "--err", "log one", "--out", "{\"a\": 1}", "--out-raw", "tail\xff", "--exit", "3"});
  spec.input = "{\"note\": 60}";
  const qm::OneShotResult r = qm::run_one_shot(spec);
  EXPECT_EQ(read_text(got), "{\"note\": 60}");
  // A nonzero exit is an ordinary result, not an exception, and leaves exit_signal unset.
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.exit_signal);
  EXPECT_FALSE(r.timed_out);
  // The single byte 0xff comes back as the three bytes of U+FFFD, so the text can be longer than
  // what the child wrote.
  EXPECT_EQ(r.out, "{\"a\": 1}\ntail\xEF\xBF\xBD\n");  // bad bytes replaced
  EXPECT_EQ(r.err, "log one\n");
  fs::remove(got);
}

TEST(OneShot, BigInputAndOutputOnBothStreamsDoNotDeadlock) {
  // More than a pipe holds in each direction: the child writes before it
  // reads, so a runner that wrote first and drained later would stall.
  const std::string big(100000, 'x');
  const fs::path got = scratch("big");
  qm::OneShotSpec spec = spec_of({"--out", big, "--err", big, "--stdin-to", got.string()});
  spec.input = std::string(1 << 20, 'y');
  // Turns a stall into a timed_out result that the test can report.
  spec.timeout = 60s;
  const qm::OneShotResult r = qm::run_one_shot(spec);
  EXPECT_FALSE(r.timed_out);
  // The extra byte is the line end after the printed text. The default stream limit must therefore
  // hold at least 100001 bytes.
  EXPECT_EQ(r.out.size(), big.size() + 1);
  EXPECT_EQ(r.err.size(), big.size() + 1);
  EXPECT_EQ(fs::file_size(got), spec.input.size());
  fs::remove(got);
}

TEST(OneShot, OutputBeyondTheLimitKeepsItsNewestPart) {
  qm::OneShotSpec spec = spec_of({"--out", std::string(5000, 'a'), "--out", "last line"});
  // The child prints 5001 + 10 = 5011 bytes. The 100 kept are 89 of the 'a's, their line end and
  // the 10 bytes of the last line.
  spec.max_stream_bytes = 100;
  const qm::OneShotResult r = qm::run_one_shot(spec);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "last line\n");
}

TEST(OneShot, AHangingChildIsAskedToStopThenKilledAndReaped) {
  const fs::path term = scratch("term");
  // Clears any leftover at this path, so that the text read later can only come from this run.
  fs::remove(term);
  qm::OneShotSpec spec = spec_of({"--term-file", term.string(), "--out", "partial", "--hang"});
  // The two waits add up: 300 ms until the polite stop, then 300 ms of grace before the kill. The
  // 5 s bound below leaves room for a slow machine.
  spec.timeout = 300ms;
  spec.term_grace = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const qm::OneShotResult r = qm::run_one_shot(spec);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(read_text(term), "TERM");  // the polite stop came first
  // The child outlived the polite stop, so the signal that ended it is the kill. What it printed
  // before that must still be returned.
  EXPECT_EQ(r.exit_signal, SIGKILL);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_LT(took, 5s);
  fs::remove(term);
}

TEST(OneShot, AProgramThatCannotStartThrows) {
  qm::OneShotSpec spec;
  spec.argv = {"/nonexistent/qm-no-such-program"};
  // A failed start is thrown to the caller, unlike a child that ran and exited with an error
  // status.
  EXPECT_THROW(qm::run_one_shot(spec), qm::OSError);
}

}  // namespace
