// Chunk frames of Kontakt patches, the zone payload summary, the generic
// zone-record scan, and the container reader's report over sample folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "formats/kontakt/kontakt_chunks.hpp"
#include "formats/kontakt/kontakt_container.hpp"
#include "nki_fixture.hpp"
#include "../scratch_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using scratch::ScratchDir;
using scratch::spit;

// Builds the JSON expected for one frame. The offset is where the frame begins, data_start and
// data_end bound its payload, and all three are absolute positions in the parsed buffer.
Json node(const std::string& tag, std::size_t offset, std::uint32_t size, std::uint32_t version, std::size_t start,
          std::size_t end) {
  return Json{{"tag", tag},         {"offset", offset},    {"size", size},
              {"version", version}, {"data_start", start}, {"data_end", end}};
}

// The two frame kinds count size differently. An hsin has a 16-byte header and its size covers the
// whole frame, here 16 + 8 + 17 = 41. A DSIN has a 12-byte header and its size covers the payload
// alone, so one at 24 with 5 bytes has data from 36 to 41. The nested DSIN is listed beside its
// hsin, not below it.
TEST(KontaktChunks, FramesAreListedFlatInTagOrder) {
  const std::string inner = dsin(7, "abcde");
  const std::string file = frame16("hsin", 3, std::string(8, '\0') + inner);
  const Json tree = parse_kontakt_chunks(file);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0], node("hsin", 0, static_cast<std::uint32_t>(file.size()), 3, 16, file.size()));
  EXPECT_EQ(tree[1], node("DSIN", 24, 5, 7, 36, 41));
  EXPECT_EQ(kontakt_tree_tags(tree), (Json{{"hsin", 1}, {"DSIN", 1}}));
  Json counts = Json{{"4KIN", 2}, {"hsin", 1}};
  // Given a counter object, the call adds to it: hsin goes from 1 to 2, DSIN is new, and 4KIN,
  // absent from this tree, keeps its 2.
  kontakt_tree_tags(tree, &counts);
  EXPECT_EQ(counts, (Json{{"4KIN", 2}, {"hsin", 2}, {"DSIN", 1}}));
}

TEST(KontaktChunks, FramesThatDoNotFitAreSkipped) {
  struct Case {
    std::string name;
    std::string data;
    std::size_t nodes;
  };
  // The tag is not at the start of a frame: it sits at offset 12 in an hsin and at 8 in a DSIN, so
  // a match too near the buffer start has no frame around it. The smallest hsin that counts is 16
  // bytes, a header without payload, while a DSIN needs at least one payload byte.
  const std::vector<Case> cases = {
      {"short buffer", "hsi", 0},
      {"tag at offset 4 has no room for its header", le32(100) + "hsin" + std::string(40, '\0'), 0},
      {"DSIN of size 0", dsin(1, "") + std::string(8, '\0'), 0},
      {"hsin smaller than its header", le32(12) + le32(0) + le32(0) + "hsin" + std::string(8, '\0'), 0},
      {"hsin of exactly its header", le32(16) + le32(0) + le32(0) + "hsin", 1},
      {"payload past the end", le32(1000) + le32(0) + "DSIN" + "abc", 0},
      {"size near 2^32 does not wrap", le32(0xFFFFFFF0u) + le32(0) + "DSIN" + "abc", 0},
      {"other tags", le32(8) + le32(0) + "dsin" + std::string(8, 'x'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_kontakt_chunks(c.data).size(), c.nodes);
  }
  // A window: start within 4 bytes of end, and a frame whose start lies before the window.
  const std::string frame = dsin(1, "abcdef");
  // Three bytes cannot hold a four-letter tag.
  EXPECT_TRUE(parse_kontakt_chunks(frame, 10, 13).empty());
  EXPECT_TRUE(parse_kontakt_chunks(frame, 1).empty());
  // An end past the buffer is accepted: 1000 is far beyond these 20 bytes, and the frame at offset
  // 2 is still found.
  EXPECT_EQ(parse_kontakt_chunks("xx" + frame, 2, 1000).size(), 1u);
  // The frame is 12 + 6 = 18 bytes long, so with the window ending at 15 its payload no longer
  // fits, although the tag and header do.
  EXPECT_TRUE(parse_kontakt_chunks(frame, 0, 15).empty()) << "the payload end lies past the window";
}

TEST(KontaktChunks, TheTreeStopsAt4096Nodes) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += dsin(1, "z");
  // This 33-byte payload would be the largest of them all. It comes after 5000 one-byte frames, so
  // the list is full before the scan gets here.
  data += dsin(1, "the biggest payload, never listed");
  EXPECT_EQ(parse_kontakt_chunks(data).size(), KONTAKT_MAX_NODES);
  EXPECT_EQ(locate_zone_payload(data)["size"], 1) << "a DSIN beyond the cap is not considered";
}

