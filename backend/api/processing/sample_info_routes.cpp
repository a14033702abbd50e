/*
 * Answers three questions about one sample file: its waveform as minimum and maximum pairs, its
 * metadata with peak and RMS levels, and whether its channel count agrees with what a region
 * claims. Each handler first resolves the path and checks that the file can be opened, then works
 * inside guarded, which turns other exceptions into HTTP errors. Waveforms and levels need a pass
 * over the whole file, so their results go into the shared analysis cache. Its keys carry the
 * file's time and size, so a changed file is measured anew.
 */
#include "api/processing/sample_info_routes.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <tuple>
#include <mutex>
#include <vector>

#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "model/channel_diag.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "model/root_note.hpp"
#include "app/storage/sample_paths.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/decode_probe.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// Frames per read when levels are measured: the buffer for a stereo file is 262144 * 2 floats, 2
// MiB, however long the file is.
constexpr sf_count_t LEVEL_BLOCK_FRAMES = 262144;
// Sub-reads of one waveform block, so a block of a long file never sits
// whole in memory.
constexpr sf_count_t WAVEFORM_CHUNK_FRAMES = 65536;

// Counts the passes over sample data, one per measurement begun; an answer from the cache adds
// nothing. Atomic, so measurements running at once lose no count.
std::atomic<std::uint64_t> reads{0};

// (path, mtime in ns, size, extra...) as one text; nullopt when the file's
// status cannot be read (then nothing is cached).
std::optional<std::string> cache_key(const std::string& path, Json extra) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds in one integer: 5 s and 20 ns give 5000000020. With whole seconds
  // alone, a rewrite of the same size within one second would keep the old key.
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  Json key = Json::array({path, mtime_ns, static_cast<std::int64_t>(st.st_size)});
  // The extras keep different measurements of one file apart, such as ["waveform", 800] and
  // ["peak_rms"].
  for (Json& e : extra) key.push_back(std::move(e));
  return to_json_text(key, JsonStyle::Canonical);
}

// No key counts as a miss, so the caller measures the file and cache_put then stores nothing.
std::optional<Json> cache_get(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return app::sample_analysis_cache().get(*key);
}

void cache_put(const std::optional<std::string>& key, const Json& value) {
  if (key) app::sample_analysis_cache().put(*key, value);
}

// Owns one open libsndfile handle and closes it on every way out of a measurement, exceptions
// included. Copying is deleted because two owners would close the same handle twice.
struct SndFile {
  SNDFILE* handle = nullptr;
  SF_INFO info{};
  explicit SndFile(const std::string& path) {
    handle = qm::model::open_sound_file(path, &info);
    if (!handle)
      throw model::sound_file_error("Error opening " + quoted(path) + ": " + sf_strerror(nullptr), nullptr, true);
  }
  ~SndFile() {
    if (handle) sf_close(handle);
  }
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;
  // Counts in frames, so the buffer must hold frames times channels floats. A short count alone
  // does not tell the end of the file from a failed read; the handle's error state does.
  sf_count_t read(float* out, sf_count_t frames, const std::string& path) {
    const sf_count_t got = sf_readf_float(handle, out, frames);
    if (sf_error(handle) != SF_ERR_NO_ERROR)
      throw model::sound_file_error("Error reading " + quoted(path) + ": " + sf_strerror(handle), handle, true);
    return got;
  }
};

// A float for an HTTP body: NaN and infinities (a damaged float file) are null.
Json finite(double x) { return std::isfinite(x) ? Json(x) : Json(); }

