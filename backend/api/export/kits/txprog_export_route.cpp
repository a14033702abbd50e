// POST /api/project/export-txprog: the request checks, the export folder,
// the sources and the effect bake, each region's name, preparation and wave
// (the keep path here, the conversions in txprog_export_convert.cpp), the
// finishing of every wave, then the preflight, the program and the three
// re-readings of the bundle; a failure puts the folder back as it was.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/sample_sets/pa5x_wave.hpp"
#include "api/export/kits/txprog_export.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_hooks.hpp"
#include "app/app_routes.hpp"
#include "model/channel_diag.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/packed_json.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/pa5x_export.hpp"
#include "formats/tx16wx/tx_bundle_validation.hpp"
#include "formats/tx16wx/tx_values.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/dither.hpp"
#include "model/export_naming.hpp"
#include "model/midi_range.hpp"
#include "model/key_tracking.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {

// One line per kind of change (its text with the figures left out), in the
// order first met: a lone wave's change named with its wave, a kind of many
// waves counted, with its text where all say the same and the first wave's
// otherwise. A library of hundreds of waves reads as a few lines, and the
// count is kept as the changes come rather than every change held.
void TxprogWaveChanges::add(const std::string& wave, const std::string& text) {
  std::string key;
  for (char c : text)
    if (!(c >= '0' && c <= '9') || key.empty() || key.back() != '#') key += (c >= '0' && c <= '9') ? '#' : c;
  auto [at, fresh] = kinds_.try_emplace(key);
  if (fresh) {
    order_.push_back(key);
    at->second.first_wave = wave;
    at->second.first_text = text;
  }
  at->second.same = at->second.same && text == at->second.first_text;
  ++at->second.count;
}

std::vector<std::string> TxprogWaveChanges::lines() const {
  std::vector<std::string> lines;
  for (const std::string& key : order_) {
    const Kind& k = kinds_.at(key);
    if (k.count == 1) lines.push_back(k.first_wave + ": " + k.first_text);
    else if (k.same) lines.push_back(std::to_string(k.count) + " wave(s): " + k.first_text);
    else lines.push_back(std::to_string(k.count) + " wave(s), the first " + k.first_wave + ": " + k.first_text);
  }
  return lines;
}

namespace {

namespace tx = formats::tx16wx;

constexpr std::int64_t MAX_PA5X_MULTISAMPLES = 24;

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out.push_back(qm::value_text(item));
  return out;
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && !ec;
}

// ---------------------------------------------------------------------------
// Steps 1 to 14: the request checks, the names and the folders

void settle_request(TxprogExport& ex) {
  const TxprogRequest& req = ex.request();
  if (req.regions().empty()) throw http::HttpError(400, "No mapped samples to export.");
  ex.rr_dropped = 0;
  ex.project_name = qm::strip(req.project_name.value_or(""));
  if (ex.project_name.empty()) ex.project_name = TXPROG_DEFAULT_NAME;
  ex.omit_project_name = req.omit_project_name;
  if (ex.omit_project_name) {
    const std::string instrument = qm::strip(req.instrument_name.value_or(""));
    if (!instrument.empty()) ex.project_name = instrument;
  }
  ex.output_dir = qm::strip(req.output_dir.value_or(""));
  ex.source_dir = qm::strip(req.source_dir.value_or(""));
}

// The folder the export frame made and registered, with what a killed
// export left in it settled before anything looks at its names.
void open_folder(TxprogExport& ex) {
  if (!ex.export_root.empty()) return;
  ex.project_clean = TxprogExport::clean_name(ex.project_name);
  ex.export_root = ex.output_dir;
  TxprogFileSet::settle_interrupted(ex.export_root);
}

fs::path program_path(const TxprogExport& ex) { return ex.export_root / (ex.project_clean + ".txprog"); }

void lay_out_folders(TxprogExport& ex, const fs::path& bake_tmp_dir) {
  open_folder(ex);
  ex.samples_dir_name = ex.project_clean + " Samples";
  ex.samples_dir = ex.export_root / ex.samples_dir_name;
  std::error_code ec;
  const bool existed = fs::is_directory(ex.samples_dir, ec) && !ec;
  ex.files.emplace(ex.export_root, ex.samples_dir, existed);
  ex.samples_dir_existed = existed;
  ex.final_samples_dir = ex.samples_dir;
  if (!existed) {
    ex.samples_staging.emplace(ex.export_root);
    ex.samples_dir = ex.samples_staging->dir();
  }
  fs::create_directories(ex.samples_dir);
  ex.written_sample_names.clear();
  ex.written_sample_paths.clear();
  ex.bake_tmp_dir = bake_tmp_dir;
}

// ---------------------------------------------------------------------------
// The PCM limit, the protected sources and the effect bake

