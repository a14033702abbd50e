/*
 * Converts a list of audio samples to another rate, bit depth, level or channel layout and writes
 * the results as new WAV files in the project's samples folder. process_convert_format finds every
 * source, measures them in parallel, plans gains and outputs over the whole set, reserves the
 * final names and only then renders, again in parallel. Planning and reserving happen on the
 * request thread between the two parallel passes. The plan points into the staged list, which must
 * not be resized from then on. A failure during rendering removes the names the request reserved.
 */
#include "api/processing/batch_convert.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/processing/processing_common.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/numeric.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "model/block_convert.hpp"
#include "model/dither.hpp"
#include "model/span_writer.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// Temporaries, the reservation journal and the two sweeps at the start of a request share this
// prefix; they must agree on it for the sweeps to find what earlier runs left.
constexpr std::string_view TEMP_PREFIX = "qm_convert_";
// Caps the sources staged or rendered at once, however many CPUs there are.
constexpr unsigned MAX_WORKERS = 4;

// The request reduced to what it asks for; every unknown text is "nothing".
struct Settings {
  // Empty keeps the source's own rate. A requested 0 also ends up empty, and the same holds for
  // the bit depth.
  std::optional<std::int64_t> target_sr;
  std::optional<int> target_bits;
  std::optional<std::string> mode;          // "per_sample" | "preserve_relative"
  std::optional<std::string> channel_mode;  // "merge" | "split"
  // Read only when a mode is set; without one the planned gain is 0 dB.
  double ceiling_db = -0.1;
  std::string dither_mode = "tpdf";
  // Matters only with a channel mode: sources whose channels differ are then skipped and listed in
  // the answer.
  bool only_identical_channels = true;
};

struct Source {
  // Points into the request's item list, so the request must outlive the sources and everything
  // planned from them.
  const ConvertFormatItem* item;
  std::string path;
};

// What staging learned about one source. Jobs and groups keep pointers to these entries until
// rendering ends.
struct Staged {
  const ConvertFormatItem* item = nullptr;
  std::string path;
  // Set only for "preserve_relative", where the peaks of all sources are needed before a single
  // gain can be chosen.
  std::optional<double> peak;
  model::SoundFileInfo info;
  std::optional<int> source_bits;
  double channel_difference = 0.0;
  // This default is never used for a decision: a channel mode on a source with two or more
  // channels forces the scan that sets it.
  bool identical_channels = true;
  int source_channels = 0;
  // Whether staging read the audio; otherwise the channel difference is
  // measured while the outputs are rendered.
  bool measured = false;
};

struct OutputJob {
  // Place of the source in the request, not in the group list; it also feeds the dither seed.
  std::size_t index = 0;
  int variant_index = 0;
  const Staged* entry = nullptr;
  // Empty, "_L" or "_R". It goes into the output's name, and its letter into the answer's
  // "channel".
  std::string suffix;
  std::string stem;
  int effective_source_bits = 64;
  std::optional<int> target_bits;
  std::string out_subtype;
  // Empty until process_convert_format has reserved a name, which must happen before render_source
  // runs.
  std::string final_path;
};

struct RenderGroup {
  const Staged* entry = nullptr;
  // Empty means the gain depends on a peak not yet known; render_source then passes a function
  // from peak to gain instead of a number.
  std::optional<double> gain_db;
  std::vector<std::size_t> jobs;  // indexes into the flat job list
};

// The match is exact. A request whose only setting is a misspelt mode therefore ends in the
// "change nothing" answer, not in a conversion.
std::optional<std::string> accepted(const std::optional<std::string>& text, std::string_view a, std::string_view b) {
  if (text && (*text == a || *text == b)) return text;
  return std::nullopt;
}

// WAV stores 8-bit samples unsigned and deeper ones signed. The default branch is reached only for
// 32, since derive_settings refuses every other depth.
std::string subtype_for_bits(int bits) {
  switch (bits) {
    case 8: return "PCM_U8";
    case 16: return "PCM_16";
    case 24: return "PCM_24";
    default: return "PCM_32";
  }
}

constexpr std::int64_t MIN_TARGET_RATE = 8000;
constexpr std::int64_t MAX_TARGET_RATE = 384000;

