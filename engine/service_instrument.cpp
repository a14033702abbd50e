#include "engine/service_instrument.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <locale>
#include <sstream>

#include "engine/effect.hpp"
#include "engine/protocol.hpp"
#include "engine/stereo_file.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/native_ui.hpp"

namespace qm::rt {
namespace {

using protocol::Reply;

bool starts_with(const std::string& line, std::string_view word) { return line.rfind(word, 0) == 0; }

std::istringstream after(const std::string& line, std::size_t offset) {
  std::istringstream in(line.substr(std::min(offset, line.size())));
  in.imbue(std::locale::classic());
  return in;
}

bool nothing_more(std::istringstream& in) {
  std::string extra;
  return !(in >> extra);
}

// The id up to the next blank, the path after it (the id may be 0).
bool id_path(const std::string& line, std::size_t offset, std::uint64_t& id, std::string& path) {
  const std::string rest = line.substr(offset);
  const std::size_t blank = rest.find(' ');
  const std::string id_text = rest.substr(0, blank);
  if (id_text.empty() || id_text[0] < '0' || id_text[0] > '9') return false;
  id = std::strtoull(id_text.c_str(), nullptr, 10);
  if (blank == std::string::npos) return false;
  path = rest.substr(blank + 1);
  return !path.empty();
}

bool one_id(const std::string& line, std::size_t offset, std::uint64_t& id) {
  auto in = after(line, offset);
  if (!(in >> id)) return false;
  if (in.peek() != std::char_traits<char>::eof()) return false;
  return id != 0;
}

std::string live_controllers_json(const midi::LiveControllers& c) {
  std::string out;
  auto add = [&](const char* name, std::int32_t v) {
    if (!out.empty()) out += ',';
    out += "\"" + std::string(name) + "\":" + std::to_string(v);
  };
  if (c.mod_wheel > 0) add("modWheel", c.mod_wheel);
  if (c.volume >= 0 && c.volume != 100) add("volume", c.volume);
  if (c.pan >= 0 && c.pan != 64) add("pan", c.pan);
  if (c.expression >= 0 && c.expression <= 126) add("expression", c.expression);
  return "{" + out + "}";
}

std::string output_buses_json(const std::vector<vst3::OutputBusInfo>& buses) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << '[';
  for (std::size_t i = 0; i < buses.size(); ++i) {
    if (i > 0) out << ',';
    out << "{\"index\":" << buses[i].index << ",\"name\":\"" << protocol::json_escape(buses[i].name)
        << "\",\"channels\":" << buses[i].channels << ",\"firstChannel\":" << buses[i].first_channel << '}';
  }
  out << ']';
  return out.str();
}

void pump_ui_for_400ms() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < end) {
    vst3::pump_native_ui();
    vst3::deliver_relay_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// --- fast commands -------------------------------------------------------------

void send_midi(InstrumentContext& c, midi::Message m, const char* type, const char* code, Reply success) {
  bool output_failed = false;
  bool ok = m.valid() && c.engine.has_instrument();
  if (ok) {
    output_failed = !c.engine.start_default_output();
    const bool sounding_note_on = (m.status & 0xf0) == 0x90 && m.data2 > 0;
    ok = !(sounding_note_on && output_failed) && c.engine.queue_instrument_midi(m);
  }
  (void)type;
  if (ok) success.send();
  else
    Reply("instrument-midi-error")
        .raw_str("code", code)
        .append(protocol::output_refusal_suffix(c.engine, output_failed))
        .send();
}

bool instrument_midi(InstrumentContext& c, const std::string& line) {
  if (starts_with(line, "instrument-note-on ")) {
    auto in = after(line, 19);
    int note = -1, velocity = -1;
    const bool parsed = (in >> note >> velocity) && nothing_more(in) && note >= 0 && note <= 127 && velocity >= 1 &&
                        velocity <= 127;
    midi::Message m{0x90, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity), 0};
    if (!parsed) m.status = 0;
    send_midi(c, m, "instrument-note-on", "note-on-failed",
              std::move(Reply("instrument-note-on").i32("note", note).i32("velocity", velocity)));
    return true;
  }
  if (starts_with(line, "instrument-note-off ")) {
    auto in = after(line, 20);
    int note = -1;
    const bool parsed = (in >> note) && nothing_more(in) && note >= 0 && note <= 127;
    midi::Message m{static_cast<std::uint8_t>(parsed ? 0x80 : 0), static_cast<std::uint8_t>(note), 0, 0};
    send_midi(c, m, "instrument-note-off", "note-off-failed",
              std::move(Reply("instrument-note-off").i32("note", note)));
    return true;
  }
  if (starts_with(line, "instrument-control-change ")) {
    auto in = after(line, 26);
    int controller = -1, value = -1;
    const bool parsed = (in >> controller >> value) && nothing_more(in) && controller >= 0 && controller <= 127 &&
                        value >= 0 && value <= 127;
    midi::Message m{static_cast<std::uint8_t>(parsed ? 0xB0 : 0), static_cast<std::uint8_t>(controller),
                    static_cast<std::uint8_t>(value), 0};
    send_midi(c, m, "instrument-control-change", "control-change-failed",
              std::move(Reply("instrument-control-change").i32("controller", controller).i32("value", value)));
    return true;
  }
  if (starts_with(line, "instrument-pitch-bend ")) {
    auto in = after(line, 22);
    int value = -1;
    const bool parsed = (in >> value) && nothing_more(in) && value >= 0 && value <= 16383;
    midi::Message m{static_cast<std::uint8_t>(parsed ? 0xE0 : 0), static_cast<std::uint8_t>(value & 0x7f),
                    static_cast<std::uint8_t>((value >> 7) & 0x7f), 0};
    send_midi(c, m, "instrument-pitch-bend", "pitch-bend-failed",
              std::move(Reply("instrument-pitch-bend").i32("value", value)));
    return true;
  }
  if (line == "instrument-panic") {
    const bool output_failed = c.engine.has_instrument() && !c.engine.start_default_output();
    if (c.engine.queue_instrument_panic()) Reply("instrument-panic").send();
    else
      Reply("instrument-midi-error")
          .raw_str("code", "panic-failed")
          .append(protocol::output_refusal_suffix(c.engine, output_failed))
          .send();
    return true;
  }
  return false;
}

