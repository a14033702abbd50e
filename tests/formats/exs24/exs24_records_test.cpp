/*
 * Feeds the exs24 record readers with blocks built in memory and compares the parsed fields with
 * the values that went in, many of them in both byte orders. A builder struct becomes payload
 * bytes, make_block wraps them in a header and sends them through parse_header, and the reader
 * gets the resulting block. error_of turns a thrown error into text, and expect_truncations uses
 * it to cut a payload at every length below its fixed size. parse_modulations differs in that it
 * works on parsed parameters, not on a block. A seeded random run closes the set.
 */
#include <gtest/gtest.h>

#include <random>

#include "exs24_builder.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_parser.hpp"

namespace exs = qm::formats::exs24;
using exs24test::Header;

namespace {

// The type is only written into the header: the readers are called directly, and
// expect_truncations passes type 0 to all of them. The returned block outlives the local buffer
// pointer, so its views must share ownership of the buffer.
exs::EXSBlock make_block(bool big, std::uint8_t type, const std::string& payload, std::uint32_t index = 3,
                         const std::string& name = "Block") {
  Header h;
  h.big_endian = big;
  h.raw_type = type;
  h.index = index;
  h.name = name;
  auto data = std::make_shared<const std::string>(exs24test::block(h, payload));
  return exs::parse_header(data, 0).first;
}

template <class F>
std::string error_of(F&& f) {
  // The prefix records which exception class was caught, so a right text from the wrong class
  // still fails. Other exceptions pass through, and "none" means that f returned normally.
  try {
    f();
  } catch (const exs::EXS24TruncatedError& e) {
    return std::string("truncated: ") + e.what();
  } catch (const exs::EXS24FormatError& e) {
    return std::string("format: ") + e.what();
  }
  return "none";
}

// One payload field as its reader consumes it; label is the wording that the reader puts in its
// error.
struct Field {
  std::int64_t offset;
  std::int64_t width;
  std::string label;
};

// Every cut of a payload below its fixed size fails on the first field that
// does not fit, with the cursor's message.
template <class Reader>
void expect_truncations(const std::string& payload, std::int64_t fixed, const std::vector<Field>& layout,
                        Reader reader) {
  // layout has to list the fields in reading order, without gaps, up to fixed. Then each shorter
  // length has a first field that does not fit, and the bytes before it are all present, so the
  // remaining count cannot be negative.
  for (bool big : {true, false}) {
    for (std::int64_t len = 0; len < fixed; ++len) {
      const auto block = make_block(big, 0, payload.substr(0, static_cast<std::size_t>(len)));
      const Field* first = nullptr;
      for (const auto& f : layout) {
        // With 50 bytes of a zone the fields below offset 35 fit, and the next one needs 35 + 42 =
        // 77, so 50 - 35 = 15 bytes are reported as left.
        if (f.offset + f.width > len) {
          first = &f;
          break;
        }
      }
      ASSERT_NE(first, nullptr) << len;
      EXPECT_EQ(error_of([&] { reader(block); }), "truncated: Truncated " + first->label + ": need " +
                                                      std::to_string(first->width) + " bytes at offset " +
                                                      std::to_string(first->offset) + ", only " +
                                                      std::to_string(len - first->offset) + " remain")
          << len;
    }
  }
}

}  // namespace

TEST(Exs24Records, InstrumentCountsAndTail) {
  for (bool big : {true, false}) {
    exs24test::Instrument f;
    // Ten different numbers, from 5 and 1005 up to 9005, make a swap of two fields visible.
    for (std::uint32_t i = 0; i < 10; ++i) f.values[i] = 1000 * i + 5;
    f.tail = "TAIL";
    const auto rec = exs::parse_instrument(make_block(big, 0, exs24test::instrument_payload(big, f), 9, "Keys"));
    EXPECT_EQ(rec.block_index, 9);
    EXPECT_EQ(rec.name, "Keys");
    EXPECT_EQ(rec.unknown0, 5);
    EXPECT_EQ(rec.zone_count, 1005);
    EXPECT_EQ(rec.group_count, 2005);
    EXPECT_EQ(rec.sample_count, 3005);
    EXPECT_EQ(rec.parameter_count, 4005);
    EXPECT_EQ(rec.unknown_counts, (std::array<std::int64_t, 5>{5005, 6005, 7005, 8005, 9005}));
    EXPECT_EQ(rec.tail, "TAIL");
    f.tail.clear();
    EXPECT_EQ(exs::parse_instrument(make_block(big, 0, exs24test::instrument_payload(big, f))).tail, "");
  }
  std::vector<Field> layout;
  for (int i = 0; i < 10; ++i) layout.push_back({4 * i, 4, "instrument u32[" + std::to_string(i) + "]"});
  expect_truncations(std::string(40, '\0'), 40, layout, exs::parse_instrument);
}

