/*
 * Puts the sample files of an export at their destinations. An entry with neither flag set is
 * copied byte for byte with its mode and times; one marked for reversal or conversion is decoded
 * through libsndfile and written as WAV. A single subtype table decides the WAV subtype, the
 * precision and the sample type used in between, so that a rendering is refused rather than made
 * with less depth. Batches run on a few threads, and each job's result lands in the slot of its
 * index: null for a plain copy, a record of the change for a rendering. That record is what the
 * text line for the user is later made from.
 */
#include "formats/sfz/drum_samples.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "formats/sfz/drum_vocab.hpp"
#include "model/audio_convert.hpp"
#include "model/record_fields.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::sfz {

namespace fs = std::filesystem;

namespace {

// One libsndfile subtype: the WAV subtype it is exported as, its depth in bits, and the sample
// type it is read in.
struct SubtypeRow {
  std::string_view source;
  std::string_view wav;
  std::int64_t bits;
  std::string_view read;  // "" for the lossy codecs: read as float32
};

// No row maps to a target with fewer bits than its source: ALAC_20 holds 20 bits, goes to PCM_24
// and is read as int32, because a short could not hold it. PCM_S8 goes to PCM_16 because 8-bit WAV
// is unsigned. Each WAV target also needs a row of its own as a source, since the depth check
// looks it up by that name.
constexpr std::array<SubtypeRow, 32> SUBTYPES = {{
    {"PCM_U8", "PCM_U8", 8, "int16"},
    {"PCM_S8", "PCM_16", 8, "int16"},
    {"ULAW", "PCM_16", 8, "int16"},
    {"ALAW", "PCM_16", 8, "int16"},
    {"DPCM_8", "PCM_16", 8, "int16"},
    {"DWVW_12", "PCM_16", 12, "int16"},
    {"PCM_16", "PCM_16", 16, "int16"},
    {"IMA_ADPCM", "PCM_16", 16, "int16"},
    {"MS_ADPCM", "PCM_16", 16, "int16"},
    {"GSM610", "PCM_16", 16, "int16"},
    {"G721_32", "PCM_16", 16, "int16"},
    {"G723_24", "PCM_16", 16, "int16"},
    {"G723_40", "PCM_16", 16, "int16"},
    {"ALAC_16", "PCM_16", 16, "int16"},
    {"DWVW_16", "PCM_16", 16, "int16"},
    {"DPCM_16", "PCM_16", 16, "int16"},
    {"NMS_ADPCM_16", "PCM_16", 16, "int16"},
    {"ALAC_20", "PCM_24", 20, "int32"},
    {"PCM_24", "PCM_24", 24, "int32"},
    {"ALAC_24", "PCM_24", 24, "int32"},
    {"DWVW_24", "PCM_24", 24, "int32"},
    {"NMS_ADPCM_24", "PCM_24", 24, "int32"},
    {"PCM_32", "PCM_32", 32, "int32"},
    {"ALAC_32", "PCM_32", 32, "int32"},
    {"NMS_ADPCM_32", "PCM_32", 32, "int32"},
    {"FLOAT", "FLOAT", 32, "float32"},
    {"VORBIS", "FLOAT", 32, ""},
    {"OPUS", "FLOAT", 32, ""},
    {"MPEG_LAYER_I", "FLOAT", 32, ""},
    {"MPEG_LAYER_II", "FLOAT", 32, ""},
    {"MPEG_LAYER_III", "FLOAT", 32, ""},
    {"DOUBLE", "DOUBLE", 64, "float64"},
}};

// Must be the name of a row in the table: subtype_precision_bits calls itself with it and would
// never end otherwise.
constexpr std::string_view UNKNOWN_SUBTYPE_WAV_TARGET = "FLOAT";

// Upper case, so that "pcm_24" finds the PCM_24 row; a value that is not a string is matched by
// its text form.
std::string normalised(const Json& subtype) {
  if (subtype.is_null() || (subtype.is_string() && subtype.get<std::string>().empty())) return "";
  return qm::to_upper(subtype.is_string() ? subtype.get<std::string>() : qm::value_text(subtype));
}

// The pointer refers into the constant table and stays valid; nullptr means an unknown subtype,
// for which each caller has its own default.
const SubtypeRow* row_of(const Json& subtype) {
  const std::string name = normalised(subtype);
  for (const SubtypeRow& row : SUBTYPES) {
    if (row.source == name) return &row;
  }
  return nullptr;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : qm::value_text(value); }

// Saves errno first, because building the message may change it. Callers must not run anything
// that could reset errno between the failed call and this one.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  const int code = errno;
  throw qm::OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + qm::quoted(path.string()) +
                    (what.empty() ? "" : " (" + what + ")"));
}

