/*
 * Turns a sound file into a WAV copy on disk and finds that copy again on later calls.
 * transcode_to_wav derives the copy's name from the source, looks for a finished copy, then takes
 * the lock of that output path and looks again before it converts. The conversion decodes the
 * whole source into memory, writes it through the descriptor that atomic_write_fd passes in, and
 * then carries the sampler metadata over. The root provider and the lock table are process-wide,
 * each behind its own mutex. A failed decode or write is logged and becomes nullopt.
 */
#include "model/conversion_cache.hpp"
#include "model/audio_io.hpp"

#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "common/errors.hpp"
#include "common/real_path.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/decode_probe.hpp"
#include "model/sample_metadata.hpp"

namespace qm::model {
namespace {

std::mutex g_root_mutex;
std::function<std::string()> g_root_provider;

std::mutex g_locks_guard;
// Entries are never erased: callers hold references to these mutexes after g_locks_guard is
// released, so each must stay at its address.
std::map<std::string, std::unique_ptr<std::mutex>> g_locks;

// The size of a plain PCM WAV header. A file no longer than this counts as no copy, so it is
// converted again.
constexpr std::uintmax_t BARE_WAV_HEADER_BYTES = 44;

// A file system error counts as absent, which leads to a new conversion instead of an exception.
bool entry_present(const std::filesystem::path& out_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(out_path, ec)) return false;
  const auto size = std::filesystem::file_size(out_path, ec);
  return !ec && size > BARE_WAV_HEADER_BYTES;
}

// Counts code points, not bytes, so the cut cannot split a UTF-8 sequence: 60 two-byte letters all
// stay, although they take 120 bytes.
std::string first_chars(const std::string& text, std::size_t count) {
  const std::u32string cps = utf8_decode(text);
  if (cps.size() <= count) return text;
  return utf8_encode(std::u32string_view(cps).substr(0, count));
}

// The sample format to write and the width to decode in. A float holds 24 significant bits, so
// 32-bit integers and doubles pass through a double buffer to keep their low bits.
struct CopyPlan {
  int subtype;
  bool decode_double;
};

// Keeps the source's sample format where the list has it and falls back to PCM_24 for anything
// else, an unknown subtype included. For example "VORBIS" gives PCM_24 decoded as float, and
// "PCM_32" stays and is decoded as double.
CopyPlan plan_for(const std::optional<std::string>& source_subtype) {
  static const std::array<std::string_view, 7> wav_subtypes = {"PCM_S8", "PCM_16", "PCM_24", "PCM_32",
                                                               "PCM_U8", "FLOAT",  "DOUBLE"};
  std::string name = source_subtype.value_or("");
  // WAV stores 8-bit samples unsigned, so the signed form has to change before the lookup.
  if (name == "PCM_S8") name = "PCM_U8";
  if (std::find(wav_subtypes.begin(), wav_subtypes.end(), name) == wav_subtypes.end()) name = "PCM_24";
  return {*sndfile_subtype_code(name), name == "PCM_32" || name == "DOUBLE"};
}

// Writes through the open temporary `fd`; `tmp` names the result in errors.
void convert_into(const std::string& source, int fd, const std::filesystem::path& tmp, const CopyPlan& plan) {
  SF_INFO in_info{};
  SNDFILE* in = qm::model::open_sound_file(source, &in_info);
  if (in == nullptr)
    throw sound_file_error("Error opening " + quoted(source) + ": " + sf_strerror(nullptr), nullptr, true);
  // Interleaved samples, not frames: 1000 stereo frames need 2000 elements. Only the buffer the
  // plan selects is resized.
  const auto count = static_cast<std::size_t>(in_info.frames) * static_cast<std::size_t>(in_info.channels);
  std::vector<float> floats;
  std::vector<double> doubles;
  std::int64_t got = 0;
  // The handle is a raw pointer, so a failed read or allocation has to close it here before the
  // error travels on.
  try {
    if (plan.decode_double) {
      doubles.resize(count);
      got = read_frames_delivered(in, doubles.data(), in_info.frames, source);
    } else {
      floats.resize(count);
      got = read_frames_delivered(in, floats.data(), in_info.frames, source);
    }
  } catch (...) {
    sf_close(in);
    throw;
  }
  sf_close(in);
  // A file shorter than its header converts the frames it delivered.
  in_info.frames = got;

  SF_INFO out_info{};
  out_info.samplerate = in_info.samplerate;
  out_info.channels = in_info.channels;
  out_info.format = SF_FORMAT_WAV | plan.subtype;
  // SF_FALSE leaves the descriptor open when the sound file is closed; it still belongs to the
  // caller that passed it in.
  SNDFILE* out = sf_open_fd(fd, SFM_WRITE, &out_info, SF_FALSE);
  if (out == nullptr)
    throw sound_file_error("Error opening " + quoted(tmp.string()) + ": " + sf_strerror(nullptr), nullptr, false);
  // Decoded audio may run past full scale; an integer copy must clip it
  // rather than wrap it into a click.
  sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t put = plan.decode_double ? sf_writef_double(out, doubles.data(), in_info.frames)
                                            : sf_writef_float(out, floats.data(), in_info.frames);
  // The text is taken before sf_close, because the handle may not be used afterwards.
  const std::string write_error = sf_strerror(out);
  const int close_err = sf_close(out);
  if (put != in_info.frames) throw SoundFileError("Error writing " + quoted(tmp.string()) + ": " + write_error);
  if (close_err != 0) throw SoundFileError("Error closing " + quoted(tmp.string()) + ": " + sf_error_number(close_err));
}

// The caller holds the output path's lock. An exception inside the try block is logged and turned
// into nullopt.
std::optional<std::string> transcode_locked(const std::string& path, const std::filesystem::path& out_path,
                                            const std::filesystem::path& dest_dir) {
  try {
    std::optional<std::string> subtype;
    // An unreadable subtype does not end the conversion; it only makes plan_for choose PCM_24.
    try {
      subtype = sound_file_info(path).subtype;
    } catch (const std::exception&) {
      subtype.reset();
    }
    const CopyPlan plan = plan_for(subtype);
    // A killed conversion's temporary is swept by the next one here.
    sweep_stale_temporaries(dest_dir);
    atomic_write_fd(
        out_path, [&](int fd) { convert_into(path, fd, out_path, plan); }, mode_t{0644});
  } catch (const std::exception& e) {
    log_line("AUDIO COMPAT", "transcode failed for " + path + ": " + e.what());
    return std::nullopt;
  }
  // The result is ignored, so a source without sampler metadata still yields its copy.
  copy_conversion_loop_metadata(path, out_path);
  return out_path.string();
}

}  // namespace

