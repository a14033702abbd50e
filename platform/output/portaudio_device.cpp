// PortAudio output for the engine. PortAudio announces no device changes and
// sees no device that appears after it started, so the device list is read
// again (at most once a second) while no stream is open, and a stream that
// stops or fails by itself counts as a device change.
//
// PortAudio's JACK host API tells nobody when the server goes away: the
// stream simply gets no more callbacks, and stopping or closing it then waits
// ten minutes for a server that will never answer. A watchdog therefore
// counts a stream that has not been called back for a second (while not
// inside a callback) as stopped by itself; when PortAudio also calls it
// inactive, it is abandoned, never stopped. Once one is, PortAudio is not
// terminated either (that closes every open stream, the dead one too), so
// this process finds no output again: a new server needs a new engine
// process. So does a server that did not answer PortAudio's start in time
// (see portaudio_start.hpp).
#include <pa_jack.h>
#include <portaudio.h>

#include "common/alsa_quiet.hpp"
#include "common/audio_client.hpp"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/output/device.hpp"
#include "platform/output/portaudio_start.hpp"

namespace qm::rt {

std::atomic<std::int32_t>& device_change_count() {
  static std::atomic<std::int32_t> count{0};
  return count;
}

namespace {

class PortAudioDevice final : public OutputDevice {
 public:
  PortAudioDevice() {
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    qm::quiet_alsa_without_cards();
    PaJack_SetClientName(qm::AUDIO_CLIENT_NAME);
    start_library();
    last_refresh_ = std::chrono::steady_clock::now();
  }
  ~PortAudioDevice() override {
    destroy();
    if (initialized_ && !abandoned_) Pa_Terminate();
  }

  void refresh() override {
    if (stream_ || abandoned_) return;
    const auto now = std::chrono::steady_clock::now();
    if (initialized_ && now - last_refresh_ < std::chrono::seconds(1)) return;
    last_refresh_ = now;
    if (initialized_) Pa_Terminate();
    start_library();
  }

  std::uint32_t default_device() override {
    if (!initialized_) return 0;
    // The list is the one PortAudio read when it started; a stream that died
    // under us says its server is gone, whatever the list still shows.
    if (stopped_by_itself_.load() || abandoned_) return 0;
    PaDeviceIndex index = paNoDevice;
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    if (jack >= 0) {
      if (const PaHostApiInfo* info = Pa_GetHostApiInfo(jack); info && info->defaultOutputDevice >= 0)
        index = info->defaultOutputDevice;
    }
    if (index < 0) index = Pa_GetDefaultOutputDevice();
    if (index < 0) return 0;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info || info->maxOutputChannels < 2) return 0;
    return static_cast<std::uint32_t>(index) + 1;
  }

  std::optional<double> nominal_rate(std::uint32_t device) override {
    const PaDeviceInfo* info = info_of(device);
    if (!info) return std::nullopt;
    return info->defaultSampleRate;
  }

  bool alive(std::uint32_t device) override {
    if (!info_of(device) || abandoned_) return false;
    if (stream_ && device == stream_device_) return !stopped_by_itself_.load();
    return true;
  }

  std::optional<std::uint32_t> buffer_frames(std::uint32_t device) override {
    if (!info_of(device)) return std::nullopt;
    return frames_;
  }

  void set_buffer_frames(std::uint32_t /*device*/, std::uint32_t frames) override { frames_ = frames; }

  bool create(std::uint32_t device, double rate, DeviceCallback callback, void* user) override {
    destroy();
    if (abandoned_) return false;  // its host API lost its server; only a new process finds one again
    const PaDeviceInfo* info = info_of(device);
    if (!info) return false;
    PaStreamParameters out{};
    out.device = static_cast<PaDeviceIndex>(device - 1);
    out.channelCount = 2;
    out.sampleFormat = paFloat32 | paNonInterleaved;
    out.suggestedLatency = info->defaultLowOutputLatency;
    callback_ = callback;
    user_ = user;
    silent_ = false;
    detached_ = false;
    stopped_by_itself_ = false;
    stopping_ = false;
    if (Pa_OpenStream(&stream_, nullptr, &out, rate, frames_, paNoFlag, &PortAudioDevice::on_audio, this) !=
        paNoError) {
      stream_ = nullptr;
      return false;
    }
    Pa_SetStreamFinishedCallback(stream_, &PortAudioDevice::on_finished);
    stream_device_ = device;
    return true;
  }

