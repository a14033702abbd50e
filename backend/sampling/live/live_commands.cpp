// The live worker's command loop: one JSON command per input line, carried
// out in arrival order on the command thread. What calls the instance (a
// state read or write, a capture, an offline render) goes to the plug-in
// thread, in the same order.
#include <cmath>
#include <thread>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "sampling/engine/engine_load.hpp"
#include "sampling/engine/worker_input.hpp"
#include "sampling/live/live_engine.hpp"

namespace qm::sampling {

namespace {

using plughost::MidiMessage;

bool base64_data_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Lenient base64 of a state: characters outside the alphabet are skipped and
// padding beyond the data is ignored; data that does not form whole groups
// is an error.
std::string decode_state_text(const std::string& text) {
  std::string data;
  std::size_t pads = 0;
  for (char c : text) {
    if (base64_data_char(c)) data.push_back(c);
    else if (c == '=') ++pads;
  }
  if (data.empty()) return {};
  const std::size_t rest = data.size() % 4;
  if (rest == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data.size()) +
                     ") cannot be 1 more than a multiple of 4");
  const std::size_t needed = rest == 0 ? 0 : 4 - rest;
  if (pads < needed) throw ValueError("Incorrect padding");
  return base64_decode(data + std::string(needed, '='));
}

// Number conversion of a command value: numbers, true/false, and decimal text
// with the words for infinity and not-a-number.
double command_number(const Json& v) { return strict_real(v); }
std::int64_t command_int(const Json& v) { return strict_int(v); }

const Json& field_or(const Json& cmd, const char* key, const Json& fallback) {
  const Json* v = find_key(cmd, key);
  return v ? *v : fallback;
}

class Commands {
 public:
  explicit Commands(LiveEngine& e) : e_(e) {}

  void run(LineQueue& input) {
    while (e_.running.is_set()) {
      std::string line;
      if (!deferred_settings_.empty() && !e_.capture_busy.is_set()) {
        line = std::move(deferred_settings_);
        deferred_settings_.clear();
      } else if (!deferred_start_.empty() && !e_.capture_busy.is_set()) {
        line = std::move(deferred_start_);
        deferred_start_.clear();
      } else {
        const auto r = input.pop_for(std::chrono::milliseconds(200), line);
        if (r == LineQueue::Result::Timeout) continue;
        if (r == LineQueue::Result::End) {
          e_.plugin_state_lock.acquire();
          e_.running.clear();
          e_.plugin_state_lock.release();
          break;
        }
      }
      if (strip(line).empty()) continue;
      auto parsed = try_parse_worker_input(line);
      if (!parsed || !parsed->is_object()) continue;
      const Json* type = find_key(*parsed, "type");
      if (type == nullptr || !type->is_string()) continue;
      if (!dispatch(type->get<std::string>(), *parsed, line)) break;
    }
    e_.running.clear();
  }

 private:
  // False when the loop ends.
  bool dispatch(const std::string& t, const Json& cmd, const std::string& raw) {
    // Each branch answers a value it cannot read the way its command is
    // answered on failure where it has one; the others drop the command with
    // a log line on standard error, and the loop goes on.
    try {
      if (t == "cancel_render") cancel_render();
      else if (t == "note_on") note_on(cmd);
      else if (t == "note_off") note_off(cmd);
      else if (t == "note_retrigger") note_retrigger(cmd);
      else if (t == "control_change") control_change(cmd);
      else if (t == "open_editor") e_.request_editor_open();
      else if (t == "set_gain") set_gain(cmd);
      else if (t == "set_state") set_state(cmd);
      else if (t == "get_state") get_state(cmd);
      else if (t == "get_callback_error") get_callback_error();
      else if (t == "panic") panic();
      else if (t == "keyswitch_hold") keyswitch_hold(cmd);
      else if (t == "set_monitor_enabled") set_monitor_enabled(cmd);
      else if (t == "set_tempo") set_tempo(cmd);
      else if (t == "start_capture") start_capture(cmd, raw);
      else if (t == "offline_render_live_current_state" || t == "offline_render") offline_render(cmd, raw);
      else if (t == "suspend_stream") suspend_stream();
      else if (t == "resume_stream") resume_stream(cmd);
      else if (t == "reset_underruns") reset_underruns();
      else if (t == "change_settings") change_settings(cmd, raw);
      else if (t == "shutdown") {
        shutdown();
        return false;
      }
    } catch (const std::exception& ex) {
      log_raw("[WORKER] command " + quoted(t) + " ignored: " + ex.what(), LogStream::Err);
    }
    return true;
  }

