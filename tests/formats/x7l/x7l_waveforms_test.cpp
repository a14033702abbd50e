// Waveform records in the three key-bank layouts, with the place of every
// PCM blob, against the builder's description.
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "x7l_builder.hpp"

namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;
using namespace std::string_literals;

namespace {

// The key-bank record the description stands for, PCM fields aside.
Json expected_keybank(const x7ltest::KeyBank& kb, const std::string& layout, int index, std::size_t blob_bytes) {
  // Of the three layouts only this one stores a sample number, a play start and a sample count;
  // the others report null, 0 and null.
  const bool montage = layout == "montage";
  // The result is compared as dumped text, so keys must be added in the order the parser uses.
  // That is why play_start comes before the loop points in one branch below and after them in the
  // other.
  Json r = Json::object();
  r["keybank_index"] = index;
  r["key_low"] = kb.key_low;
  r["key_high"] = kb.key_high;
  r["velocity_low"] = kb.velocity_low;
  r["velocity_high"] = kb.velocity_high;
  r["level"] = kb.level;
  // The top bit is not part of the pan value.
  r["pan"] = kb.pan & 127;
  r["root_key"] = kb.root_key;
  r["coarse_tune_semitones"] = int(kb.coarse) - 64;
  // One step is 100 / 64 cents around the centre 64.
  r["fine_tune_cents"] = (int(kb.fine) - 64) * 1.5625;
  r["channels"] = kb.channels;
  r["wave_format"] = kb.wave_format;
  r["loop_mode"] = kb.loop_mode;
  r["loop_mode_name"] = kb.loop_mode == 0 ? "Normal" : kb.loop_mode == 1 ? "One-Shot" : "Reverse";
  r["sample_number"] = montage ? Json(kb.sample_number) : Json(nullptr);
  r["sample_rate"] = kb.sample_rate;
  if (montage) {
    r["play_start"] = kb.play_start;
    r["loop_start"] = kb.loop_start;
    r["loop_end"] = kb.loop_end;
    // Samples take two bytes, so a 40-byte blob without an explicit count stands for 20.
    const auto count = kb.sample_count.value_or(std::uint32_t(blob_bytes / 2));
    r["sample_count"] = count;
    // Widened before doubling, as twice a large 32-bit count would wrap.
    r["expected_pcm_bytes"] = 2 * std::int64_t(count);
  } else {
    r["loop_start"] = kb.loop_start;
    r["loop_end"] = kb.loop_end;
    r["play_start"] = 0;
    r["sample_count"] = nullptr;
    r["expected_pcm_bytes"] = nullptr;
  }
  return r;
}

// Works on a copy, so the caller's record keeps the three fields, which are checked separately.
Json without_pcm(Json kb) {
  for (const char* key : {"pcm_offset", "pcm_bytes", "pcm_size_matches_metadata"}) kb.erase(key);
  return kb;
}

template <typename Fn>
std::string error_of(Fn&& fn) {
  // The type name is part of the result, so tests tell apart errors that share a message.
  try {
    fn();
  } catch (const std::exception& e) {
    return qm::error_type_name(e) + ": " + e.what();
  }
  return "no error";
}

class X7lWaveformFiles : public ::testing::Test {
 protected:
  ScratchDir dir{"x7l-wave"};
  std::string put(const x7ltest::Library& lib, const std::string& name = "lib.X7L") {
    const auto p = (dir / name).string();
    x7ltest::write_library(p, lib);
    return p;
  }
  // The file is written outside error_of, so only errors from opening it are returned. The
  // constructor already parses the waveforms, so constructing the object is enough to trigger
  // them.
  std::string open_error(const x7ltest::Library& lib) {
    const auto p = put(lib, "bad.X7L");
    return error_of([&] { x7l::X7LFile f(p); });
  }
};

// The parameter is the name of the layout.
class X7lWaveforms : public X7lWaveformFiles, public ::testing::WithParamInterface<std::string> {};

}  // namespace

