#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/plugin_thread.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include "app/backend_server.hpp"
#include "common/clip_meter.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "plugins/native_host_client.hpp"
#include "plugins/plugin_load_util.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"

namespace qm::plugins {

FXRack::FXRack() : callback_gate_(std::make_shared<CallbackGate>()), plugin_thread_(std::make_shared<PluginThread>()) {
  callback_gate_->rack = this;
  for (int i = 0; i < MAX_SLOTS; ++i) {
    slots[static_cast<std::size_t>(i)] = std::make_unique<FXSlot>(i);
    slots[static_cast<std::size_t>(i)]->plugin_thread = plugin_thread_;
  }
}

template <class Work>
void FXRack::on_plugin_thread(Work&& work) {
  if (plugin_thread_->given_up()) return work();
  plugin_thread_->run(work);
}

FXRack::~FXRack() {
  std::lock_guard lock(callback_gate_->mutex);
  callback_gate_->rack = nullptr;
}

void FXRack::check_index(int slot_index) const {
  if (slot_index < 0 || slot_index >= MAX_SLOTS)
    throw SlotIndexError("slot_index out of range: " + std::to_string(slot_index));
}

FXSlot& FXRack::slot(int slot_index) {
  check_index(slot_index);
  return *slots[static_cast<std::size_t>(slot_index)];
}

std::vector<FXRack::SlotView> FXRack::snapshot() {
  std::vector<SlotView> views;
  std::lock_guard lock(state_mutex_);
  for (auto& s : slots) views.push_back({s.get(), static_cast<bool>(s->plugin), s->enabled, s->bypass, s->routing});
  return views;
}

std::vector<FXSlot*> FXRack::live_slots() {
  std::vector<FXSlot*> out;
  if (!enabled || bypass_all) return out;
  for (const auto& v : snapshot())
    if (v.loaded && v.enabled && !v.bypass) out.push_back(v.slot);
  return out;
}

std::vector<FXSlot*> FXRack::active_slots(const std::optional<std::string>& group_id) {
  std::vector<FXSlot*> group_chain, global_chain;
  if (!enabled || bypass_all) return group_chain;
  for (const auto& v : snapshot()) {
    if (!v.loaded || !v.enabled || v.bypass) continue;
    const Json type = v.routing.is_object() && v.routing.contains("type") ? v.routing["type"] : Json();
    if (type == ROUTING_GROUP) {
      const Json gid = v.routing.contains("groupId") ? v.routing["groupId"] : Json();
      if (group_id && gid.is_string() && gid.get<std::string>() == *group_id) group_chain.push_back(v.slot);
    } else {
      global_chain.push_back(v.slot);
    }
  }
  group_chain.insert(group_chain.end(), global_chain.begin(), global_chain.end());
  return group_chain;
}

bool FXRack::has_fx(const std::optional<std::string>& group_id) { return !active_slots(group_id).empty(); }
bool FXRack::has_any_fx() { return !live_slots().empty(); }

bool FXRack::has_group_routing() {
  for (const auto& v : snapshot())
    if (v.loaded && v.routing.is_object() && v.routing.value("type", Json()) == ROUTING_GROUP) return true;
  return false;
}

Json FXRack::set_routing(int slot_index, const Json& routing) {
  FXSlot& s = slot(slot_index);
  std::lock_guard lock(_lock);
  Json stored;
  {
    std::lock_guard state(state_mutex_);
    stored = s.set_routing(routing);
  }
  fx_routing_version = FX_ROUTING_SCHEMA_VERSION;
  return stored;
}

void FXRack::load_slot(int slot_index, const std::string& path) {
  FXSlot& s = slot(slot_index);
  refuse_unhostable_format(path);
  // Created on the main thread before any rack lock: a verification queued
  // ahead of it can take the render lock meanwhile.
  std::unique_ptr<HostedPlugin> instance = s.prepare_load(path);
  {
    std::lock_guard lock(_lock);
    std::lock_guard state(state_mutex_);
    s.commit_load(path, std::move(instance));
  }
  run_after_load_hook(slot_index);
}

void FXRack::run_after_load_hook(int slot_index) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = after_load_;
  }
  if (hook) hook(slot_index);
}