TEST(Exs24Records, ZoneFlagsAndSignedFields) {
  struct Case {
    std::uint8_t options, output;
    bool pitch, one_shot, reverse, velocity, output_enabled;
    std::optional<std::int64_t> output_value;
  };
  // Bit 0x02 works in reverse: pitch is enabled while it is clear. 0x0D sets bits 0x01, 0x04 and
  // 0x08 and with them one shot, reverse and velocity range. The output byte counts only when 0x40
  // is set; then even 0 is a real output, while without it a stored 3 or 7 gives nullopt.
  const std::vector<Case> cases = {
      {0x00, 3, true, false, false, false, false, std::nullopt},
      {0x02, 0, false, false, false, false, false, std::nullopt},
      {0xFF, 9, false, true, true, true, true, 9},
      {0x40, 3, true, false, false, false, true, 3},
      {0x40, 0, true, false, false, false, true, 0},
      {0x0D, 7, true, true, true, true, false, std::nullopt},
  };
  for (bool big : {true, false}) {
    for (const auto& c : cases) {
      exs24test::Zone f;
      f.options = c.options;
      f.output = c.output;
      const auto z = exs::parse_zone(make_block(big, 1, exs24test::zone_payload(big, f)));
      EXPECT_EQ(z.options_raw, c.options);
      EXPECT_EQ(z.pitch_enabled, c.pitch) << int(c.options);
      EXPECT_EQ(z.one_shot, c.one_shot);
      EXPECT_EQ(z.reverse, c.reverse);
      EXPECT_EQ(z.velocity_range_enabled, c.velocity);
      EXPECT_EQ(z.output_enabled, c.output_enabled);
      EXPECT_EQ(z.output, c.output_value);
    }
    struct Loop {
      std::uint8_t raw;
      bool enabled, equal_power, to_end;
    };
    // 0x05 turns on the loop and playing to the end, 0x02 equal power. 0xF8 sets just the upper
    // five bits, which must not affect any of the three.
    for (const auto& l :
         std::vector<Loop>{{0x05, true, false, true}, {0xF8, false, false, false}, {0x02, false, true, false}}) {
      exs24test::Zone f;
      f.loop_options = l.raw;
      const auto z = exs::parse_zone(make_block(big, 1, exs24test::zone_payload(big, f)));
      EXPECT_EQ(z.loop_options_raw, l.raw);
      EXPECT_EQ(z.loop_enabled, l.enabled);
      EXPECT_EQ(z.loop_equal_power, l.equal_power);
      EXPECT_EQ(z.loop_play_to_end_on_release, l.to_end);
    }
    exs24test::Zone f;
    // Fine and coarse tune, volume and pan are two's complement bytes: 0xF4 is 244 - 256 = -12 and
    // 0xC0 is 192 - 256 = -64. Loop tune and tail tune are kept raw and unsigned, so 0xFF is 255
    // there.
    f.fine_tune = 0xFF;
    f.coarse_tune = 0x80;
    f.volume_adjust = 0xF4;
    f.loop_tune = 0xFF;
    f.tail_tune = 0xFE;
    f.pan = 0xC0;
    // Indexes and loop positions are unsigned 32-bit values held in 64 bits, so all ones is
    // 4294967295 and not -1.
    f.group_index = 0xFFFFFFFF;
    f.sample_index = 0x01020304;
    f.loop_end = 0x80000000;
    f.tail = std::string(12, 't');
    const auto z = exs::parse_zone(make_block(big, 1, exs24test::zone_payload(big, f)));
    EXPECT_EQ(z.fine_tune, -1);
    EXPECT_EQ(z.coarse_tune, -128);
    EXPECT_EQ(z.volume_adjust_db, -12);
    EXPECT_EQ(z.loop_tune_raw, 255);
    EXPECT_EQ(z.tail_tune_raw, 254);
    EXPECT_EQ(z.pan, -64);
    EXPECT_EQ(z.group_index, 4294967295LL);
    EXPECT_EQ(z.sample_index, 0x01020304);
    EXPECT_EQ(z.loop_end, 2147483648LL);
    EXPECT_EQ(z.tail, std::string(12, 't'));
    // The reserved pieces are entered in payload order, from offsets 8, 11, 35, 81 and 83.
    EXPECT_EQ(z.reserved.keys(),
              (std::vector<std::string>{"key", "velocity", "main", "output_prefix", "output_suffix"}));
    EXPECT_EQ(z.reserved.at("main").size(), 42u);
    EXPECT_EQ(z.reserved.at("output_suffix").size(), 5u);
  }
}