Settings derive_settings(const ConvertFormatRequest& request) {
  Settings s;
  if (request.target_sample_rate && *request.target_sample_rate != 0) {
    // The engine's own range: a stray digit would otherwise resample a short
    // take into hundreds of megabytes.
    const std::int64_t rate = *request.target_sample_rate;
    if (rate < MIN_TARGET_RATE || rate > MAX_TARGET_RATE)
      throw http::HttpError(400,
                            "target_sample_rate must be between 8000 and 384000 Hz, got " + std::to_string(rate) + ".");
    s.target_sr = rate;
  }
  if (request.target_bit_depth && *request.target_bit_depth != 0) {
    const std::int64_t bits = *request.target_bit_depth;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
      throw http::HttpError(400, "target_bit_depth must be 8, 16, 24 or 32.");
    s.target_bits = static_cast<int>(bits);
  }
  s.mode = accepted(request.maximize_mode, "per_sample", "preserve_relative");
  s.channel_mode = accepted(request.channel_mode, "merge", "split");
  if (request.maximize_ceiling_db) s.ceiling_db = *request.maximize_ceiling_db;
  // An empty text keeps the default. Unlike the two modes above, this text is not checked against
  // a list here and is passed on as given.
  if (request.dither_mode && !request.dither_mode->empty()) s.dither_mode = *request.dither_mode;
  s.only_identical_channels = request.only_identical_channels;
  return s;
}

// Every item is found before any is read; the first that is not ends the
// request.
std::vector<Source> check_sources(const ConvertFormatRequest& request) {
  std::vector<Source> sources;
  const std::size_t n = request.items.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ConvertFormatItem& item = request.items[i];
    // Starts as the requested path, so a refusal can name the file even when resolving it fails;
    // the message shows only its last component.
    std::string shown = item.sample_path;
    std::optional<std::string> real;
    try {
      // A path the resolver refuses with an HttpError and a file that does not exist lead to the
      // same 404.
      real = app::safe_resolve_path(item.sample_path);
      shown = *real;
      if (!fs::exists(*real)) real.reset();
    } catch (const http::HttpError&) {
      real.reset();
    }
    if (!real)
      throw http::HttpError(404, "Batch Process: sample " + std::to_string(i + 1) + " of " + std::to_string(n) +
                                     " could not be read (" + app::last_component(shown) + "). Nothing was written.");
    sources.push_back({&item, *real});
  }
  return sources;
}

// hardware_concurrency may answer 0, hence the floor of one. Ten sources on 8 CPUs give min(10,
// min(4, 8)) = 4 workers; two sources give 2.
unsigned worker_count(std::size_t sources) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>(sources, std::max(1u, std::min(MAX_WORKERS, cpus))));
}

// A pool thread carries the pool's name; the request thread keeps its own.
void name_pool_thread(bool pooled, const char* name) {
  // Linux takes thread names of at most 15 characters, and both names passed here have 14. With a
  // single worker `pooled` is false and nothing is renamed.
  if (pooled && on_helper_thread()) ::pthread_setname_np(::pthread_self(), name);
}

Staged stage_source(const Source& source, const Settings& s) {
  Staged entry;
  entry.item = source.item;
  entry.path = source.path;
  const bool preserve = s.mode == "preserve_relative";
  // Opening reads the header and refuses what the decoder would refuse.
  const model::SoundFileInfo header = model::SoundFileBlockReader(source.path).info();
  if (preserve || (s.channel_mode && header.channels >= 2)) {
    // Planning needs the peak or the channel check before any name is
    // taken: one pass over the file, nothing of it kept.
    const model::SourceScan scan = model::scan_source(
        source.path, s.target_sr ? std::optional<double>(static_cast<double>(*s.target_sr)) : std::nullopt);
    // Measured as converted to the target rate, because resampling can push the peak above that of
    // the source.
    if (preserve) entry.peak = scan.converted_peak;
    entry.info = scan.info;
    entry.channel_difference = scan.channel_difference;
    // Differences up to the threshold still count as identical, and mono always does, so rounding
    // noise need not block a merge.
    entry.identical_channels = scan.info.channels < 2 || scan.channel_difference <= model::IDENTICAL_CHANNEL_THRESHOLD;
    entry.measured = true;
    // A channel difference of a sample that is no number is none: the
    // source is refused by name before any output is planned.
    if (scan.nonfinite > 0)
      throw http::HttpError(422, "Batch Process failed on " + batch_base_stem(source.path) + ": " +
                                     nonfinite_refusal(app::last_component(source.path), scan.nonfinite));
  } else {
    // Without a scan the difference is measured while rendering, which needs frames to compare.
    // staged_or_refused turns this ValueError into a 400 that names the sample.
    if (header.channels >= 2 && header.frames == 0)
      throw ValueError("channel_difference: the audio has no frames to compare");
    entry.info = header;
  }
  entry.source_bits = model::subtype_bits(entry.info.subtype);
  entry.source_channels = entry.info.channels;
  return entry;
}