// Records equal the description key for key, in key order, and every key
// bank's PCM comes back byte for byte.
TEST_P(X7lWaveforms, RecordsMatchTheDescription) {
  const std::string layout = GetParam();
  const auto lib = x7ltest::sample_library(layout);
  x7l::X7LFile f(put(lib));
  // An assertion rather than an expectation, because the loop indexes both entries.
  ASSERT_EQ(f.waveforms.size(), 2u);
  for (std::size_t w = 0; w < 2; ++w) {
    const auto& desc = lib.waveforms[w];
    const auto& rec = f.waveforms[w];
    EXPECT_EQ(rec["program_id"], desc.program_id);
    EXPECT_EQ(rec["index"], w);
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"data_item_size", "data_item_offset", "program_id", "program_id_hex",
                                              "name_raw", "name", "title", "dependency_ids", "index", "keybank_count",
                                              "keybanks"}));
    // Counts the banks after stereo records are split, so it matches the blobs and not the stored
    // records.
    ASSERT_EQ(rec["keybank_count"], desc.blobs.size());
    for (std::size_t k = 0; k < desc.blobs.size(); ++k) {
      const auto& kb = rec["keybanks"][k];
      // MOTIF and MOXF hold a stereo pair as one record that stands for two blobs.
      const auto& source = desc.keybanks[std::min(k, desc.keybanks.size() - 1)];
      EXPECT_EQ(without_pcm(kb).dump(), expected_keybank(source, layout, int(k + 1), desc.blobs[k].size()).dump());
      EXPECT_EQ(kb["pcm_bytes"], desc.blobs[k].size());
      EXPECT_EQ(f.keybank_pcm(kb), desc.blobs[k]);
      // Without a stored sample count there is nothing to compare with, and the flag is null
      // rather than false.
      EXPECT_EQ(kb["pcm_size_matches_metadata"], layout == "montage" ? Json(true) : Json(nullptr));
    }
  }
  EXPECT_EQ(f.waveform_by_id.at(0x10002), 1u);
  EXPECT_EQ(f.waveforms[1]["name"], "Stereo Pad");
}

INSTANTIATE_TEST_SUITE_P(Layouts, X7lWaveforms, ::testing::Values("montage", "motif", "moxf"));

TEST(X7lKeybank, MontageFields) {
  x7ltest::KeyBank kb;
  kb.fine = 127;
  kb.coarse = 52;
  kb.pan = 0xC0;
  kb.loop_mode = 9;
  std::string raw = x7ltest::keybank_record(kb, "montage", 1000);
  // The loop start is made of two pieces: the 32-bit value at byte 44 times 16, plus the low four
  // bits of byte 18. Here that is 1000 * 16 + 7 = 16007; the 3 in the upper half of 0x37 does not
  // count.
  raw.replace(44, 4, x7ltest::le32(1000));
  raw[18] = char(0x37);
  const auto rec = x7l::parse_keybank(raw, 3);
  EXPECT_EQ(rec["loop_start"], 16007);
  EXPECT_EQ(rec["fine_tune_cents"], 98.4375);
  EXPECT_EQ(rec["coarse_tune_semitones"], -12);
  EXPECT_EQ(rec["pan"], 64);
  EXPECT_EQ(rec["loop_mode_name"], "Unknown(9)");
  EXPECT_EQ(rec["keybank_index"], 3);
  kb.fine = 0;
  EXPECT_EQ(x7l::parse_keybank(x7ltest::keybank_record(kb, "montage"), 1)["fine_tune_cents"], -100.0);
  kb.fine = 64;
  EXPECT_EQ(x7l::parse_keybank(x7ltest::keybank_record(kb, "montage"), 1)["fine_tune_cents"], 0.0);
  // A named layout fixes the record size, and a record of another length is refused instead of
  // being read in part.
  EXPECT_EQ(error_of([&] { x7l::parse_keybank(raw.substr(0, 60), 1, "montage"); }),
            "ValueError: Keybank must be 64 bytes for 'montage', got 60");
  EXPECT_EQ(error_of([&] { x7l::parse_keybank(raw, 1, "motif"); }),
            "ValueError: Keybank must be 68 bytes for 'motif', got 64");
  EXPECT_EQ(error_of([&] { x7l::parse_keybank(raw, 1, "tx"); }), "KeyError: 'tx'");
}

