/*
 * Keeps each distinct sound once in a folder: two maps, content key to file name and folded name
 * to content key, decide whether a sound is known and which names are taken. open() finds or makes
 * the folder's store and merges its saved index; path_for() then answers from the maps or has the
 * caller write a new file, and save() puts the maps' content back on disk. One process-wide lock
 * guards the maps. Between processes, exclusive temporaries, file locks and renames that never
 * replace a WAV file keep writers apart.
 */
#include "formats/medeli/medeli_store.hpp"
#include "model/audio_io.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::formats::medeli {

namespace fs = std::filesystem;

namespace {

// One lock for the registry and all stores. It is recursive because path_for() runs the caller's
// `write` while holding it, and that callback may call audio() or dirty() on the same thread.
std::recursive_mutex& store_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Keyed by canonical folder path and used only under store_lock(). Entries are not removed, so a
// store lives until the process ends.
std::map<std::string, std::shared_ptr<SampleStore>>& registry() {
  static std::map<std::string, std::shared_ptr<SampleStore>> stores;
  return stores;
}

// 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string uuid_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw qm::RuntimeError("no random bytes for a temporary name");
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xFF becomes 0x4F in the first and 0xBF in the second.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return qm::hex_lower(b, sizeof b);
}

bool is_hex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Must match the names write_new() makes: a dot, 32 digits and ".part", 38 characters in all. The
// length is tested first, so the substr calls stay in range.
bool is_wav_temporary(std::string_view name) {
  return name.size() == 1 + 32 + 5 && name[0] == '.' && name.substr(33) == ".part" && is_hex32(name.substr(1, 32));
}

void hash_samples(qm::Sha256& h, std::span<const std::int16_t> samples) {
  // The key must not depend on the machine: -2 is hashed as FE FF on either byte order.
  if constexpr (std::endian::native == std::endian::little) {
    h.update(samples.data(), samples.size() * 2);
  } else {
    std::vector<unsigned char> le(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto u = static_cast<std::uint16_t>(samples[i]);
      le[2 * i] = static_cast<unsigned char>(u & 0xFF);
      le[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    h.update(le.data(), le.size());
  }
}

// The bars keep neighbouring numbers apart. 1000 stereo frames at 44100 Hz give
// "pcm16|2|44100|1000|".
std::string key_head(int channels, std::int64_t rate, std::int64_t frames) {
  return "pcm16|" + std::to_string(channels) + "|" + std::to_string(rate) + "|" + std::to_string(frames) + "|";
}

// A link counts by itself, even when its target is gone, since it still occupies the name.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Nothing there, or a link to nothing.
bool missing(const fs::path& p) {
  // Follows links, and any failure of stat counts as missing, not only an absent file.
  struct stat st {};
  return ::stat(p.c_str(), &st) != 0;
}

bool valid_member(const std::string& name) {
  // Names read from the index are joined to the WAV folder, so one that could lead out of it is
  // refused. The ending is matched by case, and ".." is refused anywhere, even in "a..b.wav".
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".wav") == 0 && name[0] != '.' &&
         name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// The index's "audio" members in file order, read without building the
// document: a record of 100,000 members is read in one pass. nullopt for
// text that is not JSON or whose top level is no object.
class IndexMembers : public nlohmann::json_sax<nlohmann::json> {
 public:
  // A value that is not a string is kept as nullopt, for merge_saved() to skip.
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  bool top_is_object = false;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t& text) override { return value(text); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  // For {"audio": {"k": "a.wav"}}: the outer object opens at depth 0, the key "audio" at depth 1
  // sets pending_audio_, the inner object opens at depth 1 and turns in_audio_ on, and "a.wav"
  // arrives at depth 2 as the member "k". An object in place of a name is recorded as nullopt, and
  // its content, at depth 3 or more, is passed over.
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    if (depth_ == 1) in_audio_ = pending_audio_;
    if (depth_ == 2 && in_audio_) members.emplace_back(key_, std::nullopt);
    pending_audio_ = false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) in_audio_ = false;
    return true;
  }
  // An "audio" that is an array yields no members: pending_audio_ is dropped while in_audio_ stays
  // off.
  bool start_array(std::size_t) override {
    if (depth_ == 2 && in_audio_) members.emplace_back(key_, std::nullopt);
    pending_audio_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      pending_audio_ = name == "audio";
      if (pending_audio_) members.clear();  // a later "audio" member replaces an earlier one
    }
    if (depth_ == 2) key_ = name;
    return true;
  }
  // Returning false ends the parse, and sax_parse reports it as false instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Takes every scalar. One directly after the key "audio" only drops pending_audio_, so that a
  // later object is not taken for the audio table.
  bool value(std::optional<std::string> text) {
    if (depth_ == 2 && in_audio_) members.emplace_back(key_, std::move(text));
    pending_audio_ = false;
    return true;
  }
  int depth_ = 0;
  bool in_audio_ = false, pending_audio_ = false;
  std::string key_;
};