TEST(Exs24Records, ZoneTruncationNamesTheFirstMissingField) {
  // The offsets run on without gaps to 92 + 4 = 96, the fixed size of a zone.
  const std::vector<Field> layout = {{0, 1, "zone options"},
                                     {1, 1, "root key"},
                                     {2, 1, "fine tune"},
                                     {3, 1, "pan"},
                                     {4, 1, "volume adjust"},
                                     {5, 1, "volume scale"},
                                     {6, 1, "key low"},
                                     {7, 1, "key high"},
                                     {8, 1, "key reserved"},
                                     {9, 1, "velocity low"},
                                     {10, 1, "velocity high"},
                                     {11, 1, "velocity reserved"},
                                     {12, 4, "sample start"},
                                     {16, 4, "sample end"},
                                     {20, 4, "loop start"},
                                     {24, 4, "loop end"},
                                     {28, 4, "loop crossfade"},
                                     {32, 1, "loop tune"},
                                     {33, 1, "loop options"},
                                     {34, 1, "loop direction"},
                                     {35, 42, "zone reserved main"},
                                     {77, 1, "flex options"},
                                     {78, 1, "flex speed"},
                                     {79, 1, "tail tune"},
                                     {80, 1, "coarse tune"},
                                     {81, 1, "output reserved prefix"},
                                     {82, 1, "output"},
                                     {83, 5, "output reserved suffix"},
                                     {88, 4, "group index"},
                                     {92, 4, "sample index"}};
  expect_truncations(exs24test::zone_payload(true, {}), 96, layout, exs::parse_zone);
  EXPECT_EQ(error_of([] { exs::parse_zone(make_block(true, 1, std::string(50, '\0'))); }),
            "truncated: Truncated zone reserved main: need 42 bytes at offset 35, only 15 remain");
}

TEST(Exs24Records, GroupBaseExtensionAndTail) {
  // The extension is taken whole or not at all: it needs 16 bytes after the base. With 4 or 15
  // extra bytes they all go to the tail and r7 is missing, which leaves seven reserved entries.
  // With no extra bytes r7 is present but empty, and with 20 the last four form the tail.
  struct Case {
    std::size_t extra;  // bytes after the 76-byte base
    bool extension_read;
    std::size_t reserved_entries;
    std::size_t tail;
  };
  for (bool big : {true, false}) {
    for (const auto& c : std::vector<Case>{
             {0, false, 8, 0}, {4, false, 7, 4}, {15, false, 7, 15}, {16, true, 8, 0}, {20, true, 8, 4}}) {
      exs24test::Group f;
      f.extension = false;
      std::string payload = exs24test::group_payload(big, f);
      ASSERT_EQ(payload.size(), 76u);
      exs24test::Group ext;
      // 0 is a genuine round robin position, as opposed to 0xFFFFFFFF, which stands for none and
      // is read as nullopt.
      ext.round_robin = 0;
      ext.enable_by_type = 5;
      ext.control_high = 100;
      ext.end_note = 90;
      ext.midi_channel = 3;
      ext.r7 = "abcd";
      // ext supplies only its bytes past 76, while the base stays that of f. With wxyz added there
      // are 20 bytes to cut from.
      const std::string extension = exs24test::group_payload(big, ext).substr(76);
      std::string extra = extension + "wxyz";
      payload += extra.substr(0, c.extra);
      const auto g = exs::parse_group(make_block(big, 2, payload));
      EXPECT_EQ(g.reserved.size(), c.reserved_entries) << c.extra;
      EXPECT_EQ(g.tail.size(), c.tail) << c.extra;
      if (c.extension_read) {
        EXPECT_EQ(g.round_robin_position, 0);
        EXPECT_EQ(g.enable_by_type, exs::EnableByType::MIDI_CHANNEL);
        EXPECT_EQ(g.enable_by_control_high, 100);
        EXPECT_EQ(g.end_note, 90);
        EXPECT_EQ(g.midi_channel, 3);
        EXPECT_EQ(g.reserved.at("r7"), "abcd");
      } else {
        EXPECT_EQ(g.round_robin_position, std::nullopt);
        // Without the extension these fields keep their defaults: type 0 and upper limits of 127.
        EXPECT_EQ(g.enable_by_type, 0);
        EXPECT_EQ(g.enable_by_control_high, 127);
        EXPECT_EQ(g.end_note, 127);
        EXPECT_EQ(g.reserved.contains("r7"), c.extra == 0);
        if (c.extra == 0) {
          EXPECT_EQ(g.reserved.at("r7"), "");
        }
        EXPECT_EQ(g.tail, payload.substr(76));
      }
    }
  }
}

