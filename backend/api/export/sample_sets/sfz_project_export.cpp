#include "api/export/sample_sets/sfz_project_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "api/export/frame/export_sources.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/storage/export_progress.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/ordered_parallel.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "common/paths.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "common/hash.hpp"
#include "model/midi_range.hpp"
#include "model/audio_convert.hpp"
#include "model/amp_envelope.hpp"
#include "model/cut_fade.hpp"
#include "model/export_naming.hpp"
#include "model/merged_presets.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"
#include "model/sf2_region.hpp"
#include "sampling/engine/region_record.hpp"
#include "sampling/engine/sfz_text.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

// The keys of a region the SoundFont 2 writer's record carries, in its
// order: its path, the region's core and what shapes its sound past the
// envelope, then its round robin, layer, articulation and key switches.
constexpr std::array<const char*, 1> KEYS_BEFORE_CORE = {"absolute_path"};
constexpr std::array<const char*, 23> KEYS_AFTER_VOICE = {
    "roundRobinIndex", "roundRobin",      "round_robin",  "seq_position", "seq_length",      "layerIndex",
    "layerName",       "trigger",         "articulation", "type",         "legatoDirection", "sourceNote",
    "targetNote",      "captureVelocity", "sw_lokey",     "sw_hikey",     "sw_last",         "sw_default",
    "sw_up",           "sw_down",         "sw_previous",  "sw_lolast",    "sw_hilast"};
constexpr auto WRITER_KEYS =
    model::joined_keys(KEYS_BEFORE_CORE, model::REGION_CORE_FIELDS, model::VOICE_FIELDS, KEYS_AFTER_VOICE);
static_assert(WRITER_KEYS.size() == 64);

// The label of the route's export pass, shown while the regions are written.
constexpr const char* PROGRESS_LABEL = "SFZ";
constexpr const char* RULE_LINE = "//---------------------------------------------------------------";

// A WAV image's bytes but its sampler chunk, and that chunk: regions that
// play one audio at other roots, tunes or loops, each given by the region's
// own opcodes, can share the file.
std::pair<std::string, std::string> split_sampler_chunk(const std::string& image) {
  if (image.size() < 12) return {image, std::string()};
  std::string audio = image.substr(0, 12), sampler;
  for (std::size_t at = 12; at < image.size();) {
    if (image.size() - at < 8) {
      audio.append(image, at);
      break;
    }
    std::uint32_t size = 0;
    for (int b = 3; b >= 0; --b) size = size << 8 | static_cast<unsigned char>(image[at + 4 + b]);
    const std::size_t whole = std::min<std::size_t>(image.size() - at, 8 + std::size_t{size} + (size & 1));
    (image.compare(at, 4, "smpl") == 0 ? sampler : audio).append(image, at, whole);
    at += whole;
  }
  // The RIFF size counts the sampler chunk: it is left out of the audio.
  audio.replace(4, 4, 4, '\0');
  return {std::move(audio), std::move(sampler)};
}

bool exists_entry(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

bool loop_kind_loops(const Json& region) {
  const Json& mode = model::entry(region, "loop_mode");
  const std::string kind = qm::to_lower(qm::truthy(mode) ? qm::value_text(mode) : std::string());
  for (const char* off : {"loop_off", "no_loop", "one_shot", "off"}) {
    if (kind == off) return false;
  }
  const Json& ls = model::entry(region, "loop_start");
  const Json& le = model::entry(region, "loop_end");
  return !ls.is_null() && !le.is_null() && qm::strict_int(le) > qm::strict_int(ls);
}

std::string joined(const Json& names) {
  std::string out;
  for (const Json& n : names) {
    if (!out.empty()) out += ", ";
    out += qm::value_text(n);
  }
  return out;
}

// A new empty "qm_sf2_<random>.sf2" in `folder`, created exclusively.
std::string exclusive_bank_temporary(const std::string& folder) {
  std::string pattern = app::path_join(folder, "qm_sf2_XXXXXX.sf2");
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw qm::OSError("Cannot create a temporary bank in " + folder);
  ::close(fd);
  return pattern;
}

}  // namespace