// A temporary opened exclusively and held under its lock while it is
// written, so that an open of the store tells it from one a killed import left.
struct Temporary {
  fs::path path;
  int fd = -1;
  explicit Temporary(fs::path p) : path(std::move(p)) {
    fd = qm::create_exclusive(path, 0644);
    ::flock(fd, LOCK_EX);
  }
  // The name is removed before the descriptor is closed, so the file is never visible without its
  // lock. After a successful rename the old name is gone and the removal does nothing.
  ~Temporary() {
    std::error_code ec;
    fs::remove(path, ec);
    if (fd >= 0) ::close(fd);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
};

// {"audio": {...}, "version": 1}: sorted keys (the map's order is the code
// point order of UTF-8), ", " and ": ", non-ASCII kept, one line. Each text
// goes through the one JSON writer; the record is laid out here because a
// record of many members is slow to build key by key.
std::string index_text(const std::map<std::string, std::string>& audio) {
  qm::JsonFormat format = qm::json_format(qm::JsonStyle::Protocol);
  format.ascii = false;
  format.sort_keys = true;
  std::string text = "{\"audio\": {";
  bool first = true;
  for (const auto& [key, name] : audio) {
    if (!first) text += ", ";
    first = false;
    text += qm::to_json_text(qm::Json(key), format);
    text += ": ";
    text += qm::to_json_text(qm::Json(name), format);
  }
  return text + "}, \"version\": 1}";
}

}  // namespace

std::string audio_key(std::span<const std::int16_t> frame_major, int channels, double sample_rate) {
  qm::Sha256 h;
  // No channels means 0 frames, not a division by zero. The count is cut down: 7 values in 2
  // channels give 3 frames in the head, though all 7 are hashed.
  const auto frames = channels > 0 ? static_cast<std::int64_t>(frame_major.size()) / channels : 0;
  h.update(key_head(channels, static_cast<std::int64_t>(sample_rate), frames));
  hash_samples(h, frame_major);
  return qm::hex_lower(h.finish());
}

std::optional<std::string> file_audio_key(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* sf = qm::model::open_sound_file(path, &info);
  if (sf == nullptr) return std::nullopt;
  const int channels = info.channels;
  // One pass from the current position, reporting in read_total how many frames really came.
  // Samples are read as 16-bit values whatever the file's own width, so the result can be compared
  // with audio_key().
  const auto hash_pass = [&](std::int64_t frames, std::int64_t& read_total) -> std::optional<std::string> {
    qm::Sha256 h;
    h.update(key_head(channels, info.samplerate, frames));
    std::vector<std::int16_t> block(static_cast<std::size_t>(65536) * static_cast<std::size_t>(channels));
    read_total = 0;
    while (read_total < frames) {
      const sf_count_t want = std::min<sf_count_t>(65536, frames - read_total);
      const sf_count_t got = sf_readf_short(sf, block.data(), want);
      if (got <= 0) break;
      hash_samples(h, std::span<const std::int16_t>(block.data(), static_cast<std::size_t>(got * channels)));
      read_total += got;
    }
    if (sf_error(sf) != SF_ERR_NO_ERROR) return std::nullopt;
    return qm::hex_lower(h.finish());
  };
  std::int64_t read_total = 0;
  std::optional<std::string> key = hash_pass(info.frames, read_total);
  // The frame count is hashed ahead of the samples, so a short file needs a second pass: with 1000
  // promised and 900 read, the head must say 900. `frames` is passed by value, so the pass may
  // reset read_total although both arguments name it.
  if (key && read_total != info.frames) {
    // Fewer frames than the header says: the key is that of what is there.
    key = sf_seek(sf, 0, SEEK_SET) == 0 ? hash_pass(read_total, read_total) : std::nullopt;
  }
  sf_close(sf);
  return key;
}

