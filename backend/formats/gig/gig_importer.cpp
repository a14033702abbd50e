#include "formats/gig/gig_importer.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <typeinfo>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/gig/gig_extract.hpp"
#include "formats/gig/gig_helper.hpp"
#include "formats/gig/gig_image.hpp"
#include "formats/gig/gig_records.hpp"

namespace qm::formats::gig {

namespace fs = std::filesystem;

namespace {

struct Counters {
  std::int64_t zones_seen = 0, zones_collapsed = 0, zones_skipped = 0;
  // Regions kept whose waves are all in the file, and those playing a wave
  // the end of the file cut short.
  std::int64_t whole_regions = 0, cut_regions = 0;
  // Instruments holding fewer regions than they declare, in a cut file.
  std::vector<std::string> short_instruments;
};

// A wave whose data chunk declares more bytes than the file still holds.
struct CutWave {
  std::string name;
  std::uint64_t kept_frames = 0, declared_frames = 0;
};

// Step A: the file's structure in memory (its samples read wave by wave) and
// what the RIFF body holds.
struct FileState {
  // Still being hashed while the waves are written, unless the caller knew
  // the file's digest.
  std::unique_ptr<GigImage> file;
  std::string_view data;
  std::size_t file_end = 0;
  int version_major = 2;
  std::vector<std::uint64_t> wave_offsets;
  std::map<std::uint64_t, WaveEntry> wave_pool;
  std::vector<ByteRange> instrument_lists;
  // Where the RIFF chunk says the file ends; past data.size() when cut.
  std::uint64_t declared_end = 0;
  std::map<std::uint64_t, CutWave> cut_waves;  // by pool offset
  std::string import_token;
  std::string sample_subdir;
  fs::path samples_dir;
};

// The digest of 64 hex digits (either case), nullopt for any other text.
std::optional<Sha256Digest> digest_of_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return digest;
}

bool is_gig(std::string_view data) {
  if (data.size() < 12 || data.substr(0, 4) != "RIFF") return false;
  const std::string_view form = data.substr(8, 4);
  return std::find(reader::RIFF_TYPES_GIG.begin(), reader::RIFF_TYPES_GIG.end(), form) != reader::RIFF_TYPES_GIG.end();
}

// The waves of the pool whose "data" chunk runs past the end of the file,
// with the frames they keep and the frames they declare.
std::map<std::uint64_t, CutWave> cut_waves_of(std::string_view data, const std::map<std::uint64_t, WaveEntry>& pool) {
  std::map<std::uint64_t, CutWave> cut;
  const ByteView view(data);
  for (const auto& [offset, entry] : pool) {
    if (!entry.data || entry.data->first < 8) continue;
    const std::uint64_t declared = view.u32(entry.data->first - 4);
    if (entry.data->first + declared <= data.size()) continue;
    std::uint64_t block = 1;
    if (entry.fmt && entry.fmt->second - entry.fmt->first >= 16) {
      const std::uint64_t channels = view.u16(entry.fmt->first + 2);
      const std::uint64_t bits = view.u16(entry.fmt->first + 14);
      block = std::max<std::uint64_t>(1, channels * ((bits + 7) / 8));
    }
    cut[offset] = CutWave{entry.name, (entry.data->second - entry.data->first) / block, declared / block};
  }
  return cut;
}

void read_structure(FileState& f) {
  const std::string_view data = f.data;
  f.declared_end = 8 + static_cast<std::uint64_t>(ByteView(data).u32(4));
  f.file_end = static_cast<std::size_t>(std::min<std::uint64_t>(f.declared_end, data.size()));
  f.version_major = parse_version_major(data, 12, f.file_end);
  if (find_chunk(data, 12, f.file_end, reader::CHUNK_PTBL)) f.wave_offsets = parse_ptbl(data, 12, f.file_end);
  if (const auto wvpl = find_list(data, 12, f.file_end, reader::LIST_WVPL))
    f.wave_pool = walk_wave_pool(data, wvpl->first, wvpl->second);
  f.cut_waves = cut_waves_of(data, f.wave_pool);
  if (const auto lins = find_list(data, 12, f.file_end, reader::LIST_LINS))
    f.instrument_lists = find_all_lists(data, lins->first, lins->second, reader::LIST_INS);
}

// Where the waves go and how the samples folder is named: under the output
// folder given up front (named by the caller's digest or by the image's own
// hash), or under the folder a pending output answers.
struct Output {
  std::optional<fs::path> dir;
  std::optional<std::string> token;  // from the caller's digest
  const PendingOutput* pending = nullptr;
};

// The folder the waves are written in before the samples folder has its
// name: on the same file system, so that naming a wave is a rename (the
// folder above the samples folder, or the pending output's staging folder).
// What a killed import left half-written there goes first.
fs::path prepare_staging_dir(const Output& out) {
  if (!out.pending && !out.dir) throw qm::ValueError("no output folder was given for the extracted samples");
  const fs::path staging = out.pending ? out.pending->staging : *out.dir / "Samples";
  fs::create_directories(staging);
  sweep_stale_temporaries(staging);
  return staging;
}

std::string token_of(std::string_view hex) { return to_lower(std::string(hex.substr(0, 12))); }

// Names the samples folder: waits for the file's hash when it is still
// being computed (here, or by the caller of a pending output).
const fs::path& prepare_samples_dir(FileState& f, Output& out, const fs::path& staging) {
  fs::path parent = staging;
  if (out.pending) {
    auto [folder, hex] = out.pending->folder();
    if (digest_of_hex(hex) == std::nullopt) throw qm::ValueError("not a sha-256 hex digest: " + hex);
    out.dir = folder;
    parent = folder / "Samples";
    f.import_token = token_of(hex);
  } else {
    f.import_token = out.token ? *out.token : hex_lower(f.file->digest()).substr(0, 12);
  }
  f.sample_subdir = "Samples/GIG-" + f.import_token;
  f.samples_dir = parent / ("GIG-" + f.import_token);
  fs::create_directories(f.samples_dir);
  sweep_stale_temporaries(f.samples_dir);
  return f.samples_dir;
}

// Step B: "Piano", "Piano_2", "Piano_3" in file order, compared exactly.
std::vector<std::string> instrument_names(const FileState& f) {
  std::vector<std::string> names;
  std::set<std::string> given;
  for (std::size_t i = 0; i < f.instrument_lists.size(); ++i) {
    const ByteRange& ins = f.instrument_lists[i];
    const std::string raw = read_name(f.data, ins.first, ins.second, "Instrument " + std::to_string(i + 1));
    std::string candidate = raw;
    for (std::int64_t suffix = 2; given.count(candidate) > 0; ++suffix) candidate = raw + "_" + std::to_string(suffix);
    given.insert(candidate);
    names.push_back(candidate);
  }
  return names;
}

// The dimension roles of one region.
struct Roles {
  const DimensionDef* vel = nullptr;
  const DimensionDef* samplechannel = nullptr;
  const DimensionDef* layer = nullptr;
  const DimensionDef* release = nullptr;
  std::vector<const DimensionDef*> rr;           // slot order
  std::vector<const DimensionDef*> controllers;  // slot order
};

Roles dimension_roles(const std::vector<DimensionDef>& dims) {
  Roles r;
  for (const DimensionDef& d : dims) {
    switch (d.dimension) {
      case reader::DIMENSION_VELOCITY:
        if (r.vel == nullptr) r.vel = &d;
        break;
      case reader::DIMENSION_SAMPLECHANNEL:
        if (r.samplechannel == nullptr) r.samplechannel = &d;
        break;
      case reader::DIMENSION_LAYER:
        if (r.layer == nullptr) r.layer = &d;
        break;
      case reader::DIMENSION_RELEASETRIGGER:
        if (r.release == nullptr) r.release = &d;
        break;
      case reader::DIMENSION_ROUNDROBIN:
      case reader::DIMENSION_RANDOM:
      case reader::DIMENSION_ROUNDROBIN_KEYBOARD: r.rr.push_back(&d); break;
      default: r.controllers.push_back(&d);
    }
  }
  return r;
}

std::int64_t saturating_mul(std::int64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  const auto limit = static_cast<std::uint64_t>(INT64_MAX);
  if (b > limit / static_cast<std::uint64_t>(a)) return INT64_MAX;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * b);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// The round-robin family as one mixed-radix counter, lowest bit position
// fastest: (position, cycle length).
std::pair<std::int64_t, std::int64_t> round_robin(const std::vector<const DimensionDef*>& rr, std::uint64_t dr_idx) {
  std::vector<const DimensionDef*> order = rr;
  std::stable_sort(order.begin(), order.end(),
                   [](const DimensionDef* a, const DimensionDef* b) { return a->bit_position < b->bit_position; });
  std::int64_t index = 0, length = 1;
  for (const DimensionDef* d : order) {
    index = saturating_add(index, saturating_mul(length, dimension_zone_index(dr_idx, d)));
    length = saturating_mul(length, std::max<std::uint64_t>(1, d->zones));
  }
  return {index, length};
}

// The walk over the instruments, replayed into the records once the samples
// folder has its name (the records hold the waves' paths): the waves are
// written while the hash that names the folder is still being computed.
class Walk {
 public:
  void start_instrument() { steps_.push_back(Step{Step::START, {}, 0, nullptr}); }
  void add_region(RegionInputs in) { steps_.push_back(Step{Step::REGION, std::move(in), 0, nullptr}); }
  void finish_instrument(std::int64_t inst_idx, const std::string& inst_name) {
    steps_.push_back(Step{Step::FINISH, {}, inst_idx, &inst_name});
  }
  void replay(ImportRecords& records, const std::string& sample_subdir) {
    for (Step& step : steps_) {
      switch (step.kind) {
        case Step::START: records.start_instrument(); break;
        case Step::REGION:
          step.region.sample_subdir = sample_subdir;
          records.add_region(step.region);
          break;
        case Step::FINISH: records.finish_instrument(step.inst_idx, *step.inst_name); break;
      }
    }
  }

