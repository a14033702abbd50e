/*
 * Plays a MIDI instrument and records its audio, and finds the port and input device for both. A
 * sender picks a port by name or index, then passes its messages to it one at a time under a
 * mutex, while a second mutex guards the set of notes that a panic has to release. The recorder
 * opens a PortAudio stream whose callback copies blocks into a take allocated beforehand; the
 * control thread talks to that callback only through atomics. A take runs in the order start, arm,
 * mark the note-on, snapshot, and each snapshot leaves the recorder disarmed. Closing the recorder
 * is bounded in time, so a stream that hangs on stopping is abandoned with the small link object
 * its callback uses.
 */
#include "sampling/hardware/hardware_rig.hpp"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "devices/midi_client.hpp"

namespace qm::sampling {

namespace {

using Bytes = std::vector<unsigned char>;

// MIDI keeps the high bit for status bytes, so a data byte must stay within 0 to 127. Larger
// values wrap and do not clamp: 130 becomes 2.
unsigned char data_byte(const Json& value) { return static_cast<unsigned char>(qm::strict_int(value) & 127); }

// The steady clock does not jump when the system time is set, so differences between two readings
// are real elapsed time. A plain integer also fits the atomic that the audio callback writes.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleep_seconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The name as an error message shows it: quoted, or None for no name.
std::string shown_name(const Json& name) {
  if (name.is_null()) return "None";
  if (name.is_string()) return qm::quoted(name.get<std::string>());
  return qm::value_repr(name);
}

// Wraps one RtMidi output and turns its errors on open and send into qm::RuntimeError. On JACK it
// also adds two waits, one before the first message and one before closing; other APIs skip both
// because neither time point is ever set.
class RtMidiOutputPort : public MidiOutputPort {
 public:
  RtMidiOutputPort() : out_(devices::default_midi_client<RtMidiOut>()) {}
  std::vector<std::string> port_names() override {
    std::vector<std::string> names;
    const unsigned count = out_->getPortCount();
    for (unsigned i = 0; i < count; ++i) names.push_back(out_->getPortName(i));
    return names;
  }
  void open(unsigned index) override {
    try {
      out_->openPort(index, "Quillmere MIDI Out");
    } catch (const RtMidiError& e) {
      throw qm::RuntimeError(e.getMessage());
    }
    jack_ = out_->getCurrentApi() == RtMidi::UNIX_JACK;
    // Only the moment is noted here, so open returns at once and whatever the caller does before
    // the first send counts towards the wait.
    if (jack_) connected_at_ = std::chrono::steady_clock::now() + JACK_SETTLE;
  }
  void send(const Bytes& message) override {
    // RtMidi's JACK output connects the new port to the instrument by a
    // graph change that takes effect a cycle or two later; what it sends
    // before then goes nowhere (the controller resets at the start of a
    // note were lost that way).
    if (connected_at_) {
      std::this_thread::sleep_until(*connected_at_);
      // Cleared after the first wait, so later messages go out without this check costing any
      // time.
      connected_at_.reset();
    }
    try {
      out_->sendMessage(&message);
    } catch (const RtMidiError& e) {
      throw qm::RuntimeError(e.getMessage());
    }
    if (jack_) last_sent_ = std::chrono::steady_clock::now();
  }
  void close() override {
    // The JACK output only queues what it is given: the port writes it in
    // its next cycle and the instrument reads it in its own. Closing the
    // port, and the worker ending after it, right behind a panic took the
    // note-offs with them on a loaded machine, so the port stays open a
    // while after the last message.
    if (last_sent_) {
      // The wait runs from the last message, not from the call: after a message sent 150 ms ago it
      // takes another 250 ms, and after one sent a second ago it returns at once.
      std::this_thread::sleep_until(*last_sent_ + JACK_DRAIN);
      last_sent_.reset();
    }
    out_->closePort();
  }

