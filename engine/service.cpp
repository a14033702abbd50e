/*
 * Runs the engine as a process driven by text lines on standard input, each command answered
 * through protocol replies. run_service checks the options, builds the engine and its helpers,
 * sends "ready" and starts a detached reader thread. The reader answers quick commands itself and
 * queues the others for the calling thread, whose loop also serves the native UI, latency changes
 * and recording. slot_lock keeps slot listings apart from loads, unloads and moves, while
 * reader_mutex and queue_mutex order the hand-over and the shutdown. The reader must be closed off
 * before the engine and its helpers are destroyed.
 */
#include "engine/service.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/effect.hpp"
#include "engine/file_render.hpp"
#include "engine/protocol.hpp"
#include "engine/service_instrument.hpp"
#include "engine/realtime_engine.hpp"
#include "engine/stereo_file.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/native_ui.hpp"

namespace qm::rt {
namespace {

using protocol::Reply;

constexpr const char* SERVICE_USAGE = "Usage: --service [--plugin path] [--sample path] [--rate hz]\n";
constexpr const char* RATE_MESSAGE = "--rate must be between 8000 and 384000\n";

// Searching backwards from position 0 can match only at the start, so the rest of the line is not
// scanned.
bool starts_with(const std::string& line, std::string_view word) { return line.rfind(word, 0) == 0; }

// The classic locale keeps the point as decimal sign whatever the system locale is. The offset is
// held to the line length because substr throws beyond it.
std::istringstream stream_after(const std::string& line, std::size_t offset) {
  std::istringstream in(line.substr(std::min(offset, line.size())));
  in.imbue(std::locale::classic());
  return in;
}

// A negative slot becomes a huge unsigned number, so one comparison refuses it along with those
// that are too high.
bool valid_slot(std::int32_t slot) { return static_cast<std::uint32_t>(slot) < static_cast<std::uint32_t>(SLOT_COUNT); }

// The id up to the next blank (leading digits), the path after it (blanks kept).
bool parse_id_path(const std::string& line, std::string_view word, std::uint64_t& id, std::string& path) {
  // "load-plugin 7 /a b.vst3" gives id 7 and path "/a b.vst3". The first character must be a digit
  // because strtoull would also take blanks and a sign. The id is stored before the path is
  // checked, so a caller can still name it in an error reply.
  const std::string rest = line.substr(word.size());
  const std::size_t blank = rest.find(' ');
  const std::string id_text = rest.substr(0, blank);
  if (id_text.empty() || id_text[0] < '0' || id_text[0] > '9') return false;
  id = std::strtoull(id_text.c_str(), nullptr, 10);
  if (blank == std::string::npos) return false;
  path = rest.substr(blank + 1);
  return !path.empty();
}

// Nothing may follow the number, not even a blank, and id 0 is refused.
bool parse_id(const std::string& line, std::string_view word, std::uint64_t& id) {
  auto in = stream_after(line, word.size());
  if (!(in >> id)) return false;
  if (in.peek() != std::char_traits<char>::eof()) return false;
  return id != 0;
}

// Looks for a further word rather than the end of the line, so trailing blanks pass here but a
// third argument does not.
bool parse_id_slot(const std::string& line, std::string_view word, std::uint64_t& id, std::int32_t& slot) {
  auto in = stream_after(line, word.size());
  if (!(in >> id)) return false;
  if (!(in >> slot)) return false;
  std::string extra;
  if (in >> extra) return false;
  return id != 0 && valid_slot(slot);
}

// The state shared by the reader thread and the command thread. Outside startup and shutdown, the
// command thread runs execute and loop, and the reader thread runs reader and fast.
struct Service {
  std::unique_ptr<RealtimeEngine> engine;
  double rate = 48000.0;
  std::string error;
  // load, unload and move hold this over both the change and its reply; status and low-latency
  // hold it while they list the slots. A listing therefore cannot slip in between such a change
  // and the reply that announces it.
  std::mutex slot_lock;