// A source that is no audio the reader takes, or holds no frame, is the
// request's: 400 naming it, before any output name is taken.
Staged staged_or_refused(const std::vector<Source>& sources, std::size_t i, const Settings& s) {
  // Counts from 1 for the reader: index 2 of five sources reads "sample 3 of 5".
  const std::string prefix = "Batch Process: sample " + std::to_string(i + 1) + " of " +
                             std::to_string(sources.size()) + " (" + app::last_component(sources[i].path) + ") ";
  Staged entry;
  try {
    entry = stage_source(sources[i], s);
  } catch (const std::exception& e) {
    // Only file faults and ValueError are blamed on the sample; any other exception passes through
    // unchanged.
    if (!file_fault(e) && dynamic_cast<const ValueError*>(&e) == nullptr) throw;
    throw http::HttpError(400, prefix + "could not be read: " + e.what() + ". Nothing was written.");
  }
  if (entry.info.frames <= 0) throw http::HttpError(400, prefix + "holds no audio. Nothing was written.");
  return entry;
}

// Answers one entry per source. 0.0 leaves the level alone, and empty leaves the gain to
// render_source, which derives it from that file's own peak. For "preserve_relative" the gains
// come from all peaks together, so every source must be staged first.
std::vector<std::optional<double>> plan_gains(const std::vector<Staged>& staged, const Settings& s) {
  std::vector<std::optional<double>> gains(staged.size(), 0.0);
  if (s.mode == "per_sample") {
    std::fill(gains.begin(), gains.end(), std::nullopt);
  } else if (s.mode == "preserve_relative") {
    std::vector<double> peaks;
    for (const Staged& e : staged) peaks.push_back(e.peak.value_or(0.0));
    const std::vector<double> db = model::maximize_gain_db(peaks, "preserve_relative", s.ceiling_db);
    for (std::size_t i = 0; i < db.size(); ++i) gains[i] = db[i];
  }
  return gains;
}

struct Plan {
  std::vector<OutputJob> jobs;
  std::vector<RenderGroup> groups;
  Json skipped = Json::array();
};

// Turns each source into a group of one or two jobs, or into a skipped entry. Groups refer to jobs
// by index rather than by pointer, because the flat list may move in memory as it grows.
Plan plan_outputs(const std::vector<Staged>& staged, const std::vector<std::optional<double>>& gains,
                  const Settings& s) {
  Plan plan;
  for (std::size_t index = 0; index < staged.size(); ++index) {
    const Staged& entry = staged[index];
    // A single empty suffix means one output, either with the channels as they are or merged.
    std::vector<std::string> suffixes{""};
    if (s.channel_mode && entry.source_channels >= 2) {
      if (s.only_identical_channels && !entry.identical_channels) {
        plan.skipped.push_back(
            Json{{"source_path", entry.path}, {"channel_difference", round_to(entry.channel_difference, 6)}});
        // A skipped source gets no group, so group and source numbers can drift apart: with source
        // 1 of 0, 1, 2 skipped, group 1 belongs to source 2. job.index keeps the source's number.
        continue;
      }
      if (*s.channel_mode == "split") suffixes = {"_L", "_R"};
    }
    const std::string base = batch_base_stem(entry.path);
    RenderGroup group{&entry, gains[index], {}};
    for (std::size_t v = 0; v < suffixes.size(); ++v) {
      OutputJob job;
      job.index = index;
      job.variant_index = static_cast<int>(v);
      job.entry = &entry;
      job.suffix = suffixes[v];
      job.stem = base + suffixes[v];
      job.effective_source_bits = entry.source_bits.value_or(64);
      // Stays empty when no depth was asked for, which the renderer must be able to tell;
      // out_subtype below is set either way.
      job.target_bits = s.target_bits;
      // What WAV holds of the source's own format, never narrower: an
      // AIFF's signed bytes, a FLAC's or an Ogg's coding are no WAV subtype.
      job.out_subtype = s.target_bits
                            ? subtype_for_bits(*s.target_bits)
                            : model::wav_storable_subtype(
                                  model::pcm_for_coded_subtype(entry.info.subtype).value_or(entry.info.subtype));
      // Taken before the push, so it is the position the job is about to get.
      group.jobs.push_back(plan.jobs.size());
      plan.jobs.push_back(std::move(job));
    }
    plan.groups.push_back(std::move(group));
  }
  return plan;
}