// Lowest and highest sample of one block. The limits start inverted, so the first ordinary sample
// sets both. NaN needs its own flag because std::min and std::max, with the running limit as first
// argument, pass over it: without the flag a damaged block would look sound.
struct BlockRange {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool nan = false;
  void add(float v) {
    if (std::isnan(v)) nan = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // One NaN makes both ends null. An infinity only nulls its own end: 0.2 and +infinity give [0.2,
  // null].
  Json pair() const {
    if (nan) return Json::array({nullptr, nullptr});
    return Json::array({finite(lo), finite(hi)});
  }
};

// Walks the file once in blocks of step frames and makes one pair per block and side. Of a file
// with more than two channels only the first two are measured, and the answer then says 2. The
// caller must have made sure that points is at least 1, since it is a divisor here.
Json measure_waveform(const std::string& file, std::int64_t points) {
  SndFile f(file);
  ++reads;
  const sf_count_t n = f.info.frames;
  const int c = f.info.channels;
  const int sr = f.info.samplerate;
  const int channels = c >= 2 ? 2 : 1;
  // Rounded down, so there can be more pairs than points asked for: 1000 frames at 300 points give
  // a step of 3 and 334 pairs, the last from a single frame. When the file has at least as many
  // frames as points, the pairs stay below twice the points; a shorter file gives one pair per
  // frame.
  const sf_count_t step = std::max<sf_count_t>(1, n / points);
  std::vector<float> buf(static_cast<std::size_t>(std::min(step, WAVEFORM_CHUNK_FRAMES) * c));
  Json peaks = Json::array(), peaks_right = Json::array();
  double diff_sum = 0.0;
  for (sf_count_t done = 0; done < n;) {
    BlockRange left, right;
    float block_diff = 0.0f;
    sf_count_t in_block = 0;
    while (in_block < step) {
      const sf_count_t want = std::min(step - in_block, WAVEFORM_CHUNK_FRAMES);
      const sf_count_t got = f.read(buf.data(), want, file);
      if (got <= 0) break;
      for (sf_count_t i = 0; i < got; ++i) {
        const float l = buf[static_cast<std::size_t>(i * c)];
        left.add(l);
        if (channels == 2) {
          const float r = buf[static_cast<std::size_t>(i * c + 1)];
          right.add(r);
          block_diff += std::fabs(l - r);
        }
      }
      in_block += got;
      if (got < want) break;
    }
    // The header may promise more frames than the file yields. Without this stop, done would never
    // reach n and the loop would add empty pairs forever.
    if (in_block == 0) break;
    peaks.push_back(left.pair());
    if (channels == 2) {
      peaks_right.push_back(right.pair());
      diff_sum += static_cast<double>(block_diff);
    }
    done += in_block;
    if (in_block < step) break;
  }
  // Mean absolute difference between the sides per frame: 0 for two identical sides, null for a
  // mono or empty file.
  Json stereo_diff = channels == 2 && n > 0 ? finite(diff_sum / static_cast<double>(n)) : Json();
  // The duration below divides by the rate, and in floating point a zero would give infinity or
  // NaN instead of an error.
  if (sr == 0) throw ValueError("float division by zero");
  return Json{{"sample_rate", sr},
              {"duration", static_cast<double>(n) / static_cast<double>(sr)},
              {"num_samples", static_cast<std::int64_t>(n)},
              {"channels", channels},
              {"peaks", std::move(peaks)},
              {"peaks_right", channels == 2 ? std::move(peaks_right) : Json()},
              {"stereo_diff", std::move(stereo_diff)}};
}

// Peak and RMS over the samples of all channels together, as linear values: 0.6 and -0.8 give a
// peak of 0.8 and an RMS of sqrt(1.0 / 2), about 0.707. A file without samples gives 0 for both. A
// NaN sample leaves the peak alone but makes the RMS NaN.
std::pair<double, double> measure_levels(const std::string& path) {
  SndFile f(path);
  ++reads;
  const int c = f.info.channels;
  std::vector<float> buf(static_cast<std::size_t>(LEVEL_BLOCK_FRAMES * c));
  double peak = 0.0, squares = 0.0;
  std::uint64_t count = 0;
  for (;;) {
    const sf_count_t got = f.read(buf.data(), LEVEL_BLOCK_FRAMES, path);
    if (got <= 0) break;
    const std::size_t samples = static_cast<std::size_t>(got * c);
    for (std::size_t i = 0; i < samples; ++i) {
      const double v = buf[i];
      peak = std::max(peak, std::fabs(v));
      squares += v * v;
    }
    count += samples;
  }
  return {peak, count > 0 ? std::sqrt(squares / static_cast<double>(count)) : 0.0};
}

// Falls back on the file's extension when the reader names no container: "take.aiff" gives "AIFF",
// and a name without an extension gives "AUDIO".
std::string format_name(const model::SoundFileInfo& info, const std::string& path) {
  if (!info.format.empty()) return info.format;
  const auto [stem, ext] = app::split_extension(app::last_component(path));
  std::string bare = ext;
  bare.erase(0, bare.find_first_not_of('.') == std::string::npos ? bare.size() : bare.find_first_not_of('.'));
  return bare.empty() ? std::string("AUDIO") : to_upper(bare);
}

// Runs a handler's work so that only HttpErrors leave it: one thrown inside passes with its own
// status, and any other standard exception is converted by step_failure.
template <typename Fn>
Json guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::step_failure(e);
  }
}

}  // namespace