  // Guards pending, end_of_input and closing. It is held only to read or change them, never while
  // a command runs.
  std::mutex queue_mutex;
  std::deque<std::string> pending;
  // Set at the end of input or on "quit"; the loop then ends once it finds the queue empty.
  bool end_of_input = false;
  // Tells a reader that is still waiting for a line to leave without touching the engine.
  bool closing = false;
  // Held by the reader while it runs a fast command, so the engine is never
  // torn down under one.
  std::mutex reader_mutex;

  // Also the recording flag: not empty means a recording is running, and both loop and record_stop
  // test it. Only the command thread uses it.
  std::string recording_path;
  // Interleaved stereo gathered so far, so its frame count is half its size.
  std::vector<float> capture;

  std::vector<float> start_sample;
  std::unique_ptr<SamplePlayer> player;
  std::unique_ptr<ServiceVoiceHost> voice_host;
  std::unique_ptr<voice::VoiceSampleCache> voices;
  std::string reader_error;  // the reader thread's own, never the command thread's
  // The two contexts differ only in their error string. Both threads may fail at the same time,
  // and writing one std::string from two threads would be a data race.
  InstrumentContext command_context() { return {*engine, rate, error, *player, start_sample, *voices}; }
  InstrumentContext reader_context() { return {*engine, rate, reader_error, *player, start_sample, *voices}; }

  // --- fast commands (reader thread) -------------------------------------
  bool fast(const std::string& line) {
    // Returns true once the line has been answered, error replies included; false passes it on to
    // the command queue. Commands here overtake queued ones, so a "status" sent after "load-slot"
    // may be answered first.
    if (starts_with(line, "set-input-gain ") || starts_with(line, "set-gain ")) {
      const bool input = starts_with(line, "set-input-gain ");
      // 15 and 9 are the lengths of the two command words with their blank.
      auto in = stream_after(line, input ? 15 : 9);
      float db = 0.0f;
      if (!(in >> db)) {
        Reply("error").raw_str("code", input ? "input-gain-failed" : "gain-failed").send();
        return true;
      }
      if (input) engine->set_input_gain_db(db);
      else engine->set_output_gain_db(db);
      Reply(input ? "input-gain" : "gain").real("db", db).send();
      return true;
    }
    if (starts_with(line, "set-tempo ")) {
      auto in = stream_after(line, 10);
      double bpm = 0.0;
      // The finite check comes before the range because NaN compares false with both limits and
      // would pass them.
      if (!(in >> bpm) || !std::isfinite(bpm) || bpm < 30.0 || bpm > 300.0) {
        Reply("error").raw_str("code", "tempo-failed").send();
        return true;
      }
      engine->set_tempo(bpm);
      Reply("tempo").real("tempo", engine->tempo()).send();
      return true;
    }
    // Only these two exact lines match; something like "bypass 2" goes on to the instrument
    // handler.
    if (line == "bypass 0" || line == "bypass 1") {
      engine->set_bypass(line.back() == '1');
      Reply("bypass").boolean("enabled", engine->bypass()).send();
      return true;
    }
    if (starts_with(line, "low-latency ")) {
      auto in = stream_after(line, 12);
      // Read as a signed number so that "-1" is seen as negative and refused instead of wrapping
      // round to a large count.
      long frames = 0;
      if (!(in >> frames) || frames < 0 || frames > 1000000) {
        Reply("error").raw_str("code", "low-latency-failed").send();
        return true;
      }
      engine->set_low_latency_frames(static_cast<std::uint32_t>(frames));
      std::lock_guard lock(slot_lock);
      // The reply reads the values back from the engine, so it reports what is in force rather
      // than what was asked for.
      Reply("low-latency")
          .u64("frames", engine->low_latency_frames())
          .i32("latencyFrames", engine->effect_latency_frames())
          .json("slots", protocol::slots_json(*engine))
          .send();
      return true;
    }
    if (starts_with(line, "bypass-slot ")) {
      auto in = stream_after(line, 12);
      std::int32_t slot = 0, flag = 0;
      if (!(in >> slot >> flag) || !valid_slot(slot) || (flag != 0 && flag != 1)) {
        Reply("error").raw_str("code", "bypass-slot-failed").send();
        return true;
      }
      engine->set_slot_bypass(slot, flag == 1);
      Reply("slot-bypass")
          .i32("slot", slot)
          .boolean("enabled", engine->slot_bypass(slot))
          .i32("latencyFrames", engine->effect_latency_frames())
          .send();
      return true;
    }
    if (line == "status") {
      status();
      return true;
    }
    // Lines that match nothing above are offered to the instrument commands, with the reader's own
    // error string.
    InstrumentContext context = reader_context();
    return handle_instrument_fast(context, line);
  }

