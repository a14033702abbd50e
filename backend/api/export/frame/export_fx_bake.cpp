// The FX bake of export regions and its drum-kit and warning companions.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "model/sf2_region.hpp"

namespace qm::api {

namespace {

// Guards both the rack pointer and the baked-output test. It is held only while they are copied or
// replaced, not during a render.
std::mutex g_rack_mutex;
std::shared_ptr<ExportFxRack> g_rack;
std::function<bool(const fs::path&)> g_baked_output_test;

// Numbers cut toward zero, decimal integer text parsed; anything else fails.
std::int64_t whole(const Json& value, std::string_view key) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined. The throw
    // reaches the per-region catch of bake_fx_for_export when a trim or loop field is at fault.
    if (!std::isfinite(v)) throw qm::ValueError("cannot convert float " + qm::value_text(value) + " to integer");
    return static_cast<std::int64_t>(std::trunc(v));
  }
  if (value.is_string()) {
    if (auto parsed = qm::parse_int(value.get<std::string>())) return *parsed;
  }
  throw qm::ValueError("invalid " + std::string(key) + ": " + qm::value_repr(value));
}

// Decibels to a linear factor: 6 dB gives about 1.995. Anything within 1e-06 of 0 dB gives exactly
// 1.0, which the `== 1.0` tests for "no gain" in this file depend on.
double gain_of(double db) { return std::fabs(db) > 1e-06 ? std::pow(10.0, db / 20.0) : 1.0; }

using RenderKey = std::tuple<std::string, std::string, std::int64_t, std::int64_t, bool, bool, double>;

// The settings and running state of one bake. The rack and the report are references, so the
// context must not outlive the call that owns them.
struct BakeContext {
  ExportFxRack& rack;
  bool fx_applies;
  double gain;
  double input_gain;
  fs::path tmp_dir;
  std::string log_tag;
  bool lossless;
  // Finished renders of this bake only, keyed by source, group, trim, loop state, chain use and
  // gain. A new setting that changes the sound must join the key, or regions would share a wrong
  // file.
  std::map<RenderKey, fs::path> cache;
  Json& report;
};

// Copies the half-open range start to end of each channel. The caller must keep 0 <= start <= end
// <= frames, as fx_export_trim does; nothing is checked here.
AudioBuffer<double> frame_span(const AudioBuffer<double>& audio, std::int64_t start, std::int64_t end) {
  AudioBuffer<double> out(audio.channels(), static_cast<std::size_t>(end - start));
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    auto src = audio.channel(c);
    std::copy(src.begin() + start, src.begin() + end, out.channel(c).begin());
  }
  return out;
}

AudioBuffer<double> first_frames(const AudioBuffer<double>& audio, std::size_t frames) {
  if (audio.frames() <= frames) return audio;
  return frame_span(audio, 0, static_cast<std::int64_t>(frames));
}

// Applies the region gain in 32-bit float; a render pushed past full scale is
// brought back to it with a warning. The unity path is checked as well, so a
// chain that overshoots never reaches the integer writer to be clipped there.
void apply_gain(AudioBuffer<double>& audio, double region_gain, const fs::path& source, Json& warnings) {
  const float factor = static_cast<float>(region_gain);
  double peak = 0.0;
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    for (double& v : audio.channel(c)) {
      // At unity the samples are left as they are, without the rounding to float.
      if (region_gain != 1.0) v = static_cast<double>(static_cast<float>(v) * factor);
      // Samples that are not finite stay out of the peak: an infinite peak would divide every
      // finite sample down to 0.
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
  }
  // Exactly full scale passes unchanged. A peak of 2.0 halves the whole render, in all channels
  // alike, and is reported as 6.0 dB over.
  if (peak <= 1.0) return;
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    for (double& v : audio.channel(c)) v = static_cast<double>(static_cast<float>(v / peak));
  }
  warnings.push_back(fmt::format("{}: Output Gain would clip ({:.1f} dB over) — limited to full scale",
                                 source.filename().string(), 20.0 * std::log10(peak)));
}

