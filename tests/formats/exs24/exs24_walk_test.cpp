/*
 * Checks reading, validating and writing back EXS24 files, which are chains of blocks. Small
 * builders turn a few field values into block bytes; tests join these, parse them leniently or
 * strictly, and compare records, issues and offsets. The rule behind much of it is that
 * serialize_preserving returns the input bytes, whatever the parser could make of them. Later
 * tests go through the file system, with path handling and saves that are refused or cut short.
 * For the cut-short save the program starts itself again, and a global initialiser turns that
 * second process into the writer.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "exs24_builder.hpp"
#include "formats/exs24/exs24.hpp"

#include "tests/common/spawn_self.hpp"
#include "tests/common/temp_dir.hpp"

namespace exs = qm::formats::exs24;
namespace fs = std::filesystem;
using exs24test::Header;

namespace {

// Leaves payload_size at the header's default; tests that need a declared length at odds with the
// payload fill a Header themselves.
std::string blk(std::uint8_t type, const std::string& payload, std::uint32_t index = 0, bool big = true,
                const std::string& name = "") {
  Header h;
  h.big_endian = big;
  h.raw_type = type;
  h.index = index;
  h.name = name;
  return exs24test::block(h, payload);
}

// Declares the counts that validation compares with the blocks parsed. The block takes 124 bytes,
// which is why tests expect whatever follows it at offset 124.
std::string instrument(std::uint32_t zones = 0, std::uint32_t groups = 0, std::uint32_t samples = 0, bool big = true,
                       std::uint32_t index = 0) {
  exs24test::Instrument f;
  f.values[1] = zones;
  f.values[2] = groups;
  f.values[3] = samples;
  return blk(0, exs24test::instrument_payload(big, f), index, big, "Inst");
}

std::string zone(std::uint32_t group, std::uint32_t sample, std::uint32_t index = 0, bool big = true) {
  exs24test::Zone f;
  f.group_index = group;
  f.sample_index = sample;
  return blk(1, exs24test::zone_payload(big, f), index, big);
}

std::string group(std::uint32_t index, bool big = true) {
  return blk(2, exs24test::group_payload(big, {}), index, big);
}

std::string sample(std::uint32_t index, bool big = true, const std::string& file = "s.wav") {
  exs24test::Sample f;
  f.file_name = file;
  return blk(3, exs24test::sample_payload(big, f), index, big);
}

std::vector<std::string> codes(const exs::EXSDocument& doc) {
  std::vector<std::string> out;
  for (const auto& issue : doc.issues) out.push_back(issue.code);
  return out;
}

// Turns the outcome into text, so that a test can compare error kind and message in one step. The
// truncated error is caught first to get its own prefix; behind the format handler it could be
// taken for a plain format error.
template <class F>
std::string format_error(F&& f) {
  try {
    f();
  } catch (const exs::EXS24TruncatedError& e) {
    return std::string("truncated: ") + e.what();
  } catch (const exs::EXS24FormatError& e) {
    return std::string("format: ") + e.what();
  }
  return "none";
}

using qm::test::TempDir;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read(const fs::path& p) { return qm::read_file(p); }

}  // namespace

TEST(Exs24Walk, InputsThatAreNoBlockChainFailInBothModes) {
  // Declares 100 payload bytes but gets three, so not even the first block fits.
  Header oversized;
  oversized.payload_size = 100;
  for (bool strict : {false, true}) {
    // With a bad first block there is no parsed chain to return, so lenient mode throws here as
    // well.
    exs::ParseOptions options{std::nullopt, strict};
    EXPECT_EQ(format_error([&] { exs::parse_exs24_bytes(std::string(), options); }), "format: Empty EXS file");
    for (const auto& bad : {std::string(84, '\0'), exs24test::block(oversized, "abc")}) {
      EXPECT_EQ(format_error([&] { exs::parse_exs24_bytes(bad, options); }),
                "format: The file does not start with a valid EXS24 block header");
    }
  }
}

TEST(Exs24Walk, OneInstrumentAndTrailingBytes) {
  const std::string one = instrument();
  auto doc = exs::parse_exs24_bytes(one);
  ASSERT_EQ(doc.blocks.size(), 1u);
  ASSERT_TRUE(doc.instrument);
  EXPECT_EQ(doc.instrument->name, "Inst");
  EXPECT_TRUE(doc.trailing_data.empty());
  EXPECT_EQ(doc.trailing_offset, std::nullopt);
  EXPECT_TRUE(doc.issues.empty());
  // The block's parsed record and the document's instrument are one value.
  EXPECT_EQ(std::get<std::shared_ptr<exs::EXSInstrument>>(doc.blocks[0].parsed), doc.instrument);

  const std::string stray = one + "0123456789";
  doc = exs::parse_exs24_bytes(stray);
  EXPECT_EQ(doc.trailing_data.view(), "0123456789");
  // The instrument block ends at byte 124, where the ten stray bytes begin.
  EXPECT_EQ(doc.trailing_offset, 124);
  ASSERT_EQ(doc.issues.size(), 1u);
  EXPECT_EQ(doc.issues[0], (exs::ValidationIssue{"info", "TRAILING_DATA",
                                                 "Preserved 10 trailing bytes after the last valid block; this may "
                                                 "be monolith audio or vendor metadata.",
                                                 124}));
  EXPECT_EQ(format_error([&] {
              exs::parse_exs24_bytes(stray, {std::nullopt, true});
            }),
            "format: Invalid block header or monolith tail at offset 124");

  // A later block whose payload runs past the end is trailing data.
  Header over;
  // The header claims 1000 bytes where five follow. The walk stops there, and header and payload
  // together become the trailing data.
  over.payload_size = 1000;
  const std::string cut = one + exs24test::block(over, "short");
  doc = exs::parse_exs24_bytes(cut);
  EXPECT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(doc.trailing_offset, 124);
  EXPECT_EQ(exs::serialize_preserving(doc), cut);
}

TEST(Exs24Walk, DuplicateAndUnknownBlocksAndFailures) {
  const std::string second = instrument(0, 0, 0, false, 1);
  // 50 bytes are too few for a zone: the read at offset 35 wants 42 bytes and finds 15.
  const std::string bad_zone = blk(1, std::string(50, '\0'), 0);
  // Blocks 0 to 7 in this order: instrument, two unknown types, the failing zone, second
  // instrument, good zone, group, sample.
  const std::string data = instrument() + blk(8, "u8") + blk(12, "") + bad_zone + second + zone(0, 0, 0) + group(0) +
                           sample(0);
  auto doc = exs::parse_exs24_bytes(data);
  ASSERT_EQ(doc.blocks.size(), 8u);
  // The later instrument replaces the first. block_index is the index from its header, 1 here, not
  // its position 4 in the chain.
  EXPECT_EQ(doc.instrument->block_index, 1);
  // A block that fails to parse is listed with the unknown ones, though its type is known.
  EXPECT_EQ(doc.unknown_blocks, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(doc.blocks[3].parsed));
  // Issues carry the block's offset in the file, while the offset 35 in the message counts inside
  // the payload.
  const std::int64_t bad_offset = doc.blocks[3].file_offset;
  const std::int64_t second_offset = doc.blocks[4].file_offset;
  ASSERT_GE(doc.issues.size(), 4u);
  EXPECT_EQ(doc.issues[0], (exs::ValidationIssue{"info", "UNKNOWN_BLOCK", "Preserved block type 0x8 (unknown-zero)",
                                                 doc.blocks[1].file_offset}));
  EXPECT_EQ(doc.issues[1].message, "Preserved block type 0xC (unknown)");
  EXPECT_EQ(doc.issues[2],
            (exs::ValidationIssue{"error", "BLOCK_PARSE_FAILED",
                                  "Truncated zone reserved main: need 42 bytes at offset 35, only 15 remain",
                                  bad_offset}));
  EXPECT_EQ(doc.issues[3], (exs::ValidationIssue{"warning", "DUPLICATE_INSTRUMENT",
                                                 "More than one instrument block found", second_offset}));
  // The failed zone counted for the ordinals: the good one is keyed 0 by its header.
  EXPECT_EQ(doc.zones.keys(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(exs::serialize_preserving(doc), data);
  // The unknown types come earlier in the file and do not stop a strict parse; the broken zone
  // does.
  EXPECT_EQ(format_error([&] {
              exs::parse_exs24_bytes(data, {std::nullopt, true});
            }),
            "truncated: Truncated zone reserved main: need 42 bytes at offset 35, only 15 remain");

  // A failing second instrument leaves the first and raises no duplicate.
  doc = exs::parse_exs24_bytes(instrument() + blk(0, "short", 5));
  EXPECT_EQ(doc.instrument->block_index, 0);
  EXPECT_EQ(codes(doc), (std::vector<std::string>{"BLOCK_PARSE_FAILED"}));
}

// Groups keep their header indices unless these repeat, or unless the zones' references fit the
// positions in the file and not the headers. With headers 12, 10 and references 1, 0, no header
// matches but positions 0 and 1 both exist, so the keys become 0, 1. With reference 7 neither
// reading fits, and the headers 10, 11 stay. 0xFFFFFFFF counts as no reference and decides
// nothing.
TEST(Exs24Walk, KeyingByHeaderIndexOrOrdinal) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> group_indices;  // a value of 99 marks a group block that fails
    std::vector<std::uint32_t> zone_group_refs;
    std::vector<std::int64_t> keys;
    std::string issue;  // "" when none
  };
  const std::vector<Case> cases = {
      {"indices match", {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, ""},
      {"indices repeat",
       {5, 5, 5},
       {},
       {0, 1, 2},
       "3 group blocks keyed by their order in the file: their header indices repeat."},
      {"indices repeat with refs",
       {5, 5, 5},
       {5},
       {0, 1, 2},
       "3 group blocks keyed by their order in the file: their header indices repeat."},
      {"indices repeat apart",
       {3, 1, 3},
       {},
       {0, 1, 2},
       "3 group blocks keyed by their order in the file: their header indices repeat."},
      {"indices out of order", {2, 0, 1}, {1, 2}, {2, 0, 1}, ""},
      {"ordinals match out of order",
       {12, 10},
       {1, 0},
       {0, 1},
       "2 group blocks keyed by their order in the file: their header indices do not match the zone references."},
      {"ordinals match",
       {10, 11},
       {0, 1},
       {0, 1},
       "2 group blocks keyed by their order in the file: their header indices do not match the zone references."},
      {"nothing matches", {10, 11}, {7}, {10, 11}, ""},
      {"no reference", {10, 11}, {0xFFFFFFFF}, {10, 11}, ""},
      {"failed middle block", {0, 99, 2}, {0, 1, 2}, {0, 2}, ""},
  };
  for (const auto& c : cases) {
    std::string data = instrument();
    // The failing block has header index 1 and leaves a gap, so the keys are 0 and 2.
    for (auto index : c.group_indices) data += index == 99 ? blk(2, "tiny", 1) : group(index);
    for (auto ref : c.zone_group_refs) data += zone(ref, 0);
    auto doc = exs::parse_exs24_bytes(data);
    EXPECT_EQ(doc.groups.keys(), c.keys) << c.name;
    // Other issues can turn up too, since the zones share header index 0 and name a sample that is
    // absent; the code picks out the one under test.
    std::string found;
    for (const auto& issue : doc.issues) {
      if (issue.code == "ORDINAL_GROUP_INDEX") {
        found = issue.message;
        EXPECT_EQ(issue.severity, "info");
        EXPECT_EQ(issue.block_offset, std::nullopt);
      }
    }
    EXPECT_EQ(found, c.issue) << c.name;
  }
  // Zones leave their header indices only when those repeat.
  auto doc = exs::parse_exs24_bytes(instrument() + zone(0, 0, 4) + zone(0, 0, 4) + group(0) + sample(0));
  EXPECT_EQ(doc.zones.keys(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(codes(doc)[0], "ORDINAL_ZONE_INDEX");
  EXPECT_EQ(doc.issues[0].message, "2 zone blocks keyed by their order in the file: their header indices repeat.");
  // The keyed records are the blocks' parsed records.
  EXPECT_EQ(std::get<std::shared_ptr<exs::EXSZone>>(doc.blocks[2].parsed), doc.zones.at(1));
}

// Byte order belongs to the single block, so one file can mix both. The two parameter blocks merge
// in file order: id 7 is set to 10, then to 20, and 20 stays.
TEST(Exs24Walk, MixedByteOrdersAndTwoParameterBlocks) {
  exs24test::Parameters first, second;
  first.old_pairs = {{7, 10}};
  second.old_pairs = {{7, 20}};
  const std::string data = instrument(1, 1, 1, false) + group(0, true) + zone(0, 0, 0, false) + sample(0, true) +
                           blk(4, exs24test::parameters_payload(true, first), 0, true) +
                           blk(4, exs24test::parameters_payload(false, second), 0, false);
  auto doc = exs::parse_exs24_bytes(data);
  // The streamed text is evaluated only when the check fails, and then issues[0] exists.
  EXPECT_TRUE(doc.issues.empty()) << doc.issues[0].message;
  EXPECT_FALSE(doc.blocks[0].big_endian);
  EXPECT_TRUE(doc.blocks[1].big_endian);
  ASSERT_TRUE(doc.parameters);
  EXPECT_EQ(doc.parameters->get(7), 20);
  EXPECT_EQ(doc.samples.at(0)->file_name, "s.wav");
  // Comparing the dumped text pins the key order too. Two parameter blocks that set the same id
  // are reported as 1.
  EXPECT_EQ(exs::document_summary(doc).dump(),
            R"({"source":null,"instrument":"Inst","block_count":6,"zones":1,"groups":1,"samples":1,"parameters":1,)"
            R"("modulations":0,"plist_blocks":0,"unknown_blocks":0,"trailing_bytes":0,)"
            R"("issues":{"error":0,"warning":0,"info":0}})");
}

TEST(Exs24Walk, ValidationFindings) {
  const auto zone_with = [](const std::function<void(exs24test::Zone&)>& edit, std::uint32_t index = 0) {
    exs24test::Zone f;
    edit(f);
    return blk(1, exs24test::zone_payload(true, f), index);
  };
  exs24test::Sample compressed;
  compressed.compressed = 1;
  compressed.channels = 0;
  compressed.rate = 0;
  // Declares 12, 3 and 5 blocks where 3, 1 and 3 are present, which gives the three count
  // warnings.
  const std::string data = instrument(12, 3, 5) + group(0) +
                           zone_with(
                               [](auto& z) {
                                 // All three keys are above 127 and the low key 129 is above the
                                 // high key 128, so range warnings and the reversal are both
                                 // reported.
                                 z.root_key = 200;
                                 z.key_high = 128;
                                 z.key_low = 129;
                               },
                               0) +
                           zone_with(
                               [](auto& z) {
                                 z.options = 0x08;
                                 z.velocity_low = 100;
                                 z.velocity_high = 20;
                                 z.sample_index = 0xFFFFFFFF;
                               },
                               1) +
                           zone_with(
                               [](auto& z) {
                                 // Equal velocities are out of range but not reversed. For the
                                 // loop, equality is a finding: end 5 is not after start 5.
                                 z.velocity_low = 200;
                                 z.velocity_high = 200;
                                 z.loop_options = 1;
                                 z.loop_start = 5;
                                 z.loop_end = 5;
                                 z.group_index = 9;
                               },
                               2) +
                           blk(3, exs24test::sample_payload(true, compressed), 0, true, "Header Name") + sample(1) +
                           sample(2);
  auto doc = exs::parse_exs24_bytes(data);
  std::vector<std::string> messages;
  for (const auto& issue : doc.issues) messages.push_back(issue.severity + " " + issue.code + " " + issue.message);
  // The order is part of the check: counts first, then zone by zone with ranges ahead of
  // reversals, references and loops, and samples last.
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          "warning COUNT_MISMATCH Instrument declares 12 zone blocks, parsed 3",
          "warning COUNT_MISMATCH Instrument declares 3 group blocks, parsed 1",
          "warning COUNT_MISMATCH Instrument declares 5 sample blocks, parsed 3",
          "warning MIDI_RANGE zone 0 root key is outside 0..127: 200",
          "warning MIDI_RANGE zone 0 key low is outside 0..127: 129",
          "warning MIDI_RANGE zone 0 key high is outside 0..127: 128",
          "error REVERSED_KEY_RANGE Zone 0 key range is 129>128",
          "error REVERSED_VELOCITY_RANGE Zone 1 velocity range is 100>20",
          "error MISSING_SAMPLE_REFERENCE Zone 1 references missing sample 4294967295",
          "warning MIDI_RANGE zone 2 velocity low is outside 0..127: 200",
          "warning MIDI_RANGE zone 2 velocity high is outside 0..127: 200",
          "error MISSING_GROUP_REFERENCE Zone 2 references missing group 9",
          "warning INVALID_LOOP Zone 2 loop end 5 is not after start 5",
          "warning COMPRESSED_SAMPLE Sample 0 (Header Name) is marked compressed; external decoding may be required.",
          "warning INVALID_SAMPLE_METADATA Sample 0 has rate=0, channels=0",
      }));
  // Without an instrument: one error, no count check; the summary still has every key.
  doc = exs::parse_exs24_bytes(group(0));
  EXPECT_EQ(codes(doc), (std::vector<std::string>{"NO_INSTRUMENT"}));
  const auto summary = exs::document_summary(doc);
  EXPECT_EQ(summary["instrument"], nullptr);
  EXPECT_EQ(summary["parameters"], 0);
  EXPECT_EQ(summary["issues"].dump(), R"({"error":1,"warning":0,"info":0})");
  EXPECT_EQ(summary.size(), 12u);

  // A compressed sample without a file name shows its name; a second pass repeats every finding.
  exs::EXSDocument manual;
  auto s = std::make_shared<exs::EXSSample>();
  s->name = "Snare";
  s->compressed = true;
  s->channels = 2;
  // No instrument is set, so a pass finds three things: that, the compressed flag and the zero
  // rate. validate_document appends without clearing earlier issues, which gives six after two
  // passes.
  manual.samples.put(4, s);
  exs::validate_document(manual);
  exs::validate_document(manual);
  ASSERT_EQ(manual.issues.size(), 6u);
  EXPECT_EQ(manual.issues[1].message, "Sample 4 (Snare) is marked compressed; external decoding may be required.");
  EXPECT_EQ(manual.issues[2].message, "Sample 4 has rate=0, channels=2");
  std::vector<exs::ValidationIssue> range;
  // Both ends belong to the range: 0 and 127 pass, -1 and 128 are reported.
  for (std::int64_t v : {-1, 0, 127, 128}) exs::validate_midi_range(v, "x", range, 7);
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[0], (exs::ValidationIssue{"warning", "MIDI_RANGE", "x is outside 0..127: -1", 7}));
}

// Builds 2000 documents from sound and broken blocks and checks that lenient parsing loses no
// byte. The seed is fixed so that a failure can be repeated, and the printed i tells which
// document caused it.
TEST(Exs24Walk, RandomDocumentsWriteBackByteForByte) {
  std::mt19937_64 rng(90);
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  for (int i = 0; i < 2000; ++i) {
    std::string data = instrument(pick(3), pick(3), pick(3), pick(2));
    for (std::uint64_t b = pick(8); b > 0; --b) {
      const bool big = pick(2);
      switch (pick(8)) {
        case 0: data += zone(pick(4), pick(4), pick(4), big); break;
        case 1: data += group(pick(4), big); break;
        case 2: data += sample(pick(4), big); break;
        case 3: data += blk(static_cast<std::uint8_t>(pick(256)), std::string(pick(120), 'r'), pick(5), big); break;
        case 4: data += blk(11, "xxbplist00" + std::string(pick(50), '\x01'), 0, big); break;
        // A zone type with 0 to 95 filler bytes, so reading its fields may run out of data.
        case 5: data += blk(1, std::string(pick(96), 'z'), 0, big); break;
        case 6: {
          exs24test::Parameters p;
          p.old_pairs = {{static_cast<std::uint8_t>(pick(256)), static_cast<std::uint16_t>(rng())}};
          data += blk(4, exs24test::parameters_payload(big, p) + std::string(pick(6), 'p'), 0, big);
          break;
        }
        default:
          data += blk(static_cast<std::uint8_t>(pick(16)), std::string(pick(400), static_cast<char>(rng())), 0, big);
      }
    }
    if (pick(3) == 0) data += std::string(pick(300), static_cast<char>(rng()));
    const auto doc = exs::parse_exs24_bytes(data);
    ASSERT_EQ(exs::serialize_preserving(doc), data) << i;
    std::string rebuilt;
    // Blocks and trailing data must cover the input with no gap or overlap, or the joined bytes
    // would differ.
    for (const auto& block : doc.blocks) rebuilt += block.raw_bytes.view();
    ASSERT_EQ(rebuilt + doc.trailing_data.str(), data);
    (void)exs::document_summary(doc);
    (void)exs::json_safe(doc);
    // Strict and lenient results must agree. A strict success leaves no trailing data; a strict
    // refusal needs trailing data or a failed block in the lenient document to explain it.
    try {
      const auto strict = exs::parse_exs24_bytes(data, {std::nullopt, true});
      EXPECT_EQ(exs::serialize_preserving(strict), data);
      EXPECT_TRUE(strict.trailing_data.empty());
    } catch (const exs::EXS24FormatError&) {
      bool soft = !doc.trailing_data.empty();
      for (const auto& issue : doc.issues) soft = soft || issue.code == "BLOCK_PARSE_FAILED";
      EXPECT_TRUE(soft) << i;
    }
  }
}

TEST(Exs24Serializer, DirtyBlocksAreRefusedAndNothingIsWritten) {
  TempDir dir;
  const std::string data = instrument() + group(0) + zone(0, 0) + sample(0);
  auto doc = exs::parse_exs24_bytes(data);
  // Typed changes are not written.
  doc.zones.at(0)->key_low = 99;
  doc.groups.at(0)->volume_db = -3;
  EXPECT_EQ(exs::serialize_preserving(doc), data);

  const fs::path existing = dir.path() / "old.exs", missing = dir.path() / "new.exs";
  write(existing, "OLD");
  // The flag on one block is enough to refuse the whole save.
  doc.blocks[2].dirty = true;
  // Tried over an existing file and for a new one, since a refusal after opening the target would
  // empty the first or leave the second behind.
  for (const auto& target : {existing, missing}) {
    try {
      exs::save_preserving(doc, target);
      ADD_FAILURE() << "no refusal";
    } catch (const exs::EXS24Error&) {
      ADD_FAILURE() << "an EXS24 error";
    } catch (const qm::NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Typed EXS block mutation is not enabled in importer v0.1. Use the parsed model for import; keep "
                "original bytes for round-trip safety.");
    }
  }
  EXPECT_EQ(read(existing), "OLD");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  doc.blocks[2].dirty = false;
  const auto group_end = static_cast<std::size_t>(doc.blocks[2].file_offset);
  // With the flag off, the writer copies raw_bytes as they are, even at another length: these 8
  // bytes take the group's place and the later blocks move.
  doc.blocks[1].raw_bytes.assign("REPLACED");
  EXPECT_EQ(exs::save_preserving(doc, existing), existing);
  EXPECT_EQ(read(existing), data.substr(0, 124) + "REPLACED" + data.substr(group_end));

  exs::EXSDocument empty;
  EXPECT_EQ(exs::serialize_preserving(empty), "");
  empty.trailing_data = exs::ByteView(std::string("tail"));
  EXPECT_EQ(exs::serialize_preserving(empty), "tail");
}

TEST(Exs24Serializer, TildeIsLiteralAndFailuresAreFileSystemErrors) {
  TempDir dir;
  const auto doc = exs::parse_exs24_bytes(instrument());
  const fs::path cwd = fs::current_path();
  // The relative paths need a known base. The working directory belongs to the whole process, so
  // it is put back below.
  fs::current_path(dir.path());
  // No directory named ~ exists here yet, and the save does not create one.
  EXPECT_THROW(exs::save_preserving(doc, "~/x.exs"), qm::OSError);
  fs::create_directory(dir.path() / "~");
  EXPECT_EQ(exs::save_preserving(doc, "~/x.exs"), fs::path("~/x.exs"));
  fs::current_path(cwd);
  EXPECT_EQ(read(dir.path() / "~" / "x.exs"), instrument());
  EXPECT_THROW(exs::save_preserving(doc, dir.path() / "no" / "x.exs"), qm::OSError);
  // A FIFO as destination answers at once.
  const fs::path fifo = dir.path() / "x.exs";
  // Reading the bytes back afterwards shows that a regular file has taken the FIFO's place;
  // opening the FIFO for writing would have waited for a reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  exs::save_preserving(doc, fifo);
  EXPECT_EQ(read(fifo), instrument());
}

constexpr const char* CUT_SHORT_TARGET = "QM_TEST_EXS24_CUT_SHORT_TARGET";

// This program started again as the writer whose files may not grow past
// 4 KiB, before any test or thread of its own: a fork of the test itself
// could wait for ever on an allocator lock another of its threads held.
[[maybe_unused]] const bool g_cut_short_writer = [] {
  // Runs while globals are initialised, before main. Without the variable it returns at once and
  // the tests run as usual.
  const char* target = std::getenv(CUT_SHORT_TARGET);
  if (target == nullptr) return false;
  // By default SIGXFSZ kills the process at the limit; once ignored, the write fails with an error
  // that the code can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The 100124 bytes exceed the 4096 allowed. Exit code 3 means the expected OSError, 4 another
  // exception and 0 a save that went through; _exit ends the process before gtest runs a test.
  try {
    exs::save_preserving(exs::parse_exs24_bytes(instrument() + std::string(100000, 't')), target);
  } catch (const qm::OSError&) {
    ::_exit(3);
  } catch (...) {
    ::_exit(4);
  }
  ::_exit(0);
}();

TEST(Exs24Serializer, AWriteCutShortLeavesTheOldFileWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "inst.exs";
  const std::string old_bytes(200, 'o');
  write(target, old_bytes);
  const pid_t child = qm::test::spawn_self({{CUT_SHORT_TARGET, target.string()}});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The new bytes must go somewhere other than the target first: writing in place would have
  // destroyed the old ones before the limit was hit.
  EXPECT_EQ(read(target), old_bytes);
  // The target is the single entry, so the partial copy was removed as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Exs24ParseFile, PathsAndFileSystemErrors) {
  TempDir dir;
  const std::string data = instrument() + "trail";
  write(dir.path() / "real.exs", data);
  fs::create_symlink(dir.path() / "real.exs", dir.path() / "link.exs");
  // source_path names the resolved file, with both the dot and the link gone.
  auto doc = exs::parse_exs24(dir.path() / "." / "link.exs");
  EXPECT_EQ(doc.source_path, (dir.path() / "real.exs").string());
  EXPECT_EQ(exs::serialize_preserving(doc), data);
  EXPECT_EQ(exs::document_summary(doc)["source"], (dir.path() / "real.exs").string());

  // HOME may be unset, and then it has to be unset again afterwards, not left as an empty string.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  doc = exs::parse_exs24("~/real.exs");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(doc.source_path, (dir.path() / "real.exs").string());

  EXPECT_THROW(exs::parse_exs24(dir.path() / "missing.exs"), qm::FileNotFoundError);
  try {
    exs::parse_exs24(dir.path());
    ADD_FAILURE();
  } catch (const qm::OSError& e) {
    EXPECT_EQ(e.code(), EISDIR);
  }
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.exs").c_str(), 0600), 0);
  // A FIFO without a writer would block and /dev/zero has no end, so both must be refused before
  // their content is read. The refusal is a file system error with EINVAL, not a parse error.
  for (const fs::path& p : {dir.path() / "pipe.exs", fs::path("/dev/zero")}) {
    try {
      exs::parse_exs24(p);
      ADD_FAILURE();
    } catch (const exs::EXS24Error&) {
      ADD_FAILURE() << "an EXS24 error for " << p;
    } catch (const qm::OSError& e) {
      EXPECT_EQ(e.code(), EINVAL) << p;
    }
  }
  write(dir.path() / "text.exs", "not an instrument");
  EXPECT_THROW(exs::parse_exs24(dir.path() / "text.exs"), exs::EXS24FormatError);
}

TEST(Exs24ParseFile, MonolithWithPcmWritesBackByteForByte) {
  TempDir dir;
  const fs::path pcm = dir.path() / "audio.raw";
  // 300 seconds at 44100 frames of two 16-bit channels make 300 * 44100 * 4 = 52,920,000 bytes,
  // above the 50 million required below.
  const std::string command = "sox -q -n -r 44100 -c 2 -b 16 -e signed-integer " + pcm.string() +
                              " synth 300 sine 440 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "sox is not available";
  const std::string audio = read(pcm);
  ASSERT_GE(audio.size(), 50u * 1000 * 1000);
  const std::string head = instrument(1, 0, 1) + zone(0xFFFFFFFF, 0) + sample(0);
  write(dir.path() / "mono.exs", head + audio);
  const auto doc = exs::parse_exs24(dir.path() / "mono.exs");
  std::size_t trailing = 0;
  for (const auto& issue : doc.issues) trailing += issue.code == "TRAILING_DATA";
  EXPECT_EQ(trailing, 1u);
  EXPECT_EQ(doc.trailing_offset, static_cast<std::int64_t>(head.size()));
  // The document holds the file once: the trailing bytes are a view of it.
  EXPECT_EQ(doc.trailing_data.buffer(), doc.source_bytes);
  exs::save_preserving(doc, dir.path() / "copy.exs");
  // Compared as a bool so that a mismatch does not print some 50 MB of audio.
  EXPECT_TRUE(read(dir.path() / "copy.exs") == head + audio);
}
