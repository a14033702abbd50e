/*
 * Runs one slot of the FX rack: loads a plug-in, renders audio through it, saves and restores its
 * state and describes its parameters as JSON. Loading is split in two: prepare_load builds and
 * checks an instance without touching the slot, and commit_load swaps it in. Rendering goes to
 * native_host when there is one and to the in-process plugin otherwise. Two verdicts steer the
 * in-process path: _reset_refused, set once a reset fails for thread reasons, and
 * silent_in_process, taken again after a state or parameter restore. Both are cleared when another
 * plug-in is committed.
 */
#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/native_host_client.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "app/storage/plugin_path_policy.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "plugins/fx_rack/plugin_thread.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

Json fresh_routing() { return normalize_routing(nullptr); }

// The last path component; trailing separators do not count as one.
std::string last_component(const std::string& path) {
  // "/fx/Echo.vst3/" gives "Echo.vst3"; a lone "/" is kept by the loop and then yields an empty
  // string.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string without_extension(const std::string& name) {
  // The last dot counts, unless it is the leading one: "Echo.v2.vst3" gives "Echo.v2", while
  // ".vst3" stays whole.
  const auto dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

void FXSlot::log(const std::string& message) const {
  qm::log_raw("[FXRack] slot " + std::to_string(index) + ": " + message);
}

std::optional<std::string> FXSlot::group_id() const {
  if (!routing.is_object()) return std::nullopt;
  auto type = routing.find("type");
  auto group = routing.find("groupId");
  if (type == routing.end() || !type->is_string() || type->get<std::string>() != ROUTING_GROUP) return std::nullopt;
  if (group == routing.end() || !group->is_string()) return std::nullopt;
  return group->get<std::string>();
}

const Json& FXSlot::set_routing(const Json& value) {
  routing = normalize_routing(value);
  return routing;
}

// What was learned about one plug-in does not hold for the next, so load and remove both come
// through here.
void FXSlot::_clear_plugin_verdicts() {
  _reset_refused = false;
  parameter_dsp_status.clear();
  parameter_verify_failures.clear();
  set_editor_error(std::nullopt);
}

// prepare_load is const and throws before anything changes, so a load that fails there leaves the
// slot's present plug-in in place.
void FXSlot::load(const std::string& path) { commit_load(path, prepare_load(path)); }

std::unique_ptr<HostedPlugin> FXSlot::prepare_load(const std::string& path) const {
  std::optional<PluginLoadFn> load_fn = hosting_library_loader();
  if (!load_fn)
    throw qm::RuntimeError("The in-process plugin hosting library is not installed, so FX plugins cannot be loaded.");
  if (const auto reason = app::plugin_class_refusal(path)) throw qm::ValueError(*reason);
  // Just the first part of the split path is looked up on disk; the full path, class included,
  // goes to the loader.
  if (!path_exists(app::split_plugin_class(path).first)) throw qm::FileNotFoundError("Plugin file not found: " + path);

  // The instance lives on one plug-in thread from its creation to its
  // destruction (the rack's, or one of its own when the slot has none or the
  // rack's stopped answering); every call below reaches it there.
  std::shared_ptr<PluginThread> thread = plugin_thread && !plugin_thread->given_up() ? plugin_thread
                                                                                     : std::make_shared<PluginThread>();
  std::unique_ptr<HostedPlugin> instance = load_on_thread(std::move(thread), *load_fn, path);
  if (!instance) throw qm::RuntimeError("the hosting library returned no plugin for " + path);
  // The question is put to a live instance, so the check has to follow creation; the instance is
  // destroyed before the error leaves.
  if (instance->is_instrument()) {
    instance.reset();
    throw qm::ValueError("'" + last_component(path) +
                         "' is a VST instrument, not an FX plugin. Load it via the Auto-Sampler plugin selector "
                         "instead.");
  }
  return instance;
}

void FXSlot::commit_load(const std::string& path, std::unique_ptr<HostedPlugin> instance) {
  if (!instance) throw qm::RuntimeError("no plugin instance to load for " + path);
  // The old editor, host and state file go first, while the slot's fields still describe the old
  // plug-in; an empty slot has nothing to take down.
  if (plugin || native_host || editor_open()) {
    close_editor();
    disable_native_host();
    _discard_native_state_file();
  }
  _clear_plugin_verdicts();
  silent_in_process = false;
  _passthrough_reported = false;
  held_record.reset();
  std::optional<std::string> name = instance->name();
  plugin = std::move(instance);
  plugin_path = path;
  // Without a reported name the file name serves: "/fx/Echo.vst3" becomes "Echo".
  plugin_name = (name && !name->empty()) ? *name : without_extension(last_component(path));
}

void FXSlot::_discard_native_state_file() {
  try {
    std::string path = (native_state_path && !native_state_path->empty())
                           ? *native_state_path
                           : (fs::path(runtime::fx_state_dir()) / ("slot" + std::to_string(index) + ".bin")).string();
    // unlink never removes a folder, and a failure is of no consequence here.
    (void)::unlink(path.c_str());
  } catch (...) {
  }
}

void FXSlot::remove() {
  close_editor();
  disable_native_host();
  // native_state_path has to be cleared after this call, which reads it to find the file.
  _discard_native_state_file();
  native_state_path.reset();
  plugin.reset();
  plugin_path.reset();
  plugin_name.reset();
  held_record.reset();
  bypass = false;
  enabled = true;
  routing = fresh_routing();
  _clear_plugin_verdicts();
}

// --- state, snapshots, processing -----------------------------------------

std::optional<std::string> FXSlot::get_state_b64() {
  if (!plugin) return std::nullopt;
  try {
    std::string bytes = plugin->raw_state();
    if (bytes.empty()) return std::nullopt;
    return qm::base64_encode(bytes);
  } catch (const std::exception& e) {
    log(std::string("could not read plugin state: ") + e.what());
    return std::nullopt;
  }
}

void FXSlot::set_state_b64(const std::optional<std::string>& state_b64) {
  if (!plugin || !state_b64 || state_b64->empty()) return;
  try {
    // Decoding sits inside the try as well, so an error there is logged like a refusal by the
    // plug-in, and the steps below are skipped.
    plugin->set_raw_state(qm::base64_decode(*state_b64));
  } catch (const std::exception& e) {
    log(std::string("could not restore state: ") + e.what());
    return;
  }
  // Restored settings can make a silent plug-in sound or the reverse, so the verdict is taken
  // again before the bridge is synced.
  retake_silence_verdict();
  _sync_bridge_state();
}

std::optional<Json> FXSlot::parameter_snapshot() {
  // No value at all means there was nothing to ask here; an empty object means the plug-in was
  // asked and gave no readable parameter.
  if (!plugin || native_host) return std::nullopt;
  Json snapshot = Json::object();
  HostedParameterMap params;
  try {
    params = plugin->parameters();
  } catch (...) {
    params.clear();
  }
  for (const auto& [name, param] : params) {
    try {
      std::optional<ParamValue> value = plugin->get_parameter(name);
      snapshot[name] = json_safe_param_value(value ? *value : ParamValue());
    } catch (...) {
    }
  }
  return snapshot;
}

int FXSlot::apply_parameter_snapshot(const Json& snapshot) {
  if (!plugin || !snapshot.is_object()) return 0;
  HostedParameterMap params;
  try {
    params = plugin->parameters();
  } catch (...) {
    params.clear();
  }
  auto known = [&](const std::string& name) {
    for (const auto& entry : params)
      if (entry.first == name) return true;
    return false;
  };
  int refused = 0;
  for (const auto& [name, value] : snapshot.items()) {
    // Unknown names and nulls are passed over without counting as refused: of five entries with
    // one unknown, one null and one that throws, two are set and the answer is 1.
    if (!known(name) || value.is_null()) continue;
    try {
      plugin->set_parameter(name, value);
    } catch (...) {
      ++refused;
    }
  }
  if (refused > 0) log(std::to_string(refused) + " parameter(s) would not restore");
  retake_silence_verdict();
  _sync_bridge_state();
  return refused;
}

void FXSlot::note_silence() {
  // The render methods call this again and again; the latch keeps it to one log line until the
  // plug-in is heard again or replaced.
  if (!silent_in_process || native_host || _passthrough_reported) return;
  _passthrough_reported = true;
  log("'" + plugin_name.value_or("") +
      "' renders only silence in this process; its silence is what the slot gives until it sounds again.");
}

bool FXSlot::renders_only_silence() const { return plugin && silent_in_process && !native_host; }

int FXSlot::latency_frames() {
  if (!plugin || native_host) return 0;
  try {
    return std::max(0, plugin->latency_samples());
  } catch (const std::exception& e) {
    log(std::string("could not read the plug-in's latency: ") + e.what());
    return 0;
  }
}

std::optional<int> FXSlot::tail_frames(int sample_rate) {
  // No value means the tail is unknown, which is different from a tail of 0 frames.
  if (!plugin || native_host) return std::nullopt;
  try {
    return plugin->tail_samples(sample_rate);
  } catch (const std::exception& e) {
    log(std::string("could not read the plug-in's tail: ") + e.what());
    return std::nullopt;
  }
}

void FXSlot::retake_silence_verdict(int sample_rate) {
  if (!plugin || native_host) return;
  const bool was_silent = silent_in_process;
  renders_silence(sample_rate);
  if (was_silent && !silent_in_process) {
    _passthrough_reported = false;
    log("'" + plugin_name.value_or("") + "' renders audio again: it processes the audio once more.");
  }
}

void FXSlot::prepare_render(int sample_rate) {
  // A plug-in already known to sound is not probed again; one judged silent gets a new chance
  // before the render.
  if (renders_only_silence()) retake_silence_verdict(sample_rate);
}

void FXSlot::clear_after_probe(int sample_rate) {
  // The call below passes two channels of zero frames with reset on, so it renders nothing and
  // serves to clear what a probe left inside; it is pointless once resets are refused.
  if (!plugin || _reset_refused) return;
  try {
    (void)plugin->process(AudioBuffer<float>(2, 0), sample_rate, true);
  } catch (const std::exception&) {
    // The probe's own failure, if any, was reported; every render of its own
    // starts from a reset anyway.
  }
}

AudioBuffer<float> FXSlot::render_continuous(AudioBuffer<float> audio, int sample_rate, bool reset) {
  // The host's stream takes no reset flag, so reset has no effect on a natively hosted slot.
  if (native_host) return native_host->process_stream(audio, sample_rate);
  note_silence();
  if (!plugin) throw qm::RuntimeError("No FX plugin loaded in this slot.");
  // Once the plug-in has refused a reset, the caller's request is dropped and its state carries
  // on.
  return plugin->process(audio, sample_rate, reset && !_reset_refused);
}

bool FXSlot::renders_into(std::size_t channels, int sample_rate) {
  if (native_host) return false;
  if (!plugin) return false;
  try {
    // Writing into the caller's channels needs the counts to match exactly: for 2 asked and 1
    // offered the answer is false, and the buffer path has to serve.
    return plugin->render_into_channels(channels, sample_rate) == channels;
  } catch (const std::exception&) {
    return false;  // the buffer path meets the failure and reports it
  }
}

bool FXSlot::render_continuous_into(const float* const* in, float* const* out, std::size_t channels, std::size_t frames,
                                    int sample_rate, bool reset) {
  if (native_host) throw qm::RuntimeError("a natively hosted slot renders only through its host");
  note_silence();
  if (!plugin) throw qm::RuntimeError("No FX plugin loaded in this slot.");
  plugin->render_into(in, channels, out, channels, frames, sample_rate, reset && !_reset_refused);
  return true;
}

bool FXSlot::start_fresh(int sample_rate) {
  if (native_host || !plugin) return false;
  return plugin->start_fresh(sample_rate);
}

void FXSlot::start_render(int sample_rate, std::size_t channels) {
  // A natively hosted slot is started by its host, with the same routine.
  if (native_host || !plugin) return;
  // A plug-in that refused a reset skips start_fresh and goes to the zero-frame render, where the
  // reset flag is masked.
  if (!_reset_refused) {
    try {
      if (start_fresh(sample_rate)) return;
    } catch (const std::exception& e) {
      qm::log_raw("[FXRack] slot " + std::to_string(index) + " could not start fresh: " + e.what());
    }
  }
  // A library that cannot: the render starts from a reset at least.
  try {
    (void)render_continuous(AudioBuffer<float>(std::max<std::size_t>(channels, 1), 0), sample_rate, true);
  } catch (const std::exception&) {
    // the render meets the failure and reports it
  }
}

AudioBuffer<float> FXSlot::_render(const AudioBuffer<float>& audio, int sample_rate) {
  if (native_host) return native_host->process(audio, sample_rate);
  if (!plugin) throw qm::RuntimeError("No FX plugin loaded in this slot.");
  if (!_reset_refused) {
    try {
      return plugin->process(audio, sample_rate, true);
    } catch (const qm::RuntimeError& e) {
      // The refusal is recognised by its text: a message with "main thread" in it sets the latch,
      // any other runtime error goes to the caller.
      if (std::string_view(e.what()).find("main thread") == std::string_view::npos) throw;
      // Stays set until a load or remove clears the verdicts, so later renders go straight to the
      // call without reset; this block is rendered there too, after the failed try.
      _reset_refused = true;
      log("'" + plugin_name.value_or("") +
          "' cannot be reset off the main thread \xE2\x80\x94 rendering with reset=False. State carries between "
          "renders for this plugin.");
    }
  }
  return plugin->process(audio, sample_rate, false);
}

AudioBuffer<float> FXSlot::process(AudioBuffer<float> audio, int sample_rate) {
  if (!plugin || bypass || !enabled) return audio;
  note_silence();
  try {
    // _render takes the audio by reference to const, which leaves the input whole for the catch
    // below: a plug-in that throws yields the dry signal instead of breaking the chain.
    AudioBuffer<float> out = _render(audio, sample_rate);
    // Output is padded with silence to at least the input's length: 480 frames for an input of 512
    // gain 32 zero frames at the end. Longer output is left as it is.
    if (out.frames() < audio.frames()) {
      AudioBuffer<float> padded(out.channels(), audio.frames(), 0.0f);
      for (std::size_t c = 0; c < out.channels(); ++c) {
        auto src = out.channel(c);
        std::copy(src.begin(), src.end(), padded.channel(c).begin());
      }
      out = std::move(padded);
    }
    return out;
  } catch (const std::exception& e) {
    qm::log_raw("[FXRack] slot " + std::to_string(index) + " processing error: " + e.what());
    return audio;
  }
}

Json FXSlot::to_dict() const {
  Json d = Json::object();
  d["index"] = index;
  d["plugin_path"] = plugin_path ? Json(*plugin_path) : Json(nullptr);
  d["plugin_name"] = plugin_name ? Json(*plugin_name) : Json(nullptr);
  d["bypass"] = bypass;
  d["enabled"] = enabled;
  d["loaded"] = static_cast<bool>(plugin);
  d["routing"] = routing;
  d["editor_open"] = editor_open();
  const std::optional<std::string> error = editor_error();
  d["editor_error"] = error ? Json(*error) : Json(nullptr);
  // Looked up by path in the process-wide set, so a plug-in that crashed in another slot is marked
  // here too.
  d["editor_crashed"] = editor_crashed_before(plugin_path);
  d["native_host"] = static_cast<bool>(native_host);
  // A slot's output is always what its plug-in renders, silence included:
  // no slot passes its input through in its place.
  d["passes_through"] = false;
  d["editor_available"] = native_audio_unit().has_value();
  return d;
}

// --- parameter description --------------------------------------------------

namespace {

std::string label_of(const std::string& name) {
  std::string label = name;
  for (char& c : label)
    if (c == '_') c = ' ';
  return qm::strip(label);
}

std::optional<Json> choices_of(const HostedParameter& param) {
  try {
    auto values = param.valid_values();
    if (!values || values->empty()) return std::nullopt;
    bool any_text = false;
    for (const auto& v : *values) any_text = any_text || v.is_string();
    // Over 24 values with no text among them are not offered as a list and leave the parameter to
    // its range; 30 text values still are.
    if (!any_text && values->size() > 24) return std::nullopt;
    Json list = Json::array();
    for (const auto& v : *values) list.push_back(v);
    return list;
  } catch (...) {
    return std::nullopt;
  }
}

// A range end as a float; nullopt when it does not convert.
std::optional<double> as_float(const Json& v) {
  if (v.is_number() || v.is_boolean()) return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  if (v.is_string()) return qm::parse_real(v.get<std::string>());
  return std::nullopt;
}

// Sets min, max and step as far as the range allows; stops at the first
// element that does not convert.
void apply_range(const HostedParameter& param, Json& entry) {
  try {
    auto range = param.range();
    if (!range || range->empty() || range->size() < 2) return;
    const Json& lo = (*range)[0];
    const Json& hi = (*range)[1];
    if (lo.is_null() || hi.is_null()) return;
    auto low = as_float(lo);
    auto high = as_float(hi);
    if (!low || !high) return;
    // Both ends go in together or not at all, and describe_parameters relies on that when it tests
    // for "min" alone. An infinite end leaves them out, but the step may still be set.
    if (std::isfinite(*low) && std::isfinite(*high)) {
      entry["min"] = *low;
      entry["max"] = *high;
    }
    if (range->size() < 3) return;
    const Json& st = (*range)[2];
    if (st.is_null() || (st.is_number() && st.get<double>() == 0.0) || (st.is_boolean() && !st.get<bool>())) return;
    auto step = as_float(st);
    if (step && std::isfinite(*step) && *step != 0.0) entry["step"] = *step;
  } catch (...) {
  }
}

bool truth_of(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

}  // namespace

Json FXSlot::_describe_native_parameters() {
  Json out = Json::array();
  const Json records = native_host->list_parameters();
  if (!records.is_array()) return out;
  for (const auto& rec : records) {
    if (!rec.is_object()) continue;
    const Json name = rec.contains("name") ? rec["name"] : Json();
    if (name.is_null() || (name.is_string() && name.get<std::string>().empty())) continue;
    const std::string name_text = name.is_string() ? name.get<std::string>() : qm::value_text(name);
    Json entry = Json::object();
    entry["name"] = name;
    entry["label"] = qm::strip(name_text);
    entry["type"] = "float";
    // parameter_dsp_status is not consulted for parameters the host reports.
    entry["dsp"] = "unverified";
    entry["value"] = json_safe_param_value(ParamValue(rec.contains("value") ? rec["value"] : Json()));
    const Json choices = rec.contains("choices") ? rec["choices"] : Json();
    const bool has_choices = truth_of(choices);
    const bool indexed = rec.contains("indexed") && rec["indexed"].is_boolean() && rec["indexed"].get<bool>();
    // A choice needs indexed to be exactly true besides a non-empty list; a record with choices
    // but no index falls to the min and max test.
    if (indexed && has_choices && choices.is_array()) {
      entry["type"] = "choice";
      Json texts = Json::array();
      for (const auto& c : choices) texts.push_back(c.is_string() ? c.get<std::string>() : qm::value_text(c));
      entry["choices"] = texts;
    } else {
      const Json lo = rec.contains("min") ? rec["min"] : Json();
      const Json hi = rec.contains("max") ? rec["max"] : Json();
      const bool numbers = lo.is_number() && hi.is_number();
      // Bounds must be finite and in rising order: 0 to 1 makes a float, 0 to 0 becomes readonly.
      if (numbers && std::isfinite(lo.get<double>()) && std::isfinite(hi.get<double>()) &&
          hi.get<double>() > lo.get<double>()) {
        entry["min"] = lo.get<double>();
        entry["max"] = hi.get<double>();
      } else {
        entry["type"] = "readonly";
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Json FXSlot::describe_parameters() {
  Json out = Json::array();
  if (!plugin) return out;
  if (native_host && native_host->supports_parameters()) return _describe_native_parameters();
  // Not caught here: a failure to list the parameters reaches the caller, unlike in
  // parameter_snapshot.
  const HostedParameterMap params = plugin->parameters();
  for (const auto& [name, param] : params) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["label"] = label_of(name);
    entry["type"] = "float";
    auto status = parameter_dsp_status.find(name);
    entry["dsp"] = status != parameter_dsp_status.end() ? status->second : std::string("unverified");
    try {
      std::optional<ParamValue> value = plugin->get_parameter(name);
      entry["value"] = json_safe_param_value(value ? *value : ParamValue());
    } catch (...) {
      continue;
    }
    std::optional<Json> choices = param ? choices_of(*param) : std::nullopt;
    if (param) apply_range(*param, entry);
    if (choices) {
      Json safe = Json::array();
      // A choice that is not a finite number becomes text here, so the list can be written as
      // JSON; plain booleans come through unchanged, and the test for a pair of booleans below
      // relies on that.
      for (const auto& c : *choices) safe.push_back(json_safe_param_value(ParamValue(c)));
      choices = std::move(safe);
    }
    // The order matters: a boolean value wins over a list of choices, and a list wins over a
    // range.
    if (entry["value"].is_boolean()) {
      entry["type"] = "bool";
    } else if (choices && choices->size() == 2 && (*choices)[0].is_boolean() && (*choices)[1].is_boolean()) {
      entry["type"] = "bool";
      // The value may be a number here, such as 1.0, and is turned into true to match the type.
      entry["value"] = truth_of(entry["value"]);
    } else if (choices) {
      entry["type"] = "choice";
      entry["choices"] = *choices;
    } else if (!entry.contains("min")) {
      entry["type"] = "readonly";
    }
    try {
      // Entries must survive strict JSON: a float NaN or bad text is refused here.
      (void)qm::to_json_text(entry, qm::JsonStyle::Http);
    } catch (const std::exception& e) {
      // One bad entry is left out so that it does not make the whole list fail later.
      log("skipping parameter '" + name + "' (" + e.what() + ")");
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qm::plugins