// The sample array is frames by channels, hence the interleaved copy. The empty region list is
// enough because the writer consults regions only when it reduces to 16 bits, and this writes
// float or 24-bit.
void write_render(const fs::path& path, const AudioBuffer<double>& audio, double rate, bool lossless) {
  model::SampleArray<double> frames;
  frames.shape = {audio.frames(), audio.channels()};
  frames.data = audio.interleaved();
  write_wav_dithered(path, frames, rate, lossless ? "FLOAT" : "PCM_24", Json::array());
}

// Moves the loop points with the file's start when the trim is baked in.
void rebase_loop(Json& region, std::int64_t start) {
  if (start == 0) return;
  for (const char* key : {"loop_start", "loop_end"}) {
    if (!region.contains(key) || region[key].is_null()) continue;
    // With a start of 1000, a loop point at 1500 moves to 500, and one at 400 stops at 0 instead
    // of going negative.
    region[key] = std::max<std::int64_t>(0, whole(region[key], key) - start);
  }
}

// Gives one region its rendered file: it settles the gain and trim, reuses or makes a render, then
// points the record at it. It may throw midway, so the caller passes a scratch copy of the record.
void bake_region(BakeContext& ctx, Json& copy, std::size_t index, const fs::path& source) {
  const Json group_id = fx_export_group_id(copy);
  const bool chain = ctx.fx_applies && ctx.rack.has_fx(group_id);
  // A source that the installed test names as baked output gets the output gain without the input
  // gain.
  const double region_gain = ctx.gain * (is_baked_output(source) ? 1.0 : ctx.input_gain);
  // With no effect and no gain the region keeps its own file and gets no fxBaked mark.
  if (!chain && region_gain == 1.0) return;

  // The file is decoded even when a cached render follows, because the trim in the key depends on
  // its frame count.
  auto [audio, rate] = model::load_audio_as_channel_first(source);
  const auto frames = static_cast<std::int64_t>(audio.frames());
  const auto [start, end] = fx_export_trim(copy, frames);
  const bool looped = fx_export_is_looped(copy);
  std::error_code ec;
  // Links and different spellings of one path resolve to the same key, so they share a render. If
  // resolving fails, the absolute path stands in.
  const fs::path real = fs::canonical(source, ec);
  const RenderKey key{(ec ? fs::absolute(source) : real).string(),
                      group_id.is_null() ? "" : qm::value_text(group_id),
                      start,
                      end,
                      looped,
                      chain,
                      region_gain};
  fs::path baked;
  if (auto hit = ctx.cache.find(key); hit != ctx.cache.end()) {
    baked = hit->second;
    ctx.report["reused"] = ctx.report["reused"].get<std::int64_t>() + 1;
  } else {
    AudioBuffer<double> render;
    if (chain && looped) {
      // A looped region is rendered whole and cut back to the source length, so its loop points
      // and trim fields still name the same frames in the new file.
      render = first_frames(ctx.rack.process(audio, rate, group_id), audio.frames());
    } else if (chain) {
      // Without a loop only the trimmed part enters the chain, and the tail lets the effects ring
      // out after its end.
      render = ctx.rack.process_with_tail(frame_span(audio, start, end), rate, group_id, ctx.rack.tail_ms());
    } else {
      // Gain alone adds no tail; the trim is still cut in unless the region loops.
      render = looped ? audio : frame_span(audio, start, end);
    }
    // A slot's silence is worth a warning only when the whole render, tail
    // included, is silent: a long delay sounds only after the probe.
    const auto silent = [](const AudioBuffer<double>& a) {
      const double* p = a.data();
      for (std::size_t i = 0, n = a.channels() * a.frames(); i < n; ++i)
        if (p[i] != 0.0) return false;  // NaN counts as sound
      return true;
    };
    // Tested before the gain, so this judges what the chain itself returned.
    if (chain && silent(render)) {
      Json& warnings = ctx.report["warnings"];
      // Several renders can use the same group, so a warning already in the report is not added
      // again.
      for (const std::string& w : ctx.rack.passthrough_warnings(group_id))
        if (std::find(warnings.begin(), warnings.end(), Json(w)) == warnings.end()) warnings.push_back(w);
    }
    apply_gain(render, region_gain, source, ctx.report["warnings"]);
    // The region index keeps equal file names from different folders apart: kick.wav at index 3
    // becomes kick__fx0003.wav.
    baked = ctx.tmp_dir / fmt::format("{}__fx{:04d}.wav", source.stem().string(), index);
    write_render(baked, render, rate, ctx.lossless);
    // Stored only after the write succeeded, so a failed write leaves no entry for a later region
    // to pick up.
    ctx.cache.emplace(key, baked);
    ctx.report["baked"] = ctx.report["baked"].get<std::int64_t>() + 1;
  }
  // A source recorded by an earlier step stays; otherwise this is the last chance to note it
  // before absolute_path is replaced.
  if (!qm::truthy(model::entry(copy, "export_source_path"))) copy["export_source_path"] = source.string();
  copy["absolute_path"] = baked.string();
  copy["fxBaked"] = true;
  // The file now begins at the trim start, so the loop points shift and the trim fields are reset.
  // Left alone, they would trim the render a second time. A looped region keeps them, as its file
  // was not cut.
  if (!looped) {
    rebase_loop(copy, start);
    apply_fx_baked_trim(copy);
  }
}

}  // namespace