void prepare_sources(TxprogExport& ex) {
  const TxprogRequest& req = ex.request();
  const Json& limit = req.max_compatibility_pcm_limit_mb;
  ex.pcm_limit_mb = limit.is_number() && limit != 0 ? limit : Json(tx::pa5x_safe_pcm_limit_mb());

  // The keys of the sources are read where the regions lie; only a rack
  // that renders needs the copies it renders from, each naming its checked
  // source.
  ex.export_sources = model::source_keys(req.regions());
  const bool renders = fx_bake_would_apply();
  Json records = Json::array();
  if (renders) {
    for (const Json& region : req.regions()) records.push_back(region_as_dict(region));
  }
  ex.sources.assign(req.regions().size(), std::nullopt);
  ex.source_missing.assign(req.regions().size(), std::string());
  for (std::size_t i = 0; i < req.regions().size(); ++i) {
    try {
      const std::string found = ex.resolve_region_sample_path(req.regions()[i]);
      // Nothing outside the roots is read, rendered or copied.
      const fs::path checked = checked_export_source(found, ex.bake_tmp_dir);
      const model::FileKeys keys = model::file_keys(checked.string());
      ex.export_sources.insert(keys.begin(), keys.end());
      ex.sources[i] = checked.string();
      if (renders) records[i]["absolute_path"] = checked.string();
    } catch (const http::HttpError& error) {
      // A missing sample fails at its region's turn.
      const Json& detail = error.detail();
      if (error.status() != 400 || !detail.is_string() ||
          detail.get<std::string>().rfind("Sample file missing: ", 0) != 0) {
        throw;
      }
      ex.source_missing[i] = detail.get<std::string>();
    }
  }
  FxBakeResult fx = bake_fx_when_applied(records, ex.bake_tmp_dir, TXPROG_LOG_TAG, true);
  ex.fx_regions = std::move(fx.regions);
  ex.fx_report = std::move(fx.report);
}

// A handed request's records, packed and let go before the walk over the
// regions: the request's document lies in the arenas of the threads that
// read it, and consumed one record at a time as the regions came, its pages
// were held there nearly whole until the last wave was made. Packed, a
// record is about a quarter of its size, and the document goes at once.
void pack_request_records(TxprogExport& ex) {
  Json* handed = ex.request().handed_regions;
  if (handed == nullptr || !handed->is_array()) return;
  ex.request_records = qm::pack_records_letting_go(*handed);
}

// ---------------------------------------------------------------------------
// One region: its source, name and preparation

// The region's record with the root its program and wave hold: a one-key
// region that tracks other than a semitone a key plays its pitch from its
// key, as the program writer folds it, and a root past the MIDI keys (a
// bank's own value) is fitted to them. Settled before the wave is named and
// shared: regions that share a wave must give it one root, and its sampler
// chunk holds only a MIDI note.
Json program_region_record(const Json& region, std::int64_t& fitted_roots) {
  Json record = TxprogExport::region_record(region);
  // The fold drops the other spellings of the tracking: the record is made
  // again so that it keeps the region keys in their order.
  if (model::fold_key_tracking(record)) record = TxprogExport::region_record(record);
  if (const Json& root = model::entry(record, "pitch_keycenter"); root.is_number()) {
    const double value = root.get<double>();
    if (value < 0 || value > 127) {
      record["pitch_keycenter"] = model::fit_to_midi_range(value);
      ++fitted_roots;
    }
  }
  return record;
}

// 54.102's per-region steps: the source, the trim a bake already cut, the
// loop crossfade, the record and the wave's name.
void name_region(TxprogExport& ex, TxprogRegion& g) {
  const std::size_t i = static_cast<std::size_t>(g.index);
  const Json& request_region = ex.request().regions()[i];
  const Json& fx_region = i < ex.fx_regions.size() ? ex.fx_regions[i] : Json::object();
  std::string fx_path;
  if (model::entry(ex.fx_report, "applied") == true) fx_path = text_or_empty(model::entry(fx_region, "absolute_path"));
  bool from_fx = false;
  if (regular_file(fx_path)) {
    g.src_path = checked_export_source(fx_path, ex.bake_tmp_dir).string();
    from_fx = true;
  } else if (ex.sources[i]) {
    // Read at this turn only: a bank's thousands of paths go as they come.
    g.src_path = std::move(*ex.sources[i]);
    ex.sources[i].reset();
  } else {
    throw http::HttpError(400, ex.source_missing[i]);
  }
  // A handed request's record is taken over, from its packed form once the
  // walk over the regions has begun; a copy of each region was held to the
  // end.
  Json* handed = ex.request().handed_regions;
  if (i < ex.request_records.size() && !ex.request_records[i].empty()) {
    g.r = qm::unpacked_json(ex.request_records[i]);
  } else if (handed != nullptr && (*handed)[i].is_object()) {
    g.r = std::move((*handed)[i]);
  } else {
    g.r = region_as_dict(request_region);
  }
  if (from_fx && fx_trim_baked_in(fx_region)) apply_fx_baked_trim(g.r);
  LoopBakeOptions loops;
  loops.log_tag = TXPROG_LOG_TAG;
  loops.lossless = true;
  g.src_path = bake_loop_crossfade_if_needed(g.r, g.src_path, i, ex.bake_tmp_dir, loops).string();
  g.region_dict = program_region_record(g.r, ex.fitted_roots);
}

// The fields a region's wave is made of, beside its source: the span, the
// loop (carried across a rate change), the root (the wave's and its sampler
// chunk's) and the cut's fade.
constexpr std::array<const char*, 6> SPAN_KEYS = {"sampleStart", "trimStart", "start", "sampleEnd", "trimEnd", "end"};

std::string wave_key(const TxprogRegion& g) {
  std::string key = g.src_path;
  for (const char* field : SPAN_KEYS) key += '\n' + model::entry(g.region_dict, field).dump();
  for (const char* field : {"pitch_keycenter", "loop_start", "loop_end", "loop_mode", "cutAfterLoopApplied"})
    key += '\n' + model::entry(g.region_dict, field).dump();
  key += '\n' + model::entry(g.r, "cutFade").dump();
  return key;
}