  void status() {
    // Metrics and instrument identity are fetched before slot_lock is taken, so a status request
    // holds up slot changes only while the reply is built.
    const EngineMetrics m = engine->metrics();
    const InstrumentIdentity instrument = engine->instrument_identity();
    std::lock_guard lock(slot_lock);
    Reply("status")
        .boolean("bypass", engine->bypass())
        .u64("callbacks", m.callbacks)
        .u64("underruns", m.underruns)
        .u64("processErrors", m.process_errors)
        .i32("effectGroup", engine->effect_group())
        .i32("latencyFrames", engine->effect_latency_frames())
        .boolean("instrumentLoaded", !instrument.instance_id.empty())
        .str("instrumentInstanceId", instrument.instance_id)
        .raw_str("instrumentGeneration", std::to_string(instrument.generation))
        .u64("sampleRate", static_cast<std::uint32_t>(m.sample_rate))
        .u64("blockFrames", m.block_frames)
        .u64("clippedSamples", m.clipped_samples)
        .u64("lateCallbacks", m.late_callbacks)
        .u64("maxCallbackUs", m.max_callback_us)
        .u64("maxGapUs", m.max_gap_us)
        .u64("lowLatencyFrames", engine->low_latency_frames())
        .json("slots", protocol::slots_json(*engine))
        .real("prePeak", engine->take_pre_peak())
        .u64("saturated", engine->take_saturated())
        .real("tempo", engine->tempo())
        .boolean("slotMove", true)
        .real("peak", engine->take_peak())
        .send();
  }

  // --- command-thread commands ---------------------------------------------
  void load(const std::string& line, bool whole_slot_form) {
    // Serves two forms: "load-plugin 7 path" loads into slot 0, and "load-slot 7 2 path" names
    // slot 2.
    std::uint64_t id = 0;
    std::int32_t slot = 0;
    std::string path;
    bool parsed;
    if (whole_slot_form) {
      auto in = stream_after(line, 10);
      parsed = static_cast<bool>(in >> id >> slot);
      if (parsed) {
        in >> std::ws;
        // Reading up to a NUL character takes the whole rest of the line, blanks in the path
        // included.
        std::getline(in, path, '\0');
      }
      parsed = parsed && id != 0 && valid_slot(slot) && !path.empty();
    } else {
      parsed = parse_id_path(line, "load-plugin ", id, path);
    }
    if (!parsed) {
      Reply("plugin-error").u64("requestId", id).i32("slot", slot).str("detail", "").send();
      return;
    }
    // The plug-in is loaded and prepared before the lock is taken, so the reader can still answer
    // "status" meanwhile. A failure up to here leaves the slot as it was.
    auto effect = std::make_unique<vst3::Effect>();
    if (!effect->load(path, error, plugin::Role::Fx) || !effect->prepare_stereo(rate, 512, error, plugin::Role::Fx)) {
      Reply("plugin-error").u64("requestId", id).i32("slot", slot).str("detail", error).send();
      return;
    }
    // Declared outside the locked block so that the replaced plug-in outlives it.
    std::unique_ptr<vst3::Effect> previous;
    {
      std::lock_guard lock(slot_lock);
      if (engine->attach_effect(slot, std::move(effect), previous))
        Reply("plugin-ready")
            .u64("requestId", id)
            .i32("slot", slot)
            .i32("latencyFrames", engine->slot_latency_frames(slot))
            .raw_str("instanceId", protocol::json_escape(engine->slot_instance_id(slot)))
            .send();
      else Reply("plugin-error").u64("requestId", id).i32("slot", slot).send();
    }
    // The old plug-in goes after the reply and outside the lock: that can be slow.
    previous.reset();
  }