 private:
  // Two periods of 1024 frames at 44.1 kHz and more.
  static constexpr std::chrono::milliseconds JACK_SETTLE{50};
  // Several periods of a loaded server, well within the two seconds a
  // dying worker has for its panic.
  static constexpr std::chrono::milliseconds JACK_DRAIN{400};
  std::unique_ptr<RtMidiOut> out_;
  bool jack_ = false;
  std::optional<std::chrono::steady_clock::time_point> connected_at_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

}  // namespace

std::unique_ptr<MidiOutputPort> make_rtmidi_output() { return std::make_unique<RtMidiOutputPort>(); }

// An empty port list fails first, with its own message. A name that matches nothing does not fail
// by itself: the index still gets its chance, and only then is the list of available ports thrown.
int find_midi_output_port(const std::vector<std::string>& ports, const Json& port_name, const Json& port_index) {
  if (ports.empty()) throw qm::RuntimeError("No MIDI output ports found. Is the instrument connected and powered on?");
  const int count = static_cast<int>(ports.size());
  if (qm::truthy(port_name)) {
    const std::string name = port_name.is_string() ? port_name.get<std::string>() : qm::value_text(port_name);
    // Exact names get a full pass of their own before partial ones. In a single pass a request for
    // "Synth 1" could stop at "Synth 10" listed ahead of it.
    for (int i = 0; i < count; ++i)
      if (ports[static_cast<std::size_t>(i)] == name) return i;
    for (int i = 0; i < count; ++i) {
      const std::string& port = ports[static_cast<std::size_t>(i)];
      // Containment counts in both directions: "Synth" finds "Synth MIDI 1", and a longer stored
      // name such as "Synth MIDI 1 20:0" finds it too. The first port in list order wins.
      if (port.find(name) != std::string::npos || name.find(port) != std::string::npos) return i;
    }
  }
  if (!port_index.is_null()) {
    const std::int64_t index = qm::strict_int(port_index);
    // An index out of range is not clamped to a neighbouring port; it falls through to the error
    // below.
    if (index >= 0 && index < count) return static_cast<int>(index);
  }
  std::string available;
  for (std::size_t i = 0; i < ports.size(); ++i) available += (i > 0 ? ", " : "") + ports[i];
  throw qm::RuntimeError("MIDI output port " + shown_name(port_name) +
                         " not found. Available: " + (available.empty() ? "(none)" : available));
}

// ---------------------------------------------------------------------------
// MidiSender

MidiSender::MidiSender(const Json& port_name, const Json& port_index, const Json& channel)
    : MidiSender(port_name, port_index, channel, make_rtmidi_output) {}

MidiSender::MidiSender(const Json& port_name, const Json& port_index, const Json& channel,
                       const MidiOutputFactory& factory) {
  // The configured channel counts from 1 and the status byte needs 0 to 15, so 1 becomes 0 and 16
  // becomes 15. Values outside are clamped: 0 gives 0 and 20 gives 15.
  channel_ = static_cast<int>(std::clamp<std::int64_t>(qm::strict_int(channel) - 1, 0, 15));
  out_ = factory();
  const std::vector<std::string> ports = out_->port_names();
  const int index = find_midi_output_port(ports, port_name, port_index);
  const std::string& name = ports[static_cast<std::size_t>(index)];
  try {
    out_->open(static_cast<unsigned>(index));
  } catch (const std::exception& e) {
    // Trailing full stops are stripped from the library's reason because the message adds its own.
    std::string reason = e.what();
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    throw qm::RuntimeError("Could not open MIDI output port " + qm::quoted(name) + ": " + reason + ".");
  }
  // Set only once the port is open. The name is kept because port_present looks the port up by
  // name, as positions can shift when devices come and go.
  resolved_name_ = name;
  resolved_index_ = index;
}

MidiSender::~MidiSender() { close(); }

bool MidiSender::port_present() {
  // Listing the ports uses the same output object as sending does, so it takes the send mutex and
  // waits for a message in progress.
  std::lock_guard lock(send_mutex_);
  if (!out_) return false;
  try {
    const std::vector<std::string> ports = out_->port_names();
    return std::find(ports.begin(), ports.end(), resolved_name_) != ports.end();
  } catch (const std::exception&) {
    // A failed listing proves nothing about the instrument, so it is not reported as a lost port.
    return true;
  }
}

void MidiSender::send(const Bytes& message) {
  std::lock_guard lock(send_mutex_);
  try {
    // Thrown inside the try so that a closed output reaches the caller with the same prefix as a
    // failed send.
    if (!out_) throw qm::RuntimeError("the MIDI output is closed");
    out_->send(message);
  } catch (const std::exception& e) {
    throw qm::RuntimeError(std::string("MIDI send failed (port disconnected?): ") + e.what());
  }
}

// The variant for panic: the result tells whether the message was handed over, and no exception
// leaves it. The lock is taken inside the try because locking can throw as well.
bool MidiSender::send_quietly(const Bytes& message) noexcept {
  try {
    std::lock_guard lock(send_mutex_);
    if (!out_) return false;
    out_->send(message);
    return true;
  } catch (...) {
    return false;
  }
}

void MidiSender::note_on(const Json& note, const Json& velocity) {
  const unsigned char n = data_byte(note);
  const unsigned char v = data_byte(velocity);
  {
    std::lock_guard lock(lock_);
    // The note is recorded before it is sent. A panic from another thread then knows of it even
    // while the message is on its way, and a send that throws leaves it listed for a later panic.
    active_.insert(n);
  }
  send({static_cast<unsigned char>(NOTE_ON | channel_), n, v});
}

void MidiSender::note_off(const Json& note) {
  const unsigned char n = data_byte(note);
  // Sent first and erased afterwards, the reverse of note_on: if the send throws, the note stays
  // in the set and panic tries to release it again.
  send({static_cast<unsigned char>(NOTE_OFF | channel_), n, 0});
  std::lock_guard lock(lock_);
  active_.erase(n);
}

void MidiSender::cc(const Json& control, const Json& value, const Json& channel) {
  const int c = channel.is_null() ? channel_ : static_cast<int>(qm::strict_int(channel) & 15);
  const unsigned char ctl = data_byte(control);
  const unsigned char val = data_byte(value);
  send({static_cast<unsigned char>(CC | c), ctl, val});
}

void MidiSender::program_change(const Json& program, const Json& bank_msb, const Json& bank_lsb) {
  // Bank select goes out before the program change because an instrument applies the chosen bank
  // only when the program change arrives. Either half of the bank may be left out.
  const unsigned char status = static_cast<unsigned char>(CC | channel_);
  if (!bank_msb.is_null()) send({status, CC_BANK_MSB, data_byte(bank_msb)});
  if (!bank_lsb.is_null()) send({status, CC_BANK_LSB, data_byte(bank_lsb)});
  send({static_cast<unsigned char>(PROGRAM | channel_), data_byte(program)});
}

void MidiSender::pitch_bend_center(const Json& channel) {
  const int c = channel.is_null() ? channel_ : static_cast<int>(qm::strict_int(channel) & 15);
  // The bend value is 14 bits, low seven bits first: 0 + 64 * 128 = 8192, the middle of 0 to
  // 16383.
  send({static_cast<unsigned char>(PITCH_BEND | c), 0, 64});
}

void MidiSender::all_sound_off(const Json& channel) { cc(CC_ALL_SOUND_OFF, 0, channel); }

void MidiSender::reset_controllers(const Json& pedals, const Json& pitch_bend, const Json& all_controllers) {
  if (qm::truthy(pedals)) {
    for (int control : {CC_SUSTAIN, CC_SOSTENUTO, CC_SOFT}) cc(control, 0);
    // Channel pressure is a message of its own with a single data byte, not a controller, so it
    // cannot go through cc.
    send({static_cast<unsigned char>(CHANNEL_PRESSURE | channel_), 0});
  }
  if (qm::truthy(pitch_bend)) pitch_bend_center();
  if (qm::truthy(all_controllers)) cc(CC_RESET_ALL, 0);
}

// Releases the tracked notes one by one on the sender's own channel, then sends five controllers
// at zero to each channel, which is 80 messages for all sixteen. Each goes through send_quietly,
// so one failure does not stop the rest.
void MidiSender::panic(bool all_channels) noexcept {
  std::set<int> notes;
  {
    std::lock_guard lock(lock_);
    // Swapping empties the set and frees the lock before any sending starts, so a slow port does
    // not hold up active_notes or note_on at this lock. A second panic does not repeat these
    // note-offs.
    notes.swap(active_);
  }
  for (int n : notes) send_quietly({static_cast<unsigned char>(NOTE_OFF | channel_), static_cast<unsigned char>(n), 0});
  const int first = all_channels ? 0 : channel_;
  const int last = all_channels ? 15 : channel_;
  for (int c = first; c <= last; ++c)
    for (int control : {CC_SUSTAIN, CC_SOSTENUTO, CC_SOFT, CC_ALL_NOTES_OFF, CC_ALL_SOUND_OFF})
      send_quietly({static_cast<unsigned char>(CC | c), static_cast<unsigned char>(control), 0});
}

void MidiSender::close() noexcept {
  std::unique_ptr<MidiOutputPort> out;
  {
    std::lock_guard lock(send_mutex_);
    // Taking the port out under the lock makes later sends see a closed output, and makes a second
    // close, such as the destructor's, return at once. The port's own close may sleep, so it runs
    // after the mutex is released.
    out.swap(out_);
  }
  if (!out) return;
  try {
    out->close();
  } catch (...) {
  }
  try {
    out.reset();
  } catch (...) {
  }
}

std::set<int> MidiSender::active_notes() const {
  std::lock_guard lock(lock_);
  return active_;
}

// ---------------------------------------------------------------------------
// CaptureRecorder

namespace {

// How long close waits for PortAudio to stop a stream. A stream whose
// server or interface died can hang in its stop; the worker must still end.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(2);

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

}  // namespace

int capture_stream_callback(const void* input, void*, unsigned long frames, const void*, unsigned long flags,
                            void* user) {
  auto* link = static_cast<CaptureRecorder::CallbackLink*>(user);
  // Raised before the owner is read. close clears the owner first and then waits for this count to
  // reach zero, so a callback either sees null or is waited for, and the recorder cannot go away
  // under a running block.
  link->busy.fetch_add(1);
  // PortAudio reports an xrun of the audio server, and input it had to
  // drop, as input overflow (underflow: input it had to make up).
  const bool lost = (flags & (paInputOverflow | paInputUnderflow)) != 0;
  if (CaptureRecorder* owner = link->owner.load()) owner->on_block(static_cast<const float*>(input), frames, lost);
  link->busy.fetch_sub(1);
  return paContinue;
}

namespace {
int pa_callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                PaStreamCallbackFlags flags, void* user) {
  return capture_stream_callback(input, output, frames, time, flags, user);
}
}  // namespace

std::string sample_rate_advice(double device_default_rate, int sample_rate) {
  // A device that reports no rate arrives here as 0 and gets the general advice, as does one whose
  // own rate equals the requested one.
  const auto own = static_cast<std::int64_t>(device_default_rate);
  if (own != 0 && own != sample_rate) {
    const std::string hz = std::to_string(own);
    return " It runs at " + hz + " Hz: set Sample Rate to " + hz +
           " Hz (Match Device Rate), or change the device's rate in its own control panel.";
  }
  return " Choose a sample rate the device supports.";
}

namespace {

// A channel list as a message shows it: a long one read packed reads as the
// list it stands for.
std::string channels_text(const Json& channels) {
  if (!qm::is_packed_integers(channels)) return qm::value_repr(channels);
  std::string out;
  qm::append_integer_list_text(out, channels, ", ");
  return out;
}

}  // namespace

// Checks the channels and the device, allocates the take and then opens the stream without
// starting it. Any failure throws before stream_ is set, so a constructed recorder always holds an
// open stream.
CaptureRecorder::CaptureRecorder(int device_index, const Json& channels, double sample_rate, double blocksize,
                                 double max_seconds) {
  devices::ensure_audio_device_library();
  if (!qm::is_integer_list(channels) || qm::integer_list_size(channels) == 0)
    throw qm::ValueError("No input channels given: " + qm::value_repr(channels));
  bool below_one = false;
  for (std::size_t i = 0; i < qm::integer_list_size(channels); ++i) {
    const std::int64_t index = qm::strict_int(qm::integer_list_item(channels, i)) - 1;
    if (index < 0) below_one = true;
    // Channels count from 1 in the settings and from 0 here. The clamp keeps a huge number within
    // int, so it fails the check against the device's inputs and does not wrap to a small one.
    channel_indices_.push_back(static_cast<int>(std::clamp<std::int64_t>(index, -1, 1 << 20)));
  }
  if (below_one) throw qm::RuntimeError("Input channels are 1-based; got " + channels_text(channels));
  // PortAudio opens a device's channels from the first one on, so the stream must be as wide as
  // the highest channel used: a list of just 3 opens three channels and keeps the third.
  num_dev_channels_ = *std::max_element(channel_indices_.begin(), channel_indices_.end()) + 1;
  sample_rate_ = static_cast<int>(sample_rate);
  blocksize_ = static_cast<int>(blocksize);
  // At 44100 Hz the default 60 seconds give 2646000 frames for each selected channel. This is also
  // the distance between two rows in take_.
  max_frames_ = std::max<std::int64_t>(0, static_cast<std::int64_t>(max_seconds * sample_rate_));
  // Starts the clock for stalled_for at construction; from zero it would report the whole age of
  // the steady clock before the first block arrives.
  last_block_ns_.store(steady_ns());

  const PaDeviceInfo* info = Pa_GetDeviceInfo(device_index);
  if (info == nullptr) throw qm::RuntimeError(pa_text(paInvalidDevice));
  const std::string reported = info->name != nullptr ? info->name : "";
  const int available = std::max(0, info->maxInputChannels);
  if (num_dev_channels_ > available) {
    throw AudioInputError("Input channel " + std::to_string(num_dev_channels_) + " requested but '" + reported +
                          "' only has " + std::to_string(available) + " input channel(s).");
  }
  // Each listed channel takes a track of the whole take: a list longer than
  // the device has inputs (a channel listed over and over) would ask for
  // more memory than the machine has before a note is played. A mono input
  // may still be taken twice, as a stereo take.
  const std::size_t most_tracks = static_cast<std::size_t>(std::max(available, 2));
  if (channel_indices_.size() > most_tracks) {
    throw AudioInputError("input_channels lists " + std::to_string(channel_indices_.size()) +
                          " channels, more than the " + std::to_string(most_tracks) + " input channel(s) of '" +
                          reported + "'.");
  }
  device_name_ = reported;
  device_default_sample_rate_ = info->defaultSampleRate > 0 ? info->defaultSampleRate : 0.0;
  take_.assign(static_cast<std::size_t>(max_frames_) * channel_indices_.size(), 0.0f);

  PaStreamParameters params{};
  params.device = device_index;
  params.channelCount = num_dev_channels_;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = info->defaultHighInputLatency;
  PaStream* stream = nullptr;
  // The callback gets this heap object and not the recorder itself, so that the object can outlive
  // the recorder when a stream hangs. It must exist before the stream opens, as its address goes
  // to PortAudio there.
  link_ = std::make_unique<CallbackLink>();
  link_->owner.store(this);
  const PaError err = Pa_OpenStream(&stream, &params, nullptr, sample_rate_, static_cast<unsigned long>(blocksize_),
                                    paNoFlag, pa_callback, link_.get());
  if (err != paNoError) {
    if (err == paInvalidSampleRate) {
      throw AudioInputError("'" + device_name_ + "' cannot record at " + std::to_string(sample_rate_) + " Hz." +
                            sample_rate_advice(device_default_sample_rate_, sample_rate_));
    }
    throw qm::RuntimeError(pa_text(err));
  }
  stream_ = stream;
}

CaptureRecorder::~CaptureRecorder() { close(); }

void CaptureRecorder::on_block(const float* input, unsigned long frames, bool input_lost) noexcept {
  const std::int64_t now = steady_ns();
  // Makes the counter odd before armed_ is read, which pause_callback relies on. The block time is
  // updated for unarmed blocks too, so stalled_for and wait_blocks work between takes.
  seq_.fetch_add(1);
  last_block_ns_.store(now);
  if (input_lost && armed_.load()) disturbed_.store(true);
  if (armed_.load() && !overflow_.load()) {
    const std::int64_t have = frames_.load();
    const auto n = static_cast<std::int64_t>(frames);
    // A block that does not fit is left out whole. With room for 1000 frames and blocks of 256,
    // the take stops at 768, since 768 + 256 is 1024, and later blocks are skipped while the
    // overflow flag stands.
    if (have + n > max_frames_) {
      overflow_.store(true);
    } else {
      const std::size_t rows = channel_indices_.size();
      for (std::size_t r = 0; r < rows; ++r) {
        float* dst = take_.data() + r * static_cast<std::size_t>(max_frames_) + static_cast<std::size_t>(have);
        const int col = channel_indices_[r];
        if (input == nullptr) {
          // A block without input data still takes its length as silence, so the frames after it
          // keep their place in time.
          std::fill(dst, dst + n, 0.0f);
        } else {
          // The input holds all channels of a frame side by side, while the take holds one row per
          // channel. With two device channels, frame 3 of the second one is read from 3 * 2 + 1 =
          // 7.
          for (std::int64_t f = 0; f < n; ++f) dst[f] = input[f * num_dev_channels_ + col];
        }
      }
      // Raised only after every row is written, so the count covers finished samples alone.
      frames_.store(have + n);
    }
  }
  seq_.fetch_add(1);
}

void CaptureRecorder::pause_callback() noexcept {
  // Must come before the wait on the counter: a block that starts after this store sees it
  // disarmed, and one that started earlier has already made the counter odd.
  armed_.store(false);
  // A block that saw the recorder armed finishes before the take is touched.
  while (seq_.load() & 1U) std::this_thread::yield();
}

// Reads both values without a lock the callback could block on. An even counter that is the same
// before and after means no block ran in between, so the frame count and the time belong to the
// same block.
std::pair<std::int64_t, std::int64_t> CaptureRecorder::frames_and_last_block() const noexcept {
  for (;;) {
    const std::uint64_t before = seq_.load();
    if (before & 1U) {
      std::this_thread::yield();
      continue;
    }
    const std::int64_t frames = frames_.load();
    const std::int64_t last = last_block_ns_.load();
    if (seq_.load() == before) return {frames, last};
  }
}

void CaptureRecorder::start() {
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A recorder that was already closed has no stream and ends with PortAudio's bad stream text.
    // The three attempts are each followed by a 0.3 second pause, so failure takes about 0.9
    // seconds.
    const PaError err = stream_ != nullptr ? Pa_StartStream(static_cast<PaStream*>(stream_)) : paBadStreamPtr;
    if (err == paNoError) return;
    last_error = pa_text(err);
    sleep_seconds(0.3);
  }
  throw qm::RuntimeError("Could not start the audio input stream: " + last_error);
}