TEST(Exs24Records, GroupValues) {
  for (bool big : {true, false}) {
    exs24test::Group f;
    f.volume = 0xFA;
    f.polyphony = 0xFF;
    // 0x50 is 0x40 + 0x10, the two bits behind muted and release_trigger_decay. Neither it nor
    // 0x2F below turns on fixed_sample_select.
    f.options = 0x50;
    // Crossfades are stored with 128 added: 0 reads as -128, 128 as 0 and 255 as 127.
    f.velocity_crossfade = 0;
    f.key_crossfade = 255;
    f.release_trigger = 2;
    f.release_trigger_time = 0x0100;
    f.enable_by_type = 9;
    f.round_robin = 0xFFFFFFFF;
    f.output = 4;
    const auto g = exs::parse_group(make_block(big, 2, exs24test::group_payload(big, f)));
    EXPECT_EQ(g.volume_db, -6);
    EXPECT_EQ(g.polyphony, 255);
    EXPECT_TRUE(g.muted);
    EXPECT_TRUE(g.release_trigger_decay);
    EXPECT_FALSE(g.fixed_sample_select);
    EXPECT_EQ(g.velocity_crossfade, -128);
    EXPECT_EQ(g.key_crossfade, 127);
    EXPECT_TRUE(g.release_trigger);
    EXPECT_EQ(g.release_trigger_time, 256);
    EXPECT_EQ(g.enable_by_type, 9);
    EXPECT_EQ(g.round_robin_position, std::nullopt);
    EXPECT_EQ(g.output, 4);
    f.options = 0x2F;
    f.velocity_crossfade = 128;
    f.release_trigger = 0;
    const auto h = exs::parse_group(make_block(big, 2, exs24test::group_payload(big, f)));
    EXPECT_FALSE(h.muted || h.release_trigger_decay || h.fixed_sample_select);
    EXPECT_EQ(h.velocity_crossfade, 0);
    EXPECT_FALSE(h.release_trigger);
  }
  // The same stored bytes 01 00 read in each block's order.
  std::string payload = exs24test::group_payload(true, {});
  // The two-byte time sits at offset 16. Big-endian order gives 1 * 256 + 0 = 256, little-endian
  // order 1 + 0 * 256 = 1.
  payload[16] = 1;
  payload[17] = 0;
  EXPECT_EQ(exs::parse_group(make_block(true, 2, payload)).release_trigger_time, 256);
  EXPECT_EQ(exs::parse_group(make_block(false, 2, payload)).release_trigger_time, 1);

  // Like the zone layout this one has no gaps. It ends at 75 + 1 = 76, so the optional extension
  // plays no part in the truncation check.
  const std::vector<Field> layout = {{0, 1, "group volume"},
                                     {1, 1, "group pan"},
                                     {2, 1, "group polyphony"},
                                     {3, 1, "group options"},
                                     {4, 1, "exclusive group"},
                                     {5, 1, "group velocity low"},
                                     {6, 1, "group velocity high"},
                                     {7, 1, "random selection offset"},
                                     {8, 8, "group reserved 0"},
                                     {16, 2, "release trigger time"},
                                     {18, 14, "group reserved 1"},
                                     {32, 1, "velocity crossfade"},
                                     {33, 1, "velocity crossfade type"},
                                     {34, 1, "key crossfade type"},
                                     {35, 1, "key crossfade"},
                                     {36, 2, "group reserved 2"},
                                     {38, 1, "tempo low"},
                                     {39, 1, "tempo high"},
                                     {40, 1, "group reserved 3"},
                                     {41, 1, "cutoff offset"},
                                     {42, 1, "group reserved 4"},
                                     {43, 1, "resonance offset"},
                                     {44, 12, "group reserved 5"},
                                     {56, 4, "env1 attack offset"},
                                     {60, 4, "env1 decay offset"},
                                     {64, 4, "env1 sustain offset"},
                                     {68, 4, "env1 release offset"},
                                     {72, 1, "group reserved 6"},
                                     {73, 1, "release trigger"},
                                     {74, 1, "group output"},
                                     {75, 1, "enable-by note value"}};
  expect_truncations(exs24test::group_payload(true, {}), 76, layout, exs::parse_group);
}