  void unload(const std::string& line, bool slot_form) {
    std::uint64_t id = 0;
    std::int32_t slot = 0;
    // The form without a slot number removes the plug-in in slot 0.
    const bool parsed = slot_form ? parse_id_slot(line, "unload-slot ", id, slot)
                                  : parse_id(line, "unload-plugin ", id);
    if (!parsed) {
      Reply("plugin-unload-error").u64("requestId", 0).send();
      return;
    }
    std::unique_ptr<vst3::Effect> removed;
    {
      std::lock_guard lock(slot_lock);
      const bool ok = engine->detach_effect(slot, removed);
      // The reply goes out under the lock, so no slot listing made under it can show the empty
      // slot before the client hears of the removal.
      Reply(ok ? "plugin-unloaded" : "plugin-unload-error").u64("requestId", id).i32("slot", slot).send();
    }
    removed.reset();
  }

  void move(const std::string& line) {
    auto in = stream_after(line, 10);
    std::uint64_t id = 0;
    std::int32_t from = 0, to = 0;
    std::string extra;
    // The tests run from left to right: id, both slots, then a check that no further word follows.
    // An id that was read still reaches the error reply even when a slot is missing.
    const bool parsed = (in >> id) && (in >> from >> to) && !(in >> extra) && id != 0;
    std::lock_guard lock(slot_lock);
    if (!parsed) {
      Reply("slot-move-error").u64("requestId", id).str("detail", "bad request").send();
      return;
    }
    // Slot numbers are not range-checked while parsing; a false result here covers them and is
    // reported as "bad slot".
    if (!engine->move_effect(from, to)) {
      Reply("slot-move-error").u64("requestId", id).str("detail", "bad slot").send();
      return;
    }
    Reply("slot-moved")
        .u64("requestId", id)
        .i32("from", from)
        .i32("to", to)
        .i32("latencyFrames", engine->effect_latency_frames())
        .json("slots", protocol::slots_json(*engine))
        .send();
  }

  void get_state(const std::string& line) {
    std::uint64_t id = 0;
    std::int32_t slot = 0;
    if (!parse_id_slot(line, "get-state ", id, slot)) {
      Reply("state-error").u64("requestId", 0).str("detail", "bad request").send();
      return;
    }
    std::string bytes;
    if (!engine->get_slot_state(slot, bytes, error)) {
      Reply("state-error").u64("requestId", id).i32("slot", slot).str("detail", error).send();
      return;
    }
    // The state is binary, so base64 lets it travel in a text reply. "bytes" is the size before
    // encoding.
    Reply("state")
        .u64("requestId", id)
        .i32("slot", slot)
        .u64("bytes", bytes.size())
        .raw_str("state", protocol::base64_encode(bytes))
        .send();
  }