Json sf2_writer_record(const Json& region) {
  Json record = Json::object();
  for (const char* key : WRITER_KEYS) {
    record[key] = std::string_view(key) == "cutAfterLoopApplied" ? Json(qm::truthy(model::entry(region, key)))
                                                                 : model::entry(region, key);
  }
  return record;
}

namespace {

SfzExportSettings settings_but_regions(const Json& payload) {
  SfzExportSettings s;
  s.project_name = text_or_empty(model::entry(payload, "project_name"));
  s.output_dir = text_or_empty(model::entry(payload, "output_dir"));
  s.format = text_or_empty(model::entry(payload, "format"));
  s.bit_depth = export_wav_depth(model::entry(payload, "bit_depth"));
  s.export_sf2_in_package = flag_or_default(payload, "export_sf2_in_package", false);
  s.keep_original_names = flag_or_default(payload, "keep_original_names", false);
  s.remove_token_names = flag_or_default(payload, "remove_token_names", true);
  s.use_logic_id_name = flag_or_default(payload, "use_logic_id_name", false);
  s.overwrite = flag_or_default(payload, "overwrite", false);
  return s;
}

}  // namespace

SfzExportSettings SfzExportSettings::from_payload(const Json& payload) {
  SfzExportSettings s = settings_but_regions(payload);
  const Json& regions = model::entry(payload, "regions");
  if (regions.is_array()) s.regions = regions;
  return s;
}

SfzExportSettings SfzExportSettings::from_payload(Json&& payload) {
  SfzExportSettings s = settings_but_regions(payload);
  if (payload.is_object()) {
    const auto regions = payload.find("regions");
    if (regions != payload.end() && regions->is_array()) s.regions = std::move(*regions);
  }
  return s;
}

SfzProjectExport::SfzProjectExport(const Json& payload) : SfzProjectExport(SfzExportSettings::from_payload(payload)) {}

SfzProjectExport::SfzProjectExport(SfzExportSettings settings) : settings_(std::move(settings)) {
  // The regions are the caller's to run; the request keeps only its settings.
  settings_.regions = Json::array();
  safe_project_name_ = app::safe_stem(settings_.project_name);
  if (safe_project_name_.empty()) safe_project_name_ = "Instrument";
  const bool package = settings_.format == "sfz" || settings_.format == "full_package";
  samples_folder_name_ = package ? safe_project_name_ : std::string("Samples");
  write_dir_ = settings_.output_dir;
  samples_out_dir_ = app::path_join(write_dir_, samples_folder_name_);
}

void SfzProjectExport::write_into(const std::string& dir) {
  write_dir_ = dir;
  samples_out_dir_ = app::path_join(write_dir_, samples_folder_name_);
}

bool SfzProjectExport::samples_folder_exists() const {
  return exists_entry(app::path_join(settings_.output_dir, samples_folder_name_));
}

std::string SfzProjectExport::resolve_source(const Json& region) const {
  std::vector<std::string> candidates;
  for (const char* key : {"absolute_path", "filePath", "samplePath"}) {
    const std::string path = text_or_empty(model::entry(region, key));
    if (!path.empty()) candidates.push_back(path);
  }
  // A region that names its file only in `sample`, by its full path.
  const std::string sample = text_or_empty(model::entry(region, "sample"));
  if (!sample.empty() && fs::path(sample).is_absolute()) candidates.push_back(sample);
  const std::string name = app::last_component(sample);
  // A set written in its staging folder holds there what this export wrote
  // so far, where a set written in place would hold it in the output folder.
  if (write_dir_ != settings_.output_dir) {
    candidates.push_back(app::path_join({write_dir_, "Samples", name}));
    candidates.push_back(app::path_join(write_dir_, name));
  }
  candidates.push_back(app::path_join({settings_.output_dir, "Samples", name}));
  candidates.push_back(app::path_join(settings_.output_dir, name));
  for (const std::string& candidate : candidates) {
    // A folder of that name is never a source: reading it would fail later
    // without a word of what was wrong.
    if (!is_file(candidate)) continue;
    const std::string real = qm::real_path(candidate);
    if (!app::inside_allowed_root(real) && !app::in_private_audio_store(real)) {
      throw app::outside_allowed_roots();
    }
    return candidate;
  }
  throw SourceNotFoundError("Source file not found for region: " + qm::value_text(model::entry(region, "sample")));
}

