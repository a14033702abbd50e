// Reading the PPF chunk container: the walk with its sanity limits, the
// entries of every BLOB, and the SHA-1 check of each wave.
#include "common/unique_fd.hpp"
#include "formats/ppf/ppf_container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include "common/errors.hpp"
#include "common/fault_ahead.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "common/value.hpp"
#include "formats/ppf/ppf_errors.hpp"

namespace qm::formats::ppf {

namespace {

struct Chunk {
  std::string_view tag;
  std::string_view body;
};

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The chunk walk shared by both levels: one chunk per call, in order; the
// error for a chunk surfaces when that chunk is asked for.
class Walk4 {
 public:
  explicit Walk4(std::string_view buf) : buf_(buf) {}

  std::optional<Chunk> next() {
    const auto len = static_cast<std::int64_t>(buf_.size());
    if (done_ || offset_ + 8 > len) return std::nullopt;
    const std::string_view tag = buf_.substr(static_cast<std::size_t>(offset_), 4);
    for (char c : tag) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b > 0x7E) {
        done_ = true;
        return std::nullopt;
      }
    }
    const std::int64_t size = be32(buf_, static_cast<std::size_t>(offset_ + 4));
    if (size > MAX_FBIN)
      throw PpfError("chunk " + bytes_literal(tag) + " declares " + std::to_string(size) +
                     " bytes \u2014 over the sanity limit");
    const std::int64_t end = offset_ + 8 + size;
    if (end > len)
      throw PpfError("chunk " + bytes_literal(tag) + " at " + std::to_string(offset_) + " overruns the file");
    Chunk chunk{tag, buf_.substr(static_cast<std::size_t>(offset_ + 8), static_cast<std::size_t>(size))};
    offset_ = (end + 3) / 4 * 4;
    return chunk;
  }

 private:
  std::string_view buf_;
  std::int64_t offset_ = 0;
  bool done_ = false;
};

std::string_view upto_zero(std::string_view b) {
  const auto zero = b.find('\0');
  return zero == std::string_view::npos ? b : b.substr(0, zero);
}

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_text(std::string_view b) { return is_valid_utf8(b) ? std::string(b) : utf8_encode(utf8_decode(b)); }

std::string ascii_text(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (char c : b) {
    if (static_cast<unsigned char>(c) > 0x7F) out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

bool valid_wave_id(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

PpfEntry read_entry(std::string_view payload) {
  PpfEntry entry;
  Walk4 walk(payload);
  while (auto chunk = walk.next()) {
    const std::string_view tag = chunk->tag;
    if (tag == "EUID") {
      entry.euid = utf8_text(upto_zero(chunk->body));
    } else if (tag == "ETIT") {
      entry.title = strip(utf8_text(upto_zero(chunk->body)));
    } else if (tag == "EEXT") {
      entry.ext = ascii_text(upto_zero(chunk->body));
    } else if (tag == "FBIN") {
      entry.fbin = chunk->body;
    } else if (tag == "EICO") {
      entry.icon = std::string(chunk->body.substr(0, 4));
    }
  }
  return entry;
}

void count_other(PpfPack& pack, const PpfEntry& entry) {
  const std::string key = entry.ext && !entry.ext->empty() ? *entry.ext : "?";
  for (auto& [ext, count] : pack.other_entries) {
    if (ext == key) {
      ++count;
      return;
    }
  }
  pack.other_entries.emplace_back(key, 1);
}

// A wave whose SHA-1 is still to be checked.
struct WaveCheck {
  std::string_view fbin;
  std::string euid;
  std::optional<std::string> title;
  std::string wave_id;
};

void add_blob(PpfPack& pack, std::string_view payload, std::vector<WaveCheck>& checks) {
  PpfEntry entry = read_entry(payload);
  if (!entry.fbin) return;
  if (entry.ext && *entry.ext == "uvf") {
    if (static_cast<std::int64_t>(pack.voices.size()) >= MAX_VOICES)
      throw PpfError("more voices than the sanity limit allows");
    // A voice stays read for as long as the pack lives.
    if (pack.image) pack.image->load(*entry.fbin);
    pack.voices.push_back(std::move(entry));
    return;
  }
  std::string wave_id = to_lower(strip(entry.euid.value_or("")));
  if (!valid_wave_id(wave_id)) {
    count_other(pack, entry);
    return;
  }
  pack.waves[wave_id] = *entry.fbin;
  pack.wave_titles[wave_id] = entry.title;
  checks.push_back({*entry.fbin, entry.euid.value_or(""), std::move(entry.title), std::move(wave_id)});
}

// The waves' digests side by side (hashing is most of a pack's walk); the
// mismatches listed in wave order.
void check_waves(PpfPack& pack, const std::vector<WaveCheck>& checks) {
  const unsigned threads = qm::helper_threads();
  qm::ordered_parallel(
      checks.size(), threads, 4 * static_cast<std::size_t>(threads),
      [&](std::size_t i) {
        std::string bytes;
        return sha1_hex(read_part(pack.image.get(), checks[i].fbin, bytes));
      },
      [&](std::size_t i, std::string digest) {
        if (digest != checks[i].wave_id)
          pack.sha1_mismatches.push_back({checks[i].euid, std::move(digest), checks[i].title});
      });
}

}  // namespace

std::string bytes_literal(std::string_view bytes) {
  return value_repr(Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end())));
}

bool identify_ppf(std::string_view data) { return data.size() >= 4 && data.substr(0, 4) == "XPFH"; }

PpfPack parse_ppf(std::string data) { return parse_ppf(std::make_shared<const std::string>(std::move(data))); }