TEST(Exs24Records, SampleFieldsAndFileName) {
  for (bool big : {true, false}) {
    exs24test::Sample f;
    f.rate = 48000;
    f.depth = 24;
    f.channels = 2;
    f.channels2 = 2;
    f.length = 123456;
    // Only the top bit is set: a reader that took the flag as signed and asked for a value above 0
    // would miss it.
    f.compressed = 0x80000000;
    // 0xC9 opens a two-byte UTF-8 sequence, but V cannot continue it. The byte is therefore
    // replaced by U+FFFD, which takes three bytes, so the text grows from 4 to 6 bytes with its
    // final zero byte kept.
    f.type = std::string("W\xC9V\0", 4);
    f.path = "Macintosh HD:Samples:";
    f.reserved0 = "RES0";
    f.reserved1 = std::string(40, 'r');
    // 336 bytes: the header name stands in.
    auto s = exs::parse_sample(make_block(big, 3, exs24test::sample_payload(big, f), 2, "Kick"));
    EXPECT_EQ(s.file_name, "Kick");
    EXPECT_EQ(s.tail, "");
    EXPECT_EQ(s.sample_rate, 48000);
    EXPECT_EQ(s.bit_depth, 24);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.length_frames, 123456);
    EXPECT_TRUE(s.compressed);
    EXPECT_EQ(s.sample_type, std::string("W\xEF\xBF\xBDV\0", 6));
    EXPECT_EQ(s.file_path, "Macintosh HD:Samples:");
    // The two reserved pieces, 4 and 40 bytes long, are joined in payload order into one string.
    EXPECT_EQ(s.reserved, "RES0" + std::string(40, 'r'));
    EXPECT_EQ(s.resolved_path, std::nullopt);
    // 400 bytes: the name from the last 64.
    f.file_name = "kick.wav";
    // The 336 fixed bytes and a 64-byte field make the 400, and the stored name now wins over Kick
    // from the header.
    f.file_name_field = 64;
    s = exs::parse_sample(make_block(big, 3, exs24test::sample_payload(big, f), 2, "Kick"));
    EXPECT_EQ(s.file_name, "kick.wav");
    EXPECT_EQ(s.tail, "");
    // 1624 bytes: 256-byte name and a 1032-byte tail.
    f.file_name_field = 256;
    f.tail = std::string(1032, 'T');
    f.compressed = 0;
    s = exs::parse_sample(make_block(big, 3, exs24test::sample_payload(big, f)));
    EXPECT_EQ(s.file_name, "kick.wav");
    EXPECT_EQ(s.tail.size(), 1032u);
    EXPECT_FALSE(s.compressed);
    // A name field that starts with a zero byte keeps the header name.
    f.file_name = std::string("\0x.wav", 6);
    f.tail.clear();
    s = exs::parse_sample(make_block(big, 3, exs24test::sample_payload(big, f), 0, "Hat"));
    EXPECT_EQ(s.file_name, "Hat");
  }
  // Zero bytes in the type are data and not an end mark, so four of them come back as a string of
  // length 4.
  exs24test::Sample zero;
  zero.type = std::string(4, '\0');
  EXPECT_EQ(exs::parse_sample(make_block(true, 3, exs24test::sample_payload(true, zero))).sample_type,
            std::string(4, '\0'));
  EXPECT_EQ(error_of([] { exs::parse_sample(make_block(true, 3, std::string(100, '\0'))); }),
            "truncated: Truncated sample path: need 256 bytes at offset 80, only 20 remain");
  // The fields end at 80 + 256 = 336; the file name after them is optional and so has no entry.
  const std::vector<Field> layout = {
      {0, 4, "wave data start"},    {4, 4, "sample length"},       {8, 4, "sample rate"},
      {12, 4, "bit depth"},         {16, 4, "channels"},           {20, 4, "secondary channels"},
      {24, 4, "sample reserved 0"}, {28, 4, "sample type"},        {32, 4, "sample declared size"},
      {36, 4, "compressed flag"},   {40, 40, "sample reserved 1"}, {80, 256, "sample path"}};
  expect_truncations(exs24test::sample_payload(true, {}), 336, layout, exs::parse_sample);
}