void FXRack::remove_slot(int slot_index) {
  FXSlot& s = slot(slot_index);
  std::lock_guard lock(_lock);
  std::lock_guard state(state_mutex_);
  s.remove();
}

void FXRack::set_bypass(int slot_index, bool bypass) {
  FXSlot& s = slot(slot_index);
  std::lock_guard state(state_mutex_);
  s.bypass = bypass;
}

void FXRack::set_enabled(int slot_index, bool enabled) {
  FXSlot& s = slot(slot_index);
  std::lock_guard state(state_mutex_);
  s.enabled = enabled;
}

Json FXRack::slot_dict(int slot_index) {
  FXSlot& s = slot(slot_index);
  std::lock_guard state(state_mutex_);
  return s.to_dict();
}

void FXRack::shutdown() {
  for (auto& s : slots) {
    try {
      s->close_editor();
    } catch (const std::exception&) {
    }
    try {
      s->disable_native_host();
    } catch (const std::exception&) {
    }
  }
}

std::vector<int> FXRack::apply_routing_migration(const Json& updates, const std::optional<Json>& version) {
  std::vector<int> changed;
  std::lock_guard lock(_lock);
  if (updates.is_array()) {
    for (const auto& record : updates) {
      if (!record.is_object()) continue;
      const Json index = record.value("slot_index", Json());
      if (!index.is_number_integer()) continue;
      const std::int64_t i = index.get<std::int64_t>();
      if (i < 0 || i >= MAX_SLOTS) continue;
      Json source = Json::object();
      source["type"] = record.value("type", Json());
      source["groupId"] = record.value("group_id", Json());
      Json stored;
      {
        std::lock_guard state(state_mutex_);
        slots[static_cast<std::size_t>(i)]->routing = normalize_routing(source);
        stored = slots[static_cast<std::size_t>(i)]->routing;
      }
      changed.push_back(static_cast<int>(i));
      const Json reason = record.value("reason", Json());
      const std::string why = reason.is_string() && !reason.get<std::string>().empty() ? reason.get<std::string>()
                                                                                       : std::string("migrated");
      qm::log_raw("[FXRack] routing migration slot " + std::to_string(i) + ": " + why + " -> " +
                  qm::value_text(stored));
    }
  }
  std::optional<std::int64_t> v;
  if (version && version->is_number())
    v = version->is_number_integer() ? version->get<std::int64_t>() : static_cast<std::int64_t>(version->get<double>());
  fx_routing_version = (v && *v != 0) ? static_cast<int>(*v) : FX_ROUTING_SCHEMA_VERSION;
  return changed;
}

std::vector<int> FXRack::prune_routing(const Json& valid_group_ids) {
  std::set<std::string> valid;
  if (valid_group_ids.is_array())
    for (const auto& id : valid_group_ids)
      if (id.is_string() && !id.get<std::string>().empty()) valid.insert(id.get<std::string>());
  std::vector<int> reset;
  std::lock_guard lock(_lock);
  std::lock_guard state(state_mutex_);
  for (auto& s : slots) {
    if (s->routing.value("type", Json()) != ROUTING_GROUP) continue;
    const Json gid = s->routing.value("groupId", Json());
    if (gid.is_string() && valid.count(gid.get<std::string>())) continue;
    s->routing = normalize_routing(nullptr);
    reset.push_back(s->index);
  }
  return reset;
}

void FXRack::set_after_load_hook(std::function<void(int)> hook) {
  std::lock_guard lock(hook_mutex_);
  after_load_ = std::move(hook);
}

// --- processing ----------------------------------------------------------------

AudioBuffer<float> FXRack::process(AudioBuffer<float> audio, int sample_rate,
                                   const std::optional<std::string>& group_id) {
  std::lock_guard lock(_lock);
  const std::vector<FXSlot*> active = active_slots(group_id);
  on_plugin_thread([&] {
    for (FXSlot* s : active) {
      s->prepare_render(sample_rate);
      audio = s->process(std::move(audio), sample_rate);
    }
  });
  return audio;
}

