/*
 * Turns the regions of a GIG file into the JSON records of an import: a flat list of regions, plus
 * instruments whose layers hold the same regions again. For each instrument the calls run
 * start_instrument, add_region per region, then finish_instrument. add_region sorts regions into
 * layers by a key and stores only their indices in the flat list; finish_instrument settles names
 * and muting and builds the nested records from those indices. The region list, the instruments
 * and the counters run on across instruments, while the layers, their key map and the patch start
 * afresh.
 */
#include "formats/gig/gig_records.hpp"

#include <algorithm>
#include <cstdio>

namespace qm::formats::gig {

namespace {

constexpr const char* MIDDLE_DOT_JOIN = " \xC2\xB7 ";

std::int64_t clamp127(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 127); }

// Builds the label from whatever sets the layer apart. With a layer dimension, layer_zone 1, a
// release zone and key group 3 it gives "Layer 2 · Note Off (Choke 3)"; with nothing set it gives
// "Main". Labels need not be unique: release zones 1 and 2 both read "Note Off" yet form separate
// layers.
std::string layer_name(const RegionInputs& in) {
  std::vector<std::string> parts;
  if (in.layer_dim) parts.push_back("Layer " + std::to_string(in.layer_zone + 1));
  for (const auto& [dimension, zone] : in.alternate_controller_values)
    parts.push_back(controller_name(dimension) + " " + std::to_string(zone + 1));
  if (in.release_zone > 0) parts.push_back("Note Off");
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) name += (i ? MIDDLE_DOT_JOIN : "") + parts[i];
  if (name.empty()) name = "Main";
  if (in.key_group != 0) name += " (Choke " + std::to_string(in.key_group) + ")";
  return name;
}

// `in.cached` must be set, as it is dereferenced unchecked. `n` is the region's index in the
// import-wide list, while `layer_index` counts from 0 within each instrument.
qm::Json region_record(const RegionInputs& in, std::size_t n, std::size_t layer_index, const std::string& layer) {
  const ExtractedWave& wav = *in.cached;
  const auto [fine, coarse] = split_tuning(in.fine_tune);
  qm::Json r = qm::Json::object();
  r["id"] = "gig_" + std::to_string(n);
  r["sample"] = in.sample_subdir + "/" + wav.filename;
  r["absolute_path"] = wav.path;
  r["name"] = in.wave_entry != nullptr && !in.wave_entry->name.empty() ? in.wave_entry->name : wav.filename;
  r["pitch_keycenter"] = clamp127(in.unity_note);
  r["lokey"] = clamp127(in.lokey);
  r["hikey"] = clamp127(in.hikey);
  r["lovel"] = clamp127(in.lovel);
  r["hivel"] = clamp127(in.hivel);
  // A zone that starts into its wave plays from there, as the file says.
  if (in.sample_start > 0 && in.sample_start < wav.frames) {
    // Written only for a start inside the wave; zero, or a start at or past the last frame, leaves
    // both keys out.
    r["sample_start"] = in.sample_start;
    r["trimStart"] = in.sample_start;
  }
  r["loop_start"] = in.has_loop ? qm::Json(in.loop_start) : qm::Json(nullptr);
  r["loop_end"] = in.has_loop ? qm::Json(in.loop_end) : qm::Json(nullptr);
  // A loop played back and forth or backward comes back as the file marks it.
  r["loop_mode"] = !in.has_loop        ? "loop_off"
                   : in.loop_type == 1 ? "loop_bidi"
                   : in.loop_type == 2 ? "loop_back"
                                       : "loop_forward";
  r["volume"] = in.volume;
  r["pan"] = in.pan;
  r["fine_tune"] = fine;
  r["coarse_tune"] = coarse;
  // The envelope the file gives each dimension region; a region without
  // one plays as a player would start it.
  r["ampeg_attack"] = in.amp ? in.amp->attack : 0.0;
  r["ampeg_decay"] = in.amp ? in.amp->decay : 0.08;
  r["ampeg_sustain"] = in.amp ? in.amp->sustain : 100.0;
  r["ampeg_release"] = in.amp ? in.amp->release : 0.1;

  r["layerIndex"] = static_cast<std::int64_t>(layer_index);
  r["layerName"] = layer;
  r["trigger"] = in.release_zone > 0 ? qm::Json("release") : qm::Json(nullptr);
  r["type"] = in.release_zone > 0 ? "release" : "gig";
  r["channels"] = wav.channels;
  r["channel_count"] = wav.channels;
  r["sampleRate"] = wav.sample_rate;
  r["sample_rate"] = wav.sample_rate;
  r["frameCount"] = wav.frames;
  r["sourceInstrumentIndex"] = in.inst_idx;
  r["sourceInstrumentName"] = in.inst_name;
  r["sourceFormat"] = "gig";
  qm::Json values = qm::Json::object();
  for (const DimensionDef& d : in.dims) {
    // A dimension without a recorded value for its slot is listed as zone 0, so each dimension of
    // the region has a key here.
    const auto it = in.dimension_values.find(d.slot);
    values[hex_key(d.dimension)] = it == in.dimension_values.end() ? 0 : static_cast<std::int64_t>(it->second);
  }
  r["gigDimensionValues"] = values;
  if (in.key_group != 0) r["chokeGroup"] = in.key_group;
  if (in.has_rr) {
    // The index is zero-based in the input and one-based in the record: rr_index 0 of length 4
    // becomes position 1 of 4.
    r["roundRobinIndex"] = in.rr_index + 1;
    r["seq_position"] = in.rr_index + 1;
    r["seq_length"] = in.rr_length;
    r["roundRobinMode"] = in.rr_random ? "random" : "cycle";
  }
  return r;
}

}  // namespace