// A name handed out by the export counter; an unrelated file already at that
// name counts as taken unless the request allows overwriting.
std::string SfzProjectExport::choose_name(const std::string& stem, const Json& identity) {
  auto pick = [&] {
    for (;;) {
      std::string name = model::build_export_sample_filename(stem, identity, used_export_sample_names_, ".wav",
                                                             settings_.use_logic_id_name);
      if (settings_.overwrite || !exists_entry(app::path_join(samples_out_dir_, name))) return name;
    }
  };
  return model::name_clear_of_sources(pick, samples_out_dir_, export_sources_);
}

SfzProjectExport::PreparedWav SfzProjectExport::prepare_wav(const Json& sent) const {
  PreparedWav p;
  // The region as written: the one sent, or its copy the cut changed (a
  // few regions are prepared at once; a copy of each would be a copy of
  // the whole list by the end).
  const Json* written = &sent;
  p.src_path = resolve_source(sent);
  const std::string& src_path = p.src_path;
  Scratch scratch = buffers_->scratch.take();
  model::SampleArray<double>& audio = scratch.audio;
  const model::SoundFileInfo info = model::read_interleaved(src_path, audio.data);
  const int sr = info.sample_rate;
  const auto channels = static_cast<std::size_t>(info.channels);
  const auto frame_count = static_cast<std::int64_t>(channels == 0 ? 0 : audio.data.size() / channels);
  auto set_frames = [&](std::size_t frames) {
    audio.shape = channels == 1 ? std::vector<std::size_t>{frames} : std::vector<std::size_t>{frames, channels};
  };
  set_frames(static_cast<std::size_t>(frame_count));

  if (qm::truthy(model::entry(sent, "cutAfterLoopApplied"))) {
    p.identity = region_as_dict(sent);
    p.region = region_as_dict(sent);
    Json& region = *p.region;
    written = &region;
    const Json* s = qm::first_non_null(region, {"sampleStart", "trimStart", "start"});
    const Json* e = qm::first_non_null(region, {"sampleEnd", "trimEnd", "end"});
    std::int64_t start = s != nullptr ? qm::strict_int(*s) : 0;
    std::int64_t end = e != nullptr ? qm::strict_int(*e) : frame_count;
    start = std::max<std::int64_t>(0, std::min(start, std::max<std::int64_t>(0, frame_count - 1)));
    end = std::max(start + 1, std::min(end, frame_count));
    // The cut in place: the kept frames move to the front of the buffer.
    const auto [from, to] = clamped_span(static_cast<std::size_t>(frame_count), start, end);
    audio.data.erase(audio.data.begin(), audio.data.begin() + static_cast<std::ptrdiff_t>(from * channels));
    audio.data.resize((to - from) * channels);
    set_frames(to - from);
    const std::int64_t kept = static_cast<std::int64_t>(audio.frames());
    const bool looping = loop_kind_loops(region);
    const model::FadeLengths fades =
        model::span_fades(&region, sr, start, end, frame_count, looping, model::entry(region, "loop_start"));
    audio = model::fade_span(std::move(audio), fades.first, fades.second);

    const Json& ls = model::entry(region, "loop_start");
    const Json& le = model::entry(region, "loop_end");
    Json new_start = ls.is_null() ? Json(nullptr) : Json(qm::strict_int(ls) - start);
    Json new_end = le.is_null() ? Json(nullptr) : Json(qm::strict_int(le) - start);
    for (const char* key : {"start", "sampleStart", "trimStart"}) region[key] = 0;
    for (const char* key : {"end", "sampleEnd", "trimEnd"}) region[key] = kept;
    // A loop that does not lie inside the kept span cannot be played from
    // the written file: it goes, rather than point outside the file.
    if (!new_start.is_null() && !new_end.is_null() &&
        (new_start.get<std::int64_t>() < 0 || new_end.get<std::int64_t>() > kept ||
         new_end.get<std::int64_t>() <= new_start.get<std::int64_t>())) {
      qm::log_raw("[EXPORT SFZ] loop outside the cut dropped for " + qm::value_text(model::entry(region, "sample")));
      new_start = nullptr;
      new_end = nullptr;
      region["loop_mode"] = "loop_off";
    }
    region["loop_start"] = new_start;
    region["loop_end"] = new_end;
  }
  const Json& region = *written;

  p.subtype = export_wav_subtype(src_path, settings_.bit_depth);
  p.source_subtype = info.subtype;
  p.sr = sr;
  pack_wav_dithered_into(scratch.packed, audio.data, channels, audio.rank() == 1, sr, p.subtype,
                         Json::array({region_as_dict(region)}));
  p.clipped = scratch.packed.clipped;
  const model::WavSamplerOptions tags = sampler_tags(region);
  p.image = encode_file_image(buffers_->images.take(), scratch.packed, p.subtype, "WAV",
                              model::entry(region, "pitch_keycenter"), &tags);
  // At the source's own depth the file keeps its source's speakers and
  // precision too.
  if (p.image && settings_.bit_depth == ExportWavDepth::Source)
    model::keep_wav_extension_in_image(src_path, p.image->bytes);
  // A document's regions share a file of the same bytes (a bank's zones of
  // one sample on other keys): each distinct sample is written once. A WAV
  // folder keeps a file per region, each named after its own.
  if (p.image && p.image->tagged && settings_.format != "wav_folder") {
    const auto [audio, sampler] = split_sampler_chunk(p.image->bytes);
    p.digest = qm::sha256_hex(audio) + " " + p.subtype;
    p.tagged_digest = p.digest + " " + qm::sha256_hex(sampler);
    p.own_loop = !model::entry(region, "loop_start").is_null() && !model::entry(region, "loop_end").is_null();
  }
  // Written at its turn as the writer always did, with its own errors.
  if (!p.image) p.packed = std::move(scratch.packed);
  buffers_->scratch.give(std::move(scratch));
  return p;
}