// Runs the double-precision version and converts on the way in and out, so an override of
// process_with_tail, if virtual, is not needed twice.
AudioBuffer<float> ExportFxRack::process_with_tail_float(AudioBuffer<float> audio, double sample_rate,
                                                         const Json& group_id, double tail_ms) {
  return converted<float>(process_with_tail(converted<double>(audio), sample_rate, group_id, tail_ms));
}

Json ExportFxRack::to_dict() const {
  Json slots = Json::array();
  for (int i = 0; i < 8; ++i) {
    slots.push_back(Json{{"index", i},
                         {"plugin_path", nullptr},
                         {"plugin_name", nullptr},
                         {"bypass", false},
                         {"enabled", true},
                         {"loaded", false},
                         {"routing", Json{{"type", "all"}, {"groupId", nullptr}}},
                         {"editor_open", false},
                         {"editor_error", nullptr},
                         {"editor_crashed", false},
                         {"native_host", false},
                         {"editor_available", false}});
  }
  // The tail length loses its fraction here: 1500.7 ms is reported as 1500.
  return Json{{"enabled", enabled()},
              {"bypass_all", bypass_all()},
              {"tail_ms", static_cast<std::int64_t>(tail_ms())},
              {"export_with_fx", export_with_fx()},
              {"output_gain_db", output_gain_db()},
              {"input_gain_db", input_gain_db()},
              {"fxRoutingVersion", 2},
              {"editorGeneration", 0},
              {"slots", std::move(slots)}};
}

std::vector<std::string> ExportFxRack::restore(const Json& data) {
  std::vector<std::string> errors;
  const Json* slots = find_key(data, "slots");
  if (slots == nullptr || !slots->is_array()) return errors;
  // Reads at most eight entries, the number to_dict writes. A slot without a plugin path adds no
  // message.
  for (std::size_t i = 0; i < slots->size() && i < 8; ++i) {
    const Json* path = find_key((*slots)[i], "plugin_path");
    if (!truthy(path)) continue;
    const std::string name = path->is_string() ? fs::path(path->get<std::string>()).filename().string() : "?";
    errors.push_back("Slot " + std::to_string(i) + " (" + name + "): effect rack not available yet");
  }
  return errors;
}

// Creates a default rack on first use. The caller shares ownership, so a rack replaced by
// set_fx_rack during an export lives until that export lets go of it.
std::shared_ptr<ExportFxRack> get_fx_rack() {
  std::lock_guard lock(g_rack_mutex);
  if (!g_rack) g_rack = std::make_shared<ExportFxRack>();
  return g_rack;
}

// Passing a null pointer drops the current rack, and the next get_fx_rack makes a new default one.
void set_fx_rack(std::shared_ptr<ExportFxRack> rack) {
  std::lock_guard lock(g_rack_mutex);
  g_rack = std::move(rack);
}

bool is_baked_output(const fs::path& path) {
  // The test is copied under the lock and called after it is released. It may then call functions
  // here that take the same mutex, which would deadlock otherwise.
  std::function<bool(const fs::path&)> test;
  {
    std::lock_guard lock(g_rack_mutex);
    test = g_baked_output_test;
  }
  // Until a test is installed no file counts as baked output, so the input gain applies to all
  // sources.
  return test ? test(path) : false;
}