// The mask keeps the result to two digits, so it fits the buffer: 7 gives "0x07".
std::string hex_key(int dimension) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", dimension & 0xFF);
  return buf;
}

std::string controller_name(int dimension) {
  if (const char* name = reader::dimension_name(dimension)) return name;
  return "Dimension " + hex_key(dimension);
}

// Splits a tuning into {fine, coarse}, coarse being whole hundreds and both parts carrying the
// same sign: -150 gives {-50, -1}. Input beyond ±12700 is clamped first, which holds coarse within
// ±127.
std::pair<std::int64_t, std::int64_t> split_tuning(std::int64_t fine_tune) {
  const std::int64_t c = std::clamp<std::int64_t>(fine_tune, -12700, 12700);
  const std::int64_t fine = fine_tune >= 0 ? c % 100 : -((-c) % 100);
  return {fine, c / 100};
}

// The map holds indices into layers_, so the two must be cleared together. Resetting the patch
// keeps one instrument's bank and program from passing to the next.
void ImportRecords::start_instrument() {
  layers_.clear();
  layer_of_.clear();
  patch_.reset();
}

void ImportRecords::add_region(const RegionInputs& in) {
  if (in.patch) patch_ = in.patch;
  // Regions share a layer only when all four parts match; key and velocity ranges play no part.
  const LayerKey key{in.layer_zone, in.release_zone, in.alternate_controller_values, in.key_group};
  auto it = layer_of_.find(key);
  if (it == layer_of_.end()) {
    Layer layer;
    layer.layer_id = "gig_inst_" + std::to_string(in.inst_idx) + "_layer_" + std::to_string(layers_.size());
    layer.name = layer_name(in);
    layer.muted = !in.alternate_controller_values.empty();
    qm::Json source = qm::Json::object();
    // Taken from the region that opens the layer; later regions with the same key do not alter it.
    for (const auto& [dimension, zone] : in.controller_values) source[hex_key(dimension)] = zone;
    layer.source_dimension_values = source;
    layer.choke_group = in.key_group;
    if (layer.muted) ++controller_layers_muted;
    it = layer_of_.emplace(key, layers_.size()).first;
    layers_.push_back(std::move(layer));
  }
  Layer& layer = layers_[it->second];
  // The size before the append serves as the region's number, so "gig_5" sits at index 5, and the
  // layer then records that same index.
  regions.push_back(region_record(in, regions.size(), it->second, layer.name));
  layer.regions.push_back(regions.size() - 1);
}

void ImportRecords::finish_instrument(std::int64_t inst_idx, const std::string& inst_name) {
  // Once some layer has a choke group, a plain "Note Off" layer is renamed. This must come before
  // the layer records are built, since they take both the layer name and the regions' "layerName".
  const bool any_choke = std::any_of(layers_.begin(), layers_.end(), [](const Layer& l) { return l.choke_group != 0; });
  if (any_choke) {
    for (Layer& l : layers_) {
      if (l.name != "Note Off") continue;
      l.name = "Main \xC2\xB7 Note Off";
      for (std::size_t r : l.regions) regions[r]["layerName"] = l.name;
    }
  }
  // An instrument that got no regions still receives one empty "Main" layer, so the selection
  // below has a layer to point at.
  if (layers_.empty()) {
    Layer main;
    main.layer_id = "gig_inst_" + std::to_string(inst_idx) + "_layer_0";
    main.name = "Main";
    layers_.push_back(std::move(main));
  }
  // Picks the first unmuted layer, or the first of all when every one is muted, as happens if all
  // regions depend on alternate controller values.
  auto selected = std::find_if(layers_.begin(), layers_.end(), [](const Layer& l) { return !l.muted; });
  if (selected == layers_.end()) selected = layers_.begin();

  qm::Json layer_records = qm::Json::array();
  for (const Layer& l : layers_) {
    qm::Json rec = qm::Json::object();
    rec["layerId"] = l.layer_id;
    rec["name"] = l.name;
    qm::Json list = qm::Json::array();
    for (std::size_t r : l.regions) list.push_back(regions[r]);
    rec["regions"] = std::move(list);
    rec["samples"] = qm::Json::array();
    rec["muted"] = l.muted;
    rec["solo"] = false;
    if (l.source_dimension_values) rec["sourceDimensionValues"] = *l.source_dimension_values;
    if (l.choke_group != 0) rec["chokeGroup"] = l.choke_group;
    layer_records.push_back(std::move(rec));
  }
  layers_created += static_cast<std::int64_t>(layers_.size());
  // Holds only for the first instrument finished, so it has to run before the append at the end.
  if (instruments.empty())
    for (const Layer& l : layers_) first_instrument_layers.push_back(l.name);
  qm::Json inst = qm::Json::object();
  inst["instrumentId"] = "gig_instrument_" + std::to_string(inst_idx);
  inst["name"] = inst_name;
  inst["selectedLayerId"] = selected->layer_id;
  inst["layers"] = std::move(layer_records);
  inst["sourceFormat"] = "gig";
  inst["sourceInstrumentIndex"] = inst_idx;
  // Where a player finds the instrument: its bank (select MSB x 128 + LSB)
  // and program, as its header gives them.
  if (patch_) {
    inst["midiBank"] = patch_->bank;
    inst["midiProgram"] = patch_->program;
    inst["drums"] = patch_->drums;
  }
  instruments.push_back(std::move(inst));
}

}  // namespace qm::formats::gig