TEST(X7lKeybank, LayoutDetection) {
  // The layout follows from the length: four header bytes plus count times the record size. For
  // two records, 128 bytes mean 64 each and 136 mean 68.
  const auto montage = x7l::detect_dwfm_layout(x7ltest::le32(2) + std::string(128, '\0'));
  EXPECT_EQ(montage.name, "montage");
  EXPECT_EQ(montage.count, 2u);
  EXPECT_EQ(x7l::detect_dwfm_layout(x7ltest::le32(2) + std::string(136, '\0')).name, "motif");
  // The count is big-endian here; read like the other layouts, these bytes would give 768. The s
  // suffix keeps the zero bytes in the string.
  const auto moxf = x7l::detect_dwfm_layout("\x00\x03\x00\x00"s + std::string(3 * 76, '\0'));
  EXPECT_EQ(moxf.name, "moxf");
  EXPECT_EQ(moxf.count, 3u);
  EXPECT_EQ(moxf.record_size, 76u);
  // 321 bytes fit no layout for five records. Detection does not fail but falls back to montage,
  // leaving the length check to the caller.
  const auto none = x7l::detect_dwfm_layout(x7ltest::le32(5) + std::string(5 * 64 + 1, '\0'));
  EXPECT_EQ(none.name, "montage");
  EXPECT_EQ(none.count, 5u);
  EXPECT_THROW(x7l::detect_dwfm_layout("\x01\x00\x00"s), x7l::ShortReadError);
}

TEST(X7lKeybank, MoxfReadsBigEndian) {
  x7ltest::KeyBank kb;
  // The bytes of these values differ from one another, so a read in the wrong byte order cannot
  // give the same number.
  kb.sample_rate = 0x0102AC44;
  kb.loop_start = 0x01020304;
  kb.loop_end = 0x0A0B0C0D;
  const auto rec = x7l::parse_keybank(x7ltest::keybank_record(kb, "moxf"), 1, "moxf");
  EXPECT_EQ(rec["sample_rate"], 0x0102AC44);
  EXPECT_EQ(rec["loop_start"], 0x01020304);
  EXPECT_EQ(rec["loop_end"], 0x0A0B0C0D);
}

namespace {

// Leaves the program id at its default, so waves made here share one id unless a test sets it.
x7ltest::Waveform one_wave(const std::string& layout, std::vector<x7ltest::KeyBank> kbs,
                           std::vector<std::string> blobs) {
  x7ltest::Waveform w;
  w.name = "0005:Piano";
  w.layout = layout;
  w.keybanks = std::move(kbs);
  w.blobs = std::move(blobs);
  return w;
}

}  // namespace

TEST_F(X7lWaveformFiles, Failures) {
  x7ltest::Library lib;
  x7ltest::KeyBank stereo;
  stereo.channels = 2;
  // The single stereo record stands for two key banks, which need two blobs.
  lib.waveforms = {one_wave("motif", {stereo}, {x7ltest::pcm_ramp(4)})};
  EXPECT_EQ(open_error(lib), "ValueError: Waveform 'Piano': 2 key banks but 1 PCM blobs");

  x7ltest::KeyBank mono;
  lib.waveforms = {one_wave("montage", {mono, mono, mono}, {"ab", "cd", "ef", "gh"})};
  EXPECT_EQ(open_error(lib), "ValueError: Waveform 'Piano': 3 key banks but 4 PCM blobs");

  lib.waveforms = {one_wave("montage", {}, {})};
  // Replaces the generated metadata with five announced records and one byte too many, the case
  // where detection falls back to montage.
  lib.waveforms[0].meta = x7ltest::le32(5) + std::string(5 * 64 + 1, '\0');
  EXPECT_EQ(open_error(lib), "ValueError: Waveform 'Piano' metadata length mismatch");

  lib.waveforms = {one_wave("montage", {mono}, {"abcd"})};
  // The audio block announces one blob of 5 bytes, but 4 follow.
  lib.waveforms[0].audio = x7ltest::be32(1) + x7ltest::be32(5) + "abcd";
  lib.waveforms[0].name = "It's";
  EXPECT_EQ(open_error(lib), "ValueError: Waveform \"It's\" audio block length mismatch");

  lib.waveforms = {one_wave("montage", {}, {})};
  lib.waveforms[0].meta = "\x00\x00"s;
  // Checks only that the text begins with the type name; the rest of the message is left open.
  EXPECT_EQ(open_error(lib).rfind("ShortReadError: ", 0), 0u);
}