TEST(KontaktChunks, ZonePayloadSummary) {
  const std::string payload("\x00\x00\x01\x02", 4);
  const Json summary = locate_zone_payload(frame16("hsin", 1, dsin(9, payload) + dsin(9, "wxyz")));
  // The offset is that of the payload, not the frame: 16 bytes of hsin header plus 12 of DSIN
  // header. Of two payloads of equal size the first is reported. The bytes 0, 0, 1, 2 have shares
  // 1/2, 1/4 and 1/4, giving 0.5 + 0.5 + 0.5 = 1.5 bits, and half of them are zero.
  EXPECT_EQ(summary, (Json{{"offset", 28},
                           {"size", 4},
                           {"version", 9},
                           {"entropy_bits", 1.5},
                           {"zero_byte_pct", 50.0},
                           {"looks_compressed", false}}));
  EXPECT_TRUE(locate_zone_payload(frame16("hsin", 1, "no payload")).is_null());
  // Every byte value equally often: 8 bits, no zero share worth counting.
  std::string uniform;
  // Zero bytes are written as 1, so 1 occurs eight times and 2 to 255 four times each. That leaves
  // no zero byte and an entropy of about 7.99 bits.
  for (int i = 0; i < 256 * 4; ++i) uniform.push_back(static_cast<char>(i % 256 == 0 ? 1 : i % 256));
  const Json dense = locate_zone_payload(dsin(2, uniform));
  EXPECT_EQ(dense["looks_compressed"], true);
  EXPECT_EQ(dense["zero_byte_pct"], 0.0);
}

TEST(KontaktChunks, ZonesAreNeverDecodedFromTheTree) {
  EXPECT_TRUE(parse_kontakt_zones(std::string(63, 'x')).is_null());
  // Even a well-formed hsin with a DSIN payload gives null, not an empty list of zones.
  EXPECT_TRUE(parse_kontakt_zones(frame16("hsin", 1, dsin(1, std::string(100, 'z')))).is_null());
}

TEST(KontaktChunks, GenericZoneRecords) {
  const std::string record("\x24\x30\x3C\x01\x7F", 5);
  // Brings a five-byte record to 20 bytes after the tag, the shortest length accepted below; with
  // one byte less the record is dropped.
  const std::string tail(15, '\0');
  struct Case {
    std::string name;
    std::string data;
    Json zones;
  };
  // The five bytes after the tag are read in this order: low key 0x36 = 54, high key 0x48 = 72,
  // root 0x3C = 60, then velocities 1 and 0x7F = 127.
  const Json one =
      Json::array({Json{{"low_key", 54}, {"high_key", 72}, {"root_key", 60}, {"low_vel", 1}, {"high_vel", 127}}});
  // Apart from the two short buffers, a case differs from the accepted record in one respect, so a
  // failure points at one rule: low velocity of at least 1, low key not above high key, and the
  // tag's exact spelling. "zone" and "ZONE" are both read, "Zone" is not.
  const std::vector<Case> cases = {
      {"16 bytes", "zone" + std::string(12, '\x01'), Json::array()},
      {"one record", "zone" + std::string("\x36\x48\x3C\x01\x7F", 5) + tail, one},
      {"low velocity 0", "zone" + std::string("\x36\x48\x3C\x00\x7F", 5) + tail, Json::array()},
      {"19 bytes after the tag", "zone" + std::string("\x36\x48\x3C\x01\x7F", 5) + tail.substr(1), Json::array()},
      {"keys reversed", "samp" + std::string("\x48\x36\x3C\x01\x7F", 5) + tail, Json::array()},
      {"lower-case only as written", "Zone" + std::string("\x36\x48\x3C\x01\x7F", 5) + tail, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_zones_from_chunks(c.data), c.zones);
  }
  // An accepted record skips 32 bytes: a tag inside it is not read, the next one after it is.
  std::string two = "ZONE" + std::string("\x36\x48\x3C\x01\x7F", 5) + "zone" + std::string(23, '\x05');
  // The first part is 36 bytes long, with a second "zone" at offset 9 followed by bytes of 5.
  // Reading that inner tag could yield a third zone, so the count of 2 shows it was skipped. The
  // explicit length 5 is needed because the record starts with a zero byte.
  two += "DSIN" + std::string("\x00\x7F\x40\x40\x40", 5) + tail;
  const Json zones = parse_zones_from_chunks(two);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[1]["high_key"], 127);
}