std::uint64_t sample_analysis_reads() { return reads.load(); }

Json get_sample_waveform(const std::string& path, std::int64_t points) {
  // Checked before the file system is touched. The lower bound keeps the division in
  // measure_waveform valid, the upper one limits how many pairs an answer can hold.
  if (points < 1 || points > WAVEFORM_POINTS_MAX)
    throw http::HttpError(400, "points must be between 1 and " + std::to_string(WAVEFORM_POINTS_MAX));
  const app::SampleResolution located = app::resolve_processing_sample_path(path);
  // The located path is used when there is one, the text as sent otherwise; either way it has to
  // pass the same resolving check before anything is opened.
  const std::string real = app::safe_resolve_path(located.path && !located.path->empty() ? *located.path : path);
  app::require_openable_file(real);
  const auto [playable, converted] = model::playable_audio_path(real);
  // From here on the file measured is the playable one if there is one, and the cache key is built
  // from that file's time and size, not from the original's.
  const std::string file = playable.value_or(real);
  if (converted) app::keep_place(app::parent_folder(file), app::PlaceOrigin::Made);
  Json record = guarded([&] {
    const auto key = cache_key(file, Json::array({"waveform", points}));
    if (auto cached = cache_get(key)) return *cached;
    Json measured = measure_waveform(file, points);
    cache_put(key, measured);
    return measured;
  });
  // Comes after the cache step, so nothing tied to this request's path enters the stored
  // measurement, which can also serve the same file asked for under another path.
  app::name_sample_used(record, path, real);
  return record;
}

Json get_sample_metadata(const std::string& path) {
  const std::string real = app::safe_resolve_path(path);
  app::require_openable_file(real);
  return guarded([&] {
    const model::SoundFileInfo info = model::sound_file_info(real);
    const auto key = cache_key(real, Json::array({"peak_rms"}));
    double peak = 0.0, rms = 0.0;
    // An entry of any other shape is treated as a miss and measured again, rather than failing in
    // the reads below.
    if (auto cached = cache_get(key); cached && cached->is_array() && cached->size() == 2) {
      peak = cached->at(0).get<double>();
      rms = cached->at(1).get<double>();
    } else {
      std::tie(peak, rms) = measure_levels(real);
      cache_put(key, Json::array({peak, rms}));
    }
    std::optional<Json> embedded;
    if (to_lower(real).ends_with(".wav")) embedded = model::read_wav_sampler_metadata(real);
    const std::optional<std::int64_t> filename_note = app::note_from_filename(real);
    Json pitch, pitch_note;
    // Json's value() throws on anything but an object, so the type is tested first; without
    // sampler data the root is null and counts as unusable.
    const Json key_center = embedded && embedded->is_object() ? embedded->value("pitch_keycenter", Json()) : Json();
    // A stored root no MIDI note is, or a chunk cut short before its root,
    // names no root: the file name decides, and the answer says so.
    const bool usable = key_center.is_number_integer() && key_center.get<std::int64_t>() >= 0 &&
                        key_center.get<std::int64_t>() <= 127;
    // The root stored in the file wins over the one in its name: a stored 60 is answered as 60
    // whatever the name says, while a stored 200 gives way to the name's note. With neither, the
    // pitch and its note name stay null.
    if (usable) pitch = key_center.get<std::int64_t>();
    else if (filename_note) pitch = *filename_note;
    if (!pitch.is_null()) pitch_note = sampling::midi_note_to_name(pitch.get<std::int64_t>());
    Json warnings = Json::array();
    if (!usable && to_lower(real).ends_with(".wav")) {
      if (auto said = app::unusable_root_warning(real, app::last_component(real), filename_note ? "filename" : ""))
        warnings.push_back(std::move(*said));
    }
    if (auto said = model::unwritten_data_size_warning(real, app::last_component(real)))
      warnings.push_back(std::move(*said));
    const double duration =
        info.sample_rate == 0 ? 0.0 : static_cast<double>(info.frames) / static_cast<double>(info.sample_rate);
    // Levels that are not finite are answered as null. The clipping limit lies just under full
    // scale, about -0.009 dBFS, so a 16-bit file's highest positive sample, 32767 / 32768, counts
    // as clipping.
    Json reply{{"sample_rate", info.sample_rate},
               {"bit_depth", app::bit_depth_from_subtype(info.subtype)},
               {"channels", app::channel_label(info.channels)},
               {"channel_count", info.channels},
               {"duration", duration},
               {"num_samples", info.frames},
               {"file_size", static_cast<std::int64_t>(fs::file_size(real))},
               {"format", format_name(info, real)},
               {"subtype", info.subtype},
               {"peak_db", finite(round_to(app::db_from_linear(peak), 2))},
               {"rms_db", finite(round_to(app::db_from_linear(rms), 2))},
               {"clipping", peak >= 0.999},
               {"detected_pitch", pitch},
               {"detected_pitch_note", pitch_note}};
    if (!warnings.empty()) reply["warnings"] = std::move(warnings);
    return reply;
  });
}