void set_baked_output_test(std::function<bool(const fs::path&)> test) {
  std::lock_guard lock(g_rack_mutex);
  g_baked_output_test = std::move(test);
}

// The trim fields of a region whose file is already cut: starts at 0 and ends null, which
// fx_export_trim reads as the whole file. Built once, on first use.
const Json& fx_baked_trim() {
  static const Json trim = [] {
    Json t = Json::object();
    for (const char* key : {"sampleStart", "trimStart", "start", "offset", "sample_start"}) t[key] = 0;
    for (const char* key : {"sampleEnd", "trimEnd", "end"}) t[key] = nullptr;
    return t;
  }();
  return trim;
}

// Sets every spelling of the fields, adding those the region lacks, so no reader finds an old trim
// under another name.
void apply_fx_baked_trim(Json& region) {
  for (const auto& [key, value] : fx_baked_trim().items()) region[key] = value;
}

// An empty group value becomes null, so regions without a group agree on one cache key.
Json fx_export_group_id(const Json& region) {
  const Json& value = model::entry(region, "fx_group_id");
  return qm::truthy(value) ? value : Json(nullptr);
}

// This is the rule loop_crossfade_bake_wanted ends on too, so both bakes agree on which regions
// loop.
bool fx_export_is_looped(const Json& region) { return model::sf2_loop_active(region); }

// Returns a range with 0 <= start <= end <= frames, taking the first field that is not null. For
// 1000 frames, 200 to 5000 gives 200 to 1000. A start at or past the end of the file gives an
// empty range.
std::pair<std::int64_t, std::int64_t> fx_export_trim(const Json& region, std::int64_t frames) {
  std::int64_t start = 0;
  if (const Json* v = qm::first_non_null(region, {"sampleStart", "trimStart", "start", "sample_start"})) {
    start = std::max<std::int64_t>(0, std::min(frames, whole(*v, "trim start")));
  }
  std::int64_t end = frames;
  if (const Json* v = qm::first_non_null(region, {"sampleEnd", "trimEnd", "end"})) {
    end = std::max(start, std::min(frames, whole(*v, "trim end")));
  }
  // An end at or before the start is ignored: 600 to 300 in 1000 frames becomes 600 to 1000.
  return end > start ? std::pair{start, end} : std::pair{start, frames};
}

// Tells whether the trim is already cut into the region's file. A looped region answers false even
// when baked, since its file keeps the full length.
bool fx_trim_baked_in(const Json& fx_region) {
  return fx_region.is_object() && !fx_region.empty() && model::entry(fx_region, "fxBaked") == true &&
         !fx_export_is_looped(fx_region);
}

namespace {

// The starting report. The bake reads baked and reused back as integers and appends to the two
// lists, so all these members must exist from the start.
Json unapplied_report() {
  return Json{{"baked", 0}, {"reused", 0}, {"skipped", Json::array()}, {"warnings", Json::array()}, {"applied", false}};
}

// The chain runs only if all four hold; the gains are judged separately and can call for a bake
// without it.
bool rack_renders(const ExportFxRack& rack) {
  return rack.export_with_fx() && rack.enabled() && !rack.bypass_all() && rack.has_any_fx();
}

// Whether bake_fx_for_export would render anything with the rack as it is.
bool bake_would_apply() {
  // Must stay in step with the early return of bake_fx_for_export, or the callers that ask first
  // would skip a bake that is due.
  const std::shared_ptr<ExportFxRack> rack = get_fx_rack();
  return rack_renders(*rack) || gain_of(rack->output_gain_db()) != 1.0 || gain_of(rack->input_gain_db()) != 1.0;
}

}  // namespace

