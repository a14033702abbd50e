#include "formats/x7l/x7l_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace qm::formats::x7l {

namespace {

// Key banks up to this size are served from one read of the stretch that
// follows them, of this size.
constexpr std::uint64_t kReadAheadLimit = 16 * 1024;
constexpr std::uint64_t kReadAhead = 256 * 1024;

// The final component cut at its last dot, dots at its start not counting.
std::string stem_of(const std::string& path) {
  const std::string name = qm::last_component(path);
  const auto lead = name.find_first_not_of('.');
  if (lead == std::string::npos) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < lead) return name;
  return name.substr(0, dot);
}

bool extra_field_tag(std::string_view tag) {
  return std::find(EXTRA_FIELD_TAGS.begin(), EXTRA_FIELD_TAGS.end(), tag) != EXTRA_FIELD_TAGS.end();
}

}  // namespace

void iter_items(const ByteSource& source, std::uint64_t block_offset, const std::function<void(const Item&)>& on_item) {
  const std::string tag = ascii_text(source.read(block_offset, 4));
  const std::uint64_t size = source.be32(block_offset + 4);
  const std::uint64_t count = source.be32(block_offset + 8);
  const std::uint64_t expected = block_offset + 8 + size;
  if (expected > source.size()) {
    throw qm::ValueError(
        fmt::format("The library is cut short: block {} should end at byte {}, but the file has {} bytes", tag,
                    expected, source.size()));
  }
  std::uint64_t cur = block_offset + 12;
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::string header = source.read_exact(cur, 8);
    const Item item{index, tag, ascii_text(std::string_view(header).substr(0, 4)), cur + 8, be32(header, 4)};
    on_item(item);
    cur = cur + 8 + item.payload_length;
  }
  if (cur != expected) throw qm::ValueError(fmt::format("Block {} ends at {:#x}, expected {:#x}", tag, cur, expected));
}

std::vector<Item> iter_items(const ByteSource& source, std::uint64_t block_offset) {
  std::vector<Item> items;
  iter_items(source, block_offset, [&](const Item& item) { items.push_back(item); });
  return items;
}

std::string record_payload(const ByteSource& source, const Item& item) {
  if (item.payload_length > MAX_RECORD_BYTES) {
    throw qm::ValueError(
        fmt::format("Block {} item {} is {} bytes long; no record of an X7L library is longer than {} bytes",
                    item.block_tag, item.index, item.payload_length, MAX_RECORD_BYTES));
  }
  return source.read(item.payload_offset, item.payload_length);
}

qm::Json parse_entry(std::string_view payload, std::string_view block_tag) {
  if (payload.size() < 22) throw qm::ValueError("Short entry payload in " + std::string(block_tag));
  const std::uint32_t program_id = be32(payload, 8);
  qm::Json entry = qm::Json::object();
  entry["data_item_size"] = static_cast<std::int64_t>(be32(payload, 0));
  entry["data_item_offset"] = static_cast<std::int64_t>(be32(payload, 4));
  entry["program_id"] = static_cast<std::int64_t>(program_id);
  entry["program_id_hex"] = fmt::format("0x{:08x}", program_id);
  std::uint64_t pos = 22;
  if (extra_field_tag(block_tag) && payload.substr(22, 4) == EXTRA_FIELD_MARKER) pos = 26;
  auto [name_raw, next] = cstring(payload, pos);
  entry["name_raw"] = name_raw;
  entry["name"] = strip_numeric_prefix(name_raw);
  std::string title;
  qm::Json dependency_ids = qm::Json::array();
  if (block_tag == "EPFM") {
    std::tie(title, next) = cstring(payload, next);
    const std::string_view rest = payload.substr(std::min<std::uint64_t>(next, payload.size()));
    if (rest.size() % 4 == 0) {
      for (std::size_t off = 0; off < rest.size(); off += 4)
        dependency_ids.push_back(static_cast<std::int64_t>(be32(rest, off)));
    }
  }
  entry["title"] = title;
  entry["dependency_ids"] = std::move(dependency_ids);
  return entry;
}