// The wave's file name, kept clear of the names taken and of the sources.
void name_wave(TxprogExport& ex, TxprogRegion& g) {
  const std::string base_name = ex.region_file_base(g.region_dict, g.index);
  g.candidate = model::name_clear_of_sources(
      [&] {
        return model::build_export_sample_filename(base_name, g.region_dict, ex.used_names, ".wav",
                                                   ex.request().use_logic_id_name);
      },
      ex.samples_dir.string(), ex.export_sources);
}

// 54.103 steps 1 to 8.
void prepare_region(TxprogExport& ex, TxprogRegion& g) {
  g.out_path = ex.samples_dir / g.candidate;
  const Json& root = model::entry(g.region_dict, "pitch_keycenter");
  // Root 0 is a note like any other: only a region without one takes 60,
  // as the program writer gives its wave.
  g.root_key = root.is_null() ? 60 : qm::strict_int(root);
  g.pa5x_warnings.clear();
  const Json* trim_start = qm::first_non_null(g.r, {"sampleStart", "trimStart", "start"});
  const bool cut_after_loop = qm::truthy(model::entry(g.r, "cutAfterLoopApplied"));
  g.cut_copy = cut_after_loop ||
               (ex.request().korg_strict_mode && trim_start != nullptr && qm::strict_int(*trim_start) > 0);
  g.cut_end_keys.clear();
  if (cut_after_loop) g.cut_end_keys = {"sampleEnd", "trimEnd", "end"};
  g.strict_loop = g.cut_copy && !cut_after_loop ? tx::region_tx_loop(g.region_dict) : Json(nullptr);
  std::tie(g.wave_down, g.wave_up) = model::wave_transposition(g.region_dict);
}

// ---------------------------------------------------------------------------
// The keep path and the finishing steps

void keep_path(TxprogRegion& g) {
  g.start = 0;
  if (!model::is_audio_sample_path(g.src_path)) {
    throw qm::SoundFileError("Refusing to copy a non-audio file as a sample: " +
                                 fs::path(g.src_path).filename().string(),
                             qm::SoundFault::Content);
  }
  if (g.source_info.subtype == "PCM_16") {
    fs::copy_file(g.src_path, g.write_path, fs::copy_options::overwrite_existing);
    return;
  }
  if (g.src_is_16) {
    // 8-bit samples arrive widened, without dither.
    model::PcmReadOptions options;
    options.always_2d = true;
    const auto [frames, rate] = model::read_int_pcm<std::int16_t>(g.src_path, options);
    write_pcm16_wav(g.write_path, frames.data, frames.channels(), rate);
    return;
  }
  model::ChannelFirstRead read = model::read_channel_first(g.src_path);
  const AudioBuffer<std::int16_t> pcm = TxprogExport::reduce_wave(std::move(read.audio), read.sample_rate, g.wave_down,
                                                                  g.wave_up, g.pa5x_warnings, g.dither_reports);
  write_pcm16_wav(g.write_path, pcm.interleaved(), pcm.channels(), read.sample_rate);
}

// Finishing steps 1 and 2: the written wave read back, its loop checked.
void read_back(TxprogRegion& g) {
  const model::SoundFileInfo info = model::sound_file_info(g.write_path);
  g.out_sr = info.sample_rate;
  g.out_bit_depth = app::bit_depth_from_subtype(info.subtype);
  g.out_pcm_format = info.subtype;
  g.out_channels = info.channels;
  g.out_frame_count = info.frames;
  g.rel_loop_start = nullptr;
  g.rel_loop_end = nullptr;
  const Json& ls = model::entry(g.r, "loop_start");
  const Json& le = model::entry(g.r, "loop_end");
  if (ls.is_null() || le.is_null()) return;
  Json start = nullptr;
  Json end = nullptr;
  if (g.rate_scale != 1.0) {
    if (g.loop_out) {
      start = g.loop_out->first - g.start_out;
      end = g.loop_out->second - g.start_out;
    }
  } else {
    start = qm::strict_int(ls) - g.start;
    end = qm::strict_int(le) - g.start;
  }
  const tx::Pa5xLoop loop =
      pa5x_checked_loop(start, end, g.out_frame_count, "TX16Wx loop warning", g.candidate, g.pa5x_warnings);
  if (loop.start) g.rel_loop_start = *loop.start;
  if (loop.end) g.rel_loop_end = *loop.end;
}

// Whether a record holds the region keys, each once and in their order.
bool holds_region_keys(const Json& record) {
  const std::span<const char* const> keys = TxprogExport::region_keys();
  const auto& members = record.get_ref<const Json::object_t&>();
  if (members.size() != keys.size()) return false;
  std::size_t k = 0;
  for (const auto& member : members)
    if (member.first != keys[k++]) return false;
  return true;
}

// The region's last step: its record for the program writer, held packed
// until the program is written. As records they were a bank's largest
// holding through the whole walk over its regions, some five times their
// packed size, beside the request's records not yet consumed. A record of
// the region keys in their order is packed as its values alone.
std::string program_record(TxprogRegion& g) {
  Json form;
  auto& fields = g.region_dict.get_ref<Json::object_t&>();
  if (holds_region_keys(g.region_dict)) {
    form = Json::array();
    auto& values = form.get_ref<Json::array_t&>();
    values.reserve(fields.size());
    for (auto& field : fields) values.push_back(std::move(field.second));
  } else {
    form = std::move(g.region_dict);
  }
  return qm::packed_json(form);
}