TEST_F(X7lWaveformFiles, EdgeShapes) {
  x7ltest::Library lib;
  x7ltest::KeyBank mono;
  // 1000 samples expect 2000 bytes; the blob of 1998 bytes still opens and is merely flagged.
  mono.sample_count = 1000;
  auto empty = one_wave("montage", {}, {});
  auto exact = one_wave("montage", {mono}, {std::string(2000, 'a')});
  auto short_blob = one_wave("montage", {mono}, {std::string(1998, 'a')});
  short_blob.program_id = 7;
  lib.waveforms = {empty, exact, short_blob};
  x7l::X7LFile f(put(lib));
  ASSERT_EQ(f.waveforms.size(), 3u);
  EXPECT_EQ(f.waveforms[0]["keybank_count"], 0);
  EXPECT_EQ(f.waveforms[1]["keybanks"][0]["expected_pcm_bytes"], 2000);
  EXPECT_EQ(f.waveforms[1]["keybanks"][0]["pcm_size_matches_metadata"], true);
  EXPECT_EQ(f.waveforms[2]["keybanks"][0]["pcm_size_matches_metadata"], false);
  // Of two waveforms with one id the later one is indexed.
  EXPECT_EQ(f.waveform_by_id.at(0x10000), 1u);
  EXPECT_EQ(f.waveform_by_id.at(7), 2u);
  // A record without an offset, or with null, has no PCM and gives an empty string.
  EXPECT_EQ(f.keybank_pcm(Json::object()), "");
  EXPECT_EQ(f.keybank_pcm(Json{{"pcm_offset", nullptr}}), "");
  const auto size = f.bytes().size();
  // The request for 10 bytes starts 3 bytes before the end of the file and is cut there.
  EXPECT_EQ(f.keybank_pcm(Json{{"pcm_offset", size - 3}, {"pcm_bytes", 10}}).size(), 3u);
}

TEST_F(X7lWaveformFiles, PairingStopsAtTheShortestBlock) {
  auto lib = x7ltest::sample_library();
  auto c = x7ltest::container_of(lib);
  for (auto& b : c.blocks) {
    // With one entry fewer than its partner blocks, only the first of the two waveforms is built.
    if (b.tag == "DWFM") b.items.pop_back();
  }
  const auto p = (dir / "pair.X7L").string();
  x7ltest::write_bytes(p, x7ltest::build_container(c).bytes);
  x7l::X7LFile f(p);
  EXPECT_EQ(f.waveforms.size(), 1u);
  // Without a DWIM block, or without entries, there are no waveforms.
  c = x7ltest::container_of(lib);
  // Position 5 is the DWIM block, so this depends on the block order that container_of produces.
  c.blocks.erase(c.blocks.begin() + 5);
  x7ltest::write_bytes(p, x7ltest::build_container(c).bytes);
  EXPECT_TRUE(x7l::X7LFile(p).waveforms.empty());
  lib.waveforms.clear();
  EXPECT_TRUE(x7l::X7LFile(put(lib)).waveforms.empty());
}

// A blob count far beyond what the payload holds stops at the payload's end.
TEST_F(X7lWaveformFiles, HugeBlobCountStopsAtThePayloadEnd) {
  x7ltest::Library lib;
  x7ltest::KeyBank mono;
  auto w = one_wave("montage", {mono}, {});
  // Each four zero bytes read as the length of an empty blob, so no bad length ends the loop
  // early; only the end of the data stops it before the announced count.
  w.audio = x7ltest::be32(0xFFFFFFFF) + std::string(4000, '\0');
  lib.waveforms = {w};
  x7ltest::Performance filler;
  filler.payload = std::string(40000, '\0');
  lib.performances = {filler};
  auto c = x7ltest::container_of(lib);
  std::swap(c.blocks[1], c.blocks[5]);  // DWIM before the long DPFM
  const auto p = (dir / "huge.X7L").string();
  x7ltest::write_bytes(p, x7ltest::build_container(c).bytes);
  EXPECT_EQ(error_of([&] { x7l::X7LFile f(p); }), "ValueError: Waveform 'Piano' audio block length mismatch");
}
