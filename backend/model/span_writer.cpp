/*
 * Cuts a range of frames out of a sound file into a new file, and keeps exports from landing on
 * their own sources. write_span compares the key sets of both paths, opens the source, bounds the
 * range and picks a sample type; cut_and_write then reads, clips, fades and writes through the
 * atomic file helpers. Files are compared by sets of keys, a folded path plus the device and inode
 * when the file exists, and one shared key means a clash. The process-wide state here is the set
 * of export folders already swept.
 */
#include "model/span_writer.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/real_path.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"

namespace qm::model {

namespace fs = std::filesystem;

namespace {

// System calls stop at the first NUL, so a path holding one would silently name a different file.
void refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

// The libsndfile sample type that reads into T.
template <typename T>
using ReadType = std::conditional_t<std::is_same_v<T, std::int16_t>, short,
                                    std::conditional_t<std::is_same_v<T, std::int32_t>, int, T>>;

// Counts are in frames, not single values: 100 stereo frames take 200 values from data. The return
// value is the number of frames written, which the caller compares with what it asked for.
template <typename T>
sf_count_t write_frames(SNDFILE* f, const T* data, sf_count_t frames) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return sf_writef_short(f, data, frames);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return sf_writef_int(f, data, frames);
  } else if constexpr (std::is_same_v<T, float>) {
    return sf_writef_float(f, data, frames);
  } else {
    return sf_writef_double(f, data, frames);
  }
}

struct SourceSpan {
  int sample_rate = 0;
  int channels = 0;
};

// Closes the handle on every way out, exceptions included. Code that closes it earlier must set
// handle to null, or it would be closed twice.
struct SndFile {
  SNDFILE* handle = nullptr;
  ~SndFile() {
    if (handle != nullptr) sf_close(handle);
  }
};

// Temporaries of the span writer in earlier releases: ".qm-cut-<16 hex>.part".
bool legacy_cut_temporary(std::string_view name) {
  constexpr std::string_view head = ".qm-cut-";
  constexpr std::string_view tail = ".part";
  // The exact length, 8 + 16 + 5 = 29 characters, is checked first so that the substr calls below
  // stay in range and head, digits and tail cannot overlap.
  if (name.size() != head.size() + 16 + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  const std::string_view digits = name.substr(head.size(), 16);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A killed export leaves its temporaries in the folders it wrote; the next
// export into a folder clears them out, once per folder and process.
void sweep_export_folder(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    // The lock covers only the set, so a slow sweep of one folder does not hold up exports to
    // others. insert reports false for a folder already listed, which ends the call.
    std::lock_guard lock(mutex);
    if (!swept.insert(folder.string()).second) return;
  }
  sweep_stale_temporaries(folder, legacy_cut_temporary);
}

// Expects a start and a count already bounded to the source, with count above zero. T is the type
// the samples are held in from read to write. Returns the frames written, which can be fewer than
// count.
template <typename T>
std::int64_t cut_and_write(SNDFILE* src, const SF_INFO& info, std::int64_t start, std::int64_t count, bool clip,
                           const fs::path& source_path, const std::string& dest, std::string_view fmt,
                           std::string_view subtype, FadeLengths fades, AtomicBatch* batch) {
  SampleArray<T> block;
  block.shape = {static_cast<std::size_t>(count), static_cast<std::size_t>(info.channels)};
  block.data.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(info.channels));
  if (sf_seek(src, start, SEEK_SET) < 0) throw sound_file_error(sf_strerror(src), src, true);
  // A source shorter than its header claims gives the frames it has.
  count = read_frames_delivered(src, reinterpret_cast<ReadType<T>*>(block.data.data()), count, source_path);
  if (count == 0) throw ValueError("nothing to write: the span of " + source_path.string() + " holds no audio");
  // The fades and the writer take their length from the block, so it shrinks to what was read: 900
  // of 1000 stereo frames leave a shape of 900 by 2 and 1800 values.
  block.shape[0] = static_cast<std::size_t>(count);
  block.data.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(info.channels));
  // Integer samples cannot exceed full scale, so only the floating point types have a clamp.
  if constexpr (std::is_floating_point_v<T>) {
    if (clip)
      for (T& v : block.data) v = std::clamp<T>(v, T(-1), T(1));
  }
  // Fading comes after the block is shortened, so a fade-out ends on the last frame really read
  // and not on a missing one.
  if (fades.first != 0 || fades.second != 0) block = fade_span(std::move(block), fades.first, fades.second);

  // Format, subtype and their combination are settled before the destination folder is touched, so
  // a wrong name leaves nothing behind.
  const auto format = sndfile_format_code(to_upper(fmt));
  const auto sub = sndfile_subtype_code(to_upper(subtype));
  if (!format) throw ValueError("unknown sound file format: " + qm::quoted(std::string(fmt)));
  if (!sub) throw ValueError("unknown sound file subtype: " + qm::quoted(std::string(subtype)));
  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = info.channels;
  out_info.format = *format | *sub;
  if (!sf_format_check(&out_info))
    throw ValueError("invalid combination of format " + qm::quoted(std::string(fmt)) + " and subtype " +
                     qm::quoted(std::string(subtype)));

  const fs::path dest_path(dest);
  sweep_export_folder(dest_path.parent_path());
  const auto fill = [&](int fd) {
    SndFile out;
    // SF_FALSE keeps sf_close from closing the descriptor, which stays with the function that
    // called fill.
    out.handle = sf_open_fd(fd, SFM_WRITE, &out_info, SF_FALSE);
    if (out.handle == nullptr) throw sound_file_error(sf_strerror(nullptr), nullptr, false);
    // Floats past full scale clip at the integer range instead of wrapping.
    sf_command(out.handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // A short write, as on a full disk, is an error and not a shorter result.
    if (write_frames(out.handle, block.data.data(), count) != count) throw SoundFileError(sf_strerror(out.handle));
    // Closed by hand because closing finishes the file and can fail, and the destructor drops that
    // result. The handle is cleared before the check so that the throw does not close it again.
    const int rc = sf_close(out.handle);
    out.handle = nullptr;
    if (rc != 0) throw SoundFileError(sf_error_number(rc));
  };
  if (batch != nullptr) batch->write_fd(dest_path, fill);
  else atomic_write_fd(dest_path, fill);
  return count;
}

}  // namespace

