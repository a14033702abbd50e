// The writers' side of the container: chunks, counted strings, 80-bit
// rates, YTWV streams read back by sox and sndfile-info, stable GUIDs checked
// against uuid, and whole packs read back by the reader and sha1sum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
namespace sc = qm::formats::scratch;
using sc::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Walks the bytes as unsigned char so that values from 0x80 up index the digit table with 0 to 15;
// a signed char would give a negative index. Pairs are upper case with a single space between
// them, so "\xFF\xFE" gives "FF FE".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Turns a refusal into text that can be compared. Just PpfExportError is caught, so another
// exception escapes and fails the test, and a call that succeeds yields "(no error)", which shows
// up readably in the mismatch.
std::string export_refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ppf::PpfExportError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(PpfEncode, ChunksAndConcat) {
  EXPECT_EQ(hex(ppf::_chunk("XPFH", "")), "58 50 46 48 00 00 00 00");
  // The length 11 is passed because the literal holds zero bytes: 4 of tag, 4 of big-endian
  // length, 3 of body. The odd body gets no padding here; padding belongs to _concat.
  EXPECT_EQ(ppf::_chunk("ABCD", "xyz"), std::string("ABCD\0\0\0\3xyz", 11));
  EXPECT_EQ(export_refusal([] { (void)ppf::_chunk("XPF", ""); }), "chunk tag must be 4 bytes, got b'XPF'");
  EXPECT_EQ(export_refusal([] { (void)ppf::_chunk("XPFHX", ""); }), "chunk tag must be 4 bytes, got b'XPFHX'");

  // 46 and 9 are chosen to need padding: to a multiple of 4, 46 grows by two zeros to 48; to a
  // multiple of 2, 9 grows by one to 10.
  const std::string a46(46, 'a'), b9(9, 'b');
  EXPECT_EQ(ppf::_concat({a46, "z"}, 4), a46 + std::string(2, '\0') + "z");
  EXPECT_EQ(ppf::_concat({b9, "z"}, 2), b9 + std::string(1, '\0') + "z");
  EXPECT_EQ(ppf::_concat({"z", b9}, 4), "z" + std::string(3, '\0') + b9);  // nothing after the last
  EXPECT_EQ(ppf::_concat(std::vector<std::string>{}, 4), "");
  EXPECT_EQ(ppf::_concat({b9}, 4), b9);
  const std::vector<std::string> list = {a46, "z"};
  // Pins the default alignment. 46 is already even, so a default of 2 would add nothing and this
  // would fail.
  EXPECT_EQ(ppf::_concat(list), a46 + std::string(2, '\0') + "z");
}

TEST(PpfEncode, Ext80AndCountedStrings) {
  struct Rate {
    double value;
    const char* bytes;
  };
  // The first two bytes are the exponent plus 16383, the other eight the mantissa with its leading
  // 1 stored. 44100 is 0xAC44 with its top bit at 2^15, so the exponent is 0x400E; 22050 keeps the
  // mantissa and drops to 0x400D. The half in 44100.5 becomes the bit right after AC44. A negative
  // rate is written as zero.
  for (const Rate& r : std::vector<Rate>{{44100, "40 0E AC 44 00 00 00 00 00 00"},
                                         {48000, "40 0E BB 80 00 00 00 00 00 00"},
                                         {22050, "40 0D AC 44 00 00 00 00 00 00"},
                                         {1, "3F FF 80 00 00 00 00 00 00 00"},
                                         {0, "00 00 00 00 00 00 00 00 00 00"},
                                         {-5, "00 00 00 00 00 00 00 00 00 00"},
                                         {44100.5, "40 0E AC 44 80 00 00 00 00 00"}}) {
    EXPECT_EQ(hex(ppf::_ext80(r.value)), r.bytes) << r.value;
  }
  // Values that are not finite are refused, negative infinity too, although the finite -5 above is
  // turned into zero.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_THROW((void)ppf::_ext80(bad), ppf::PpfExportError);

  // One count byte, the text, then a zero if the total would be odd. The count leaves the padding
  // out: "beg loop" takes 1 + 8 = 9 bytes and is padded to 10, while "a" takes 2 and needs none.
  EXPECT_EQ(hex(ppf::_pstring("beg loop")), "08 62 65 67 20 6C 6F 6F 70 00");
  EXPECT_EQ(hex(ppf::_pstring("")), "00 00");
  EXPECT_EQ(hex(ppf::_pstring("a")), "01 61");
  EXPECT_EQ(hex(ppf::_pstring("ab")), "02 61 62 00");
  // The letter is two bytes in UTF-8 but comes out as a single question mark, so replacement goes
  // by character and the count is taken after it.
  EXPECT_EQ(hex(ppf::_pstring("\u00e9")), "01 3F");
  // The count has one byte, so the text is cut to 255 characters. With the count that makes 256,
  // already even, hence no padding.
  const std::string long_text = ppf::_pstring(std::string(300, 'x'));
  EXPECT_EQ(long_text.size(), 256u);
  EXPECT_EQ(static_cast<unsigned char>(long_text[0]), 0xFF);
}

