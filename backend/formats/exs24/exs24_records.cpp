// The record readers: each block's payload into its typed record, in the
// block's own byte order, keeping every byte it does not interpret.
#include <algorithm>
#include <cstdio>

#include "common/errors.hpp"
#include "formats/exs24/exs24_binary.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_plist.hpp"

namespace qm::formats::exs24 {

namespace {

// Highest count accepted for the one-byte-ID parameter list. Exactly 100000 passes; 100001 raises
// EXS24FormatError before any read is sized from it.
constexpr std::int64_t MAX_OLD_PARAMETERS = 100000;
// The part of a sample record that is read unconditionally: 80 bytes of numbers, type and reserved
// bytes, then the 256-byte path. The static_assert in parse_sample ties it to that sum.
constexpr std::int64_t SAMPLE_FIXED_SIZE = 336;
constexpr std::int64_t SAMPLE_NAME_SIZE = 256;

// Hexadecimal digits without a prefix: 255 gives "FF". The cast matches what %llX expects, and a
// 64-bit value needs at most 16 digits, so the buffer cannot overflow.
std::string upper_hex(std::int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

// An ID outside the table still gets a readable, distinct name: 300, if it is not listed, becomes
// "unknown_0x12C".
std::string parameter_name(std::int64_t id) {
  auto it = PARAMETER_NAMES.find(id);
  return it != PARAMETER_NAMES.end() ? std::string(it->second) : "unknown_0x" + upper_hex(id);
}

// Unlike parameter_name, the fallback shows the value in decimal, so an unlisted 300 reads
// "unknown(300)" and the number is not lost.
std::string table_name(const std::map<std::int64_t, std::string_view>& table, std::int64_t value) {
  auto it = table.find(value);
  return it != table.end() ? std::string(it->second) : "unknown(" + std::to_string(value) + ")";
}

// Stored order, never swapped: ASCII, with U+FFFD for every byte from 0x80.
std::string sample_type_text(std::string_view raw) {
  // The result can be longer than the input, since U+FFFD takes three bytes in UTF-8: four raw
  // bytes may become twelve.
  std::string out;
  // The loop variable must be unsigned. Where char is signed, a byte such as 0x90 would be
  // negative, pass the test below and be copied raw into the text.
  for (unsigned char b : raw) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// Keeps the 16-bit word both as stored and as i16_from_u16 reads it, so no reader has to convert
// it again. The offset is that of the value within the block's payload, not that of the ID.
ParameterEntry make_entry(std::int64_t id, std::int64_t stored, const char* section, std::int64_t offset) {
  return ParameterEntry{id, i16_from_u16(stored), stored, section, offset, parameter_name(id)};
}

}  // namespace

// Reads ten consecutive 32-bit words, 40 bytes. The first five have fields of their own, the other
// five go to unknown_counts, and whatever follows becomes the tail.
EXSInstrument parse_instrument(const EXSBlock& block) {
  Cursor cursor(block.payload.view(), block.big_endian);
  std::array<std::int64_t, 10> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = cursor.u32("instrument u32[" + std::to_string(i) + "]");
  }
  EXSInstrument out;
  out.block_index = block.index;
  out.name = block.name;
  out.unknown0 = values[0];
  out.zone_count = values[1];
  out.group_count = values[2];
  out.sample_count = values[3];
  out.parameter_count = values[4];
  // Copies values[5] to values[9], so unknown_counts must have room for five elements.
  std::copy(values.begin() + 5, values.end(), out.unknown_counts.begin());
  out.tail = cursor.tail();
  return out;
}

// The order of the reads is the record's layout: the cursor moves on with each one, so a line
// moved, added or resized shifts every field after it. The fixed part adds up to 96 bytes, and the
// rest goes to the tail.
EXSZone parse_zone(const EXSBlock& block) {
  Cursor c(block.payload.view(), block.big_endian);
  EXSZone z;
  // Room for the five reserved pieces put below.
  z.reserved.reserve(5);
  z.block_index = block.index;
  z.name = block.name;
  z.options_raw = c.u8("zone options");
  z.root_key = c.u8("root key");
  z.fine_tune = c.i8("fine tune");
  z.pan = c.i8("pan");
  z.volume_adjust_db = c.i8("volume adjust");
  z.volume_scale = c.u8("volume scale");
  z.key_low = c.u8("key low");
  z.key_high = c.u8("key high");
  z.reserved.put("key", c.read(1, "key reserved"));
  z.velocity_low = c.u8("velocity low");
  z.velocity_high = c.u8("velocity high");
  z.reserved.put("velocity", c.read(1, "velocity reserved"));
  z.sample_start = c.u32("sample start");
  z.sample_end = c.u32("sample end");
  z.loop_start = c.u32("loop start");
  z.loop_end = c.u32("loop end");
  z.loop_crossfade = c.u32("loop crossfade");
  z.loop_tune_raw = c.u8("loop tune");
  z.loop_options_raw = c.u8("loop options");
  z.loop_direction = c.u8("loop direction");
  z.reserved.put("main", c.read(42, "zone reserved main"));
  z.flex_options = c.u8("flex options");
  z.flex_speed = c.u8("flex speed");
  z.tail_tune_raw = c.u8("tail tune");
  z.coarse_tune = c.i8("coarse tune");
  z.reserved.put("output_prefix", c.read(1, "output reserved prefix"));
  // Held back in a local because the byte counts as an output only if bit 0x40 of the options is
  // set, which is tested further down.
  const std::int64_t output = c.u8("output");
  z.reserved.put("output_suffix", c.read(5, "output reserved suffix"));
  z.group_index = c.u32("group index");
  z.sample_index = c.u32("sample index");
  z.tail = c.tail();

  const std::int64_t options = z.options_raw;
  z.one_shot = (options & 0x01) != 0;
  // This flag is inverted: a set bit turns pitch off. Options of 0x0A therefore give pitch_enabled
  // false and velocity_range_enabled true.
  z.pitch_enabled = (options & 0x02) == 0;
  z.reverse = (options & 0x04) != 0;
  z.velocity_range_enabled = (options & 0x08) != 0;
  z.output_enabled = (options & 0x40) != 0;
  // With the bit clear, z.output keeps its default, so a reader can tell no output from output 0
  // only through output_enabled or that default.
  if (z.output_enabled) z.output = output;
  z.loop_enabled = (z.loop_options_raw & 0x01) != 0;
  z.loop_equal_power = (z.loop_options_raw & 0x02) != 0;
  z.loop_play_to_end_on_release = (z.loop_options_raw & 0x04) != 0;
  return z;
}

// As in parse_zone, the read order is the layout. The fixed part takes 76 bytes; a 16-byte
// extension may follow, and the option bits are decoded once all reads are done.
EXSGroup parse_group(const EXSBlock& block) {
  Cursor c(block.payload.view(), block.big_endian);
  EXSGroup g;
  g.reserved.reserve(8);
  g.block_index = block.index;
  g.name = block.name;
  g.volume_db = c.i8("group volume");
  g.pan = c.i8("group pan");
  g.polyphony = c.u8("group polyphony");
  g.options_raw = c.u8("group options");
  g.exclusive_group = c.u8("exclusive group");
  g.velocity_low = c.u8("group velocity low");
  g.velocity_high = c.u8("group velocity high");
  g.sample_select_random_offset = c.u8("random selection offset");
  g.reserved.put("r0", c.read(8, "group reserved 0"));
  g.release_trigger_time = c.u16("release trigger time");
  g.reserved.put("r1", c.read(14, "group reserved 1"));
  // Both crossfades are stored with a bias of 128: a byte of 128 means 0, 0 means -128 and 255
  // means 127.
  g.velocity_crossfade = c.u8("velocity crossfade") - 128;
  g.velocity_crossfade_type = c.u8("velocity crossfade type");
  g.key_crossfade_type = c.u8("key crossfade type");
  g.key_crossfade = c.u8("key crossfade") - 128;
  g.reserved.put("r2", c.read(2, "group reserved 2"));
  g.tempo_low = c.u8("tempo low");
  g.tempo_high = c.u8("tempo high");
  g.reserved.put("r3", c.read(1, "group reserved 3"));
  g.cutoff_offset_raw = c.u8("cutoff offset");
  g.reserved.put("r4", c.read(1, "group reserved 4"));
  g.resonance_offset_raw = c.u8("resonance offset");
  g.reserved.put("r5", c.read(12, "group reserved 5"));
  g.env1_attack_offset = c.u32("env1 attack offset");
  g.env1_decay_offset = c.u32("env1 decay offset");
  g.env1_sustain_offset = c.u32("env1 sustain offset");
  g.env1_release_offset = c.u32("env1 release offset");
  g.reserved.put("r6", c.read(1, "group reserved 6"));
  g.release_trigger = c.u8("release trigger") > 0;
  g.output = c.u8("group output");
  g.enable_by_note_value = c.u8("enable-by note value");

  // Three cases. Nothing left: r7 is recorded as empty. At least 16 bytes: the extension is read,
  // 4 + 4 + 8 bytes. Between 1 and 15: no r7 entry is made, the extension fields keep their
  // defaults and the bytes go to the tail.
  const std::int64_t extra = c.remaining();
  if (extra == 0) {
    g.reserved.put("r7", std::string());
  } else if (extra >= 16) {
    g.reserved.put("r7", c.read(4, "group extension reserved"));
    const std::int64_t position = c.u32("round-robin position");
    // All bits set stands for no position, so the field keeps its default instead of holding
    // 4294967295.
    if (position != 0xFFFFFFFFLL) g.round_robin_position = position;
    g.enable_by_type = c.u8("enable-by type");
    g.enable_by_control_value = c.u8("enable-by control value");
    g.enable_by_control_low = c.u8("enable-by control low");
    g.enable_by_control_high = c.u8("enable-by control high");
    g.start_note = c.u8("enable-by start note");
    g.end_note = c.u8("enable-by end note");
    g.midi_channel = c.u8("enable-by MIDI channel");
    g.articulation_value = c.u8("enable-by articulation");
  }
  g.tail = c.tail();

  // Options of 0x90, for example, set muted and fixed_sample_select but leave
  // release_trigger_decay off.
  g.muted = (g.options_raw & 0x10) != 0;
  g.release_trigger_decay = (g.options_raw & 0x40) != 0;
  g.fixed_sample_select = (g.options_raw & 0x80) != 0;
  return g;
}

// The two reserved stretches, 4 and 40 bytes, are only viewed while reading and joined into one
// 44-byte string at the end. The views rely on the block's payload staying alive during the call.
EXSSample parse_sample(const EXSBlock& block) {
  Cursor c(block.payload.view(), block.big_endian);
  EXSSample s;
  s.block_index = block.index;
  s.name = block.name;
  s.wave_data_start = c.u32("wave data start");
  s.length_frames = c.u32("sample length");
  s.sample_rate = c.u32("sample rate");
  s.bit_depth = c.u32("bit depth");
  s.channels = c.u32("channels");
  s.channels_secondary = c.u32("secondary channels");
  const std::string_view reserved0 = c.read_view(4, "sample reserved 0");
  s.sample_type = sample_type_text(c.read_view(4, "sample type"));
  s.declared_size = c.u32("sample declared size");
  s.compressed = c.u32("compressed flag") != 0;
  const std::string_view reserved1 = c.read_view(40, "sample reserved 1");
  s.file_path = c.fixed_text(256, "sample path");
  s.file_name = block.name;
  // The file name field is optional and may be cut short: with 100 bytes left, 100 are read rather
  // than 256. If it is absent or empty, the block's own name set above stands.
  if (c.remaining() > 0) {
    std::string name = c.fixed_text(std::min(SAMPLE_NAME_SIZE, c.remaining()), "sample filename");
    if (!name.empty()) s.file_name = std::move(name);
  }
  s.tail = c.tail();
  s.reserved.reserve(reserved0.size() + reserved1.size());
  s.reserved.append(reserved0).append(reserved1);
  static_assert(SAMPLE_FIXED_SIZE == 80 + 256);
  return s;
}

// Does not let a decoding failure escape: the caller gets either the decoded value or a dictionary
// with the block's type, name and raw bytes in hex. A plist_error key appears only if a marker was
// found and decoding failed.
PlistValue parse_plist(const EXSBlock& block) {
  const std::string_view payload = block.payload.view();
  const auto start = payload.find("bplist00");
  PlistDict fallback;
  fallback.emplace_back("block_type", PlistValue(block.block_type));
  fallback.emplace_back("name", PlistValue(block.name));
  if (start == std::string_view::npos) {
    fallback.emplace_back("raw_hex", PlistValue(hex_text(payload)));
    return fallback;
  }
  try {
    // The marker may sit anywhere in the payload. The document is cut to begin there, so bytes
    // before it do not reach the decoder.
    return decode_bplist(payload.substr(start));
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first. It gives a
    // fixed text because what() differs between standard libraries.
    fallback.emplace_back("plist_error", PlistValue(std::string("out of memory")));
  } catch (const std::exception& e) {
    fallback.emplace_back("plist_error", PlistValue(std::string(e.what())));
  }
  fallback.emplace_back("raw_hex", PlistValue(hex_text(payload)));
  return fallback;
}

// The old section is a count n, n one-byte IDs, then n two-byte values; an optional new section is
// a count and that many ID and value pairs of two bytes each. With n = 3 the IDs are at offsets 4
// to 6 and the values start at 7.
EXSParameters parse_parameters(const EXSBlock& block) {
  const std::string_view payload = block.payload.view();
  Cursor c(payload, block.big_endian);
  EXSParameters p;
  p.block_index = block.index;
  p.name = block.name;
  const std::int64_t n = c.u32("old parameter count");
  if (n > MAX_OLD_PARAMETERS) throw EXS24FormatError("Unreasonable old parameter count: " + std::to_string(n));
  p.old_count = n;
  const std::string_view ids = c.read_view(n, "old parameter IDs");
  // Taken before the values are read, so that entry offsets count from the payload's start: with n
  // = 3 the third value is at 7 + 2 * 2 = 11.
  const std::int64_t values_at = c.pos();
  const std::string_view values = c.read_view(2 * n, "old parameter values");
  for (std::int64_t i = 0; i < n; ++i) {
    const auto id = static_cast<unsigned char>(ids[static_cast<std::size_t>(i)]);
    // ID 0 marks an unused place. Its value is skipped too, because IDs and values are paired by
    // i.
    if (id == 0) continue;
    Cursor value(values, block.big_endian, 2 * i);
    p.entries.put(id, make_entry(id, value.u16("old parameter values"), "old", values_at + 2 * i));
  }
  // Fewer than four bytes cannot hold a count, so they go to the tail and new_count stays unset.
  if (c.remaining() >= 4) {
    const std::int64_t count_at = c.pos();
    const std::int64_t m = c.u32("new parameter count");
    // 4 * m stays far below the int64 limit for any 32-bit count.
    if (4 * m <= c.remaining()) {
      p.new_count = m;
      for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t id = c.u16("new parameter id[" + std::to_string(i) + "]");
        // Taken between the two reads, so the offset points at the value and not at its ID.
        const std::int64_t at = c.pos();
        const std::int64_t stored = c.u16("new parameter value[" + std::to_string(i) + "]");
        // The test comes after the value has been read; skipping earlier would leave the cursor in
        // the middle of a pair.
        if (id != 0) p.entries.put(id, make_entry(id, stored, "new", at));
      }
    } else {
      // The count does not fit: no new section, and its bytes start the tail.
      c = Cursor(payload, block.big_endian, count_at);
    }
  }
  p.tail = c.tail();
  return p;
}

// Builds one record per slot whose source and destination parameters are both present. Null
// parameters give an empty list.
std::vector<EXSModulation> parse_modulations(const EXSParameters* parameters) {
  std::vector<EXSModulation> out;
  if (parameters == nullptr) return out;
  const auto value = [&](std::int64_t id) -> std::optional<std::int64_t> { return parameters->get(id); };
  for (std::size_t s = 0; s < MODULATION_SLOT_IDS.size(); ++s) {
    const auto& ids = MODULATION_SLOT_IDS[s];
    const auto source = value(ids.source);
    const auto destination = value(ids.destination);
    if (!source || !destination) continue;
    EXSModulation m;
    // Numbered from the slot's place in the table, not from the output: if only the first and
    // third slots are filled, they are numbered 1 and 3.
    m.slot = static_cast<std::int64_t>(s) + 1;
    m.source = *source;
    m.destination = *destination;
    // An absent via stays empty, whereas absent amounts and flags below are read as 0 and false.
    m.via = value(ids.via);
    m.amount_low = value(ids.low).value_or(0);
    m.amount_high = value(ids.high).value_or(0);
    m.source_inverted = value(ids.source_invert).value_or(0) != 0;
    m.via_inverted = value(ids.via_invert).value_or(0) != 0;
    m.bypassed = value(ids.bypass).value_or(0) != 0;
    m.source_name = table_name(MOD_SOURCE_NAMES, m.source);
    m.destination_name = table_name(MOD_DESTINATION_NAMES, m.destination);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace qm::formats::exs24