  void set_state(const std::string& line) {
    auto in = stream_after(line, 10);
    std::uint64_t id = 0;
    std::int32_t slot = 0;
    std::string word, bytes;
    // The state must be a single base64 word after id and slot; an empty one fails to read and
    // counts as a bad request.
    const bool parsed = (in >> id) && (in >> slot) && (in >> word) && id != 0 && valid_slot(slot) &&
                        protocol::base64_decode(word, bytes);
    if (!parsed) {
      Reply("state-error").u64("requestId", id).i32("slot", slot).str("detail", "bad request").send();
      return;
    }
    if (!engine->has_effect(slot)) {
      Reply("state-error").u64("requestId", id).i32("slot", slot).str("detail", "no effect in slot").send();
      return;
    }
    // Both bypass flags are read while the plug-in is still in place, because taking it out can
    // change them.
    const bool slot_bypassed = engine->slot_bypass(slot);
    const bool chain_bypassed = engine->bypass();
    // The state is set while the plug-in is out of its slot, then it is put back and its own
    // bypass restored.
    std::unique_ptr<vst3::Effect> effect = engine->take_effect(slot);
    bool ok = false;
    if (effect) ok = effect->set_state(bytes, error);
    // Done whether or not the state was accepted, so a refused state does not cost the user the
    // plug-in.
    engine->attach_effect(slot, std::move(effect));
    engine->set_slot_bypass(slot, slot_bypassed);
    // Taking out the only plug-in cleared the chain's bypass: a restore must
    // not switch a bypassed chain live.
    if (chain_bypassed) engine->set_bypass(true);
    if (ok) Reply("state-set").u64("requestId", id).i32("slot", slot).send();
    else Reply("state-error").u64("requestId", id).i32("slot", slot).str("detail", error).send();
  }

  void open_editor(const std::string& line) {
    std::int32_t slot = 0;
    // The bare word opens the editor of slot 0; with an argument, exactly one valid slot must
    // follow.
    if (line != "open-editor") {
      auto in = stream_after(line, 12);
      std::string extra;
      if (!(in >> slot) || (in >> extra) || !valid_slot(slot)) {
        Reply("editor-error").i32("slot", slot).str("detail", "bad slot").send();
        return;
      }
    }
    if (engine->open_effect_editor(slot, error)) Reply("editor-opened").i32("slot", slot).send();
    else Reply("editor-error").i32("slot", slot).str("detail", error).send();
  }

  // The line reads id, tail in seconds, an optional "hold", then the output path, a tab and the
  // input path. The tab separates the paths because both may contain blanks.
  void render_file(const std::string& line) {
    auto in = stream_after(line, 12);
    std::uint64_t id = 0;
    double tail = 0.0;
    bool parsed = static_cast<bool>(in >> id) && static_cast<bool>(in >> tail);
    std::string rest;
    if (parsed) std::getline(in, rest, '\0');
    // Removes only the one blank that separates the tail from the rest; further blanks belong to
    // the path.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    bool hold = false;
    // The keyword is tested before the paths are split, so an output path that itself begins with
    // "hold " loses that part.
    if (starts_with(rest, "hold ")) {
      rest.erase(0, 5);
      hold = true;
    }
    const std::size_t tab = rest.find('\t');
    const std::string output = tab == std::string::npos ? "" : rest.substr(0, tab);
    const std::string input = tab == std::string::npos ? "" : rest.substr(tab + 1);
    // Without a tab both paths are empty. The finite check is needed because NaN would pass both
    // tail limits.
    if (!parsed || tab == std::string::npos || output.empty() || input.empty() || !std::isfinite(tail) || tail < 0.0 ||
        tail > 30.0) {
      Reply("render-error").u64("requestId", id).str("detail", "bad request").send();
      return;
    }
    if (!engine->has_effect()) {
      Reply("render-error").u64("requestId", id).str("detail", "no effect loaded").send();
      return;
    }
    // Seconds to frames at the service rate: a tail of 1.5 at 48000 gives 72000.
    const auto tail_frames = static_cast<std::uint32_t>(std::lround(tail * rate));
    FileRender rendered;
    bool done = rt::render_file(*engine, rate, input, output, tail_frames, !hold, rendered, error);
    // Plug-ins that leave memory unset give samples that are no number from
    // whatever the heap held: the render is made once more from new
    // instances, reset and primed, and refused if it gives them again.
    if (!done && audio::is_nonfinite_refusal(error)) {
      // Kept apart from error so that, if priming fails, the client is told about the first
      // render's refusal.
      std::string prime_error;
      if (engine->prime_offline(prime_error)) {
        done = rt::render_file(*engine, rate, input, output, tail_frames, false, rendered, error);
        if (!done && audio::is_nonfinite_refusal(error)) error += " (again from fresh, reset instances)";
      }
    }
    if (!done) {
      Reply("render-error").u64("requestId", id).str("detail", error).send();
      return;
    }
    Reply("render-done")
        .u64("requestId", id)
        .u64("frames", rendered.frames)
        .u64("sampleRate", static_cast<std::uint32_t>(std::lround(rendered.source_rate)))
        .u64("clippedSamples", static_cast<std::uint64_t>(rendered.clip.clipped))
        .real("peak", rendered.clip.peak)
        .u64("heldFullScale", static_cast<std::uint64_t>(rendered.clip.held_full_scale))
        .send();
  }

