// KMP and KSF bytes: the building blocks' byte examples, the KSF writer's
// loop rule and sizes, and libgig's korgdump reading what we wrote.
#include <gtest/gtest.h>

#include <vector>

#include "common/errors.hpp"
#include "formats/korg/korg_files.hpp"
#include "korg_test_support.hpp"

namespace qm::formats::korg {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::ScratchDir;
using test::slurp;

// A chunk is a four-byte tag, a big-endian 32-bit body length and the body, so 36 bytes give 00 00
// 00 24. The length leaves out the eight header bytes, and an empty body still gets a header.
TEST(KorgFiles, BuildingBlockBytes) {
  EXPECT_EQ(chunk("RLP1", std::string(36, 'x')), "RLP1" + std::string("\0\0\0\x24", 4) + std::string(36, 'x'));
  EXPECT_EQ(chunk("SMP1", ""), std::string("SMP1\0\0\0\0", 8));

  // Names fill exactly 16 bytes: longer ones are cut, shorter ones padded with spaces. Each
  // non-ASCII character turns into one question mark, not one per UTF-8 byte, so Flûte keeps its
  // five places and the 18-character Japanese name ends as 16 marks.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Grand Piano Concert Hall", "Grand Piano Conc"},
      {"Piano", "Piano           "},
      {"Flûte", "Fl?te           "},
      {"", "                "},
      {"Exactly16Chars!!", "Exactly16Chars!!"},
      {"日本語のピアノ音色サンプル集です長い", "????????????????"},
  };
  for (const auto& [name, bytes] : names) EXPECT_EQ(name16(name), bytes) << name;

  // After the 16 name bytes come the low byte of the zone count and a zero. A count of 256
  // therefore wraps to 00 instead of failing.
  EXPECT_EQ(msp1("Piano", 3), "Piano           " + std::string("\x03\x00", 2));
  EXPECT_EQ(hex(msp1("", 256).substr(16)), "00 00");

  struct Case {
    std::int64_t key, top, tune;
    std::string file;
    std::string expected;
  };
  // A record takes 18 bytes: key, top key, signed tune, the constant 00 40 00 and a 12-byte name
  // padded with NULs or cut. Tune is clamped to -99..99 before it is stored in two's complement,
  // so -120 becomes 9D and 150 becomes 63. Key 200 keeps its low seven bits: 200 - 128 = 72, or 48
  // in hex.
  const std::vector<Case> records = {
      {60, 64, 12, "MS000000.KSF", "3C 40 0C 00 40 00 4D 53 30 30 30 30 30 30 2E 4B 53 46"},
      {60, 64, -120, "A.KSF", "3C 40 9D 00 40 00 41 2E 4B 53 46 00 00 00 00 00 00 00"},
      {60, 64, 150, "A.KSF", "3C 40 63 00 40 00 41 2E 4B 53 46 00 00 00 00 00 00 00"},
      {200, 64, -1, "A.KSF", "48 40 FF 00 40 00 41 2E 4B 53 46 00 00 00 00 00 00 00"},
      {0, 35, 0, "SKIPPEDSAMPL", "00 23 00 00 40 00 53 4B 49 50 50 45 44 53 41 4D 50 4C"},
      {1, 2, 0, "ABCDEFGHIJKLMN", "01 02 00 00 40 00 41 42 43 44 45 46 47 48 49 4A 4B 4C"},
  };
  for (const auto& r : records) EXPECT_EQ(hex(rlp1_record(r.key, r.top, r.tune, r.file)), r.expected) << r.file;
}