TEST(KontaktContainer, TheContainerTestAndTheKind) {
  // 16 header bytes plus 48 give exactly 64, the smallest container accepted. The first field has
  // to equal the buffer length, which is why changing it to 65 is enough to fail.
  std::string file = le32(64) + le32(0) + le32(1) + "hsin" + std::string(48, '\0');
  EXPECT_TRUE(is_kontakt_container(file));
  std::string wrong_size = file;
  wrong_size[0] = 65;
  EXPECT_FALSE(is_kontakt_container(wrong_size));
  std::string upper = file;
  upper.replace(12, 4, "HSIN");
  EXPECT_FALSE(is_kontakt_container(upper));
  EXPECT_FALSE(is_kontakt_container(file.substr(0, 63)));
  // The kind comes from the extension of the last path component, without regard to case. ".nkm"
  // counts as a name without extension, so it is an instrument, and the dot in the folder "b.c"
  // plays no part.
  for (const auto& [path, kind] : std::vector<std::pair<std::string, std::string>>{{"Strings.NKM", "multi"},
                                                                                   {"/a/b.c/Strings.nkm", "multi"},
                                                                                   {"Strings.nki", "instrument"},
                                                                                   {"Strings.nkm.bak", "instrument"},
                                                                                   {"Strings", "instrument"},
                                                                                   {".nkm", "instrument"}}) {
    EXPECT_EQ(kontakt_container_kind(path), kind) << path;
  }
}

TEST(KontaktContainer, LinkedSampleFolders) {
  ScratchDir dir("kontakt-linked");
  const fs::path patch = dir.path() / "Piano.nki";
  spit(dir.path() / "Samples", "a file named Samples is no folder");
  EXPECT_EQ(find_linked_samples_dir(patch.string()), std::nullopt);
  fs::create_directories(dir.path() / "Sample");
  fs::create_directories(dir.path() / "Piano_Samples");
  // Both "Sample" and "Piano_Samples" exist by now, so this fixes their precedence: the folder
  // named after the patch wins. Below, "Piano Samples" with a blank beats both.
  EXPECT_EQ(find_linked_samples_dir(patch.string()), (dir.path() / "Piano_Samples").string());
  fs::create_directories(dir.path() / "Piano Samples");
  // The "." in the patch path must not show up in the result.
  EXPECT_EQ(find_linked_samples_dir((dir.path() / "." / "Piano.nki").string()),
            (dir.path() / "Piano Samples").string());
  // A bare file name is looked up in the current directory and still comes back as a full path.
  // The old directory is restored before the check, so neither later tests nor the removal of the
  // scratch folder run from inside it.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  const auto bare = find_linked_samples_dir("Piano.nki");
  fs::current_path(saved);
  EXPECT_EQ(bare, (dir.path() / "Piano Samples").string());
}

