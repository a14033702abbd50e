/*
 * Builds the JSON region records of rendered takes and of captures, and works out round-robin
 * lengths for regions that lack them. The record builders write many values under two or more
 * spellings, such as lokey and loKey, so a change to one must reach its twins. The length
 * calculation groups takes that alternate with each other and gives each group its highest
 * position; it reads regions through callbacks, so it can serve other containers than the vector
 * that fill_missing_seq_length copies and completes.
 */
#include "sampling/engine/region_record.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/export_plan.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling {

namespace {

// Only a missing key throws; a key that holds null passes and its null is copied into the record.
const Json& required(const Json& record, std::string_view key) {
  const Json* v = find_key(record, key);
  if (!v) throw KeyError(qm::quoted(key));
  return *v;
}

// An empty text, a sign or a letter gives false, so "24" passes while "-16" and "32float" do not.
bool all_decimal_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The required job and envelope values are looked up before the record is filled, so a missing one
// throws KeyError and no partial record comes out. A take counts as split when it has a non-empty
// layer name; its parts then need different ids.
Json build_take_region_record(const TakeInputs& take, const RegionRunValues& run, const LoopDecision& loop,
                              const WrittenFile& file) {
  const Json& job = take.job;
  const bool split = take.layer_name && !take.layer_name->empty();
  const Json* job_id = find_key(job, "id");
  Json id;
  if (job_id) {
    // Job id 7 with part suffix "rel" gives "7_rel"; unsplit, the job's id is kept with its own
    // JSON type. Without a job id, step 0 gives "region_1", or "region_1_rel" when split.
    id = split ? Json(value_text(*job_id) + "_" + take.part_suffix) : *job_id;
  } else {
    std::string base = "region_" + std::to_string(take.current_step + 1);
    id = split ? base + "_" + take.part_suffix : base;
  }
  // Carries no part suffix, so the parts split from one take share a zone id although their region
  // ids differ.
  const Json zone_id = job_id ? *job_id : Json("zone_" + std::to_string(take.current_step + 1));
  const Json& lo_key = required(job, "lo_key");
  const Json& hi_key = required(job, "hi_key");
  const Json& lo_vel = required(job, "lo_vel");
  const Json& hi_vel = required(job, "hi_vel");
  const Json& group = required(job, "group");
  const Json& attack = required(take.adsr, "ampeg_attack");
  const Json& decay = required(take.adsr, "ampeg_decay");
  const Json& sustain = required(take.adsr, "ampeg_sustain");
  const Json& release = required(take.adsr, "ampeg_release");
  const bool is_release = take.part_suffix == "rel";

  Json bit_depth = run.bit_depth;
  // Depth given as digits becomes a number, "24" turning into 24. Other text, such as "32float",
  // is stored as it came.
  if (bit_depth.is_string() && all_decimal_digits(bit_depth.get<std::string>())) {
    const auto parsed = parse_int(bit_depth.get<std::string>());
    if (parsed) bit_depth = *parsed;
  }

  Json r = Json::object();
  r["id"] = id;
  r["sample"] = file.relative_filepath;
  r["absolute_path"] = file.absolute_filepath;
  r["path"] = file.absolute_filepath;
  r["fileName"] = file.filename;
  r["filename"] = file.relative_filepath;
  r["pitch_keycenter"] = take.note;
  r["rootKey"] = take.note;
  r["lokey"] = lo_key;
  r["loKey"] = lo_key;
  r["hikey"] = hi_key;
  r["hiKey"] = hi_key;
  r["lovel"] = lo_vel;
  r["loVel"] = lo_vel;
  r["hivel"] = hi_vel;
  r["hiVel"] = hi_vel;
  r["seq_length"] = take.rr_count;
  r["seq_position"] = take.rr;
  r["roundRobin"] = take.rr;
  r["round_robin"] = take.rr;
  r["loop_start"] = loop.loop_start;
  r["loop_end"] = loop.loop_end;
  r["loop_mode"] = loop.loop_mode;
  r["peak_db"] = take.peak_db;
  r["peakDb"] = take.peak_db;
  r["rms_db"] = take.rms_db;
  r["rmsDb"] = take.rms_db;
  r["clipping"] = take.clipping;
  r["clipped"] = take.clipping;
  r["layerIndex"] = take.layer_idx;
  r["layerName"] = take.layer_name ? Json(*take.layer_name) : Json(nullptr);
  // Depends on the suffix "rel" alone, as does tailCaptured below; other parts get null rather
  // than a word for a normal attack.
  r["trigger"] = is_release ? Json("release") : Json(nullptr);
  r["volume"] = 0.0;
  r["pan"] = 0.0;
  r["fine_tune"] = 0;
  r["coarse_tune"] = 0;
  r["loop_crossfade"] = loop.loop_crossfade_value;
  r["loopEnabled"] = loop.loop_enabled_flag;
  r["loopCreatedBy"] = loop.loop_created_by;
  r["loopQualityScore"] = loop.loop_quality_score;
  r["loopStatus"] = loop.loop_status;
  r["loopCrossfadeSamples"] = loop.loop_crossfade_samples;
  r["loopSeamScore"] = loop.loop_seam_score;
  r["loopProcessedFile"] = loop.loop_processed_file;
  r["ampeg_attack"] = attack;
  r["ampeg_decay"] = decay;
  r["ampeg_sustain"] = sustain;
  r["ampeg_release"] = release;
  r["attack"] = attack;
  r["decay"] = decay;
  r["sustain"] = sustain;
  r["release"] = release;
  r["captureVelocity"] = take.velocity;
  r["capture_velocity"] = take.velocity;
  r["captureHeadTrimFrames"] = take.head_trim_frames;
  r["sampling_zone_id"] = zone_id;
  r["group"] = group;
  r["numberOfChannels"] = file.actual_channels;
  r["channels"] = file.actual_channels;
  // Any channel count other than 2 is labelled Mono; the exact number stays in channels.
  r["channels_str"] = file.actual_channels == 2 ? "Stereo" : "Mono";
  r["sampleRate"] = run.sample_rate;
  r["bitDepth"] = bit_depth;
  r["format"] = "WAV";
  r["key"] = take.note;
  r["tailCaptured"] = is_release;
  r["pluginStateCaptured"] = run.plugin_state_given;
  r["pluginStateRestored"] = run.plugin_state_restored;
  return r;
}

namespace {

// Orders lookup keys the way a mapping compares them: numbers by value (60
// and 60.0 are one key), other kinds apart.
struct JsonKeyLess {
  // Arrays compare element by element, so the composite keys built below can be used in a map as
  // they are.
  bool operator()(const Json& a, const Json& b) const { return a < b; }
};

// A missing key and an explicit null read the same, so both kinds of region fall into one group.
// Lists and records are refused, since the values become parts of a lookup key. The null is static
// because a reference to it is returned.
const Json& stored(const Json& record, std::string_view key) {
  static const Json null_value = nullptr;
  const Json* v = find_key(record, key);
  if (v && (v->is_array() || v->is_object()))
    throw TypeError("unhashable value in " + std::string(key) + ": " + value_repr(*v));
  return v ? *v : null_value;
}

// Takes can share a round robin only when all these values agree: instrument, key range, velocity
// range and articulation.
Json zone_box(const Json& region) {
  return Json::array({stored(region, "exportInstrumentIndex"), stored(region, "lokey"), stored(region, "hikey"),
                      stored(region, "lovel"), stored(region, "hivel"), model::export_articulation(region)});
}

// A missing or null layer counts as layer 0, so such takes join those that name layer 0.
Json layer_of(const Json& region) {
  const Json& layer = stored(region, "layerIndex");
  return truthy(layer) ? layer : Json(0);
}

}  // namespace

// Gives one length per region, 0 meaning that nothing is to be filled in. Takes that already have
// a length are left out entirely and do not raise the length of others. The references the
// callbacks return must outlive the call, as they are held while further ones are read.
std::vector<std::int64_t> missing_seq_lengths(std::size_t count, const std::function<const Json&(std::size_t)>& region,
                                              const std::function<const Json&(std::size_t)>& position) {
  // A take needs a length when it has a place and no length of its own.
  const auto needs_length = [&](std::size_t i) {
    const Json* len = find_key(region(i), "seq_length");
    return !position(i).is_null() && (!len || len->is_null());
  };
  std::map<Json, std::set<std::int64_t>, JsonKeyLess> takes_in_layer;
  std::vector<Json> boxes(count);
  std::vector<std::int64_t> positions(count, 1);
  std::vector<bool> needed(count, false);
  // This pass must finish before grouping starts: whether a layer has its own rotation is known
  // only once all its takes are seen. Chained takes are left out, as they are grouped by chain.
  for (std::size_t i = 0; i < count; ++i) {
    if (!needs_length(i)) continue;
    needed[i] = true;
    const Json& r = region(i);
    boxes[i] = zone_box(r);
    positions[i] = safe_int_parse(position(i), 1);
    if (!truthy(stored(r, "roundRobinChain")))
      takes_in_layer[Json::array({boxes[i], layer_of(r)})].insert(positions[i]);
  }
  std::vector<Json> chain_keys(count);
  std::map<Json, std::int64_t, JsonKeyLess> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    if (!needed[i]) continue;
    const Json& r = region(i);
    Json key = boxes[i];
    const Json& chain = stored(r, "roundRobinChain");
    if (truthy(chain)) {
      // The words "chain", "layer" and "takes" keep the kinds of group apart, so chain 1 never
      // meets layer 1 of the same box.
      key.push_back("chain");
      key.push_back(chain);
    } else {
      const Json layer = layer_of(r);
      // A layer with several distinct positions rotates by itself; layers with one each are
      // pooled. Positions 1, 2, 3 in layer 0 and 1, 2 in layer 1 give lengths 3 and 2, but one
      // take at 1 in layer 0 and one at 2 in layer 1 give both length 2.
      if (takes_in_layer[Json::array({boxes[i], layer})].size() > 1) {
        key.push_back("layer");
        key.push_back(layer);
      } else {
        key.push_back("takes");
      }
    }
    auto [it, inserted] = sizes.try_emplace(key, 1);
    // The length is the highest position, not the number of takes: positions 1 and 4 give 4.
    it->second = std::max(it->second, positions[i]);
    chain_keys[i] = std::move(key);
  }
  std::vector<std::int64_t> lengths(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (!needed[i]) continue;
    const std::int64_t size = sizes[chain_keys[i]];
    // A group that never goes past position 1 has no rotation, so its takes keep 0.
    if (size > 1) lengths[i] = size;
  }
  return lengths;
}

