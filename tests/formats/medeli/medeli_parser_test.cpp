// The VOI and KIT parsers against files the fixture helper assembles from
// the format's tables: worked positions, every refusal in its order, and the
// edge cases the format accepts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/medeli/kit_parser.hpp"
#include "formats/medeli/medeli_envelope.hpp"
#include "formats/medeli/voi_parser.hpp"
#include "medeli_fixture.hpp"

namespace qm::formats::medeli {
namespace {

using test::build_kit;
using test::build_voi;
using test::FixtureWave;
using test::FixtureZone;
using test::KitFixture;
using test::KitKey;
using test::KitPlaced;
using test::Placed;
using test::put_u16;
using test::put_u32;
using test::VoiFixture;

std::string voi_error(const std::string& bytes) {
  try {
    (void)parse_voi(bytes);
  } catch (const VoiError& e) {
    return e.what();
  }
  return "";
}

std::string kit_error(const std::string& bytes) {
  try {
    (void)parse_kit(bytes);
  } catch (const VoiError& e) {
    return e.what();
  }
  return "";
}

TEST(MedeliTemplates, HeaderAndBlockTemplatesHoldTheirFixedBytes) {
  ASSERT_EQ(DEFAULT_HEADER.size(), 240u);
  EXPECT_EQ(DEFAULT_HEADER.substr(0, 8), MAGIC);
  EXPECT_EQ(DEFAULT_HEADER.substr(32, 4), std::string(4, '\0'));
  EXPECT_EQ(DEFAULT_HEADER.substr(102, 10), "A5SHMEDELI");
  EXPECT_EQ(DEFAULT_HEADER.substr(112), std::string(128, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(DEFAULT_HEADER[38]), 0x6F);
  EXPECT_EQ(static_cast<unsigned char>(DEFAULT_HEADER[91]), 0x14);

  ASSERT_EQ(DEFAULT_BLOCK.size(), 100u);
  EXPECT_EQ(DEFAULT_BLOCK[2], 0);
  EXPECT_EQ(DEFAULT_BLOCK[71], 0);
  EXPECT_EQ(DEFAULT_BLOCK[25], 0x64);
  EXPECT_EQ(DEFAULT_BLOCK[44], 0x40);
  EXPECT_EQ(DEFAULT_BLOCK[45], 0x40);
  EXPECT_EQ(DEFAULT_BLOCK.substr(80, 10), std::string("\x7f\x80\x7f\x80\x7f\x40\x7f\x40\x00\x0a", 10));

  ASSERT_EQ(DEFAULT_KIT_HEADER.size(), 102u);
  EXPECT_EQ(DEFAULT_KIT_HEADER.substr(0, 8), KIT_MAGIC);
  EXPECT_EQ(static_cast<unsigned char>(DEFAULT_KIT_HEADER[38]), 0x6E);
  EXPECT_EQ(DEFAULT_KIT_HEADER.substr(96), std::string("\x00\x00\xff\x00\xff\x00", 6));
  ASSERT_EQ(DEFAULT_KIT_BLOCK.size(), 100u);
  EXPECT_EQ(DEFAULT_KIT_BLOCK.substr(80, 10), std::string("\x7f\x80\x7f\x80\x3c\x7f\x00\x7f\x00\x7f", 10));
  std::vector<int> differ;
  for (int i = 0; i < 100; ++i)
    if (DEFAULT_BLOCK[i] != DEFAULT_KIT_BLOCK[i]) differ.push_back(i);
  EXPECT_EQ(differ, (std::vector<int>{23, 25, 27, 46, 47, 49, 84, 85, 86, 87, 89}));

  ASSERT_EQ(SECTION_PREFIX.size(), 138u);
  EXPECT_EQ(SECTION_PREFIX.substr(0, 10), "A5SHMEDELI");
  EXPECT_EQ(SECTION_PREFIX.substr(10), std::string(128, '\0'));
  EXPECT_EQ(NOT_LOOPING.size(), 7u);
  EXPECT_EQ(APP_DEFAULT_ADSR[1].first, "ampeg_decay");
  EXPECT_EQ(APP_DEFAULT_ADSR[1].second, 0.08);
}

TEST(MedeliErrors, ReaderAndWriterErrorsHaveTheirKinds) {
  EXPECT_TRUE((std::is_base_of_v<qm::ValueError, VoiError>));
  EXPECT_TRUE((std::is_base_of_v<qm::Error, VoiExportError>));
  EXPECT_FALSE((std::is_base_of_v<qm::ValueError, VoiExportError>));
}

TEST(VoiParser, WorkedPositionsOfOneAndTwoZones) {
  Placed at;
  const ParsedVoice one = parse_voi(build_voi(VoiFixture{}, &at));
  EXPECT_EQ(at.entries_off, 402);
  EXPECT_EQ(at.blocks[0], 410);
  EXPECT_EQ(at.index_off, 510);
  EXPECT_EQ(one.base, 514);
  EXPECT_EQ(one.pcm0, 534);
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.pcm_size, 8);
  EXPECT_EQ(one.header.size(), 240u);
  ASSERT_EQ(one.zones.size(), 1u);
  EXPECT_EQ(one.zones[0].name, "zone");
  EXPECT_EQ(one.zones[0].block.size(), 100u);
  EXPECT_EQ(one.zones[0].record.size(), 156u);
  EXPECT_EQ(one.zones[0].entry.size(), 8u);
  EXPECT_EQ(one.zones[0].sample_rate, 44100);

  VoiFixture two;
  two.zones = {FixtureZone{}, FixtureZone{}};
  const std::string bytes = build_voi(two, &at);
  const ParsedVoice voice = parse_voi(bytes);
  EXPECT_EQ(at.entries_off, 558);
  EXPECT_EQ(at.blocks, (std::vector<std::int64_t>{574, 674}));
  EXPECT_EQ(at.index_off, 774);
  EXPECT_EQ(voice.base, 782);
  EXPECT_EQ(voice.pcm0, 802);
  EXPECT_EQ(test::u32_bytes(4), bytes.substr(static_cast<std::size_t>(at.entries[0] + 4), 4));
  EXPECT_EQ(test::u32_bytes(29), bytes.substr(static_cast<std::size_t>(at.entries[1] + 4), 4));
  EXPECT_EQ(voice.zones[1].index, 1);
  EXPECT_EQ(voice.waves, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 8}}));
}