// Bakes the regions one by one into tmp_dir and returns them in their order with a report. The
// input is not changed, and a region whose render fails goes on with its own file.
FxBakeResult bake_fx_for_export(const Json& regions, const fs::path& tmp_dir, std::string_view log_tag, bool lossless,
                                const std::optional<fs::path>& base_dir) {
  FxBakeResult result;
  result.regions = Json::array();
  if (regions.is_array()) {
    // An entry that is no record becomes an empty one instead of being left out, so positions
    // match the input. The drum export relies on this.
    for (const Json& r : regions) result.regions.push_back(region_as_dict(r));
  }
  result.report = unapplied_report();
  // The rack is held and its gains and switches are read once, so these values stay the same for
  // all regions.
  const std::shared_ptr<ExportFxRack> rack = get_fx_rack();
  const double gain_db = rack->output_gain_db();
  const double input_db = rack->input_gain_db();
  const double gain = gain_of(gain_db);
  const double input_gain = gain_of(input_db);
  const bool fx_applies = rack_renders(*rack);
  // Returns before the folder is created, with the regions copied and applied still false.
  if (!fx_applies && gain == 1.0 && input_gain == 1.0) return result;

  Json& report = result.report;
  report["output_gain_db"] = gain_db;
  report["input_gain_db"] = input_db;
  fs::create_directories(tmp_dir);
  report["applied"] = true;
  BakeContext ctx{*rack, fx_applies, gain, input_gain, tmp_dir, std::string(log_tag), lossless, {}, report};
  Json failures = Json::array();
  for (std::size_t i = 0; i < result.regions.size(); ++i) {
    Json& copy = result.regions[i];
    // This lookup stands outside the try block: a source outside the allowed places throws and
    // ends the whole bake, unlike a failed render.
    const std::optional<fs::path> source =
        find_region_source(copy, {"absolute_path", "filePath", "samplePath", "sample"}, base_dir, tmp_dir);
    // A region without a usable file passes through unchanged and is not counted as skipped.
    if (!source) continue;
    // The work is done on a copy that replaces the region only on success, so a throw halfway
    // leaves no half-changed record.
    Json attempt = copy;
    try {
      bake_region(ctx, attempt, i, *source);
      copy = std::move(attempt);
    } catch (const std::exception& error) {
      report["skipped"].push_back(source->filename().string());
      report["warnings"].push_back(source->filename().string() + ": FX bake failed (" + error.what() + ")");
      qm::log_raw("[" + ctx.log_tag + "] FX bake failed for " + source->string() + ": " + error.what());
    }
  }
  const std::size_t failed = report["skipped"].size();
  if (failed > 0) {
    // Placed first, ahead of the per-file messages, so the total is read before the details.
    report["warnings"].insert(report["warnings"].begin(),
                              std::to_string(failed) +
                                  " sample(s) could not be rendered through the FX chain and were exported DRY.");
  }
  qm::log_raw(fmt::format("[{}] FX bake: {} rendered, {} shared, {} failed", ctx.log_tag,
                          report["baked"].get<std::int64_t>(), report["reused"].get<std::int64_t>(), failed));
  return result;
}

bool fx_bake_would_apply() { return bake_would_apply(); }

FxBakeResult bake_fx_when_applied(const Json& regions, const fs::path& tmp_dir, std::string_view log_tag, bool lossless,
                                  const std::optional<fs::path>& base_dir) {
  // The region list is empty here, not a copy of the input. The caller must look at applied in the
  // report and go on with its own regions when it is false.
  if (!bake_would_apply()) return {Json::array(), unapplied_report()};
  return bake_fx_for_export(regions, tmp_dir, log_tag, lossless, base_dir);
}

// Copies both lists, then hands them to the overload that consumes its arguments.
DrumFxBakeResult bake_fx_for_drum_export(const Json& layers, const Json& regions, const fs::path& tmp_dir,
                                         std::string_view log_tag, bool lossless) {
  Json layer_list = layers.is_array() ? layers : Json::array();
  Json loose = regions.is_array() ? regions : Json::array();
  return bake_fx_for_drum_export(std::move(layer_list), std::move(loose), tmp_dir, log_tag, lossless);
}

