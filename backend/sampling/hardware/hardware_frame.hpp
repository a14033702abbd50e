#pragma once
// The hardware capture worker's frame: its output lines, the MIDI numbers it
// speaks, the thresholds of the capture run and its error kind.
#include <array>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/value.hpp"

namespace qm::sampling {

inline constexpr int NOTE_ON = 0x90;
inline constexpr int NOTE_OFF = 0x80;
inline constexpr int CC = 0xB0;
inline constexpr int PROGRAM = 0xC0;
inline constexpr int PITCH_BEND = 0xE0;
inline constexpr int CHANNEL_PRESSURE = 0xD0;
inline constexpr int CC_BANK_MSB = 0;
inline constexpr int CC_BANK_LSB = 32;
inline constexpr int CC_SUSTAIN = 64;
inline constexpr int CC_SOSTENUTO = 66;
inline constexpr int CC_SOFT = 67;
inline constexpr int CC_ALL_SOUND_OFF = 120;
inline constexpr int CC_RESET_ALL = 121;
inline constexpr int CC_ALL_NOTES_OFF = 123;

// The capture run's silent-share check applies once this many notes were
// recorded, and stops the run when strictly more than this share was silent.
inline constexpr int SILENCE_RATIO_AFTER = 20;
inline constexpr double SILENCE_ABORT_RATIO = 0.25;

// What the capture mode brings up before its run, in this order; a failure
// of one is ignored and met again where the run first uses it.
inline constexpr std::array<std::string_view, 7> CAPTURE_PRELOAD = {
    "numeric arrays", "sound files", "capture post-processing", "sampling primitives", "audio devices",
    "MIDI",           "parent watch"};

// An audio-input failure whose message is what the user is shown.
class AudioInputError : public qm::RuntimeError {
 public:
  using qm::RuntimeError::RuntimeError;
};

// The hardware worker's output lines (apart from the sampling worker's own
// writer of the same name).
namespace hardware {
// One protocol line on standard output (the worker's protocol descriptor),
// one line at a time across threads. A failed write throws qm::OSError.
void emit(const Json& obj);
// {"type": "log", "message": ...}
void log(const std::string& message);
// {"type": "log", "stage": ..., "message": ...}
void log_stage(const std::string& stage, const std::string& message);
}  // namespace hardware

// Appended directly to a sentence that ends in a full stop.
const std::string& microphone_privacy_hint();

// Where emit writes; nullptr restores the worker's protocol output. For
// tests that read the lines back.
void set_hardware_output(JsonLinesWriter* writer);

}  // namespace qm::sampling