// A packed program record as the program writer reads it: the fields with
// a value only (the writer reads a field left out as one sent as null, and
// "cutAfterLoopApplied" only as set or not, so it is left out unset), at its
// exact size with room for the wave id the writer adds.
Json unpacked_program_record(std::string& packed) {
  Json form = qm::unpacked_json(packed);
  const std::span<const char* const> keys = TxprogExport::region_keys();
  Json record = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(record.get_ref<Json::object_t&>());
  const auto kept = [](std::string_view key, const Json& value) {
    return !value.is_null() && !(key == "cutAfterLoopApplied" && value == false);
  };
  std::size_t count = 0;
  if (form.is_array()) {
    for (std::size_t k = 0; k < form.size() && k < keys.size(); ++k) count += kept(keys[k], form[k]) ? 1 : 0;
    members.reserve(count + 1);
    for (std::size_t k = 0; k < form.size() && k < keys.size(); ++k)
      if (kept(keys[k], form[k])) members.emplace_back(keys[k], std::move(form[k]));
    return record;
  }
  for (const auto& [key, value] : form.get_ref<const Json::object_t&>()) count += kept(key, value) ? 1 : 0;
  members.reserve(count + 1);
  for (auto& [key, value] : form.get_ref<Json::object_t&>())
    if (kept(key, value)) members.emplace_back(key, std::move(value));
  return record;
}

// Finishing steps 4 to 6: the smpl chunk, the wave in place, its Pa5X
// entry and its record for the program writer.
void finish_wave(TxprogExport& ex, TxprogRegion& g) {
  model::WavSamplerOptions tags;
  tags.loop_start = g.rel_loop_start;
  tags.loop_end = g.rel_loop_end;
  tags.loop_mode = g.rel_loop_start.is_null() ? Json(nullptr) : Json("loop_forward");
  tags.always_write_loop_entry = true;
  tags.frame_count = g.out_frame_count;
  try {
    // Appended in place where the wave qualifies (the bytes of the rewrite).
    model::add_wav_sampler_metadata(g.write_path, g.root_key, tags);
  } catch (const std::exception& error) {
    qm::log_raw("Error embedding sampler metadata into " + g.out_path.string() + ": " + error.what());
  }
  std::error_code size_error;
  const auto size = fs::file_size(g.write_path, size_error);
  if (size_error) throw std::system_error(size_error, "Could not read the size of " + g.write_path.string());
  // Placed with the other waves before the program is written.
  ex.files->place_later(g.write_path, g.out_path);

  Pa5xWaveFacts wave;
  wave.sample_rate = g.out_sr;
  wave.bit_depth = g.out_bit_depth;
  wave.pcm_format = g.out_pcm_format;
  wave.channels = g.out_channels;
  wave.frame_count = g.out_frame_count;
  wave.file_size_bytes = static_cast<std::int64_t>(size);
  const Json& sample_start = model::entry(g.region_dict, "sampleStart");
  Json entry = pa5x_written_sample_entry(g.r, g.index, g.candidate, g.src_path, g.out_path.string(), wave,
                                         g.rel_loop_start, g.rel_loop_end,
                                         qm::truthy(sample_start) ? sample_start : Json(0), g.pa5x_warnings,
                                         g.region_dict);
  // Each entry is read into the preflight's tally and let go; only the
  // debug level, which lists every entry's fields, keeps them all.
  if (ex.list_preflight_entries) ex.pa5x_entries.push_back(std::move(entry));
  else ex.preflight.add(entry);
  // The dither is counted in the answer already; every other change the
  // wave's preparation made is named with its wave.
  for (const std::string& change : g.pa5x_warnings)
    if (change.rfind("reduced to 16-bit", 0) != 0) ex.wave_changes.add(g.candidate, change);

  g.region_dict["loop_start"] = g.rel_loop_start;
  g.region_dict["loop_end"] = g.rel_loop_end;
  g.region_dict["sample"] = g.candidate;
  g.region_dict["absolute_path"] = g.out_path.string();
  ex.program_records.add(program_record(g));
}

// How a region's wave is made once its head has run.
enum class WavePath { none, max_compatibility, rate_conversion, trimmed_copy, keep, shared };

// A region between its steps: the head (naming, preparation, format check,
// claim) and the finishing run in region order on the request's thread, the
// wave may be made beside other regions' waves.
struct RegionTurn {
  TxprogRegion g;
  WavePath path = WavePath::none;
  // The wave it makes for the regions after it, or the earlier region's
  // wave it shares (path shared).
  TxprogExport::SharedWave* shared = nullptr;
  // Where its wave stands with the wave makers, and how it failed.
  enum class Wave { waiting, making, made } wave = Wave::waiting;
  std::exception_ptr failure;
};

void choose_wave_path(TxprogExport& ex, RegionTurn& turn);

// The steps before the wave: everything that reads or changes the export's
// state. No wave of the region is written yet.
void region_head(TxprogExport& ex, RegionTurn& turn) {
  TxprogRegion& g = turn.g;
  name_region(ex, g);
  std::string key = wave_key(g);
  if (const auto made = ex.shared_waves.find(key); made != ex.shared_waves.end()) {
    g.candidate = made->second.candidate;
    prepare_region(ex, g);
    turn.path = WavePath::shared;
    turn.shared = &made->second;
    return;
  }
  name_wave(ex, g);
  prepare_region(ex, g);
  choose_wave_path(ex, turn);
  // Every wave made is shared by the regions after it that play its audio.
  if (turn.path != WavePath::none)
    turn.shared =
        &ex.shared_waves.emplace(std::move(key), TxprogExport::SharedWave{g.candidate, g.out_path}).first->second;
}