void CaptureRecorder::arm() {
  // The counters may be reset only with the callback paused; otherwise a block in progress could
  // store its old frame count over the zero. Arming comes last, so the first block finds
  // everything cleared.
  pause_callback();
  frames_.store(0);
  overflow_.store(false);
  disturbed_.store(false);
  armed_.store(true);
}

std::int64_t CaptureRecorder::mark_note_on() {
  const auto [frames, last] = frames_and_last_block();
  // Between two blocks the input moves on in real time; past one block period
  // the audio server has stalled, and a note sent now lands in the next block
  // it runs, however long the stall: counting the stall too would put the
  // note-on later than the take holds it.
  const double block_period = static_cast<double>(blocksize_) / sample_rate_;
  // With 512 frames taken, blocks of 256 and 44100 Hz, a note 3 ms after the last block lands at
  // 512 + 132 = 644. After a stall of 50 ms the time is cut to one block, about 5.8 ms, which
  // gives about 768.
  const double elapsed = std::clamp(static_cast<double>(steady_ns() - last) / 1e9, 0.0, std::max(0.0, block_period));
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(static_cast<double>(frames) + elapsed * sample_rate_));
}

AudioBuffer<float> CaptureRecorder::snapshot(int settle_blocks) {
  // Lets blocks still on their way join the take before it is cut off: three blocks of 256 at
  // 44100 Hz are about 17 ms.
  sleep_seconds(static_cast<double>(blocksize_) * settle_blocks / sample_rate_);
  pause_callback();
  const auto frames = static_cast<std::size_t>(frames_.load());
  AudioBuffer<float> take(channel_indices_.size(), frames);
  for (std::size_t r = 0; r < channel_indices_.size(); ++r) {
    const float* src = take_.data() + r * static_cast<std::size_t>(max_frames_);
    std::copy(src, src + frames, take.channel(r).begin());
  }
  // The recorder stays disarmed, so the next take needs arm. The overflow flag is cleared below,
  // but the disturbed flag stays until arm, so take_disturbed can still be asked about this take.
  frames_.store(0);
  if (overflow_.exchange(false)) hardware::log("Capture hit the per-note length limit and was truncated.");
  return take;
}