  void queue(const MidiMessage& m) {
    if (!e_.midi_queue.push(m)) log_raw("[WORKER] MIDI queue full; message dropped", LogStream::Err);
  }

  static void require_midi(std::int64_t v, const char* what) {
    if (v < 0 || v > 127) throw ValueError(std::string(what) + " " + std::to_string(v) + " is outside 0..127");
  }

  void press_hold_notes() {
    for (int n : keyswitch_hold_live_) queue(MidiMessage::note_on(0, n, 100));
  }

  void note_on(const Json& cmd) {
    const auto note = command_int(field_or(cmd, "note", 60));
    const auto velocity = command_int(field_or(cmd, "velocity", 100));
    require_midi(note, "note");
    require_midi(velocity, "velocity");
    e_.resume_stream_if_suspended();
    press_hold_notes();
    queue(MidiMessage::note_on(0, static_cast<int>(note), static_cast<int>(velocity)));
  }

  void note_off(const Json& cmd) {
    const auto note = command_int(field_or(cmd, "note", 60));
    require_midi(note, "note");
    queue(MidiMessage::note_off(0, static_cast<int>(note), 0));
  }

  void note_retrigger(const Json& cmd) {
    const auto note = command_int(field_or(cmd, "note", 60));
    const auto velocity = command_int(field_or(cmd, "velocity", 100));
    require_midi(note, "note");
    require_midi(velocity, "velocity");
    std::optional<std::int64_t> off;
    if (const Json* o = find_key(cmd, "off_note"); o && !o->is_null()) {
      off = command_int(*o);
      require_midi(*off, "off_note");
    }
    e_.resume_stream_if_suspended();
    if (off) queue(MidiMessage::note_off(0, static_cast<int>(*off), 0));
    press_hold_notes();
    queue(MidiMessage::note_on(0, static_cast<int>(note), static_cast<int>(velocity)));
  }

  void control_change(const Json& cmd) {
    Json ack = LiveEngine::event("control_change_ack");
    try {
      const auto control = command_int(field_or(cmd, "control", 0));
      const auto value = command_int(field_or(cmd, "value", 0));
      const auto channel = command_int(field_or(cmd, "channel", 0));
      queue(MidiMessage::control_change(static_cast<int>(std::clamp<std::int64_t>(channel, 0, 15)),
                                        static_cast<int>(std::clamp<std::int64_t>(control, 0, 127)),
                                        static_cast<int>(std::clamp<std::int64_t>(value, 0, 127))));
      ack["control"] = control;
      ack["value"] = value;
      ack["channel"] = channel;
      ack["sent"] = true;
    } catch (const std::exception& ex) {
      ack["sent"] = false;
      ack["error"] = ex.what();
    }
    e_.emit(ack);
  }

  void queue_reset_controllers() {
    e_.midi_queue.drain();
    for (int ch = 0; ch < 16; ++ch)
      for (int cc : {64, 120, 123}) queue(MidiMessage::control_change(ch, cc, 0));
  }

  void panic() {
    e_.last_reset_error.set("");
    queue_reset_controllers();
    press_hold_notes();
    Json done = LiveEngine::event("panic_done");
    done["reset_error"] = e_.last_reset_error.get();
    e_.emit(done);
  }