  void record_start(const std::string& line) {
    std::uint64_t id = 0;
    std::string path;
    if (!parse_id_path(line, "record-start ", id, path)) {
      Reply("record-error").u64("requestId", 0).str("detail", "bad request").send();
      return;
    }
    // Old frames go before capturing is switched on, so the new file holds none of them. The path
    // is set last before that, and from then on the loop drains the engine's capture.
    capture.clear();
    recording_path = path;
    engine->set_capture(true);
    Reply("record-started").u64("requestId", id).send();
  }

  void record_stop(const std::string& line) {
    std::uint64_t id = 0;
    if (!parse_id(line, "record-stop ", id)) {
      Reply("record-error").u64("requestId", 0).str("detail", "bad request").send();
      return;
    }
    if (recording_path.empty()) {
      Reply("record-error").u64("requestId", id).str("detail", "not recording").send();
      return;
    }
    // Capturing stops first, then a last drain fetches what arrived since the loop's previous
    // turn; the other way round, frames could be left behind in between.
    engine->set_capture(false);
    engine->drain_capture(capture);
    const std::string path = std::move(recording_path);
    // A moved-from string has no guaranteed content, and only an empty path means not recording.
    recording_path.clear();
    if (audio::save_stereo_24(path, rate, rate, capture, error))
      Reply("record-done").u64("requestId", id).u64("frames", capture.size() / 2).str("path", path).send();
    else Reply("record-error").u64("requestId", id).str("detail", error).send();
    // The frames are dropped even when saving failed, so the next recording starts empty and the
    // memory is not carried along as content.
    capture.clear();
  }

  void group_commands(const std::string& line) {
    if (starts_with(line, "set-effect-group ")) {
      auto in = stream_after(line, 17);
      std::int32_t group = 0;
      if (!(in >> group)) {
        Reply("effect-group-error").send();
        return;
      }
      engine->set_effect_group(group);
      Reply("effect-group").i32("group", engine->effect_group()).send();
      return;
    }
    // execute calls this for only two command words, so the line must start with "set-slot-group "
    // here, which is 15 characters long.
    auto in = stream_after(line, 15);
    std::int32_t slot = 0, group = 0;
    if (!(in >> slot >> group) || !valid_slot(slot)) {
      Reply("slot-group-error").send();
      return;
    }
    engine->set_slot_group(slot, group);
    Reply("slot-group")
        .i32("slot", slot)
        .i32("group", engine->slot_group(slot))
        .i32("latencyFrames", engine->effect_latency_frames())
        .send();
  }