TEST(KorgFiles, KsfLayoutAndLoopRule) {
  ScratchDir dir("ksf");
  std::vector<std::int16_t> pcm(100);
  // The subtraction runs in unsigned arithmetic and wraps for small i; narrowing to 16 bits brings
  // back the intended negative value. The top value, 99 * 300 - 9000 = 20700, fits.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 300 - 9000);
  pcm[0] = -2;
  pcm[1] = 1000;
  const fs::path plain = dir / "plain.KSF";
  write_ksf(plain, pcm, 44100, "Sample One", std::nullopt, std::nullopt);
  const std::string bytes = slurp(plain);
  // 40 bytes of SMP1 (8 + 32) plus 220 of SMD1 (8 + 12 + 100 frames of two bytes) make 260.
  ASSERT_EQ(bytes.size(), 260u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("SMP1\0\0\0\x20", 8));
  EXPECT_EQ(bytes.substr(8, 16), "Sample One      ");
  // With no loop given, the start is 0 and the end is the last frame, 100 - 1 = 63 in hex.
  EXPECT_EQ(hex(bytes.substr(24, 16)), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 63");
  // The SMD1 length D4 is 212, the 12 format bytes plus 200 of audio. Then come the rate in 32
  // bits, attribute 20, a zero, one channel, 16 bits and the frame count.
  EXPECT_EQ(hex(bytes.substr(40, 20)), "53 4D 44 31 00 00 00 D4 00 00 AC 44 20 00 01 10 00 00 00 64");
  // Samples are stored big-endian: -2 is FF FE and 1000 is 03 E8.
  EXPECT_EQ(hex(bytes.substr(60, 4)), "FF FE 03 E8");

  struct Case {
    std::optional<std::int64_t> start, end;
    std::string tail;  // attribute byte; loop start; end frame
  };
  // The end passed in is exclusive and the stored one inclusive, so 50 is written as 31 hex, which
  // is 49. A loop counts when both ends are given and 0 <= start < end <= 100; otherwise the
  // attribute becomes 20 and the bounds fall back to the whole sample.
  const std::vector<Case> cases = {
      {10, 50, "00|00 00 00 0A|00 00 00 31"},           {0, 100, "00|00 00 00 00|00 00 00 63"},
      {10, 101, "20|00 00 00 00|00 00 00 63"},          {50, 50, "20|00 00 00 00|00 00 00 63"},
      {60, 50, "20|00 00 00 00|00 00 00 63"},           {-1, 50, "20|00 00 00 00|00 00 00 63"},
      {10, std::nullopt, "20|00 00 00 00|00 00 00 63"}, {std::nullopt, 50, "20|00 00 00 00|00 00 00 63"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "loop.KSF";
    write_ksf(p, pcm, 48000, "L", c.start, c.end);
    const std::string b = slurp(p);
    EXPECT_EQ(hex(b.substr(52, 1)) + "|" + hex(b.substr(32, 4)) + "|" + hex(b.substr(36, 4)), c.tail)
        << (c.start ? *c.start : -999) << ".." << (c.end ? *c.end : -999);
  }

  const fs::path empty = dir / "empty.KSF";
  // Without frames the end is written as 0, not as 0 - 1 wrapped round, and the loop 0..0 is
  // refused because it is empty.
  write_ksf(empty, {}, 44100, "", 0, 0);
  const std::string e = slurp(empty);
  ASSERT_EQ(e.size(), 60u);
  EXPECT_EQ(hex(e.substr(36, 4)), "00 00 00 00");
  EXPECT_EQ(hex(e.substr(44, 4)), "00 00 00 0C");
  EXPECT_EQ(hex(e.substr(52, 1)), "20");
}

TEST(KorgFiles, KsfWriterFailsBeforeTouchingTheFile) {
  ScratchDir dir("ksffail");
  const fs::path p = dir / "keep.KSF";
  const std::vector<std::int16_t> pcm(10, 5);
  write_ksf(p, pcm, 44100, "keep", std::nullopt, std::nullopt);
  const std::string before = slurp(p);
  // The rate field has 32 bits, so 1 << 32 is one too many. Both bad rates must be refused before
  // the existing file is opened for writing, or its old content would be lost.
  EXPECT_THROW(write_ksf(p, pcm, 1LL << 32, "x", std::nullopt, std::nullopt), ValueError);
  EXPECT_THROW(write_ksf(p, pcm, -1, "x", std::nullopt, std::nullopt), ValueError);
  EXPECT_EQ(slurp(p), before);
  EXPECT_THROW(write_ksf((dir / "absent" / "x.KSF").string(), pcm, 44100, "x", std::nullopt, std::nullopt), OSError);
  // The listing also shows that the failed writes left no temporary file behind and did not create
  // the absent folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep.KSF"});
}

TEST(KorgFiles, KorgdumpReadsWhatTheBuildersWrite) {
  ScratchDir dir("korgdump");
  fs::create_directories(dir / "PIANO");
  std::vector<std::int16_t> pcm(1000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i % 100) * 200 - 10000);
  write_ksf(dir / "PIANO" / "MS000001.KSF", pcm, 48000, "Piano C4 sustain", 100, 900);
  // The odd frame count tells frames from bytes: 321 frames give an end of 320 in the dump.
  write_ksf(dir / "PIANO" / "MS000002.KSF", std::vector<std::int16_t>(pcm.begin(), pcm.begin() + 321), 44100,
            "Piano G4", std::nullopt, std::nullopt);
  test::spit(dir / "PIANO.KMP", test::kmp_bytes("Grand Piano Concert", {{0, 35, 0, std::string(SKIPPED_SAMPLE)},
                                                                        {60, 64, 12, "MS000001.KSF"},
                                                                        {67, 127, -5, "MS000002.KSF"}}));
  bool ok = false;
  const std::string kmp = test::korgdump(dir / "PIANO.KMP", &ok);
  EXPECT_TRUE(ok) << kmp;
  EXPECT_NE(kmp.find("Instrument 'Grand Piano Conc'"), std::string::npos) << kmp;
  // Each expected text runs from the file name into the lines below it, so a value printed under
  // the wrong region does not match. The placeholder is listed too, with its top key 35.
  for (const char* expected : {"/PIANO/SKIPPEDSAMPL'\n            OriginalKey=0, TopKey=35\n"
                               "            Transpose=0, Tune=0,",
                               "/PIANO/MS000001.KSF'\n            OriginalKey=60, TopKey=64\n"
                               "            Transpose=0, Tune=12,",
                               "/PIANO/MS000002.KSF'\n            OriginalKey=67, TopKey=127\n"
                               "            Transpose=0, Tune=-5,"})
    EXPECT_NE(kmp.find(expected), std::string::npos) << expected << "\n" << kmp;

  const std::string one = test::korgdump(dir / "PIANO" / "MS000001.KSF", &ok);
  EXPECT_TRUE(ok) << one;
  EXPECT_NE(one.find("Name='Piano C4 sustain'"), std::string::npos) << one;
  // The exclusive end 900 was stored as 899, and the dump prints the stored value.
  EXPECT_NE(one.find("LoopStart=100, LoopEnd=899"), std::string::npos) << one;
  EXPECT_NE(one.find("SampleRate=48000, LoopTune=0, Channels=1, BitDepth=16, SamplePoints=1000"), std::string::npos)
      << one;
  const std::string two = test::korgdump(dir / "PIANO" / "MS000002.KSF", &ok);
  EXPECT_TRUE(ok) << two;
  EXPECT_NE(two.find("Name='Piano G4        '"), std::string::npos) << two;
  EXPECT_NE(two.find("LoopStart=0, LoopEnd=320"), std::string::npos) << two;
  EXPECT_NE(two.find("SampleRate=44100, LoopTune=0, Channels=1, BitDepth=16, SamplePoints=321"), std::string::npos)
      << two;
}

}  // namespace
}  // namespace qm::formats::korg
