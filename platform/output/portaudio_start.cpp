/*
 * Runs Pa_Initialize on a detached thread and waits a limited time for its result, which comes
 * back through a shared Start record. A process-wide mutex admits one start at a time. A start
 * that times out is kept in stuck_start(), and its presence alone turns later calls away.
 */
#include "platform/output/portaudio_start.hpp"

#include <portaudio.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::rt {

namespace {

struct Start {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  PaError error = paNoError;
};

std::mutex& start_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The start that ran out of time, once one did.
std::shared_ptr<Start>& stuck_start() {
  static std::shared_ptr<Start> stuck;
  return stuck;
}

}  // namespace

PortAudioStart start_portaudio() {
  std::lock_guard guard(start_mutex());
  if (stuck_start()) return PortAudioStart::NoAnswer;
  // Owned by both this call and the thread, so a Pa_Initialize that returns after the time-out
  // still writes to a live record.
  auto start = std::make_shared<Start>();
  std::thread([start] {
    const PaError error = Pa_Initialize();
    std::lock_guard lock(start->mutex);
    start->error = error;
    start->done = true;
    start->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(start->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups.
  if (start->done_cv.wait_for(lock, PORTAUDIO_START_LIMIT, [&] { return start->done; }))
    return start->error == paNoError ? PortAudioStart::Started : PortAudioStart::Failed;
  stuck_start() = start;
  std::fprintf(stderr,
               "The audio server did not answer within %lld s; the engine runs without an output device until it is "
               "started again.\n",
               static_cast<long long>(PORTAUDIO_START_LIMIT.count()));
  std::fflush(stderr);
  return PortAudioStart::NoAnswer;
}

bool portaudio_start_pending() {
  std::shared_ptr<Start> start;
  {
    // Can block while another thread is inside start_portaudio, which holds this mutex for its
    // whole wait.
    std::lock_guard guard(start_mutex());
    start = stuck_start();
  }
  if (!start) return false;
  std::lock_guard lock(start->mutex);
  return !start->done;
}

}  // namespace qm::rt
