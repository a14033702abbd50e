#pragma once
// A scriptable output device for tests: devices with rates that a test
// changes, a default that moves, devices that die, refused stream creation or
// start, and callbacks driven from the test's own thread with any buffer
// layout.
#include <map>
#include <mutex>
#include <vector>

#include "platform/output/device.hpp"

namespace qm::rt {

class TestOutputDevice : public OutputDevice {
 public:
  struct Device {
    double rate = 48000.0;
    bool alive = true;
    std::uint32_t frames = 512;
    bool rate_readable = true;
  };

  // Script (any thread; the engine sees the change at its next call).
  void add_device(std::uint32_t id, double rate);
  void set_rate(std::uint32_t id, double rate);
  void set_alive(std::uint32_t id, bool alive);
  void set_default(std::uint32_t id);
  void fail_create(bool fail) { fail_create_ = fail; }
  void fail_start(bool fail) { fail_start_ = fail; }

  // Observations.
  bool stream_open() const;
  std::uint32_t stream_device() const;
  int creates() const;
  int destroys() const;
  std::uint32_t requested_frames(std::uint32_t id) const;

  // Calls the stream's callback once with `buffers`; false when no stream runs.
  bool pump(DeviceBufferList& buffers);
  // Convenience: one non-interleaved stereo callback of `frames` frames;
  // `left`/`right` receive the output.
  bool pump_stereo(std::uint32_t frames, std::vector<float>& left, std::vector<float>& right);

  std::uint32_t default_device() override;
  std::optional<double> nominal_rate(std::uint32_t device) override;
  bool alive(std::uint32_t device) override;
  std::optional<std::uint32_t> buffer_frames(std::uint32_t device) override;
  void set_buffer_frames(std::uint32_t device, std::uint32_t frames) override;
  bool create(std::uint32_t device, double rate, DeviceCallback callback, void* user) override;
  bool start() override;
  void destroy() override;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Device> devices_;
  std::uint32_t default_ = 0;
  bool fail_create_ = false;
  bool fail_start_ = false;
  DeviceCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::uint32_t stream_device_ = 0;
  bool running_ = false;
  int creates_ = 0;
  int destroys_ = 0;
  std::mutex pump_mutex_;  // held while a callback runs, so destroy waits for it
};

}  // namespace qm::rt
