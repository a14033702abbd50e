#pragma once
// The hardware capture worker: `--qm-worker hardware_capture --mode <mode>`.
// One-shot modes read one configuration record and answer one line; the
// capture mode reads its plan line, then cancel, stop or shutdown lines.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/event.hpp"
#include "common/value.hpp"
#include "sampling/hardware/hardware_rig.hpp"

namespace qm::sampling {

using Announcer = std::function<void(const std::string& stage, const std::string& message)>;

struct Rig {
  std::shared_ptr<MidiSender> sender;
  std::unique_ptr<CaptureRecorder> recorder;
};
// Opens the audio input, then the MIDI output, and arms the death handlers.
Rig open_rig(const Json& cfg, double max_seconds = 60.0, const Announcer& announce = nullptr);
// Silences the instrument and closes the rig once what was sent has reached
// it; never fails.
void release_rig(Rig& rig) noexcept;

int mode_list_ports();
int mode_panic(const Json& cfg);
int mode_test_note(const Json& cfg);

// The capture run the capture mode hands its plan and cancel flag to.
using HardwareCaptureRun = std::function<int(const Json& plan, qm::Event& cancel_event)>;
int mode_capture(std::istream& in, const HardwareCaptureRun& run);
// Reads control lines until a cancel, stop or shutdown line or the end of
// input, then sets the flag.
void _stdin_reader(std::istream& in, qm::Event& cancel_event);

// The worker's entry: argv[0] is the module name.
int hardware_worker_main(const std::vector<std::string>& argv);

}  // namespace qm::sampling