model::WavSamplerOptions SfzProjectExport::sampler_tags(const Json& region) {
  model::WavSamplerOptions tags;
  tags.loop_start = model::entry(region, "loop_start");
  tags.loop_end = model::entry(region, "loop_end");
  tags.loop_mode = model::entry(region, "loop_mode");
  // The file carries the fine tune its region plays at, beside the
  // document's tune=, for a sampler that reads the file alone.
  if (const std::int64_t fine = model::split_tune(region).fine; fine != 0) tags.tune_cents = fine;
  return tags;
}

std::pair<std::string, std::string> SfzProjectExport::write_wav(Json& region, std::int64_t index, PreparedWav p,
                                                                qm::OrderedFileWrites* writes) {
  // Unless the cut changed it, the region is as it was sent: its own
  // identity.
  const Json identity = p.identity ? std::move(*p.identity) : Json();
  const Json& named = p.identity ? identity : region;
  if (p.region) region = std::move(*p.region);
  fs::create_directories(samples_out_dir_);
  const Json region_dict = region_as_dict(region);
  model::ExportStemOptions options;
  options.index = index;
  options.keep_original_name = settings_.keep_original_names;
  options.remove_token_names = settings_.remove_token_names;
  options.canonical_articulation = true;
  const std::string stem = model::build_canonical_export_sample_stem(region_dict, options);
  const std::string fname = choose_name(stem, named);
  const std::string target_path = app::path_join(samples_out_dir_, fname);
  if (auto warning = clipping_warning(fname, p.clipped, p.subtype)) warnings_.push_back(std::move(*warning));
  if (settings_.bit_depth == ExportWavDepth::Source && !p.source_subtype.empty() && p.source_subtype != p.subtype)
    ++depth_changes_[{p.source_subtype, p.subtype}];

  if (writes != nullptr && p.image && p.image->tagged) {
    // The file a helper made whole, its sampler chunk in it.
    writes->write(target_path, std::move(p.image->bytes));
    return {target_path, fname};
  }
  if (writes != nullptr) writes->wait();
  if (p.image) {
    // One write of the file a helper made.
    qm::write_file(target_path, p.image->bytes);
    buffers_->images.give(std::move(p.image->bytes));
    if (p.image->tagged) return {target_path, fname};
  } else {
    write_packed_audio(target_path, *p.packed, p.subtype);
  }
  try {
    // The file was just written with no sampler chunk: appending it in place
    // gives the rewrite's bytes without a second, flushed copy of the audio.
    const Json& root = model::entry(region, "pitch_keycenter");
    model::add_wav_sampler_metadata(target_path, root, sampler_tags(region));
    if (settings_.bit_depth == ExportWavDepth::Source) model::keep_wav_extension(p.src_path, target_path);
  } catch (const std::exception& error) {
    // The file stays as written, without the new sampler chunk.
    qm::log_raw("Error embedding WAV metadata into " + target_path + ": " + error.what());
  }
  return {target_path, fname};
}