  // False for "quit".
  bool execute(const std::string& line) {
    // Cleared for each command so that a failure that sets no text cannot repeat the message of an
    // earlier one. The command words below include their blank, so a bare "load-plugin" matches
    // none of them and falls through to the instrument commands.
    error.clear();
    if (line == "quit") return false;
    if (starts_with(line, "set-effect-group ") || starts_with(line, "set-slot-group ")) group_commands(line);
    else if (starts_with(line, "load-plugin ")) load(line, false);
    else if (starts_with(line, "load-slot ")) load(line, true);
    else if (line == "start-output") {
      // A refusal is answered with the same "output-started" reply, with ok false and the engine's
      // reason appended.
      const bool ok = engine->start_default_output();
      Reply("output-started").boolean("ok", ok).append(protocol::output_refusal_suffix(*engine, !ok)).send();
    } else if (starts_with(line, "unload-plugin ")) unload(line, false);
    else if (starts_with(line, "unload-slot ")) unload(line, true);
    else if (starts_with(line, "move-slot ")) move(line);
    else if (starts_with(line, "record-start ")) record_start(line);
    else if (starts_with(line, "record-stop ")) record_stop(line);
    else if (starts_with(line, "get-state ")) get_state(line);
    else if (starts_with(line, "set-state ")) set_state(line);
    else if (line == "open-editor" || starts_with(line, "open-editor ")) open_editor(line);
    else if (starts_with(line, "render-file ")) render_file(line);
    else if (InstrumentContext context = command_context(); !handle_instrument_command(context, line))
      Reply("error").raw_str("code", "unsupported-command").send();
    return true;
  }

  // --- threads ---------------------------------------------------------------
  void reader() {
    // The wait for a line holds no lock, so a reader blocked on input cannot hold up close_reader.
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard reading(reader_mutex);
      {
        std::lock_guard lock(queue_mutex);
        // Checked under reader_mutex: once close_reader has run, any line that still arrives ends
        // the thread here, before the engine is touched.
        if (closing) return;
      }
      // "quit" skips the fast path so that it joins the queue behind the commands sent before it.
      if (line != "quit" && fast(line)) continue;
      {
        std::lock_guard lock(queue_mutex);
        pending.push_back(line);
        // Nothing after "quit" runs, fast commands included.
        if (line == "quit") end_of_input = true;
      }
      // The loop looks at the queue only after pump_native_ui returns, so each queued line is
      // followed by a wake.
      vst3::wake_native_ui();
      if (line == "quit") return;
    }
    {
      // Closed input ends the service as "quit" does, after the lines already queued have run.
      std::lock_guard lock(queue_mutex);
      end_of_input = true;
    }
    vst3::wake_native_ui();
  }

  void loop() {
    for (;;) {
      vst3::pump_native_ui();
      vst3::deliver_relay_messages();
      engine->refresh_changed_latencies();
      // Drained on each turn while recording, so record_stop has only the remainder to fetch.
      if (!recording_path.empty()) engine->drain_capture(capture);
      std::deque<std::string> lines;
      bool ended;
      {
        std::lock_guard lock(queue_mutex);
        // Swapping takes all waiting lines in one step and frees the lock before they run, so the
        // reader can go on queueing during a slow load or render.
        lines.swap(pending);
        ended = end_of_input;
      }
      for (const auto& line : lines)
        if (!execute(line)) return;
      // With the end flag set, a turn that still had lines is followed by one more; the service
      // ends on the first turn that finds none.
      if (lines.empty() && ended) return;
    }
  }

  void close_reader() {
    // Waits for a running fast command to finish. The locks are taken in the same order as in
    // reader, so the two cannot deadlock. After this returns, the reader no longer uses the
    // engine.
    std::lock_guard reading(reader_mutex);
    std::lock_guard lock(queue_mutex);
    closing = true;
    pending.clear();
  }
};

}  // namespace