// How the region's wave is made, its file claimed: none where its source
// was refused.
void choose_wave_path(TxprogExport& ex, RegionTurn& turn) {
  TxprogRegion& g = turn.g;
  if (ex.request().max_compatibility_mode) {
    g.write_path = ex.files->part_path(g.out_path);
    ex.claim_written(g.out_path.string());
    turn.path = WavePath::max_compatibility;
    return;
  }
  const auto [format_ok, format_reason] = tx::validate_wav_format_default(g.src_path, true);
  g.format_ok = format_ok;
  if (!format_ok && !tx::wav_needs_only_rate_conversion(g.src_path, true)) {
    const auto [at, fresh] = ex.format_error_of_source.try_emplace(g.src_path, ex.format_errors.size());
    if (fresh) {
      ex.format_errors.push_back(fs::path(g.src_path).filename().string() + ": " + format_reason.value_or(""));
      ex.format_error_regions.push_back(0);
    }
    ++ex.format_error_regions[at->second];
    return;
  }
  g.source_info = model::sound_file_info(g.src_path);
  g.out_target = tx::txprog_output_rate(g.source_info.sample_rate);
  const std::string& subtype = g.source_info.subtype;
  g.src_is_16 = subtype == "PCM_16" || subtype == "PCM_S8" || subtype == "PCM_U8";
  g.rate_scale = 1.0;
  g.write_path = ex.files->part_path(g.out_path);
  if (!g.format_ok) {
    turn.path = WavePath::rate_conversion;
  } else if (g.cut_copy) {
    turn.path = WavePath::trimmed_copy;
  } else {
    turn.path = WavePath::keep;
  }
  // The keep path refuses a file that is no audio before it claims anything.
  if (turn.path != WavePath::keep || model::is_audio_sample_path(g.src_path)) ex.claim_written(g.out_path.string());
}

// The wave at the region's write path; touches nothing but the region.
void region_wave(RegionTurn& turn) {
  switch (turn.path) {
    case WavePath::none:
    case WavePath::shared: return;
    case WavePath::max_compatibility: TxprogExport::max_compatibility_path(turn.g); return;
    case WavePath::rate_conversion: TxprogExport::rate_conversion_path(turn.g); return;
    case WavePath::trimmed_copy: TxprogExport::trimmed_copy_path(turn.g); return;
    case WavePath::keep: keep_path(turn.g); return;
  }
}

void region_finish(TxprogExport& ex, RegionTurn& turn) {
  TxprogRegion& g = turn.g;
  // A finished region's copies of its request record go at once: a bank's
  // thousands of regions held two each until the program was written.
  struct Release {
    TxprogRegion& g;
    ~Release() { g = TxprogRegion(); }
  } release{g};
  // Counted before the wave's outcome: a refused wave's record goes too.
  ex.released_records.count();
  if (turn.path == WavePath::none) return;
  for (const Json& report : g.dither_reports) {
    TxprogDitherReport& kept = ex.dither_reports.emplace_back();
    for (std::size_t k = 0; k < kept.fields.size(); ++k)
      kept.fields[k] = model::entry(report, TxprogDitherReport::KEYS[k]);
  }
  TxprogExport::SharedWave* const wave = turn.shared;
  if (turn.path == WavePath::shared) {
    // The wave, its file and its Pa5X entry are the earlier region's; the
    // region's record points at them as that region's does.
    if (wave == nullptr || !wave->finished) throw std::logic_error("a shared TX16Wx wave was not finished");
    for (const auto& [field, value] : wave->span.items()) g.region_dict[field] = value;
    g.region_dict["loop_start"] = wave->rel_loop_start;
    g.region_dict["loop_end"] = wave->rel_loop_end;
    g.region_dict["sample"] = g.candidate;
    g.region_dict["absolute_path"] = g.out_path.string();
    ex.program_records.add(program_record(g));
    return;
  }
  if (turn.path == WavePath::max_compatibility) {
    TxprogExport::max_compatibility_loop(g);
  } else {
    read_back(g);
  }
  if (wave != nullptr) {
    for (const char* field : SPAN_KEYS)
      if (const Json* value = qm::find_key(g.region_dict, field)) wave->span[field] = *value;
    wave->rel_loop_start = g.rel_loop_start;
    wave->rel_loop_end = g.rel_loop_end;
  }
  finish_wave(ex, g);
  if (wave != nullptr) wave->finished = true;
}

// Waves are decoded, converted and written a few regions at once: the
// dither and the resampler are serial within a wave, so separate waves are
// what spreads over cores. Each one in flight holds its decoded audio, so
// memory stays bounded by that many of the largest source.
constexpr std::size_t WAVE_WORKERS = 4;

// The few helpers that make the waves, the same ones for the whole export:
// a wave's decoded and converted audio stays in the memory of the thread
// that made it, so waves spread over every helper of the pool held that
// much on each. A wave no helper has started when its turn comes is made
// on the calling thread, so the export never waits for a helper.
class WaveMakers {
 public:
  explicit WaveMakers(std::size_t workers) : crew_(workers, [this] { work(); }) {}
  WaveMakers(const WaveMakers&) = delete;
  WaveMakers& operator=(const WaveMakers&) = delete;
  ~WaveMakers() { close(); }

  void offer(RegionTurn& turn) {
    {
      std::lock_guard lock(mutex_);
      turn.wave = RegionTurn::Wave::waiting;
      waiting_.push_back(&turn);
    }
    wake_.notify_one();
  }

