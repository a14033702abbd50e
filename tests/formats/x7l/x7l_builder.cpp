/*
 * Builds small library files in memory for tests, from plain descriptions of waveforms,
 * performances and parts. Payload functions turn each description into bytes, container_of pairs
 * every data block with a block of entries that hold sizes and offsets, and build_container lays
 * out the header, catalogue, library information and blocks. Offsets are computed from the
 * finished payloads, so the payloads must exist before the entries, and the block positions before
 * the catalogue. Optional overrides replace computed sizes, counts, tags or whole payloads, so a
 * test can also produce files that contradict themselves.
 */
#include "x7l_builder.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace x7ltest {

// The braces build the string from a list of characters, so zero bytes are kept and the length is
// 4 for every value.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
std::string be16(std::uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string le32(std::uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
// The length counts the content only, not its own four bytes: "ab" becomes 00 00 00 02 followed by
// the two letters.
std::string sized(const std::string& content) { return be32(std::uint32_t(content.size())) + content; }

namespace {

// Overwrites in place and grows the buffer with zeros when the bytes reach past its end. It never
// shortens the buffer.
void put(std::string& buf, std::size_t at, const std::string& bytes) {
  if (buf.size() < at + bytes.size()) buf.resize(at + bytes.size(), '\0');
  buf.replace(at, bytes.size(), bytes);
}

std::string block_bytes(const Block& b) {
  std::string items;
  for (const auto& it : b.items) {
    std::string marker = it.marker;
    marker.resize(4, ' ');
    items += marker + be32(std::uint32_t(it.payload.size())) + it.payload;
  }
  // The size covers the count field and the items, but not the tag or the size field itself. One
  // item with a payload of 10 bytes takes 18, so the size is 22 and the whole block 30 bytes.
  const std::uint32_t size = b.size.value_or(std::uint32_t(4 + items.size()));
  const std::uint32_t count = b.count.value_or(std::uint32_t(b.items.size()));
  // The block's own tag can be set apart from the one in its catalogue row, which is taken from
  // the plain tag.
  std::string tag = b.header_tag.value_or(b.tag);
  tag.resize(4, ' ');
  return tag + be32(size) + be32(count) + items;
}

// Item offsets inside a block whose items are back to back.
std::vector<std::uint32_t> item_offsets(const std::vector<std::string>& payloads) {
  std::vector<std::uint32_t> out;
  // Starts behind the tag, size and count, and each item adds its marker and length field.
  // Payloads of 5 and 7 bytes give the offsets 12 and 25, which point at the markers and not at
  // the payloads.
  std::uint32_t cur = 12;
  for (const auto& p : payloads) {
    out.push_back(cur);
    cur += 8 + std::uint32_t(p.size());
  }
  return out;
}

Block data_block(const std::string& tag, const std::vector<std::string>& payloads, const std::string& marker) {
  Block b{tag, {}};
  for (const auto& p : payloads) b.items.push_back({marker, p});
  return b;
}

// Also cuts, when the text is longer than n.
std::string pad_to(std::string s, std::size_t n) {
  s.resize(n, '\0');
  return s;
}

}  // namespace

Built build_container(const Container& c) {
  const std::size_t n = c.blocks.size();
  const std::uint32_t cat = c.catalogue_size.value_or(std::uint32_t(8 * n));
  // The header is 64 bytes: 16 for the magic text, 16 for the version, and two numbers that are
  // each followed by 12 zero bytes. The later offsets count on this length.
  std::string header = "YAMAHA-YSFC" + std::string(5, '\0');
  header += pad_to(c.version, 16);
  header += be32(cat) + std::string(12, '\0') + be32(c.info_size) + std::string(12, '\0');

  std::string info(c.info_size, '\0');
  if (c.library_name) {
    // The area is made at least 82 bytes long so that the name can be placed at 82 even when the
    // requested size is smaller. The last step cuts it to that size, and the name with it if it
    // does not fit.
    std::string area(std::max<std::size_t>(c.info_size, 82), '\0');
    area[80] = 1;
    area.replace(82, std::string::npos, *c.library_name + '\0');
    area.resize(std::max<std::size_t>(area.size(), c.info_size));
    info = area.substr(0, c.info_size);
  }
  const std::size_t rows_end = 64 + 8 * n;
  const std::size_t info_start = 64 + cat;
  // Blocks start behind both the rows and the library information, whichever ends later, since an
  // overridden catalogue size can move the information either way.
  std::size_t cursor = std::max(rows_end, info_start + info.size());

  // Decides only where the blocks lie in the file, while the catalogue rows keep the order of the
  // list. An index missing from a given order gets no bytes and keeps offset 0.
  std::vector<std::size_t> order = c.file_order;
  if (order.empty()) {
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
  }
  Built out;
  out.block_offsets.assign(n, 0);
  std::string blocks;
  for (const std::size_t i : order) {
    cursor += c.blocks[i].gap_before;
    blocks += std::string(c.blocks[i].gap_before, '\0');
    // Positions count from the start of the file and come after the gap, so the gap bytes belong
    // to no block.
    out.block_offsets[i] = cursor;
    const std::string bytes = block_bytes(c.blocks[i]);
    blocks += bytes;
    cursor += bytes.size();
  }
  std::string buf = header;
  for (std::size_t i = 0; i < n; ++i) {
    std::string tag = c.blocks[i].tag;
    tag.resize(4, ' ');
    buf += tag + be32(std::uint32_t(out.block_offsets[i]));
  }
  // Rows win where a catalogue size that is not a multiple of 8 lets the
  // library information overlap the last row.
  if (buf.size() < info_start) buf.resize(info_start, '\0');
  for (std::size_t k = 0; k < info.size(); ++k) {
    // With one block and a catalogue size of 5, the rows end at 72 and the information starts at
    // 69. Its first three bytes are dropped and the fourth lands at 72.
    if (info_start + k >= rows_end) put(buf, info_start + k, std::string(1, info[k]));
  }
  // Must give exactly the length at which the cursor started, or every offset in the catalogue
  // would be wrong.
  buf.resize(std::max(rows_end, info_start + info.size()), '\0');
  out.bytes = buf + blocks;
  return out;
}

std::string entry_payload(std::uint32_t data_size, std::uint32_t data_offset, std::uint32_t program_id,
                          const std::string& name, bool marker, const std::string& tail) {
  // The fixed part is 22 bytes long, so the name starts at 22, or at 26 with the marker.
  std::string p = be32(data_size) + be32(data_offset) + be32(program_id) + std::string(10, '\0');
  if (marker) p += "\xFF\xFF\xFF\xFF";
  return p + name + '\0' + tail;
}

std::string keybank_record(const KeyBank& kb, const std::string& layout, std::uint32_t default_count) {
  // Any layout name other than the first two gets the 76-byte record, whose numbers are big-endian
  // further down.
  const std::size_t size = layout == "montage" ? 64 : layout == "motif" ? 68 : 76;
  std::string r(size, '\0');
  const std::uint8_t bytes[] = {kb.key_low, kb.key_high, kb.velocity_low, kb.velocity_high, kb.level, kb.pan};
  for (std::size_t i = 0; i < 6; ++i) r[i] = char(bytes[i]);
  r[8] = char(kb.root_key);
  r[9] = char(kb.coarse);
  r[10] = char(kb.fine);
  r[11] = char(kb.channels);
  r[14] = char(kb.wave_format);
  r[15] = char(kb.loop_mode);
  r[18] = char(kb.byte18);
  if (layout == "montage") {
    // The loop start is split here: its low four bits share byte 18 with the upper half of the
    // given value, and the rest goes to offset 44 in units of 16. A start of 100 is stored as 4
    // and 6, since 6 * 16 + 4 = 100.
    r[18] = char((kb.byte18 & 0xF0) | (kb.loop_start & 15));
    put(r, 36, le32(kb.sample_rate));
    put(r, 40, le32(kb.play_start));
    put(r, 44, le32(kb.loop_start / 16));
    put(r, 48, le32(kb.loop_end));
    put(r, 56, le32(kb.sample_number));
    put(r, 60, le32(kb.sample_count.value_or(default_count)));
  } else if (layout == "motif") {
    put(r, 32, le32(kb.sample_rate));
    put(r, 40, le32(kb.loop_start));
    put(r, 48, le32(kb.loop_end));
  } else {
    put(r, 36, be32(kb.sample_rate));
    put(r, 44, be32(kb.loop_start));
    put(r, 48, be32(kb.loop_end));
  }
  return r;
}

std::string dwfm_payload(const Waveform& w) {
  if (w.meta) return *w.meta;
  const auto count = std::uint32_t(w.keybanks.size());
  std::string p = w.layout == "moxf" ? be16(std::uint16_t(count)) + std::string(2, '\0') : le32(count);
  for (std::size_t i = 0; i < w.keybanks.size(); ++i) {
    // Two bytes make one frame. A key bank without a blob of the same index gets 0, and only the
    // montage record uses this number.
    const std::uint32_t frames = i < w.blobs.size() ? std::uint32_t(w.blobs[i].size() / 2) : 0;
    p += keybank_record(w.keybanks[i], w.layout, frames);
  }
  return p;
}

std::string dwim_payload(const std::vector<std::string>& blobs) {
  std::string p = be32(std::uint32_t(blobs.size()));
  for (const auto& b : blobs) p += sized(b);
  return p;
}

std::string pcm_ramp(std::size_t frames, int seed) {
  std::string out;
  out.reserve(frames * 2);
  // Samples rise by 7 from the seed, so seed 1 gives 1, 8, 15. The cast wraps at 65536, and
  // different seeds make the blobs distinguishable.
  for (std::size_t i = 0; i < frames; ++i) out += le16(std::uint16_t(seed + int(i) * 7));
  return out;
}

std::string element_block(const Element& e) {
  std::string r(std::max<std::size_t>(e.length, 2), '\0');
  r[0] = char(e.active);
  r[1] = char(e.wave_bank);
  // Shorter elements skip these fields, as the last of them needs byte 68.
  if (r.size() > 68) {
    r[6] = char(e.pan);
    r[10] = char(e.xa_mode);
    r[11] = char(e.note_low);
    r[12] = char(e.note_high);
    r[13] = char(e.velocity_low);
    r[14] = char(e.velocity_high);
    r[40] = char(e.level);
    r[67] = char(e.coarse);
    r[68] = char(e.fine);
  }
  // The number sits in the last two bytes, whatever the length. The buffer has at least two bytes
  // for this and is cut to the requested length only at the end.
  put(r, r.size() - 2, le16(e.waveform_number));
  return r.substr(0, e.length);
}

std::string part_block(const Part& p) {
  // Works on at least 30 bytes so that the fixed positions exist, then cuts, so a short block
  // simply loses its later fields.
  std::string r(std::max<std::size_t>(p.block_length, 30), '\0');
  put(r, 0, pad_to(p.name, 21));
  r[21] = char(p.part_type_byte);
  r[24] = char(p.part_switch);
  r[25] = char(p.keyboard_control);
  r[26] = char(p.velocity_low);
  r[27] = char(p.velocity_high);
  r[28] = char(p.note_low);
  r[29] = char(p.note_high);
  return r.substr(0, p.block_length);
}

std::string dpfm_payload(const Performance& perf) {
  if (perf.payload) return *perf.payload;
  std::string p = sized(pad_to(perf.common_name, 21) + std::string(11, '\0'));
  for (int i = 0; i < 4; ++i) p += sized(std::string(4, char(i)));
  p += be32(std::uint32_t(perf.parts.size()));
  for (const auto& part : perf.parts) p += sized(part_block(part));
  p += sized("ab") + sized("");
  // The parts are walked twice: first come all part blocks, then the elements of each part in the
  // same order. Raw elements, when given, replace the built ones, and only type 2 has a trailer.
  for (const auto& part : perf.parts) {
    std::vector<std::string> blocks = part.raw_elements;
    if (blocks.empty()) {
      for (const auto& e : part.elements) blocks.push_back(element_block(e));
    }
    p += be32(part.type) + be32(std::uint32_t(blocks.size()));
    for (const auto& b : blocks) p += sized(b);
    if (part.type == 2) p += sized(part.fmx_trailer);
  }
  return p;
}

Container container_of(const Library& lib) {
  std::vector<std::string> dpfm, dwfm, dwim;
  for (const auto& p : lib.performances) dpfm.push_back(dpfm_payload(p));
  for (const auto& w : lib.waveforms) {
    dwfm.push_back(dwfm_payload(w));
    dwim.push_back(w.audio ? *w.audio : dwim_payload(w.blobs));
  }
  // These offsets hold because the data blocks below store the same payloads in the same order,
  // with nothing between the items.
  const auto pfm_off = item_offsets(dpfm), wfm_off = item_offsets(dwfm), wim_off = item_offsets(dwim);
  Block epfm{"EPFM", {}}, ewfm{"EWFM", {}}, ewim{"EWIM", {}};
  for (std::size_t i = 0; i < lib.performances.size(); ++i) {
    const auto& p = lib.performances[i];
    // The title ends with a zero byte, and the ids follow directly without a count.
    std::string tail = p.title + '\0';
    for (const auto id : p.dependency_ids) tail += be32(id);
    epfm.items.push_back(
        {"Entr", entry_payload(std::uint32_t(dpfm[i].size()), pfm_off[i], p.program_id, p.name, false, tail)});
  }
  for (std::size_t i = 0; i < lib.waveforms.size(); ++i) {
    const auto& w = lib.waveforms[i];
    ewfm.items.push_back(
        {"Entr", entry_payload(std::uint32_t(dwfm[i].size()), wfm_off[i], w.program_id, w.name, w.extra_marker)});
    ewim.items.push_back(
        {"Entr", entry_payload(std::uint32_t(dwim[i].size()), wim_off[i], w.program_id, w.name, w.extra_marker)});
  }
  Container c;
  c.version = lib.version;
  c.library_name = lib.library_name;
  c.blocks = {epfm, data_block("DPFM", dpfm, "Data"), ewfm, data_block("DWFM", dwfm, "Data"),
              ewim, data_block("DWIM", dwim, "Data")};
  if (lib.curves) {
    const std::string curve = "curve-points";
    // The 12 is the offset of the first item in the data block that follows.
    c.blocks.push_back({"ECRV", {{"Entr", entry_payload(std::uint32_t(curve.size()), 12, 7, "01:Curve", true)}}});
    c.blocks.push_back(data_block("DCRV", {curve}, "Data"));
  }
  return c;
}

std::string library_bytes(const Library& lib) { return build_container(container_of(lib)).bytes; }

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Writing to a stream that did not open also sets the failure state, so this one check covers
  // both cases.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_library(const std::string& path, const Library& lib) { write_bytes(path, library_bytes(lib)); }

// Two waveforms and one performance that layers them. The dependency ids must match the program
// ids of the waveforms.
Library sample_library(const std::string& layout) {
  Library lib;
  Waveform piano;
  piano.program_id = 0x10001;
  piano.name = "0001:Grand Piano";
  piano.layout = layout;
  KeyBank low;
  low.key_low = 0;
  low.key_high = 59;
  low.root_key = 48;
  low.loop_mode = 0;
  low.loop_start = 100;
  low.loop_end = 399;
  KeyBank high = low;
  high.key_low = 60;
  high.key_high = 127;
  high.root_key = 72;
  high.sample_rate = 48000;
  piano.keybanks = {low, high};
  piano.blobs = {pcm_ramp(400, 1), pcm_ramp(300, 2)};

  Waveform pad;
  pad.program_id = 0x10002;
  pad.name = "0002:Stereo Pad";
  pad.layout = layout;
  KeyBank left;
  left.channels = 2;
  left.pan = 0;
  left.root_key = 60;
  // Stereo takes two key banks panned hard left and right in this layout, and a single two-channel
  // bank in the others. Both cases use the same two blobs, one per channel.
  if (layout == "montage") {
    KeyBank right = left;
    right.pan = 127;
    pad.keybanks = {left, right};
  } else {
    pad.keybanks = {left};
  }
  pad.blobs = {pcm_ramp(200, 3), pcm_ramp(200, 4)};
  lib.waveforms = {piano, pad};

  Performance perf;
  perf.program_id = 0x20001;
  perf.name = "0001:Layered";
  perf.title = "Layered Title";
  perf.dependency_ids = {0x10001, 0x10002};
  perf.common_name = "Layered";
  Part part;
  part.name = "Piano Part";
  Element e1;
  e1.waveform_number = 1;
  Element e2;
  e2.waveform_number = 2;
  e2.level = 100;
  e2.pan = 32;
  part.elements = {e1, e2};
  perf.parts = {part};
  lib.performances = {perf};
  return lib;
}

}  // namespace x7ltest