std::pair<std::string, std::string> SfzProjectExport::process_wav(Json& region, std::int64_t index) {
  return write_wav(region, index, prepare_wav(region), nullptr);
}

// Every region's WAV, read, cut and packed a few regions ahead on helper
// threads while names are made strictly in order and the files written a
// few at a time behind them. The source is resolved again at the region's
// turn, as a plain loop resolves it (an earlier region's file may now stand
// where it looks); when that finds another file, or one this export wrote,
// the region is prepared again from it once that file is whole.
void SfzProjectExport::process_all(
    Json& regions, const std::function<void(std::size_t, const std::string&, const std::string&)>& written) {
  const unsigned threads = qm::helper_threads();
  const Json& sent = regions;  // read by the helpers, element by element
  const std::shared_ptr<Buffers> buffers = buffers_;
  qm::OrderedFileWrites writes([buffers](std::string&& bytes) { buffers->images.give(std::move(bytes)); });
  // A region made ahead holds its whole file until its turn: a helper each
  // and two to spare keep the helpers busy, where twice as many held a
  // bank's largest files for nothing while the naming caught up.
  const std::size_t ahead = static_cast<std::size_t>(threads) + 2;
  try {
    qm::ordered_parallel(
        regions.size(), threads, ahead,
        [&](std::size_t i) {
          std::pair<std::optional<PreparedWav>, std::exception_ptr> out;
          try {
            out.first = prepare_wav(sent[i]);
          } catch (...) {
            out.second = std::current_exception();
          }
          return out;
        },
        [&](std::size_t i, std::pair<std::optional<PreparedWav>, std::exception_ptr> prepared) {
          Json& region = regions[i];
          const std::string src_path = resolve_source(region);
          const bool ours = writes.wrote(src_path);
          if (ours) writes.wait();
          if (prepared.second || ours || prepared.first->src_path != src_path) prepared.first = prepare_wav(region);
          const std::string digest = prepared.first->digest, tagged_digest = prepared.first->tagged_digest;
          const std::string& wanted = prepared.first->own_loop ? digest : tagged_digest;
          if (const auto same = written_by_digest_.find(wanted); !wanted.empty() && same != written_by_digest_.end()) {
            if (prepared.first->region) region = std::move(*prepared.first->region);
            buffers->images.give(std::move(prepared.first->image->bytes));
            written(i, same->second.first, same->second.second);
            app::export_progress::tick(static_cast<std::int64_t>(i + 1), PROGRESS_LABEL);
            return;
          }
          const auto [target_path, fname] =
              write_wav(region, static_cast<std::int64_t>(i), std::move(*prepared.first), &writes);
          if (!digest.empty()) {
            written_by_digest_.emplace(digest, std::make_pair(target_path, fname));
            written_by_digest_.emplace(tagged_digest, std::make_pair(target_path, fname));
          }
          written(i, target_path, fname);
          // The front-end's progress poll sees the regions done climb.
          app::export_progress::tick(static_cast<std::int64_t>(i + 1), PROGRESS_LABEL);
        });
    writes.wait();
  } catch (...) {
    writes.rethrow(std::current_exception());
  }
}

