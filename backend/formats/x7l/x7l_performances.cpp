// Performance payloads (DPFM): the common name, the part blocks and the part
// sections with their elements. A payload that cannot be decoded costs only
// its own performance, which keeps its entry and names the failure.
#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace qm::formats::x7l {

namespace {

// A length-prefixed block cut out of a payload. `content` is a view into the caller's buffer and
// must not outlive it; `next` is the offset at which the following block starts.
struct Sized {
  std::string_view content;
  std::uint64_t content_offset;
  std::uint64_t next;
};

// The big-endian length takes four bytes and does not count itself: at offset 10 with length 5,
// the content is bytes 14 to 18 and `next` is 19. The sums are made in 64 bits, so a length near 4
// GiB cannot wrap past the overrun check. A length of zero gives empty content.
Sized read_sized(std::string_view data, std::uint64_t cur) {
  if (cur + 4 > data.size()) throw qm::ValueError("Unexpected end before sized block");
  const std::uint64_t length = be32(data, cur);
  const std::uint64_t end = cur + 4 + length;
  if (end > data.size()) {
    throw qm::ValueError(fmt::format("Sized block overruns payload: offset={}, length={}", cur, length));
  }
  return {data.substr(cur + 4, length), cur + 4, end};
}

// The name field is at most 21 bytes and ends early at the first NUL; without one the whole field
// counts. Shorter content is accepted, since substr stops at the end.
std::string text_field(std::string_view content) {
  std::string_view head = content.substr(0, 21);
  head = head.substr(0, head.find('\0'));
  return qm::rstrip(qm::utf8_encode(qm::utf8_decode(head)));
}

// The caller has to check the length first. The cast keeps bytes from 128 up positive where char
// is signed.
std::int64_t u8(std::string_view raw, std::size_t off) { return static_cast<unsigned char>(raw[off]); }

// The highest offset read here is 29, inside the 32 bytes demanded first. The throw gives up the
// whole performance, not just this part.
qm::Json parse_part(std::string_view part, std::int64_t index) {
  if (part.size() < 32) throw qm::ValueError("Short performance part");
  qm::Json rec = qm::Json::object();
  rec["part_index"] = index;
  rec["name"] = text_field(part);
  rec["part_type"] = u8(part, 21);
  rec["part_switch"] = u8(part, 24);
  rec["keyboard_control_switch"] = u8(part, 25);
  rec["velocity_low"] = u8(part, 26);
  rec["velocity_high"] = u8(part, 27);
  rec["note_low"] = u8(part, 28);
  rec["note_high"] = u8(part, 29);
  return rec;
}

qm::Json parse_element(std::string_view raw, std::int64_t part_index, std::int64_t element_index) {
  if (raw.size() < 146) throw qm::ValueError(fmt::format("Unsupported short AWM element: {} bytes", raw.size()));
  // The waveform number is found from the end of the element and the other fields from its start,
  // so a longer element still yields its last two bytes.
  const std::int64_t number = le16(raw, raw.size() - 2);
  const std::int64_t bank = u8(raw, 1);
  qm::Json el = qm::Json::object();
  el["part_index"] = part_index;
  el["element_index"] = element_index;
  el["active"] = u8(raw, 0) != 0;
  el["wave_bank"] = bank;
  el["pan"] = u8(raw, 6);
  el["xa_mode"] = u8(raw, 10);
  el["xa_mode_name"] = xa_mode_name(u8(raw, 10));
  el["note_low"] = u8(raw, 11);
  el["note_high"] = u8(raw, 12);
  el["velocity_low"] = u8(raw, 13);
  el["velocity_high"] = u8(raw, 14);
  el["level"] = u8(raw, 40);
  // A raw value of 64 means no shift: 76 gives 12 semitones up, 52 gives 12 down.
  el["coarse_tune_semitones"] = u8(raw, 67) - 64;
  // One raw step is 1.5625 cents, so 80 gives 16 steps, or 25 cents.
  el["fine_tune_cents"] = qm::round_to(static_cast<double>(u8(raw, 68) - 64) * 1.5625, 4);
  el["waveform_number"] = number;
  // The bank goes above the 16-bit number, so bank 2 with number 5 becomes 131077.
  // parse_performances looks the waveform up by this id.
  el["waveform_program_id"] = bank == 0 ? number : bank * 65536 + number;
  el["is_preset_rom"] = bank == 0;
  return el;
}

// Stands in for an element of another part type, so that indices and counts stay complete.
// `active` is null, neither on nor off, and there is no waveform id to look up.
qm::Json placeholder(std::int64_t part_index, std::int64_t element_index, std::int64_t part_type) {
  qm::Json el = qm::Json::object();
  el["part_index"] = part_index;
  el["element_index"] = element_index;
  el["active"] = nullptr;
  el["part_type"] = part_type;
  el["unsupported_part_type"] = true;
  return el;
}

// Has the same keys as a decoded performance, so the caller can loop over the empty `elements`
// without a special case.
qm::Json failure_record(const std::exception& error) {
  qm::Json rec = qm::Json::object();
  rec["common_name"] = "";
  rec["part_count"] = 0;
  rec["parts"] = qm::Json::array();
  rec["elements"] = qm::Json::array();
  rec["parse_error"] = qm::error_type_name(error) + ": " + error.what();
  return rec;
}

}  // namespace