// --- command-thread commands -------------------------------------------------------

void load_instrument(InstrumentContext& c, const std::string& line) {
  std::uint64_t id = 0;
  std::string path;
  bool ok = id_path(line, 16, id, path);
  if (ok) {
    auto effect = std::make_unique<vst3::Effect>();
    ok = effect->load(path, c.error, plugin::Role::Instrument) &&
         effect->prepare_stereo(c.rate, 512, c.error, plugin::Role::Instrument) &&
         c.engine.attach_instrument(std::move(effect));
  }
  if (!ok) {
    Reply("instrument-error")
        .u64("requestId", id)
        .str("detail", c.error.empty() ? "instrument attach failed" : c.error)
        .send();
    return;
  }
  pump_ui_for_400ms();
  std::string prepare_error;
  bool prepared = c.engine.prepare_instrument_offline(32, 0, 0, prepare_error);
  pump_ui_for_400ms();
  if (prepared) prepared = c.engine.prepare_instrument_offline(32, 0, 0, prepare_error);
  const InstrumentIdentity identity = c.engine.instrument_identity();
  Reply("instrument-ready")
      .u64("requestId", id)
      .str("instrumentInstanceId", identity.instance_id)
      .raw_str("instrumentGeneration", std::to_string(identity.generation))
      .boolean("prepared", prepared)
      .json("outputBuses", output_buses_json(c.engine.instrument_output_buses()))
      .send();
  c.engine.start_default_output();
}