// Names that WAV export keeps pass through in upper case; a few others map to the nearest depth.
// Everything else, including no subtype at all, becomes PCM_24: "alac_20" and "VORBIS" both end
// there.
std::string wav_subtype(std::optional<std::string_view> subtype) {
  const std::string name = to_upper(subtype.value_or(""));
  static constexpr std::array<std::string_view, 6> kept = {"PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"};
  if (std::find(kept.begin(), kept.end(), name) != kept.end()) return name;
  if (name == "PCM_S8") return "PCM_U8";
  if (name == "ALAC_16") return "PCM_16";
  if (name == "ALAC_32") return "PCM_32";
  return "PCM_24";
}

std::string wav_storable_subtype(std::string_view subtype) {
  const std::string name = to_upper(subtype);
  const std::optional<int> code = sndfile_subtype_code(name);
  // libsndfile lists MPEG layers as WAV codecs but cannot encode them there.
  if (code && name.rfind("MPEG_", 0) != 0) {
    // Asks libsndfile itself whether WAV takes the codec. The probe is mono, so the answer is
    // about the codec and not about a given channel count. PCM_S8 fails it and becomes PCM_U8
    // through wav_subtype.
    SF_INFO probe{};
    probe.samplerate = 44100;
    probe.channels = 1;
    probe.format = SF_FORMAT_WAV | *code;
    if (sf_format_check(&probe) != 0) return name;
  }
  return wav_subtype(name);
}

// Resolves the path, then evens out accent composition and letter case, so "Kick.wav" and
// "kick.WAV" in one folder share a key. On a case-sensitive disk this can report a clash between
// two separate files, which errs on the side of not overwriting.
std::string path_key(std::string_view path) {
  refuse_nul(path);
  return casefold(nfc(real_path(path)));
}

std::string name_key(std::string_view filename) { return casefold(nfc(filename)); }

// stat follows symbolic links, so a link has the identity of its target, and hard links share one.
// A path that cannot be examined has none.
std::optional<FileKey> file_identity(std::string_view path) {
  refuse_nul(path);
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  // An inode of 0 cannot tell files apart, so the path key stands in for it.
  if (st.st_ino == 0) return FileKey(path_key(path));
  return FileKey(DeviceInode(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)));
}

bool same_file(std::string_view a, std::string_view b) {
  const auto ia = file_identity(a);
  // Without this return two missing files would compare equal, as both identities are nullopt.
  if (!ia) return false;
  return ia == file_identity(b);
}

// The path key covers files that do not exist yet; the identity covers one file under two names,
// such as a hard link, whose path keys differ.
FileKeys file_keys(std::string_view path) {
  FileKeys keys{FileKey(path_key(path))};
  if (auto identity = file_identity(path)) keys.insert(*identity);
  return keys;
}

