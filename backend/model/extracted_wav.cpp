#include "model/extracted_wav.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"

namespace qm::model {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_CHARS = 48;

std::string random_hex16() {
  std::uint8_t bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::strerror(errno), errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return hex_lower(bytes, sizeof bytes);
}

// The WAV file's bytes, made in memory: they decide whether a file already
// in the folder is the same sample before anything is written.
// The memory of the file and of its samples is kept from call to call on a
// thread, so a bank's samples, one after the other, page in no fresh memory.
const std::string& encode_pcm(const std::vector<std::int32_t>& interleaved, int channels, std::int64_t rate, int bits) {
  thread_local MemorySoundFile memory;
  thread_local std::vector<short> points16;
  thread_local std::vector<int> points24;
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::min<std::int64_t>(rate, INT_MAX));
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
  SNDFILE* file = memory.open_for_write(info);
  if (file == nullptr) throw RuntimeError(std::string("Cannot encode a WAV file: ") + sf_strerror(nullptr));
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  sf_count_t written = 0;
  if (bits == 24) {
    // libsndfile keeps the top 24 bits of an int sample: no rounding step.
    points24.resize(interleaved.size());
    for (std::size_t i = 0; i < interleaved.size(); ++i)
      points24[i] = static_cast<int>(static_cast<std::uint32_t>(interleaved[i]) << 8);
    written = sf_writef_int(file, points24.data(), frames);
  } else {
    points16.assign(interleaved.begin(), interleaved.end());
    written = sf_writef_short(file, points16.data(), frames);
  }
  const std::string err = written == frames ? std::string() : sf_strerror(file);
  if (sf_close(file) != 0 && err.empty()) throw RuntimeError("Cannot finish a WAV file");
  if (!err.empty()) throw RuntimeError("Cannot encode a WAV file: " + err);
  return memory.bytes;
}

// The bytes in a fresh temporary of the folder (0666 less the umask, named
// ".sf2-<16 hex>.part", drawn again on collisions only), written through the
// descriptor that created it: a file truncated and rewritten would be
// flushed to disk when closed.
fs::path write_temporary(const fs::path& dir, const std::string& bytes) {
  for (;;) {
    const fs::path tmp = dir / (".sf2-" + random_hex16() + ".part");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw_os_error(errno, tmp);
    }
    int err = 0;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(tmp.c_str());
      throw_os_error(err, tmp);
    }
    return tmp;
  }
}

// Whether `path` is a regular file holding exactly `bytes`.
bool holds_bytes(const fs::path& path, const std::string& bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char block[65536];
  std::size_t at = 0;
  bool same = true;
  while (same) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    same = at + got <= bytes.size() && std::memcmp(block, bytes.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

}  // namespace

std::string safe_wav_name(std::string_view base_name, std::set<std::string>& used_names) {
  static const Regex unsafe(R"([^\w. -])");
  std::string safe = strip(base_name.empty() ? std::string_view("sample") : base_name);
  safe = unsafe.sub("_", utf8_sanitize(safe, "_"));
  std::u32string chars = utf8_decode(safe);
  if (chars.size() > MAX_NAME_CHARS) chars.resize(MAX_NAME_CHARS);
  safe = chars.empty() ? std::string("sample") : utf8_encode(chars);
  std::string candidate = safe + ".wav";
  for (int counter = 1; used_names.count(to_lower(candidate)) != 0; ++counter)
    candidate = safe + "_" + std::to_string(counter) + ".wav";
  used_names.insert(to_lower(candidate));
  return candidate;
}

ExtractedWav write_extracted_wav(const fs::path& samples_dir, std::string_view base_name,
                                 std::set<std::string>& used_names, const std::vector<std::int32_t>& interleaved,
                                 int channels, std::int64_t rate, int bits) {
  const std::string& bytes = encode_pcm(interleaved, channels, rate, bits);
  std::optional<fs::path> tmp;
  struct Cleanup {
    std::optional<fs::path>& path;
    ~Cleanup() {
      std::error_code ignored;
      if (path) fs::remove(*path, ignored);
    }
  } cleanup{tmp};
  for (;;) {
    const std::string filename = safe_wav_name(base_name, used_names);
    const fs::path path = samples_dir / filename;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) throw_os_error(errno, path);
      if (!tmp) tmp = write_temporary(samples_dir, bytes);
      // No-replace rename: a file that appeared meanwhile is never overwritten.
      if (rename_noreplace(*tmp, path)) {
        tmp.reset();
        return {filename, path};
      }
    }
    if (holds_bytes(path, bytes)) return {filename, path};
  }
}

ExtractedWav settle_extracted_wav(const fs::path& staged, const fs::path& samples_dir, std::string_view base_name,
                                  std::set<std::string>& used_names) {
  // The staged bytes are read only where a file of the name is there already.
  std::optional<std::string> bytes;
  for (;;) {
    const std::string filename = safe_wav_name(base_name, used_names);
    const fs::path path = samples_dir / filename;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) throw_os_error(errno, path);
      if (rename_noreplace(staged, path)) return {filename, path};
    }
    if (!bytes) bytes = read_file(staged);
    if (holds_bytes(path, *bytes)) {
      std::error_code ignored;
      fs::remove(staged, ignored);
      return {filename, path};
    }
  }
}

}  // namespace qm::model