std::vector<std::string> FXRack::passthrough_warnings(const std::optional<std::string>& group_id) {
  std::vector<std::string> out;
  std::lock_guard lock(_lock);
  for (FXSlot* s : active_slots(group_id))
    if (s->renders_only_silence())
      out.push_back("Slot " + std::to_string(s->index) + " (" + s->plugin_name.value_or("") +
                    ") renders only silence in this process: its output is silent.");
  return out;
}

AudioBuffer<float> FXRack::process_continuous(AudioBuffer<float> audio, int sample_rate,
                                              const std::optional<std::string>& group_id) {
  std::lock_guard lock(_lock);
  const std::vector<FXSlot*> active = active_slots(group_id);
  if (active.empty()) return audio;  // no plug-in to hand the block to
  on_plugin_thread([&] { render_block_chain(audio, sample_rate, active); });
  return audio;
}

namespace {

constexpr std::size_t FLOATS_PER_LINE = 64 / sizeof(float);
constexpr std::size_t PREFETCHED_FLOATS = (16 << 10) / sizeof(float);

}  // namespace

void FXRack::render_block_chain(AudioBuffer<float>& audio, int sample_rate, const std::vector<FXSlot*>& active) {
  // A slot that renders into rows renders the block where it lies: the
  // caller's block is the only memory the render touches besides the
  // plug-ins' own, so handed to the plug-in thread it crosses between the
  // cores once each way and the thread allocates and frees nothing the
  // caller made.
  constexpr std::size_t KEPT_ROWS = 8;
  std::array<float*, KEPT_ROWS> kept{};
  std::vector<float*> more;
  // Every line of a stream's block is read and then written here: asked
  // for at once, for writing, they cross together instead of one by one as
  // the first slot reaches them, and need no second trip to be written. A
  // longer block would not stay in the core's cache meanwhile.
  const float* samples = audio.data();
  const std::size_t count = audio.channels() * audio.frames();
  if (count <= PREFETCHED_FLOATS)
    for (std::size_t i = 0; i < count; i += FLOATS_PER_LINE) __builtin_prefetch(samples + i, 1, 3);
  for (FXSlot* s : active) {
    const std::size_t channels = audio.channels();
    if (channels == 0 || !s->renders_into(channels, sample_rate)) {
      audio = s->render_continuous(std::move(audio), sample_rate);
      continue;
    }
    float** rows = kept.data();
    if (channels > KEPT_ROWS) {
      more.resize(channels);
      rows = more.data();
    }
    for (std::size_t c = 0; c < channels; ++c) rows[c] = audio.channel(c).data();
    (void)s->render_continuous_into(rows, rows, channels, audio.frames(), sample_rate);
  }
}

void FXRack::warm_live_slots(int sample_rate, int block_frames) {
  std::lock_guard lock(_lock);
  const AudioBuffer<float> silence(2, static_cast<std::size_t>(std::max(0, block_frames)), 0.0f);
  const std::vector<FXSlot*> live = live_slots();
  on_plugin_thread([&] {
    for (FXSlot* s : live) (void)s->render_continuous(silence, sample_rate);
  });
}

AudioBuffer<float> FXRack::process_with_tail(AudioBuffer<float> audio, int sample_rate, std::optional<int> tail_ms_arg,
                                             const std::optional<std::string>& group_id) {
  std::lock_guard lock(_lock);
  return _process_with_tail_locked(std::move(audio), sample_rate, tail_ms_arg, group_id);
}

void FXRack::process_with_tail_into(AudioBuffer<float> audio, int sample_rate, std::optional<int> tail_ms_arg,
                                    const std::optional<std::string>& group_id, AudioBuffer<float>& out) {
  std::lock_guard lock(_lock);
  tail_render_locked(std::move(audio), sample_rate, tail_ms_arg, group_id, out);
}

namespace {

// Zero frames appended up to `frames`, or the first `frames` kept when `cut`.
AudioBuffer<float> fit_frames(AudioBuffer<float> buffer, std::size_t frames, bool cut) {
  if (buffer.frames() > frames) {
    if (cut) buffer.keep_frames(frames);
    return buffer;
  }
  if (buffer.frames() == frames) return buffer;
  AudioBuffer<float> padded(buffer.channels(), frames, 0.0f);
  for (std::size_t c = 0; c < buffer.channels(); ++c) {
    auto src = buffer.channel(c);
    std::copy(src.begin(), src.end(), padded.channel(c).begin());
  }
  return padded;
}

}  // namespace