// write may take fewer bytes than it was given, so the loop goes on from where it stopped, and a
// call broken off by a signal is simply repeated.
void write_all(int fd, const char* data, std::size_t size, const fs::path& dest) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", dest);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Syncs a written file, or only starts its write-back so that the later sync
// of the whole staged bundle finds little left to wait for (advisory).
void finish(int fd, const fs::path& dest, bool sync) {
  if (!sync) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return;
  }
  // Only the full sync can fail the export; the result of merely starting the write-back is
  // ignored.
  if (::fsync(fd) != 0) throw_errno("fsync", dest);
}

// Bytes, permission bits and access/modification times of `source`, which
// must be a regular file: opened without blocking, so a FIFO planted at its
// name is refused instead of holding the export forever.
void copy_with_metadata(const fs::path& source, const fs::path& dest, bool sync) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) throw_errno("", source);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that is checked is the very one that is
  // copied, even if the name is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) throw_errno("", source);
  if (!S_ISREG(st.st_mode)) {
    // throw_errno reports errno, and fstat succeeded, so a fitting code has to be set by hand.
    errno = EINVAL;
    throw_errno("not a regular file", source);
  }
  // A newly created copy is readable by its owner alone until the source's mode is set at the end.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_errno("", dest);
  bool fallback = false;
  for (;;) {
    // Lets the kernel copy up to 1 GiB a call. The null offsets make it use and advance both
    // descriptors' own positions, which the loop and the fallback below rely on.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // These codes say that this pair of files or this kernel cannot do it, such as EXDEV for two
      // file systems; any other error is a real failure.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      throw_errno("copy", dest);
    }
  }
  if (fallback) {
    // Goes on from the positions the kernel copy reached, so nothing already copied is written
    // twice. The 1 MiB buffer is allocated only when needed.
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("read", source);
      }
      write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), dest);
    }
  }
  // Mode and times are set after the last write, since writing would renew the modification time
  // and can clear the set-user-ID bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno("chmod", dest);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw_errno("utime", dest);
  finish(out.get(), dest, sync);
}

// For files that libsndfile wrote and closed: they are opened again by name, and a read-only
// descriptor is enough for fsync.
void fsync_path(const fs::path& path, bool sync) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("fsync", path);
  finish(fd.get(), path, sync);
}

// Closes the handle on every way out, exceptions included. It is kept as a local and never copied,
// as two copies would close one handle twice.
struct SndFile {
  SNDFILE* handle = nullptr;
  ~SndFile() {
    if (handle != nullptr) sf_close(handle);
  }
};

// Overloads that let the templates below pick the libsndfile call by sample type. Counts are in
// frames, so a buffer needs n times the channel count.
inline sf_count_t readf(SNDFILE* f, short* p, sf_count_t n) { return sf_readf_short(f, p, n); }
inline sf_count_t readf(SNDFILE* f, int* p, sf_count_t n) { return sf_readf_int(f, p, n); }
inline sf_count_t readf(SNDFILE* f, float* p, sf_count_t n) { return sf_readf_float(f, p, n); }
inline sf_count_t readf(SNDFILE* f, double* p, sf_count_t n) { return sf_readf_double(f, p, n); }
inline sf_count_t writef(SNDFILE* f, const short* p, sf_count_t n) { return sf_writef_short(f, p, n); }
inline sf_count_t writef(SNDFILE* f, const int* p, sf_count_t n) { return sf_writef_int(f, p, n); }
inline sf_count_t writef(SNDFILE* f, const float* p, sf_count_t n) { return sf_writef_float(f, p, n); }
inline sf_count_t writef(SNDFILE* f, const double* p, sf_count_t n) { return sf_writef_double(f, p, n); }

