/*
 * Writes a new X7L file from a template, with the items of chosen blocks replaced. The work is
 * split into planning and writing: read_frame, walk_blocks, apply_replacements, point_entries and
 * check_sizes fill and test a Layout in that order, then write_output streams it out front to
 * back. All offsets are computed from announced sizes before the first byte goes out, so each
 * payload must deliver exactly its announced length. Template payloads are copied in chunks, and
 * produced ones pass through piece by piece, so the library is never held in memory whole. The
 * functions at the end rename an entry and lay out blocks in memory by the same rules.
 */
#include "formats/x7l/x7l_rewrite.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_keybank.hpp"

namespace qm::formats::x7l {

namespace {

constexpr std::uint64_t U32_MAX = 0xFFFFFFFFULL;
// Upper bound for the piece of the template held in memory while copying.
constexpr std::size_t COPY_CHUNK = std::size_t{4} << 20;
constexpr std::size_t OUT_BUFFER = std::size_t{1} << 20;
constexpr std::size_t DIRECT_WRITE = std::size_t{64} << 10;
constexpr std::string_view TOO_LARGE =
    "The new library would be larger than the 4 GiB an X7L file can address; export fewer or shorter samples.";

// Big-endian, so 300 becomes 00 00 01 2C. Bits above the 32nd are dropped without notice, which is
// why check_sizes has to run before write_output.
std::string be32_bytes(std::uint64_t v) {
  return {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

void check_u32(std::uint64_t v) {
  if (v > U32_MAX) throw X7LExportError(std::string(TOO_LARGE));
}

// One item payload of the output: a place in the template, a held payload
// or a produced one; an entry's first 8 bytes may be patched.
struct Source {
  std::uint64_t offset = 0;  // template payloads: the absolute offset
  std::uint64_t length = 0;
  // Borrowed from the caller's Replacements, which must outlive the layout; null marks a payload
  // copied from the template.
  const ItemPayload* payload = nullptr;  // replacement payloads
  std::optional<std::string> head;       // 8 bytes written over the first 8
};

// `markers` and `items` run in parallel: write_block takes the marker at an item's own index, so a
// change to one list needs the same change to the other.
struct BlockPlan {
  std::vector<std::string> markers;  // 4 raw bytes each
  std::vector<Source> items;
  // Counts the four bytes of the item count plus every item with its header, but not the block's
  // tag and length field. Items of 10 and 20 bytes give 4 + 2 * ITEM_HEADER + 30.
  std::uint64_t body_length() const {
    std::uint64_t body = 4;
    for (const Source& s : items) body += ITEM_HEADER + s.length;
    return body;
  }
};

// A tag that the catalogue repeats has one plan in `blocks` but keeps each place in `tags`, so its
// block is written once per mention.
struct Layout {
  std::string header;  // the template's 64 bytes
  std::uint64_t catalogue_size = 0, info_offset = 0, info_length = 0;
  std::vector<std::string> tags;  // catalogue order, repeats kept
  std::map<std::string, BlockPlan> blocks;
};

// A catalogue entry is eight bytes, a tag and an offset. Only the tag is kept, because
// write_output computes new offsets. The step relies on read_frame having refused sizes that are
// not a multiple of 8.
void read_tags(const ByteSource& src, Layout& layout) {
  for (std::uint64_t p = 64; p < 64 + layout.catalogue_size; p += 8) {
    const std::string raw = src.read_exact(p, 4);
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
    if (!ascii) throw X7LExportError("Template catalog tag " + qm::quoted(ascii_text(raw)) + " is not ASCII");
    layout.tags.push_back(raw);
  }
}

void read_frame(const X7LFile& x7l, Layout& layout) {
  const ByteSource& src = x7l.bytes();
  layout.catalogue_size = src.be32(32);
  layout.info_length = src.be32(48);
  if (layout.catalogue_size % 8 != 0) {
    throw X7LExportError(
        fmt::format("Template catalog size {} is not a multiple of 8; it cannot be rewritten.", layout.catalogue_size));
  }
  layout.info_offset = 64 + layout.catalogue_size;
  // The catalogue lies before the library information, so this one end check bounds both, and it
  // comes before any tag is read.
  const std::uint64_t info_end = layout.info_offset + layout.info_length;
  if (info_end > src.size()) {
    throw X7LExportError(fmt::format("Template library information runs past the end of the file: it should end at "
                                     "byte {}, but the file has {} bytes",
                                     info_end, src.size()));
  }
  layout.header = src.read_exact(0, 64);
  read_tags(src, layout);
}

// Every block the catalogue names, walked item by item. Blocks of a real
// library never overlap, so together they hold at most the file; a
// catalogue that names one block many times would multiply the output.
void walk_blocks(const X7LFile& x7l, Layout& layout) {
  const ByteSource& src = x7l.bytes();
  std::uint64_t walked = 0;
  for (const std::string& tag : layout.tags) {
    const std::uint64_t* offset = x7l.block_offset(tag);
    if (offset == nullptr) throw X7LExportError("Template catalog tag " + qm::quoted(tag) + " has no block");
    const auto placed = layout.blocks.try_emplace(tag);
    BlockPlan& block = placed.first->second;
    // Only the first mention of a tag walks the items. Later mentions still add the block's length
    // to `walked`, since the output would hold the block again.
    if (placed.second) {
      iter_items(src, *offset, [&](const Item& item) {
        block.markers.push_back(src.read_exact(item.payload_offset - ITEM_HEADER, 4));
        block.items.push_back({item.payload_offset, item.payload_length, nullptr, std::nullopt});
      });
    }
    // The item count is part of both BLOCK_HEADER and body_length, so its four bytes are taken off
    // once.
    walked += BLOCK_HEADER - 4 + block.body_length();
    if (walked > src.size()) {
      throw X7LExportError(fmt::format("The template's catalog names blocks that overlap: together they hold more than "
                                       "the file's {} bytes; it cannot be rewritten.",
                                       src.size()));
    }
  }
}

// The new items take over the old markers by position. With three old markers and five items, the
// last two items repeat the third marker; with two items only the first two markers remain. A tag
// missing from the template is an error, because no catalogue entry is ever added.
void apply_replacements(const Replacements& replacements, Layout& layout) {
  for (const auto& [tag, list] : replacements) {
    const auto found = layout.blocks.find(tag);
    if (found == layout.blocks.end()) throw X7LExportError("Template has no " + tag + " block to replace");
    BlockPlan& block = found->second;
    std::vector<std::string> markers(block.markers.begin(),
                                     block.markers.begin() +
                                         static_cast<std::ptrdiff_t>(std::min(block.markers.size(), list.size())));
    const std::string filler = block.markers.empty() ? std::string("Entr") : block.markers.back();
    markers.resize(list.size(), filler);
    block.markers = std::move(markers);
    block.items.clear();
    // Even for a produced payload the size is known here, without running its producer.
    for (const ItemPayload& p : list) block.items.push_back({0, p.size(), &p, std::nullopt});
  }
}

// Gives every entry the size and place of the data item with the same index. It must follow
// apply_replacements, because a changed item moves all items after it; pairs without replacements
// get the same treatment. More entries than data items is an error, while surplus data items are
// accepted.
void point_entries(Layout& layout) {
  for (const auto& [entry_tag, data_tag] : ENTRY_TO_DATA) {
    const auto entry = layout.blocks.find(std::string(entry_tag));
    const auto data = layout.blocks.find(std::string(data_tag));
    if (entry == layout.blocks.end() || data == layout.blocks.end()) continue;
    std::vector<std::uint64_t> sizes;
    for (const Source& s : data->second.items) sizes.push_back(s.length);
    // These offsets count from the start of the data block, not of the file, so they do not depend
    // on where the block ends up.
    const std::vector<std::uint64_t> offsets = item_offsets(sizes);
    std::vector<Source>& entries = entry->second.items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i >= sizes.size()) {
        throw X7LExportError(
            fmt::format("{} has {} entries but {} has {} items", entry_tag, entries.size(), data_tag, sizes.size()));
      }
      if (entries[i].length < 8) {
        throw X7LExportError(fmt::format("{} entry {} is only {} bytes long; it cannot point at its data item",
                                         entry_tag, i, entries[i].length));
      }
      check_u32(sizes[i]);
      check_u32(offsets[i]);
      // The size comes first, then the offset; together they are the eight bytes laid over the
      // entry's start.
      entries[i].head = be32_bytes(sizes[i]) + be32_bytes(offsets[i]);
    }
  }
}

// Repeats the cursor arithmetic of write_output, so that every number later passed to be32_bytes
// is known to fit. The cursor is tested before each block is added: a block has to start within 32
// bits.
void check_sizes(const Layout& layout) {
  std::uint64_t cursor = layout.info_offset + layout.info_length;
  for (const std::string& tag : layout.tags) {
    const BlockPlan& block = layout.blocks.at(tag);
    check_u32(cursor);
    check_u32(block.items.size());
    for (const Source& s : block.items) check_u32(s.length);
    const std::uint64_t body = block.body_length();
    check_u32(body);
    cursor += 8 + body;
  }
}

// Buffered sequential output through the temporary's descriptor.
class Output {
 public:
  // The descriptor is borrowed and not closed here. There is no flush on destruction either, so
  // the user must call flush after the last put.
  Output(int fd, std::string path) : fd_(fd), path_(std::move(path)), behind_(fd) { buffer_.reserve(OUT_BUFFER); }
  void put(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > OUT_BUFFER) flush();
    // Large pieces go out as they are: copying them first gains nothing.
    if (bytes.size() >= DIRECT_WRITE) {
      // Buffered bytes must go out first, or the large piece would overtake them in the file.
      flush();
      write_all(bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  void flush() {
    write_all(buffer_);
    buffer_.clear();
  }

 private:
  void write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may accept only part of the data, so the loop goes on from `done`; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        qm::throw_os_error(errno, path_);
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += static_cast<std::int64_t>(bytes.size());
    behind_.advanced(written_);
  }
  int fd_;
  std::string path_;
  qm::WriteBehind behind_;
  std::string buffer_;
  std::int64_t written_ = 0;
};

class Copier {
 public:
  Copier(const X7LFile& x7l, Output& out) : x7l_(x7l), out_(out) {}
  void copy(std::uint64_t offset, std::uint64_t length, std::string_view head = {}) {
    std::uint64_t done = 0;
    while (done < length) {
      const std::uint64_t want = std::min<std::uint64_t>(COPY_CHUNK, length - done);
      x7l_.bytes().read_into(chunk_, offset + done, want);
      // The length of this piece has already been written ahead of it, so a short read cannot be
      // passed on and ends the export.
      if (chunk_.size() != want) {
        throw qm::RuntimeError("The template " + qm::quoted(x7l_.path) + " was cut short while it was copied");
      }
      patch(chunk_, done, head);
      out_.put(chunk_);
      done += want;
    }
  }
  // Writes `head` over the bytes of a payload piece that starts at `at`.
  static void patch(std::string& piece, std::uint64_t at, std::string_view head) {
    // `at` is the piece's position in the payload. With an 8-byte head and a piece starting at 5,
    // head bytes 5 to 7 land on piece bytes 0 to 2; pieces starting at 8 or later stay as they
    // are.
    for (std::uint64_t i = at; i < head.size() && i - at < piece.size(); ++i) piece[i - at] = head[i];
  }

