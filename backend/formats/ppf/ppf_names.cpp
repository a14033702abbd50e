/*
 * Turns free-text titles into file names and publishes waves under them through a temporary file
 * and a rename. _WaveNames::file_for comes first and reserves a name in memory before its file
 * exists; the path it returns is one that _write_wav_atomic can then write. The reserved names and
 * the per-path write locks sit in maps that live as long as the process, both guarded by
 * name_lock, which is released before a file's own lock is taken.
 */
#include "formats/ppf/ppf_names.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/real_path.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace qm::formats::ppf {

namespace {

namespace fs = std::filesystem;

// The one lock of the name registry, every names map and the write-lock map.
// It is never held while audio is written or while a file's lock is taken.
std::mutex& name_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<_WaveNames::Folder>>& registry() {
  static std::map<std::string, std::shared_ptr<_WaveNames::Folder>> r;
  return r;
}
std::map<std::string, std::shared_ptr<std::mutex>>& write_locks() {
  static std::map<std::string, std::shared_ptr<std::mutex>> w;
  return w;
}

// An entry of any kind (a dangling link too); a test that cannot be answered
// counts as absent.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Trimming comes after the replacement and leaves underscores alone: "Bass/:Lead" gives
// "Bass_Lead", and "***" gives "_", which is not empty and so keeps callers from their fallback.
std::string safe_text(std::string_view text, bool keep_hash) {
  static const qm::Regex voice(R"([^\p{L}\p{N}_\- ]+)");
  static const qm::Regex wave(R"([^\p{L}\p{N}_\-# ]+)");
  return qm::strip((keep_hash ? wave : voice).sub("_", text));
}

// Owns the descriptor and the temporary file until commit succeeds; leaving scope earlier, by an
// exception too, closes and deletes it. The file lies beside its target because rename cannot
// cross file systems.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) {
    for (int attempt = 0;; ++attempt) {
      path_ = target;
      path_ += "." + qm::random_name_part() + ".part.wav";
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ >= 0) return;
      if (errno != EEXIST || attempt > 16) qm::throw_os_error(errno, path_);
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void commit(const fs::path& target, WavSync sync) {
    if (sync != WavSync::None && ::fsync(fd_) != 0) qm::throw_os_error(errno, path_);
    // An unsynced file's write errors can still show at its close.
    const int closed = ::close(fd_);
    // Cleared before the result is tested: after a failed close the destructor must not close this
    // number again, as another thread may already have been given it.
    fd_ = -1;
    if (closed != 0) qm::throw_os_error(errno, path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) qm::throw_os_error(errno, target);
    // The temporary name is gone from here on, so an error in the folder sync leaves the finished
    // file in place.
    kept_ = true;
    if (sync == WavSync::FileAndFolder)
      qm::fsync_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

void write_wav(const TempFile& tmp, std::span<const std::int16_t> frames, int channels, std::int64_t rate) {
  if (channels < 1 || rate < 1 || rate > 2147483647)
    throw qm::ValueError("cannot write a WAV of " + std::to_string(channels) + " channel(s) at " +
                         std::to_string(rate) + " Hz: " + tmp.path().string());
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_FALSE keeps the descriptor open after sf_close, since commit still has to sync and close
  // it.
  SNDFILE* sf = sf_open_fd(tmp.fd(), SFM_WRITE, &info, SF_FALSE);
  if (sf == nullptr)
    throw qm::RuntimeError(std::string("cannot write ") + tmp.path().string() + ": " + sf_strerror(nullptr));
  const auto count = static_cast<sf_count_t>(frames.size() / static_cast<std::size_t>(channels));
  const sf_count_t written = count == 0 ? 0 : sf_writef_short(sf, frames.data(), count);
  const std::string error = sf_strerror(sf);
  const int closed = sf_close(sf);
  if (written != count || closed != 0) throw qm::RuntimeError("cannot write " + tmp.path().string() + ": " + error);
}

}  // namespace

std::string voice_display_name(const PpfEntry& voice_entry, const std::optional<std::string>& xml_name) {
  std::string title = qm::strip(voice_entry.title.value_or(""));
  if (!title.empty()) return title;
  return qm::strip(xml_name.value_or(""));
}

// The source is chosen before cleaning: a name of blanks only is not empty, so it is taken ahead
// of the pack's title, cleans to nothing and ends as DEFAULT_VOICE_TITLE.
std::string _safe_voice_title(const std::optional<std::string>& name, const PpfPack& pack) {
  std::string source = name.value_or("");
  if (source.empty()) source = pack.title.value_or("");
  if (source.empty()) source = DEFAULT_VOICE_TITLE;
  std::string safe = safe_text(source, false);
  return safe.empty() ? std::string(DEFAULT_VOICE_TITLE) : safe;
}

std::string _claim_title(const std::string& safe_title, std::set<std::string>& claimed_titles) {
  std::string candidate = safe_title;
  for (std::int64_t n = 2; claimed_titles.count(candidate) != 0; ++n) candidate = safe_title + " " + std::to_string(n);
  claimed_titles.insert(candidate);
  return candidate;
}

std::string _safe_wave_title(const std::optional<std::string>& title) {
  return qm::utf8_head(safe_text(title.value_or(""), true), MAX_WAVE_TITLE_CHARS);
}

std::string fit_stem(std::string stem, std::size_t max_bytes) {
  if (stem.size() <= max_bytes) return stem;
  // stem[cut] is the first byte to be dropped; if it is a continuation byte, the cut would split a
  // character. "aé" (3 bytes) with a limit of 2 becomes "a".
  std::size_t cut = max_bytes;
  // Back to the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return stem;
}

_WaveNames::_WaveNames(std::filesystem::path out_dir) : out_dir_(std::move(out_dir)) {
  const std::string canonical = qm::real_path(out_dir_.string());
  std::lock_guard lock(name_lock());
  auto& slot = registry()[canonical];
  if (!slot) slot = std::make_shared<Folder>();
  names_ = slot;
}

std::pair<std::filesystem::path, bool> _WaveNames::file_for(const std::string& key,
                                                            const std::optional<std::string>& title,
                                                            const std::string& fallback) {
  std::lock_guard lock(name_lock());
  if (const auto it = names_->by_key.find(key); it != names_->by_key.end()) {
    const fs::path path = out_dir_ / it->second;
    // False while the reserved name has no file yet, or no longer has one; the name itself stays
    // the same.
    return {path, entry_exists(path)};
  }
  const std::string safe = _safe_wave_title(title);
  const std::string base = safe.empty() ? fallback : fit_stem(safe);
  std::string candidate = base + ".wav";
  // The map knows names whose files are still to come, the disk those left by earlier runs. The
  // lock spans search and insert, so two threads with one title get different names.
  for (std::int64_t n = 2; names_->taken.count(candidate) != 0 || entry_exists(out_dir_ / candidate); ++n)
    candidate = base + " " + std::to_string(n) + ".wav";
  names_->by_key[key] = candidate;
  names_->taken.insert(candidate);
  return {out_dir_ / candidate, false};
}

void _write_wav_atomic(const std::filesystem::path& path, std::span<const std::int16_t> frames, int channels,
                       std::int64_t rate, WavSync sync) {
  std::shared_ptr<std::mutex> file_lock;
  {
    const std::string canonical = qm::real_path(path.string());
    std::lock_guard lock(name_lock());
    auto& slot = write_locks()[canonical];
    if (!slot) slot = std::make_shared<std::mutex>();
    // The shared pointer keeps the mutex usable once name_lock is released at the end of this
    // block.
    file_lock = slot;
  }
  std::lock_guard lock(*file_lock);
  if (entry_exists(path)) return;
  TempFile tmp(path);
  write_wav(tmp, frames, channels, rate);
  tmp.commit(path, sync);
}

}  // namespace qm::formats::ppf