TEST(Exs24Records, ParameterSections) {
  for (bool big : {true, false}) {
    // Zero ids keep their value slots; a later id replaces an earlier one in place.
    exs24test::Parameters f;
    // The old section is a 4-byte count, one-byte ids, then two-byte values. Five entries take 4 +
    // 5 + 10 = 19 bytes, and the value of id 15, fourth in the list, is at 4 + 5 + 3 * 2 = 15.
    f.old_pairs = {{0, 1}, {0, 2}, {7, 0xFFFF}, {15, 0x8000}, {173, 5}};
    // The new section is a 4-byte count, here at 19, then pairs of a two-byte id and a two-byte
    // value from 23 on. The third pair, id 7, thus has its value at 23 + 2 * 4 + 2 = 33.
    f.new_pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 9}, {1000, 12}, {7, 3}};
    f.tail = "xy";
    const auto p = exs::parse_parameters(make_block(big, 4, exs24test::parameters_payload(big, f), 4, "P"));
    // The counts are those stored, with the entries of id 0 included, although such entries do not
    // reach the map.
    EXPECT_EQ(p.old_count, 5);
    EXPECT_EQ(p.new_count, 3);
    // Id 7 keeps its place at the front although the new section overwrote it, while 1000 is
    // appended.
    EXPECT_EQ(p.entries.keys(), (std::vector<std::int64_t>{7, 15, 173, 1000}));
    const auto& seven = p.entries.at(7);
    EXPECT_EQ(seven.section, "new");
    EXPECT_EQ(seven.value, 3);
    EXPECT_EQ(seven.name, "master_volume");
    EXPECT_EQ(seven.value_offset, 8 + 15 + 4 * 2 + 2);
    const auto& fifteen = p.entries.at(15);
    EXPECT_EQ(fifteen.unsigned_value, 32768);
    EXPECT_EQ(fifteen.value, -32768);
    EXPECT_EQ(fifteen.value_offset, 4 + 5 + 6);
    EXPECT_EQ(fifteen.name, "fine_tune");
    // An id without a known name gets unknown_ and the id in uppercase hex: 173 = 10 * 16 + 13 =
    // 0xAD.
    EXPECT_EQ(p.entries.at(173).name, "unknown_0xAD");
    EXPECT_EQ(p.entries.at(1000).name, "unknown_0x3E8");
    EXPECT_EQ(p.entries.at(1000).value_offset, 4 + 15 + 4 + 4 + 2);
    EXPECT_EQ(p.tail, "xy");
  }
  struct Case {
    std::string name;
    std::string after_old;  // bytes after the old values
    std::int64_t new_count;
    std::string tail;
  };
  // The new section is optional. When fewer than four bytes follow, or the count asks for more
  // pairs than there are bytes, nothing is consumed: new_count is 0 and the bytes, count included,
  // go to the tail. A count of zero is a valid section and is consumed. A count of one with its
  // pair uses eight bytes and leaves zz over.
  const std::vector<Case> cases = {
      {"no bytes", "", 0, ""},
      {"three stray bytes", "abc", 0, "abc"},
      {"a zero count", std::string(4, '\0'), 0, ""},
      {"a count of one without its pair", std::string("\0\0\0\x01", 4), 0, std::string("\0\0\0\x01", 4)},
      {"a pair and spare bytes", std::string("\0\0\0\x01\0\x05\0\x06zz", 10), 1, "zz"},
      {"a count of 2^32-1", std::string("\xFF\xFF\xFF\xFF", 4) + std::string(8, 'a'), 0,
       std::string("\xFF\xFF\xFF\xFF", 4) + std::string(8, 'a')},
  };
  for (const auto& c : cases) {
    exs24test::Parameters f;
    f.old_pairs = {{3, 1}};
    f.tail = c.after_old;
    const auto p = exs::parse_parameters(make_block(true, 4, exs24test::parameters_payload(true, f)));
    EXPECT_EQ(p.new_count, c.new_count) << c.name;
    EXPECT_EQ(p.tail, c.tail) << c.name;
  }
  const auto empty = exs::parse_parameters(make_block(true, 4, std::string(4, '\0')));
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.tail, "");

  struct Failure {
    std::string payload;
    std::string error;
  };
  // An old count of 100000 is still accepted and fails later for lack of ids, while 100001 is
  // refused outright. The 400000 bytes behind it would hold the 100001 + 200002 needed, so that
  // refusal cannot come from a shortage. A bad old section throws, unlike a bad new one, which
  // ends up in the tail.
  const std::vector<Failure> failures = {
      {"", "truncated: Truncated old parameter count: need 4 bytes at offset 0, only 0 remain"},
      {std::string("\0\x01\x86\xA0", 4) + "abc",
       "truncated: Truncated old parameter IDs: need 100000 bytes at offset 4, only 3 remain"},
      {std::string("\0\x01\x86\xA1", 4) + std::string(400000, '\0'),
       "format: Unreasonable old parameter count: 100001"},
      {std::string("\0\0\0\x02", 4) + "ab" + "c",
       "truncated: Truncated old parameter values: need 4 bytes at offset 6, only 1 remain"},
      {std::string("\xFF\xFF\xFF\xFF", 4), "format: Unreasonable old parameter count: 4294967295"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_of([&] { exs::parse_parameters(make_block(true, 4, f.payload)); }), f.error);
  }
}

TEST(Exs24Records, ModulationMatrix) {
  // A null pointer is accepted and means that there are no parameters at all.
  EXPECT_TRUE(exs::parse_modulations(nullptr).empty());
  // Negative values are stored as 16-bit two's complement: -3 becomes 65533 and reads back as -3.
  const auto u16 = [](std::int64_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); };
  exs24test::Parameters f;
  // In slots 1 and 3 the destination comes first, then source and via, from 173 and from 185,
  // which makes six ids per slot. Slot 2 would have its destination at 179 and gives no record
  // without it. Slot 11 does not continue this run: its destination is at 411.
  f.new_pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>{
      // slot 1: source velocity, destination pitch, via absent, bypass -1
      {173, 6},
      {174, u16(-3)},
      {176, u16(-20)},
      {177, 30},
      {233, 1},
      {244, u16(-1)},
      // slot 2: source present, destination absent -> skipped
      {180, u16(-1)},
      // slot 3: off/off still yields a record; unknown names
      {185, u16(-2)},
      {186, 5},
      {187, u16(-12)},
      {190, 0},
      // slot 11
      {411, 10},
      {412, u16(-1)},
      {417, 2}};
  const auto p = exs::parse_parameters(make_block(false, 4, exs24test::parameters_payload(false, f)));
  const auto mods = exs::parse_modulations(&p);
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].slot, 1);
  EXPECT_EQ(mods[0].source, -3);
  EXPECT_EQ(mods[0].source_name, "velocity");
  EXPECT_EQ(mods[0].destination_name, "pitch");
  EXPECT_EQ(mods[0].via, std::nullopt);
  EXPECT_EQ(mods[0].amount_low, -20);
  EXPECT_EQ(mods[0].amount_high, 30);
  EXPECT_TRUE(mods[0].source_inverted);
  EXPECT_FALSE(mods[0].via_inverted);
  EXPECT_TRUE(mods[0].bypassed);
  // Index and slot number part here, since slot 2 is skipped. Source 5 and destination -2 have no
  // name, so the number itself is put into the text.
  EXPECT_EQ(mods[1].slot, 3);
  EXPECT_EQ(mods[1].source_name, "unknown(5)");
  EXPECT_EQ(mods[1].destination_name, "unknown(-2)");
  EXPECT_EQ(mods[1].via, -12);
  // A missing amount reads as 0, unlike a missing via, which is nullopt.
  EXPECT_EQ(mods[1].amount_low, 0);
  EXPECT_FALSE(mods[1].via_inverted);
  EXPECT_EQ(mods[2].slot, 11);
  EXPECT_EQ(mods[2].source_name, "off");
  EXPECT_EQ(mods[2].destination_name, "volume");
  EXPECT_TRUE(mods[2].via_inverted);
  EXPECT_FALSE(mods[2].bypassed);
}