  // Returns once the turn's wave is made; its failure is raised here.
  void take(RegionTurn& turn) {
    std::unique_lock lock(mutex_);
    if (turn.wave == RegionTurn::Wave::waiting) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &turn));
      turn.wave = RegionTurn::Wave::making;
      lock.unlock();
      make(turn);
      lock.lock();
    }
    made_.wait(lock, [&] { return turn.wave == RegionTurn::Wave::made; });
    if (turn.failure) std::rethrow_exception(std::exchange(turn.failure, nullptr));
  }

  // Waves not started are dropped; the ones being made are waited for.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (RegionTurn* turn : waiting_) turn->wave = RegionTurn::Wave::made;
      waiting_.clear();
    }
    wake_.notify_all();
    crew_.wait();
  }

 private:
  void make(RegionTurn& turn) {
    try {
      region_wave(turn);
    } catch (...) {
      turn.failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      turn.wave = RegionTurn::Wave::made;
    }
    made_.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      RegionTurn& turn = *waiting_.front();
      waiting_.pop_front();
      turn.wave = RegionTurn::Wave::making;
      lock.unlock();
      make(turn);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable made_;
  std::deque<RegionTurn*> waiting_;
  bool closing_ = false;
  qm::BesideCopies crew_;  // last: started once the rest is set up, gone first
};

// Every region in order, as a plain loop over head, wave and finishing
// would do them: on this thread the cancel check and the head of each region
// in turn, then its wave beside the others on a helper, finished in region
// order once it is made. A failure or cancel is raised after the waves
// started before it are finished, so it ends the export at its own turn.
void export_regions(TxprogExport& ex) {
  const std::size_t count = ex.request().regions().size();
  // A region's state lives from its head to its finishing only.
  std::vector<std::unique_ptr<RegionTurn>> turns(count);
  // One record per region for the program writer, each added once.
  ex.program_records.reserve(count);
  const std::size_t window = std::min<std::size_t>(WAVE_WORKERS, qm::helper_threads());
  // After the turns: the makers are gone before the regions they make.
  WaveMakers makers(window);
  std::deque<std::size_t> in_flight;
  const auto finish_oldest = [&] {
    const std::size_t oldest = in_flight.front();
    in_flight.pop_front();
    makers.take(*turns[oldest]);
    region_finish(ex, *turns[oldest]);
    turns[oldest].reset();
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::exception_ptr failure;
    try {
      app::export_progress::raise_if_cancelled();
      app::export_progress::tick(static_cast<std::int64_t>(i));
      turns[i] = std::make_unique<RegionTurn>();
      turns[i]->g.index = static_cast<std::int64_t>(i);
      region_head(ex, *turns[i]);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      while (!in_flight.empty()) finish_oldest();
      std::rethrow_exception(failure);
    }
    in_flight.push_back(i);
    makers.offer(*turns[i]);
    while (in_flight.size() > window) finish_oldest();
  }
  while (!in_flight.empty()) finish_oldest();
}

// ---------------------------------------------------------------------------
// After the last region: preflight, program, validations

std::function<void()>& samples_published_hook() {
  static std::function<void()> hook;
  return hook;
}

// The staged samples folder under its own name, its files' paths with it.
// Until the program is placed too, a kill leaves the pair to the next
// export's settling, which takes the folder away again.
void publish_samples_folder(TxprogExport& ex) {
  if (!ex.samples_staging) return;
  const fs::path staged = ex.samples_staging->dir();
  ex.files->publish_folder(staged, ex.final_samples_dir);
  if (samples_published_hook()) samples_published_hook()();
  for (std::string& path : ex.written_sample_paths) {
    const fs::path rel = fs::path(path).lexically_relative(staged);
    if (!rel.empty() && *rel.begin() != "..") path = (ex.final_samples_dir / rel).string();
  }
  ex.samples_dir = ex.final_samples_dir;
}