// The names this request created, removed again when it fails. Touched only
// by the request thread.
class Reservations {
 public:
  explicit Reservations(std::string out_dir) : out_dir_(std::move(out_dir)), journal_(out_dir_, TEMP_PREFIX) {}

  // Claims a numbered name for one output, such as "kick__batch__07.wav" for the stem
  // "kick__batch". Call it before rendering starts, so parallel writers never have to compete for
  // names.
  std::string reserve(const std::string& stem) {
    NumberedNames rule;
    rule.sep = "__";
    rule.bare_first = false;
    rule.min_digits = 2;
    rule.last_number = 9999;
    rule.reserve = true;
    try {
      std::string path = numbered_unique_path(fs::path(out_dir_), stem, ".wav", rule).string();
      // Remembered before the journal is written, so that cleanup still reaches the file if the
      // journal entry fails.
      paths_.push_back(path);
      journal_.add(path);
      return path;
    } catch (const OSError& e) {
      // process_convert_format reserves outside its try block, so the names already taken must be
      // given back here.
      cleanup();
      if (e.code() == EEXIST) throw http::HttpError(500, "No free filename left for " + quoted(stem + ".wav") + ".");
      throw http::fault_answer("Could not reserve output for " + quoted(stem + ".wav") + ": " + e.what(), e);
    }
  }

  // Runs while another error is being reported, so failed removals are ignored. Outputs already
  // moved onto their reserved names are removed too, not just the placeholders.
  void cleanup() noexcept {
    for (const std::string& path : paths_) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }

 private:
  // Must stay declared before journal_: members are initialised in declaration order, and the
  // journal is built from this one.
  std::string out_dir_;
  ReservationJournal journal_;
  std::vector<std::string> paths_;
};

// Keeps the cause's text but not its type; process_convert_format hands the new RuntimeError to
// step_failure.
[[noreturn]] void failed_on(const std::string& stem, const std::exception& e) {
  throw RuntimeError("Batch Process failed on " + stem + ": " + e.what());
}

Json result_record(const OutputJob& job, const model::BlockConvertResult& converted,
                   const model::BlockOutputReport& output, const Settings& s) {
  const Staged& entry = *job.entry;
  // After a header-only staging the entry still holds 0.0, so the figure measured during rendering
  // is reported instead.
  const double difference = entry.measured ? entry.channel_difference : converted.channel_difference;
  Json bit_depth = job.target_bits ? Json(*job.target_bits) : (entry.source_bits ? Json(*entry.source_bits) : Json());
  // The peak is null for silence, which has no logarithm; a peak of 1.0 reads 0 dB and 2.0 reads
  // 6.021 dB. The channel drops its underscore, "_L" becoming "L".
  return Json{
      {"item_id", entry.item->item_id ? Json(*entry.item->item_id) : Json()},
      {"source_path", entry.path},
      {"file_path", job.final_path},
      {"name", app::last_component(job.final_path)},
      {"sample_rate", converted.sample_rate},
      {"source_sample_rate", converted.info.sample_rate},
      {"bit_depth", bit_depth},
      {"source_bit_depth", entry.source_bits ? Json(*entry.source_bits) : Json()},
      {"channels", static_cast<std::int64_t>(output.channels)},
      {"source_channels", entry.source_channels},
      {"frames", output.frames},
      {"resampled", converted.resampled},
      {"dithered", output.dithered},
      {"dither_mode", output.dither_mode},
      {"gain_db", round_to(converted.applied_gain_db, 3)},
      {"clipped", output.clipped},
      {"pre_clip_peak_db", output.peak > 0.0 ? Json(round_to(20.0 * std::log10(output.peak), 3)) : Json()},
      {"channel_mode", s.channel_mode ? Json(*s.channel_mode) : Json()},
      {"channel", job.suffix.empty() ? Json() : Json(job.suffix.substr(1))},
      {"channel_difference", round_to(difference, 6)},
  };
}