void render_instrument(InstrumentContext& c, const std::string& line, bool aux_form) {
  auto in = after(line, aux_form ? 22 : 18);
  std::uint64_t id = 0;
  int note = 0, velocity = 0;
  std::string seconds_text, span_text, rest;
  bool parsed = static_cast<bool>(in >> id >> note >> velocity >> seconds_text >> span_text);
  if (parsed) std::getline(in, rest, '\0');
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  std::string main_path = rest, aux_path;
  if (aux_form) {
    const std::size_t tab = rest.find('\t');
    if (tab == std::string::npos) {
      parsed = false;
    } else {
      main_path = rest.substr(0, tab);
      aux_path = rest.substr(tab + 1);
      if (aux_path.find('\t') != std::string::npos || aux_path.empty()) parsed = false;
    }
  }
  double seconds = 0.0, a = 0.0, b = 0.0;
  parsed = parsed && id != 0 && !main_path.empty() && parse_plain_decimal(seconds_text, seconds) && seconds > 0.0 &&
           seconds <= 120.0 && parse_time_span(span_text, a, b) && a >= 0.0 && a <= 60.0 && b <= 60.0;
  if (!parsed) {
    Reply("instrument-render-error").u64("requestId", id).str("detail", "bad request").send();
    return;
  }
  std::vector<float> main, aux;
  std::string instance_id;
  midi::LiveControllers controllers;
  const auto hold = static_cast<std::uint32_t>(std::lround(seconds * c.rate));
  const auto release = static_cast<std::uint32_t>(std::lround(a * c.rate));
  const std::uint64_t max_tail = b > a ? static_cast<std::uint64_t>(std::llround((b - a) * c.rate)) : 0;
  bool ok = c.engine.render_instrument_offline(note, velocity, hold, release, main, c.error, &instance_id, &controllers,
                                               aux_form ? &aux : nullptr, max_tail) &&
            protocol::write_float_wav(main_path, main, c.error, c.rate) &&
            (!aux_form || protocol::write_float_wav(aux_path, aux, c.error, c.rate));
  if (!ok) {
    Reply("instrument-render-error")
        .u64("requestId", id)
        .str("instrumentInstanceId", instance_id)
        .str("detail", c.error)
        .send();
    return;
  }
  Reply done("instrument-render-done");
  done.u64("requestId", id)
      .str("instrumentInstanceId", instance_id)
      .u64("frames", main.size() / 2)
      .u64("sampleRate", static_cast<std::uint32_t>(std::lround(c.rate)))
      .u64("latencyFrames", c.engine.last_render_latency_frames());
  if (aux_form)
    done.json("aux", "{\"bus\":" + std::to_string(c.engine.instrument_aux_bus()) +
                         ",\"frames\":" + std::to_string(aux.size() / 2) + "}");
  done.json("liveControllers", live_controllers_json(controllers)).send();
}

void render_events(InstrumentContext& c, const std::string& line) {
  auto in = after(line, 25);
  std::uint64_t id = 0;
  double seconds = 0.0;
  unsigned count = 0;
  bool parsed = (in >> id >> seconds >> count) && count >= 1 && count <= 64 && std::isfinite(seconds) &&
                seconds > 0.0 && seconds <= 180.0;
  std::vector<RealtimeEngine::TimedMidi> events;
  for (unsigned i = 0; parsed && i < count; ++i) {
    double time = 0.0;
    int status = 0, d1 = 0, d2 = 0;
    parsed = (in >> time >> status >> d1 >> d2) && std::isfinite(time) && time >= 0.0 && time <= seconds &&
             status >= 0x80 && status <= 0xEF && d1 >= 0 && d1 <= 127 && d2 >= 0 && d2 <= 127;
    if (parsed)
      events.push_back({static_cast<std::uint64_t>(std::llround(time * c.rate)),
                        midi::Message{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(d1),
                                      static_cast<std::uint8_t>(d2), 0}});
  }
  std::string path;
  if (parsed) std::getline(in, path, '\0');
  if (!path.empty() && path[0] == ' ') path.erase(0, 1);
  if (!parsed || path.empty() || id == 0) {
    Reply("instrument-render-error").u64("requestId", id).str("detail", "bad request").send();
    return;
  }
  std::vector<float> samples;
  std::string instance_id;
  midi::LiveControllers controllers;
  const bool ok = c.engine.render_instrument_events(events, static_cast<std::uint64_t>(std::llround(seconds * c.rate)),
                                                    samples, c.error, &instance_id, &controllers, nullptr, 0) &&
                  protocol::write_float_wav(path, samples, c.error, c.rate);
  if (!ok) {
    Reply("instrument-render-error")
        .u64("requestId", id)
        .str("instrumentInstanceId", instance_id)
        .str("detail", c.error)
        .send();
    return;
  }
  Reply("instrument-render-done")
      .u64("requestId", id)
      .str("instrumentInstanceId", instance_id)
      .u64("frames", samples.size() / 2)
      .u64("sampleRate", static_cast<std::uint32_t>(std::lround(c.rate)))
      .u64("latencyFrames", c.engine.last_render_latency_frames())
      .json("liveControllers", live_controllers_json(controllers))
      .send();
}