TEST(PpfEncode, YtwvLayoutAndLoopClamping) {
  const std::vector<std::int16_t> one = {-2};
  const std::string w1 = ppf::build_ytwv(one, 44100);
  // The chunks add up as 12 for the outer header, 26 for COMM, 42 for MARK, 28 for INST and 18 for
  // SSND. The outer length leaves out its own first 8 bytes, giving 118.
  EXPECT_EQ(w1.size(), 126u);
  EXPECT_EQ(w1.substr(4, 4), t::be32(118));
  EXPECT_EQ(w1.substr(8, 4), "YTWV");
  EXPECT_EQ(w1.substr(12, 8), "COMM" + t::be32(18));
  EXPECT_EQ(w1.substr(20, 18), t::comm_body(1, 1, 16, 44100));
  EXPECT_EQ(w1.substr(38, 8), "MARK" + t::be32(34));
  EXPECT_EQ(w1.substr(80, 8), "INST" + t::be32(20));
  // 3C is the default base note 60. The later 1, 1, 2 are a forward loop running from marker 1 to
  // marker 2, so the marker ids in MARK must stay 1 and 2.
  EXPECT_EQ(hex(w1.substr(88, 20)), "3C 00 00 00 00 00 00 00 00 01 00 01 00 02 00 00 00 00 00 00");
  // The eight zeros are the offset and block size that precede the samples; they count towards the
  // chunk length of 10. The sample -2 follows, high byte first.
  EXPECT_EQ(w1.substr(108, 18), "SSND" + t::be32(10) + std::string(8, '\0') + "\xFF\xFE");

  std::vector<std::int16_t> pcm(100, 7);
  // Builds a wave and returns its two marker positions and base note. The MARK body starts at 46;
  // after a two-byte count and a two-byte id the first position is at 50. Its four bytes and the
  // ten-byte name "beg loop" lead to the second id at 64 and position at 66. Byte 88 opens the
  // INST body.
  auto marks = [&](std::int64_t start, std::int64_t end, std::int64_t note) {
    const std::string w = ppf::build_ytwv(pcm, 48000, start, end, note);
    // 124 bytes are fixed and each mono frame adds two.
    EXPECT_EQ(w.size(), 124u + 200u);
    const auto u32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(w[at])) << 24) | (std::uint32_t(std::uint8_t(w[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(w[at + 2])) << 8) | std::uint32_t(std::uint8_t(w[at + 3]));
    };
    return std::vector<std::int64_t>{u32(50), u32(66), std::uint8_t(w[88])};
  };
  // An end of 0 stands for the whole wave, here 100 frames. Starts and ends are clamped to 0 to
  // 100 and notes to 0 to 127. An end that falls before the start is raised to it, so 50 and 20
  // become 50 and 50.
  EXPECT_EQ(marks(0, 0, 60), (std::vector<std::int64_t>{0, 100, 60}));
  EXPECT_EQ(marks(10, 40, 61), (std::vector<std::int64_t>{10, 40, 61}));
  EXPECT_EQ(marks(500, 0, 200), (std::vector<std::int64_t>{100, 100, 127}));
  EXPECT_EQ(marks(50, 20, -5), (std::vector<std::int64_t>{50, 50, 0}));
  EXPECT_EQ(marks(-3, 1000, 36), (std::vector<std::int64_t>{0, 100, 36}));
  EXPECT_EQ(export_refusal([] { (void)ppf::build_ytwv({}, 44100); }), "refusing to write a zero-frame wave");
}