tx::TxprogWriteResult write_program(TxprogExport& ex) {
  const TxprogRequest& req = ex.request();
  if (!ex.format_errors.empty()) {
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < ex.format_errors.size(); ++i)
      refused.push_back(ex.format_error_regions[i] > 1
                            ? ex.format_errors[i] + " (" + std::to_string(ex.format_error_regions[i]) + " regions)"
                            : ex.format_errors[i]);
    throw http::HttpError(400, "TX16Wx export blocked \u2014 unsafe WAV format (enable Maximum Compatibility Mode to "
                               "auto-convert): " +
                                   joined(refused));
  }
  const Json preflight = ex.list_preflight_entries ? tx::run_pa5x_preflight(ex.pa5x_entries, ex.pcm_limit_mb)
                                                   : ex.preflight.finish(ex.pcm_limit_mb);
  if (!qm::truthy(model::entry(preflight, "ok"))) {
    throw http::HttpError(400, "TX16Wx export blocked: " + qm::value_text(model::entry(preflight, "reason")));
  }
  // Read no more: the program and its re-readings have their room.
  ex.pa5x_entries = Json::array();
  ex.preflight = tx::Pa5xPreflightTally();
  ex.files->place_deferred();
  publish_samples_folder(ex);
  ex.txprog_path = program_path(ex);
  ex.claim_written(ex.txprog_path.string());
  const fs::path part = ex.files->part_path(ex.txprog_path);
  ex.raw_regions = Json::array();
  auto& records = ex.raw_regions.get_ref<Json::array_t&>();
  records.reserve(ex.program_records.size());
  for (std::size_t i = 0; i < ex.program_records.size(); ++i) {
    std::string packed = ex.program_records.take_next();
    records.push_back(unpacked_program_record(packed));
  }
  ex.program_records.clear();
  // The roots were fitted before the waves were named, so the writer sees
  // only the other fields it moves: its line about them is said again with
  // the roots counted in.
  const std::optional<std::string> writer_range_line =
      model::midi_range_warning("A TX16Wx program", model::outside_midi_range(ex.raw_regions));
  model::MidiRangeCounts moved = model::outside_midi_range(ex.raw_regions);
  if (ex.fitted_roots > 0) moved["pitch_keycenter"] += ex.fitted_roots;
  const std::string shape = req.soundshape_template.value_or("");
  std::optional<tx::TxprogWriteResult> result =
      tx::write_txprog(part.string(), ex.samples_dir_name, ex.raw_regions, ex.project_name,
                       shape.empty() ? std::string("full") : shape, req.korg_strict_mode, !ex.omit_project_name);
  if (!result) {
    throw http::HttpError(500, "Failed to write .txprog file: " + tx::get_last_txprog_write_error().value_or(""));
  }
  ex.files->place(part, ex.txprog_path);
  if (ex.fitted_roots > 0) {
    auto& warnings = result->warnings;
    if (writer_range_line)
      warnings.erase(std::remove(warnings.begin(), warnings.end(), *writer_range_line), warnings.end());
    if (auto line = model::midi_range_warning("A TX16Wx program", moved)) warnings.push_back(std::move(*line));
  }
  ex.rr_dropped = result->round_robin_dropped_count;
  ex.region_count = ex.raw_regions.size();
  ex.raw_regions = Json::array();
  // The program's records were most of what the export held: their room
  // goes back before the program is read again to be checked.
  qm::return_freed_memory();

  const std::int64_t osc_count = result->expected_layer_count;
  if (req.korg_strict_mode && osc_count > MAX_PA5X_MULTISAMPLES) {
    throw http::HttpError(400, "TX16Wx export blocked: this instrument needs " + std::to_string(osc_count) +
                                   " Multisamples (oscillators), and a Pa5X Sound holds at most 24. Merge or remove "
                                   "velocity layers or articulations.");
  }
  const std::string bundle = ex.export_root.string();
  const std::string file_name = ex.txprog_path.filename().string();
  const Json report = tx::validate_txprog_bundle(bundle, file_name);
  if (!qm::truthy(model::entry(report, "ok"))) {
    throw http::HttpError(500, "TX16Wx bundle validation failed: " + joined(texts_of(model::entry(report, "errors"))));
  }
  for (const std::string& warning : texts_of(model::entry(report, "warnings"))) {
    qm::log_line("TXPROG BUNDLE", "warning: " + warning);
  }
  const Json baseline = tx::validate_pa5x_baseline_safety(ex.export_root, file_name, req.korg_strict_mode);
  if (!qm::truthy(model::entry(baseline, "bundle_valid"))) {
    throw http::HttpError(500, "TX16Wx export blocked \u2014 unsafe output: " +
                                   joined(texts_of(model::entry(baseline, "failures"))));
  }
  if (req.korg_strict_mode) {
    Json names = Json::array();
    for (const std::string& name : result->expected_layer_names) names.push_back(name);
    const Json strict = tx::validate_korg_strict_bundle(ex.export_root, file_name, result->expected_layer_count, names);
    if (!qm::truthy(model::entry(strict, "bundle_valid"))) {
      throw http::HttpError(500, "TX16Wx Strict Mode validation failed: " +
                                     joined(texts_of(model::entry(strict, "failures"))));
    }
  }
  return *result;
}

// Steps 24 to 28.
Json answer(TxprogExport& ex, const tx::TxprogWriteResult& result) {
  Json response = Json::object();
  response["status"] = "success";
  response["output_dir"] = ex.export_root.string();
  response["txprog_path"] = ex.txprog_path.string();
  response["samples_dir"] = ex.samples_dir.string();
  response["region_count"] = ex.region_count;
  response["skipped_release_count"] = result.skipped_release_count;
  response["round_robin_dropped_count"] = ex.rr_dropped;

  std::vector<std::string> warnings;
  std::map<std::string, std::int64_t> counts;  // ascending text order
  std::int64_t kept = 0;
  std::int64_t clipped = 0;
  Json dither = Json::array();
  for (TxprogDitherReport& report : ex.dither_reports) {
    const Json& name = report.fields[0];
    if (qm::truthy(name)) {
      ++counts[qm::value_text(name)];
      ++kept;
    }
    const Json& clip = report.fields[6];
    if (!clip.is_null()) clipped += qm::strict_int(clip);
    Json entry = Json::object();
    for (std::size_t k = 0; k < report.fields.size(); ++k)
      entry[TxprogDitherReport::KEYS[k]] = std::move(report.fields[k]);
    dither.push_back(std::move(entry));
  }
  if (kept > 0) {
    std::string text = std::to_string(kept) + " sample(s) reduced to 16-bit with dither (";
    bool first = true;
    for (const auto& [name, count] : counts) {
      if (!first) text += ", ";
      first = false;
      text += name + " x" + std::to_string(count);
    }
    warnings.push_back(text + ")");
  }
  if (clipped != 0) warnings.push_back(std::to_string(clipped) + " sample value(s) clipped at 16-bit full scale");
  for (const std::string& text : result.warnings) warnings.push_back(text);
  for (std::string& text : ex.wave_changes.lines()) warnings.push_back(std::move(text));
  if (!warnings.empty()) {
    Json list = Json::array();
    for (const std::string& text : warnings) list.push_back(text);
    response["warnings"] = std::move(list);
  }
  response["dither"] = std::move(dither);
  attach_fx_export_warnings(response, ex.fx_report);
  return response;
}