namespace {

// Where a tail that starts at `rows` (one pointer per channel, `frames`
// frames each) is cut: just after its last sound, so that an echo after a
// quiet gap is kept and only the silence after the last one goes.
std::size_t last_sound_end(const std::vector<const float*>& rows, std::size_t frames) {
  std::size_t end = 0;
  for (const float* row : rows)
    for (std::size_t f = frames; f > end; --f)
      if (!(std::fabs(row[f - 1]) < _SILENCE_AMP)) {  // NaN counts as sound
        end = f;
        break;
      }
  return end;
}

// The chain's tail longer than this is not followed, whatever its plug-ins
// report.
constexpr int MAX_REPORTED_TAIL_SECONDS = 60;

// Scratch pages kept between renders up to this many samples (32 MiB).
constexpr std::size_t KEPT_SCRATCH_SAMPLES = std::size_t{8} << 20;

// Removes the first `count` frames of every row, in place.
void drop_leading_frames(AudioBuffer<float>& buffer, std::size_t count) {
  if (count == 0) return;
  const std::size_t frames = buffer.frames(), channels = buffer.channels();
  const std::size_t kept = frames > count ? frames - count : 0;
  float* data = buffer.data();
  // Each row moves towards the start, never over rows still to be moved.
  for (std::size_t c = 0; c < channels; ++c)
    std::copy(data + c * frames + (frames - kept), data + (c + 1) * frames, data + c * kept);
  buffer.reshape(channels, kept);
}

}  // namespace

AudioBuffer<float> FXRack::_process_with_tail_locked(AudioBuffer<float> audio, int sample_rate,
                                                     std::optional<int> tail_ms_arg,
                                                     const std::optional<std::string>& group_id) {
  AudioBuffer<float> out;
  tail_render_locked(std::move(audio), sample_rate, tail_ms_arg, group_id, out);
  return out;
}

void FXRack::tail_render_locked(AudioBuffer<float> audio, int sample_rate, std::optional<int> tail_ms_arg,
                                const std::optional<std::string>& group_id, AudioBuffer<float>& out) {
  if (sample_rate <= 0) throw qm::ValueError("sample rate must be positive");
  const int ms = tail_ms_arg ? *tail_ms_arg : tail_ms.load();
  if (ms < 0) throw qm::ValueError("negative dimensions are not allowed");
  auto tail_samples = static_cast<std::size_t>(std::trunc(static_cast<double>(ms) / 1000.0 * sample_rate));
  const std::vector<FXSlot*> active = active_slots(group_id);
  if (active.empty()) {
    out = std::move(audio);
    return;
  }
  on_plugin_thread([&] { tail_render_chain(audio, sample_rate, ms, tail_samples, active, out); });
}