 private:
  struct Step {
    enum Kind { START, REGION, FINISH } kind;
    RegionInputs region;
    std::int64_t inst_idx;
    const std::string* inst_name;
  };
  std::vector<Step> steps_;
};

struct RegionContext {
  std::int64_t inst_idx = 0;
  const std::string* inst_name = nullptr;
  std::optional<InstrumentPatch> patch;
  RegionHeader header;
  Link3 link;
  std::vector<ByteRange> dim_region_lists;
  Roles roles;
  std::uint64_t available = 0;
};

double mean_pan(double a, double b) {
  const double pan = qm::round_to((a + b) / 2.0, 1);
  return pan == 0.0 ? 0.0 : pan;
}

// Step D: one dimension region, kept, collapsed, skipped or not counted.
void dimension_region(const FileState& f, const RegionContext& rc, std::uint64_t dr_idx, WaveExtraction& waves,
                      Walk& records, Counters& counts) {
  RegionInputs in;
  for (const DimensionDef& d : rc.link.dims) in.dimension_values[d.slot] = dimension_zone_index(dr_idx, &d);
  for (const DimensionDef& d : rc.link.dims) {
    if (in.dimension_values[d.slot] >= d.zones) {
      --counts.zones_seen;
      return;
    }
  }
  const Roles& roles = rc.roles;
  if (roles.samplechannel != nullptr && dimension_zone_index(dr_idx, roles.samplechannel) != 0) {
    ++counts.zones_collapsed;
    return;
  }
  const ByteRange own = rc.dim_region_lists[dr_idx];
  const std::int64_t wave_idx = rc.link.wave_indices[dr_idx];
  std::optional<std::uint64_t> pair_idx;
  if (roles.samplechannel != nullptr && roles.samplechannel->zones > 1 && roles.samplechannel->bit_position < 63) {
    const std::uint64_t candidate = dr_idx | (std::uint64_t{1} << roles.samplechannel->bit_position);
    if (candidate < rc.available) pair_idx = candidate;
  }
  const auto [cached, entry] = waves.ensure_extracted(
      wave_idx, pair_idx ? std::optional<std::int64_t>(rc.link.wave_indices[*pair_idx]) : std::nullopt);
  if (cached == nullptr || entry == nullptr) {
    ++counts.zones_skipped;
    return;
  }
  const SampleInfo info = parse_wsmp(f.data, own.first, own.second);
  auto [volume, pan] = parse_volume_pan(f.data, own.first, own.second);
  if (roles.samplechannel != nullptr) {
    if (!pair_idx) {
      pan = 0.0;
    } else {
      const ByteRange other = rc.dim_region_lists[*pair_idx];
      pan = mean_pan(pan, parse_volume_pan(f.data, other.first, other.second).second);
    }
  }
  in.has_loop = info.looped;
  in.loop_type = info.loop_type;
  if (info.looped) {
    in.loop_start = *info.loop_start;
    in.loop_end = *info.loop_end;
  } else if (entry->loop_start && !find_chunk(f.data, own.first, own.second, reader::CHUNK_WSMP)) {
    in.has_loop = true;
    in.loop_start = *entry->loop_start;
    in.loop_end = *entry->loop_end;
  }
  const auto [lovel, hivel] = velocity_bounds(f.data, rc.dim_region_lists, static_cast<std::int64_t>(dr_idx), roles.vel,
                                              f.version_major, rc.header.lovel, rc.header.hivel);
  if (lovel > hivel) {
    ++counts.zones_skipped;
    return;
  }
  std::tie(in.rr_index, in.rr_length) = round_robin(roles.rr, dr_idx);
  in.has_rr = !roles.rr.empty();
  in.rr_random = std::any_of(roles.rr.begin(), roles.rr.end(),
                             [](const DimensionDef* d) { return d->dimension == reader::DIMENSION_RANDOM; });
  in.layer_dim = roles.layer != nullptr;
  in.layer_zone = roles.layer ? dimension_zone_index(dr_idx, roles.layer) : 0;
  in.release_zone = roles.release ? dimension_zone_index(dr_idx, roles.release) : 0;
  for (const DimensionDef* d : roles.controllers) {
    const std::uint64_t zone = dimension_zone_index(dr_idx, d);
    in.controller_values.emplace_back(d->dimension, zone);
    if (zone > 0) in.alternate_controller_values.emplace_back(d->dimension, zone);
  }
  in.inst_idx = rc.inst_idx;
  in.inst_name = *rc.inst_name;
  in.lokey = rc.header.lokey;
  in.hikey = rc.header.hikey;
  in.key_group = rc.header.key_group;
  in.lovel = lovel;
  in.hivel = hivel;
  in.unity_note = info.unity_note;
  in.fine_tune = info.fine_tune;
  in.sample_start = parse_sample_start_offset(f.data, own.first, own.second);
  in.volume = volume;
  in.pan = pan;
  in.amp = parse_amp_envelope(f.data, own.first, own.second);
  in.patch = rc.patch;
  in.dims = rc.link.dims;
  in.cached = cached;
  in.wave_entry = entry;
  const auto is_cut = [&](std::int64_t index) {
    const std::optional<std::uint64_t> offset = waves.resolve_wave(index).first;
    return offset && f.cut_waves.count(*offset) > 0;
  };
  const bool cut = is_cut(wave_idx) || (pair_idx && is_cut(rc.link.wave_indices[*pair_idx]));
  ++(cut ? counts.cut_regions : counts.whole_regions);
  records.add_region(std::move(in));
}

// Step C: the regions of one instrument.
void instrument(const FileState& f, std::int64_t inst_idx, const std::string& inst_name, WaveExtraction& waves,
                Walk& records, Counters& counts) {
  records.start_instrument();
  const ByteRange ins = f.instrument_lists[static_cast<std::size_t>(inst_idx)];
  std::vector<ByteRange> region_lists;
  if (const auto lrgn = find_list(f.data, ins.first, ins.second, reader::LIST_LRGN)) {
    region_lists = find_all_lists(f.data, lrgn->first, lrgn->second, reader::LIST_RGN2);
    if (region_lists.empty()) region_lists = find_all_lists(f.data, lrgn->first, lrgn->second, reader::LIST_RGN);
  }
  if (f.declared_end > f.data.size()) {
    if (const auto insh = find_chunk(f.data, ins.first, ins.second, "insh"); insh && insh->second - insh->first >= 4) {
      const std::uint64_t declared = ByteView(f.data).u32(insh->first);
      if (declared > region_lists.size()) {
        counts.short_instruments.push_back("Instrument " + qm::quoted(inst_name) + " declares " +
                                           std::to_string(declared) + " regions; only " +
                                           std::to_string(region_lists.size()) + " are in the file.");
      }
    }
  }
  for (const ByteRange& rgn : region_lists) {
    RegionContext rc;
    rc.inst_idx = inst_idx;
    rc.inst_name = &inst_name;
    rc.patch = parse_instrument_patch(f.data, ins.first, ins.second);
    rc.header = parse_rgnh(f.data, rgn.first, rgn.second);
    rc.link = parse_3lnk(f.data, rgn.first, rgn.second, f.version_major);
    if (rc.link.count == 0) continue;
    if (const auto prg = find_list(f.data, rgn.first, rgn.second, reader::LIST_3PRG))
      rc.dim_region_lists = find_all_lists(f.data, prg->first, prg->second, reader::LIST_3EWL);
    rc.roles = dimension_roles(rc.link.dims);
    rc.available = std::min<std::uint64_t>({rc.link.count, rc.dim_region_lists.size(), rc.link.wave_indices.size()});
    counts.zones_seen += static_cast<std::int64_t>(rc.available);
    for (std::uint64_t dr = 0; dr < rc.available; ++dr) dimension_region(f, rc, dr, waves, records, counts);
  }
  records.finish_instrument(inst_idx, inst_name);
}

// What the end of a cut file took, in words for the import report: the
// file's own size, the instruments, regions and waves it declares but no
// longer holds whole. Empty for a file that is whole.
std::vector<std::string> cut_warnings(const FileState& f, const Counters& counts) {
  std::vector<std::string> out;
  const bool short_file = f.declared_end > f.data.size();
  if (!short_file && f.cut_waves.empty()) return out;
  if (short_file) {
    out.push_back("The file is cut short: it declares " + std::to_string(f.declared_end) + " bytes but holds " +
                  std::to_string(f.data.size()) + "; what lay past its end is missing.");
    if (const auto colh = find_chunk(f.data, 12, f.file_end, "colh"); colh && colh->second - colh->first >= 4) {
      const std::uint64_t declared = ByteView(f.data).u32(colh->first);
      if (declared > f.instrument_lists.size()) {
        out.push_back("The file declares " + std::to_string(declared) + " instruments; only " +
                      std::to_string(f.instrument_lists.size()) + " are in it.");
      }
    }
    out.insert(out.end(), counts.short_instruments.begin(), counts.short_instruments.end());
    std::int64_t missing = 0;
    for (std::uint64_t offset : f.wave_offsets) missing += offset <= 0xFFFFFFFFULL && !f.wave_pool.count(offset);
    if (missing > 0) out.push_back(std::to_string(missing) + " waves the pool table lists are missing from the file.");
  }
  for (const auto& [offset, wave] : f.cut_waves) {
    // Its place in the pool table names it too: a wave's own name comes
    // after its data, so the cut often took it.
    std::string label = "Wave";
    const auto listed = std::find(f.wave_offsets.begin(), f.wave_offsets.end(), offset);
    if (listed != f.wave_offsets.end()) label += " " + std::to_string(listed - f.wave_offsets.begin() + 1);
    if (!wave.name.empty()) label += " (" + qm::quoted(wave.name) + ")";
    out.push_back(label + " is cut short: " + std::to_string(wave.kept_frames) + " of " +
                  std::to_string(wave.declared_frames) + " frames are in the file.");
  }
  if (counts.cut_regions > 0)
    out.push_back(std::to_string(counts.cut_regions) + " regions play a wave that is cut short.");
  return out;
}

// Step E: the report, the log lines and the result.
qm::Json finish_run(const FileState& f, const fs::path& input_path, const std::optional<fs::path>& output_dir,
                    const ImportRecords& records, const WaveExtraction& waves, const Counters& counts) {
  std::int64_t compressed = 0;
  for (const auto& [offset, entry] : f.wave_pool) compressed += entry.compressed ? 1 : 0;
  std::int64_t unresolved = 0;
  for (std::uint64_t offset : f.wave_offsets) unresolved += offset > 0xFFFFFFFFULL && !f.wave_pool.count(offset);
  const auto& errors = waves.extraction_errors();
  qm::Json report = qm::Json::object();
  report["instruments_found"] = static_cast<std::int64_t>(f.instrument_lists.size());
  report["samples_found"] = static_cast<std::int64_t>(f.wave_pool.size());
  report["zones_seen"] = counts.zones_seen;
  report["zones_skipped"] = counts.zones_skipped;
  report["zones_collapsed"] = counts.zones_collapsed;
  report["regions_created"] = static_cast<std::int64_t>(records.regions.size());
  report["instruments_created"] = static_cast<std::int64_t>(records.instruments.size());
  report["layers_created"] = records.layers_created;
  report["controller_layers_muted"] = records.controller_layers_muted;
  report["extraction_errors"] = std::vector<std::string>(
      errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(20, errors.size())));
  report["compressed_samples_found"] = compressed;
  report["unresolved_external_pool_entries"] = unresolved;
  report["giga_version_major"] = f.version_major;
  const std::vector<std::string> cut = cut_warnings(f, counts);
  if (!cut.empty()) report["warnings"] = cut;

