#pragma once
// The hardware capture run: every job of a plan played on the instrument,
// recorded, aligned, finished and written, with the run's instrument files
// and one final line.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/audio_buffer.hpp"
#include "common/event.hpp"
#include "common/value.hpp"
#include "sampling/hardware/hardware_note.hpp"
#include "sampling/hardware/hardware_worker.hpp"

namespace qm::sampling {

// What the run does with the opened rig. The real one is the MIDI sender
// and capture recorder of open_rig; tests script the takes.
class CaptureRig {
 public:
  virtual ~CaptureRig() = default;
  virtual std::string port_name() const = 0;
  virtual int channel() const = 0;  // zero-based
  virtual int sample_rate() const = 0;
  virtual std::string device_name() const = 0;
  virtual double device_default_sample_rate() const = 0;

  virtual void program_change(const Json& program, const Json& bank_msb, const Json& bank_lsb) = 0;
  virtual void reset_controllers(const Json& pedals, const Json& pitch_bend, const Json& all_controllers) = 0;
  // A controller on the rig's own channel.
  virtual void cc(int control, int value) = 0;
  // As record_one_note: (take, note-on frame).
  virtual std::pair<AudioBuffer<float>, std::int64_t> record_note(const NoteTiming& timing,
                                                                  const qm::Event& cancel_event) = 0;
  virtual double live_level_db(double seconds) = 0;
  virtual double stalled_for() const = 0;
  virtual std::optional<std::string> stream_error() const = 0;
  // Whether the last take lost input on its way in (an xrun of the audio
  // server, an input overflow).
  virtual bool take_disturbed() const { return false; }
  // Whether the MIDI port the notes go to is still there.
  virtual bool midi_port_present() { return true; }
  // The process's one panic, then the recorder and the sender closed.
  virtual void finish() noexcept = 0;
};

using CaptureRigOpener =
    std::function<std::unique_ptr<CaptureRig>(const Json& hardware, double max_seconds, const Announcer& announce)>;
// open_rig's rig, with the death handlers' panic at its end.
std::unique_ptr<CaptureRig> open_capture_rig(const Json& hardware, double max_seconds, const Announcer& announce);

// Runs one plan; 0 after capture_complete, 1 after capture_error. A plan
// value that does not convert, or an output folder that cannot be made,
// escapes before any line of the run is written.
int run_capture(const Json& plan, qm::Event& cancel_event, const CaptureRigOpener& open = open_capture_rig);

}  // namespace qm::sampling