namespace {

PpfPack parse_pack(PpfPack pack, std::string_view all) {
  std::int64_t blobs = 0;
  std::vector<WaveCheck> checks;
  Walk4 walk(all);
  while (auto chunk = walk.next()) {
    const std::string_view tag = chunk->tag;
    if (tag == "EUID") {
      if (!pack.euid) pack.euid = utf8_text(upto_zero(chunk->body));
    } else if (tag == "ETIT") {
      if (!pack.title) pack.title = strip(utf8_text(upto_zero(chunk->body)));
    } else if (tag == "BLOB") {
      if (++blobs > MAX_BLOBS) throw PpfError("more BLOBs than the sanity limit allows");
      add_blob(pack, chunk->body, checks);
    }
  }
  if (pack.voices.empty()) throw PpfError("PPF contains no voice (uvf) entry");
  check_waves(pack, checks);
  return pack;
}

// Payloads from this size on are left out of an image until they are used.
constexpr std::size_t LEFT_OUT = 64 * 1024;

// Reads the chunks of [from, to) of the file into the image as Walk4 steps
// through them: a BLOB's entries are walked, their large FBIN payloads left
// out. Whatever the walk would refuse or stop at ends the reading; the
// parse then meets it in the same place.
void read_structure(qm::SparseFileImage& image, std::size_t from, std::size_t to, bool in_blob) {
  const std::string_view all = image.data();
  std::size_t pos = from;
  while (pos + 8 <= to) {
    image.read(pos, pos + 8);
    const std::string_view tag = all.substr(pos, 4);
    for (char c : tag) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b > 0x7E) return;
    }
    const std::size_t size = be32(all, pos + 4);
    if (size > static_cast<std::size_t>(MAX_FBIN)) return;
    const std::size_t body = pos + 8, end = body + size;
    if (end > to) {
      image.read(body, to);
      return;
    }
    if (!in_blob && tag == "BLOB") read_structure(image, body, end, true);
    else if (!(in_blob && tag == "FBIN" && size >= LEFT_OUT)) image.read(body, end);
    pos = (end + 3) / 4 * 4;
  }
  if (pos < to) image.read(pos, to);
}

// A folder, a pipe or a device named as a pack: the request's, whichever
// route read it.
class NotAPackFile : public OSError, public FileRefusal {
 public:
  explicit NotAPackFile(const std::filesystem::path& path) : OSError(path.string() + ": not a regular file") {}
};

}  // namespace

PpfPack parse_ppf(std::shared_ptr<const std::string> data) {
  if (data == nullptr || !identify_ppf(*data)) throw PpfError("not a PPF: missing XPFH header");
  PpfPack pack;
  pack.bytes = std::move(data);
  const std::string_view all = *pack.bytes;
  return parse_pack(std::move(pack), all);
}

PpfPack parse_ppf(std::shared_ptr<const qm::SparseFileImage> image) {
  if (image == nullptr || !identify_ppf(image->data())) throw PpfError("not a PPF: missing XPFH header");
  PpfPack pack;
  pack.image = std::move(image);
  const std::string_view all = pack.image->data();
  return parse_pack(std::move(pack), all);
}

std::shared_ptr<const qm::SparseFileImage> read_pack_image(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw NotAPackFile(path);
  auto image = std::make_shared<qm::SparseFileImage>(path);
  read_structure(*image, 0, image->size(), false);
  return image;
}

std::string read_pack_file(const std::filesystem::path& path) { return read_pack_file(path, nullptr); }

std::string read_pack_file(const std::filesystem::path& path, PackReadFollower* follower) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw NotAPackFile(path);
  // Opened without blocking and checked again: the name may have been
  // swapped for something else since the test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  UniqueFd closer(fd);
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw NotAPackFile(path);
  std::string out;
  const auto size = static_cast<std::size_t>(st.st_size);
  // The whole buffer is taken at once, but cleared only a piece at a time,
  // just before the read fills it: a follower starts on the first piece
  // instead of after the whole buffer was cleared, and a piece is still in
  // the cache when the read overwrites it.
  out.reserve(size);
  std::size_t have = 0;
  // Its pages are faulted in on a helper just ahead of the read, which
  // otherwise spends most of its time having them cleared; the helper leaves
  // before the buffer can move (a grown file) or go.
  std::unique_ptr<qm::FaultAhead> ahead = qm::fault_ahead_if_worth(out.data(), 0, size);
  // The follower is done with the buffer before it goes, also on a failure.
  struct Settle {
    PackReadFollower*& follower;
    ~Settle() {
      if (follower != nullptr && std::uncaught_exceptions() > 0) follower->settle();
    }
  } settle_on_failure{follower};
  char tail[65536];
  for (;;) {
    // Into the buffer sized from the status, then, should the file have
    // grown, through a small one: the large buffer is never reallocated.
    const bool into_out = have < size;
    // Piece by piece, so a follower can work behind the read.
    const std::size_t left = into_out ? size - have : 0;
    const std::size_t want = std::min<std::size_t>(left, std::size_t{8} << 20);
    if (into_out) out.resize(have + want);
    const ssize_t n = into_out ? ::read(fd, out.data() + have, want) : ::read(fd, tail, sizeof tail);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    if (!into_out) {
      ahead.reset();
      if (follower != nullptr) follower->settle();
      follower = nullptr;
      out.resize(have);
      out.append(tail, static_cast<std::size_t>(n));
    }
    have += static_cast<std::size_t>(n);
    if (ahead) ahead->written(have);
    if (follower != nullptr) follower->arrived(out.data(), have);
  }
  ahead.reset();
  out.resize(have);
  return out;
}

}  // namespace qm::formats::ppf