// Frames per block: a stereo block is 131072 samples, 256 KiB as short and 1 MiB as double.
constexpr sf_count_t BLOCK_FRAMES = 65536;

// Copies are mostly waits on the page cache and the disk, which a few
// writers at once keep busy; more only crowd a shared machine (and each
// reversal of a decoder without exact frame counts holds its file whole).
constexpr unsigned SAMPLE_WRITERS = 4;

// Swaps whole frames, so left stays left: L0 R0 L1 R1 L2 R2 becomes L2 R2 L1 R1 L0 R0. With no
// frames b starts at -1 and nothing is touched.
template <typename T>
void reverse_in_place(std::vector<T>& data, sf_count_t frames, int channels) {
  for (sf_count_t a = 0, b = frames - 1; a < b; ++a, --b) {
    std::swap_ranges(data.begin() + a * channels, data.begin() + (a + 1) * channels, data.begin() + b * channels);
  }
}

// Fewer frames written than asked, as on a full disk, is an error; zero frames are skipped without
// a call.
template <typename T>
void write_block(SNDFILE* out, const std::vector<T>& data, sf_count_t frames, const fs::path& dest) {
  if (frames > 0 && writef(out, data.data(), frames) != frames) {
    throw qm::RuntimeError("Error writing " + dest.string() + ": " + sf_strerror(out));
  }
}

// Streams the source into the destination in blocks: forward, or, for a
// reversed rendering of a seekable source, block by block from its end, so a
// long file never sits in memory whole.
template <typename T>
void transfer(SNDFILE* in, const SF_INFO& info, SNDFILE* out, bool reverse, bool seek_back, const fs::path& source,
              const fs::path& dest) {
  const int channels = info.channels;
  std::vector<T> block(static_cast<std::size_t>(BLOCK_FRAMES * channels));
  if (!reverse) {
    for (;;) {
      // Reads until the decoder has no more instead of trusting info.frames, which can be an
      // estimate.
      const sf_count_t got = readf(in, block.data(), BLOCK_FRAMES);
      if (got <= 0) break;
      write_block(out, block, got, dest);
    }
    return;
  }
  if (seek_back) {
    // Walks back from the end and turns each block round in memory. 150000 frames are read as
    // 84464 to 150000, 18928 to 84464 and 0 to 18928, and written in that order, which gives the
    // whole file reversed.
    for (sf_count_t end = info.frames; end > 0;) {
      const sf_count_t begin = std::max<sf_count_t>(0, end - BLOCK_FRAMES);
      if (sf_seek(in, begin, SEEK_SET) != begin) {
        throw model::sound_file_error("Error reading " + source.string() + ": " + sf_strerror(in), in, true);
      }
      const sf_count_t want = end - begin;
      const sf_count_t got = readf(in, block.data(), want);
      // Going backwards, a short read would leave a gap in the middle of the sound, so it is an
      // error and not the end of the file.
      if (got != want)
        throw model::sound_file_error("Error reading " + source.string() + ": " + sf_strerror(in), in, true);
      reverse_in_place(block, got, channels);
      write_block(out, block, got, dest);
      end = begin;
    }
    return;
  }
  // Decoders whose frame count is an estimate are read whole.
  std::vector<T> all;
  for (;;) {
    const sf_count_t got = readf(in, block.data(), BLOCK_FRAMES);
    if (got <= 0) break;
    // Only the first `got` frames of the block are fresh; the rest is left over from the previous
    // read.
    all.insert(all.end(), block.begin(), block.begin() + got * channels);
  }
  // The length comes from what was really decoded, not from the header.
  const auto frames = static_cast<sf_count_t>(all.size() / static_cast<std::size_t>(channels));
  reverse_in_place(all, frames, channels);
  write_block(out, all, frames, dest);
}

