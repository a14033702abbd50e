#include "api/import/sample_import_routes.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "model/channel_diag.hpp"
#include "app/storage/documents.hpp"
#include "app/storage/file_names.hpp"
#include "model/root_note.hpp"
#include "http/upload_staging.hpp"
#include "app/storage/workspace.hpp"
#include "common/key_hold.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "model/region_schema.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

constexpr std::string_view EMPTY_UPLOAD = "Uploaded sample is empty.";
constexpr std::string_view NO_SAMPLES = "Audio file contains no samples.";
constexpr std::int64_t READ_BLOCK_FRAMES = 65536;
constexpr std::string_view STAGED_SUFFIX = ".qmupload";
constexpr std::chrono::hours STALE_IMPORT_AGE{1};

Json default_envelope() {
  return Json{{"ampeg_attack", 0.0}, {"ampeg_decay", 2.0}, {"ampeg_sustain", 100.0}, {"ampeg_release", 0.5}};
}

std::string trim_chars(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

bool has_sampler_metadata_ext(std::string_view name) {
  const std::string lower = to_lower(name);
  return std::any_of(std::begin(app::SAMPLER_METADATA_EXTS), std::end(app::SAMPLER_METADATA_EXTS),
                     [&lower](std::string_view ext) { return lower.ends_with(ext); });
}

// Upper-cased extension without its leading dots; "AUDIO" when there is none.
std::string source_format_of(std::string_view path) {
  const std::string ext = trim_chars(app::split_extension(path).second, ".");
  return ext.empty() ? std::string("AUDIO") : to_upper(ext);
}

// A file decoded as 32-bit floats a block at a time, reduced to its first
// two channels as it is read: an upload of any length costs a block of
// memory per pass, and a many-channel file is never held whole.
class FirstTwoChannels {
 public:
  explicit FirstTwoChannels(const std::string& path) : path_(path), file_(nullptr, sf_close) {
    SNDFILE* raw = qm::model::open_sound_file(path, &info_);
    if (raw == nullptr)
      throw model::sound_file_error("Error opening " + quoted(path) + ": " + sf_strerror(nullptr), nullptr, true);
    file_.reset(raw);
    if (info_.channels <= 0 || info_.samplerate <= 0)
      throw model::SoundFileError("Error opening " + quoted(path) + ": the file names no channels or no sample rate",
                                  SoundFault::Content);
    block_.resize(static_cast<std::size_t>(READ_BLOCK_FRAMES) * static_cast<std::size_t>(info_.channels));
  }

  int sample_rate() const { return info_.samplerate; }
  int source_channels() const { return info_.channels; }
  std::size_t channels() const { return std::min<std::size_t>(static_cast<std::size_t>(info_.channels), 2); }
  // What the header claims; compressed files only estimate it.
  std::int64_t claimed_frames() const { return info_.frames; }

  // Up to `max_frames` interleaved frames of the kept channels; 0 at the end.
  std::int64_t read(std::span<double> out, std::int64_t max_frames) {
    if (ended_) return 0;
    const auto source = static_cast<std::size_t>(info_.channels);
    const std::size_t kept = channels();
    const std::int64_t want = std::min(max_frames, READ_BLOCK_FRAMES);
    const std::int64_t got = model::read_frames_delivered(file_.get(), block_.data(), want, path_);
    if (got < want) ended_ = true;
    for (std::int64_t i = 0; i < got; ++i)
      for (std::size_t c = 0; c < kept; ++c)
        out[static_cast<std::size_t>(i) * kept + c] = block_[static_cast<std::size_t>(i) * source + c];
    return std::max<std::int64_t>(got, 0);
  }
  model::InterleavedFrameSource source() {
    return [this](std::span<double> out, std::int64_t max_frames) { return read(out, max_frames); };
  }

  // Reads and drops up to `frames` frames; answers how many there were.
  std::int64_t skip(std::int64_t frames) {
    std::vector<double> sink(static_cast<std::size_t>(READ_BLOCK_FRAMES) * channels());
    std::int64_t done = 0;
    while (done < frames) {
      const std::int64_t got = read(sink, std::min(READ_BLOCK_FRAMES, frames - done));
      if (got <= 0) break;
      done += got;
    }
    return done;
  }

  // Up to `frames` frames as channel-first doubles (each exactly its float
  // value); the buffer grows with what really comes, whatever the header says.
  AudioBuffer<double> take(std::int64_t frames, std::int64_t expected = READ_BLOCK_FRAMES) {
    const std::size_t kept = channels();
    std::int64_t capacity = std::clamp<std::int64_t>(expected, 0, frames);
    AudioBuffer<double> audio(kept, static_cast<std::size_t>(capacity));
    std::vector<double> block(static_cast<std::size_t>(READ_BLOCK_FRAMES) * kept);
    std::int64_t filled = 0;
    while (filled < frames) {
      const std::int64_t got = read(block, std::min(READ_BLOCK_FRAMES, frames - filled));
      if (got <= 0) break;
      if (filled + got > capacity) {
        capacity = std::min(std::max(capacity * 2, filled + got), frames);
        AudioBuffer<double> grown(kept, static_cast<std::size_t>(capacity));
        for (std::size_t c = 0; c < kept; ++c) std::copy_n(audio.channel(c).begin(), filled, grown.channel(c).begin());
        audio = std::move(grown);
      }
      for (std::size_t c = 0; c < kept; ++c) {
        double* row = audio.channel(c).data() + filled;
        for (std::int64_t i = 0; i < got; ++i) row[i] = block[static_cast<std::size_t>(i) * kept + c];
      }
      filled += got;
    }
    audio.keep_frames(static_cast<std::size_t>(filled));
    return audio;
  }

 private:
  std::string path_;
  SF_INFO info_{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file_;
  std::vector<float> block_;
  bool ended_ = false;
};

struct DecodedSample {
  AudioBuffer<double> audio;
  int sample_rate = 0;
  int source_channels = 0;
};

// The whole audio of a file, for the callers that need it at once (a linked
// file's root inference, a dithered reduction of a compressed upload).
DecodedSample decode_first_two_channels(const std::string& path) {
  FirstTwoChannels reader(path);
  // The header's length sizes the buffer only when it is plausible for the
  // file's size (a damaged header may claim anything).
  std::error_code size_ec;
  const auto file_bytes = static_cast<std::int64_t>(fs::file_size(path, size_ec));
  const std::int64_t plausible =
      size_ec ? 0 : file_bytes * 32 / static_cast<std::int64_t>(reader.source_channels()) + 65536;
  DecodedSample out;
  out.sample_rate = reader.sample_rate();
  out.source_channels = reader.source_channels();
  const std::int64_t claimed = reader.claimed_frames();
  const std::int64_t expected = claimed > 0 ? std::min(claimed, plausible) : READ_BLOCK_FRAMES;
  out.audio = reader.take(std::numeric_limits<std::int64_t>::max(), expected);
  return out;
}

// What a whole pass over an upload learns without keeping its audio.
struct SourceShape {
  int sample_rate = 0;
  int source_channels = 0;
  std::size_t channels = 0;
  std::int64_t frames = 0;  // as decoded, not as the header claims
};

SourceShape measure(const std::string& path) {
  FirstTwoChannels reader(path);
  SourceShape shape{reader.sample_rate(), reader.source_channels(), reader.channels(), 0};
  shape.frames = reader.skip(std::numeric_limits<std::int64_t>::max());
  return shape;
}

// A loop a sampler-metadata file carries: its points and its kind
// ("loop_forward", "loop_bidi", "loop_back").
struct PrefilledLoop {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string mode = "loop_forward";
};

// The loop a sampler-metadata file carries, when it is a real loop inside the
// audio; a failure is logged and imports without a loop.
std::optional<PrefilledLoop> loop_prefill(const std::string& path, std::int64_t frames, std::string_view tag,
                                          std::string_view who) {
  try {
    const std::optional<Json> meta = model::read_sampler_metadata(path);
    if (!meta || !meta->is_object() || meta->empty()) return std::nullopt;
    const Json* mode = find_key(*meta, "loop_mode");
    if (mode == nullptr || mode->is_null() || *mode == "loop_off") return std::nullopt;
    const Json* start = find_key(*meta, "loop_start");
    const Json* end = find_key(*meta, "loop_end");
    if (start == nullptr || end == nullptr || start->is_null() || end->is_null()) return std::nullopt;
    const std::int64_t s = strict_int(*start);
    const std::int64_t e = strict_int(*end);
    if (0 <= s && s < e && e <= frames)
      return PrefilledLoop{s, e, mode->is_string() ? model::loop_kind(mode->get<std::string>()) : "loop_forward"};
  } catch (const std::exception& e) {
    log_line(tag, "smpl loop prefill skipped for '" + std::string(who) + "': " + e.what(), LogStream::Err);
  }
  return std::nullopt;
}

// What of a file's loops the region does not hold, in one sentence, or
// nothing when it holds them all: a region plays one loop, of the three
// kinds, inside the audio. A loop of type 255 says it is off and is left
// without a word.
std::optional<std::string> loops_left_warning(const std::string& path, std::int64_t frames, std::string_view shown,
                                              const std::optional<PrefilledLoop>& taken) {
  constexpr std::uint32_t OFF_TYPE = 255;
  std::vector<std::string> left;
  const auto span = [](std::int64_t start, std::int64_t end) {
    return "frames " + std::to_string(start) + "-" + std::to_string(end);
  };
  const std::vector<model::SmplLoopEntry> loops = model::read_wav_smpl_loops(path);
  if (!loops.empty()) {
    const model::SmplLoopEntry& first = loops.front();
    if (!taken && first.type != OFF_TYPE) {
      if (first.type > 2)
        left.push_back("its first loop (" + span(first.start, first.end) + ") is of type " +
                       std::to_string(first.type) + ", which no region plays, and was imported as no loop");
      else
        left.push_back("its first loop (" + span(first.start, first.end) + ") does not lie inside its " +
                       std::to_string(frames) + " frames and was imported as no loop");
    }
    std::vector<std::string> more;
    for (std::size_t i = 1; i < loops.size(); ++i)
      if (loops[i].type != OFF_TYPE)
        more.push_back(std::to_string(i + 1) + " (" + span(loops[i].start, loops[i].end) + ")");
    if (!more.empty()) {
      std::string list;
      for (std::size_t i = 0; i < more.size(); ++i)
        list += (i == 0 ? "" : i + 1 == more.size() ? " and " : ", ") + more[i];
      left.push_back("a region holds one loop, so its loop" + std::string(more.size() > 1 ? "s " : " ") + list +
                     (more.size() > 1 ? " were" : " was") + " left out");
    }
  } else {
    try {
      const std::optional<Json> meta = model::read_sampler_record(path);
      const Json* more = meta && meta->is_object() ? find_key(*meta, "more_loops") : nullptr;
      if (more != nullptr && more->is_array())
        for (const Json& loop : *more)
          if (loop.is_object() && loop.value("loop_start", Json()).is_number_integer() &&
              loop.value("loop_end", Json()).is_number_integer())
            left.push_back("a region holds one loop, so its release loop (" +
                           span(loop["loop_start"].get<std::int64_t>(), loop["loop_end"].get<std::int64_t>() - 1) +
                           ") was left out");
    } catch (const std::exception&) {
      // An unreadable chunk already imports without a loop, and says so in the log.
    }
  }
  if (left.empty()) return std::nullopt;
  std::string said = "'" + std::string(shown) + "': ";
  for (std::size_t i = 0; i < left.size(); ++i) said += (i == 0 ? "" : "; ") + left[i];
  return said + ".";
}

// The analysis answers its fixed envelope whatever the take holds: it gets
// the take's shape only, never a float copy of a long upload's samples.
Json envelope_of(std::size_t channels, int sample_rate, std::string_view tag, std::string_view who) {
  try {
    return sampling::analyze_adsr_envelope(AudioBuffer<float>(channels, 0), static_cast<double>(sample_rate));
  } catch (const std::exception& e) {
    log_line(tag, "ADSR analysis fell back to defaults for '" + std::string(who) + "': " + e.what(), LogStream::Err);
    return default_envelope();
  }
}

struct RegionFacts {
  std::string sample;
  std::string absolute_path;
  bool linked = false;
  std::int64_t root = 60;
  std::string root_source;
  std::optional<PrefilledLoop> loop;
  std::int64_t fine_tune = 0;
  Json envelope;
  std::int64_t layer_index = 0;
  std::string source_format;
  std::int64_t channels = 0;
  int sample_rate = 0;
};

Json region_record(const RegionFacts& f) {
  Json r = Json::object();
  r["sample"] = f.sample;
  r["absolute_path"] = f.absolute_path;
  if (f.linked) r["is_linked"] = true;
  r["pitch_keycenter"] = f.root;
  r["rootKeySource"] = f.root_source;
  r["lokey"] = f.root;
  r["hikey"] = f.root;
  r["lovel"] = 0;
  r["hivel"] = 127;
  r["loop_start"] = f.loop ? Json(f.loop->start) : Json(nullptr);
  r["loop_end"] = f.loop ? Json(f.loop->end) : Json(nullptr);
  r["loop_mode"] = f.loop ? f.loop->mode : "loop_off";
  r["loop_created_by"] = f.loop ? Json("wav-smpl-import") : Json(nullptr);
  r["volume"] = 0.0;
  r["pan"] = 0.0;
  r["fine_tune"] = f.fine_tune;
  r["coarse_tune"] = 0;
  for (const char* key : {"ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) {
    const Json* v = find_key(f.envelope, key);
    r[key] = v != nullptr ? *v : default_envelope()[key];
  }
  r["seq_length"] = nullptr;
  r["seq_position"] = nullptr;
  r["layerIndex"] = f.layer_index;
  r["source_format"] = f.source_format;
  r["channels"] = f.channels;
  r["channel_count"] = f.channels;
  r["channels_str"] = app::channel_label(f.channels);
  r["numberOfChannels"] = f.channels;
  r["sampleRate"] = f.sample_rate;
  return r;
}

// Removes the staging folder and what it holds on every way out; a failure
// to remove leaves it quietly.
class StagingFolder {
 public:
  StagingFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    std::string pattern = (ec ? std::string("/tmp") : base.string()) + "/qm_import_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, pattern);  // mode 0700
    path_ = pattern;
  }
  ~StagingFolder() {
    std::error_code ec;
    if (!copy_.empty()) fs::remove(copy_, ec);
    if (!ec) fs::remove(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Moves the staged upload in under `name`; from then on it is ours.
  std::string adopt(const std::string& staged, const std::string& name) {
    copy_ = (fs::path(path_) / name).string();
    fs::rename(staged, copy_);
    return copy_;
  }

 private:
  std::string path_;
  std::string copy_;
};

// Removes the staged body unless it was moved away.
struct StagedFileGuard {
  std::string path;
  ~StagedFileGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

std::string import_output_folder(const RawImportRequest& request) {
  const std::string chosen = strip(request.output_dir).empty() ? app::default_projects_root() : request.output_dir;
  std::string folder = app::user_output_dir(chosen, request.project_name);
  folder = real_path(expand_user(folder));
  fs::create_directories(fs::path(folder) / "Samples");
  app::keep_place(folder, app::PlaceOrigin::Made);
  return folder;
}

struct StoredCopy {
  std::string path;
  bool written = false;
};

// The sampler chunk of a new copy, or "" when the root or loop cannot be
// stored (logged: the copy is kept without one).
std::string sampler_chunk(std::int64_t root_note, std::int64_t fine_tune, const std::optional<PrefilledLoop>& loop,
                          int sample_rate, const std::string& who) {
  try {
    model::WavSamplerOptions options;
    if (loop) {
      options.loop_start = loop->start;
      options.loop_end = loop->end;
      options.loop_mode = loop->mode;
    }
    options.tune_cents = fine_tune;
    return model::wav_smpl_chunk(root_note, sample_rate, options);
  } catch (const std::exception& e) {
    log_line("IMPORT", "metadata embed skipped for '" + who + "': " + e.what(), LogStream::Err);
    return "";
  }
}

StoredCopy store_copy(const std::string& staged_copy, const std::string& samples_dir, const std::string& output_name,
                      const SourceShape& shape, const std::function<std::string(const std::string&)>& chunk_for) {
  const fs::path candidate = fs::path(samples_dir) / output_name;
  // Two imports of one name take turns: the second finds the first's copy
  // whole, and keeps it when it is the same audio, as it would after it.
  const KeyHold turn("sample import", candidate.lexically_normal().string());
  std::error_code ec;
  if (fs::exists(candidate, ec)) {
    FirstTwoChannels source(staged_copy);
    if (app::same_audio_file(candidate.string(), shape.sample_rate, shape.channels, shape.frames, source.source()))
      return {candidate.string(), false};
  }
  const std::string out = app::reserve_unique_path(samples_dir, output_name);
  std::string source_subtype;
  try {
    source_subtype = model::sound_file_info(staged_copy).subtype;
  } catch (const std::exception&) {
    source_subtype.clear();
  }
  try {
    write_import_wav(out, staged_copy, import_output_subtype(staged_copy), source_subtype,
                     chunk_for(fs::path(out).filename().string()));
  } catch (...) {
    std::error_code rm;
    fs::remove(out, rm);
    throw;
  }
  return {out, true};
}

Json import_staged(const RawImportRequest& request, const std::string& safe_name, const std::string& staged_copy,
                   const std::string& output_folder) {
  // One pass learns the upload's true length; the audio itself is only ever
  // streamed, so a long upload costs blocks of memory, not its decoded size.
  const SourceShape shape = measure(staged_copy);
  if (shape.frames == 0) throw ValueError(std::string(NO_SAMPLES));
  Json warnings = Json::array();
  if (shape.source_channels > 2) {
    warnings.push_back("'" + safe_name + "' has " + std::to_string(shape.source_channels) +
                       " channels; imported as its first 2 channels (L/R).");
  }
  const int sr = shape.sample_rate;
  // Pitch detection hears one second a quarter of the way in: only the part
  // around it is decoded, and only when the metadata and the name are silent.
  const app::PitchDetector excerpt_detector = [&](const AudioBuffer<double>&, int rate) -> std::optional<double> {
    const app::PitchDetector detector = app::pitch_detector();
    if (!detector) return std::nullopt;
    const sampling::FrameSpan span = sampling::pitch_detection_span(shape.frames, rate);
    FirstTwoChannels reader(staged_copy);
    reader.skip(span.first);
    return detector(reader.take(span.count, span.count), rate);
  };
  const app::RootNote root = app::infer_root_note_with_source(staged_copy, AudioBuffer<double>(shape.channels, 0), sr,
                                                              request.fallback_note, request.detect_pitch_enabled,
                                                              excerpt_detector);
  const auto [root_note, fine_tune] = app::metadata_root_and_fine_tune(staged_copy, root.note, root.source);
  if (const auto said = app::unusable_root_warning(staged_copy, safe_name, root.source)) warnings.push_back(*said);
  if (const auto said = model::unwritten_data_size_warning(staged_copy, safe_name)) warnings.push_back(*said);
  std::optional<PrefilledLoop> loop;
  if (has_sampler_metadata_ext(safe_name)) {
    loop = loop_prefill(staged_copy, shape.frames, "IMPORT", safe_name);
    if (const auto said = loops_left_warning(staged_copy, shape.frames, safe_name, loop)) warnings.push_back(*said);
  }

  std::string stem = trim_chars(app::split_extension(fs::path(safe_name).filename().string()).first, " ._");
  if (stem.empty()) stem = "sample";
  const std::string output_name = app::safe_filename(stem + ".wav");
  const std::string samples_dir = (fs::path(output_folder) / "Samples").string();
  sweep_stale_temporaries(samples_dir);
  const StoredCopy stored = store_copy(staged_copy, samples_dir, output_name, shape,
                                       [&, fine = fine_tune, note = root_note](const std::string& who) {
                                         return sampler_chunk(note, fine, loop, sr, who);
                                       });
  const std::string stored_name = fs::path(stored.path).filename().string();

  RegionFacts facts;
  facts.sample = "Samples/" + stored_name;
  facts.absolute_path = stored.path;
  facts.root = root_note;
  facts.root_source = root.source;
  facts.loop = loop;
  facts.fine_tune = fine_tune;
  facts.envelope = envelope_of(shape.channels, sr, "IMPORT", stored_name);
  facts.layer_index = request.layer_index;
  facts.source_format = source_format_of(safe_name);
  facts.channels = static_cast<std::int64_t>(shape.channels);
  facts.sample_rate = sr;
  return Json{{"status", "success"}, {"region", region_record(facts)}, {"warnings", warnings}};
}

// One entry of a link request: its region, or a failure for the caller to file.
Json link_one(const LinkImportRequest& request, const std::string& entry, Json& warnings) {
  DecodedSample decoded = decode_first_two_channels(entry);
  const AudioBuffer<double>& audio = decoded.audio;
  if (audio.frames() == 0) throw ValueError(std::string(NO_SAMPLES));
  // Only a file that really is audio opens its folder to the path routes: a
  // listed configuration file must never grant read access beside it.
  if (model::is_audio_sample_path(entry)) {
    app::keep_place(fs::path(entry).parent_path().string(), app::PlaceOrigin::Picked);
    app::keep_sample_folder(entry);
  }
  if (decoded.source_channels > 2) {
    warnings.push_back(Json{{"path", entry},
                            {"message", "'" + fs::path(entry).filename().string() + "' has " +
                                            std::to_string(decoded.source_channels) +
                                            " channels; linked as its first 2 channels (L/R)."}});
  }
  const int sr = decoded.sample_rate;
  const app::RootNote root =
      app::infer_root_note_with_source(entry, audio, sr, request.fallback_note, request.detect_pitch_enabled);
  RegionFacts facts;
  facts.envelope = envelope_of(audio.channels(), sr, "LINK IMPORT", entry);
  const auto [root_note, fine_tune] = app::metadata_root_and_fine_tune(entry, root.note, root.source);
  const std::string shown = fs::path(entry).filename().string();
  if (const auto said = app::unusable_root_warning(entry, shown, root.source))
    warnings.push_back(Json{{"path", entry}, {"message", *said}});
  if (const auto said = model::unwritten_data_size_warning(entry, shown))
    warnings.push_back(Json{{"path", entry}, {"message", *said}});
  if (has_sampler_metadata_ext(entry)) {
    const auto frames = static_cast<std::int64_t>(audio.frames());
    facts.loop = loop_prefill(entry, frames, "LINK IMPORT", entry);
    if (const auto said = loops_left_warning(entry, frames, shown, facts.loop))
      warnings.push_back(Json{{"path", entry}, {"message", *said}});
  }
  facts.sample = entry;
  facts.absolute_path = entry;
  facts.linked = true;
  facts.root = root_note;
  facts.root_source = root.source;
  facts.fine_tune = fine_tune;
  facts.layer_index = request.layer_index;
  facts.source_format = source_format_of(entry);
  facts.channels = static_cast<std::int64_t>(audio.channels());
  facts.sample_rate = sr;
  return region_record(facts);
}

// Whether libsndfile opens a writer for `info`, tried on a sink that keeps
// nothing.
bool wav_writer_opens(SF_INFO info) {
  SF_VIRTUAL_IO sink{};
  sink.get_filelen = [](void*) -> sf_count_t { return 0; };
  sink.seek = [](sf_count_t, int, void*) -> sf_count_t { return 0; };
  sink.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
  sink.write = [](const void*, sf_count_t count, void*) -> sf_count_t { return count; };
  sink.tell = [](void*) -> sf_count_t { return 0; };
  SNDFILE* file = sf_open_virtual(&sink, SFM_WRITE, &info, nullptr);
  if (file == nullptr) return false;
  sf_close(file);
  return true;
}

// What a killed import leaves in the temporary folder (its staging folder,
// or the staged body before it moved there) goes at the next import, once
// nothing has touched it for an hour: no live upload stays unchanged so long.
void sweep_import_debris() noexcept {
  try {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return;
    const auto limit = fs::file_time_type::clock::now() - STALE_IMPORT_AGE;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("qm_import_", 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      if (fs::last_write_time(entry.path(), ec) > limit || ec) continue;
      fs::remove_all(entry.path(), ec);
    }
    sweep_stale_temporaries(
        base, [](std::string_view n) { return n.starts_with("tmp") && n.ends_with(STAGED_SUFFIX); },
        std::chrono::duration_cast<std::chrono::seconds>(STALE_IMPORT_AGE));
  } catch (...) {
  }
}

}  // namespace

RawImportRequest RawImportRequest::from_json(const Json& params) {
  RawImportRequest r;
  r.filename = params.at("filename").get<std::string>();
  r.output_dir = params.at("output_dir").get<std::string>();
  if (const Json* v = find_key(params, "project_name"); v && v->is_string()) r.project_name = v->get<std::string>();
  if (const Json* v = find_key(params, "layer_index"); v && !v->is_null()) r.layer_index = strict_int(*v);
  if (const Json* v = find_key(params, "fallback_note"); v && !v->is_null()) r.fallback_note = strict_int(*v);
  if (const Json* v = find_key(params, "detect_pitch_enabled"); v && !v->is_null())
    r.detect_pitch_enabled = strict_flag(*v);
  return r;
}

LinkImportRequest LinkImportRequest::from_json(const Json& payload) {
  LinkImportRequest r;
  for (const Json& p : payload.at("paths")) r.paths.push_back(p.get<std::string>());
  r.output_dir = payload.at("output_dir").get<std::string>();
  if (const Json* v = find_key(payload, "project_name"); v && v->is_string()) r.project_name = v->get<std::string>();
  if (const Json* v = find_key(payload, "layer_index"); v && !v->is_null()) r.layer_index = strict_int(*v);
  if (const Json* v = find_key(payload, "fallback_note"); v && !v->is_null()) r.fallback_note = strict_int(*v);
  if (const Json* v = find_key(payload, "detect_pitch_enabled"); v && !v->is_null())
    r.detect_pitch_enabled = strict_flag(*v);
  return r;
}

std::string import_output_subtype(const std::string& src_path) {
  std::string name;
  try {
    name = to_upper(model::sound_file_info(src_path).subtype);
  } catch (const std::exception&) {
    return "PCM_24";
  }
  if (name.empty()) return "PCM_24";
  const auto wav = model::sndfile_format_code("WAV");
  const auto sub = model::sndfile_subtype_code(name);
  if (!wav || !sub) return "PCM_24";
  SF_INFO probe{};
  probe.samplerate = 44100;
  probe.channels = 1;
  probe.format = *wav | *sub;
  if (!sf_format_check(&probe)) return "PCM_24";
  // The check also passes encodings that libsndfile reads from a WAV but
  // cannot write there (MPEG layer III): such a copy would always fail.
  return wav_writer_opens(probe) ? name : std::string("PCM_24");
}

void write_import_wav(const std::string& path, const std::string& source_path, const std::string& subtype,
                      const std::string& source_subtype, std::string_view smpl_chunk) {
  const std::optional<int> target_bits = model::subtype_bits(subtype);
  const int source_bits = model::subtype_bits(source_subtype).value_or(64);
  // The reservation already holds the name: the samples and the sampler
  // chunk go to a temporary beside it that replaces it whole, in one write
  // and one flush, so no reader ever sees half a file.
  atomic_write_with(path, [&](const fs::path& tmp) {
    if (target_bits && source_bits > *target_bits) {
      // The dither runs over the whole take, so it is decoded at once; only
      // compressed sources come here (a WAV holds every PCM and float
      // subtype as it is).
      const DecodedSample decoded = decode_first_two_channels(source_path);
      model::ConvertOptions options;
      options.source_bits = source_bits;
      options.target_bits = *target_bits;
      const model::ConvertResult converted = model::convert_audio(decoded.audio, decoded.sample_rate, options);
      model::write_audio_as(tmp, converted.audio, static_cast<double>(converted.sample_rate), "WAV", subtype);
    } else {
      FirstTwoChannels source(source_path);
      model::write_audio_frames_as(tmp, source.channels(), source.sample_rate(), "WAV", subtype, source.source());
    }
    if (smpl_chunk.empty()) return;
    const int fd = app::open_for_writing(tmp.string(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw_os_error(errno, tmp.string());
    try {
      model::append_wav_chunk(fd, tmp, smpl_chunk);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw_os_error(errno, tmp.string());
  });
}

Json import_sample_raw(const RawImportRequest& request, http::BodySource& body) {
  const std::string safe_name = app::safe_filename(request.filename);
  sweep_import_debris();
  StagedFileGuard staged;
  try {
    staged.path = app::stream_body_to_staging(body, STAGED_SUFFIX, "sample").path;
  } catch (const HttpError& e) {
    // Staging refuses only an empty body with 400; a 413 keeps its own text.
    if (e.status() == 400) throw HttpError(400, std::string(EMPTY_UPLOAD));
    throw;
  }
  const std::string output_folder = import_output_folder(request);
  StagingFolder folder;
  const std::string copy = folder.adopt(staged.path, safe_name);
  staged.path.clear();
  try {
    return import_staged(request, safe_name, copy, output_folder);
  } catch (const std::exception& e) {
    throw HttpError(400, "Could not import audio file '" + request.filename + "': " + e.what());
  }
}

Json import_samples_linked(const LinkImportRequest& request) {
  // The output folder is checked as every writing route checks one before
  // anything is registered: a folder the gate refuses never becomes a root.
  const bool has_output = !strip(request.output_dir).empty();
  if (has_output) app::require_registrable_root(request.output_dir);
  Json regions = Json::array();
  Json errors = Json::array();
  Json warnings = Json::array();
  // The folders of the linked files become roots only when something was
  // linked: a request whose every path failed opens nothing.
  app::PendingRootScope pending;
  // A path listed again is linked as it was the first time, from what that
  // time found: a list of one file many times over read it once per copy.
  struct Linked {
    std::optional<Json> region;
    Json warnings = Json::array();
    std::string error;
  };
  std::unordered_map<std::string, Linked> linked;
  for (const std::string& entry : request.paths) {
    auto [at, first] = linked.try_emplace(entry);
    Linked& one = at->second;
    if (first) {
      std::error_code ec;
      if (entry.empty() || !fs::is_regular_file(entry, ec)) {
        one.error = "File not found.";
      } else if (std::optional<std::string> refusal = app::place_refusal(entry, app::PlaceUse::Read)) {
        // The door every reading route has: system and key files are not read.
        one.error = *refusal;
      } else {
        try {
          one.region = link_one(request, entry, one.warnings);
        } catch (const std::exception& e) {
          one.error = e.what();
        }
      }
    }
    for (const Json& warning : one.warnings) warnings.push_back(warning);
    if (one.region) regions.push_back(*one.region);
    else errors.push_back(Json{{"path", entry}, {"message", one.error}});
  }
  if (regions.empty() && !errors.empty()) {
    const std::size_t failed = errors.size();
    throw HttpError(422, "None of the " + std::to_string(failed) + (failed == 1 ? " file" : " files") +
                             " could be linked; each one's reason is listed in errors.")
        .with("errors", std::move(errors))
        .with("warnings", std::move(warnings));
  }
  pending.commit();
  if (has_output) app::keep_place(request.output_dir, app::PlaceOrigin::Made);
  return Json{{"status", "success"}, {"regions", regions}, {"errors", errors}, {"warnings", warnings}};
}

void install_sample_import_routes() {
  app::bind_json_route_handler("import_sample_raw", [](const Json& params, http::Request& request) {
    if (!request.body) request.body = std::make_shared<http::MemoryBody>(std::string());
    return import_sample_raw(RawImportRequest::from_json(params), *request.body);
  });
  app::bind_json_route_handler("import_samples_linked", [](const Json& payload, http::Request&) {
    return import_samples_linked(LinkImportRequest::from_json(payload));
  });
}

}  // namespace qm::api