void instrument_state(InstrumentContext& c, const std::string& line, bool set) {
  std::uint64_t id = 0;
  if (!set) {
    std::string bytes;
    if (!one_id(line, 21, id) || !c.engine.get_instrument_state(bytes, c.error)) {
      Reply("instrument-state-error")
          .u64("requestId", id)
          .str("detail", c.error.empty() ? "bad request" : c.error)
          .send();
      return;
    }
    Reply("instrument-state")
        .u64("requestId", id)
        .u64("bytes", bytes.size())
        .raw_str("state", protocol::base64_encode(bytes))
        .send();
    return;
  }
  auto in = after(line, 21);
  std::string word, bytes;
  const bool parsed = (in >> id >> word) && id != 0 && protocol::base64_decode(word, bytes) &&
                      c.engine.has_instrument();
  if (!parsed) {
    Reply("instrument-state-error").u64("requestId", id).str("detail", "bad request or no instrument").send();
    return;
  }
  std::unique_ptr<vst3::Effect> instrument = c.engine.take_instrument();
  bool ok = false, attached = false;
  if (instrument) {
    ok = instrument->set_state(bytes, c.error);
    attached = c.engine.attach_instrument(std::move(instrument));
  }
  if (ok && attached) Reply("instrument-state-set").u64("requestId", id).send();
  else
    Reply("instrument-state-error")
        .u64("requestId", id)
        .str("detail", c.error.empty() ? "state restore failed" : c.error)
        .send();
}

}  // namespace

bool parse_plain_decimal(const std::string& text, double& value) {
  if (text.empty() || text.size() > 32) return false;
  int dots = 0, digits = 0;
  for (char ch : text) {
    if (ch == '.') {
      if (++dots > 1) return false;
    } else if (ch >= '0' && ch <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  return static_cast<bool>(in >> value);
}

bool parse_time_span(const std::string& text, double& a, double& b) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (!parse_plain_decimal(text, a)) return false;
    b = a;
    return true;
  }
  double second = 0.0;
  if (!parse_plain_decimal(text.substr(0, colon), a) || !parse_plain_decimal(text.substr(colon + 1), second))
    return false;
  b = std::max(a, second);
  return true;
}