struct VoiCase {
  const char* what;
  std::function<std::string()> bytes;
  std::string message;  // empty: accepted
};

VoiFixture two_waves() {
  VoiFixture f;
  f.waves = {FixtureWave{{1, 2, 3, 4}}, FixtureWave{{5, 6, 7, 8, 9, 10}}};
  return f;
}

std::string patched(const VoiFixture& f, const std::function<void(std::string&, const Placed&)>& patch) {
  Placed at;
  std::string b = build_voi(f, &at);
  patch(b, at);
  return b;
}

TEST(VoiParser, RefusesEachFaultWithItsMessageInOrder) {
  const std::string no_voi = "not a MEDELI .voi file (missing 'VOI V01' header)";
  const std::string voice_ok = build_voi(VoiFixture{});
  const std::vector<VoiCase> cases = {
      {"241 bytes", [&] { return voice_ok.substr(0, 241); }, no_voi},
      {"242 bytes, wrong magic",
       [&] {
         std::string b = voice_ok.substr(0, 242);
         b[3] = 'X';
         return b;
       },
       no_voi},
      {"no zones",
       [&] {
         std::string b = voice_ok.substr(0, 242);
         put_u16(b, 240, 0);
         return b;
       },
       "voice has no zones"},
      {"242 bytes, one zone", [&] { return voice_ok.substr(0, 242); }, "key-zone table tag missing at 0x18e"},
      {"tag wrong",
       [&] { return patched(VoiFixture{}, [](std::string& b, const Placed& at) { b[at.map_off] = 'B'; }); },
       "key-zone table tag missing at 0x18e"},
      {"base past the end",
       [&] {
         return patched(VoiFixture{}, [](std::string& b, const Placed&) {
           put_u32(b, 32, static_cast<std::uint32_t>(b.size() + 1));
         });
       },
       "PCM offset does not follow the zone tables"},
      {"base inside the blocks",
       [&] { return patched(VoiFixture{}, [](std::string& b, const Placed&) { put_u32(b, 32, 509); }); },
       "PCM offset does not follow the zone tables"},
      {"base at the end",
       [&] {
         return patched(VoiFixture{},
                        [](std::string& b, const Placed&) { put_u32(b, 32, static_cast<std::uint32_t>(b.size())); });
       },
       "wave table offset out of range"},
      {"no waves",
       [&] { return patched(VoiFixture{}, [](std::string& b, const Placed& at) { put_u32(b, at.base, 0); }); },
       "wave table missing or runs past the end of the file"},
      {"wave table past the end",
       [&] { return patched(VoiFixture{}, [](std::string& b, const Placed& at) { put_u32(b, at.base, 2); }); },
       "wave table missing or runs past the end of the file"},
      {"unplayed wave past the PCM",
       [&] {
         return patched(two_waves(), [](std::string& b, const Placed& at) { put_u32(b, at.base + 4 + 16 + 4, 14); });
       },
       "a wave table entry runs past the PCM area"},
      {"first block elsewhere",
       [&] {
         return patched(VoiFixture{}, [](std::string& b, const Placed& at) { put_u32(b, at.entries[0] + 4, 3); });
       },
       "first zone block does not follow the key-zone entries"},
      {"block of 96 bytes",
       [&] {
         VoiFixture f;
         f.zones = {FixtureZone{}, FixtureZone{}};
         return patched(f, [](std::string& b, const Placed& at) { put_u32(b, at.entries[1] + 4, 4 + 24); });
       },
       "zone 0: block offset out of sequence"},
      {"blocks going backwards",
       [&] {
         VoiFixture f;
         f.zones = {FixtureZone{}, FixtureZone{}, FixtureZone{}};
         return patched(f, [](std::string& b, const Placed& at) { put_u32(b, at.entries[2] + 4, 6 + 10); });
       },
       "zone 1: block offset out of sequence"},
      {"block running far past the file",
       [&] {
         VoiFixture f;
         f.zones = {FixtureZone{}, FixtureZone{}};
         return patched(f, [](std::string& b, const Placed& at) { put_u32(b, at.entries[1] + 4, 0x40000000); });
       },
       "zone 1: block offset out of sequence"},
      {"wave index not in the table",
       [&] {
         VoiFixture f;
         f.zones = {FixtureZone{}, FixtureZone{}};
         f.zones[1].wave = 2;
         return build_voi(f);
       },
       "zone 1: wave index 2 not in the wave table"},
      {"start at neither 0 nor the wave",
       [&] {
         return patched(two_waves(), [](std::string& b, const Placed& at) {
           put_u32(b, at.blocks[0] + 8, 2);
           put_u32(b, at.blocks[0] + 12, 2);
           put_u32(b, at.blocks[0] + 16, 2);
         });
       },
       "zone 0: sample pointers do not fit wave 0"},
      {"odd pointer",
       [&] {
         return patched(VoiFixture{}, [](std::string& b, const Placed& at) { put_u32(b, at.blocks[0] + 16, 1); });
       },
       "zone 0: sample pointers do not fit wave 0"},
      {"loop end before loop start",
       [&] {
         return patched(VoiFixture{}, [](std::string& b, const Placed& at) {
           put_u32(b, at.blocks[0] + 12, 4);
           put_u32(b, at.blocks[0] + 16, 2);
         });
       },
       "zone 0: sample pointers do not fit wave 0"},
      {"loop two bytes past the wave",
       [&] {
         VoiFixture f;
         f.zones[0].loop_end = 5;
         return build_voi(f);
       },
       "zone 0: sample pointers do not fit wave 0"},
      {"record loop differs",
       [&] {
         return patched(VoiFixture{}, [](std::string& b, const Placed& at) { put_u32(b, at.records[0] + 140, 1); });
       },
       "zone 0: record and block loop points disagree"},
      // Accepted edge cases.
      {"pointers from the wave's own start",
       [&] {
         VoiFixture f = two_waves();
         f.zero_based = true;
         f.zones[0].wave = 1;
         f.zones[0].loop_end = 6;
         return build_voi(f);
       },
       ""},
      {"loop end at the wave's end",
       [&] {
         VoiFixture f;
         f.zones[0].loop_start = 1;
         f.zones[0].loop_end = 4;
         return build_voi(f);
       },
       ""},
      {"any sample width and record marker",
       [&] {
         return patched(VoiFixture{}, [](std::string& b, const Placed& at) {
           put_u32(b, at.base + 4 + 12, 0xDEADBEEF);
           put_u32(b, at.records[0] + 128, 0x01020304);
         });
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(voi_error(c.bytes()), c.message) << c.what;
}

TEST(VoiParser, LongBlocksAreKeptWholeWithTheirEnvelopeAtTheEnd) {
  VoiFixture f;
  f.zones = {FixtureZone{}, FixtureZone{}};
  f.zones[0].block = std::string(DEFAULT_BLOCK) + std::string(20, '\0');
  f.zones[0].block[AEG_SWITCH_OFFSET] = static_cast<char>(0x80);
  const std::string env("\x7f\x80\x7f\x0a\x7f\x80\x40\x40\x00\x23", 10);
  f.zones[0].block.replace(100, 10, env);
  f.zones[1].block = std::string(DEFAULT_BLOCK) + std::string(16, '\x11');  // the last block: any length
  const ParsedVoice voice = parse_voi(build_voi(f));
  ASSERT_EQ(voice.zones[0].block.size(), 120u);
  EXPECT_EQ(voice.zones[1].block.size(), 116u);
  EXPECT_EQ(aeg_offset(voice.zones[0].block), 100u);
  const Json adsr = adsr_from_block(voice.zones[0].block);
  EXPECT_EQ(adsr["ampeg_attack"], 0.2);
  EXPECT_EQ(adsr["ampeg_release"], 0.9951);
}

TEST(VoiParser, ZoneNamesAreLatin1CStrings) {
  EXPECT_EQ(cstr(std::string("PIANO\0xyz", 9)), "PIANO");
  EXPECT_EQ(cstr(std::string(128, 'A')), std::string(128, 'A'));
  EXPECT_EQ(cstr("\xe9"
                 "A"),
            "\xc3\xa9"
            "A");
  EXPECT_EQ(cstr(""), "");
  EXPECT_EQ(cstr(" a "), " a ");
  VoiFixture f;
  f.zones[0].name = "Pi\xe9no ";
  EXPECT_EQ(parse_voi(build_voi(f)).zones[0].name, "Pi\xc3\xa9no ");
}

// ---- KIT ----

std::string kit_patched(const KitFixture& f, const std::function<void(std::string&, const KitPlaced&)>& patch) {
  KitPlaced at;
  std::string b = build_kit(f, &at);
  patch(b, at);
  return b;
}

KitFixture two_keys() {
  KitFixture f;
  f.keys = {KitKey{36, {FixtureZone{}}, 3}, KitKey{38, {FixtureZone{}}, 0}};
  f.keys[1].zones[0].wave = 1;
  f.waves = {FixtureWave{{1, 2, 3, 4}}, FixtureWave{{5, 6}}};
  return f;
}

TEST(KitParser, WorkedPositionsOfOneAndTwoKeys) {
  KitPlaced at;
  const std::string one = build_kit(KitFixture{}, &at);
  const ParsedKit kit = parse_kit(one);
  EXPECT_EQ(at.base, 521);
  EXPECT_EQ(kit.pcm0, 541);
  EXPECT_EQ(one.size(), 541u + 8u);
  ASSERT_EQ(kit.sections.size(), 1u);
  EXPECT_EQ(kit.sections[0].key, 36);
  EXPECT_EQ(kit.header, std::string(DEFAULT_KIT_HEADER.substr(0, 32)) + test::u32_bytes(521) +
                            std::string(DEFAULT_KIT_HEADER.substr(36)));

  const std::string two = build_kit(two_keys(), &at);
  const ParsedKit k2 = parse_kit(two);
  EXPECT_EQ(at.first - 138, 113);
  EXPECT_EQ(at.section_offsets[1], 413);
  EXPECT_EQ(at.base, 939);
  EXPECT_EQ(k2.pcm0, 975);
  ASSERT_EQ(k2.sections.size(), 2u);
  EXPECT_EQ(k2.sections[0].key_byte, 3);
  EXPECT_EQ(k2.sections[1].key_byte, 0);
  EXPECT_EQ(static_cast<unsigned char>(two[938]), 0);  // the last key byte lies just before the wave table
  EXPECT_EQ(k2.sections[1].zones[0].wave, 1);
  EXPECT_EQ(k2.sections[1].zones[0].start, 8);
  EXPECT_EQ(k2.waves[1], (std::array<std::int64_t, 4>{8, 4, 44100, 16}));
  EXPECT_EQ(k2.pcm_size, 12);
}

// A kit whose wave table sits in the header's zero bytes (W = 0), followed
// by `tail`: for faults that lie past every section's own checks.
std::string bare_kit(const std::string& tail) {
  std::string b(DEFAULT_KIT_HEADER);
  put_u32(b, 32, 8);
  b += '\x01';
  b += '\x24';
  b += test::u32_bytes(0);
  b += SECTION_PREFIX;
  return b + tail;
}

TEST(KitParser, RefusesEachFaultWithItsMessageInOrder) {
  const std::string no_kit = "not a MEDELI .kit file (missing 'DST V01' header)";
  const std::string ok = build_kit(KitFixture{});
  const std::vector<VoiCase> cases = {
      {"101 bytes", [&] { return ok.substr(0, 101); }, no_kit},
      {"eighth byte not zero",
       [&] {
         std::string b = ok;
         b[7] = '1';
         return b;
       },
       no_kit},
      {"exactly 102 bytes", [&] { return ok.substr(0, 102); }, "kit file is truncated (key count)"},
      {"key table cut off",
       [&] {
         std::string b = ok.substr(0, 106);
         b[102] = 5;
         return b;
       },
       "kit file is truncated (key table)"},
      {"wave table past the end",
       [&] {
         return kit_patched(KitFixture{}, [](std::string& b, const KitPlaced&) {
           put_u32(b, 32, static_cast<std::uint32_t>(b.size() - 3));
         });
       },
       "wave table offset out of range"},
      {"wave count too large",
       [&] { return kit_patched(KitFixture{}, [](std::string& b, const KitPlaced& at) { put_u32(b, at.base, 2); }); },
       "wave table runs past the end of the file"},
      {"section one byte too far",
       [&] {
         std::string b = ok;
         put_u32(b, 104, 1);
         return b;
       },
       "key 36: section prefix missing"},
      {"section near 2^31",
       [&] {
         std::string b = ok;
         put_u32(b, 104, 0x7FFFFFF0);
         return b;
       },
       "key 36: section prefix missing"},
      {"zone count cut off", [&] { return bare_kit(""); }, "kit file is truncated (zone count)"},
      {"tag cut off by the end",
       [&] { return kit_patched(KitFixture{}, [](std::string& b, const KitPlaced& at) { put_u16(b, at.first, 9); }); },
       "key 36: zone table tag missing"},
      {"block positions cut off",
       [&] { return bare_kit(std::string("\x01\x00", 2) + std::string(156, '\0') + "A5PP"); },
       "kit file is truncated (block position)"},
      {"first block elsewhere",
       [&] {
         return kit_patched(KitFixture{},
                            [](std::string& b, const KitPlaced& at) { put_u32(b, at.sections[0].entries[0] + 4, 3); });
       },
       "key 36: first block does not follow the entries"},
      {"zone wave index past the end",
       [&] { return kit_patched(two_keys(), [](std::string& b, const KitPlaced&) { put_u32(b, 109, 0x100000); }); },
       "kit file is truncated (zone wave index)"},
      {"key byte past the end",
       [&] {
         KitFixture f = two_keys();
         f.waves[1].pcm = {0, 0};  // the file's last four bytes: wave index 0
         return kit_patched(f, [](std::string& b, const KitPlaced& at) {
           // The first section then ends one byte past the file.
           put_u32(b, 109, static_cast<std::uint32_t>(static_cast<std::int64_t>(b.size()) + 1 + 138 - at.first));
         });
       },
       "kit file is truncated (key byte)"},
      {"block of 99 bytes",
       [&] {
         KitFixture f;
         f.keys[0].zones[0].block.resize(99);
         return build_kit(f);
       },
       "key 36: zone 0 block too short"},
      {"wave number W",
       [&] {
         KitFixture f;
         f.keys[0].zones[0].wave = 1;
         return kit_patched(f, [](std::string& b, const KitPlaced& at) {
           put_u32(b, at.sections[0].blocks[0] + 8, 0);
           put_u32(b, at.sections[0].blocks[0] + 12, 0);
           put_u32(b, at.sections[0].blocks[0] + 16, 0);
         });
       },
       "key 36: zone 0 does not match its wave"},
      {"start not the wave's offset",
       [&] {
         return kit_patched(two_keys(),
                            [](std::string& b, const KitPlaced& at) { put_u32(b, at.sections[1].blocks[0] + 8, 0); });
       },
       "key 38: zone 0 does not match its wave"},
      {"loop one byte past the wave",
       [&] {
         return kit_patched(KitFixture{},
                            [](std::string& b, const KitPlaced& at) { put_u32(b, at.sections[0].blocks[0] + 16, 9); });
       },
       "key 36: zone 0 does not match its wave"},
      {"odd loop start",
       [&] {
         return kit_patched(KitFixture{},
                            [](std::string& b, const KitPlaced& at) { put_u32(b, at.sections[0].blocks[0] + 12, 1); });
       },
       "key 36: zone 0 does not match its wave"},
      {"loop start before the wave",
       [&] {
         return kit_patched(two_keys(),
                            [](std::string& b, const KitPlaced& at) { put_u32(b, at.sections[1].blocks[0] + 12, 6); });
       },
       "key 38: zone 0 does not match its wave"},
      {"one byte of PCM too many", [&] { return ok + '\0'; }, "wave table sizes do not add up to the PCM area"},
      {"a wave larger than its bytes",
       [&] {
         return kit_patched(two_keys(),
                            [](std::string& b, const KitPlaced& at) { put_u32(b, at.base + 4 + 16 + 4, 6); });
       },
       "wave table sizes do not add up to the PCM area"},
      {"sizes add up, offset past the PCM",
       [&] {
         KitFixture f = two_keys();
         f.keys.pop_back();
         return kit_patched(f, [](std::string& b, const KitPlaced& at) { put_u32(b, at.base + 4 + 16, 10); });
       },
       "a wave table entry runs past the PCM area"},
      // Accepted edge cases.
      {"no keys, no waves",
       [&] {
         KitFixture f;
         f.keys.clear();
         f.waves.clear();
         return build_kit(f);
       },
       ""},
      {"a key without zones",
       [&] {
         KitFixture f = two_keys();
         f.keys[1].zones.clear();
         return build_kit(f);
       },
       ""},
      {"loop end at the wave's end",
       [&] {
         KitFixture f;
         f.keys[0].zones[0].loop_end = 4;
         return build_kit(f);
       },
       ""},
      {"two keys on one wave",
       [&] {
         KitFixture f = two_keys();
         f.keys[1].zones[0].wave = 0;
         f.waves.pop_back();
         return build_kit(f);
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kit_error(c.bytes()), c.message) << c.what;
}

TEST(KitParser, SectionsKeepLongBlocksAndEmptyKeys) {
  KitFixture f = two_keys();
  f.keys[0].zones = {FixtureZone{}, FixtureZone{}};
  f.keys[0].zones[0].block += std::string(20, '\x22');
  f.keys[1].zones.clear();
  const ParsedKit kit = parse_kit(build_kit(f));
  ASSERT_EQ(kit.sections[0].zones.size(), 2u);
  EXPECT_EQ(kit.sections[0].zones[0].block.size(), 120u);
  EXPECT_EQ(kit.sections[0].zones[1].block.size(), 100u);
  EXPECT_EQ(kit.sections[0].zones[1].index, 1);
  EXPECT_TRUE(kit.sections[1].zones.empty());
  EXPECT_EQ(kit.sections[1].key, 38);
}

}  // namespace
}  // namespace qm::formats::medeli