  void keyswitch_hold(const Json& cmd) {
    std::vector<int> next;
    const Json* notes = find_key(cmd, "notes");
    if (truthy(notes)) {
      if (!is_integer_list(*notes)) throw TypeError("notes must be a list");
      const std::size_t count = integer_list_size(*notes);
      for (std::size_t i = 0; i < count; ++i) {
        try {
          const auto v = command_int(integer_list_item(*notes, i));
          if (v >= 0 && v <= 127) next.push_back(static_cast<int>(v));
        } catch (const std::exception&) {
        }
      }
    }
    for (int old : keyswitch_hold_live_)
      if (std::find(next.begin(), next.end(), old) == next.end()) queue(MidiMessage::note_off(0, old, 0));
    keyswitch_hold_live_ = next;
    if (!next.empty()) {
      e_.resume_stream_if_suspended();
      press_hold_notes();
    }
    Json ack = LiveEngine::event("keyswitch_hold_ack");
    ack["notes"] = keyswitch_hold_live_;
    e_.emit(ack);
  }

  void set_gain(const Json& cmd) {
    double v = command_number(field_or(cmd, "gain_db", 0.0));
    // A value that is not a finite number changes nothing: taken as it
    // comes it would turn the output up to the maximum.
    if (std::isfinite(v)) e_.gain_db.store(std::max(-48.0, std::min(12.0, v)));
    Json ev = LiveEngine::event("gain");
    ev["gain_db"] = e_.gain_db.load();
    e_.emit(ev);
  }

  void set_monitor_enabled(const Json& cmd) {
    const Json enabled = field_or(cmd, "enabled", true);
    const bool on = truthy(enabled);
    e_.monitor_enabled.store(on);
    if (!on) queue_reset_controllers();
    Json ev = LiveEngine::event("monitor_status");
    ev["enabled"] = enabled;
    e_.emit(ev);
  }

  void set_tempo(const Json& cmd) {
    const double v = command_number(field_or(cmd, "tempo", 120.0));
    if (std::isfinite(v)) {
      e_.tempo.store(v);
      // The parameter is the instance's: its thread sets it, after what it
      // has to do before.
      e_.post_plugin_task([&e = e_, v] {
        try {
          e.write_tempo_parameter(v);
        } catch (const std::exception& ex) {
          log_raw(std::string("[SET TEMPO] Exception: ") + ex.what(), LogStream::Err);
        }
      });
    }
    Json ev = LiveEngine::event("tempo_status");
    ev["tempo"] = e_.tempo.load();
    e_.emit(ev);
  }

  void get_callback_error() {
    Json ev = LiveEngine::event("callback_error");
    ev["error"] = e_.last_callback_error.get();
    e_.emit(ev);
  }

  // The state goes in on the plug-in thread, after what waits there: every
  // read and write of the instance's state is in that one order, so no lock
  // is taken (a run holds the state lock on that thread, and a lock taken
  // here for a task queued behind it would never be let go). The command
  // thread goes on meanwhile: a cancel still reaches a run.
  void set_state(const Json& cmd) {
    const auto failed = [&e = e_](const std::exception& ex) {
      Json ev = LiveEngine::event("state_restore_error");
      ev["error"] = std::string("Failed to restore plugin state: ") + ex.what();
      e.emit(ev);
    };
    std::string wanted;
    try {
      const Json* raw = find_key(cmd, "raw_state");
      std::string text;
      if (truthy(raw)) {
        if (!raw->is_string()) throw TypeError("raw_state must be base64 text");
        text = raw->get<std::string>();
      }
      wanted = decode_state_text(text);
    } catch (const std::exception& ex) {
      failed(ex);
      return;
    }
    try {
      e_.post_plugin_task([&e = e_, wanted = std::move(wanted), failed] {
        try {
          Json ev = LiveEngine::event("state_restored");
          if (wanted.empty()) {
            ev["restored"] = false;
            ev["reason"] = "no state supplied";
          } else {
            // Applied even when it equals the current state: plug-ins that
            // recompute on a state restore would keep their start-up values.
            // Told before and after: blocks heard while the state goes in
            // are not the new state's silence either.
            e.note_state_written();
            e.plugin.set_raw_state(wanted);
            e.note_state_written();
            ev["restored"] = true;
            ev["state_size"] = wanted.size();
          }
          e.emit(ev);
        } catch (const std::exception& ex) {
          failed(ex);
        }
      });
    } catch (const std::exception& ex) {
      failed(ex);
    }
  }

