#include "sampling/hardware/hardware_death.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/parent_watch.hpp"

namespace qm::sampling {

namespace {

std::atomic<bool> g_panic_done{false};
std::atomic<std::shared_ptr<MidiSender>> g_panic_target;
// The signal handler only writes the signal number here; a watcher thread
// does the panic and the exit in ordinary context, so a signal that lands
// while some thread holds the sender's locks never waits for them.
int g_signal_pipe[2] = {-1, -1};
std::once_flag g_signal_setup;
static_assert(std::atomic<bool>::is_always_lock_free);

void flush_panic_target() noexcept;

void on_signal(int signum) {
  // A second signal, or one after the panic was sent: end at once.
  if (g_panic_done.load()) ::_exit(0);
  const unsigned char byte = static_cast<unsigned char>(signum);
  if (::write(g_signal_pipe[1], &byte, 1) != 1) ::_exit(0);
}

// A deadline for the last words: a panic held up by an audio server that no
// longer answers must not keep the worker alive.
void exit_within(std::chrono::milliseconds limit) {
  try {
    std::thread([limit] {
      std::this_thread::sleep_for(limit);
      ::_exit(0);
    }).detach();
  } catch (...) {
  }
}

// After a stop signal the panic may take its time (stuck notes on the synth
// are worse than a slow stop), but not for ever: the signal may be the one a
// dying backend left, and then nobody follows it with a kill. A parent seen
// gone leaves no one waiting for the worker, but the synth still holds its
// notes: on a loaded machine the audio server's next cycles, which carry the
// panic out, came later than a quarter of a second, and the notes hung.
constexpr std::chrono::milliseconds SIGNAL_PANIC_DEADLINE{2000};
constexpr std::chrono::milliseconds ORPHAN_PANIC_DEADLINE{2000};

void signal_watcher() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  exit_within(SIGNAL_PANIC_DEADLINE);
  _panic_now();
  flush_panic_target();
  ::_exit(0);
}

void exit_hook() { _panic_now(); }

// Before an immediate exit: the MIDI library may still hold the panic in
// its queue (RtMidi's JACK output sends from the next process cycle), and
// closing the port waits for it to go out.
void flush_panic_target() noexcept {
  try {
    std::shared_ptr<MidiSender> target = g_panic_target.load();
    if (target) target->close();
  } catch (...) {
  }
}

void parent_watchdog(pid_t initial_ppid) {
  try {
    for (;;) {
      if (qm::runtime::parent_is_gone(initial_ppid)) {
        exit_within(ORPHAN_PANIC_DEADLINE);
        _panic_now();
        flush_panic_target();
        ::_exit(0);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  } catch (...) {
    // Without a parent watch the worker goes on.
  }
}

}  // namespace

void _panic_now() noexcept {
  if (g_panic_done.exchange(true)) return;
  try {
    std::shared_ptr<MidiSender> target = g_panic_target.load();
    if (target) target->panic(true);
  } catch (...) {
  }
}

void install_death_handlers(std::shared_ptr<MidiSender> sender) {
  g_panic_target.store(std::move(sender));
  std::atexit(exit_hook);
  std::call_once(g_signal_setup, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    try {
      std::thread(signal_watcher).detach();
    } catch (...) {
    }
  });
  if (g_signal_pipe[1] >= 0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(sig, &action, nullptr);
    }
  }
  const pid_t ppid = ::getppid();
  try {
    std::thread(parent_watchdog, ppid).detach();
  } catch (...) {
  }
}

}  // namespace qm::sampling