void FXRack::tail_render_chain(AudioBuffer<float>& audio, int sample_rate, int ms, std::size_t tail_samples,
                               const std::vector<FXSlot*>& active, AudioBuffer<float>& out) {
  for (FXSlot* s : active) s->prepare_render(sample_rate);
  // A tail is asked for: it runs as long as the chain reports it sounds on
  // when that is longer (an endless one reports none and gets the request).
  if (ms > 0) {
    std::size_t reported = 0;
    for (FXSlot* s : active) reported += static_cast<std::size_t>(s->tail_frames(sample_rate).value_or(0));
    tail_samples = std::max(tail_samples, std::min(reported, static_cast<std::size_t>(MAX_REPORTED_TAIL_SECONDS) *
                                                                 static_cast<std::size_t>(sample_rate)));
  }
  // The chain delays its output by the latency its plug-ins report: that
  // many frames more are rendered and the result is moved back by them, so
  // the audio lines up with its source and its end is not lost.
  std::size_t latency = 0;
  for (FXSlot* s : active) latency += static_cast<std::size_t>(s->latency_frames());
  if (latency > 0 && audio.frames() > 0) {
    AudioBuffer<float> longer(audio.channels(), audio.frames() + latency, 0.0f);
    for (std::size_t c = 0; c < audio.channels(); ++c)
      std::copy(audio.channel(c).begin(), audio.channel(c).end(), longer.channel(c).begin());
    audio = std::move(longer);
  } else {
    latency = 0;
  }
  bool into_rows = audio.channels() > 0;
  for (FXSlot* s : active) into_rows = into_rows && s->renders_into(audio.channels(), sample_rate);
  const auto render = [&](bool reset) {
    nonfinite_slot_.reset();
    if (into_rows) tail_render_into_rows(audio, sample_rate, tail_samples, active, out, reset);
    else out = buffer_tail_render(audio, sample_rate, tail_samples, active, reset);
  };
  ClipMeter input;
  for (std::size_t c = 0; c < audio.channels(); ++c) input.add(audio.channel(c).data(), audio.frames());
  input_finite_ = input.nonfinite == 0;
  // Every render starts each slot from a new, reset instance primed with
  // silence, as the engine starts its own: what an earlier render, a probe
  // or the heap left in a plug-in never reaches the file.
  for (FXSlot* s : active) s->start_render(sample_rate, audio.channels());
  render(false);
  if (nonfinite_slot_) {
    // A sample that is no number is never made one here. Plug-ins that
    // leave their memory unset may give them from whatever the heap held
    // even so, so the render is made once more from new instances, reset
    // and primed; a slot that gives one again is refused.
    const FXSlot& first = slot(*nonfinite_slot_);
    qm::log_raw("[FXRack] slot " + std::to_string(first.index) + " ('" + first.plugin_name.value_or("") +
                "') rendered samples that are not numbers; rendering again from a fresh instance");
    for (FXSlot* s : active) s->start_render(sample_rate, audio.channels());
    render(false);
    if (nonfinite_slot_) {
      const FXSlot& again = slot(*nonfinite_slot_);
      throw qm::RuntimeError("FX slot " + std::to_string(again.index) + " ('" + again.plugin_name.value_or("") +
                             "') rendered samples that are not numbers (NaN or infinity), again from a fresh, "
                             "reset instance: its render was refused.");
    }
  }
  drop_leading_frames(out, latency);
}

void FXRack::watch_output(const FXSlot& s, const float* const* rows, std::size_t channels, std::size_t frames) {
  if (!input_finite_ || nonfinite_slot_) return;
  ClipMeter meter;
  meter.add_rows(rows, channels, frames);
  if (meter.nonfinite > 0) nonfinite_slot_ = s.index;
}