  // The answer carries the request's id back, so the backend can tell it
  // from the late answer to an earlier request. Read on the plug-in thread,
  // in the order of the writes.
  void get_state(const Json& cmd) {
    const Json* asked = find_key(cmd, "request_id");
    const Json request_id = asked != nullptr ? *asked : Json();
    const auto tagged = [request_id](Json ev) {
      if (!request_id.is_null()) ev["request_id"] = request_id;
      return ev;
    };
    const auto failed = [&e = e_, tagged](const std::exception& ex) {
      Json ev = tagged(LiveEngine::event("state_error"));
      ev["error"] = std::string("Failed to get plugin raw state: ") + ex.what();
      e.emit(ev);
    };
    try {
      e_.post_plugin_task([&e = e_, tagged, failed] {
        try {
          const std::string raw = e.plugin.raw_state();
          Json ev = tagged(LiveEngine::event("state"));
          ev["raw_state"] = base64_encode(raw);
          ev["state_size"] = raw.size();
          ev["initial_state_hash"] = e.initial_state_hash();
          ev["current_state_hash"] = sha256_hex(raw);
          ev["plugin_name"] = e.plugin_display_name;
          ev["instance_id"] = e.plugin_instance_id;
          e.emit(ev);
        } catch (const std::exception& ex) {
          failed(ex);
        }
      });
    } catch (const std::exception& ex) {
      failed(ex);
    }
  }

  void cancel_render() {
    e_.cancel_render.set();
    deferred_start_.clear();
    Json ev = LiveEngine::event("log");
    ev["message"] = "[CREATE SAMPLES] cancel requested";
    e_.emit(ev);
  }

  // A start that arrives after the running job told its outcome belongs to
  // the next run the client asked for: it waits for the job's last steps
  // (stream restart, test note) rather than failing. One start waits at most.
  bool defer_start(const std::string& raw) {
    if (!e_.capture_busy.is_set() || !e_.job_reported_end.is_set() || !deferred_start_.empty()) return false;
    deferred_start_ = raw;
    Json ev = LiveEngine::event("log");
    ev["message"] = "[WORKER] start waits for the previous job to release the instance";
    e_.emit(ev);
    return true;
  }

  void start_capture(const Json& cmd, const std::string& raw) {
    if (defer_start(raw)) return;
    if (e_.capture_busy.is_set()) {
      Json ev = LiveEngine::event("capture_error");
      ev["error"] = "A capture is already running.";
      e_.emit(ev);
      return;
    }
    e_.user_suspended.clear();
    const Json* plan = find_key(cmd, "plan");
    // A run thread handed no plan record would have nothing to read.
    if (plan != nullptr && !plan->is_object()) {
      Json ev = LiveEngine::event("capture_error");
      ev["error"] = "Capture plan is missing.";
      e_.emit(ev);
      return;
    }
    e_.start_render_thread(e_.run_capture, plan ? *plan : Json::object(), "capture");
  }

  void offline_render(const Json& cmd, const std::string& raw) {
    if (defer_start(raw)) return;
    if (e_.capture_busy.is_set()) {
      Json ev = LiveEngine::event("capture_error");
      ev["error"] = "A capture/render is already running.";
      e_.emit(ev);
      return;
    }
    e_.user_suspended.clear();
    const Json* plan = first_truthy(cmd, {"plan", "payload"});
    e_.start_render_thread(e_.run_offline_render, plan ? *plan : Json::object(), "render");
  }

  void suspend_stream() {
    e_.plugin_state_lock.acquire();
    if (e_.capture_busy.is_set()) {
      Json ev = LiveEngine::event("stream_suspend_skipped");
      ev["reason"] = "capture running";
      e_.emit(ev);
      e_.plugin_state_lock.release();
      return;
    }
    e_.user_suspended.set();
    {
      std::lock_guard lock(e_.stream_lock);
      e_.stop_stream_locked();
    }
    e_.midi_queue.drain();
    e_.emit(LiveEngine::event("stream_suspended"));
    e_.plugin_state_lock.release();
  }

  // The device setting of a resume or settings change.
  void apply_output_device(const Json& value) {
    std::string name;
    if (value.is_string()) name = strip(value.get<std::string>());
    else if (!value.is_null()) throw TypeError("output_device must be text or null");
    e_.set_output_device_name(name);
    e_.set_selected_output_index(e_.resolve_output_device(name));
  }