  log_line("GIG", "Result: " + std::to_string(records.regions.size()) + " regions (" +
                      std::to_string(counts.zones_seen) + " zones seen, " + std::to_string(counts.zones_collapsed) +
                      " channel zones collapsed, " + std::to_string(counts.zones_skipped) + " skipped)");
  // The first regions, one line each: below the default level.
  for (std::size_t i = 0; log_detail_enabled() && i < std::min<std::size_t>(10, records.regions.size()); ++i) {
    const qm::Json& r = records.regions[i];
    std::error_code ec;
    const bool ok = fs::exists(r["absolute_path"].get<std::string>(), ec);
    log_detail("GIG", "  " + r["id"].get<std::string>() + "  key=" + std::to_string(r["lokey"].get<std::int64_t>()) +
                          "-" + std::to_string(r["hikey"].get<std::int64_t>()) +
                          "  vel=" + std::to_string(r["lovel"].get<std::int64_t>()) + "-" +
                          std::to_string(r["hivel"].get<std::int64_t>()) +
                          "  root=" + std::to_string(r["pitch_keycenter"].get<std::int64_t>()) +
                          "  wav_ok=" + (ok ? "True" : "False") + "  " + r["sample"].get<std::string>());
  }
  if (records.regions.empty())
    log_line("GIG", "No playable regions found (" + std::to_string(counts.zones_seen) + " zones seen, " +
                        std::to_string(counts.zones_skipped) + " skipped \xE2\x80\x94 likely all compressed)");