  bool start() override {
    if (!stream_) return false;
    last_callback_ns_ = now_ns();
    if (Pa_StartStream(stream_) != paNoError) return false;
    start_watchdog();
    return true;
  }

  void destroy() override {
    if (!stream_) return;
    stop_watchdog();
    stopping_ = true;
    if (silent_.load() && Pa_IsStreamActive(stream_) != 1) {
      // From here on a late callback only plays silence, never reaches the
      // engine; one already inside is waited for.
      detached_.store(true);
      while (in_callback_.load()) std::this_thread::yield();
      abandoned_ = true;
    } else {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
    stream_ = nullptr;
    stream_device_ = 0;
  }

 private:
  // A start that got no answer leaves PortAudio to the thread still in it.
  void start_library() {
    const PortAudioStart started = start_portaudio();
    initialized_ = started == PortAudioStart::Started;
    if (started == PortAudioStart::NoAnswer) abandoned_ = true;
  }

  const PaDeviceInfo* info_of(std::uint32_t device) const {
    if (!initialized_ || device == 0 || static_cast<PaDeviceIndex>(device - 1) >= Pa_GetDeviceCount()) return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device - 1));
    return info && info->maxOutputChannels >= 2 ? info : nullptr;
  }

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void start_watchdog() {
    {
      std::lock_guard lock(watch_mutex_);
      watch_stop_ = false;
    }
    watchdog_ = std::thread([this] {
      std::unique_lock lock(watch_mutex_);
      while (!watch_stop_) {
        watch_wake_.wait_for(lock, std::chrono::milliseconds(50));
        if (watch_stop_ || stopped_by_itself_.load() || in_callback_.load()) continue;
        if (now_ns() - last_callback_ns_.load() < SILENT_STREAM_NS) continue;
        silent_ = true;
        stopped_by_itself_ = true;
        device_change_count().fetch_add(1);
      }
    });
  }

  void stop_watchdog() {
    if (!watchdog_.joinable()) return;
    {
      std::lock_guard lock(watch_mutex_);
      watch_stop_ = true;
    }
    watch_wake_.notify_all();
    watchdog_.join();
  }

  static int on_audio(const void* /*in*/, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioDevice*>(user);
    self->in_callback_.store(true);
    if (self->detached_.load()) {
      auto** silent = static_cast<float**>(out);
      std::fill_n(silent[0], frames, 0.0f);
      std::fill_n(silent[1], frames, 0.0f);
      self->in_callback_.store(false);
      return paAbort;
    }
    auto** channels = static_cast<float**>(out);
    DeviceBufferList list;
    list.count = 2;
    const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
    list.buffers[0] = {1, bytes, channels[0]};
    list.buffers[1] = {1, bytes, channels[1]};
    self->callback_(list, self->user_);
    self->last_callback_ns_.store(now_ns());
    self->in_callback_.store(false);
    return paContinue;
  }

  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioDevice*>(user);
    if (!self->stopping_.load()) {
      self->stopped_by_itself_ = true;
      device_change_count().fetch_add(1);
    }
  }

  bool initialized_ = false;
  std::chrono::steady_clock::time_point last_refresh_;
  PaStream* stream_ = nullptr;
  std::uint32_t stream_device_ = 0;
  std::uint32_t frames_ = 128;
  DeviceCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_by_itself_{false};
  // A stream not called back for this long, while not inside a callback, has
  // stopped by itself (the longest buffer PortAudio plays is far shorter).
  static constexpr std::int64_t SILENT_STREAM_NS = 1'000'000'000;
  std::atomic<bool> in_callback_{false};
  std::atomic<bool> silent_{false};    // the watchdog saw no callback for a second
  std::atomic<bool> detached_{false};  // callbacks no longer reach the engine
  std::atomic<std::int64_t> last_callback_ns_{0};
  bool abandoned_ = false;
  std::thread watchdog_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
};

}  // namespace

std::unique_ptr<OutputDevice> make_portaudio_device() { return std::make_unique<PortAudioDevice>(); }

}  // namespace qm::rt