TEST(Exs24Records, RandomPayloadsComeBackFieldForField) {
  // The fixed seed makes the run repeatable. All values are drawn from this one generator, so a
  // draw added or moved changes the values after it.
  std::mt19937_64 rng(89);
  const auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  const auto word = [&] { return static_cast<std::uint32_t>(rng()); };
  // The text may contain zero bytes and bytes above 127; the reserved and tail fields it fills
  // must come back byte for byte.
  const auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
    return s;
  };
  for (int i = 0; i < 1000; ++i) {
    const bool big = rng() & 1;
    exs24test::Zone z;
    z.options = byte();
    z.root_key = byte();
    z.fine_tune = byte();
    z.pan = byte();
    z.volume_adjust = byte();
    z.volume_scale = byte();
    z.key_low = byte();
    z.key_high = byte();
    z.key_reserved = byte();
    z.velocity_low = byte();
    z.velocity_high = byte();
    z.velocity_reserved = byte();
    z.sample_start = word();
    z.sample_end = word();
    z.loop_start = word();
    z.loop_end = word();
    z.loop_crossfade = word();
    z.loop_tune = byte();
    z.loop_options = byte();
    z.loop_direction = byte();
    z.main_reserved = text(42);
    z.flex_options = byte();
    z.flex_speed = byte();
    z.tail_tune = byte();
    z.coarse_tune = byte();
    z.output_prefix = byte();
    z.output = byte();
    z.output_suffix = text(5);
    z.group_index = word();
    z.sample_index = word();
    z.tail = text(rng() % 20);
    const auto r = exs::parse_zone(make_block(big, 1, exs24test::zone_payload(big, z)));
    // Gives the expected signed reading of a stored byte: 200 becomes 200 - 256 = -56.
    const auto s8 = [](std::uint8_t v) { return static_cast<std::int64_t>(static_cast<std::int8_t>(v)); };
    EXPECT_EQ(r.options_raw, z.options);
    EXPECT_EQ(r.root_key, z.root_key);
    EXPECT_EQ(r.fine_tune, s8(z.fine_tune));
    EXPECT_EQ(r.pan, s8(z.pan));
    EXPECT_EQ(r.volume_adjust_db, s8(z.volume_adjust));
    EXPECT_EQ(r.volume_scale, z.volume_scale);
    EXPECT_EQ(r.key_low, z.key_low);
    EXPECT_EQ(r.key_high, z.key_high);
    EXPECT_EQ(r.velocity_low, z.velocity_low);
    EXPECT_EQ(r.velocity_high, z.velocity_high);
    EXPECT_EQ(r.sample_start, z.sample_start);
    EXPECT_EQ(r.sample_end, z.sample_end);
    EXPECT_EQ(r.loop_start, z.loop_start);
    EXPECT_EQ(r.loop_end, z.loop_end);
    EXPECT_EQ(r.loop_crossfade, z.loop_crossfade);
    EXPECT_EQ(r.loop_tune_raw, z.loop_tune);
    EXPECT_EQ(r.loop_direction, z.loop_direction);
    EXPECT_EQ(r.flex_options, z.flex_options);
    EXPECT_EQ(r.flex_speed, z.flex_speed);
    EXPECT_EQ(r.tail_tune_raw, z.tail_tune);
    EXPECT_EQ(r.coarse_tune, s8(z.coarse_tune));
    // The output byte is random in each round but counts only under 0x40, so the expectation
    // follows the flag.
    EXPECT_EQ(r.output, (z.options & 0x40) ? std::optional<std::int64_t>(z.output) : std::nullopt);
    EXPECT_EQ(r.group_index, z.group_index);
    EXPECT_EQ(r.sample_index, z.sample_index);
    EXPECT_EQ(r.reserved.at("key"), std::string(1, static_cast<char>(z.key_reserved)));
    EXPECT_EQ(r.reserved.at("main"), z.main_reserved);
    EXPECT_EQ(r.reserved.at("output_suffix"), z.output_suffix);
    EXPECT_EQ(r.tail, z.tail);

    exs24test::Group g;
    g.volume = byte();
    g.pan = byte();
    g.polyphony = byte();
    g.options = byte();
    g.exclusive_group = byte();
    g.velocity_low = byte();
    g.velocity_high = byte();
    g.random_offset = byte();
    g.r0 = text(8);
    g.release_trigger_time = static_cast<std::uint16_t>(rng());
    g.r1 = text(14);
    g.velocity_crossfade = byte();
    g.velocity_crossfade_type = byte();
    g.key_crossfade_type = byte();
    g.key_crossfade = byte();
    g.tempo_low = byte();
    g.tempo_high = byte();
    g.cutoff = byte();
    g.resonance = byte();
    g.env_attack = word();
    g.env_decay = word();
    g.env_sustain = word();
    g.env_release = word();
    g.release_trigger = byte();
    g.output = byte();
    g.enable_by_note = byte();
    g.extension = rng() & 1;
    // One round in four on average forces the mark for no position, which a random 32-bit word
    // would hardly hit.
    g.round_robin = (rng() & 3) == 0 ? 0xFFFFFFFF : word();
    g.enable_by_type = byte();
    g.control_value = byte();
    g.control_low = byte();
    g.control_high = byte();
    g.start_note = byte();
    g.end_note = byte();
    g.midi_channel = byte();
    g.articulation = byte();
    // Only a group with the extension gets a tail, since bytes right behind the base could be read
    // as the start of an extension.
    g.tail = g.extension ? text(rng() % 8) : "";
    const auto q = exs::parse_group(make_block(big, 2, exs24test::group_payload(big, g)));
    EXPECT_EQ(q.volume_db, s8(g.volume));
    EXPECT_EQ(q.pan, s8(g.pan));
    EXPECT_EQ(q.polyphony, g.polyphony);
    EXPECT_EQ(q.options_raw, g.options);
    EXPECT_EQ(q.exclusive_group, g.exclusive_group);
    EXPECT_EQ(q.release_trigger_time, g.release_trigger_time);
    EXPECT_EQ(q.velocity_crossfade, g.velocity_crossfade - 128);
    EXPECT_EQ(q.key_crossfade, g.key_crossfade - 128);
    EXPECT_EQ(q.cutoff_offset_raw, g.cutoff);
    EXPECT_EQ(q.env1_release_offset, g.env_release);
    EXPECT_EQ(q.release_trigger, g.release_trigger > 0);
    EXPECT_EQ(q.enable_by_note_value, g.enable_by_note);
    EXPECT_EQ(q.reserved.at("r1"), g.r1);
    // Without the extension the random values for these fields are not part of what the reader can
    // return, so they are compared only here.
    if (g.extension) {
      EXPECT_EQ(q.round_robin_position,
                g.round_robin == 0xFFFFFFFF ? std::nullopt : std::optional<std::int64_t>(g.round_robin));
      EXPECT_EQ(q.enable_by_type, g.enable_by_type);
      EXPECT_EQ(q.enable_by_control_high, g.control_high);
      EXPECT_EQ(q.articulation_value, g.articulation);
      EXPECT_EQ(q.tail, g.tail);
    }

    exs24test::Sample s;
    s.wave_data_start = word();
    s.length = word();
    s.rate = word();
    s.depth = word();
    s.channels = word();
    s.channels2 = word();
    s.reserved0 = text(4);
    s.declared_size = word();
    s.compressed = rng() & 1 ? word() : 0;
    s.reserved1 = text(40);
    // k is drawn once, so a path has 0 to 29 lowercase letters. Plain letters come back unchanged,
    // which a byte such as the 0xC9 in the sample type above does not.
    for (int k = static_cast<int>(rng() % 30); k > 0; --k) s.path.push_back(static_cast<char>('a' + rng() % 26));
    // In about half the rounds file_name stays unset, and the header name hdr must then stand in.
    if (rng() & 1) s.file_name = "n" + std::to_string(i) + ".wav";
    const auto t = exs::parse_sample(make_block(big, 3, exs24test::sample_payload(big, s), 0, "hdr"));
    EXPECT_EQ(t.wave_data_start, s.wave_data_start);
    EXPECT_EQ(t.length_frames, s.length);
    EXPECT_EQ(t.sample_rate, s.rate);
    EXPECT_EQ(t.bit_depth, s.depth);
    EXPECT_EQ(t.channels, s.channels);
    EXPECT_EQ(t.channels_secondary, s.channels2);
    EXPECT_EQ(t.declared_size, s.declared_size);
    EXPECT_EQ(t.compressed, s.compressed != 0);
    EXPECT_EQ(t.reserved, s.reserved0 + s.reserved1);
    EXPECT_EQ(t.file_path, s.path);
    EXPECT_EQ(t.file_name, s.file_name.value_or("hdr"));
  }
}
