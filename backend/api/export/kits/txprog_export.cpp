// The TX16Wx program export's request and working state: the request read
// at its door, the wave names, where a region's sample is, the claim of a
// new file and the one 16-bit reduction every wave goes through.
#include "api/export/kits/txprog_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "api/export/frame/export_sources.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "model/amp_envelope.hpp"
#include "model/dither.hpp"
#include "model/export_naming.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

// The keys of a region the program export carries, in their order.
constexpr std::array<const char*, 60> KEYS_BEFORE_VOICE = {
    "sample", "absolute_path", "filePath", "samplePath", "regionName", "displayName", "waveName", "pitch_keycenter",
    "lokey", "hikey", "lovel", "hivel", "sampleStart", "sampleEnd", "trimStart", "trimEnd", "start", "end",
    "cutAfterLoopApplied", "loop_start", "loop_end", "loop_mode", "layerIndex", "layerName", "trigger", "articulation",
    "type", "legatoDirection", "roundRobinIndex", "roundRobin", "round_robin", "seq_position", "seq_length",
    "captureVelocity", "volume", "pan", "fine_tune", "coarse_tune", "tune", "ampeg_attack", "ampeg_decay",
    "ampeg_sustain", "ampeg_release", "chokeGroup",
    // What the writer folds or names: the key tracking it plays
    // on a one-key region, the key switches and the source presets
    // a program cannot hold.
    "pitch_keytrack", "pitchTracking", "fixed_pitch", "sw_lokey", "sw_hikey", "sw_last", "sw_default", "sw_up",
    "sw_down", "sw_previous", "sw_lolast", "sw_hilast", "sf2PresetIndex", "sf2PresetBank", "sf2PresetProgram",
    "sf2PresetName"};
// Then the parts of a sound past the four-stage envelope, which the writer
// names as left out.
constexpr auto REGION_KEYS = model::joined_keys(KEYS_BEFORE_VOICE, model::VOICE_FIELDS);
// The list above holds 60 keys, so the voice fields have to bring 13. A field added to or removed
// from either list stops the build here until this number is changed too.
static_assert(std::size(REGION_KEYS) == 73);

// On a scale of 32768 this is 32704, 63 steps under the largest 16-bit value, so a wave lowered to
// it stays clear of full scale.
constexpr double BELOW_FULL_SCALE = 0.998046875;  // 511/512