void SfzProjectExport::collect_sources(const Json& regions) {
  // Read where they are: what is no record names no source.
  export_sources_ = model::source_keys(regions);
  for (const Json& region : regions) {
    try {
      const auto keys = model::file_keys(resolve_source(region));
      export_sources_.insert(keys.begin(), keys.end());
    } catch (const qm::FileNotFoundError&) {
      // Its failure surfaces when the region is processed.
    }
  }
}

void SfzProjectExport::sfz_document(const Json& regions, const std::function<void(std::string_view)>& out) const {
  std::string text;
  for (const std::string& line :
       {std::string(RULE_LINE), std::string("// sfz Definition File"), "// SFZ Instrument: " + settings_.project_name,
        std::string("// Exported by Quillmere"), std::string(RULE_LINE), std::string(), std::string("<control>"),
        "default_path=" + samples_folder_name_ + "/",
        std::string("set_cc1=0 set_cc7=127 set_cc11=127 set_cc64=0 set_cc71=0 set_cc72=0 set_cc73=0 set_cc74=0"),
        std::string(), std::string("<global>"), std::string("amplitude_oncc7=100"), std::string("amplitude_oncc11=100"),
        std::string(), std::string("<group>"), std::string()}) {
    text += line;
    text += '\n';
  }
  // The regions are read where they are, and only a take whose round the
  // document fills in is copied, one at a time, while its block is written:
  // a whole instrument's records held again cost tens of megabytes.
  static const Json no_record = Json::object();
  const auto region = [&](std::size_t i) -> const Json& {
    const Json& r = regions[i];
    return r.is_object() ? r : no_record;
  };
  // A take numbered by its round-robin place alone keeps that place, its
  // round's length filled in as for any other take.
  const auto place_only = [&](std::size_t i) {
    const Json& place = model::entry(region(i), "roundRobinIndex");
    return model::entry(region(i), "seq_position").is_null() && place.is_number_integer() &&
           place.get<std::int64_t>() >= 1;
  };
  const auto position = [&](std::size_t i) -> const Json& {
    return model::entry(region(i), place_only(i) ? "roundRobinIndex" : "seq_position");
  };
  const std::vector<std::int64_t> lengths = sampling::missing_seq_lengths(regions.size(), region, position);
  // A bank's document runs to megabytes: it goes out in pieces as it is
  // made, not whole from one string grown to hold it.
  constexpr std::size_t PIECE = std::size_t{64} << 10;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (text.size() >= PIECE) {
      out(text);
      text.clear();
    }
    if (lengths[i] == 0 && !place_only(i)) {
      text += sampling::build_sfz_region_block(region(i));
    } else {
      Json record = region(i);
      if (place_only(i)) record["seq_position"] = position(i);
      if (lengths[i] > 0) record["seq_length"] = lengths[i];
      text += sampling::build_sfz_region_block(record);
    }
    text += '\n';
  }
  out(text);
}

