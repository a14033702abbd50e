/*
 * Reads the table of contents and gives each entry an absolute offset, a size and an audio kind.
 * The records are read only for a relative offset and a name, so the start of the payload area is
 * found by trial: the candidate where most entries begin with a known audio header wins. Sizes
 * then come from the distance to the next payload and, for WAV, from the RIFF header. Offsets and
 * sizes from the file are checked against the data before use, since they may hold any value.
 */
#include "formats/kontakt/nki_monolith_toc.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "common/text.hpp"

namespace qm::formats::kontakt {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Puts the number together from little-endian bytes, so neither the host's byte order nor
// alignment matters. The index is not checked, so the caller must know that eight bytes are there.
std::uint64_t u64_at(std::string_view data, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return v;
}

std::uint32_t u32_at(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return v;
}

// Stops at the maximum instead of wrapping, so a huge offset stays past the end of the data and is
// refused there, and does not land on some unrelated byte.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) { return b > U64_MAX - a ? U64_MAX : a + b; }

// UTF-16LE with unpaired surrogates dropped, cut at the first U+0000.
std::string decode_name(std::string_view field) {
  std::u32string text;
  // Steps by whole two-byte units; an odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
    const char32_t unit = static_cast<unsigned char>(field[i]) | (static_cast<unsigned char>(field[i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 < field.size()) {
        const char32_t low = static_cast<unsigned char>(field[i + 2]) | (static_cast<unsigned char>(field[i + 3]) << 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          // The extra step then skips the low half, which the loop would otherwise visit on its
          // own.
          text.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
        }
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) continue;
    text.push_back(unit);
  }
  if (const auto nul = text.find(U'\0'); nul != std::u32string::npos) text.resize(nul);
  return strip(utf8_encode(text));
}

// Covers control characters, both path separators and the other characters that Windows forbids in
// file names.
bool is_unsafe(unsigned char c) {
  return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

}  // namespace

std::optional<std::string> mono_audio_kind(std::string_view data, std::uint64_t offset) {
  // The offset is tested first so that the subtraction cannot wrap; fewer than 12 bytes cannot
  // hold the longest header compared here.
  if (offset > data.size() || data.size() - offset < 12) return std::nullopt;
  const std::string_view head = data.substr(static_cast<std::size_t>(offset), 12);
  if (head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return "wav";
  if (head.substr(0, 4) == "FORM" && (head.substr(8, 4) == "AIFF" || head.substr(8, 4) == "AIFC")) return "aiff";
  if (head.substr(0, 3) == std::string_view("\x01\xA8\x9E", 3)) return "ncw";
  return std::nullopt;
}

// Returns JSON null when the data is too short, the entry count is zero or above the limit, the
// table runs past the end, or no entry starts with a known audio header.
Json read_monolith_toc(std::string_view data) {
  if (data.size() < MONO_MTD_PAYLOAD_OFFSET + 8) return nullptr;
  const std::uint64_t count = u64_at(data, MONO_MTD_COUNT_OFFSET);
  const std::uint64_t payload_size = u64_at(data, MONO_MTD_PAYLOAD_OFFSET);
  if (count < 1 || count > MONO_MAX_ENTRIES) return nullptr;
  // Bounded by the entry limit, so no overflow here.
  const std::uint64_t records_end = MONO_TOC_BASE + count * MONO_TOC_RECORD;
  // Asks for room for one record beyond the table, which also keeps each record read below inside
  // the data.
  if (records_end + MONO_TOC_RECORD > data.size()) return nullptr;

  std::vector<std::uint64_t> rel(count);
  std::vector<std::string> names(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t record = MONO_TOC_BASE + static_cast<std::size_t>(i) * MONO_TOC_RECORD;
    rel[i] = u64_at(data, record);
    names[i] = decode_name(data.substr(record + MONO_NAME_OFFSET, MONO_NAME_BYTES));
  }

  std::optional<std::uint64_t> base;
  std::int64_t best_score = -1;
  // The payload area may start right after the records or up to three record lengths later. Only a
  // strictly better score replaces the current choice, so on a tie the earlier candidate in this
  // list wins, beginning with one extra record.
  for (std::uint64_t extra : {1, 0, 2, 3}) {
    const std::uint64_t candidate = records_end + extra * MONO_TOC_RECORD;
    if (candidate >= data.size()) continue;
    std::int64_t score = 0;
    for (std::uint64_t r : rel) score += mono_audio_kind(data, checked_add(candidate, r)).has_value();
    if (score > best_score) {
      best_score = score;
      base = candidate;
    }
  }
  if (!base || best_score == 0) return nullptr;

  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // The table need not be in offset order, so the neighbours are found through a sorted list of
  // indexes. The stable sort keeps entries with equal offsets in table order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rel[a] < rel[b]; });
  std::vector<std::uint64_t> slot(count);
  for (std::size_t p = 0; p < order.size(); ++p) {
    const std::uint64_t own = rel[order[p]];
    const std::uint64_t next = p + 1 < order.size() ? rel[order[p + 1]] : payload_size;
    // A slot reaches to the next offset, and the last one to the payload size: offsets 0, 500 and
    // 800 with a payload of 1000 give 500, 300 and 200. Of entries sharing an offset, all but the
    // last get 0, and a payload size below the last offset also gives 0 instead of wrapping.
    slot[order[p]] = next >= own ? next - own : 0;
  }

  Json entries = Json::array();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t abs_offset = checked_add(*base, rel[i]);
    const auto kind = mono_audio_kind(data, abs_offset);
    std::uint64_t size = slot[i];
    const std::uint64_t available = abs_offset < data.size() ? data.size() - abs_offset : 0;
    if (kind == "wav") {
      // The RIFF length leaves out its own first 8 bytes, so a field of 992 means 1000 bytes. It
      // replaces the slot size, dropping any padding, only if it fits in both the data and the
      // slot. An empty slot sets no limit, so a WAV sharing its offset still gets a size.
      const std::uint64_t riff = std::uint64_t{u32_at(data, static_cast<std::size_t>(abs_offset) + 4)} + 8;
      if (riff <= available && (slot[i] == 0 || riff <= slot[i])) size = riff;
    }
    // An entry that starts past the end has nothing available and ends with size 0, which the
    // extraction skips.
    size = std::min(size, available);
    Json entry = Json::object();
    entry["index"] = i;
    entry["rel_offset"] = rel[i];
    entry["name"] = names[i];
    entry["slot_size"] = slot[i];
    entry["abs_offset"] = abs_offset;
    entry["kind"] = kind ? Json(*kind) : Json(nullptr);
    entry["size"] = size;
    entries.push_back(std::move(entry));
  }
  Json toc = Json::object();
  toc["entries"] = std::move(entries);
  toc["data_base"] = *base;
  toc["payload_size"] = payload_size;
  return toc;
}

// Reduces a stored path to a bare file name: "Samples\Piano\C3?.wav" becomes "C3_.wav". Folder
// parts are dropped, so the result stays inside the destination folder. A value that is not a
// string is handled as an empty name.
std::string mono_safe_name(const Json& name) {
  std::string text = name.is_string() ? name.get<std::string>() : std::string();
  // Has to come before the search for the last slash, so that one search covers both kinds of
  // separator.
  std::replace(text.begin(), text.end(), '\\', '/');
  text = strip(text);
  if (const auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  // Every unsafe character is ASCII, so no byte of a longer UTF-8 sequence matches.
  for (char& c : text) {
    if (is_unsafe(static_cast<unsigned char>(c))) c = '_';
  }
  // Trims spaces and dots at both ends; a name made of nothing else, such as "..", falls back to a
  // fixed one, and the extraction numbers any repeats.
  const std::size_t first = text.find_first_not_of(" .");
  if (first == std::string::npos) return "sample.wav";
  const std::size_t last = text.find_last_not_of(" .");
  return text.substr(first, last - first + 1);
}

}  // namespace qm::formats::kontakt
