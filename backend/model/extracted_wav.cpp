#include "model/extracted_wav.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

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

// Reserves a fresh temporary name with the permissions a plain new file gets
// (0666 less the umask), retrying on collisions only.
fs::path reserve_temporary(const fs::path& dir) {
  for (;;) {
    const fs::path tmp = dir / (".sf2-" + random_hex16() + ".part");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw_os_error(errno, tmp);
    }
    if (::close(fd) != 0) throw_os_error(errno, tmp);
    return tmp;
  }
}

void write_pcm(const fs::path& tmp, const std::vector<std::int32_t>& interleaved, int channels, std::int64_t rate,
               int bits) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::min<std::int64_t>(rate, INT_MAX));
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
  SNDFILE* file = sf_open(tmp.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw RuntimeError("Cannot write " + tmp.string() + ": " + sf_strerror(nullptr));
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  sf_count_t written = 0;
  if (bits == 24) {
    // libsndfile keeps the top 24 bits of an int sample: no rounding step.
    std::vector<int> shifted(interleaved.size());
    for (std::size_t i = 0; i < interleaved.size(); ++i)
      shifted[i] = static_cast<int>(static_cast<std::uint32_t>(interleaved[i]) << 8);
    written = sf_writef_int(file, shifted.data(), frames);
  } else {
    std::vector<short> points(interleaved.begin(), interleaved.end());
    written = sf_writef_short(file, points.data(), frames);
  }
  const std::string err = written == frames ? std::string() : sf_strerror(file);
  if (sf_close(file) != 0 && err.empty()) throw RuntimeError("Cannot finish " + tmp.string());
  if (!err.empty()) throw RuntimeError("Cannot write " + tmp.string() + ": " + err);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  return read_file(a) == read_file(b);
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
  const fs::path tmp = reserve_temporary(samples_dir);
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{tmp};
  write_pcm(tmp, interleaved, channels, rate, bits);
  for (;;) {
    const std::string filename = safe_wav_name(base_name, used_names);
    const fs::path path = samples_dir / filename;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) throw_os_error(errno, path);
      // No-replace rename: a file that appeared meanwhile is never overwritten.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return {filename, path};
      if (errno != EEXIST) throw_os_error(errno, path);
    }
    if (same_bytes(path, tmp)) return {filename, path};
  }
}

}  // namespace qm::model
