// The hardware worker's one panic, in child processes: signals, a normal
// end, an early panic, a second signal or none during a hung panic, and a
// parent that goes away. The
// instrument is an output that writes every message to a pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sampling/hardware/hardware_death.hpp"

namespace qm::sampling {
namespace {

// Writes "ready" and every message as a line of hex bytes to `fd`; a send
// may be made to block, as a hung port would.
struct PipeOutput : MidiOutputPort {
  PipeOutput(int fd, int block_after) : fd(fd), block_after(block_after) {}
  std::vector<std::string> port_names() override { return {"Pipe"}; }
  void open(unsigned) override {}
  void send(const std::vector<unsigned char>& m) override {
    if (block_after >= 0 && sent++ >= block_after) ::pause();
    char line[32];
    int n = 0;
    for (unsigned char b : m) n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02X ", b);
    line[n - 1] = '\n';
    (void)!::write(fd, line, static_cast<std::size_t>(n));
  }
  void close() override {}
  int fd;
  int block_after;
  int sent = 0;
};

struct ChildResult {
  std::vector<std::string> lines;  // what the instrument received, "ready" excluded
  int status = -1;                 // exit status, or -1 when it did not end by exit()
  double seconds = 0;              // from the action to the end of the output
};

// Runs `body` in a child with a sender on a pipe, waits for its "ready",
// then does `act` with the child's pid and collects what the child sent.
ChildResult run_child(const std::function<void(MidiSender&, int fd)>& body, const std::function<void(pid_t)>& act,
                      int block_after = -1) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto sender = std::make_shared<MidiSender>("Pipe", nullptr, 1,
                                               [&] { return std::make_unique<PipeOutput>(fds[1], block_after); });
    body(*sender, fds[1]);
    std::exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  bool acted = false;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (!acted && text.find("ready\n") != std::string::npos) {
      acted = true;
      t0 = std::chrono::steady_clock::now();
      act(pid);
    }
  }
  ChildResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    if (line != "ready") r.lines.push_back(line);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return r;
}

void say_ready(int fd) { (void)!::write(fd, "ready\n", 6); }

// A worker body with the death handlers in place that waits for its
// signals and does nothing else.
void wait_for_signals(MidiSender& sender, int fd) {
  std::shared_ptr<MidiSender> self(&sender, [](MidiSender*) {});
  install_death_handlers(self);
  say_ready(fd);
  for (;;) ::pause();
}

std::vector<std::string> panic_lines(std::vector<std::string> note_offs) {
  std::vector<std::string> out = std::move(note_offs);
  char line[16];
  for (int c = 0; c < 16; ++c)
    for (int ctl : {64, 66, 67, 123, 120}) {
      std::snprintf(line, sizeof line, "%02X %02X 00", 0xB0 | c, ctl);
      out.emplace_back(line);
    }
  return out;
}

TEST(HardwareDeath, EachSignalSendsOnePanicAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const ChildResult r = run_child(
        [](MidiSender& sender, int fd) {
          std::shared_ptr<MidiSender> self(&sender, [](MidiSender*) {});
          sender.note_on(60, 100);
          install_death_handlers(self);
          say_ready(fd);
          for (;;) ::pause();
        },
        [sig](pid_t pid) { ::kill(pid, sig); });
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.lines, panic_lines({"90 3C 64", "80 3C 00"})) << sig;
  }
}

TEST(HardwareDeath, OnePanicPerProcess) {
  // A mode's own panic, then a normal end: the exit hook sends nothing more.
  const ChildResult normal = run_child(
      [](MidiSender& sender, int fd) {
        std::shared_ptr<MidiSender> self(&sender, [](MidiSender*) {});
        install_death_handlers(self);
        say_ready(fd);
        _panic_now();
        _panic_now();
      },
      [](pid_t) {});
  EXPECT_EQ(normal.status, 0);
  EXPECT_EQ(normal.lines, panic_lines({}));

  // A normal end without one: the exit hook sends it.
  const ChildResult hook = run_child(
      [](MidiSender& sender, int fd) {
        std::shared_ptr<MidiSender> self(&sender, [](MidiSender*) {});
        install_death_handlers(self);
        say_ready(fd);
      },
      [](pid_t) {});
  EXPECT_EQ(hook.lines, panic_lines({}));

  // A panic before any installation sends nothing, and nothing later does.
  const ChildResult early = run_child(
      [](MidiSender& sender, int fd) {
        _panic_now();
        std::shared_ptr<MidiSender> self(&sender, [](MidiSender*) {});
        install_death_handlers(self);
        say_ready(fd);
        for (;;) ::pause();
      },
      [](pid_t pid) { ::kill(pid, SIGTERM); });
  EXPECT_EQ(early.status, 0);
  EXPECT_TRUE(early.lines.empty());
}

TEST(HardwareDeath, SecondSignalDuringAHungPanicEndsTheProcess) {
  // The third message blocks for good; a second signal ends the worker
  // without a second panic.
  const ChildResult r = run_child(
      wait_for_signals,
      [](pid_t pid) {
        ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, SIGTERM);
      },
      2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"B0 40 00", "B0 42 00"}));
}

TEST(HardwareDeath, AHungPanicAfterOneSignalEndsTheProcessWithinItsDeadline) {
  // The signal a killed backend leaves behind: no second one, and no kill,
  // comes after it.
  const ChildResult r = run_child(
      wait_for_signals,
      [](pid_t pid) {
        ::kill(pid, SIGTERM);
        // Without its deadline the worker would hang for good: killed here
        // after a while, which fails the case.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
      },
      2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"B0 40 00", "B0 42 00"}));
  EXPECT_GE(r.seconds, 1.5);
  EXPECT_LT(r.seconds, 10.0);
}

TEST(HardwareDeath, ParentGoneEndsTheWorkerWithItsPanic) {
  // The worker is a grandchild; its parent exits right after "ready".
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(fds[0]);
      auto sender =
          std::make_shared<MidiSender>("Pipe", nullptr, 1, [&] { return std::make_unique<PipeOutput>(fds[1], -1); });
      install_death_handlers(sender);
      say_ready(fds[1]);
      for (;;) ::pause();
    }
    ::_exit(0);  // before the worker's watchdog looks: it sees a new parent
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    if (line != "ready") lines.push_back(line);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(lines, panic_lines({}));
}

TEST(HardwareDeath, HungPanicAfterTheParentWentStillEndsAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(fds[0]);
      auto sender = std::make_shared<MidiSender>("Pipe", nullptr, 1, [&] {
        return std::make_unique<PipeOutput>(fds[1], 0);  // the first send hangs
      });
      install_death_handlers(sender);
      say_ready(fds[1]);
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  const auto t0 = std::chrono::steady_clock::now();
  char buf[64];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  // About a second until the watch sees the parent gone, then the two
  // seconds a dying worker has for its panic: not for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
}

}  // namespace
}  // namespace qm::sampling