TEST(PpfEncode, YtwvReadsBackAsAiffThroughSoxAndSndfileInfo) {
  ScratchDir dir("ppf-ytwv");
  std::vector<std::int16_t> pcm(1000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(30000 * std::sin(0.05 * double(i)));
  // The two extremes of a 16-bit sample are planted, since the sine stays within 30000 and would
  // not show clipping at the limits.
  pcm[3] = -32768;
  pcm[4] = 32767;
  std::string w = ppf::build_ytwv(pcm, 22050, 100, 900, 64);
  // Standard tools do not know the YTWV type. Swapping in AIFF replaces four bytes by four, so the
  // lengths and offsets stay right.
  w.replace(8, 4, "AIFF");
  const auto aiff = dir / "wave.aiff";
  sc::spit(aiff, w);
  const std::string info = sc::sh("sndfile-info --instrument " + sc::q(aiff));
  EXPECT_NE(info.find("Base note   : 64"), std::string::npos) << info;
  EXPECT_NE(info.find("Loop points : 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Mode : fwd     Start :    100   End :    900"), std::string::npos) << info;
  const std::string plain = sc::sh("sndfile-info " + sc::q(aiff));
  EXPECT_NE(plain.find("Sample Rate : 22050"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Channels    : 1"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Frames      : 1000"), std::string::npos) << plain;
  int rc = 0;
  // Asks sox for headerless signed 16-bit samples with the low byte first, the order in which the
  // loop below joins them. 1000 mono frames must give 2000 bytes.
  sc::sh("sox " + sc::q(aiff) + " -t raw -e signed -b 16 -L " + sc::q(dir / "out.raw"), &rc);
  ASSERT_EQ(rc, 0);
  const std::string raw = sc::slurp(dir / "out.raw");
  ASSERT_EQ(raw.size(), 2000u);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto v = static_cast<std::int16_t>(std::uint8_t(raw[2 * i]) | (std::uint8_t(raw[2 * i + 1]) << 8));
    ASSERT_EQ(v, pcm[i]) << i;
  }
  EXPECT_EQ(sc::trimmed(sc::sh("soxi -r " + sc::q(aiff))), "22050");
}

TEST(PpfIds, StableGuidsArePinnedAndAgreeWithUuid) {
  EXPECT_EQ(qm::uuid_text(ppf::_PPF_ID_NAMESPACE()), "309e0af2-2b81-5eb0-942b-63a8b4abf4af");
  // Fixed values are pinned, as comparing two calls would not notice a change in the namespace or
  // in how parts are joined, and either would give existing packs new ids.
  EXPECT_EQ(ppf::stable_guid({"pack", "Quillmere Pack"}), "56561fbb-ddd3-5a01-9cd2-b26805219978");
  EXPECT_EQ(ppf::stable_guid({"voice", "My Pack", "Piano", 0}), "17b3dc4e-85ad-5ff2-876f-6dc224de03ea");
  EXPECT_EQ(ppf::stable_guid({}), "8bcd4552-6d22-5044-8c4c-2447bad5b069");
  // Parts are joined by the byte 0x1F. The literal is split in two because "\x1fb" would be read
  // as one longer hex escape.
  EXPECT_EQ(ppf::stable_guid({"a", "b"}), ppf::stable_guid({"a\x1f"
                                                            "b"}));
  // A number is joined as its decimal text, so it gives the same id as that text in a string.
  EXPECT_EQ(ppf::stable_guid({0}), ppf::stable_guid({"0"}));
  EXPECT_EQ(ppf::stable_guid({-3}), ppf::stable_guid({"-3"}));
  EXPECT_NE(ppf::stable_guid({"voice", "P", "Same", 0}), ppf::stable_guid({"voice", "P", "Same", 1}));
  // A given id is returned as it stands, with no check of its form. The derived one below equals
  // the id pinned above for "pack" and the title.
  EXPECT_EQ(ppf::pack_guid(std::string("given"), "T"), "given");
  EXPECT_EQ(ppf::pack_guid(std::string(), "Quillmere Pack"), "56561fbb-ddd3-5a01-9cd2-b26805219978");
  for (const auto& parts : std::vector<std::vector<qm::Json>>{
           {"drum-kit", "Quillmere Pack", "Quillmere Kit"}, {"x"}, {"voice", "\u00e9t\u00e9", "Pad", 7}}) {
    const std::string g = ppf::stable_guid(parts);
    ASSERT_EQ(g.size(), 36u);
    // In the 8-4-4-4-12 form, position 14 holds the version digit and position 19 the variant,
    // which is 8, 9, a or b.
    EXPECT_EQ(g[14], '5');
    EXPECT_NE(std::string("89ab").find(g[19]), std::string::npos);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += "\x1f";
      // Strings go in bare, since dump would put quotes around them and change the hash; numbers
      // go in through dump.
      joined += parts[i].is_string() ? parts[i].get<std::string>() : parts[i].dump();
    }
    // uuid takes the name as one argument; the unit separator passes as a byte.
    const std::string out = sc::sh("uuid -v5 " + qm::uuid_text(ppf::_PPF_ID_NAMESPACE()) + " '" + joined + "'");
    EXPECT_EQ(sc::trimmed(out), g) << out;
  }
  EXPECT_EQ(sc::trimmed(sc::sh("uuid -v5 ns:URL " + std::string(ppf::PPF_ID_NAMESPACE_NAME))),
            "309e0af2-2b81-5eb0-942b-63a8b4abf4af");
}