  const std::string project = input_path.stem().string();
  qm::Json result = qm::Json::object();
  result["format"] = "gig";
  result["project_name"] = project;
  result["layer_group_name"] = project;
  result["layers"] = records.first_instrument_layers;
  result["regions"] = records.regions;
  result["instruments"] = records.instruments;
  result["activeInstrumentId"] = records.instruments.empty() ? qm::Json(nullptr)
                                                             : records.instruments.front()["instrumentId"];
  result["extracted_samples_dir"] = output_dir ? output_dir->string() : std::string();
  result["import_report"] = std::move(report);
  return result;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// Why the last read on this thread gave no result, or a result without the
// regions the file held.
thread_local std::string last_refusal;

std::optional<qm::Json> run(const fs::path& input_path, Output out) {
  last_refusal.clear();
  std::error_code ec;
  if (!fs::exists(input_path, ec)) return std::nullopt;
  try {
    FileState f;
    f.file = std::make_unique<GigImage>(input_path, !out.token && !out.pending);
    f.data = f.file->data();
    if (!is_gig(f.data)) {
      log_line("GIG", "Not a valid .gig file: " + input_path.string());
      last_refusal = "the file is not a GigaSampler (.gig) file";
      return std::nullopt;
    }
    read_structure(f);
    const fs::path staging = prepare_staging_dir(out);
    const std::vector<std::string> names = instrument_names(f);
    // The WAVs share their syncs; every one is under its name before the
    // report looks for them, and a failed run removes what is still pending.
    AtomicBatch batch(SIZE_MAX);
    WaveExtraction waves(f.data, f.wave_offsets, f.wave_pool, staging, batch,
                         [&]() -> fs::path { return prepare_samples_dir(f, out, staging); });
    waves.use_image(f.file.get());
    Walk walk;
    Counters counts;
    for (std::size_t i = 0; i < f.instrument_lists.size(); ++i)
      instrument(f, static_cast<std::int64_t>(i), names[i], waves, walk, counts);
    waves.name_waves();
    batch.commit();
    ImportRecords records;
    walk.replay(records, f.sample_subdir);
    qm::Json result = finish_run(f, input_path, out.dir, records, waves, counts);
    const bool damaged = f.declared_end > f.data.size() || !f.cut_waves.empty();
    if (damaged && counts.whole_regions == 0) {
      // Nothing whole is left: no import made of fragments passes for a
      // success. The report says what was cut.
      last_refusal = "the file is cut short and no region in it is whole";
      log_line("GIG", "Refused " + input_path.string() + ": " + last_refusal);
      result["regions"] = qm::Json::array();
      result["layers"] = qm::Json::array();
      result["instruments"] = qm::Json::array();
      result["activeInstrumentId"] = nullptr;
      if (!f.samples_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(f.samples_dir, ignored);
      }
    }
    return result;
  } catch (const std::exception& e) {
    log_line("GIG", "Failed to parse " + input_path.string() + ": " + e.what());
    log_raw(type_name(e) + ": " + e.what(), LogStream::Err);
    last_refusal = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::string last_gig_read_refusal() { return last_refusal; }

std::optional<qm::Json> read_gig(const fs::path& input_path, const fs::path& output_dir,
                                 std::string_view known_sha256_hex) {
  Output out;
  out.dir = output_dir;
  if (digest_of_hex(known_sha256_hex)) out.token = token_of(known_sha256_hex);
  return run(input_path, std::move(out));
}

std::optional<qm::Json> read_gig(const fs::path& input_path, const PendingOutput& output) {
  Output out;
  out.pending = &output;
  return run(input_path, std::move(out));
}

std::optional<qm::Json> read_gig_wrapper(const fs::path& gig_path, const std::optional<fs::path>& extract_dir) {
  Output out;
  out.dir = extract_dir;
  return run(gig_path, std::move(out));
}

}  // namespace qm::formats::gig