void set_materialized_audio_root_provider(std::function<std::string()> provider) {
  std::lock_guard lock(g_root_mutex);
  g_root_provider = std::move(provider);
}

std::string conversion_cache_dir() {
  std::function<std::string()> provider;
  {
    std::lock_guard lock(g_root_mutex);
    // The provider is copied under the lock and called after its release, so a slow provider does
    // not hold up other callers.
    provider = g_root_provider;
  }
  if (!provider) throw RuntimeError("the materialised-audio root is not configured");
  return (std::filesystem::path(provider()) / std::string(CONVERSION_CACHE_DIR_NAME)).string();
}

std::string conversion_cache_key(std::string_view path) {
  const std::filesystem::path real = real_path(path);
  // This stamp stays when stat fails, so a missing source still gets a stable name.
  std::string stamp = "0:0";
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0) {
    long long seconds = st.st_mtim.tv_sec;
    // A time of -1.5 s is stored as -2 s plus 500000000 ns; adding one gives -1.
    if (seconds < 0 && st.st_mtim.tv_nsec > 0) seconds += 1;  // toward zero
    stamp = std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(seconds);
  }
  const std::string digest = sha1_hex(real.string() + "|" + stamp).substr(0, 20);
  std::string stem = first_chars(path_stem(real.string()), 60);
  if (stem.empty()) stem = "sample";
  return stem + "__" + digest + ".wav";
}

std::mutex& conversion_output_lock(const std::string& out_path) {
  std::lock_guard guard(g_locks_guard);
  auto& slot = g_locks[out_path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::optional<std::string> transcode_to_wav(std::string_view path, std::optional<std::string_view> dest_dir) {
  std::filesystem::path folder;
  try {
    folder = (dest_dir && !dest_dir->empty()) ? std::filesystem::path(std::string(*dest_dir))
                                              : std::filesystem::path(conversion_cache_dir());
    std::filesystem::create_directories(folder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::filesystem::path out_path = folder / conversion_cache_key(path);
  // The quick look without the lock serves copies that already exist.
  if (entry_present(out_path)) return out_path.string();
  std::lock_guard lock(conversion_output_lock(out_path.string()));
  // Another thread may have finished the same copy while this one waited; without the second look
  // it would be converted twice.
  if (entry_present(out_path)) return out_path.string();
  return transcode_locked(std::string(path), out_path, folder);
}

int clear_conversion_cache() {
  std::filesystem::path dir;
  try {
    dir = conversion_cache_dir();
  } catch (const std::exception&) {
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return 0;
  int count = 0;
  // The names are collected first, so nothing is removed while the directory iterator is still
  // running.
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) entries.push_back(e.path());
  for (const auto& target : entries) {
    std::error_code entry_ec;
    if (std::filesystem::is_regular_file(target, entry_ec)) {
      if (std::filesystem::remove(target, entry_ec) && !entry_ec) ++count;
    } else if (std::filesystem::is_directory(target, entry_ec)) {
      // Subfolders are removed with their content but do not add to the count.
      std::filesystem::remove_all(target, entry_ec);
    }
  }
  return count;
}

// Returns false for a missing or empty record and for any standard exception, so callers need no
// handler. Absent fields are passed on as null.
bool copy_conversion_loop_metadata(const std::filesystem::path& source, const std::filesystem::path& target) {
  try {
    const auto record = read_wav_sampler_metadata(source);
    if (!record || !truthy(*record)) return false;
    WavSamplerOptions options;
    options.loop_start = record->value("loop_start", Json(nullptr));
    options.loop_end = record->value("loop_end", Json(nullptr));
    options.loop_mode = record->value("loop_mode", Json(nullptr));
    // A root key of 0 is a real key and is kept; only a missing one becomes 60.
    embed_wav_sampler_metadata(target, record->value("pitch_keycenter", Json(nullptr)), options);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qm::model
