// The walk of a whole file: the block chain from offset 0, each known block
// to its reader, keying of zones, groups and samples, then validation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_parser.hpp"

namespace qm::formats::exs24 {

namespace {

// A parsed record beside its two candidate keys. Which one is used is decided after the walk, when
// the references of the zones are known.
template <class T>
struct Entry {
  // Position among the blocks of the same type, counted from 0.
  std::int64_t ordinal;
  std::int64_t header_index;
  std::shared_ptr<T> record;
};

// The buffer has ample room for the 16 hex digits of a 64-bit value. A negative value is shown as
// its unsigned bit pattern.
std::string upper_hex(std::int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative arguments other than EOF, hence the step through
  // unsigned char.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Header indices where they serve; the order in the file where they repeat,
// or where only the ordinals match what the zones refer to.
template <class T>
OrderedMap<std::int64_t, std::shared_ptr<T>> key_referenced_blocks(const std::vector<Entry<T>>& entries,
                                                                   const std::vector<std::int64_t>& references,
                                                                   const std::string& kind,
                                                                   std::vector<ValidationIssue>& issues) {
  // Sorted lists instead of hash sets: a zone list of thousands would cost
  // a node apiece, and the ordinals matter only when some reference lies
  // outside the header indices.
  const auto sorted_values = [&entries](std::int64_t Entry<T>::*field) {
    std::vector<std::int64_t> values;
    values.reserve(entries.size());
    for (const auto& e : entries) values.push_back(e.*field);
    std::sort(values.begin(), values.end());
    return values;
  };
  const auto all_within = [&references](const std::vector<std::int64_t>& sorted) {
    // A zone that refers to nothing must not decide the keying, so NO_REFERENCE passes. With no
    // references at all the test is true. The binary search relies on the list being sorted.
    return std::all_of(references.begin(), references.end(), [&sorted](std::int64_t ref) {
      return ref == NO_REFERENCE || std::binary_search(sorted.begin(), sorted.end(), ref);
    });
  };
  const std::vector<std::int64_t> header = sorted_values(&Entry<T>::header_index);
  // Sorting has put equal indices side by side, so comparing neighbours finds any repeat.
  const bool distinct = std::adjacent_find(header.begin(), header.end()) == header.end();
  const bool within_header = all_within(header);
  OrderedMap<std::int64_t, std::shared_ptr<T>> out;
  out.reserve(entries.size());
  // Header indices win when they are distinct and either cover the references or the ordinals do
  // not cover them either. With indices 10, 11, 12 and references 0 and 2, the ordinals 0..2 fit
  // and are used. With references 0 and 99 neither fits, and the header indices stay. The ordinals
  // are sorted only when this last test is reached.
  if (distinct && (within_header || !all_within(sorted_values(&Entry<T>::ordinal)))) {
    for (const auto& e : entries) out.put(e.header_index, e.record);
    return out;
  }
  const std::string reason = distinct ? "do not match the zone references" : "repeat";
  // Changing the keys is recorded as information, because the keys then differ from the indices in
  // the file.
  issues.push_back({"info", "ORDINAL_" + upper(kind) + "_INDEX",
                    std::to_string(entries.size()) + " " + kind +
                        " blocks keyed by their order in the file: their header indices " + reason + ".",
                    std::nullopt});
  // Ordinals are unique within a type, so no record takes the place of another, even where header
  // indices repeat.
  for (const auto& e : entries) out.put(e.ordinal, e.record);
  return out;
}

// Working state of one parse. Blocks and records gather here in file order and are moved into the
// document once the chain has ended.
struct Walk {
  std::vector<EXSBlock> blocks;
  std::shared_ptr<EXSInstrument> instrument;
  std::vector<Entry<EXSZone>> zones;
  std::vector<Entry<EXSGroup>> groups;
  std::vector<Entry<EXSSample>> samples;
  // The last ordinal given out for each block type; a type not met yet has no entry.
  std::map<std::int64_t, std::int64_t> ordinals;
  std::shared_ptr<EXSParameters> parameters;
  std::vector<std::shared_ptr<PlistValue>> plists;
  // Positions in `blocks`, not pointers, because that vector may move its elements as it grows.
  std::vector<std::size_t> unknown;
  std::vector<ValidationIssue> issues;

  // Reads one block's record; the block's `parsed` is set by the caller.
  ParsedRecord dispatch(std::size_t position, std::int64_t ordinal) {
    // The reference stays valid because nothing in this method adds to `blocks`.
    const EXSBlock& block = blocks[position];
    switch (block.block_type) {
      case static_cast<std::int64_t>(BlockType::INSTRUMENT): {
        auto record = std::make_shared<EXSInstrument>(parse_instrument(block));
        if (instrument) {
          issues.push_back(
              {"warning", "DUPLICATE_INSTRUMENT", "More than one instrument block found", block.file_offset});
        }
        // The last instrument block wins; an earlier one remains reachable through its block's
        // parsed record.
        instrument = record;
        return record;
      }
      case static_cast<std::int64_t>(BlockType::ZONE): {
        auto record = std::make_shared<EXSZone>(parse_zone(block));
        // The entry is added after the reader has returned, so a zone whose reader throws leaves
        // no half-made entry. The same record is shared between the keyed list and the block.
        // Groups and samples follow the same pattern.
        zones.push_back({ordinal, block.index, record});
        return record;
      }
      case static_cast<std::int64_t>(BlockType::GROUP): {
        auto record = std::make_shared<EXSGroup>(parse_group(block));
        groups.push_back({ordinal, block.index, record});
        return record;
      }
      case static_cast<std::int64_t>(BlockType::SAMPLE): {
        auto record = std::make_shared<EXSSample>(parse_sample(block));
        samples.push_back({ordinal, block.index, record});
        return record;
      }
      case static_cast<std::int64_t>(BlockType::PARAMETERS): {
        auto record = std::make_shared<EXSParameters>(parse_parameters(block));
        // A later parameter block takes the place of an earlier one, without an issue.
        parameters = record;
        return record;
      }
      // Both kinds of property list go through one reader and into one list, in file order.
      case static_cast<std::int64_t>(BlockType::SAMPLER_LAYOUT_BPLIST):
      case static_cast<std::int64_t>(BlockType::SAMPLE_INFO_BPLIST): {
        auto value = std::make_shared<PlistValue>(parse_plist(block));
        plists.push_back(value);
        return value;
      }
      default: {
        // A block without a reader stays in `blocks` and is listed by position, so its content is
        // kept although it yields no record.
        unknown.push_back(position);
        const auto* name = block_type_name(block.block_type);
        issues.push_back({"info", "UNKNOWN_BLOCK",
                          "Preserved block type 0x" + upper_hex(block.block_type) + " (" +
                              std::string(name ? *name : "unknown") + ")",
                          block.file_offset});
        return std::monostate{};
      }
    }
  }
};

std::string read_regular_file(const std::string& path) {
  // Only regular files: a FIFO would block the reader forever and a device
  // such as /dev/zero never ends.
  struct stat st {};
  // The kind is checked before the file is opened, since opening a device or a FIFO can itself
  // have effects. Links are followed.
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw_os_error(EINVAL, path);
  // Another file may take the path's place after the check. O_NONBLOCK keeps the open from waiting
  // should that be a FIFO, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  UniqueFd closer(fd);
  // Asks again about the descriptor actually opened, whose kind can no longer change, unlike that
  // of the path.
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw_os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  std::string bytes;
  // The size is just a hint for the allocation. The loop reads until the end of the file, so a
  // file that grows or shrinks meanwhile yields what was really read.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any bytes arrived; it is tried again.
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

EXSDocument parse_exs24_bytes(std::string data, const ParseOptions& options) {
  return parse_exs24_bytes(std::make_shared<const std::string>(std::move(data)), options);
}

EXSDocument parse_exs24_bytes(std::shared_ptr<const std::string> data, const ParseOptions& options) {
  // The null test guards the dereference below. An empty file is an error in lenient mode too, as
  // is one whose first bytes are no block header.
  if (!data || data->empty()) throw EXS24FormatError("Empty EXS file");
  const std::string_view bytes = *data;
  if (!looks_like_header(bytes, 0)) throw EXS24FormatError("The file does not start with a valid EXS24 block header");

  Walk walk;
  // Starts as an empty view at the end of the data, which is what a file without a tail keeps.
  ByteView trailing_data(data, static_cast<std::int64_t>(bytes.size()), 0);
  std::optional<std::int64_t> trailing_offset;
  const auto size = static_cast<std::int64_t>(bytes.size());
  std::int64_t offset = 0;
  while (offset < size) {
    // Bytes that are no header end the chain for good; no later header is searched for. With 1000
    // bytes and a stop at 900, the tail is 100 bytes long. Strict mode refuses such a file
    // instead.
    if (!looks_like_header(bytes, offset)) {
      trailing_offset = offset;
      trailing_data = ByteView(data, offset, size - offset);
      if (options.strict) {
        throw EXS24FormatError("Invalid block header or monolith tail at offset " + std::to_string(offset));
      }
      walk.issues.push_back({"info", "TRAILING_DATA",
                             "Preserved " + std::to_string(size - offset) +
                                 " trailing bytes after the last valid block; this may be monolith audio or "
                                 "vendor metadata.",
                             offset});
      break;
    }
    auto [block, next] = parse_header(data, offset);
    // The loop ends only because the header reader returns an offset past the current one.
    offset = next;
    const std::size_t position = walk.blocks.size();
    // Stored before its reader runs, so a block that cannot be read is still part of the document.
    walk.blocks.push_back(std::move(block));
    const std::int64_t type = walk.blocks[position].block_type;
    auto found = walk.ordinals.find(type);
    // The first block of a type gets 0, the third gets 2. The number is used up even when the
    // reader fails, so later blocks keep their true place in the file.
    const std::int64_t ordinal = found == walk.ordinals.end() ? 0 : found->second + 1;
    walk.ordinals[type] = ordinal;
    try {
      walk.blocks[position].parsed = walk.dispatch(position, ordinal);
    } catch (const EXS24FormatError& e) {
      if (options.strict) throw;
      walk.unknown.push_back(position);
      walk.issues.push_back({"error", "BLOCK_PARSE_FAILED", e.what(), walk.blocks[position].file_offset});
    }
  }

  std::vector<std::int64_t> group_refs, sample_refs;
  // The zones' references decide how groups and samples are keyed, so they are gathered once the
  // whole chain has been read: a zone may stand before the blocks it names.
  for (const auto& entry : walk.zones) {
    group_refs.push_back(entry.record->group_index);
    sample_refs.push_back(entry.record->sample_index);
  }
  EXSDocument doc;
  doc.source_path = options.source_path;
  doc.source_bytes = data;
  // No references are passed for zones, so they fall back to file order only when their header
  // indices repeat.
  doc.zones = key_referenced_blocks(walk.zones, {}, "zone", walk.issues);
  doc.groups = key_referenced_blocks(walk.groups, group_refs, "group", walk.issues);
  doc.samples = key_referenced_blocks(walk.samples, sample_refs, "sample", walk.issues);
  doc.blocks = std::move(walk.blocks);
  doc.instrument = std::move(walk.instrument);
  doc.parameters = std::move(walk.parameters);
  // Reads the parameters already moved into the document, and passes null when the file has none.
  doc.modulations = parse_modulations(doc.parameters.get());
  doc.plist_blocks = std::move(walk.plists);
  doc.unknown_blocks = std::move(walk.unknown);
  doc.trailing_data = std::move(trailing_data);
  doc.trailing_offset = trailing_offset;
  // Must follow the keying, which may add issues, and precede the validation, which appends to the
  // document's list and would otherwise have its findings overwritten.
  doc.issues = std::move(walk.issues);
  validate_document(doc);
  return doc;
}

EXSDocument parse_exs24(const std::filesystem::path& path, bool strict) {
  // The resolved path is both the one read and the one recorded as the document's source.
  const std::string resolved = real_path(expand_user(path.string()));
  auto bytes = std::make_shared<const std::string>(read_regular_file(resolved));
  return parse_exs24_bytes(std::move(bytes), ParseOptions{resolved, strict});
}

}  // namespace qm::formats::exs24
