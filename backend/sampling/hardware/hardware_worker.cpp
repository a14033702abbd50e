/*
 * Runs one hardware-sampling command per process: the entry function settles the mode, reads JSON
 * from standard input and answers through hardware::emit. A test note opens a rig of audio input
 * and MIDI output, plays and measures one note, and releases the rig whichever way that ends.
 * Capture mode takes just the first line as its plan and leaves the rest of the stream to a
 * detached reader thread, which turns a control line or the end of input into the cancel event
 * handed to the run. The integers returned are status codes: 2 for a usage error, 1 for a reported
 * failure.
 */
#include "sampling/hardware/hardware_worker.hpp"

#include <chrono>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "sampling/engine/worker_input.hpp"
#include "devices/audio_library.hpp"
#include "devices/midi_client.hpp"
#include "sampling/hardware/hardware_capture_run.hpp"
#include "sampling/hardware/hardware_death.hpp"
#include "sampling/hardware/hardware_note.hpp"
#include "sampling/hardware/hardware_preflight.hpp"

namespace qm::sampling {

namespace {

constexpr const char* USAGE =
    "usage: hardware_capture_worker [-h] --mode {list-ports,test-note,preflight,panic,capture}\n";

// "default D": only when the key is absent.
// "or D": whenever the value is empty.

double real_of(const Json& value) { return qm::strict_real(value); }

// For message texts. Whatever qm::truthy rejects becomes the empty string, so an unnamed device
// shows as a pair of empty quotes in the announcement; a value that passes but is no string is
// rendered by value_text.
std::string text_or_empty(const Json& value) {
  if (!qm::truthy(value)) return "";
  return value.is_string() ? value.get<std::string>() : qm::value_text(value);
}

// Takes the RtMidi base class, so one function serves inputs and outputs. The index is RtMidi's
// own port number at this moment and can shift when devices come or go, which is why the name is
// reported beside it.
Json port_list(RtMidi& client) {
  Json list = Json::array();
  const unsigned count = client.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    Json entry = Json::object();
    entry["index"] = static_cast<std::int64_t>(i);
    entry["name"] = client.getPortName(i);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

namespace {
// Counted in blocks of the input stream: with the default 256 frames at 48000 Hz, three blocks
// last 768 / 48000 = 16 ms. The limit in seconds is there for a stream that runs late or not at
// all.
constexpr int MIDI_GRAPH_SETTLE_BLOCKS = 3;
constexpr double MIDI_GRAPH_SETTLE_MAX_SECONDS = 2.0;
// The cycles the last messages (the panic) need to leave the output.
constexpr int MIDI_DRAIN_BLOCKS = 3;
constexpr double MIDI_DRAIN_MAX_SECONDS = 2.0;
}  // namespace

// Accepts a rig that is only partly built: each pointer is tested, and the drain is skipped unless
// both ends exist, since it needs the input's blocks to carry the output's messages. The pointers
// stay set afterwards.
void release_rig(Rig& rig) noexcept {
  _panic_now();
  // The MIDI output only queues what it is sent: the audio server's next
  // cycles hand it to the instrument, and the input stream runs those same
  // cycles. On a loaded server they came later than the output's own short
  // wait, and the panic went with the closed port; so the input runs them
  // first, and closes after the output.
  if (rig.recorder && rig.sender) {
    // A wait that fails must not keep the two closes below from running, so its exception ends
    // here.
    try {
      rig.recorder->wait_blocks(MIDI_DRAIN_BLOCKS, MIDI_DRAIN_MAX_SECONDS);
    } catch (...) {
    }
  }
  if (rig.sender) rig.sender->close();
  if (rig.recorder) rig.recorder->close();
}

// The device is resolved before the Rig exists, so a failure there leaves nothing to close. The
// announcer may be empty; it is tested before each call.
Rig open_rig(const Json& cfg, double max_seconds, const Announcer& announce) {
  const std::int64_t rate = qm::strict_int(value_or(cfg, "sample_rate", 48000));
  if (announce) {
    announce("audio_input", "Opening audio input '" +
                                text_or_empty(qm::value_default(cfg, "input_device_name", nullptr)) + "' at " +
                                std::to_string(rate) + " Hz\u2026");
  }
  const int device = _resolve_cfg_input_device(cfg);
  Rig rig;
  rig.recorder = std::make_unique<CaptureRecorder>(device, value_or(cfg, "input_channels", Json::array({1, 2})),
                                                   static_cast<double>(rate),
                                                   static_cast<double>(qm::strict_int(value_or(cfg, "blocksize", 256))),
                                                   max_seconds);
  try {
    // The stream has to be running before the MIDI port is opened, because the settling wait below
    // counts the blocks this stream delivers.
    rig.recorder->start();
    if (announce) {
      announce("midi_out",
               "Opening MIDI out '" + text_or_empty(qm::value_default(cfg, "midi_port_name", nullptr)) + "'\u2026");
    }
    rig.sender = std::make_shared<MidiSender>(qm::value_default(cfg, "midi_port_name", nullptr),
                                              qm::value_default(cfg, "midi_port_index", nullptr),
                                              value_default(cfg, "midi_channel", 1));
    // A new MIDI port reaches the instrument through a change of the audio
    // server's graph, which takes effect only in the cycles after it; on a
    // loaded server those come late, and what was sent before them (the
    // program change) was lost. The input stream runs those same cycles.
    rig.recorder->wait_blocks(MIDI_GRAPH_SETTLE_BLOCKS, MIDI_GRAPH_SETTLE_MAX_SECONDS);
  } catch (const std::exception&) {
    // The input is already open when the MIDI port or the wait fails, and the caller never
    // receives this Rig, so it is closed here before the error goes on.
    rig.recorder->close();
    throw;
  }
  // Armed last, when the sender is open and settled. The handlers share ownership of it through
  // the shared pointer.
  install_death_handlers(rig.sender);
  return rig;
}

// A MIDI library that cannot be used is an answer here, not an error: the status is still 0, and
// the caller has to look at "available". Both clients are created before either list is read, so a
// failure of one leaves both lists empty.
int mode_list_ports() {
  std::unique_ptr<RtMidiOut> out;
  std::unique_ptr<RtMidiIn> in;
  try {
    out = devices::default_midi_client<RtMidiOut>();
    in = devices::default_midi_client<RtMidiIn>();
  } catch (const std::exception& e) {
    std::string reason = e.what();
    if (const auto* rt = dynamic_cast<const RtMidiError*>(&e)) reason = rt->getMessage();
    hardware::emit({{"available", false},
                    {"reason", "The MIDI library (RtMidi) is not available: " + reason},
                    {"outputs", Json::array()},
                    {"inputs", Json::array()}});
    return 0;
  }
  Json result = Json::object();
  result["available"] = true;
  result["reason"] = "";
  result["outputs"] = port_list(*out);
  result["inputs"] = port_list(*in);
  hardware::emit(result);
  return 0;
}

// Needs no audio input, so it opens a sender without a Rig. A port that cannot be opened is
// answered with "ok" false and status 1; an error while sending closes the port and is passed on
// to the caller without a reply from here.
int mode_panic(const Json& cfg) {
  std::unique_ptr<MidiSender> sender;
  try {
    sender = std::make_unique<MidiSender>(qm::value_default(cfg, "midi_port_name", nullptr),
                                          qm::value_default(cfg, "midi_port_index", nullptr),
                                          value_default(cfg, "midi_channel", 1));
  } catch (const std::exception& e) {
    hardware::emit({{"ok", false}, {"error", e.what()}});
    return 1;
  }
  try {
    sender->panic(qm::truthy(value_default(cfg, "all_channels", true)));
    hardware::emit({{"ok", true}});
  } catch (...) {
    sender->close();
    throw;
  }
  sender->close();
  return 0;
}

// The reply goes out before the rig is released, and finish runs exactly once on each path. If
// open_rig throws, rig is still empty, and releasing it comes down to the _panic_now call.
int mode_test_note(const Json& cfg) {
  Rig rig;
  int status = 1;
  auto finish = [&] { release_rig(rig); };
  try {
    rig = open_rig(cfg, 20.0);
    const Json program = qm::value_default(cfg, "program_change", nullptr);
    // Without a program number the instrument stays on its current patch: the bank values are not
    // used and there is no settling pause.
    if (!program.is_null()) {
      rig.sender->program_change(program, qm::value_default(cfg, "bank_msb", nullptr),
                                 qm::value_default(cfg, "bank_lsb", nullptr));
      // The pause lets the instrument finish changing its patch before the note; zero or a
      // negative number skips it.
      const double settle_ms = real_of(value_default(cfg, "patch_settle_ms", 500));
      if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(settle_ms));
    }
    rig.sender->reset_controllers(value_default(cfg, "reset_pedals_on_start", true),
                                  value_default(cfg, "reset_pitch_bend_on_start", true),
                                  value_default(cfg, "reset_all_controllers_on_start", false));
    NoteTiming timing;
    timing.note = qm::strict_int(value_default(cfg, "note", 60));
    timing.velocity = qm::strict_int(value_default(cfg, "velocity", 100));
    // The record holds milliseconds and the timing wants seconds: the default 600 becomes 0.6. The
    // pre-roll below stays in milliseconds.
    timing.sustain_s = real_of(value_default(cfg, "duration_ms", 600)) / 1000.0;
    timing.release_s = real_of(value_default(cfg, "release_ms", 600)) / 1000.0;
    timing.pre_roll_ms = real_of(value_default(cfg, "pre_roll_ms", 300));
    MeasureOptions options;
    options.lead_in_ms = real_of(value_default(cfg, "lead_in_ms", 3.0));
    options.onset_margin_db = real_of(value_default(cfg, "onset_margin_db", 12.0));
    // An absent key and an explicit null differ here: absent means a 500 ms search, while null is
    // kept and becomes an empty optional.
    const Json search = value_default(cfg, "onset_search_ms", 500);
    options.onset_search_ms = search.is_null() ? std::nullopt : std::optional<double>(real_of(search));
    Json result = measure_note(*rig.sender, *rig.recorder, timing, options);
    result["success"] = true;
    // Read back from the recorder and not copied from cfg, so the reply tells what the stream
    // reports.
    result["sample_rate_used"] = rig.recorder->sample_rate();
    result["device_default_sample_rate"] = rig.recorder->device_default_sample_rate();
    result["device_name"] = rig.recorder->device_name();
    result["midi_port_name"] = rig.sender->resolved_name();
    hardware::emit(result);
    status = 0;
  } catch (const std::exception& e) {
    // Sending the failure reply can itself throw. The rig still has to be released then, or the
    // note could ring on.
    try {
      hardware::emit({{"success", false}, {"error", e.what()}});
    } catch (...) {
      finish();
      throw;
    }
    status = 1;
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return status;
}

// Blank lines, text that is not JSON, values that are not objects and unknown types are skipped,
// so {"type":"stop"} ends the loop while a bare "stop" does not. Because the end of input sets the
// event too, a parent that closes the pipe cancels the run.
void _stdin_reader(std::istream& in, qm::Event& cancel_event) {
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = qm::strip(line);
    if (text.empty()) continue;
    const std::optional<Json> message = qm::try_parse_json(text);
    if (!message || !message->is_object()) continue;
    const Json* type = qm::find_key(*message, "type");
    if (type != nullptr && type->is_string() && (*type == "cancel" || *type == "stop" || *type == "shutdown")) {
      break;
    }
  }
  cancel_event.set();
}

// The whole plan must stand on the first line. Input that ends at once leaves line empty and gets
// the same reply as a blank line.
int mode_capture(std::istream& in, const HardwareCaptureRun& run) {
  hardware::log_stage("starting", "Hardware worker started.");
  std::string line;
  std::getline(in, line);
  const std::string text = qm::strip(line);
  if (text.empty()) {
    hardware::emit({{"type", "capture_error"}, {"error", "No capture plan received."}});
    return 1;
  }
  Json plan;
  try {
    plan = parse_worker_input(text);
  } catch (const std::exception& e) {
    hardware::emit({{"type", "capture_error"}, {"error", std::string("Invalid capture plan: ") + e.what()}});
    return 1;
  }
  hardware::log_stage("loading", "Loading the audio and MIDI libraries\u2026");
  // Brought up ahead of the run; a failure here is met again where the run
  // first uses the library.
  try {
    devices::ensure_audio_device_library();
  } catch (...) {
  }
  try {
    (void)devices::default_midi_client<RtMidiOut>();
  } catch (...) {
  }
  static qm::Event cancel_event;  // the reader thread may outlive the run
  // Started only after the plan line has been read, so two threads never read the stream at once.
  // It is detached because a blocked getline could hold up a join without end; the stream must
  // therefore live as long as the process may, as std::cin does.
  std::thread(_stdin_reader, std::ref(in), std::ref(cancel_event)).detach();
  return run(plan, cancel_event);
}

int hardware_worker_main(const std::vector<std::string>& argv) {
  std::optional<std::string> mode;
  auto fail = [](const std::string& error) {
    std::cerr << USAGE << "hardware_capture_worker: error: " << error << "\n";
    return 2;
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << std::flush;
      return 0;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign only: "--mode=panic" gives "--mode" and "panic", and a value
    // may contain further equals signs. Arguments that do not start with two dashes are not split.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // --qm-runtime is accepted together with its value, which is then dropped.
    if (name != "--mode" && name != "--qm-runtime") return fail("unrecognized arguments: " + arg);
    if (!value) {
      if (i + 1 >= argv.size()) return fail("argument " + name + ": expected one argument");
      value = argv[++i];
    }
    // When --mode is given more than once, the last one counts.
    if (name == "--mode") mode = *value;
  }
  static const std::vector<std::string> modes = {"list-ports", "test-note", "preflight", "panic", "capture"};
  if (!mode) return fail("the following arguments are required: --mode");
  if (std::find(modes.begin(), modes.end(), *mode) == modes.end())
    return fail("argument --mode: invalid choice: " + qm::quoted(*mode));
  // Protocol lines only on the protocol descriptor: what JACK, PortAudio or
  // RtMidi print goes to standard error.
  (void)protocol_stdout();

  // Dispatched before the read to the end of input below, which would swallow the control lines
  // and block until the parent closed the pipe. The port list needs no input and does not wait for
  // it either.
  if (*mode == "capture") {
    return mode_capture(std::cin,
                        [](const Json& plan, qm::Event& cancel_event) { return run_capture(plan, cancel_event); });
  }
  if (*mode == "list-ports") return mode_list_ports();
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json cfg = Json::object();
  const std::string trimmed = qm::strip(input);
  // Blank input leaves an empty object, so the modes below run on their defaults.
  if (!trimmed.empty()) {
    try {
      cfg = parse_worker_input(trimmed);
    } catch (const std::exception& e) {
      // Carries both flags because the modes that share this path answer differently: the test
      // note with "success", the panic with "ok".
      hardware::emit({{"success", false}, {"ok", false}, {"error", std::string("Invalid payload: ") + e.what()}});
      return 1;
    }
  }
  if (*mode == "panic") return mode_panic(cfg);
  if (*mode == "test-note") return mode_test_note(cfg);
  return mode_preflight(cfg);
}

}  // namespace qm::sampling