// Measures the peak over all selected channels, using the take itself as its buffer. On an armed
// recorder the frames already held count towards the peak and are then dropped, so a take worth
// keeping must be snapshot first.
double CaptureRecorder::live_level_db(double seconds) {
  const bool was_armed = armed_.load();
  if (!was_armed) arm();
  sleep_seconds(seconds);
  pause_callback();
  const auto frames = static_cast<std::size_t>(frames_.load());
  float peak = 0.0f;
  for (std::size_t r = 0; r < channel_indices_.size(); ++r) {
    const float* src = take_.data() + r * static_cast<std::size_t>(max_frames_);
    for (std::size_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(src[f]));
  }
  frames_.store(0);
  if (was_armed) armed_.store(true);
  if (frames == 0) return -90.0;
  // Full scale is 0 dB and a peak of 0.5 reads about -6. The threshold keeps the logarithm away
  // from zero; silence reads -90, as does a stream that delivered no block.
  return peak > 1e-9f ? 20.0 * std::log10(static_cast<double>(peak)) : -90.0;
}

bool CaptureRecorder::wait_blocks(int blocks, double max_seconds) const {
  // Each block moves the counter on by two; one in progress now counts not.
  const std::uint64_t start = seq_.load();
  // For one block, a counter of 10 (idle) or 11 (inside a block) gives the target 14 either way,
  // so at least one block that began after the call has finished.
  const std::uint64_t target = (start | 1U) + 1U + 2U * static_cast<std::uint64_t>(std::max(0, blocks));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, max_seconds));
  while (seq_.load() < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double CaptureRecorder::stalled_for() const { return static_cast<double>(steady_ns() - last_block_ns_.load()) / 1e9; }

void CaptureRecorder::close() noexcept {
  if (stream_ == nullptr) return;
  auto* stream = static_cast<PaStream*>(stream_);
  // Cleared first, so a second close, such as the destructor's after an explicit one, does
  // nothing.
  stream_ = nullptr;
  // Shared with the thread because it may finish long after this function gave up; the promise
  // must still exist then. For the same reason the thread captures no reference to the recorder.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread stopper;
  try {
    stopper = std::thread([stream, stopped] {
      Pa_StopStream(stream);
      Pa_CloseStream(stream);
      stopped->set_value();
    });
  } catch (...) {
    // Without a helper thread the stop runs here, with no time limit.
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    return;
  }
  if (done.wait_for(CLOSE_LIMIT) == std::future_status::ready) {
    // The stream is closed by now and no callback can run, so the link may be freed together with
    // the recorder.
    stopper.join();
    return;
  }
  // The stream hangs: cut the callback off from this recorder, wait out a
  // block in progress, and leave the stream and its link to the process.
  link_->owner.store(nullptr);
  while (link_->busy.load() != 0) std::this_thread::yield();
  (void)link_.release();
  stopper.detach();
}

// ---------------------------------------------------------------------------
// Input device resolution

std::vector<std::string> _host_api_names(const devices::AudioSystemSnapshot& snapshot) {
  std::vector<std::string> names;
  // A missing name becomes an empty string and is not skipped, because devices refer to these
  // entries by position.
  for (const auto& n : snapshot.hostapi_names) names.push_back(n.value_or(""));
  return names;
}

// Tries the exact name, then part of the name regardless of case, then the index, and throws with
// the list of inputs if none fits. Devices without inputs are passed over at every step.
int resolve_input_device(const devices::AudioSystemSnapshot& snapshot, const Json& name, const Json& index,
                         const Json& hostapi, const Json& min_channels) {
  const std::vector<std::string> apis = _host_api_names(snapshot);
  const auto& devs = snapshot.devices;
  auto api_of = [&](const devices::AudioDeviceInfo& d) -> std::string {
    if (!d.hostapi || *d.hostapi < 0 || static_cast<std::size_t>(*d.hostapi) >= apis.size()) return "";
    return apis[static_cast<std::size_t>(*d.hostapi)];
  };
  auto inputs = [&](const devices::AudioDeviceInfo& d) { return std::max(0, d.max_input_channels); };
  const std::int64_t needed = min_channels.is_null() ? 0 : std::max<std::int64_t>(0, qm::strict_int(min_channels));

  if (qm::truthy(name)) {
    if (!name.is_string()) throw qm::TypeError("The audio input device name must be text: " + qm::value_repr(name));
    const std::string wanted = name.get<std::string>();
    std::vector<std::size_t> exact;
    for (std::size_t i = 0; i < devs.size(); ++i)
      if (inputs(devs[i]) > 0 && devs[i].name == wanted) exact.push_back(i);
    if (!exact.empty()) {
      const std::string api = hostapi.is_string() ? hostapi.get<std::string>() : "";
      if (!api.empty()) {
        // The same device can appear once per host API. The configured API decides among equal
        // names, even over an entry with more inputs.
        for (std::size_t i : exact)
          if (api_of(devs[i]) == api) return static_cast<int>(i);
      }
      // Without an API match the first entry with enough inputs is taken: of two equal names with
      // 2 and 8 inputs, a need of 4 picks the second. If none has enough, the first is returned
      // and CaptureRecorder reports the shortage.
      for (std::size_t i : exact)
        if (inputs(devs[i]) >= needed) return static_cast<int>(i);
      return static_cast<int>(exact.front());
    }
    const std::string lowered = qm::to_lower(wanted);
    // One direction only, unlike the MIDI port lookup: the device name must contain the request.
    // Host API and channel count play no part here.
    for (std::size_t i = 0; i < devs.size(); ++i)
      if (inputs(devs[i]) > 0 && qm::to_lower(devs[i].name).find(lowered) != std::string::npos)
        return static_cast<int>(i);
  }
  if (!index.is_null()) {
    const std::int64_t i = qm::strict_int(index);
    if (i >= 0 && i < static_cast<std::int64_t>(devs.size()) && inputs(devs[static_cast<std::size_t>(i)]) > 0)
      return static_cast<int>(i);
  }
  std::map<std::string, int> name_counts;
  for (const auto& d : devs)
    if (inputs(d) > 0) ++name_counts[d.name];
  std::string labels;
  for (const auto& d : devs) {
    if (inputs(d) <= 0) continue;
    std::string label = d.name;
    const std::string api = api_of(d);
    // The API is added only to names that occur more than once, where the name alone would not
    // tell the entries apart.
    if (name_counts[d.name] > 1 && !api.empty()) label += " [" + api + "]";
    labels += (labels.empty() ? "" : ", ") + label;
  }
  throw AudioInputError("Audio input device " + shown_name(name) + " not found. Available: " + labels);
}

int resolve_input_device(const Json& name, const Json& index, const Json& hostapi, const Json& min_channels) {
  return resolve_input_device(devices::read_audio_system_snapshot(), name, index, hostapi, min_channels);
}

std::int64_t min_input_channels(const Json& cfg) {
  Json channels = qm::value_or(cfg, "input_channels", Json::array({1, 2}));
  if (!qm::is_integer_list(channels)) return 0;
  std::int64_t most = 0;
  for (std::size_t i = 0; i < qm::integer_list_size(channels); ++i) {
    try {
      // The highest channel number is also the number of inputs a device must have: channels 3 and
      // 1 need 3, not 2.
      most = std::max(most, qm::strict_int(qm::integer_list_item(channels, i)));
    } catch (const qm::Error&) {
      // Zero asks for nothing, so an unusable channel list does not influence the device choice;
      // the recorder's constructor checks the list itself.
      return 0;
    }
  }
  return most;
}

int _resolve_cfg_input_device(const devices::AudioSystemSnapshot& snapshot, const Json& cfg) {
  const Json name = qm::value_default(cfg, "input_device_name", nullptr);
  const Json index = qm::value_default(cfg, "input_device_index", nullptr);
  const Json hostapi = qm::value_or(cfg, "input_device_hostapi", nullptr);
  return resolve_input_device(snapshot, name, index, hostapi, min_input_channels(cfg));
}

int _resolve_cfg_input_device(const Json& cfg) {
  return _resolve_cfg_input_device(devices::read_audio_system_snapshot(), cfg);
}

}  // namespace qm::sampling