std::string name_key(std::string_view file_name) { return qm::casefold(qm::nfc(file_name)); }

SampleStore::SampleStore(fs::path wav_dir, std::optional<fs::path> index_path)
    : wav_dir_(std::move(wav_dir)), index_path_(std::move(index_path)) {
  // An empty path means no index, so later code need only test the optional.
  if (index_path_ && index_path_->empty()) index_path_.reset();
}

std::shared_ptr<SampleStore> SampleStore::open(const fs::path& wav_dir, std::optional<fs::path> index_path) {
  const fs::path dir = fs::absolute(wav_dir).lexically_normal();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw qm::OSError(dir.string() + ": " + ec.message(), ec.value());
  qm::remove_abandoned_files(dir, is_wav_temporary);
  if (index_path && !index_path->empty()) {
    const std::string leaf = index_path->filename().string();
    qm::remove_abandoned_files(index_path->parent_path(), [&](std::string_view name) {
      // The names save() gives its temporaries: the index's own name, a dot, 32 digits and ".tmp".
      // Other files beside the index are left alone.
      return name.size() == leaf.size() + 1 + 32 + 4 && name.substr(0, leaf.size()) == leaf &&
             name[leaf.size()] == '.' && is_hex32(name.substr(leaf.size() + 1, 32)) &&
             name.substr(leaf.size() + 33) == ".tmp";
    });
  }
  std::lock_guard guard(store_lock());
  auto& stores = registry();
  // Resolves links, so that two spellings of one folder share a store. The folder must exist by
  // now, which is why it is created first.
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw qm::OSError(dir.string() + ": " + ec.message(), ec.value());
  const std::string real = canonical.string();
  auto& store = stores[real];
  if (!store) store = std::make_shared<SampleStore>(dir, std::move(index_path));
  // Done at every open, not just the first, so entries another process has saved since are picked
  // up.
  store->merge_saved();
  return store;
}

// Adds what the saved index knows and memory does not; callers hold store_lock(). An index that
// cannot be read or parsed is ignored, and dirty_ is left as it was.
void SampleStore::merge_saved() {
  if (!index_path_) return;
  std::string text;
  try {
    text = qm::read_file(*index_path_);
  } catch (const qm::Error&) {
    return;
  }
  IndexMembers index;
  if (!nlohmann::json::sax_parse(text, &index) || !index.top_is_object) return;
  for (const auto& [key, value] : index.members) {
    // Memory wins over the file. With "Pad.wav" already claimed, a saved "pad.wav" for another key
    // is skipped, because both fold to one name. Whether the file still exists is left to
    // path_for().
    if (!value || !valid_member(*value) || audio_.count(key)) continue;
    const std::string nk = name_key(*value);
    if (names_.count(nk)) continue;
    audio_[key] = *value;
    names_[nk] = key;
  }
}

// When a key moves to a new name, its old entry in names_ stays, so the old name is not handed out
// again.
void SampleStore::claim(const std::string& key, const std::string& name) {
  audio_[key] = name;
  names_[name_key(name)] = key;
  dirty_ = true;
}

// The temporary lies in the WAV folder itself, so the rename stays on one filesystem. Its content
// is synced before the rename and the folder after it, so a crash does not leave a named but
// half-written file. If `write` throws or the name is taken, the destructor discards the
// temporary.
bool SampleStore::write_new(const fs::path& path, const std::function<void(const fs::path&)>& write) {
  Temporary tmp(wav_dir_ / ("." + uuid_hex() + ".part"));
  write(tmp.path);
  qm::fsync_file(tmp.path);
  const bool moved = qm::rename_noreplace(tmp.path, path);
  if (moved) qm::fsync_dir(wav_dir_);
  return moved;
}