// Runs the service until it ends. Returns 64 for bad options, 1 when a sample or plug-in given at
// the start cannot be loaded, and 0 after a normal end.
int run_service(const std::vector<std::string>& options) {
  // Options come in name and value pairs, so an odd count is refused and options[i + 1] below
  // stays in range. A repeated option takes its last value.
  if (options.size() % 2 != 0) {
    std::fputs(SERVICE_USAGE, stderr);
    return 64;
  }
  std::string plugin_path, sample_path;
  std::optional<double> rate_option;
  for (std::size_t i = 0; i < options.size(); i += 2) {
    const std::string& option = options[i];
    const std::string& value = options[i + 1];
    if (option == "--plugin") {
      plugin_path = value;
    } else if (option == "--sample") {
      sample_path = value;
    } else if (option == "--rate") {
      std::istringstream in(value);
      in.imbue(std::locale::classic());
      double rate = 0.0;
      // Written as a negated range so that NaN, which fails both comparisons, is refused too.
      if (!(in >> rate) || !(rate >= 8000.0 && rate <= 384000.0)) {
        std::fputs(RATE_MESSAGE, stderr);
        return 64;
      }
      rate_option = rate;
    } else {
      std::fputs(SERVICE_USAGE, stderr);
      return 64;
    }
  }
  protocol::init_reply_sink();
  // Must come before the engine is built, since the service then takes its rate from the engine.
  if (rate_option) set_offline_sample_rate(*rate_option);
  // Remembered so that every later way out leaves the apartment only if it was entered.
  const bool apartment = vst3::enter_native_ui_apartment();

  // Owned for the whole process: the reader thread is detached and may still
  // be blocked on its read when the service ends.
  static Service* service = nullptr;
  service = new Service();
  service->engine = std::make_unique<RealtimeEngine>(16384);
  service->rate = service->engine->sample_rate();
  // Undoes a partial start. The helpers are built on the engine, so they go first and the engine
  // last; resetting one not yet created does nothing. The reader thread does not run yet, so no
  // lock is needed.
  auto fail_start = [&](const char* code) {
    Reply("error").raw_str("code", code).send();
    service->player.reset();
    service->voices.reset();
    service->voice_host.reset();
    service->engine.reset();
    if (apartment) vst3::leave_native_ui_apartment();
    return 1;
  };
  if (!sample_path.empty() && !audio::load_stereo(sample_path, service->rate, service->start_sample, service->error))
    return fail_start("sample-load-failed");
  service->voice_host = std::make_unique<ServiceVoiceHost>(*service->engine, service->rate);
  service->voices = std::make_unique<voice::VoiceSampleCache>(*service->voice_host, std::size_t{1} << 30);
  service->player = std::make_unique<SamplePlayer>(*service->engine);
  // A plug-in named on the command line goes into slot 0. A failure ends the start, so the "ready"
  // reply can report pluginLoaded from the path alone.
  if (!plugin_path.empty()) {
    auto effect = std::make_unique<vst3::Effect>();
    if (!effect->load(plugin_path, service->error, plugin::Role::Fx) ||
        !effect->prepare_stereo(service->rate, 512, service->error, plugin::Role::Fx) ||
        !service->engine->attach_effect(0, std::move(effect)))
      return fail_start("plugin-load-failed");
  }
  // Sent before the reader starts, so no command can be answered ahead of it.
  Reply("ready")
      .boolean("audioDeviceStarted", false)
      .boolean("pluginLoaded", !plugin_path.empty())
      .boolean("sampleLoaded", !service->start_sample.empty())
      .boolean("instrumentLoaded", false)
      .u64("sampleRate", static_cast<std::uint32_t>(std::lround(service->rate)))
      .u64("lowLatencyFrames", service->engine->low_latency_frames())
      .json("slots", protocol::slots_json(*service->engine))
      .boolean("slotMove", true)
      .send();

  // The lambda captures nothing because service is static, and the object behind it is never
  // deleted, so its locks and queue stay valid for a reader that wakes up late.
  std::thread([] { service->reader(); }).detach();
  service->loop();
  // Comes before any teardown: from here on this thread alone uses the engine and its helpers.
  service->close_reader();
  service->recording_path.clear();
  service->capture.clear();
  // The engine is stopped before the voice cache and the player go, and is itself destroyed only
  // after them, since they were built on it.
  service->engine->stop();
  service->voices.reset();
  service->voice_host.reset();
  service->player.reset();
  service->start_sample.clear();
  service->engine.reset();
  if (apartment) vst3::leave_native_ui_apartment();
  return 0;
}

}  // namespace qm::rt