// A text field: the default when left out, nothing when sent as null (or as
// no text).
std::optional<std::string> text_field(const Json& payload, std::string_view key, std::optional<std::string> fallback) {
  const Json* value = qm::find_key(payload, key);
  if (value == nullptr) return fallback;
  if (value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::string text_of(const Json& region, std::string_view key) { return text_or_empty(model::entry(region, key)); }

std::string last_component(const std::string& path) { return fs::path(path).filename().string(); }

// With the error code a path that cannot be examined reads as no file instead of throwing, so a
// lookup goes on to its next candidate.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

}  // namespace

// The fallbacks come from the fresh request's own member initialisers, so a default is changed in
// the struct and not here.
TxprogRequest TxprogRequest::from_payload(const Json& payload) {
  TxprogRequest r;
  const Json& regions = model::entry(payload, "regions");
  // Only the list's address is kept, pointing into the payload. Anything but an array leaves it
  // null, and regions() then answers an empty list.
  if (regions.is_array()) r.sent_regions = &regions;
  r.project_name = text_field(payload, "project_name", r.project_name);
  r.instrument_name = text_field(payload, "instrument_name", std::nullopt);
  r.output_dir = text_field(payload, "output_dir", std::nullopt);
  r.source_dir = text_field(payload, "source_dir", std::nullopt);
  r.add_instrument_name = flag_or_default(payload, "add_instrument_name", r.add_instrument_name);
  r.add_layer_name = flag_or_default(payload, "add_layer_name", r.add_layer_name);
  r.add_velocity = flag_or_default(payload, "add_velocity", r.add_velocity);
  r.add_root_key_name = flag_or_default(payload, "add_root_key_name", r.add_root_key_name);
  r.keep_original_names = flag_or_default(payload, "keep_original_names", r.keep_original_names);
  r.remove_token_names = flag_or_default(payload, "remove_token_names", r.remove_token_names);
  r.use_logic_id_name = flag_or_default(payload, "use_logic_id_name", r.use_logic_id_name);
  r.omit_project_name = flag_or_default(payload, "omit_project_name", r.omit_project_name);
  r.soundshape_template = text_field(payload, "soundshape_template", r.soundshape_template);
  r.max_compatibility_mode = flag_or_default(payload, "max_compatibility_mode", r.max_compatibility_mode);
  if (const Json* limit = qm::find_key(payload, "max_compatibility_pcm_limit_mb"); limit != nullptr) {
    // The number stays as it was sent, integer or not. Any other value becomes null, which is also
    // what a request without the field has.
    r.max_compatibility_pcm_limit_mb = limit->is_number() ? *limit : Json(nullptr);
  }
  r.korg_strict_mode = flag_or_default(payload, "korg_strict_mode", r.korg_strict_mode);
  r.overwrite = flag_or_default(payload, "overwrite", r.overwrite);
  return r;
}

TxprogRequest TxprogRequest::take_payload(Json& payload) {
  TxprogRequest r = from_payload(payload);
  // The very list the request refers to, now as one it may take apart.
  if (r.sent_regions != nullptr) r.handed_regions = &payload.at("regions");
  return r;
}

TxprogExport::TxprogExport(TxprogRequest request) : request_(std::move(request)) {}

std::string TxprogExport::clean_name(const Json& value) { return WaveExport::clean_name(value); }

// Reads project_name, so that has to be set before the first stem is built. The stem is cleaned
// last, once every naming option has added its part.
std::string TxprogExport::region_file_base(const Json& region_dict, std::int64_t index) const {
  model::ExportStemOptions options;
  options.index = index;
  options.add_instrument_name = request_.add_instrument_name;
  // A name sent as empty text counts like one that was not sent: the project's name stands in for
  // it.
  const bool own_name = request_.instrument_name && !request_.instrument_name->empty();
  options.instrument_name = own_name ? *request_.instrument_name : project_name;
  options.add_layer_name = request_.add_layer_name;
  options.add_root_key_name = request_.add_root_key_name;
  options.add_velocity = request_.add_velocity;
  options.keep_original_name = request_.keep_original_names;
  options.remove_token_names = request_.remove_token_names;
  options.canonical_articulation = true;
  return clean_name(model::build_canonical_export_sample_stem(region_dict, options));
}

// Candidates are gathered in order of preference and the first that exists wins: the region's own
// three paths, then the sample under source_dir, then under output_dir. For sample "kick/a.wav"
// and source_dir "/src" that means /src/kick/a.wav, /src/Samples/a.wav, /src/a.wav.
std::string TxprogExport::resolve_region_sample_path(const Json& region) const {
  std::vector<fs::path> candidates;
  // A relative path is never looked up against the backend's own folder.
  auto add = [&](const fs::path& path) {
    if (path.is_absolute()) candidates.push_back(path);
  };
  for (const char* key : {"absolute_path", "filePath", "samplePath"}) {
    const std::string value = text_of(region, key);
    if (!value.empty()) add(value);
  }
  const std::string sample = text_of(region, "sample");
  if (!sample.empty()) {
    const std::string sample_name = last_component(sample);
    for (const std::string& folder : {source_dir, output_dir}) {
      if (folder.empty()) continue;
      add(fs::path(sample).is_absolute() ? fs::path(sample) : fs::path(folder) / sample);
      add(fs::path(folder) / "Samples" / sample_name);
      add(fs::path(folder) / sample_name);
    }
  }
  // Links are followed; a folder named like the sample is no find.
  for (const fs::path& candidate : candidates) {
    if (regular_file(candidate)) return candidate.string();
  }
  // The name serves the message alone and is cut to its last component, so the reply does not
  // carry the folders that were tried.
  std::string name = "unknown";
  if (!sample.empty()) {
    name = last_component(sample);
  } else if (const std::string absolute = text_of(region, "absolute_path"); !absolute.empty()) {
    name = last_component(absolute);
  }
  throw http::HttpError(400, "Sample file missing: " + name);
}

// Has to be called before the file is written: once something lies at the path it is taken for a
// file that was there before, and is not recorded.
void TxprogExport::claim_written(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  const std::string& folder = samples_dir.native();
  // Only a direct child of the samples folder is kept by name. With "/out/Kit Samples" (16
  // characters), "/out/Kit Samples/a.wav" has its slash at 16 and is stored as "a.wav" from 17 on.
  // "/out/Kit Samples2/a.wav" fails at position 16, and a file in a subfolder fails the search for
  // a further slash; both keep their whole path.
  const bool in_samples = !folder.empty() && folder.back() != '/' && path.size() > folder.size() + 1 &&
                          path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
                          path.find('/', folder.size() + 1) == std::string::npos;
  if (in_samples) written_sample_names.emplace_back(path, folder.size() + 1);
  else written_sample_paths.emplace_back(path);
}

// Waves come first and other files after them, so the result is not in the order the files were
// claimed.
std::vector<fs::path> TxprogExport::written_paths() const {
  std::vector<fs::path> paths;
  paths.reserve(written_sample_names.size() + written_sample_paths.size());
  for (const std::string& name : written_sample_names) paths.push_back(samples_dir / name);
  paths.insert(paths.end(), written_sample_paths.begin(), written_sample_paths.end());
  return paths;
}

AudioBuffer<std::int16_t> TxprogExport::reduce_wave(AudioBuffer<double> channel_first, int rate, int down, int up,
                                                    std::vector<std::string>& warnings, Json& reports) {
  double peak = 0.0;
  bool any_nan = false;
  for (std::size_t c = 0; c < channel_first.channels(); ++c) {
    for (const double v : channel_first.channel(c)) {
      // The flag is needed beside the peak: std::max keeps its first argument when the second is
      // NaN, so the peak alone would not show one.
      if (std::isnan(v)) any_nan = true;
      peak = std::max(peak, std::fabs(v));
    }
  }
  // A NaN reaches the reduction unscaled, which refuses it.
  if (!any_nan && peak >= 1.0) {
    // One gain from the loudest sample of all channels keeps their balance. A peak of 1.25 gives
    // 0.7984375 and is reported as +1.94 dBFS; a peak of exactly 1.0 is lowered too.
    const double gain = BELOW_FULL_SCALE / peak;
    for (std::size_t c = 0; c < channel_first.channels(); ++c) {
      for (double& v : channel_first.channel(c)) v *= gain;
    }
    warnings.push_back(
        fmt::format("source peaked at {:+.2f} dBFS - lowered below full scale", 20.0 * std::log10(peak)));
  }
  model::Int16Result reduced = model::reduce_to_int16(channel_first, rate, down, up);
  const Json dither = model::entry(reduced.report, "dither");
  // The report is appended whether or not dither was used; only the warning depends on it.
  reports.push_back(reduced.report);
  if (qm::truthy(dither)) warnings.push_back("reduced to 16-bit with dither " + qm::value_text(dither));
  return reduced.to_buffer();
}

void TxprogPackedRecords::add(std::string_view packed) {
  // A record is never split over two blocks, and a block is never grown past its capacity, which
  // would copy it. A record larger than BLOCK gets a block of its own size. The 32-bit limit is
  // there because End stores offsets in that width.
  if (blocks_.empty() || blocks_.back().size() + packed.size() > blocks_.back().capacity() ||
      blocks_.back().size() + packed.size() > UINT32_MAX) {
    blocks_.emplace_back().reserve(std::max(BLOCK, packed.size()));
  }
  blocks_.back() += packed;
  ends_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(blocks_.back().size())});
}