Json write_bundle(TxprogExport& ex, const fs::path& bake_tmp_dir) {
  lay_out_folders(ex, bake_tmp_dir);
  prepare_sources(ex);
  ex.dither_reports.clear();
  ex.list_preflight_entries = qm::log_detail_enabled();
  pack_request_records(ex);
  const std::int64_t count = static_cast<std::int64_t>(ex.request().regions().size());
  export_regions(ex);
  // The naming state and the sources are read by the regions only: a
  // bank's thousands of names and paths go before the program is written.
  ex.used_names = model::UsedNames();
  ex.export_sources = model::FileKeys();
  ex.sources = {};
  ex.source_missing = {};
  std::vector<std::string>().swap(ex.request_records);
  ex.fx_regions = Json::array();
  // What the waves' conversions and the consumed records left free goes
  // back before the program is written: nothing else would take it.
  qm::return_freed_memory();
  app::export_progress::raise_if_cancelled();
  app::export_progress::tick(count);
  const tx::TxprogWriteResult result = write_program(ex);
  qm::log_line(TXPROG_LOG_TAG, "regions=" + std::to_string(ex.region_count) +
                                   " skippedRelease=" + std::to_string(result.skipped_release_count));
  Json response = answer(ex, result);
  ex.files->commit();
  return response;
}

// A refused or failed export: the files it made go, the ones it replaced
// come back, a samples folder it made goes when empty.
void clean_up(TxprogExport& ex) noexcept {
  if (!ex.files) return;
  ex.files->discard_parts();
  std::vector<fs::path> written;
  try {
    written = ex.written_paths();
  } catch (...) {
    // Without room for the list the waves it made stay where they are.
  }
  discard_partial_hardware_export(&written, ex.samples_dir, ex.samples_dir_existed);
  if (ex.samples_staging) ex.samples_staging->discard();
  ex.files->restore();
}

// The writer step on the export frame: the bundle, or the folder put back
// as it was. A failure the request did not cause answers 500 with its own
// text.
Json guarded_write(TxprogExport& ex, const fs::path& bake_tmp_dir) {
  try {
    return write_bundle(ex, bake_tmp_dir);
  } catch (const http::HttpError&) {
    clean_up(ex);
    throw;
  } catch (const std::exception& error) {
    clean_up(ex);
    if (std::optional<http::HttpError> answer = request_fault_answer(error)) throw *answer;
    throw http::fault_answer(error.what(), error);
  }
}

// Exports into one folder take turns: their staged waves are named by the
// process that writes them, and the settling of what a killed export left
// looks at the folder as a whole, so two at once would take each other's
// files. The later one then finds the earlier one's program (a conflict
// unless it overwrites).
std::shared_ptr<std::mutex> export_folder_lock(const std::string& folder) {
  static app::KeyedLocks locks;
  return locks.lock_for(app::package_lock_key(folder));
}

}  // namespace

namespace {

Json run_txprog_export(TxprogRequest sent) {
  TxprogExport ex(std::move(sent));
  settle_request(ex);
  const std::shared_ptr<std::mutex> folder_lock = export_folder_lock(ex.output_dir);
  std::lock_guard turn(*folder_lock);
  SamplerExportRequest request;
  // The export's own request holds the regions until it returns.
  request.sent_regions = &ex.request().regions();
  request.output_dir = ex.output_dir;
  request.project_name = ex.project_name;
  request.overwrite = ex.request().overwrite;

  SamplerExportFormat format;
  format.word = "TX16Wx";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"a TX16Wx wave", true};
  format.log_tag = TXPROG_LOG_TAG;
  format.bakes = false;
  // A folder kept as a root must be one a restart finds again.
  format.check_request = [&] { app::require_registrable_root(ex.output_dir); };
  // Only the program file is checked: an existing samples folder or wave is
  // no conflict.
  format.refuse_existing_outputs = [&](const SamplerExportTarget&) {
    open_folder(ex);
    app::file_exists_conflict(program_path(ex).string(), false);
  };
  format.write = [&](const Json&, const SamplerExportTarget& target) { return guarded_write(ex, target.temp_dir); };
  format.answer = [](const Json& response, const SamplerExportTarget&) { return response; };
  return run_sampler_export(format, request);
}

}  // namespace

Json export_project_txprog(const Json& payload) { return run_txprog_export(TxprogRequest::from_payload(payload)); }

Json export_project_txprog(Json&& payload) { return run_txprog_export(TxprogRequest::take_payload(payload)); }

void set_samples_published_hook_for_testing(std::function<void()> hook) { samples_published_hook() = std::move(hook); }

std::size_t settle_interrupted_txprog_exports(const std::vector<std::string>& folders) {
  std::size_t settled = 0;
  for (const std::string& folder : folders) settled += TxprogFileSet::settle_interrupted(folder);
  return settled;
}

void install_txprog_export_route() {
  app::bind_owning_json_route_handler("export_project_txprog", [](Json&& payload, http::Request&) {
    return export_project_txprog(std::move(payload));
  });
}

}  // namespace qm::api
