/*
 * Turns plain field structs into the raw bytes of EXS24 blocks. Each payload function writes its
 * fields in stored order through a Bytes appender, and block puts a header in front that takes its
 * length from the finished payload. Text and reserved runs go through fit, so a wrong-sized string
 * cannot move the fields behind it. The tail is appended last and unpadded, which lets a test add
 * extra bytes.
 */
#include "exs24_builder.hpp"

namespace exs24test {

namespace {
// Cuts or zero-pads to the exact width: a 3-byte string fitted to 5 gains two zeros, and one of 7
// loses its last two bytes.
std::string fit(const std::string& bytes, std::size_t width) {
  std::string out = bytes.substr(0, width);
  out.resize(width, '\0');
  return out;
}
}  // namespace

// The mask lets the wider writers pass shifted values as they are: u16(0x1234) sends 0x12 and then
// 0x1234, of which only 0x34 is kept.
Bytes& Bytes::u8(std::uint64_t v) {
  out_.push_back(static_cast<char>(v & 0xFF));
  return *this;
}

Bytes& Bytes::u16(std::uint64_t v) {
  if (big_) {
    u8(v >> 8);
    u8(v);
  } else {
    u8(v);
    u8(v >> 8);
  }
  return *this;
}

Bytes& Bytes::u32(std::uint64_t v) {
  // Big-endian shifts run 24, 16, 8, 0 and little-endian ones 0, 8, 16, 24.
  for (int i = 0; i < 4; ++i) u8(v >> (big_ ? 8 * (3 - i) : 8 * i));
  return *this;
}

Bytes& Bytes::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}

// Writes 84 bytes: 4 single bytes, three 32-bit integers, 4 of magic and 64 of name. An explicit
// marker, size or magic replaces the derived one, so a header can contradict its own payload.
std::string header_bytes(const Header& h, std::size_t payload_length) {
  Bytes b(h.big_endian);
  b.u8(h.marker.value_or(h.big_endian ? 0 : 1)).u8(h.version_major).u8(h.version_minor).u8(h.raw_type);
  b.u32(h.payload_size.value_or(static_cast<std::uint32_t>(payload_length))).u32(h.index).u32(h.flags);
  b.raw(fit(h.magic.value_or(h.big_endian ? "SOBT" : "TBOS"), 4)).raw(fit(h.name, 64));
  return b.str();
}

std::string block(const Header& h, const std::string& payload) { return header_bytes(h, payload.size()) + payload; }

std::string instrument_payload(bool big_endian, const Instrument& f) {
  Bytes b(big_endian);
  for (auto v : f.values) b.u32(v);
  return b.raw(f.tail).str();
}

std::string zone_payload(bool big_endian, const Zone& f) {
  Bytes b(big_endian);
  b.u8(f.options).u8(f.root_key).u8(f.fine_tune).u8(f.pan).u8(f.volume_adjust).u8(f.volume_scale);
  b.u8(f.key_low).u8(f.key_high).u8(f.key_reserved).u8(f.velocity_low).u8(f.velocity_high).u8(f.velocity_reserved);
  b.u32(f.sample_start).u32(f.sample_end).u32(f.loop_start).u32(f.loop_end).u32(f.loop_crossfade);
  b.u8(f.loop_tune).u8(f.loop_options).u8(f.loop_direction).raw(fit(f.main_reserved, 42));
  b.u8(f.flex_options).u8(f.flex_speed).u8(f.tail_tune).u8(f.coarse_tune).u8(f.output_prefix).u8(f.output);
  b.raw(fit(f.output_suffix, 5)).u32(f.group_index).u32(f.sample_index);
  return b.raw(f.tail).str();
}

// The base part is 76 bytes and the extension adds 16, giving 92 before the tail.
std::string group_payload(bool big_endian, const Group& f) {
  Bytes b(big_endian);
  b.u8(f.volume).u8(f.pan).u8(f.polyphony).u8(f.options).u8(f.exclusive_group).u8(f.velocity_low);
  b.u8(f.velocity_high).u8(f.random_offset).raw(fit(f.r0, 8)).u16(f.release_trigger_time).raw(fit(f.r1, 14));
  b.u8(f.velocity_crossfade).u8(f.velocity_crossfade_type).u8(f.key_crossfade_type).u8(f.key_crossfade);
  b.raw(fit(f.r2, 2)).u8(f.tempo_low).u8(f.tempo_high).raw(fit(f.r3, 1)).u8(f.cutoff).raw(fit(f.r4, 1));
  b.u8(f.resonance).raw(fit(f.r5, 12)).u32(f.env_attack).u32(f.env_decay).u32(f.env_sustain).u32(f.env_release);
  b.raw(fit(f.r6, 1)).u8(f.release_trigger).u8(f.output).u8(f.enable_by_note);
  if (f.extension) {
    b.raw(fit(f.r7, 4)).u32(f.round_robin).u8(f.enable_by_type).u8(f.control_value).u8(f.control_low);
    b.u8(f.control_high).u8(f.start_note).u8(f.end_note).u8(f.midi_channel).u8(f.articulation);
  }
  return b.raw(f.tail).str();
}

std::string sample_payload(bool big_endian, const Sample& f) {
  Bytes b(big_endian);
  b.u32(f.wave_data_start).u32(f.length).u32(f.rate).u32(f.depth).u32(f.channels).u32(f.channels2);
  b.raw(fit(f.reserved0, 4)).raw(fit(f.type, 4)).u32(f.declared_size).u32(f.compressed).raw(fit(f.reserved1, 40));
  b.raw(fit(f.path, 256));
  // Without a file name the payload ends at 336 bytes plus the tail; with the default field width
  // it reaches 592.
  if (f.file_name) b.raw(fit(*f.file_name, f.file_name_field));
  return b.raw(f.tail).str();
}

std::string parameters_payload(bool big_endian, const Parameters& f) {
  Bytes b(big_endian);
  b.u32(f.old_pairs.size());
  // The old list stores all ids first and all values after them, hence two loops; the new list
  // below alternates id and value.
  for (const auto& [id, value] : f.old_pairs) b.u8(id);
  for (const auto& [id, value] : f.old_pairs) b.u16(value);
  if (f.new_pairs) {
    b.u32(f.new_pairs->size());
    for (const auto& [id, value] : *f.new_pairs) b.u16(id).u16(value);
  }
  return b.raw(f.tail).str();
}

}  // namespace exs24test
