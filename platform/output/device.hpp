#pragma once
// The engine's view of an audio output device: a default device with a
// nominal rate, liveness, a buffer size, and one stream whose callback gets
// the device's buffer list. The PortAudio layer plays to real devices; the
// scriptable test device plays every layout and failure a test needs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qm::rt {

// One device buffer: `channels` interleaved channels over `bytes` bytes of
// float samples; `data` may be null (a buffer without data).
struct DeviceBuffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  float* data = nullptr;
};

inline constexpr std::uint32_t MAX_DEVICE_BUFFERS = 8;

struct DeviceBufferList {
  std::uint32_t count = 0;
  DeviceBuffer buffers[MAX_DEVICE_BUFFERS];
};

using DeviceCallback = void (*)(DeviceBufferList& buffers, void* user);

// Raised, process-wide, whenever a device change may have happened (a stream
// that stopped or failed by itself, a changed default). Nothing restarts on
// its own: the next start compares it with what it saw last.
std::atomic<std::int32_t>& device_change_count();

// Device ids are positive; 0 means none.
class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // Re-reads the device list when the layer can (only called while no stream
  // is open).
  virtual void refresh() {}
  virtual std::uint32_t default_device() = 0;
  virtual std::optional<double> nominal_rate(std::uint32_t device) = 0;
  virtual bool alive(std::uint32_t device) = 0;
  virtual std::optional<std::uint32_t> buffer_frames(std::uint32_t device) = 0;
  // Asks for a buffer size for the next stream; the answer is what buffer_frames reads.
  virtual void set_buffer_frames(std::uint32_t device, std::uint32_t frames) = 0;
  // Creates the stream (the callback is not called before start).
  virtual bool create(std::uint32_t device, double rate, DeviceCallback callback, void* user) = 0;
  virtual bool start() = 0;
  // Stops and destroys the stream; after it returns, the callback is not running.
  virtual void destroy() = 0;
};

// PortAudio output: the JACK host API's default output first, a stream of
// non-interleaved float stereo (two one-channel buffers).
std::unique_ptr<OutputDevice> make_portaudio_device();

}  // namespace qm::rt
