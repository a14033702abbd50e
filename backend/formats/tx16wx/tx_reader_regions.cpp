// Regions from the planned zones: a matrix zone gives one region per
// reachable cell, a plain zone one region; a sample that cannot be played
// gives an unresolved record instead. Every zone and cell is counted.
#include <algorithm>
#include <limits>

#include "common/paths.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_reader_internal.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::tx16wx::detail {

namespace {

// A path that ends in a slash gives an empty text, so callers that need a name test for that and
// build one from the batch name.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

double clamp_pan(double pan) { return pan < -100.0 ? -100.0 : pan > 100.0 ? 100.0 : pan; }

// Signed overflow is undefined in C++, hence the builtin. A sum can overflow only when both
// operands have the same sign, so the sign of a tells which limit was passed: the maximum plus 1
// stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The sample of a wave when it is a regular file at an absolute path (a
// FIFO named like a sample must never reach the header readers).
std::string sample_path_of(const TxWave* wave) {
  const std::string candidate = wave != nullptr ? wave->resolved_path : std::string();
  // The empty test must come first, because front() on an empty string is undefined. An empty
  // result means "no file" to the callers, and unresolved() uses it to tell a missing sample from
  // an unsupported one.
  if (candidate.empty() || candidate.front() != '/' || !is_regular_file_follow(candidate)) return {};
  return candidate;
}

// The defaults mean no loop. Start and end are set together with the mode, so a half-filled loop
// does not occur.
struct Loop {
  Json start = nullptr;
  Json end = nullptr;
  std::string mode = "off";
};

Loop program_loop(const TxWave* wave) {
  Loop l;
  if (wave != nullptr && wave->loop) {
    l.start = wave->loop->start;
    l.end = wave->loop->end;
    l.mode = "loop_forward";
  }
  return l;
}

// A loop the file's smpl chunk gives where the program gives none.
void take_metadata_loop(Loop& loop, const TxWave* wave, const Json& meta) {
  // The program's own loop has priority, so the file's metadata must not touch it.
  if (wave != nullptr && wave->loop) return;
  // value() returns a new Json; binding it to a const reference keeps it alive until the function
  // ends.
  const Json& mode = meta.value("loop_mode", Json(nullptr));
  const Json& start = meta.value("loop_start", Json(nullptr));
  const Json& end = meta.value("loop_end", Json(nullptr));
  if (mode.is_null() || mode == "loop_off" || !start.is_number() || !end.is_number()) return;
  // Equal points make no loop, and the negated comparison also turns away NaN, for which a plain
  // "end <= start" test would be false.
  if (!(end.get<double>() > start.get<double>())) return;
  loop.start = start;
  loop.end = end;
  loop.mode = "loop_forward";
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Walks the batches in plan order and writes results and counters straight into the shared
// TxReadState. It holds references to the state and the program, so both must outlive it.
class ZoneBuilder {
 public:
  explicit ZoneBuilder(TxReadState& state) : s_(state), prog_(state.prog) {}

  void run() {
    for (const TxZoneBatch& batch : s_.zone_batches) {
      for (const std::size_t z : batch.zones) {
        const TxZone& zone = prog_.groups[batch.group].regions[z];
        // A matrix reference takes priority: a zone that also names a wave is still built from its
        // matrix.
        if (zone.matrix_ref) matrix_zone(batch, zone);
        else plain_zone(batch, zone);
        // The zone methods return nothing, so this flag, raised by count_zone, is how the walk
        // learns that it must end.
        if (s_.zone_limit_reached) return;
      }
    }
  }

 private:
  // --- Shared steps ---

  void unresolved(const TxZoneBatch& batch, const std::string& name_source, const std::string& reference,
                  const std::string& sample_path, std::string_view mapping, const std::string& missing_ref) {
    // The caller must have counted the zone or cell already, because zones_seen supplies the
    // record's number and, at need, its name.
    ++s_.zones_skipped;
    const std::int64_t n = s_.zones_seen;
    std::string name = base_name(name_source);
    if (name.empty()) name = batch.name + "_" + std::to_string(n);
    // A path here means that the file exists but cannot be played, so the record carries the
    // probe's status and nothing goes to missing_refs. An empty path is the missing case below.
    if (!sample_path.empty()) {
      ++s_.unsupported_count;
      const Json& probe = s_.probe(sample_path);
      s_.unresolved_regions.push_back(unresolved_record(n, name, reference, sample_path, mapping,
                                                        "unsupported_container", probe.value("decode_status", Json()),
                                                        probe.value("decode_error", Json())));
      return;
    }
    s_.missing_refs.push_back(missing_ref);
    s_.unresolved_regions.push_back(
        unresolved_record(n, name, reference, sample_path, mapping, "missing", "decode_failed", "no file resolved"));
  }

  void add_region(Json record, const std::string& reference, const std::string& sample_path, std::string_view mapping) {
    model::NormalizeOptions options;
    options.original_reference = reference;
    options.resolved_path = sample_path;
    options.mapping_source = std::string(mapping);
    // Routing the probe through the state's cache spares normalize_region a second look at a file
    // that several cells share.
    options.probe = [this](const std::string& path) { return s_.probe(path); };
    s_.regions.push_back(model::normalize_region(std::move(record), std::move(options)));
  }

  static void put_start(Json& r, const TxWave* wave) {
    // A start of 0 is the beginning of the sample anyway and is left out.
    if (wave != nullptr && wave->start && *wave->start > 0) {
      r["start"] = *wave->start;
      r["trimStart"] = *wave->start;
    }
    // An end counts only beyond the start, with an unset start taken as 0. Start 500 with end 400
    // writes the start keys alone.
    if (wave != nullptr && wave->end && *wave->end > wave->start.value_or(0)) {
      r["end"] = *wave->end;
      r["trimEnd"] = *wave->end;
    }
  }

  static void put_loop(Json& r, const Loop& loop) {
    // Rate and length are constants here, not values read from the sample.
    r["sample_rate"] = 44100;
    r["sample_length"] = 0;
    r["loop_start"] = loop.start;
    r["loop_end"] = loop.end;
    r["loop_mode"] = loop.mode;
  }

  const TxSoundshape* soundshape(const TxZone& zone) const {
    return zone.soundshape_ref ? prog_.soundshapes.find(*zone.soundshape_ref) : nullptr;
  }

  // --- Matrix zones ---

  void missing_matrix(const TxZoneBatch& batch, const TxZone& zone) {
    // A matrix that cannot be opened has no known cells, so the whole zone counts as one.
    if (!s_.count_zone()) return;
    ++s_.zones_skipped;
    const std::int64_t n = s_.zones_seen;
    const std::string* declared = prog_.matrix_paths.find(*zone.matrix_ref);
    // Without a declared path the id has to serve as reference: id 7 gives "matrix 7".
    const std::string reference = (declared && !declared->empty()) ? *declared : "matrix " + *zone.matrix_ref;
    s_.missing_refs.push_back(reference);
    std::string name = base_name(model::normalize_sample_reference(Json(reference)));
    if (name.empty()) name = batch.name + "_" + std::to_string(n);
    s_.unresolved_regions.push_back(unresolved_record(n, name, reference, "", model::MAPPING_NATIVE, "missing",
                                                      "decode_failed", "wave matrix not found or unreadable"));
  }

  void matrix_zone(const TxZoneBatch& batch, const TxZone& zone) {
    const auto* entry = prog_.matrices.find(*zone.matrix_ref);
    if (entry == nullptr || !*entry) return missing_matrix(batch, zone);
    const TxWaveMatrix& matrix = **entry;
    const TxBounds& b = zone.bounds;
    std::int64_t low_key = b.low.value_or(60);
    // The high bound matters only together with a low one. Low 36 alone gives 36 to 36; high 72
    // alone is ignored and the zone sits on key 60.
    std::int64_t high_key = b.low ? b.high.value_or(low_key) : 60;
    // The drum-kit writer's default envelope says nothing of the sound.
    TxSoundshape ss;
    // The shape is copied because the envelope may be cleared below, while other zones can refer
    // to the same shape. Volume and pan survive the clearing.
    if (const TxSoundshape* found = soundshape(zone)) {
      ss = *found;
      if (s_.drum_kit && is_exporter_default_aeg(ss.aeg_attrs)) {
        ss.ampeg_attack = ss.ampeg_decay = ss.ampeg_sustain = ss.ampeg_release = std::nullopt;
      }
    }
    // One cell with a pan of its own switches the whole matrix to cell pans. With cells at 0 and
    // 30 and a region_pan of -20, the cells contribute 0 and 30; if both were 0, each would
    // contribute -20.
    const bool cells_pan = std::any_of(matrix.rows.begin(), matrix.rows.end(), [](const TxMatrixRow& row) {
      return std::any_of(row.cells.begin(), row.cells.end(),
                         [](const Json& c) { return num(c.value("pan", Json(nullptr)), 0.0) != 0.0; });
    });
    const TxGroup& group = prog_.groups[batch.group];
    for (const TxMatrixCell& cell : matrix_cells(matrix)) {
      // Counting comes before the velocity test, so unreachable cells use up the zone limit too.
      if (!s_.count_zone()) return;
      // A cell sounds where its velocity range and the zone's overlap. Cell 0 to 63 in zone 50 to
      // 127 gives 50 to 63; cell 0 to 40 gives low 50 and high 40 and is skipped.
      const std::int64_t low = std::max(cell.low_vel, b.low_vel);
      const std::int64_t high = std::min(cell.high_vel, b.high_vel);
      if (high < low) {
        ++s_.zones_skipped;
        ++s_.unreachable_cells;
        continue;
      }
      const TxWave* wave = matrix.waves.find(cell.wave_ref);
      const std::string reference =
          (wave && !wave->path.empty()) ? wave->path : matrix.name + " cell " + cell.wave_ref.value_or("None");
      const std::string sample = sample_path_of(wave);
      if (!model::is_playable_sample(sample)) {
        unresolved(batch, model::normalize_sample_reference(Json(reference)), reference, sample, model::MAPPING_NATIVE,
                   reference);
        continue;
      }
      Loop loop = program_loop(wave);
      Json root = nullptr;
      // The order sets the priority: the drum key, the zone's root, the wave's root, then the
      // pitch from the file's metadata and last the low key. A drum hit thus plays untransposed on
      // its key.
      if (s_.drum_kit) root = low_key;
      else if (b.root) root = *b.root;
      else if (wave && wave->root_key) root = *wave->root_key;
      if (const auto& meta = s_.sampler_metadata(sample)) {
        take_metadata_loop(loop, wave, *meta);
        const Json& pitch = meta->value("pitch_keycenter", Json(nullptr));
        if (root.is_null() && !pitch.is_null()) root = pitch;
      }
      if (root.is_null()) root = low_key;

      Json r = Json::object();
      // Playable regions are numbered by their own count, so skipped cells leave no gaps in these
      // ids.
      r["id"] = region_id(static_cast<std::int64_t>(s_.regions.size()) + 1);
      r["name"] = base_name(sample);
      r["sample_path"] = sample;
      r["sample_id"] = base_name(sample);
      r["low_key"] = low_key;
      r["high_key"] = high_key;
      r["root_key"] = root;
      r["low_vel"] = low;
      r["high_vel"] = high;
      r["layerIndex"] = batch.layer;
      r["layerName"] = batch.name;
      r["layer_group_name"] = batch.name;
      r["group_name"] = group.name;
      r["ampeg_attack"] = opt(ss.ampeg_attack);
      r["ampeg_decay"] = opt(ss.ampeg_decay);
      r["ampeg_sustain"] = opt(ss.ampeg_sustain);
      r["ampeg_release"] = opt(ss.ampeg_release);
      // The three gains add up and an unset shape volume counts as 0: -6, 2 and -3 give -7.
      r["volume"] = ss.volume.value_or(0.0) + zone.volume_offset + cell.attenuation;
      // Clamping happens once, after the sum, so 80 and 50 give 100, while 80, 50 and -60 give 70.
      r["pan"] = clamp_pan(ss.pan.value_or(0.0) + zone.group_pan + (cells_pan ? cell.pan : zone.region_pan));
      r["fine_tune"] = zone.fine_tune;
      // The zone's shift is folded in here for matrix zones; plain_zone passes coarse_tune alone.
      r["coarse_tune"] = saturating_add(zone.coarse_tune, zone.shift);
      r["trigger"] = group.release ? Json("release") : Json(nullptr);
      put_start(r, wave);
      put_loop(r, loop);
      r["roundRobinIndex"] = cell.rr;
      r["seq_position"] = cell.rr;
      r["seq_length"] = cell.row_size;
      r["chokeGroup"] = group.choke;
      r["txMatrixName"] = matrix.name;
      add_region(std::move(r), reference, sample, model::MAPPING_NATIVE);
    }
  }

  // --- Plain zones ---

  void plain_zone(const TxZoneBatch& batch, const TxZone& zone) {
    if (!s_.count_zone()) return;
    const std::int64_t n = s_.zones_seen;
    // An empty reference is treated like an absent one, so no wave is looked up for it.
    const bool has_ref = zone.wave_ref && !zone.wave_ref->empty();
    const TxWave* wave = has_ref ? prog_.waves.find(*zone.wave_ref) : nullptr;
    const TxBounds& b = zone.bounds;
    // With neither a low key nor a root in the zone, the keys below are derived from the wave or
    // the default, and the record says so by the fallback mapping.
    const std::string_view mapping = (b.low || b.root) ? model::MAPPING_NATIVE : model::MAPPING_FALLBACK;
    const std::optional<std::int64_t> wave_root = wave ? wave->root_key : std::nullopt;
    // Without bounds, a wave with root 48 gives low, high and root 48; without a wave root it is
    // 60.
    const std::int64_t low_key = b.low ? *b.low : wave_root.value_or(60);
    // Unlike in matrix_zone, a high bound counts even when the low one is missing: wave root 48
    // with high 60 spans 48 to 60.
    const std::int64_t high_key = b.high.value_or(low_key);
    std::int64_t root = b.root ? *b.root : wave_root.value_or(low_key);
    if (s_.drum_kit) root = low_key;
    const std::string reference = (wave && !wave->path.empty()) ? wave->path : has_ref ? *zone.wave_ref : std::string();
    const std::string sample = sample_path_of(wave);
    if (!model::is_playable_sample(sample)) {
      // A zone that names no wave still needs an entry in missing_refs, so its number stands in,
      // as in "zone 5".
      unresolved(batch, reference, reference, sample, mapping,
                 reference.empty() ? "zone " + std::to_string(n) : reference);
      return;
    }
    Loop loop = program_loop(wave);
    if (is_regular_file_follow(sample))
      if (const auto& meta = s_.sampler_metadata(sample)) take_metadata_loop(loop, wave, *meta);
    const TxSoundshape* ss = soundshape(zone);
    const TxGroup& group = prog_.groups[batch.group];

    Json r = Json::object();
    const std::int64_t id = static_cast<std::int64_t>(s_.regions.size()) + 1;
    std::string name = base_name(sample);
    if (name.empty()) name = batch.name + "_" + std::to_string(id);
    r["id"] = region_id(id);
    r["name"] = name;
    r["sample_path"] = sample;
    r["sample_id"] = base_name(sample);
    r["low_key"] = low_key;
    r["high_key"] = high_key;
    r["root_key"] = root;
    r["low_vel"] = b.low_vel;
    r["high_vel"] = b.high_vel;
    r["layerIndex"] = batch.layer;
    r["layerName"] = batch.name;
    r["layer_group_name"] = batch.name;
    r["group_name"] = batch.name;
    r["ampeg_attack"] = ss ? opt(ss->ampeg_attack) : Json(nullptr);
    r["ampeg_decay"] = ss ? opt(ss->ampeg_decay) : Json(nullptr);
    r["ampeg_sustain"] = ss ? opt(ss->ampeg_sustain) : Json(nullptr);
    r["ampeg_release"] = ss ? opt(ss->ampeg_release) : Json(nullptr);
    r["volume"] = (ss ? ss->volume.value_or(0.0) : 0.0) + zone.volume_offset;
    r["pan"] = clamp_pan((ss ? ss->pan.value_or(0.0) : 0.0) + zone.pan_offset);
    r["fine_tune"] = zone.fine_tune;
    r["coarse_tune"] = zone.coarse_tune;
    r["trigger"] = group.release ? Json("release") : Json(nullptr);
    // A plain zone writes the key only for a real choke group, while matrix cells carry the value
    // even when it is 0.
    if (group.choke != 0) r["chokeGroup"] = group.choke;
    put_start(r, wave);
    put_loop(r, loop);
    add_region(std::move(r), reference, sample, mapping);
  }

  TxReadState& s_;
  const TxProgram& prog_;
};

}  // namespace

// The temporary builder lives until the end of the full expression, so it outlasts run() and the
// probe callbacks that capture it.
void build_regions(TxReadState& state) { ZoneBuilder(state).run(); }

}  // namespace qm::formats::tx16wx::detail