std::optional<fs::path> SampleStore::store_new(const std::string& key, const std::string& title,
                                               const std::function<void(const fs::path&)>& write) {
  // Say "Pad.wav" is claimed and an unclaimed "Pad 2.wav" on disk holds other audio: 1 is skipped
  // by name, 2 is hashed and differs, and 3 is written as "Pad 3.wav". The loop ends only by
  // returning a path or throwing, and path_for() relies on that when it dereferences the result.
  for (std::int64_t n = 1;; ++n) {
    const std::string name = n == 1 ? title + ".wav" : title + " " + std::to_string(n) + ".wav";
    if (names_.count(name_key(name))) continue;
    const fs::path path = wav_dir_ / name;
    // A file there that holds this very audio is taken as it is; any other
    // is never overwritten. A file another backend puts there meanwhile
    // is judged the same way.
    if (!exists_no_follow(path) && write_new(path, write)) {
      claim(key, name);
      return path;
    }
    // Reached when the file was there already and when write_new() lost the name. An unreadable
    // file gives nullopt, which equals no key, so the next number is tried.
    if (file_audio_key(path) == key) {
      claim(key, name);
      return path;
    }
  }
}

fs::path SampleStore::path_for(const std::string& key, const std::string& title,
                               const std::function<void(const fs::path&)>& write) {
  std::lock_guard guard(store_lock());
  // A known file that exists is returned as it is, without hashing it again.
  if (const auto known = audio_.find(key); known != audio_.end()) {
    const fs::path path = wav_dir_ / known->second;
    if (!missing(path)) return path;
    const bool dangling = exists_no_follow(path);
    // A dangling link would block the rename, which never replaces anything. ENOENT is accepted
    // because another process may have removed the link first.
    if (dangling && ::unlink(path.c_str()) != 0 && errno != ENOENT) qm::throw_os_error(errno, path);
    // Writing under the recorded name again leaves the maps unchanged, so the index need not be
    // saved.
    if (write_new(path, write) || file_audio_key(path) == key) return path;
    // Its name now holds other audio another backend stored: the audio
    // moves to a name of its own.
    const bool was_dirty = dirty_;
    const auto moved = store_new(key, title, write);
    dirty_ = was_dirty || moved.has_value();
    return *moved;
  }
  return *store_new(key, title, write);
}

void SampleStore::save() {
  if (!index_path_) return;
  std::lock_guard guard(store_lock());
  if (!dirty_) return;
  // Takes in what other processes have saved, so that replacing the index does not drop their
  // entries.
  merge_saved();
  const std::string text = index_text(audio_);
  try {
    Temporary tmp(fs::path(index_path_->string() + "." + uuid_hex() + ".tmp"));
    // Written through the locked descriptor, which stays open (and the
    // lock held) until the index is in place.
    for (std::size_t done = 0; done < text.size();) {
      // write() may take only part of the text, so the loop goes on from `done`; an interrupted
      // call is repeated.
      const ssize_t n = ::write(tmp.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) qm::throw_os_error(errno, tmp.path);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(tmp.fd) != 0) qm::throw_os_error(errno, tmp.path);
    if (::rename(tmp.path.c_str(), index_path_->c_str()) != 0) qm::throw_os_error(errno, *index_path_);
    qm::fsync_dir(index_path_->parent_path());
    // Cleared only after the rename and the folder sync; an OSError before this leaves it set.
    dirty_ = false;
  } catch (const qm::OSError& e) {
    std::cout << "[MEDELI] sample index not saved: " << e.what() << std::endl;
  }
}

// Returns a copy, so the caller can read it without the lock.
std::map<std::string, std::string> SampleStore::audio() const {
  std::lock_guard guard(store_lock());
  return audio_;
}

bool SampleStore::dirty() const {
  std::lock_guard guard(store_lock());
  return dirty_;
}

std::shared_ptr<SampleStore> default_store() {
  const fs::path dir = qm::runtime::get_materialized_audio_dir(STORE_TAG, STORE_LEAF);
  return SampleStore::open(dir, dir.parent_path() / std::string(STORE_INDEX));
}

}  // namespace qm::formats::medeli
