// PortAudio output for the engine. PortAudio announces no device changes and
// sees no device that appears after it started, so the device list is read
// again (at most once a second) while no stream is open, and a stream that
// stops or fails by itself counts as a device change.
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/output/device.hpp"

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
    initialized_ = Pa_Initialize() == paNoError;
    last_refresh_ = std::chrono::steady_clock::now();
  }
  ~PortAudioDevice() override {
    destroy();
    if (initialized_) Pa_Terminate();
  }

  void refresh() override {
    if (stream_) return;
    const auto now = std::chrono::steady_clock::now();
    if (initialized_ && now - last_refresh_ < std::chrono::seconds(1)) return;
    last_refresh_ = now;
    if (initialized_) Pa_Terminate();
    initialized_ = Pa_Initialize() == paNoError;
  }

  std::uint32_t default_device() override {
    if (!initialized_) return 0;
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
    if (!info_of(device)) return false;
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
    const PaDeviceInfo* info = info_of(device);
    if (!info) return false;
    PaStreamParameters out{};
    out.device = static_cast<PaDeviceIndex>(device - 1);
    out.channelCount = 2;
    out.sampleFormat = paFloat32 | paNonInterleaved;
    out.suggestedLatency = info->defaultLowOutputLatency;
    callback_ = callback;
    user_ = user;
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

  bool start() override { return stream_ && Pa_StartStream(stream_) == paNoError; }

  void destroy() override {
    if (!stream_) return;
    stopping_ = true;
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
    stream_device_ = 0;
  }

 private:
  const PaDeviceInfo* info_of(std::uint32_t device) const {
    if (!initialized_ || device == 0 || static_cast<PaDeviceIndex>(device - 1) >= Pa_GetDeviceCount()) return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device - 1));
    return info && info->maxOutputChannels >= 2 ? info : nullptr;
  }

  static int on_audio(const void* /*in*/, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioDevice*>(user);
    auto** channels = static_cast<float**>(out);
    DeviceBufferList list;
    list.count = 2;
    const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
    list.buffers[0] = {1, bytes, channels[0]};
    list.buffers[1] = {1, bytes, channels[1]};
    self->callback_(list, self->user_);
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
};

}  // namespace

std::unique_ptr<OutputDevice> make_portaudio_device() { return std::make_unique<PortAudioDevice>(); }

}  // namespace qm::rt