// rfind at position 0 is a prefix test, covering the three MPEG layers. These codecs are the ones
// reversed from memory, not by seeking.
bool lossy(std::string_view subtype) {
  return subtype == "VORBIS" || subtype == "OPUS" || subtype.rfind("MPEG_LAYER", 0) == 0;
}

// Called only when at least one flag is set, so the last case means converted alone.
std::string reason_of(bool reverse, bool convert) {
  if (reverse && convert) return "reversed and converted";
  if (reverse) return "rendered reversed";
  return "converted";
}

// Opens the source, settles the WAV subtype and makes both refusals before the destination is
// created, so a refused sample leaves no file behind.
Json render(const Json& entry, const fs::path& source, const fs::path& dest, bool reverse, bool convert, bool sync) {
  const std::string file_name = source.filename().string();
  if (!audio_file_access_available()) {
    throw qm::RuntimeError("The audio-file library is required to render \"" + file_name + "\" but is unavailable.");
  }
  // libsndfile expects the format field to be zero when it opens a file for reading.
  SF_INFO info{};
  SndFile in;
  in.handle = qm::model::open_sound_file(source, &info);
  if (in.handle == nullptr) {
    throw model::sound_file_error("Error opening " + qm::quoted(source.string()) + ": " + sf_strerror(nullptr), nullptr,
                                  true);
  }
  const std::string format = model::sndfile_format_name(info.format & SF_FORMAT_TYPEMASK).value_or("");
  const std::string subtype = model::sndfile_subtype_name(info.format & SF_FORMAT_SUBMASK).value_or("");
  const std::string wav = wav_subtype_for_source(subtype);
  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = info.channels;
  // Rate and channels are taken over as they are. A subtype without a code adds 0, which
  // sf_format_check below turns down.
  out_info.format = SF_FORMAT_WAV | model::sndfile_subtype_code(wav).value_or(0);
  if (sf_format_check(&out_info) == 0) {
    throw qm::RuntimeError("\"" + file_name + "\" is " + format + "/" + subtype + ", which maps to WAV " + wav +
                           ", but this libsndfile build cannot write that subtype. Convert the sample manually "
                           "rather than letting the export reduce its precision.");
  }
  const std::int64_t source_bits = subtype_precision_bits(subtype);
  const std::int64_t target_bits = subtype_precision_bits(wav);
  // Equal depth passes, as does more: 20 bits into PCM_24 is fine, 24 into PCM_16 would throw.
  if (target_bits < source_bits) {
    throw qm::RuntimeError("\"" + file_name + "\" would lose precision as WAV " + wav + " (" +
                           std::to_string(source_bits) + " -> " + std::to_string(target_bits) + " bits)");
  }

  {
    // The inner block closes the output before the steps after it: sf_close completes the WAV
    // header, and the file is opened again by name afterwards.
    SndFile out;
    out.handle = sf_open(dest.c_str(), SFM_WRITE, &out_info);
    if (out.handle == nullptr) {
      throw model::SoundFileError("Error opening " + qm::quoted(dest.string()) + ": " + sf_strerror(nullptr));
    }
    const std::string dtype = read_dtype_for(subtype);
    // Matters only for a reversal: jumping back needs a seekable source with an exact frame count.
    const bool seek_back = info.seekable != 0 && !lossy(subtype);
    // Integer sources stay integers from read to write, so no rounding through float takes place;
    // the last branch takes everything read as float32.
    if (dtype == "int16") {
      transfer<short>(in.handle, info, out.handle, reverse, seek_back, source, dest);
    } else if (dtype == "int32") {
      transfer<int>(in.handle, info, out.handle, reverse, seek_back, source, dest);
    } else if (dtype == "float64") {
      transfer<double>(in.handle, info, out.handle, reverse, seek_back, source, dest);
    } else {
      transfer<float>(in.handle, info, out.handle, reverse, seek_back, source, dest);
    }
  }
  // At the source's depth the copy keeps its speakers and valid bits too.
  model::keep_wav_extension(source, dest);
  // Comes after keep_wav_extension so that what that step writes is synced as well.
  fsync_path(dest, sync);

  // format_conversion reads these keys by name, so a key renamed here has to be renamed there too.
  Json record = Json::object();
  record["source"] = model::entry(entry, "source");
  record["target"] = model::entry(entry, "target");
  record["reason"] = reason_of(reverse, convert);
  record["originalFormat"] = format;
  record["originalSubtype"] = subtype;
  record["exportedFormat"] = "WAV";
  record["exportedSubtype"] = wav;
  record["sampleRate"] = info.samplerate;
  record["channels"] = info.channels;
  record["originalBits"] = source_bits;
  record["exportedBits"] = target_bits;
  return record;
}

}  // namespace