std::string TxprogPackedRecords::take_next() {
  // Throws std::out_of_range once every record has been taken.
  const End end = ends_.at(taken_);
  // Only ends are stored, so a start is the previous record's end, or 0 at a new block. Records of
  // 10 and 20 bytes in block 0 and one of 30 in block 1 have ends 10, 30 and 30, and starts 0, 10
  // and 0. This relies on all records being added before the first is taken.
  const std::uint32_t start = taken_ > 0 && ends_[taken_ - 1].block == end.block ? ends_[taken_ - 1].end : 0;
  std::string& block = blocks_[end.block];
  std::string packed(block, start, end.end - start);
  ++taken_;
  // The swap gives the memory back, where clear() could keep the capacity. The emptied string
  // stays in blocks_, so the block numbers in ends_ still hold.
  if (taken_ == ends_.size() || ends_[taken_].block != end.block) std::string().swap(block);
  return packed;
}

void TxprogPackedRecords::clear() {
  std::vector<std::string>().swap(blocks_);
  std::vector<End>().swap(ends_);
  taken_ = 0;
}

// The span looks at a constant with static lifetime, so callers may keep it.
std::span<const char* const> TxprogExport::region_keys() { return REGION_KEYS; }

Json TxprogExport::region_record(const Json& region) {
  Json record = Json::object();
  // Each of the 73 keys is written, also those the region does not have, so all records share one
  // set of keys.
  for (const char* key : REGION_KEYS) record[key] = model::entry(region, key);
  // Replaces the value just copied with a plain true or false, whatever form the region carried it
  // in.
  record["cutAfterLoopApplied"] = qm::truthy(model::entry(region, "cutAfterLoopApplied"));
  return record;
}

}  // namespace qm::api