// The render through the plug-ins' own buffers, for chains where some slot
// cannot render into rows the rack owns.
AudioBuffer<float> FXRack::buffer_tail_render(const AudioBuffer<float>& audio, int sample_rate,
                                              std::size_t tail_samples, const std::vector<FXSlot*>& active,
                                              bool reset) {
  const std::size_t n_ch = audio.channels();
  const std::size_t input_frames = audio.frames();
  AudioBuffer<float> buffer = audio;
  const auto watch = [&](const FXSlot& s, const AudioBuffer<float>& b) {
    std::vector<const float*> rows;
    for (std::size_t c = 0; c < b.channels(); ++c) rows.push_back(b.channel(c).data());
    watch_output(s, rows.data(), rows.size(), b.frames());
  };
  // Each render starts from cleared plug-ins: what an earlier render or a
  // probe left in a delay line never opens this one.
  for (FXSlot* s : active) {
    try {
      buffer = fit_frames(s->render_continuous(buffer, sample_rate, reset), input_frames, false);
      watch(*s, buffer);
    } catch (const std::exception& e) {
      qm::log_raw("[FXRack] tail pass-1 slot " + std::to_string(s->index) + ": " + e.what());
    }
  }
  AudioBuffer<float> tail(n_ch, tail_samples, 0.0f);
  for (FXSlot* s : active) {
    try {
      tail = fit_frames(s->render_continuous(tail, sample_rate), tail_samples, true);
      watch(*s, tail);
    } catch (const std::exception& e) {
      qm::log_raw("[FXRack] tail pass-2 slot " + std::to_string(s->index) + ": " + e.what());
    }
  }
  if (tail.channels() != buffer.channels() && tail.frames() > 0 && buffer.frames() > 0)
    throw qm::ValueError("all the input array dimensions except for the concatenation axis must match exactly");

  const std::size_t channels = std::max(buffer.channels(), tail.frames() > 0 ? tail.channels() : 0);
  const std::size_t pass1 = buffer.frames();
  // The silence is trimmed from the tail alone, so audio a slot lengthened
  // is never cut, and only the kept part of the tail is ever joined to
  // pass 1 (no full-length copy to trim).
  std::vector<const float*> tail_rows;
  for (std::size_t c = 0; c < tail.channels(); ++c) tail_rows.push_back(tail.channel(c).data());
  const std::size_t kept_tail = last_sound_end(tail_rows, tail.frames());
  if (kept_tail == 0 && buffer.channels() == channels) return buffer;
  AudioBuffer<float> combined(channels, pass1 + kept_tail, 0.0f);
  for (std::size_t c = 0; c < channels; ++c) {
    auto out = combined.channel(c);
    if (c < buffer.channels()) std::copy(buffer.channel(c).begin(), buffer.channel(c).end(), out.begin());
    if (c < tail.channels() && kept_tail > 0)
      std::copy_n(tail.channel(c).begin(), kept_tail, out.begin() + static_cast<std::ptrdiff_t>(pass1));
  }
  return combined;
}

// Every slot keeps the channel count and length: the two passes run between
// the result itself and a scratch buffer the rack keeps, so a render faults
// in the pages of its result at most (none when the caller's buffer is
// reused). The first slot of pass 1 reads the input where it lies. A slot
// that fails leaves its input where it was, as in the buffer path.
void FXRack::tail_render_into_rows(const AudioBuffer<float>& audio, int sample_rate, std::size_t tail_samples,
                                   const std::vector<FXSlot*>& active, AudioBuffer<float>& result, bool reset) {
  const std::size_t n_ch = audio.channels(), head = audio.frames(), total = head + tail_samples;
  // Every frame of the result is written below (the head by pass 1, the
  // tail by pass 2 or the silence it starts from), so what it held is moot.
  result.reshape(n_ch, total);
  if (render_scratch_.size() < n_ch * total) render_scratch_.resize(n_ch * total);
  float* const buffers[2] = {result.data(), render_scratch_.data()};
  // Each pass writes first into the buffer from which an even run of renders
  // ends in the result. The tail pass reads its silence from one kept row
  // that every channel shares, so no tail is cleared before it is rendered.
  const std::size_t first = active.size() % 2;
  if (silence_.size() < tail_samples) silence_.resize(tail_samples, 0.0f);
  std::vector<const float*> input(n_ch);
  const auto run_pass = [&](std::size_t offset, std::size_t frames, const char* pass, bool pass_reset) {
    std::size_t at = first;
    bool from_input = true;
    std::vector<const float*> in(n_ch);
    std::vector<float*> out(n_ch);
    for (FXSlot* s : active) {
      for (std::size_t c = 0; c < n_ch; ++c) {
        in[c] = from_input ? input[c] : buffers[at] + c * total + offset;
        out[c] = buffers[1 - at] + c * total + offset;
      }
      try {
        if (s->render_continuous_into(in.data(), out.data(), n_ch, frames, sample_rate, pass_reset)) {
          watch_output(*s, out.data(), n_ch, frames);
          at = 1 - at;
          from_input = false;
        }
      } catch (const std::exception& e) {
        qm::log_raw("[FXRack] tail " + std::string(pass) + " slot " + std::to_string(s->index) + ": " + e.what());
      }
    }
    for (std::size_t c = 0; c < n_ch; ++c) {
      if (from_input) std::copy_n(input[c], frames, buffers[0] + c * total + offset);
      else if (at != 0) std::copy_n(buffers[at] + c * total + offset, frames, buffers[0] + c * total + offset);
    }
  };
  for (std::size_t c = 0; c < n_ch; ++c) input[c] = audio.channel(c).data();
  // Pass 1 starts from cleared plug-ins (as in the buffer path); pass 2 is
  // the same performance's tail.
  run_pass(0, head, "pass-1", reset);
  for (std::size_t c = 0; c < n_ch; ++c) input[c] = silence_.data();
  run_pass(head, tail_samples, "pass-2", false);
  if (render_scratch_.size() > KEPT_SCRATCH_SAMPLES) std::vector<float>().swap(render_scratch_);
  if (silence_.size() > KEPT_SCRATCH_SAMPLES) std::vector<float>().swap(silence_);

  std::vector<const float*> tail_rows;
  for (std::size_t c = 0; c < n_ch; ++c) tail_rows.push_back(result.data() + c * total + head);
  result.keep_frames(head + last_sound_end(tail_rows, tail_samples));
}