 private:
  const X7LFile& x7l_;
  Output& out_;
  std::string chunk_;
};

// Runs a payload's producer and passes its pieces on, with the head laid over the first bytes
// however the producer splits them.
void produce(const std::string& tag, std::size_t index, const Source& s, Output& out) {
  std::uint64_t produced = 0;
  std::string piece;
  const std::string_view head = s.head ? std::string_view(*s.head) : std::string_view();
  s.payload->producer()([&](std::string_view bytes) {
    const std::uint64_t at = produced;
    produced += bytes.size();
    // Bytes beyond the announced length are counted but not written. The count then shows the
    // excess once the producer returns, and the check below reports it.
    if (at >= s.length) return;
    bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), s.length - at)));
    if (at < head.size()) {
      // The producer's bytes are a read-only view, so a piece that the head touches is copied
      // before patching.
      piece.assign(bytes);
      Copier::patch(piece, at, head);
      out.put(piece);
    } else {
      out.put(bytes);
    }
  });
  if (produced != s.length) {
    throw qm::RuntimeError(
        fmt::format("{} item {}: {} bytes were produced, {} were announced", tag, index, produced, s.length));
  }
}

// Writes tag, body length and item count, then each item as marker, length and payload. This must
// match body_length and item_offsets, from which the catalogue and the entries were computed.
void write_block(const std::string& tag, const BlockPlan& block, Copier& copier, Output& out) {
  out.put(tag + be32_bytes(block.body_length()) + be32_bytes(block.items.size()));
  for (std::size_t i = 0; i < block.items.size(); ++i) {
    const Source& s = block.items[i];
    out.put(block.markers[i] + be32_bytes(s.length));
    const std::string_view head = s.head ? std::string_view(*s.head) : std::string_view();
    if (s.payload == nullptr) {
      copier.copy(s.offset, s.length, head);
    } else if (s.payload->held()) {
      if (head.empty()) {
        out.put(s.payload->bytes());
      } else {
        // The payload belongs to the caller's replacements, so the head is applied to a copy.
        std::string patched = s.payload->bytes();
        Copier::patch(patched, 0, head);
        out.put(patched);
      }
    } else {
      produce(tag, i, s, out);
    }
  }
}