// What a conversion did to the level that nobody asked for: the division
// that brings a resampled file back under full scale, and the overs integer
// storage clipped.
void level_warnings(const Json& record, const model::BlockConvertResult& converted, std::size_t index,
                    std::string_view subtype, Json& warnings) {
  const std::string name = record.at("name").get<std::string>();
  // Compares the gain applied with the gain asked for. Asked 0.0 and applied -0.5 gives -0.5,
  // reported as lowered by 0.5 dB; 0 means nothing extra was taken off.
  const double lowered = converted.applied_gain_db - converted.gain_db;
  if (lowered < 0.0)
    warnings.push_back(name + ": lowered by " + fixed_trimmed(-lowered, 2) +
                       " dB after resampling, which took its peak above full scale");
  // `index` counts the outputs of this one conversion, not the jobs in the flat list.
  const model::BlockOutputReport& output = converted.outputs.at(index);
  if (output.clipped > 0) warnings.push_back(clipping_warning(name, output.clipped, output.peak, subtype));
}

// One source read once, in blocks, into all its outputs at once: no copy of
// its audio is held, whatever its length.
struct RenderedSource {
  Json results = Json::array();
  Json warnings = Json::array();
};

// Opens one temporary per output, converts the source into all of them, then completes each with
// its metadata and moves it onto its reserved name. Several calls run at once, so the shared plan
// is only read here.
RenderedSource render_source(const RenderGroup& group, const std::vector<OutputJob>& jobs, const Settings& s,
                             const std::string& out_dir) {
  const Staged& entry = *group.entry;
  // False for a mono source even in merge or split mode; it then goes through with its channel as
  // it is.
  const bool variants = s.channel_mode && entry.source_channels >= 2;
  // Position v means the same output in temps, outputs, group.jobs and converted.outputs. The
  // temporaries are owned here, so an exception at a later step drops those not yet moved.
  std::vector<std::unique_ptr<PendingTemp>> temps;
  std::vector<model::BlockOutput> outputs;
  for (std::size_t v = 0; v < group.jobs.size(); ++v) {
    const OutputJob& job = jobs[group.jobs[v]];
    try {
      temps.push_back(std::make_unique<PendingTemp>(out_dir, TEMP_PREFIX));
    } catch (const std::exception& e) {
      failed_on(job.stem, e);
    }
    model::BlockOutput o;
    o.path = temps.back()->path();
    o.subtype = job.out_subtype;
    o.take = !variants                    ? model::ChannelTake::All
             : *s.channel_mode == "merge" ? model::ChannelTake::Mix
             : job.variant_index == 0     ? model::ChannelTake::Left
                                          : model::ChannelTake::Right;
    o.source_bits = job.effective_source_bits;
    if (job.target_bits) o.target_bits = *job.target_bits;
    // Gives each output its own seed, whatever thread renders it: source 3 split in two gets 6 and
    // 7, and source 4 starts at 8.
    o.seed = 2 * job.index + static_cast<std::uint64_t>(job.variant_index);
    o.dither_mode = s.dither_mode;
    outputs.push_back(std::move(o));
  }
  model::BlockConvertOptions options;
  if (s.target_sr) options.sr_to = static_cast<double>(*s.target_sr);
  if (entry.peak) options.converted_peak = *entry.peak;
  if (group.gain_db) {
    options.gain_db = *group.gain_db;
  } else {
    // Reached only for "per_sample", the one mode in which plan_gains leaves the gain empty, so
    // s.mode holds a value here.
    const std::string mode = *s.mode;
    const double ceiling = s.ceiling_db;
    // Hands the planner a list of one peak, so each source is levelled by itself and not against
    // the others.
    options.gain_from_peak = [mode, ceiling](double peak) {
      return model::maximize_gain_db(std::span<const double>(&peak, 1), mode, ceiling).at(0);
    };
  }
  model::BlockConvertResult converted;
  try {
    converted = model::convert_in_blocks(entry.path, options, outputs);
  } catch (const model::BlockOutputFailure& e) {
    // The exception tells which output failed. Other faults belong to no single output and are
    // reported under the group's first one.
    failed_on(jobs[group.jobs.at(e.index())].stem, e);
  } catch (const std::exception& e) {
    failed_on(jobs[group.jobs.front()].stem, e);
  }
  // Root key, tune and loop go with every output, the loop moved with the
  // rate.
  const std::optional<Json> settings = read_sample_settings(entry.path);
  // Factor from source frames to output frames: 44100 to 48000 Hz gives about 1.0884, which moves
  // a loop point at frame 44100 to 48000. An unknown source rate gives 1.0, leaving positions
  // alone.
  const double ratio = converted.info.sample_rate > 0 ? static_cast<double>(converted.sample_rate) /
                                                            static_cast<double>(converted.info.sample_rate)
                                                      : 1.0;
  RenderedSource rendered;
  for (std::size_t v = 0; v < group.jobs.size(); ++v) {
    const OutputJob& job = jobs[group.jobs[v]];
    // A sample that is no number would be stored as one of our making: the
    // output is refused (its temporary goes) and named.
    if (const std::int64_t bad = converted.outputs.at(v).nonfinite; bad > 0)
      throw http::HttpError(422, "Batch Process failed on " + job.stem + ": " +
                                     nonfinite_refusal(app::last_component(job.final_path), bad));
    try {
      // Read back from the written file, so an empty result is caught before it takes the final
      // name; the settings are then moved to the new rate with this length.
      const std::int64_t frames = model::sound_file_info(temps[v]->path()).frames;
      if (frames <= 0) throw RuntimeError("converted output is empty");
      if (settings) {
        const Json moved = settings_at_rate(*settings, ratio, frames);
        embed_sample_settings(temps[v]->path(), "WAV", moved, job.final_path);
        // An AIFF's ranges, gain and named markers, which no smpl field
        // holds, go into the WAV's own instrument and cue chunks.
        model::add_wav_instrument_and_markers(temps[v]->path(), moved);
      }
      carry_kept_chunks(temps[v]->path(), "WAV", KeptChunks{entry.path, true, false, 0, ratio});
      // Comes last, once all metadata is in, so the reserved name never receives a file that is
      // still being completed.
      temps[v]->move_to(job.final_path);
    } catch (const std::exception& e) {
      failed_on(job.stem, e);
    }
    Json record = result_record(job, converted, converted.outputs.at(v), s);
    level_warnings(record, converted, v, job.out_subtype, rendered.warnings);
    rendered.results.push_back(std::move(record));
  }
  return rendered;
}

}  // namespace