bool SamplePlayer::start(const std::vector<float>& sample) {
  stop();
  output_failed_ = false;
  if (sample.empty() || sample.size() % 2 != 0) return false;
  engine_.reset_after_stop();
  const std::size_t frames = sample.size() / 2;
  const std::size_t preload = std::min<std::size_t>(frames, 8192);
  for (std::size_t done = 0; done < preload;) {
    const std::size_t n = std::min<std::size_t>(512, preload - done);
    if (!engine_.enqueue(sample.data() + done * 2, static_cast<std::uint32_t>(n))) return false;
    done += n;
  }
  if (!engine_.start_default_output()) {
    output_failed_ = true;
    engine_.reset_after_stop();
    return false;
  }
  stop_flag_ = false;
  feeder_ = std::thread([this, &sample, preload, frames] {
    for (std::size_t done = preload; done < frames && !stop_flag_;) {
      const std::size_t n = std::min<std::size_t>(512, frames - done);
      if (engine_.enqueue(sample.data() + done * 2, static_cast<std::uint32_t>(n))) done += n;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  return true;
}

void SamplePlayer::stop() {
  stop_flag_ = true;
  if (feeder_.joinable()) feeder_.join();
  engine_.stop();
  engine_.reset_after_stop();
}

bool ServiceVoiceHost::load_voice_sample(const std::string& path, SampleData& data, std::string& error) {
  return audio::load_stereo_for_voice(path, rate_, data.samples, error, data.rate_factor);
}

std::uint32_t ServiceVoiceHost::engine_position(std::uint32_t position, double rate_factor, double rate) {
  if (position == 0) return 0;
  const double f = rate_factor > 0.0 && std::isfinite(rate_factor) ? rate_factor : 1.0;
  const double v = std::round(static_cast<double>(position) * (f * rate) / 48000.0);
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

bool ServiceVoiceHost::start_voice(const SampleData& data, const voice::VoiceRequest& r, bool released) {
  VoiceSettings s;
  s.note = r.note;
  s.root_key = r.root_key;
  s.velocity = r.velocity;
  s.one_shot = r.one_shot;
  s.start_frame = engine_position(r.start_frame, data.rate_factor, rate_);
  s.end_frame = engine_position(r.end_frame, data.rate_factor, rate_);
  s.loop_start = engine_position(r.loop_start, data.rate_factor, rate_);
  s.loop_end = engine_position(r.loop_end, data.rate_factor, rate_);
  s.release_seconds = r.release_seconds;
  s.group = r.group;
  s.released = released;
  s.tune_semitones = r.tune_semitones;
  s.gain = r.gain;
  s.pan = r.pan;
  s.attack_seconds = r.attack_seconds;
  s.decay_seconds = r.decay_seconds;
  s.sustain_level = r.sustain_level;
  s.voice_token = r.voice_token;
  return engine_.queue_voice(&data, s);
}

void ServiceVoiceHost::report_voice(std::uint64_t request_id, bool ok, const std::string& detail) {
  if (ok) Reply("voice-ready").u64("requestId", request_id).send();
  else Reply("voice-error").u64("requestId", request_id).str("detail", detail).send();
}

bool handle_instrument_fast(InstrumentContext& c, const std::string& line) {
  if (instrument_midi(c, line)) return true;
  if (starts_with(line, "play-voice ")) {
    auto request = voice::parse_voice_request(line);
    if (!request) {
      Reply("voice-error").u64("requestId", 0).send();
      return true;
    }
    if (!c.engine.start_default_output()) {
      Reply("voice-error")
          .u64("requestId", request->request_id)
          .str("detail", "The audio output could not be started.")
          .append(protocol::output_refusal_suffix(c.engine, true))
          .send();
      return true;
    }
    c.voices.play(std::move(*request));
    return true;
  }
  if (starts_with(line, "note-off ")) {
    auto in = after(line, 9);
    long note = -1;
    const bool parsed = static_cast<bool>(in >> note) && note >= 0 && note <= 127;
    if (parsed) c.voices.note_off(static_cast<int>(note));
    if (!parsed || !c.engine.queue_note_off(static_cast<std::int32_t>(note))) {
      Reply("error").raw_str("code", "note-off-failed").send();
      return true;
    }
    Reply("note-off").i32("note", note).send();
    return true;
  }
  if (starts_with(line, "stop-voice ")) {
    auto in = after(line, 11);
    std::uint64_t token = 0;
    float fade = 0.0f;
    if (!(in >> token >> fade) || !nothing_more(in) || token == 0 || !std::isfinite(fade) || fade < 0.0f ||
        fade > 10.0f) {
      Reply("error").raw_str("code", "voice-stop-failed").send();
      return true;
    }
    c.voices.stop_voice(token);
    const bool ok = c.engine.queue_voice_stop(token, fade);
    Reply("voice-stopped").u64("voiceToken", token).boolean("ok", ok).send();
    return true;
  }
  if (line == "all-notes-off") {
    c.voices.all_notes_off();
    c.engine.queue_all_notes_off();
    Reply("all-notes-off").send();
    return true;
  }
  if (starts_with(line, "sample-bend ")) {
    auto in = after(line, 12);
    float semitones = 0.0f;
    if (!(in >> semitones)) {
      Reply("error").raw_str("code", "sample-bend-failed").send();
      return true;
    }
    c.engine.set_sample_bend_semitones(semitones);
    Reply("sample-bend").real("semitones", semitones).send();
    return true;
  }
  return false;
}

bool handle_instrument_command(InstrumentContext& c, const std::string& line) {
  if (starts_with(line, "load-sample ")) {
    std::uint64_t id = 0;
    std::string path;
    std::vector<float> samples;
    if (id_path(line, 12, id, path) && audio::load_stereo(path, c.rate, samples, c.error)) {
      c.player.stop();
      c.start_sample = std::move(samples);
      Reply("sample-ready").u64("requestId", id).u64("frames", c.start_sample.size() / 2).send();
    } else {
      Reply("sample-error").u64("requestId", id).send();
    }
    return true;
  }
  if (line == "note-on") {
    if (c.player.start(c.start_sample)) Reply("note-on").send();
    else
      Reply("error")
          .raw_str("code", "note-on-failed")
          .append(protocol::output_refusal_suffix(c.engine, !c.start_sample.empty() && c.player.output_failed()))
          .send();
    return true;
  }
  if (line == "note-off") {
    c.player.stop();
    Reply("note-off").send();
    return true;
  }
  if (starts_with(line, "prepare-instrument ")) {
    auto in = after(line, 19);
    std::uint64_t id = 0;
    std::uint32_t blocks = 0, pace = 0, settle = 0;
    bool parsed = static_cast<bool>(in >> id >> blocks >> pace);
    if (parsed && !(in >> settle)) {
      settle = 0;
      in.clear();
    } else if (parsed) {
      parsed = nothing_more(in);
    }
    parsed = parsed && id != 0 && blocks <= 100000 && pace <= 100000 && settle <= 60000;
    if (!parsed) {
      Reply("instrument-prepare-error").u64("requestId", id).str("detail", "bad request").send();
    } else if (c.engine.prepare_instrument_offline(blocks, pace, settle, c.error)) {
      Reply("instrument-prepared").u64("requestId", id).u64("blocks", blocks).u64("paceUs", pace).send();
    } else {
      Reply("instrument-prepare-error").u64("requestId", id).str("detail", c.error).send();
    }
    return true;
  }
  if (starts_with(line, "load-instrument ")) {
    load_instrument(c, line);
    return true;
  }
  if (starts_with(line, "unload-instrument ")) {
    std::uint64_t id = 0;
    const bool ok = one_id(line, 18, id) && c.engine.detach_instrument();
    Reply(ok ? "instrument-unloaded" : "instrument-unload-error").u64("requestId", id).send();
    return true;
  }
  if (starts_with(line, "get-instrument-state ")) {
    instrument_state(c, line, false);
    return true;
  }
  if (starts_with(line, "set-instrument-state ")) {
    instrument_state(c, line, true);
    return true;
  }
  if (line == "open-instrument-editor") {
    if (c.engine.open_instrument_editor(c.error)) Reply("instrument-editor-opened").send();
    else Reply("instrument-editor-error").str("detail", c.error).send();
    return true;
  }
  if (starts_with(line, "set-instrument-aux ")) {
    auto in = after(line, 19);
    std::uint64_t id = 0;
    std::int32_t bus = 0;
    if (!(in >> id >> bus) || id == 0 || bus < -1 || bus > 127) {
      Reply("instrument-aux-error").u64("requestId", id).str("detail", "bad request").send();
    } else if (c.engine.set_instrument_aux_bus(bus, c.error)) {
      Reply("instrument-aux").u64("requestId", id).i32("bus", c.engine.instrument_aux_bus()).send();
    } else {
      Reply("instrument-aux-error")
          .u64("requestId", id)
          .i32("bus", c.engine.instrument_aux_bus())
          .str("detail", c.error)
          .send();
    }
    return true;
  }
  if (starts_with(line, "render-instrument-events ")) {
    render_events(c, line);
    return true;
  }
  if (starts_with(line, "render-instrument-aux ")) {
    render_instrument(c, line, true);
    return true;
  }
  if (starts_with(line, "render-instrument ")) {
    render_instrument(c, line, false);
    return true;
  }
  return false;
}

}  // namespace qm::rt