TEST(KontaktContainer, TheReportSaysWhyNothingWasMapped) {
  ScratchDir dir("kontakt-container");
  const fs::path samples = dir.path() / "Samples";
  // A folder, not a file: the count goes by name and includes it.
  fs::create_directories(samples / "x.wav");
  for (const char* name : {"a.WAV", "b.ncw", "c.txt", "d.flac", ".DS_Store", "._a.wav"}) spit(samples / name, "");
  std::string body = dsin(2, std::string("\x00\x00\x01\x02", 4));
  std::string file = le32(0) + le32(0) + le32(1) + "hsin" + body;
  // The size field must hold the final length, so the placeholder 0 is replaced before padding.
  // Here 16 header bytes plus a 16-byte DSIN frame make 32, so 64 is written and the resize then
  // brings the buffer to 64.
  file.replace(0, 4, le32(static_cast<std::uint32_t>(file.size() < 64 ? 64 : file.size())));
  file.resize(std::max<std::size_t>(file.size(), 64), '\0');
  ASSERT_TRUE(is_kontakt_container(file));

  // The patch itself is never written to disk: the content comes from the buffer, and the path
  // supplies the kind and the folder in which samples are sought.
  const Json result = read_kontakt_container(file, (dir.path() / "Keys.nki").string(), "Keys");
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  // Compares the keys as a sequence, so their order in the result is part of the contract, not
  // just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "layer_group_name", "regions", "layers", "instruments",
                                            "activeInstrumentId", "unresolved_regions", "extracted_samples_dir",
                                            "import_report"}));
  const Json& report = result["import_report"];
  std::vector<std::string> report_keys;
  for (const auto& item : report.items()) report_keys.push_back(item.key());
  // Pins the order of the first 15 report keys and, below, the last one. Those in between, such as
  // errors and warnings, are only looked up by name, so their order is free.
  const std::vector<std::string> first_keys(report_keys.begin(), report_keys.begin() + 15);
  EXPECT_EQ(first_keys, (std::vector<std::string>{"instruments_found", "zones_seen", "zones_skipped", "encrypted",
                                                  "monolith", "kontakt_patch", "kontakt_container", "container_kind",
                                                  "patch_chunk_tags", "zone_mapping_readable", "zone_mapping_fallback",
                                                  "linked_samples_dir", "linked_samples_found", "is_linked", "error"}));
  EXPECT_EQ(report_keys.back(), "sample_storage");
  // Matching ignores case and does not exclude the "._" prefix; c.txt and .DS_Store are left out.
  EXPECT_EQ(report["linked_samples_found"], 5) << "a.WAV b.ncw d.flac ._a.wav and the folder x.wav";
  EXPECT_EQ(report["linked_samples_dir"], samples.string());
  const std::string error =
      "This Kontakt instrument stores its zone map in a compressed preset payload that Quillmere cannot decode yet, "
      "so no mapping could be read. 5 sample files were found in 'Samples' but were left untouched \u2014 regions are "
      "only created from a real mapping, never one per file.";
  // The same text has to appear as the single entry of errors, while the warning repeats only the
  // count and the folder name.
  EXPECT_EQ(report["error"], error);
  EXPECT_EQ(report["errors"], Json::array({error}));
  EXPECT_EQ(report["warnings"], Json::array({"5 audio file(s) found in 'Samples' were left untouched."}));
  EXPECT_EQ(report["zone_mapping_readable"], false);
  EXPECT_EQ(report["zone_mapping_fallback"], true);
  EXPECT_EQ(report["zone_mapping_source"], "none:zone_map_not_decoded");
  EXPECT_EQ(report["kontakt_zone_payload"]["entropy_bits"], 1.5);
  EXPECT_EQ(report["sample_storage"], "kontakt_container");
  EXPECT_EQ(report["patch_chunk_tags"], (Json{{"hsin", 1}, {"DSIN", 1}}));

  // A multi without a sample folder, and bytes that fail the container test.
  ScratchDir bare("kontakt-container-bare");
  // Bytes that fail the container test do not raise an error. They still give a full report, with
  // a null payload and another sample_storage value, and the wording "Kontakt Multi" follows from
  // the .nkm extension alone.
  const Json multi = read_kontakt_container("not a container at all", (bare.path() / "Set.nkm").string(), "Set");
  const Json& mr = multi["import_report"];
  EXPECT_EQ(
      mr["error"],
      "This Kontakt Multi stores its zone map in a compressed preset payload that Quillmere cannot decode yet, so "
      "no mapping could be read. No external sample folder was found next to the patch.");
  EXPECT_EQ(mr["warnings"], Json::array());
  EXPECT_TRUE(mr["kontakt_zone_payload"].is_null());
  EXPECT_EQ(mr["kontakt_container"], false);
  EXPECT_EQ(mr["sample_storage"], "kontakt_patch");
  EXPECT_TRUE(mr["linked_samples_dir"].is_null());
}

TEST(KontaktContainer, SmplLoopTest) {
  struct Case {
    Json meta;
    bool on;
  };
  // A loop needs an active mode and an end beyond its start: 10 to 10 is off, 0 to 1 is on, so a
  // start of 0 is a valid point and not taken as missing. Without a mode, or with a null start,
  // the loop is off even if the rest is filled in.
  const std::vector<Case> cases = {
      {nullptr, false},
      {Json::object(), false},
      {Json{{"loop_mode", "loop_off"}, {"loop_start", 0}, {"loop_end", 10}}, false},
      {Json{{"loop_start", 0}, {"loop_end", 10}}, false},
      {Json{{"loop_mode", "loop_forward"}, {"loop_start", 10}, {"loop_end", 100}}, true},
      {Json{{"loop_mode", "loop_forward"}, {"loop_start", 10}, {"loop_end", 10}}, false},
      {Json{{"loop_mode", "loop_bidi"}, {"loop_start", nullptr}, {"loop_end", 10}}, false},
      {Json{{"loop_mode", "loop_back"}, {"loop_start", 0}, {"loop_end", 1}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(smpl_loop_on(c.meta), c.on) << c.meta.dump();
}

}  // namespace
}  // namespace qm::formats::kontakt
