/*
 * Reads a SoundFont bank in stages: BankFile opens it and gives bounded reads, walk_chunks steps
 * over the RIFF chunks, and the table readers unpack what it found. The "pdta" tables are copied
 * into memory, while the sample data is only recorded as file extents that PointReader reads
 * later, range by range. parse_presets joins the preset headers, bags and generators by index and
 * hands each bag range to gather_zones. Damaged sizes and indexes are met by cutting ranges to the
 * data present, or by a ValueError from the field readers.
 */
#include "formats/sf2/sf2_hydra.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"

namespace qm::formats::sf2::hydra {

std::uint32_t u32(std::string_view d, std::size_t at) {
  if (at + 4 > d.size()) throw ValueError("record too short to unpack");
  std::uint32_t v = 0;
  // Goes from the highest byte down, so 10 27 00 00 gives 0x2710 = 10000. The unsigned cast keeps
  // bytes above 0x7F from sign-extending over the bits already gathered.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
std::uint16_t u16(std::string_view d, std::size_t at) {
  if (at + 2 > d.size()) throw ValueError("record too short to unpack");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

std::string decode_name(std::string_view field) {
  // Without a zero byte find gives npos, and the whole field is kept.
  field = field.substr(0, field.find('\0'));
  std::string out;
  for (char c : field)
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  return out;
}

namespace {

// Steps over the subchunks of one list body; sizes past the end are cut.
template <typename Fn>
void walk_subchunks(std::string_view body, Fn&& fn) {
  std::uint64_t at = 0;
  while (at + 8 <= body.size()) {
    const std::uint32_t size = u32(body, at + 4);
    const std::uint64_t end = std::min<std::uint64_t>(at + 8 + size, body.size());
    fn(body.substr(at, 4), body.substr(at + 8, end - (at + 8)));
    // Chunks are padded to an even length: a size of 5 at position 0 puts the next header at 14.
    // The step uses the declared size, not the cut one, so a body running past the end also ends
    // the loop.
    at += 8ULL + size + (size & 1);
  }
}

}  // namespace

BankFile::BankFile(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Saved first because close may overwrite errno. The descriptor is closed here since a
    // destructor does not run for an object whose constructor throws.
    const int err = errno;
    ::close(fd_);
    throw_os_error(err, path);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

BankFile::~BankFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BankFile::read(std::uint64_t offset, std::uint64_t count) const {
  std::string out;
  read_into(offset, count, out);
  return out;
}

void BankFile::read_into(std::uint64_t offset, std::uint64_t count, std::string& out) const {
  out.clear();
  // Must come before the subtraction below, which would wrap for an offset past the end.
  if (offset >= size_) return;
  count = std::min(count, size_ - offset);
  out.resize(static_cast<std::size_t>(count));
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, hence the loop; it takes its own offset and leaves
    // the descriptor's position alone.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path_);
    if (n == 0) break;  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
}

namespace {

// Sub-chunk headers of the list body [begin, end) of the file.
template <typename Fn>
void walk_file_subchunks(const BankFile& file, std::uint64_t begin, std::uint64_t end, Fn&& fn) {
  std::uint64_t at = begin;
  while (at + 8 <= end) {
    // Only the 8 header bytes are read, so walking past sample data costs nothing for its size.
    const std::string head = file.read(at, 8);
    const std::uint32_t size = u32(head, 4);
    fn(std::string_view(head).substr(0, 4), Extent{at + 8, std::min<std::uint64_t>(at + 8 + size, end) - (at + 8)});
    at += 8ULL + size + (size & 1);
  }
}

}  // namespace

Chunks walk_chunks(const BankFile& file) {
  Chunks chunks;
  const std::uint64_t total = file.size();
  std::uint64_t idx = 12;
  while (idx + 8 <= total) {
    // Twelve bytes bring the list type along with the header. Near the end of the file only 8 to
    // 11 may come back, which is why the type is read only after the idx + 12 test.
    const std::string head = file.read(idx, 12);
    const std::string_view id = std::string_view(head).substr(0, 4);
    const std::uint32_t size = u32(head, 4);
    if (id == "LIST" && idx + 12 <= total) {
      const std::string_view type = std::string_view(head).substr(8, 4);
      const std::uint64_t end = std::min<std::uint64_t>(idx + 8 + size, total);
      // A list size below 4 leaves no room for the type; this test keeps the unsigned length from
      // wrapping.
      if (type == "sdta" && end > idx + 12) {
        walk_file_subchunks(file, idx + 12, end, [&](std::string_view sub, Extent body) {
          if (sub == "smpl") chunks.smpl = body;
          if (sub == "sm24") chunks.sm24 = body;
        });
      } else if (type == "pdta" && end > idx + 12) {
        const std::string body = file.read(idx + 12, end - (idx + 12));
        walk_subchunks(body, [&](std::string_view sub, std::string_view sub_body) {
          // Copied, because the view points into `body`, which is gone after this list.
          chunks.pdta[std::string(sub)] = std::string(sub_body);
        });
      }
    }
    idx += 8ULL + size + (size & 1);
  }
  return chunks;
}

void PointReader::read(std::uint64_t first, std::uint64_t last, std::vector<std::int32_t>& out) {
  last = std::min(last, smpl.size / 2);
  out.clear();
  if (first >= last) return;
  // A point takes two bytes in "smpl" but one in "sm24", so the same point index is scaled
  // differently in the two reads.
  file->read_into(smpl.offset + first * 2, (last - first) * 2, words_);
  if (sm24) file->read_into(sm24->offset + first, last - first, low_);
  // Either read can come back short; only points with all their bytes are given.
  const std::size_t n = std::min<std::size_t>(words_.size() / 2, sm24 ? low_.size() : words_.size() / 2);
  out.resize(n);
  const auto* w = reinterpret_cast<const unsigned char*>(words_.data());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(w[2 * i] | w[2 * i + 1] << 8);
  if (sm24) {
    const auto* b = reinterpret_cast<const unsigned char*>(low_.data());
    // The word becomes the upper 16 bits and the extra byte the lowest 8: word -2 with byte 0x80
    // gives -512 + 128 = -384. Shifting as unsigned keeps the sign bits intact.
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[i]) << 8 | b[i]);
  }
}

// The view points into `c` and must not outlive it.
std::string_view pdta_or_empty(const Chunks& c, const char* id) {
  const auto it = c.pdta.find(id);
  return it == c.pdta.end() ? std::string_view() : it->second;
}

std::vector<SampleHeader> read_sample_headers(std::string_view raw) {
  std::vector<SampleHeader> out;
  // The size test guards the unsigned subtraction. A table of 138 bytes holds three records, and
  // offsets 0 and 46 are read.
  for (std::size_t off = 0; raw.size() > 46 && off < raw.size() - 46; off += 46) {
    const std::string_view r = raw.substr(off, 46);
    SampleHeader h{decode_name(r.substr(0, 20)),
                   u32(r, 20),
                   u32(r, 24),
                   u32(r, 28),
                   u32(r, 32),
                   u32(r, 36),
                   static_cast<unsigned char>(r[40]),
                   static_cast<signed char>(r[41]),
                   u16(r, 42),
                   u16(r, 44)};
    // No record is skipped, so the number equals the sample's index in the table.
    if (h.name.empty()) h.name = "smp" + std::to_string(out.size());
    out.push_back(std::move(h));
  }
  return out;
}

namespace {

struct PresetTables {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::uint32_t>> headers;  // name, preset, bank, bag
  std::vector<std::uint32_t> pbags;
  std::vector<std::pair<int, std::int64_t>> pgens;
};

std::optional<PresetTables> read_preset_tables(const Chunks& c) {
  const std::string_view phdr = pdta_or_empty(c, "phdr"), pbag = pdta_or_empty(c, "pbag"),
                         pgen = pdta_or_empty(c, "pgen");
  if (phdr.empty() || pbag.empty() || pgen.empty()) return std::nullopt;
  PresetTables t;
  for (std::size_t off = 0; off + 38 <= phdr.size(); off += 38)
    t.headers.emplace_back(decode_name(phdr.substr(off, 20)), u16(phdr, off + 20), u16(phdr, off + 22),
                           u16(phdr, off + 24));
  // The last header serves only to end the bag range of the one before it, so a single header
  // describes no preset.
  if (t.headers.size() < 2) return std::nullopt;
  // Bag records are 4 bytes; only the first word, the index of the bag's first generator, is kept.
  for (std::size_t off = 0; off + 2 <= pbag.size(); off += 4) t.pbags.push_back(u16(pbag, off));
  for (std::size_t off = 0; off + 4 <= pgen.size(); off += 4) t.pgens.emplace_back(u16(pgen, off), u16(pgen, off + 2));
  return t;
}

template <typename Fn>
void for_preset_bag_gens(const PresetTables& t, std::uint64_t b, Fn&& fn) {
  // Needs b + 1 to be a valid bag index, which gather_zones checks before calling. A start beyond
  // the end yields no generators.
  const std::uint64_t from = t.pbags[b], to = std::min<std::uint64_t>(t.pbags[b + 1], t.pgens.size());
  for (std::uint64_t g = from; g < to; ++g) fn(t.pgens[g].first, t.pgens[g].second);
}

}  // namespace

std::vector<Preset> parse_presets(const Chunks& c) {
  try {
    const auto t = read_preset_tables(c);
    if (!t) return {};
    std::vector<Preset> out;
    for (std::size_t i = 0; i + 1 < t->headers.size(); ++i) {
      const auto& [name, number, bank, bag] = t->headers[i];
      Preset p{name, number, bank, {}, {}};
      // A preset owns the bags from its own index up to the next header's: 3 and 5 give bags 3 and
      // 4.
      const std::uint64_t end = std::get<3>(t->headers[i + 1]);
      gather_zones(
          bag, end, t->pbags.size(), [&](std::uint64_t b, auto&& fn) { for_preset_bag_gens(*t, b, fn); },
          GEN_INSTRUMENT, p.global_gens, p.zones);
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception& error) {
    // An exception drops the presets already built too, so the caller gets the full list or none.
    log_line("SF2", std::string("Preset hierarchy scan skipped (") + error.what() + ")");
    return {};
  }
}

}  // namespace qm::formats::sf2::hydra