// Every output of a source and the messages about it build on this stem, with "sample" as the
// fallback name.
std::string batch_base_stem(std::string_view path) {
  const auto [stem, ext] = app::split_extension(app::last_component(path));
  return clean_output_stem(stem, "sample");
}

// Missing or null optional fields become empty. output_dir, items and each item's sample_path are
// required, and at() throws without them.
ConvertFormatRequest ConvertFormatRequest::from_json(const Json& payload) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  ConvertFormatRequest r;
  r.output_dir = payload.at("output_dir").get<std::string>();
  r.project_name = text("project_name");
  for (const Json& item : payload.at("items")) {
    ConvertFormatItem i;
    i.sample_path = item.at("sample_path").get<std::string>();
    if (const auto it = item.find("item_id"); it != item.end() && !it->is_null()) i.item_id = it->get<std::string>();
    r.items.push_back(std::move(i));
  }
  r.target_sample_rate = integer("target_sample_rate");
  r.target_bit_depth = integer("target_bit_depth");
  // The guard separates two cases: a missing key keeps the member's default, while an explicit
  // null clears it. maximize_ceiling_db below follows the same rule.
  if (payload.contains("dither_mode")) r.dither_mode = text("dither_mode");
  r.channel_mode = text("channel_mode");
  if (const auto it = payload.find("only_identical_channels"); it != payload.end())
    r.only_identical_channels = truthy(*it);
  r.maximize_mode = text("maximize_mode");
  if (const auto it = payload.find("maximize_ceiling_db"); it != payload.end())
    r.maximize_ceiling_db = it->is_null() ? std::nullopt : std::optional<double>(it->get<double>());
  return r;
}