std::string wav_subtype_for_source(const Json& source_subtype) {
  const SubtypeRow* row = row_of(source_subtype);
  return std::string(row != nullptr ? row->wav : UNKNOWN_SUBTYPE_WAV_TARGET);
}

// An unknown subtype gets the depth of its WAV target, so its rendering passes the depth check;
// the second call finds the FLOAT row and ends there.
std::int64_t subtype_precision_bits(const Json& subtype) {
  const SubtypeRow* row = row_of(subtype);
  return row != nullptr ? row->bits : subtype_precision_bits(std::string(UNKNOWN_SUBTYPE_WAV_TARGET));
}

// Unknown subtypes and the lossy rows with an empty `read` both end up as float32.
std::string read_dtype_for(const Json& subtype) {
  const SubtypeRow* row = row_of(subtype);
  return row != nullptr && !row->read.empty() ? std::string(row->read) : std::string("float32");
}

// Returns null for a plain copy and the record of the change for a rendering. The check on the
// path comes before any file is opened or created.
Json materialise_sample(const Json& entry, const fs::path& destination, bool sync) {
  const std::string source_text = text_of(model::entry(entry, "source"));
  const fs::path source(source_text);
  if (!model::is_audio_sample_path(source_text)) {
    throw qm::ValueError("Refusing to copy a non-audio file as a sample: " + source.filename().string());
  }
  // An absent flag compares unequal to true and counts as off.
  const bool reverse = model::entry(entry, "reverse") == true;
  const bool convert = model::entry(entry, "convert") == true;
  if (!reverse && !convert) {
    copy_with_metadata(source, destination, sync);
    return nullptr;
  }
  return render(entry, source, destination, reverse, convert, sync);
}

// The jobs are used by pointer and reference from the worker threads, so they and their entries
// must stay alive and unchanged until this returns. The records line up with the jobs, with null
// for each plain copy.
std::vector<Json> materialise_samples(const std::vector<SampleJob>& jobs, bool sync, const SampleProgress& progress) {
  std::vector<Json> records(jobs.size());
  qm::ordered_parallel(
      jobs.size(), SAMPLE_WRITERS, 4 * SAMPLE_WRITERS,
      [&](std::size_t i) { return materialise_sample(*jobs[i].entry, jobs[i].destination, sync); },
      [&](std::size_t i, Json record) {
        records[i] = std::move(record);
        // Counts from one: the first of three jobs reports 1 of 3.
        if (progress) progress(i + 1, jobs.size());
      });
  return records;
}

// Makes one line from a record of render, for example: kick.aif -> kick.wav: converted;
// AIFF/PCM_24 (24-bit) -> WAV/PCM_24 (24-bit), 44100 Hz, 2 ch (rate and channels preserved). The
// source is cut to its file name, while the target is shown as it stands.
std::string format_conversion(const Json& detail) {
  const std::string name = fs::path(text_of(model::entry(detail, "source"))).filename().string();
  auto f = [&](std::string_view key) { return text_of(model::entry(detail, key)); };
  return name + " -> " + f("target") + ": " + f("reason") + "; " + f("originalFormat") + "/" + f("originalSubtype") +
         " (" + f("originalBits") + "-bit) -> " + f("exportedFormat") + "/" + f("exportedSubtype") + " (" +
         f("exportedBits") + "-bit), " + f("sampleRate") + " Hz, " + f("channels") +
         " ch (rate and channels preserved).";
}

}  // namespace qm::formats::sfz