  void store_latency(const Json& lat) { e_.set_latency(lat); }

  void resume_stream(const Json& cmd) {
    e_.plugin_state_lock.acquire();
    try {
      if (const Json* v = find_key(cmd, "sample_rate")) e_.set_sample_rate(static_cast<int>(checked_int(*v)));
      if (const Json* v = find_key(cmd, "blocksize")) e_.set_blocksize(static_cast<int>(checked_int(*v)));
      if (const Json* v = find_key(cmd, "latency"); truthy(v)) store_latency(*v);
      if (const Json* v = find_key(cmd, "output_device")) apply_output_device(*v);
    } catch (const std::exception& ex) {
      Json ev = LiveEngine::event("log");
      ev["message"] = std::string("[RESUME] bad settings ignored: ") + ex.what();
      e_.emit(ev);
    }
    e_.user_suspended.clear();
    bool ok = true;
    {
      std::lock_guard lock(e_.stream_lock);
      if (!e_.stream_exists() && !e_.capture_busy.is_set())
        ok = e_.do_start_stream(e_.sample_rate(), e_.blocksize(), e_.latency());
    }
    Json ev = LiveEngine::event("stream_resumed");
    ev["ok"] = ok;
    ev["sample_rate"] = e_.sample_rate();
    ev["blocksize"] = e_.blocksize();
    e_.emit(ev);
    e_.plugin_state_lock.release();
  }

  // An integer setting for the stream: a stream needs a positive whole
  // number that fits.
  static std::int64_t checked_int(const Json& v) {
    const auto n = command_int(v);
    if (n <= 0 || n > 1'000'000) throw ValueError("invalid literal for a stream setting: " + value_repr(v));
    return n;
  }

  void change_settings(const Json& cmd, const std::string& raw) {
    e_.plugin_state_lock.acquire();
    try {
      const Json* r = find_key(cmd, "sample_rate");
      const Json* b = find_key(cmd, "blocksize");
      const int rate = r ? static_cast<int>(checked_int(*r)) : e_.sample_rate();
      const int block = b ? static_cast<int>(checked_int(*b)) : e_.blocksize();
      const Json* l = find_key(cmd, "latency");
      const Json lat = l ? *l : e_.latency();
      if (const Json* d = find_key(cmd, "output_device")) apply_output_device(*d);
      std::lock_guard lock(e_.stream_lock);
      if (e_.capture_busy.is_set()) {
        if (!e_.stream_exists()) {
          e_.set_sample_rate(rate);
          e_.set_blocksize(block);
          store_latency(lat);
          deferred_settings_.clear();
        } else {
          deferred_settings_ = raw;
        }
        Json ev = LiveEngine::event("log");
        ev["message"] = "[STREAM] change_settings deferred while a capture/render owns the stream (" +
                        std::to_string(rate) + " Hz / " + std::to_string(block) + ")";
        e_.emit(ev);
      } else {
        e_.stop_stream_locked();
        if (e_.do_start_stream(rate, block, lat)) {
          e_.set_sample_rate(rate);
          e_.set_blocksize(block);
          store_latency(lat);
          Json ev = LiveEngine::event("stream_restarted");
          ev["sample_rate"] = rate;
          ev["blocksize"] = block;
          ev["latency"] = lat;
          e_.emit(ev);
        }
      }
    } catch (...) {
      e_.plugin_state_lock.release();
      throw;
    }
    e_.plugin_state_lock.release();
  }

  void reset_underruns() {
    e_.underruns.store(0);
    e_.emit(LiveEngine::event("underruns_reset"));
  }

  void shutdown() {
    e_.plugin_state_lock.acquire();
    e_.running.clear();
    (void)e_.offer_editor_request("shutdown");
    e_.plugin_state_lock.release();
  }

  LiveEngine& e_;
  std::string deferred_settings_;
  std::string deferred_start_;
  std::vector<int> keyswitch_hold_live_;
};

}  // namespace

void LiveEngine::command_loop(LineQueue& input) { Commands(*this).run(input); }

}  // namespace qm::sampling