// Takes over the layers and loose regions, bakes them as one flat list and deals the results back
// out. One list means one cache, so layers that use the same sample share a render.
DrumFxBakeResult bake_fx_for_drum_export(Json&& layers, Json&& regions, const fs::path& tmp_dir,
                                         std::string_view log_tag, bool lossless) {
  Json layer_list = layers.is_array() ? std::move(layers) : Json::array();
  Json loose = regions.is_array() ? std::move(regions) : Json::array();
  // Read where they lie: a layer of a bank's kit holds thousands.
  auto layer_regions = [](const Json& layer) -> const Json& {
    // The lambda returns a reference, so the empty list must outlive the call.
    static const Json none = Json::array();
    const Json* r = layer.is_object() ? qm::find_key(layer, "regions") : nullptr;
    return r != nullptr && r->is_array() ? *r : none;
  };
  // Nothing to render: the layers go on as they came, without the flat copy
  // of every region the bake would work on.
  if (!bake_would_apply()) return {std::move(layer_list), std::move(loose), unapplied_report()};
  // Layer regions come first, in layer order, then the loose ones. Layers of 3 and 2 regions with
  // 1 loose take positions 0 to 2, 3 to 4 and 5; the split below counts on this order.
  Json flat = Json::array();
  for (const Json& layer : layer_list) {
    for (const Json& r : layer_regions(layer)) flat.push_back(r);
  }
  for (const Json& r : loose) flat.push_back(r);
  FxBakeResult baked = bake_fx_for_export(flat, tmp_dir, log_tag, lossless);
  // The bake reads the rack again, and its settings may have changed since the check above. The
  // layers and loose regions are still intact here, since flat held copies.
  if (baked.report["applied"] != true) return {std::move(layer_list), std::move(loose), std::move(baked.report)};
  // Frees the flat list before the layers are rebuilt; the bake returned its own records.
  flat = nullptr;

  // Each layer as it came, its regions the baked ones in their place: the
  // layers' own records and the baked ones move into it, none is copied.
  Json new_layers = Json::array();
  std::size_t cursor = 0;
  for (Json& layer : layer_list) {
    // Counted before the members are moved out of the layer, which would leave nothing to count.
    const std::size_t count = layer_regions(layer).size();
    Json part = Json::array();
    for (std::size_t i = cursor; i < cursor + count; ++i) part.push_back(std::move(baked.regions[i]));
    Json rebuilt = Json::object();
    // Members are appended straight to the container without a key search. That cannot create
    // duplicates: the layer's keys are unique, and regions is added later only if it was not among
    // them.
    auto& members = static_cast<Json::object_t::Container&>(rebuilt.get_ref<Json::object_t&>());
    bool placed = false;
    if (layer.is_object()) {
      members.reserve(layer.size() + 1);
      for (auto it = layer.begin(); it != layer.end(); ++it) {
        const bool regions = it.key() == "regions";
        // The baked list takes the place of the old one, so the order of the keys is kept. A
        // regions value that was no list is replaced by an empty one.
        members.emplace_back(it.key(), regions ? std::move(part) : std::move(it.value()));
        placed = placed || regions;
      }
    }
    // A layer without regions, or one that is no record, still ends up with an empty regions list.
    if (!placed) members.emplace_back("regions", std::move(part));
    new_layers.push_back(std::move(rebuilt));
    cursor += count;
  }
  Json rest = Json::array();
  // What lies past the last layer's share is the loose regions.
  for (std::size_t i = cursor; i < baked.regions.size(); ++i) rest.push_back(std::move(baked.regions[i]));
  return {std::move(new_layers), std::move(rest), std::move(baked.report)};
}

// Adds the bake's warnings to an export's answer in place and returns that same object. With no
// warnings, or an answer that is no record, nothing is added.
Json& attach_fx_export_warnings(Json& result, const Json& fx_report) {
  const Json* warnings = fx_report.is_object() ? qm::find_key(fx_report, "warnings") : nullptr;
  if (warnings == nullptr || !warnings->is_array() || warnings->empty() || !result.is_object()) return result;
  // The result's own warnings grow where they lie, and the result has room
  // for its new members first: a kit's answer may name tens of thousands of
  // zones, and a copy of its warnings, or of the whole result as it grew,
  // would be held beside it.
  auto& members = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
  // Room for two members, warnings and fx_dry_samples. This comes before the search below because
  // growing the container invalidates iterators into it.
  members.reserve(members.size() + 2);
  auto own = result.find("warnings");
  // A missing list is created, and a warnings value that is no list is replaced.
  if (own == result.end() || !own->is_array()) {
    result["warnings"] = Json::array();
    own = result.find("warnings");
  }
  for (const Json& w : *warnings) own->push_back(w);
  const Json* skipped = qm::find_key(fx_report, "skipped");
  // Written whenever there are warnings, so it is an empty list if they came only from clipping or
  // silence.
  result["fx_dry_samples"] = skipped != nullptr && skipped->is_array() ? *skipped : Json::array();
  return result;
}

}  // namespace qm::api