FileKeys source_keys(const Json& regions) {
  FileKeys keys;
  if (!regions.is_array()) return keys;
  for (const Json& region : regions) {
    if (!region.is_object()) continue;
    for (std::string_view field : SOURCE_PATH_KEYS) {
      const Json* value = find_key(region, field);
      if (value == nullptr || !value->is_string()) continue;
      const std::string& text = value->get_ref<const std::string&>();
      // A path with a NUL is skipped here because file_keys would throw on it, and one bad region
      // would stop the whole collection.
      if (text.empty() || text.find('\0') != std::string::npos) continue;
      struct stat st {};
      // Only existing regular files count as sources; folders and missing paths add no keys.
      if (::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      keys.merge(file_keys(text));
    }
  }
  return keys;
}

// pick must offer a new name on each call. Only clashes with sources are looked at, so a name
// already used by some other file is still returned.
std::string name_clear_of_sources(const std::function<std::string()>& pick, std::string_view directory,
                                  const FileKeys& sources) {
  std::set<std::string> seen;
  for (;;) {
    const std::string candidate = pick();
    const FileKeys keys = file_keys((fs::path(std::string(directory)) / candidate).string());
    const bool clash = std::any_of(keys.begin(), keys.end(), [&](const FileKey& k) { return sources.contains(k); });
    if (!clash) return candidate;
    // A rejected name coming round again means pick has run out, and throwing ends a loop that
    // would otherwise never stop. Case is ignored: "a.wav" followed by "A.wav" counts as a repeat.
    if (!seen.insert(name_key(candidate)).second)
      throw ValueError("no free export name beside the source " + candidate);
  }
}

std::int64_t write_span(std::string_view source, std::string_view dest, std::int64_t start, std::int64_t end,
                        std::string_view fmt, std::string_view subtype, FadeLengths fades, AtomicBatch* batch) {
  // Compared before anything is opened or written, so a destination that is a link to the source
  // is refused while the source is still whole.
  const FileKeys source_set = file_keys(source);
  const FileKeys dest_set = file_keys(dest);
  const bool clash =
      std::any_of(dest_set.begin(), dest_set.end(), [&](const FileKey& k) { return source_set.contains(k); });
  if (clash) throw ValueError("refusing to write the cut over its own source: " + std::string(dest));

  SF_INFO info{};
  SndFile src;
  src.handle = qm::model::open_sound_file(std::string(source), &info);
  if (src.handle == nullptr) throw sound_file_error(sf_strerror(nullptr), nullptr, true);
  const std::int64_t frames = info.frames;
  // Negative positions count from the end. With 1000 frames, -100 becomes 900, -2000 becomes 0 and
  // 5000 becomes 1000. An end of 0 means frame 0, not the end of the file.
  auto bound = [frames](std::int64_t v) {
    if (v < 0) v += frames;
    return std::clamp<std::int64_t>(v, 0, frames);
  };
  const std::int64_t lo = bound(start);
  // An end before the start collapses to an empty range, which is refused below.
  const std::int64_t hi = std::max(lo, bound(end));
  if (hi == lo)
    throw ValueError("nothing to write: frames " + std::to_string(start) + " to " + std::to_string(end) + " of " +
                     std::string(source) + " hold no audio");

  const std::string source_subtype = sndfile_subtype_name(info.format).value_or("");
  const std::string target = to_upper(subtype);
  const bool float_target = target == "FLOAT" || target == "DOUBLE";
  const std::string dest_text(dest);
  const fs::path source_text{std::string(source)};
  // Integer sources are held in an integer type at least as wide as their samples, so an unfaded
  // cut to the same depth does not pass through floating point.
  if (source_subtype == "PCM_S8" || source_subtype == "PCM_U8" || source_subtype == "PCM_16" ||
      source_subtype == "ALAC_16")
    return cut_and_write<std::int16_t>(src.handle, info, lo, hi - lo, false, source_text, dest_text, fmt, subtype,
                                       fades, batch);
  if (source_subtype == "PCM_24" || source_subtype == "PCM_32" || source_subtype == "ALAC_20" ||
      source_subtype == "ALAC_24" || source_subtype == "ALAC_32")
    return cut_and_write<std::int32_t>(src.handle, info, lo, hi - lo, false, source_text, dest_text, fmt, subtype,
                                       fades, batch);
  // Float sources are passed on unclipped: a float target keeps peaks above full scale, and an
  // integer target has them clipped by libsndfile on writing.
  if (source_subtype == "FLOAT")
    return cut_and_write<float>(src.handle, info, lo, hi - lo, false, source_text, dest_text, fmt, subtype, fades,
                                batch);
  if (source_subtype == "DOUBLE")
    return cut_and_write<double>(src.handle, info, lo, hi - lo, false, source_text, dest_text, fmt, subtype, fades,
                                 batch);
  // Other encodings, such as lossy ones, are decoded to float. Decoding can overshoot full scale,
  // so samples are clamped to -1..1 unless the target is itself a float format.
  return cut_and_write<float>(src.handle, info, lo, hi - lo, !float_target, source_text, dest_text, fmt, subtype, fades,
                              batch);
}

}  // namespace qm::model