// Walks the payload with one cursor: the common block, four skipped blocks, the part count, the
// part blocks, two more skipped blocks, then a section per part. Offsets are known only from the
// lengths before them, so every block must be stepped over in order. The `raw_offset` values count
// from the start of this payload, not of the file.
qm::Json parse_performance(std::string_view data) {
  const Sized common = read_sized(data, 0);
  std::uint64_t cur = common.next;
  for (int i = 0; i < 4; ++i) cur = read_sized(data, cur).next;
  const std::uint64_t part_count = be32(data, cur);
  cur += 4;
  qm::Json parts = qm::Json::array();
  for (std::uint64_t i = 0; i < part_count; ++i) {
    const Sized block = read_sized(data, cur);
    cur = block.next;
    qm::Json part = parse_part(block.content, static_cast<std::int64_t>(i + 1));
    part["raw_offset"] = static_cast<std::int64_t>(block.content_offset);
    parts.push_back(std::move(part));
  }
  for (int i = 0; i < 2; ++i) cur = read_sized(data, cur).next;
  qm::Json elements = qm::Json::array();
  for (std::uint64_t i = 0; i < part_count; ++i) {
    const std::int64_t part_index = static_cast<std::int64_t>(i + 1);
    // The section states its own type, kept beside the part block's `part_type`; this one decides
    // how the elements are read.
    const std::int64_t type = be32(data, cur);
    const std::uint64_t element_count = be32(data, cur + 4);
    cur += 8;
    parts[i]["part_type_data"] = type;
    parts[i]["element_count"] = static_cast<std::int64_t>(element_count);
    for (std::uint64_t e = 0; e < element_count; ++e) {
      const Sized block = read_sized(data, cur);
      cur = block.next;
      const auto element_index = static_cast<std::int64_t>(e + 1);
      if (type == PART_TYPE_AWM) {
        qm::Json el = parse_element(block.content, part_index, element_index);
        el["raw_offset"] = static_cast<std::int64_t>(block.content_offset);
        elements.push_back(std::move(el));
      } else {
        elements.push_back(placeholder(part_index, element_index, type));
      }
    }
    // An FM-X section has one more sized block after its elements. Unless it is stepped over, the
    // next part's type and count would be read from inside it.
    if (type == PART_TYPE_FM_X) cur = read_sized(data, cur).next;
  }
  qm::Json out = qm::Json::object();
  out["common_name"] = text_field(common.content);
  out["part_count"] = static_cast<std::int64_t>(part_count);
  out["parts"] = std::move(parts);
  out["elements"] = std::move(elements);
  return out;
}

// Entries and payloads are paired by position, and whatever the longer list has beyond the shorter
// one is left out.
qm::Json X7LFile::parse_performances(const qm::Json& pfm_entries) const {
  qm::Json out = qm::Json::array();
  const auto* dpfm = block_offset("DPFM");
  if (pfm_entries.empty() || dpfm == nullptr) return out;
  const auto items = iter_items(source_, *dpfm);
  const std::size_t n = std::min(pfm_entries.size(), items.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string payload = record_payload(source_, items[i]);
    qm::Json decoded;
    try {
      decoded = parse_performance(payload);
    } catch (const std::exception& error) {
      decoded = failure_record(error);
    }
    // Each element receives a `waveform_name`; it is empty when the id is missing or matches no
    // waveform.
    for (auto& el : decoded["elements"]) {
      std::string name;
      if (const auto* id = qm::find_key(el, "waveform_program_id")) {
        const auto found = waveform_by_id.find(id->get<std::int64_t>());
        if (found != waveform_by_id.end()) name = waveforms[found->second]["name"].get<std::string>();
      }
      el["waveform_name"] = name;
    }
    qm::Json record = pfm_entries[i];
    // Decoded keys replace entry keys of the same name.
    for (auto& [key, value] : decoded.items()) record[key] = std::move(value);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace qm::formats::x7l