// --- parameters ------------------------------------------------------------------

Json FXRack::describe_parameters(int slot_index) {
  FXSlot& s = slot(slot_index);
  std::lock_guard lock(_lock);
  return s.describe_parameters();
}

Json FXRack::verify_parameters(int slot_index, const std::optional<std::vector<std::string>>& names) {
  FXSlot& s = slot(slot_index);
  {
    std::lock_guard state(state_mutex_);
    if (!s.plugin) throw qm::RuntimeError("No FX plugin loaded in this slot.");
  }
  return run_fx_on_main_thread(
      [this, &s, names] {
        std::lock_guard lock(_lock);
        return s.verify_parameters(names);
      },
      120.0);
}

Json FXRack::set_parameter(int slot_index, const std::string& name, const Json& value) {
  FXSlot& s = slot(slot_index);
  std::lock_guard lock(_lock);
  Json result = s.set_parameter(name, value);
  ++editor_generation;
  return result;
}

bool FXRack::host_natively_if_silent(int slot_index) {
  FXSlot& s = *slots[static_cast<std::size_t>(slot_index)];
  std::string name;
  {
    std::lock_guard lock(_lock);
    if (!s.plugin || s.has_native_host() || s.editor_open()) return false;
    if (!s.renders_silence()) return false;
    name = s.plugin_name.value_or("");
  }
  const std::string prefix = "[FXRack] slot " + std::to_string(slot_index) + ": ";
  auto say = [](const std::string& line) { std::cout << line << std::endl; };
  const bool can_bridge = bridge_available() && qm::to_lower(s.plugin_path.value_or("")).ends_with(".vst3");
  if (!can_bridge && !s.native_audio_unit()) {
    say(prefix + "'" + name +
        "' renders silence and has no Audio Unit build to host it with \u2014 this insert will be mute.");
    return false;
  }
  std::pair<std::string, std::shared_ptr<NativeHostClient>> prepared;
  try {
    prepared = s.prepare_native_host();
  } catch (const std::exception& e) {
    say(prefix + "'" + name + "' renders silence and the native host could not be started (" + e.what() +
        ") \u2014 this insert will be mute.");
    return false;
  }
  auto& [path, host] = prepared;
  if (!host) return false;
  if (!s.host_renders_audio(*host)) {
    try {
      host->stop();
    } catch (const std::exception&) {
    }
    say(prefix + "'" + name + "' renders silence in the native host too \u2014 keeping the in-process instance.");
    return false;
  }
  try {
    std::lock_guard lock(_lock);
    std::lock_guard state(state_mutex_);
    s.commit_native_host(path, host);
  } catch (const std::exception& e) {
    try {
      host->stop();
    } catch (const std::exception&) {
    }
    say(prefix + "could not attach the native host: " + e.what());
    return false;
  }
  return true;
}

FXRack& get_fx_rack() {
  static std::once_flag once;
  static FXRack* rack = nullptr;
  std::call_once(once, [] {
    // Never destroyed: monitor threads and exit handlers may still reach it.
    rack = new FXRack();
    qm::app::register_exit_handler("fx_rack_shutdown", [] { rack->shutdown(); });
    rack->set_after_load_hook([](int slot_index) { rack->host_natively_if_silent(slot_index); });
  });
  return *rack;
}

}  // namespace qm::plugins
