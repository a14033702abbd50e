/*
 * Simulates an output device under a test's control: the test sets up devices and then calls pump,
 * which plays the part of the audio thread. Audio flows only after create and then start. mutex_
 * guards the state, while pump_mutex_ is held for the whole of a callback so that destroy waits
 * for a running one.
 */
#include "platform/output/test_device.hpp"

namespace qm::rt {

void TestOutputDevice::add_device(std::uint32_t id, double rate) {
  std::lock_guard lock(mutex_);
  // Adding an id again replaces its whole entry, so a buffer size requested earlier goes back to
  // 512.
  devices_[id] = Device{rate, true, 512, true};
}

void TestOutputDevice::set_rate(std::uint32_t id, double rate) {
  std::lock_guard lock(mutex_);
  // An unknown id gets an entry here, as in set_alive, and create then accepts it.
  devices_[id].rate = rate;
}

void TestOutputDevice::set_alive(std::uint32_t id, bool alive) {
  std::lock_guard lock(mutex_);
  devices_[id].alive = alive;
}

void TestOutputDevice::set_default(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  default_ = id;
}

bool TestOutputDevice::stream_open() const {
  std::lock_guard lock(mutex_);
  // True from create to destroy, whether or not the stream was started.
  return callback_ != nullptr;
}

std::uint32_t TestOutputDevice::stream_device() const {
  std::lock_guard lock(mutex_);
  return stream_device_;
}

int TestOutputDevice::creates() const {
  std::lock_guard lock(mutex_);
  return creates_;
}

int TestOutputDevice::destroys() const {
  std::lock_guard lock(mutex_);
  return destroys_;
}

std::uint32_t TestOutputDevice::requested_frames(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? 0 : it->second.frames;
}

bool TestOutputDevice::pump(DeviceBufferList& buffers) {
  // Taken before mutex_, in the same order as in destroy; reversing one of them could deadlock.
  std::lock_guard pump(pump_mutex_);
  DeviceCallback callback;
  void* user;
  {
    std::lock_guard lock(mutex_);
    if (!callback_ || !running_) return false;
    callback = callback_;
    user = user_;
  }
  // Runs with mutex_ released, so the device's getters stay usable during the callback.
  callback(buffers, user);
  return true;
}

bool TestOutputDevice::pump_stereo(std::uint32_t frames, std::vector<float>& left, std::vector<float>& right) {
  left.assign(frames, 0.0f);
  right.assign(frames, 0.0f);
  DeviceBufferList list;
  list.count = 2;
  // Four bytes per float sample: 128 frames make 512 bytes per channel.
  list.buffers[0] = {1, frames * 4, left.data()};
  list.buffers[1] = {1, frames * 4, right.data()};
  return pump(list);
}

std::uint32_t TestOutputDevice::default_device() {
  std::lock_guard lock(mutex_);
  return default_;
}

std::optional<double> TestOutputDevice::nominal_rate(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  // A rate marked unreadable looks the same to the caller as an unknown device.
  if (it == devices_.end() || !it->second.rate_readable) return std::nullopt;
  return it->second.rate;
}

bool TestOutputDevice::alive(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.alive;
}

std::optional<std::uint32_t> TestOutputDevice::buffer_frames(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second.frames;
}

void TestOutputDevice::set_buffer_frames(std::uint32_t device, std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it != devices_.end()) it->second.frames = frames;
}

bool TestOutputDevice::create(std::uint32_t device, double /*rate*/, DeviceCallback callback, void* user) {
  std::lock_guard lock(mutex_);
  // A refused create changes nothing: an earlier stream stays in place and creates_ does not move.
  if (fail_create_ || devices_.find(device) == devices_.end()) return false;
  callback_ = callback;
  user_ = user;
  stream_device_ = device;
  running_ = false;
  ++creates_;
  return true;
}

bool TestOutputDevice::start() {
  std::lock_guard lock(mutex_);
  // After a failed start the stream is still open, so destroy still counts it.
  if (fail_start_ || !callback_) return false;
  running_ = true;
  return true;
}

void TestOutputDevice::destroy() {
  std::lock_guard pump(pump_mutex_);
  std::lock_guard lock(mutex_);
  // A null callback_ marks that no stream is open, so repeated calls count one destroy.
  if (callback_) ++destroys_;
  callback_ = nullptr;
  user_ = nullptr;
  running_ = false;
  stream_device_ = 0;
}

}  // namespace qm::rt