TEST(PpfPackAssembly, LayoutOrderAndDeduplication) {
  const std::string wa = ppf::build_ytwv(std::vector<std::int16_t>{1, 2, 3}, 44100);
  const std::string wb = ppf::build_ytwv(std::vector<std::int16_t>{4, 5}, 48000);
  ppf::PackContents contents;
  contents.guid = ppf::stable_guid({"pack", "Pack"});
  contents.title = "Pack";
  contents.voices.push_back({ppf::stable_guid({"voice", "Pack", "Lead", 0}), "Lead", "T01", "<voice/>"});
  auto a = ppf::wave_entry("Odd", wa), b = ppf::wave_entry("Bee", wb);
  // The third entry repeats the first wave under another title, to show that waves of equal
  // content are stored once.
  contents.waves = {a, b, ppf::wave_entry("Again", wa)};
  const std::string bytes = ppf::pack_bytes(contents);
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("XPFH\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(8, 8), "EUID" + t::be32(38));
  // 36 characters in braces make 38, which end at 54; two zeros bring the next chunk to 56. ETIT
  // then takes 12 bytes and ends at 68.
  EXPECT_EQ(bytes.substr(16, 38), "{" + contents.guid + "}");
  EXPECT_EQ(bytes.substr(54, 2), std::string(2, '\0'));
  EXPECT_EQ(bytes.substr(56, 12), "ETIT" + t::be32(4) + "Pack");
  EXPECT_EQ(bytes.substr(68, 4), "BLOB");  // no icon: the first BLOB follows ETIT

  const auto pack = ppf::parse_ppf(bytes);
  EXPECT_EQ(pack.euid, "{" + contents.guid + "}");
  EXPECT_EQ(pack.title, "Pack");
  ASSERT_EQ(pack.voices.size(), 1u);
  // The voice was given the three-character icon "T01"; it is filled with a space to four.
  EXPECT_EQ(*pack.voices[0].icon, "T01 ");
  EXPECT_EQ(*pack.voices[0].ext, "uvf");
  EXPECT_EQ(*pack.voices[0].fbin, "<voice/>");
  ASSERT_EQ(pack.waves.size(), 2u);
  EXPECT_TRUE(pack.sha1_mismatches.empty());
  EXPECT_EQ(pack.waves.at(qm::sha1_hex(wa)), wa);
  EXPECT_EQ(pack.wave_titles.at(qm::sha1_hex(wa)), "Odd");  // the first entry of an EUID is kept
  EXPECT_EQ(pack.wave_titles.at(qm::sha1_hex(wb)), "Bee");
  // Wave BLOBs in ascending EUID order, whatever order they came in.
  const auto first = bytes.find(qm::sha1_hex(wa)), second = bytes.find(qm::sha1_hex(wb));
  // Compares two truths instead of fixing an order, so it holds whichever hash is the lower.
  EXPECT_EQ(first < second, qm::sha1_hex(wa) < qm::sha1_hex(wb));
  contents.waves = {b, a};
  EXPECT_EQ(ppf::pack_bytes(contents), bytes);

  contents.icon_png = std::string(ppf::_PNG_MAGIC) + "rest";
  const std::string with_icon = ppf::pack_bytes(contents);
  // The PNG signature has 8 bytes and "rest" 4. The icon takes the place at 68, ahead of the first
  // BLOB.
  EXPECT_EQ(with_icon.substr(68, 8), "EICQ" + t::be32(12));
  EXPECT_EQ(with_icon.size() % 4, 0u);
}

TEST(PpfPackAssembly, WritesAtomicallyAndSha1sumAgreesWithEveryEuid) {
  ScratchDir dir("ppf-pack");
  ppf::PackContents contents;
  contents.guid = "g";
  contents.title = "T";
  contents.voices.push_back({"v", "Voice", std::string(ppf::NORMAL_VOICE_ICON), "<voice/>"});
  for (int k = 1; k <= 3; ++k)
    contents.waves.push_back(
        ppf::wave_entry("w" + std::to_string(k), ppf::build_ytwv(std::vector<std::int16_t>(k * 7, k), 44100)));
  // Neither "deep" nor "er" exists yet; write_pack has to create both.
  const auto out = dir / "deep" / "er" / "pack.ppf";
  const auto size = ppf::write_pack(out, contents);
  EXPECT_EQ(size, static_cast<std::int64_t>(std::filesystem::file_size(out)));
  EXPECT_EQ(sc::slurp(out), ppf::pack_bytes(contents));
  struct stat before {};
  ASSERT_EQ(::stat(out.c_str(), &before), 0);
  contents.title = "Replaced";
  ppf::write_pack(out, contents);
  struct stat after {};
  ASSERT_EQ(::stat(out.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(out.parent_path())) leftovers += e.path() != out;
  EXPECT_EQ(leftovers, 0u);

  const auto pack = ppf::parse_ppf(sc::slurp(out));
  EXPECT_EQ(pack.title, "Replaced");
  ASSERT_EQ(pack.waves.size(), 3u);
  for (const auto& [euid, fbin] : pack.waves) {
    sc::spit(dir / "fbin", std::string(fbin));
    EXPECT_EQ(sc::sh("sha1sum " + sc::q(dir / "fbin")).substr(0, 40), euid);
  }
}

// Waves set aside in a stage take the places, sizes and padding their
// entries held in memory: the pack is the same bytes, written to a folder of
// the stage's file system (copied in the kernel) or of another one, and
// when the stage lets each piece go as it is copied.
TEST(PpfPackAssembly, WavesSetAsideInAStageMakeTheSamePack) {
  ScratchDir dir("ppf-pack-stage");
  ppf::PackContents held;
  held.guid = ppf::stable_guid({"pack", "Staged"});
  held.title = "Staged";
  // 8 + 3 = 11 bytes of icon, so the padding after an odd body is covered too.
  held.icon_png = std::string(ppf::_PNG_MAGIC) + "odd";
  held.voices.push_back({"v", "Voice", "T010", "<voice/>"});
  // The wave sizes, 124 + 2002k, leave a remainder of 2 by four for odd k and 0 for even k, so
  // pieces with and without padding both occur.
  for (int k = 1; k <= 4; ++k)
    held.waves.push_back(
        ppf::wave_entry(std::string(k, 'w'), ppf::build_ytwv(std::vector<std::int16_t>(k * 1001, k), 44100)));
  const std::string bytes = ppf::pack_bytes(held);

  const std::unique_ptr<ppf::WaveStage> stage = ppf::WaveStage::open();
  ASSERT_NE(stage, nullptr);
  ppf::PackContents staged = held;
  for (ppf::PackWave& wave : staged.waves) {
    wave.set_aside(*stage);
    EXPECT_TRUE(wave.entry.empty());
  }
  EXPECT_EQ(ppf::pack_bytes(staged), bytes);
  std::vector<fs::path> folders = {dir / "here"};
  // Shared memory is usually a file system of its own, which brings in the copy between two of
  // them. Its folder is open to other processes, so the file name carries the process id, and the
  // file is removed by hand because it lies outside the scratch folder.
  if (fs::is_directory("/dev/shm")) folders.push_back("/dev/shm");
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    const fs::path out = folder / ("qm-stage-test-" + std::to_string(::getpid()) + ".ppf");
    EXPECT_EQ(ppf::write_pack(out, staged), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(sc::slurp(out), bytes);
    fs::remove(out);
  }
  // A writer's one write lets each piece go once copied: a piece's blocks
  // are never another's.
  stage->let_go_as_copied();
  // This has to be the last write: the earlier ones and pack_bytes read the same pieces again,
  // which they could not do once the stage lets them go.
  EXPECT_EQ(ppf::write_pack(dir / "once.ppf", staged), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(sc::slurp(dir / "once.ppf"), bytes);
}