Json process_convert_format(const ConvertFormatRequest& request) {
  if (request.items.empty()) throw http::HttpError(400, "No samples selected for Batch Process.");
  const Settings s = derive_settings(request);
  // Checked on the derived settings, so zeros and unknown modes count as nothing. A dither mode or
  // a ceiling alone is no change either.
  if (!s.target_sr && !s.target_bits && !s.mode && !s.channel_mode)
    throw http::HttpError(400, "Batch Process was asked to change nothing.");

  const std::string workspace = app::get_project_workspace_path(
      request.output_dir, request.project_name ? std::optional<std::string_view>(*request.project_name) : std::nullopt);
  const std::string out_dir = app::get_project_samples_dir(workspace);
  fs::create_directories(out_dir);
  app::keep_place(request.output_dir, app::PlaceOrigin::Made);
  // Both sweeps run before this request creates temporaries or reservations of its own.
  sweep_pending_temps(out_dir, TEMP_PREFIX);
  sweep_abandoned_reservations(out_dir, TEMP_PREFIX);

  const std::vector<Source> sources = check_sources(request);
  const unsigned workers = worker_count(sources.size());

  // Staging keeps measurements only: at most one decoded file per thread.
  std::vector<Staged> staged(sources.size());
  // Each result goes to the slot of its source. All must be in before gains are planned, and a
  // refusal here comes before any output name is taken.
  ordered_parallel(
      sources.size(), workers, workers,
      [&](std::size_t i) {
        name_pool_thread(workers > 1, "qm-batch-stage");
        return staged_or_refused(sources, i, s);
      },
      [&](std::size_t i, Staged entry) { staged[i] = std::move(entry); });

  const std::vector<std::optional<double>> gains = plan_gains(staged, s);
  Plan plan = plan_outputs(staged, gains, s);

  Reservations reservations(out_dir);
  // Names are taken one after another in plan order, so their numbers do not depend on which
  // render finishes first.
  for (OutputJob& job : plan.jobs) job.final_path = reservations.reserve(job.stem + "__batch");

  Json results = Json::array();
  Json warnings = Json::array();
  try {
    // Skipped sources have no group, so fewer writers than stagers may be enough.
    const unsigned writers = static_cast<unsigned>(std::min<std::size_t>(workers, plan.groups.size()));
    ordered_parallel(
        plan.groups.size(), writers, writers,
        [&](std::size_t g) {
          name_pool_thread(writers > 1, "qm-batch-write");
          return render_source(plan.groups[g], plan.jobs, s, out_dir);
        },
        [&](std::size_t, RenderedSource rendered) {
          for (Json& r : rendered.results) results.push_back(std::move(r));
          for (Json& w : rendered.warnings) warnings.push_back(std::move(w));
        });
  } catch (const http::HttpError&) {
    // Reservations does not call cleanup when destroyed, so both handlers must. An HttpError keeps
    // its own status; other exceptions are translated by step_failure.
    reservations.cleanup();
    throw;
  } catch (const std::exception& e) {
    reservations.cleanup();
    throw http::step_failure(e);
  }
  // Counted before the results are moved into the answer.
  const auto count = static_cast<std::int64_t>(results.size());
  Json answer{{"status", "success"},
              {"results", std::move(results)},
              {"count", count},
              {"skipped_stereo", std::move(plan.skipped)}};
  // Covers skipped sources as well, and adds its notes after those from rendering.
  for (const Source& source : sources)
    if (auto said = model::unwritten_data_size_warning(source.path, app::last_component(source.path)))
      warnings.push_back(std::move(*said));
  // The key appears only when there is something to report.
  if (!warnings.empty()) answer["warnings"] = std::move(warnings);
  return answer;
}

}  // namespace qm::api
