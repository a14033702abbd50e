#pragma once
// MIDI port and audio device lists for the front-end's device choices, and
// the one-time loading of the audio-device library.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_core.hpp"
#include "devices/audio_library.hpp"
#include "common/value.hpp"

namespace qm::app {

inline constexpr std::string_view RTMIDI_INSTALL_HINT =
    "The MIDI library (RtMidi) is not installed; install it with: sudo apt-get install librtmidi6";

// The loader lives with the device layer; the HTTP surface reaches it here.
using qm::devices::ensure_audio_device_library;

// GET /api/midi/ports: {"available", "reason", "outputs", "inputs"}; always
// answered (failures become `available` false with a reason). A reading is
// answered as it is for half a second; up to five seconds old it is answered
// at once while the next one is read; an older one is read again and waited
// for a moment. Only the very first reading is always waited for, and a
// burst of clients shares one reading.
Json list_midi_ports();

// Where the port lists are read. By default in this process, under the
// native device lock; start-up installs a reader in a short-lived worker
// process, since libjack may crash inside a client's close while its server
// goes away, and it then takes only the worker with it. The reader answers
// the reply list_midi_ports gives.
using MidiPortReader = std::function<Json()>;
void set_midi_port_reader(MidiPortReader reader);
// The in-process reading.
Json read_midi_ports_here();

using qm::devices::AudioDeviceInfo;
using qm::devices::AudioSystemSnapshot;

// The reply {"input", "output", "default_input_index", "default_output_index"}
// and the "[AUDIO DEVICES] ..." log line of a snapshot.
Json build_audio_device_reply(const AudioSystemSnapshot& snapshot);
std::string audio_devices_log_line(const AudioSystemSnapshot& snapshot);

// GET /api/audio/devices through PortAudio. A library that cannot be loaded
// fails with qm::RuntimeError (the unhandled-error layer answers it); a
// failing device query answers HttpError 500 "Could not query audio
// devices: <error>".
Json list_audio_devices();

void register_device_routes(http::App& app);

}  // namespace qm::app