X7LFile::X7LFile(const std::string& given) : path(qm::abs_path(given)) {
  open_file();
  try {
    parse();
  } catch (...) {
    close();
    throw;
  }
}

X7LFile::~X7LFile() { close(); }

void X7LFile::open_file() {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; anything but
  // a regular file is refused before a byte is read.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) qm::throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    qm::throw_os_error(code, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    qm::throw_os_error(EISDIR, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw qm::OSError("Not a regular file: " + qm::quoted(path));
  }
  if (st.st_size == 0) {
    ::close(fd);
    throw qm::ValueError("cannot map an empty file");
  }
  fd_ = fd;
  source_ = ByteSource(fd_, static_cast<std::uint64_t>(st.st_size), path);
}

void X7LFile::close() {
  source_.detach();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

const std::uint64_t* X7LFile::block_offset(std::string_view tag) const {
  for (const auto& [name, offset] : blocks) {
    if (name == tag) return &offset;
  }
  return nullptr;
}

void X7LFile::parse() {
  if (source_.read(0, MAGIC.size()) != MAGIC) throw qm::ValueError("Not a YAMAHA-YSFC file");
  const std::string field = source_.read(16, 16);
  version = ascii_text(std::string_view(field).substr(0, field.find('\0')));
  const std::uint64_t catalogue_size = source_.be32(32);
  read_catalogue(catalogue_size);
  library_name = read_library_name(64 + catalogue_size, source_.be32(48));
  read_entries();
  waveforms = parse_waveforms(entries.contains("EWFM") ? entries["EWFM"] : qm::Json::array());
  for (std::size_t i = 0; i < waveforms.size(); ++i) {
    waveform_by_id[waveforms[i]["program_id"].get<std::int64_t>()] = i;
  }
  performances = parse_performances(entries.contains("EPFM") ? entries["EPFM"] : qm::Json::array());
}

void X7LFile::read_catalogue(std::uint64_t catalogue_size) {
  std::unordered_map<std::string, std::size_t> place;
  for (std::uint64_t off = 64; off < 64 + catalogue_size; off += 8) {
    const std::uint64_t offset = source_.be32(off + 4);
    std::string tag = ascii_text(source_.read(off, 4));
    const auto [it, fresh] = place.emplace(tag, blocks.size());
    if (fresh) {
      blocks.emplace_back(std::move(tag), offset);
    } else {
      blocks[it->second].second = offset;
    }
  }
}

std::string X7LFile::read_library_name(std::uint64_t start, std::uint64_t length) const {
  // A name is a few dozen bytes; the search stops at the area's end, the
  // file's end or this bound, whichever comes first.
  constexpr std::uint64_t kNameLimit = 1 << 16;
  const std::uint64_t cur = start + 80;
  const std::string flag = source_.read(cur, 1);
  if (!flag.empty() && flag[0] != '\0') {
    const std::uint64_t from = cur + 2;
    const std::uint64_t stop = std::min(start + length, from + kNameLimit);
    if (stop > from) {
      const std::string area = source_.read(from, stop - from);
      const auto nul = area.find('\0');
      if (nul != std::string::npos) {
        std::string name = qm::strip(qm::utf8_encode(qm::utf8_decode(std::string_view(area).substr(0, nul))));
        if (!name.empty()) return name;
      }
    }
  }
  return stem_of(path);
}

void X7LFile::read_entries() {
  // Entry blocks of a real library lie side by side, so their items never
  // hold more bytes than the file; catalogue rows that point many tags at
  // one block would otherwise multiply its entries without bound.
  std::uint64_t consumed = 0;
  qm::Json all = qm::Json::object();
  for (const auto& block : blocks) {
    const std::string& tag = block.first;
    if (tag.empty() || tag[0] != 'E') continue;
    qm::Json list = qm::Json::array();
    iter_items(source_, block.second, [&](const Item& item) {
      consumed += 8 + item.payload_length;
      if (consumed > source_.size()) {
        throw qm::ValueError(fmt::format("The entry blocks of the library overlap: their items hold more than the "
                                         "file's {} bytes",
                                         source_.size()));
      }
      qm::Json entry = parse_entry(record_payload(source_, item), tag);
      entry["index"] = static_cast<std::int64_t>(item.index);
      list.push_back(std::move(entry));
    });
    all[tag] = std::move(list);
  }
  entries = std::move(all);
}

std::string X7LFile::keybank_pcm(const qm::Json& keybank) const {
  std::string out;
  keybank_pcm_into(keybank, out);
  return out;
}

void X7LFile::keybank_pcm_into(const qm::Json& keybank, std::string& out) const {
  out.clear();
  // The PCM place is among the last keys of a record (the waveform walk adds
  // it after the record's own fields): one walk from the end finds both,
  // where a search from the start passes every other field twice.
  const qm::Json* offset = nullptr;
  const qm::Json* bytes = nullptr;
  if (keybank.is_object()) {
    for (auto it = keybank.rbegin(); it != keybank.rend() && (offset == nullptr || bytes == nullptr); ++it) {
      const std::string& key = it.key();
      if (key == "pcm_offset") offset = &*it;
      if (key == "pcm_bytes") bytes = &*it;
    }
  }
  if (offset == nullptr || offset->is_null()) return;
  if (!source_.is_open()) throw qm::ValueError("The library " + qm::quoted(path) + " is closed");
  const std::uint64_t length = bytes == nullptr || bytes->is_null() ? 0 : bytes->get<std::uint64_t>();
  const std::uint64_t at = offset->get<std::uint64_t>();
  const std::uint64_t size = source_.size();
  // Nothing lies past the end the file had when it was opened, nor past a
  // cut that an earlier read came upon: a library that shrank while open
  // gives short copies from then on, from the window as from the file.
  const std::uint64_t end = std::min(size, cut_.load(std::memory_order_relaxed));
  if (length == 0 || at >= end) return;
  const std::uint64_t want = std::min(length, end - at);
  // A larger blob is its own read: copying it through the window would cost
  // more than the read it saves.
  if (want > kReadAheadLimit) {
    source_.read_into(out, at, want);
    if (out.size() < want) note_cut(at + out.size());
    return;
  }
  const std::lock_guard<std::mutex> lock(ahead_->mutex);
  ReadAhead& ahead = *ahead_;
  // Written without a sum that could wrap: `at` and `want` come from the
  // file, and a window is only trusted for what it holds.
  const bool inside = at >= ahead.start && at - ahead.start <= ahead.bytes.size() &&
                      want <= ahead.bytes.size() - (at - ahead.start);
  if (!inside) {
    const std::uint64_t stretch = std::min(std::max(want, kReadAhead), size - at);
    ahead.start = at;
    try {
      source_.read_into(ahead.bytes, at, stretch);
    } catch (...) {
      ahead.bytes.clear();
      throw;
    }
    if (ahead.bytes.size() < stretch) note_cut(at + ahead.bytes.size());
  }
  // The window may reach past a cut that another read came upon since.
  const std::uint64_t cut = cut_.load(std::memory_order_relaxed);
  const std::uint64_t from = at - ahead.start;
  const std::uint64_t held = std::min<std::uint64_t>(want, ahead.bytes.size() - from);
  const std::uint64_t served = at >= cut ? 0 : std::min(held, cut - at);
  out.assign(ahead.bytes, static_cast<std::size_t>(from), static_cast<std::size_t>(served));
}

void X7LFile::note_cut(std::uint64_t at) const {
  std::uint64_t seen = cut_.load(std::memory_order_relaxed);
  while (at < seen && !cut_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
  }
}

}  // namespace qm::formats::x7l