void write_output(const X7LFile& x7l, const Layout& layout, int fd, const std::string& out_path) {
  Output out(fd, out_path);
  Copier copier(x7l, out);
  std::string header = layout.header;
  header.replace(32, 4, be32_bytes(layout.catalogue_size));
  header.replace(48, 4, be32_bytes(layout.info_length));
  out.put(header);
  // The first block follows the library information. With a 16-byte catalogue and 100 bytes of
  // information it starts at 64 + 16 + 100 = 180; if its body is 50 bytes, the next block starts
  // at 180 + 8 + 50 = 238.
  std::uint64_t cursor = layout.info_offset + layout.info_length;
  for (const std::string& tag : layout.tags) {
    out.put(tag + be32_bytes(cursor));
    cursor += 8 + layout.blocks.at(tag).body_length();
  }
  copier.copy(layout.info_offset, layout.info_length);
  for (const std::string& tag : layout.tags) write_block(tag, layout.blocks.at(tag), copier, out);
  out.flush();
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) qm::throw_os_error(errno, path);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// `size_` is read from `bytes_` after the move, so `bytes_` has to be declared before `size_` in
// the class.
ItemPayload::ItemPayload(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

// The announced size is fixed here and goes into offsets before the producer runs; produce throws
// if the two disagree.
ItemPayload::ItemPayload(std::uint64_t size, Producer write) : size_(size), producer_(std::move(write)) {
  if (!producer_) throw qm::ValueError("A produced item payload needs a producer");
}

// The whole plan is made and checked before the target folder is touched, so a template or
// replacement that is refused there leaves the folder as it was. The inner scope closes over the
// template and layout, and the size is taken from the finished file afterwards.
qm::Json rewrite_x7l(const std::string& template_path, const std::string& out_path, const Replacements& replacements) {
  qm::Json result = qm::Json::object();
  {
    X7LFile x7l(template_path);
    Layout layout;
    read_frame(x7l, layout);
    walk_blocks(x7l, layout);
    apply_replacements(replacements, layout);
    point_entries(layout);
    check_sizes(layout);
    const fs::path target(out_path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // This file's own temporaries are locked by their writer from the moment
    // they exist: one whose lock is free was left by a killed export, however
    // young it is. Other temporaries in the folder may be another writer's.
    const std::string own = "." + target.filename().string() + ".tmp-";
    qm::remove_abandoned_files(folder, [&](std::string_view name) {
      return name.rfind(own, 0) == 0 && qm::is_atomic_temporary_name(name);
    });
    qm::sweep_stale_temporaries(folder);
    qm::atomic_write_fd(target, [&](int fd) { write_output(x7l, layout, fd, out_path); });
    result["path"] = out_path;
    result["ysfc_version"] = x7l.version;
  }
  result["size_bytes"] = file_size(out_path);
  // The set gives the replaced tags sorted and without repeats.
  std::set<std::string> tags;
  for (const auto& [tag, list] : replacements) tags.insert(tag);
  result["blocks_replaced"] = qm::Json(std::vector<std::string>(tags.begin(), tags.end()));
  qm::Json ordered = qm::Json::object();
  for (const char* key : {"path", "size_bytes", "ysfc_version", "blocks_replaced"}) ordered[key] = result[key];
  return ordered;
}

// Replaces only the name inside an entry payload; the bytes before it and those after its
// terminator are carried over unchanged.
std::string rename_entry(std::string_view payload, std::string_view new_name) {
  std::size_t start = 22;
  // The name normally starts at byte 22, but at 26 when four FF bytes stand there.
  if (payload.size() >= 26 && payload.substr(22, 4) == std::string_view("\xFF\xFF\xFF\xFF", 4)) start = 26;
  const auto [old_name, next] = cstring(payload, start);
  std::string prefix;
  const auto colon = old_name.find(':');
  // Digits before the first colon are kept with it: "65537:Kick" renamed to "Snare" becomes
  // "65537:Snare". Names such as ":Kick" or "a1:Kick" have no such prefix and are replaced whole.
  if (colon != std::string::npos && colon > 0 &&
      std::all_of(old_name.begin(), old_name.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    prefix = old_name.substr(0, colon + 1);
  }
  std::string name = prefix + safe_name(qm::Json(std::string(new_name)));
  // The limit is in bytes and includes the prefix. If a two-byte character fills bytes 119 and
  // 120, the cut moves back to 119 and drops it entirely.
  if (name.size() > 120) {
    // Cut at a character boundary: a continuation byte never ends the name.
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::string out(payload.substr(0, std::min(start, payload.size())));
  out += name;
  out += '\0';
  out += payload.substr(std::min<std::size_t>(next, payload.size()));
  return out;
}

// Builds in memory the same layout that write_block streams. There must be at least one marker per
// payload, otherwise `at` throws; extra markers are ignored.
std::string pack_block(std::string_view tag, const std::vector<std::string>& payloads,
                       const std::vector<std::string>& markers) {
  std::uint64_t body = 4;
  for (const std::string& p : payloads) body += ITEM_HEADER + p.size();
  std::string out = std::string(tag) + be32_bytes(body) + be32_bytes(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    out += markers.at(i);
    out += be32_bytes(payloads[i].size());
    out += payloads[i];
  }
  return out;
}

// Each offset points at an item's header, not its payload. With the 12-byte block header and
// 8-byte item headers that write_block emits, sizes 10 and 20 give the offsets 12 and 30.
std::vector<std::uint64_t> item_offsets(const std::vector<std::uint64_t>& payload_sizes) {
  std::vector<std::uint64_t> out;
  out.reserve(payload_sizes.size());
  std::uint64_t cursor = BLOCK_HEADER;
  for (const std::uint64_t size : payload_sizes) {
    out.push_back(cursor);
    cursor += ITEM_HEADER + size;
  }
  return out;
}

std::vector<std::uint64_t> item_offsets(const std::vector<std::string>& payloads) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(payloads.size());
  for (const std::string& p : payloads) sizes.push_back(p.size());
  return item_offsets(sizes);
}

}  // namespace qm::formats::x7l
