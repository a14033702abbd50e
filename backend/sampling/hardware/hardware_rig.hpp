#pragma once
// The two halves of a hardware rig: the MIDI sender that plays the
// instrument and the capture recorder that records it, and the lookup of the
// configured audio input.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "devices/audio_library.hpp"
#include "sampling/hardware/hardware_frame.hpp"

namespace qm::sampling {

// ---------------------------------------------------------------------------
// MIDI

// One opened MIDI output. The RtMidi output is the real one; tests put a
// recorder of bytes in its place.
class MidiOutputPort {
 public:
  virtual ~MidiOutputPort() = default;
  virtual std::vector<std::string> port_names() = 0;
  virtual void open(unsigned index) = 0;  // throws with the library's reason
  virtual void send(const std::vector<unsigned char>& message) = 0;
  virtual void close() = 0;
};
using MidiOutputFactory = std::function<std::unique_ptr<MidiOutputPort>()>;
// An RtMidi output on the client every MIDI user takes (the first API with
// ports; on Linux JACK, whose port names read "client:port").
std::unique_ptr<MidiOutputPort> make_rtmidi_output();

// The position of the port a sender opens: an exact name first, then a name
// that contains or is contained in the request, then a valid index. Throws
// qm::RuntimeError with the user-facing text when none fits.
int find_midi_output_port(const std::vector<std::string>& ports, const Json& port_name, const Json& port_index);

class MidiSender {
 public:
  MidiSender(const Json& port_name, const Json& port_index = nullptr, const Json& channel = 1);
  MidiSender(const Json& port_name, const Json& port_index, const Json& channel, const MidiOutputFactory& factory);
  ~MidiSender();
  MidiSender(const MidiSender&) = delete;
  MidiSender& operator=(const MidiSender&) = delete;

  void note_on(const Json& note, const Json& velocity);
  void note_off(const Json& note);
  // `channel` is zero-based; null is the sender's own.
  void cc(const Json& control, const Json& value, const Json& channel = nullptr);
  void program_change(const Json& program, const Json& bank_msb = nullptr, const Json& bank_lsb = nullptr);
  void pitch_bend_center(const Json& channel = nullptr);
  void all_sound_off(const Json& channel = nullptr);
  void reset_controllers(const Json& pedals = true, const Json& pitch_bend = true, const Json& all_controllers = false);
  // Stops every sounding note and clears pedals and sound; never fails.
  void panic(bool all_channels = true) noexcept;
  void close() noexcept;

  int channel() const { return channel_; }
  // Whether the port the sender opened is still among the MIDI ports (a
  // port of an instrument unplugged or quit is not); true when the ports
  // cannot be listed.
  bool port_present();
  const std::string& resolved_name() const { return resolved_name_; }
  int resolved_index() const { return resolved_index_; }
  std::set<int> active_notes() const;

 private:
  void send(const std::vector<unsigned char>& message);
  bool send_quietly(const std::vector<unsigned char>& message) noexcept;

  int channel_ = 0;
  mutable std::mutex lock_;  // guards active_ only
  std::set<int> active_;
  // RtMidi outputs are not thread-safe: one message at a time, so a
  // watchdog's panic never interleaves bytes with the main thread's sends.
  std::mutex send_mutex_;
  std::unique_ptr<MidiOutputPort> out_;
  std::string resolved_name_;
  int resolved_index_ = -1;
};

// ---------------------------------------------------------------------------
// Audio input

// The advice after "'<device>' cannot record at <rate> Hz.".
std::string sample_rate_advice(double device_default_rate, int sample_rate);

class CaptureRecorder {
 public:
  CaptureRecorder(int device_index, const Json& channels, double sample_rate, double blocksize = 256,
                  double max_seconds = 60.0);
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  void start();
  void arm();
  // The frame of the current take at which a note-on sent now lands.
  std::int64_t mark_note_on();
  AudioBuffer<float> snapshot(int settle_blocks = 3);
  double live_level_db(double seconds = 0.1);
  double stalled_for() const;
  // Waits until the input stream has run `blocks` more whole blocks, or
  // `max_seconds` have passed; answers whether the blocks ran.
  bool wait_blocks(int blocks, double max_seconds) const;
  void close() noexcept;

  int sample_rate() const { return sample_rate_; }
  int blocksize() const { return blocksize_; }
  std::int64_t max_frames() const { return max_frames_; }
  int num_dev_channels() const { return num_dev_channels_; }
  const std::vector<int>& channel_indices() const { return channel_indices_; }
  const std::string& device_name() const { return device_name_; }
  double device_default_sample_rate() const { return device_default_sample_rate_; }
  // Whether the audio library reported input lost (an overflow, or the
  // audio server's xrun) while the current take was armed: the take may
  // hold a step where frames went missing.
  bool take_disturbed() const { return disturbed_.load(); }
  // Never set by the recorder; the capture run reads it after each note.
  const std::optional<std::string>& stream_error() const { return stream_error_; }

  // The stream callback's work on one interleaved block of
  // frames × num_dev_channels samples (public so a benchmark can time it).
  // `input_lost`: the library's flags for the block report input lost.
  void on_block(const float* input, unsigned long frames, bool input_lost = false) noexcept;

 private:
  void pause_callback() noexcept;  // stops blocks joining and waits out one in progress
  std::pair<std::int64_t, std::int64_t> frames_and_last_block() const noexcept;

  std::vector<int> channel_indices_;
  int num_dev_channels_ = 0;
  int sample_rate_ = 0;
  int blocksize_ = 0;
  std::int64_t max_frames_ = 0;
  std::string device_name_;
  double device_default_sample_rate_ = 0.0;
  std::optional<std::string> stream_error_;

  // The take: one row of max_frames_ per selected channel, allocated before
  // the stream opens; the callback fills it behind the counters below and
  // never locks, allocates or writes anything else.
  std::vector<float> take_;
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::int64_t> last_block_ns_{0};
  // Odd while the callback is inside its bookkeeping; readers of the pair
  // (frames, last block) retry around it.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> overflow_{false};
  std::atomic<bool> disturbed_{false};
  // What the stream's callback reaches the recorder through; a close that
  // had to give up on a hung stream cuts the link and leaves this behind.
  struct CallbackLink {
    std::atomic<CaptureRecorder*> owner{nullptr};
    std::atomic<int> busy{0};
  };
  std::unique_ptr<CallbackLink> link_;
  void* stream_ = nullptr;

  friend int capture_stream_callback(const void*, void*, unsigned long, const void*, unsigned long, void*);
};

// ---------------------------------------------------------------------------
// Input device resolution

std::vector<std::string> _host_api_names(const devices::AudioSystemSnapshot& snapshot);
// The device index for the settings, over the given lists.
int resolve_input_device(const devices::AudioSystemSnapshot& snapshot, const Json& name, const Json& index = nullptr,
                         const Json& hostapi = nullptr, const Json& min_channels = 0);
// The same over PortAudio's lists, read anew.
int resolve_input_device(const Json& name, const Json& index = nullptr, const Json& hostapi = nullptr,
                         const Json& min_channels = 0);
// The largest channel number of the configuration's input channels ([1, 2]
// when absent or empty); 0 when it is no list or an entry is no whole number.
std::int64_t min_input_channels(const Json& cfg);
int _resolve_cfg_input_device(const Json& cfg);
int _resolve_cfg_input_device(const devices::AudioSystemSnapshot& snapshot, const Json& cfg);

}  // namespace qm::sampling