// Works on copies, in the same order, and leaves the input as it is. A null seq_length is replaced
// like a missing one, but only where a length above 1 was found.
std::vector<Json> fill_missing_seq_length(const std::vector<Json>& regions) {
  static const Json null_value = nullptr;
  const std::vector<std::int64_t> lengths = missing_seq_lengths(
      regions.size(), [&](std::size_t i) -> const Json& { return regions[i]; },
      [&](std::size_t i) -> const Json& {
        const Json* pos = find_key(regions[i], "seq_position");
        return pos != nullptr ? *pos : null_value;
      });
  std::vector<Json> out;
  out.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    Json copy = regions[i];
    if (lengths[i] > 0) copy["seq_length"] = lengths[i];
    out.push_back(std::move(copy));
  }
  return out;
}

Json capture_region_record(const CaptureRegionFields& f) {
  std::string id = f.layer_name + "_" + std::to_string(f.root) + "_" + std::to_string(f.capture_velocity) + "_rr" +
                   std::to_string(f.rr);
  // Only spaces are replaced: layer "Soft Pad", root 60, velocity 100, round 2 gives
  // "Soft_Pad_60_100_rr2".
  std::replace(id.begin(), id.end(), ' ', '_');
  Json r = Json::object();
  r["id"] = id;
  r["sample"] = f.sample;
  r["absolute_path"] = f.absolute_path;
  r["path"] = f.absolute_path;
  r["fileName"] = f.file_name;
  r["filename"] = f.sample;
  r["pitch_keycenter"] = f.root;
  r["rootKey"] = f.root;
  r["key"] = f.root;
  r["lokey"] = f.lo_key;
  r["loKey"] = f.lo_key;
  r["hikey"] = f.hi_key;
  r["hiKey"] = f.hi_key;
  r["lovel"] = f.lo_vel;
  r["loVel"] = f.lo_vel;
  r["hivel"] = f.hi_vel;
  r["hiVel"] = f.hi_vel;
  r["seq_length"] = f.rr_count;
  r["seq_position"] = f.rr;
  r["roundRobin"] = f.rr;
  r["round_robin"] = f.rr;
  r["loop_start"] = nullptr;
  r["loop_end"] = nullptr;
  // A capture is recorded without a loop: the mode is off and the loop points and crossfade are
  // null, unless the extra fields say otherwise.
  r["loop_mode"] = "loop_off";
  r["peak_db"] = f.peak_db;
  r["peakDb"] = f.peak_db;
  r["clipping"] = f.clipping;
  r["clipped"] = f.clipping;
  r["layerIndex"] = f.layer_index;
  r["layerName"] = f.layer_name;
  r["trigger"] = f.trigger;
  r["volume"] = 0.0;
  r["pan"] = 0.0;
  r["fine_tune"] = 0;
  r["coarse_tune"] = 0;
  r["loop_crossfade"] = nullptr;
  // Every envelope part must be present, since at() throws on a missing key.
  for (const char* key : {"ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) r[key] = f.envelope.at(key);
  r["attack"] = f.envelope.at("ampeg_attack");
  r["decay"] = f.envelope.at("ampeg_decay");
  r["sustain"] = f.envelope.at("ampeg_sustain");
  r["release"] = f.envelope.at("ampeg_release");
  r["captureVelocity"] = f.capture_velocity;
  r["capture_velocity"] = f.capture_velocity;
  r["numberOfChannels"] = f.channels;
  r["channels"] = f.channels;
  r["channels_str"] = f.channels == 2 ? "Stereo" : "Mono";
  r["sampleRate"] = f.sample_rate;
  r["format"] = "WAV";
  r["captureMode"] = f.capture_mode;
  if (f.extra.is_object()) {
    // Runs last, so an extra field replaces a standard one of the same name. It does not touch the
    // other spellings: an extra lokey leaves loKey at the old value. Extras that are not a record
    // are ignored.
    for (const auto& [key, value] : f.extra.items()) r[key] = value;
  }
  return r;
}

}  // namespace qm::sampling