// The bank goes to an exclusive temporary beside its target and replaces the
// target only once verified, so a failed export never costs a good bank.
void SfzProjectExport::write_verified_bank(const Json& raw_regions) const {
  const std::string target = app::path_join(write_dir_, safe_project_name_ + ".sf2");
  const std::string tmp = exclusive_bank_temporary(write_dir_);
  try {
    formats::sf2::Sf2WriteOptions options;
    options.project_name = settings_.project_name;
    if (!formats::sf2::write_sf2(tmp, raw_regions, options)) {
      const std::string reason = formats::sf2::get_last_sf2_write_error();
      throw http::HttpError(formats::sf2::last_sf2_write_file_fault() ? 400
                                                                      : http::fault_status(qm::RuntimeError(reason)),
                            "Failed to write SF2 SoundFont file: " + reason);
    }
    qm::log_raw(std::string("[SF2 EXPORT VERSION] ") + std::string(formats::sf2::SF2_EXPORT_VERSION));
    const Json hard = formats::sf2::verify_sf2_export_hard(tmp, settings_.project_name, raw_regions);
    if (hard["ok"] != true) {
      const std::string failed = joined(hard["failed"]);
      qm::log_raw("[SF2 VERIFY HARD] failed=" + failed);
      throw http::HttpError(500, "SF2 export verification failed: " + failed);
    }
    fs::rename(tmp, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

bool SfzProjectExport::format_known() const {
  for (const char* known : {"wav_folder", "sf2", "sfz", "full_package"}) {
    if (settings_.format == known) return true;
  }
  return false;
}

std::string SfzProjectExport::sfz_path() const {
  return app::path_join(settings_.output_dir, safe_project_name_ + ".sfz");
}

void SfzProjectExport::refuse_existing_document() const {
  if (settings_.format == "sfz" || settings_.format == "full_package") {
    app::file_exists_conflict(sfz_path(), settings_.overwrite);
  }
}

namespace {

// The answer with the files' warnings, when there are any.
Json with_warnings(Json reply, const std::vector<std::string>& warnings) {
  if (!warnings.empty()) reply["warnings"] = warnings;
  return reply;
}

}  // namespace

void SfzProjectExport::name_depth_changes() {
  for (const auto& [formats, count] : depth_changes_)
    warnings_.push_back(std::to_string(count) + " sample(s) of " + formats.first + " sources were written as " +
                        formats.second + ": a WAV of this export holds 16, 24 or 32-bit PCM or 32-bit float.");
  depth_changes_.clear();
}

Json SfzProjectExport::run(Json& regions) {
  const bool package = settings_.format == "sfz" || settings_.format == "full_package";
  const std::string sfz_path = app::path_join(write_dir_, safe_project_name_ + ".sfz");
  collect_sources(regions);

  Json reply = Json::object();
  reply["status"] = "success";
  if (settings_.format == "wav_folder") {
    process_all(regions, [](std::size_t, const std::string&, const std::string&) {});
    reply["message"] = "WAV samples exported successfully.";
    name_depth_changes();
    return with_warnings(std::move(reply), warnings_);
  }
  if (settings_.format == "sf2") {
    Json raw = Json::array();
    for (const Json& region : regions) raw.push_back(sf2_writer_record(region));
    write_verified_bank(raw);
    reply["sf2_path"] = app::path_join(write_dir_, safe_project_name_ + ".sf2");
    reply["message"] = "SoundFont exported successfully.";
    return reply;
  }
  if (!package) throw http::HttpError(400, "Invalid export format.");

  // Each region names its written file in place, once that is written: the
  // document reads its name, the bank its path too, and nothing after reads
  // what was sent there (the merged presets below read only the source
  // preset fields). Without a bank the path is read no more.
  const bool bank = settings_.format == "full_package" && settings_.export_sf2_in_package;
  process_all(regions, [&](std::size_t i, const std::string& target_path, const std::string& fname) {
    Json& region = regions[i];
    if (!region.is_object()) region = Json::object();
    region["sample"] = fname;
    if (bank) region["absolute_path"] = target_path;
  });
  // Atomic: a failure part-way never leaves a truncated older SFZ file.
  qm::atomic_write_fd(sfz_path, [&](int fd) {
    sfz_document(regions, [&](std::string_view piece) {
      while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) qm::throw_os_error(errno, sfz_path);
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  });
  if (bank) {
    Json raw = Json::array();
    for (const Json& region : regions) raw.push_back(sf2_writer_record(region));
    write_verified_bank(raw);
  }
  reply["sfz_path"] = sfz_path;
  reply["message"] = "Project exported successfully.";
  name_depth_changes();
  if (auto merged = model::merged_presets_warning("An SFZ document", regions)) warnings_.push_back(std::move(*merged));
  if (auto fitted = model::midi_range_warning("An SFZ document", model::outside_midi_range(regions)))
    warnings_.push_back(std::move(*fitted));
  return with_warnings(std::move(reply), warnings_);
}

namespace {

// The writer step on the export frame. A failure the request did not cause
// answers 500 with its own text.
Json run_guarded(SfzProjectExport& request, Json& regions) {
  try {
    return request.run(regions);
  } catch (const http::HttpError&) {
    throw;
  } catch (const SourceNotFoundError& error) {
    // The request names a file that is not there: its fault, not ours.
    throw http::HttpError(400, error.what());
  } catch (const std::exception& error) {
    if (std::optional<http::HttpError> answer = request_fault_answer(error)) throw *answer;
    qm::log_raw(std::string("[EXPORT SFZ] ") + typeid(error).name() + ": " + error.what(), qm::LogStream::Err);
    throw http::fault_answer(error.what(), error);
  }
}

}  // namespace

Json export_project(const Json& payload) { return export_project(Json(payload)); }

Json export_project(Json&& payload) {
  SfzExportSettings settings = SfzExportSettings::from_payload(std::move(payload));
  // What is left of the record (its settings) is read no more.
  payload = nullptr;
  // The folder as the frame checks and makes it: blanks around a full path
  // would otherwise name a folder inside the working folder.
  settings.output_dir = qm::strip(settings.output_dir);
  SamplerExportRequest frame_request;
  frame_request.regions = std::move(settings.regions);
  frame_request.output_dir = settings.output_dir;
  frame_request.project_name = settings.project_name;
  frame_request.overwrite = settings.overwrite;
  SfzProjectExport request(std::move(settings));

  SamplerExportFormat format;
  format.word = "SFZ";
  format.log_tag = "EXPORT SFZ";
  // The samples are read and written region by region by the export
  // itself, which never looks at the cancel flag.
  format.bakes = false;
  format.check_request = [&] {
    if (!request.format_known()) throw http::HttpError(400, "Invalid export format.");
  };
  format.refuse_existing_outputs = [&](const SamplerExportTarget&) { request.refuse_existing_document(); };
  // The set is written in a hidden folder and published whole, the SFZ
  // file last: a killed export leaves no samples under their final names
  // for its retry to number around. A samples folder there already (an
  // earlier set's, kept by an overwrite) is added to in place as before.
  format.stages_set = !request.samples_folder_exists();
  format.extension = ".sfz";
  format.write = [&](const Json& regions, const SamplerExportTarget& target) {
    request.write_into(target.output_dir.string());
    // Nothing bakes or prepares these regions, so the frame hands the
    // writer this request's own list, which it reads no more once the
    // writer is done: the writer works on it in place, where a copy of a
    // whole bank's records held tens of megabytes more.
    if (&regions == &frame_request.regions) return run_guarded(request, frame_request.regions);
    Json changed = regions;
    return run_guarded(request, changed);
  };
  format.answer = [](const Json& reply, const SamplerExportTarget&) { return reply; };
  Json answer = run_sampler_export(format, frame_request);
  // A whole bank's records take a while to free: not on the answer's way.
  qm::release_in_background(std::move(frame_request.regions));
  return answer;
}

}  // namespace qm::api