// Compares the channel count read from the file with the one the caller holds for its region.
// Without the caller's count no mismatch can be found, and the status rests on the file alone.
Json diagnose_sample_stereo(const std::string& path, std::optional<std::int64_t> metadata_channels) {
  const std::string real = app::safe_resolve_path(path);
  app::require_openable_file(real);
  return guarded([&] {
    const Json diag = app::read_sample_channel_diagnostics(real);
    const Json channels = diag.value("channels", Json());
    // A count that is no integer becomes an empty optional, which equals neither 1 nor 2 in the
    // tests below and so ends as "FAILED".
    const std::optional<std::int64_t> c = channels.is_number_integer() ? std::optional(channels.get<std::int64_t>())
                                                                       : std::nullopt;
    Json failed_stage;
    if (c == 1 && metadata_channels == 2) failed_stage = "backend/file is mono but region metadata says stereo";
    else if (c == 2 && metadata_channels == 1) failed_stage = "region metadata incorrectly says mono for a stereo file";
    // A mono file is "MONO_SOURCE" whether or not the metadata agrees; failed_stage tells the two
    // apart. A stereo file is "OK" unless the metadata says 1, then "FAILED". Any other count,
    // such as 6, is "FAILED" with failed_stage null.
    const std::string status = failed_stage.is_null() && c == 2 ? "OK" : c == 1 ? "MONO_SOURCE" : "FAILED";
    const Json metadata = metadata_channels ? Json(*metadata_channels) : Json();
    Json reply{{"file_channels", channels},
               {"metadata_channels", metadata},
               {"backend_loaded_channels", channels},
               {"sample_rate", diag.value("sample_rate", Json())},
               {"shape", diag.value("shape", Json())},
               {"left_peak", diag.value("left_peak", Json())},
               {"right_peak", diag.value("right_peak", Json())},
               {"stereo_diff", diag.value("stereo_diff", Json())},
               {"status", status},
               {"failed_stage", failed_stage}};
    // Touches only floating-point figures; a figure the diagnostics left out is already null and
    // stays so.
    for (const char* k : {"left_peak", "right_peak", "stereo_diff"})
      if (reply[k].is_number_float()) reply[k] = finite(reply[k].get<double>());
    log_line("STEREO DIAG", "file channels: " + value_text(channels));
    log_line("STEREO DIAG", "metadata channels: " + value_text(metadata));
    log_line("STEREO DIAG", "backend loaded channels: " + value_text(channels));
    log_line("STEREO DIAG", "status: " + status);
    if (!failed_stage.is_null()) log_line("STEREO DIAG", "failed stage: " + failed_stage.get<std::string>());
    return reply;
  });
}

// The once flag makes repeated calls harmless: the three handlers are bound on the first one only.
void install_sample_info_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("get_sample_waveform", [](const Json& query, http::Request&) {
      return get_sample_waveform(query.at("path").get<std::string>(),
                                 query.value("points", Json(800)).get<std::int64_t>());
    });
    app::bind_json_route_handler("get_sample_metadata", [](const Json& query, http::Request&) {
      return get_sample_metadata(query.at("path").get<std::string>());
    });
    app::bind_json_route_handler("diagnose_sample_stereo", [](const Json& query, http::Request&) {
      // A metadata_channels that is missing, null or not an integer counts as not given and is no
      // error, whereas a missing path makes at() throw.
      const Json mc = query.value("metadata_channels", Json());
      return diagnose_sample_stereo(query.at("path").get<std::string>(),
                                    mc.is_number_integer() ? std::optional(mc.get<std::int64_t>()) : std::nullopt);
    });
  });
}

}  // namespace qm::api
