// Kontakt v3 programs: where the compressed XML is found, how its inflation
// is bounded and checked, and how its zones become native regions with
// samples made by sox beside the instrument.
#include <gtest/gtest.h>

#include <filesystem>

#include "formats/kontakt/kontakt_v3.hpp"
#include "nki_fixture.hpp"
#include "../scratch_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using namespace fixture;

void make_tone(const fs::path& path, int frames) {
  fs::create_directories(path.parent_path());
  scratch::make_tone(path, frames);
}
using scratch::ScratchDir;
using scratch::spit;

// A program without zones is enough for the locating tests, which look at the text and never at
// its zones.
const std::string kDoc = program_xml("Piano", {});

std::optional<std::string> find(const std::string& bytes) { return find_kontakt_v3_xml(bytes); }

// Candidates are looked for in a window at the head of the file and one at its tail. The filler
// bytes 03 and 04 differ from 0x78, so they cannot start a candidate themselves.
TEST(KontaktV3Locate, WindowsAndCandidates) {
  const std::string stream = zlib_stream(kDoc);
  // The stream wholly inside the tail window of a 100 000-byte file.
  std::string tail(100000, '\x03');
  // Starts 30000 bytes before the end, at offset 70000, far past the head window.
  tail.replace(100000 - 30000, stream.size(), stream);
  // The same stream at 4096: outside both windows.
  std::string outside(100000, '\x03');
  // Offset 4096 is the first one after the head window, which covers 0 to 4095.
  outside.replace(4096, stream.size(), stream);
  EXPECT_EQ(find(v3_file(stream)), kDoc) << "stray 0x78 bytes before the real stream";
  EXPECT_EQ(find(tail), kDoc);
  EXPECT_EQ(find(outside), std::nullopt);
  // 15 bytes are never searched; 16 are.
  const std::string tiny_doc = "<?xml?><K2_Container";
  // Level 0 stores the text without compressing it, so its 20 characters alone take the stream
  // past 16 bytes.
  const std::string tiny = zlib_stream(tiny_doc, 0);
  ASSERT_GE(tiny.size(), 16u);
  EXPECT_EQ(find(tiny), tiny_doc);
  EXPECT_EQ(find(tiny.substr(0, 15)), std::nullopt);
  // A stream starting at the head window's last byte is read on to the end.
  std::string edge(4095, '\x04');
  edge += stream;
  EXPECT_EQ(find(edge), kDoc);
}

// Both streams are valid and both lie in a window, so only the order of the search decides which
// text is returned.
TEST(KontaktV3Locate, TheHeadWindowWinsOverTheTail) {
  const std::string head_doc = program_xml("Head", {});
  const std::string tail_doc = program_xml("Tail", {});
  std::string file = v3_file(zlib_stream(head_doc), 40, 90000);
  const std::string tail = zlib_stream(tail_doc);
  file.replace(file.size() - 1000, tail.size(), tail);
  EXPECT_EQ(find(file), head_doc);
  // Without the head stream the tail one is found.
  std::string only_tail(90000, '\x05');
  only_tail.replace(only_tail.size() - 1000, tail.size(), tail);
  EXPECT_EQ(find(only_tail), tail_doc);
}

TEST(KontaktV3Locate, ZlibHeadersAndBrokenStreams) {
  // The first byte is 0x78 at every level while the second changes: 01 for levels 0 and 1, 5E for
  // 3, 9C for 6 and DA for 9. A search for one fixed pair would miss the others.
  for (int level : {0, 1, 3, 6, 9}) {
    const std::string stream = zlib_stream(kDoc, level);
    SCOPED_TRACE(level);
    ASSERT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
    EXPECT_EQ(find(v3_file(stream)), kDoc);
  }
  const std::string good = zlib_stream(kDoc, 6);
  // 78 20: a preset dictionary is asked for (the header is still a multiple of 31).
  std::string dict = "\x78\x20" + std::string("\x00\x00\x00\x01", 4) + good.substr(2);
  EXPECT_EQ(find(v3_file(dict)), std::nullopt);
  // Removes the four checksum bytes and the last two bytes of compressed data.
  std::string cut = good.substr(0, good.size() - 6);
  EXPECT_EQ(find(v3_file(cut)), std::nullopt);
  std::string bad_adler = good;
  // Flips one bit of the Adler-32 checksum. The text itself still inflates in full, so the refusal
  // shows that it is not returned before the checksum has been compared.
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 0x01);
  EXPECT_EQ(find(v3_file(bad_adler)), std::nullopt);
  // Bytes after the stream do not matter.
  EXPECT_EQ(find(v3_file(good + "trailing junk")), kDoc);
}

TEST(KontaktV3Locate, TheTextMustBeXmlOfAContainer) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Leading blanks are allowed, a byte order mark is not. Of the bad UTF-8 texts, C3 28 lacks a
  // continuation byte, FF after 5000 blanks shows that the check reaches the end, E2 82 is a
  // character cut short by the end of the text, and ED A0 80 encodes a surrogate.
  const std::vector<Case> cases = {
      {" \n\t" + kDoc, true},
      {"\xEF\xBB\xBF" + kDoc, false},
      {"<?xm", false},
      {"<?xml version=\"1.0\"?><Other/>", false},
      {"\xC3\x28" + kDoc, false},
      {kDoc + std::string(5000, ' ') + "\xFF", false},
      {kDoc + "\xE2\x82", false},
      {"<?xml \xED\xA0\x80 <K2_Container", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    const auto found = find(v3_file(zlib_stream(c.text)));
    if (c.accepted) {
      EXPECT_EQ(found, c.text) << "returned as decoded, leading blanks kept";
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
  // A refused stream does not hide a later good one.
  const std::string file = v3_file(zlib_stream("<?xml?><NotKontakt/>") + zlib_stream(kDoc));
  EXPECT_EQ(find(file), kDoc);
}

TEST(KontaktV3Locate, TheInflatedSizeIsCappedAt64MiB) {
  const std::string head = "<?xml version=\"1.0\"?><K2_Container>";
  // Blanks fill the text up to exactly the limit, which is still accepted; one more, added below,
  // is too many.
  std::string exact = head + std::string(V3_XML_MAX_BYTES - head.size(), ' ');
  ASSERT_EQ(exact.size(), V3_XML_MAX_BYTES);
  const std::string exact_stream = zlib_stream(exact, 9);
  EXPECT_EQ(find(v3_file(exact_stream))->size(), V3_XML_MAX_BYTES);
  exact.push_back(' ');
  const std::string over_stream = zlib_stream(exact, 9);
  // Gives back the large buffer before the search inflates the stream again.
  exact.clear();
  exact.shrink_to_fit();
  testing::internal::CaptureStdout();
  // Padded so that the tail window does not try the same stream again.
  EXPECT_EQ(find(v3_file(over_stream, 48, 200000)), std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  // The comparison covers the whole output, so the line must appear once; a second try from the
  // tail window would print it again.
  EXPECT_EQ(out, "[NKI IMPORTER] A Kontakt v3 XML block inflates past 64 MB; skipped.\n");
}

TEST(KontaktV3FileEx2, Decoding) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // A value reads as @d, a three-character folder length, the folder, then F-0001, a three-digit
  // name length, three more digits and the name. In the first case 013 covers "Piano Samples" and
  // 012 covers "Piano C3.wav".
  struct Case {
    std::string value;
    Pair expected;
  };
  // Blanks around a length digit are accepted, and text between the folder and F- or after the
  // name is ignored. A name length of 000 is refused, but one past the end, such as 099, takes
  // what is there. In @d009F-0001005000a.wav the folder's nine characters swallow the F- mark, so
  // nothing is left to find the name by.
  const std::vector<Case> cases = {
      {"@d013Piano SamplesF-0001012000Piano C3.wav", Pair({"Piano Samples", "Piano C3.wav"})},
      {"@d000F-0001005000a.wav", Pair({"", "a.wav"})},
      {"@d013Piano Samples", std::nullopt},
      {"@dxyzF-0001005000a.wav", std::nullopt},
      {"@d000F-0001000999a.wav", std::nullopt},
      {"@d003Abcjunk F-0001005999a.wavextra", Pair({"Abc", "a.wav"})},
      {"@d 2 AbF-0001003000x.w", Pair({"Ab", "x.w"})},
      {"@d004", std::nullopt},
      {"#d000F-0001005000a.wav", std::nullopt},
      {"@d009F-0001005000a.wav", std::nullopt},
      // Lengths count code points, not bytes.
      {"@d004ÉtéSF-0001007000Ünï.wav", Pair({"ÉtéS", "Ünï.wav"})},
      {"@d000F-0001099000short.wav", Pair({"", "short.wav"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(decode_kontakt_v3_file_ex2(c.value), c.expected);
  }
  // Here the lengths come from the fixture's own writer, with accented letters in both parts.
  EXPECT_EQ(decode_kontakt_v3_file_ex2(file_ex2("Ça & Co", "Éa.wav")), Pair({"Ça & Co", "Éa.wav"}));
}

TEST(KontaktV3Levels, VolumePanAndTuning) {
  struct Case {
    std::string xml;
    double volume, pan;
    std::int64_t coarse, fine;
  };
  const auto v = [](const std::string& name, const std::string& value) {
    return "<V name=\"" + name + "\" value=\"" + value + "\"/>";
  };
  // Volume is a gain factor: 0.5 gives 20 * log10(0.5) = -6.0206 dB, and zero, negative or
  // non-finite values fall back to 0 dB. Pan is held to -1..1 and scaled by 100. Tuning is a
  // frequency ratio: 1.15537 is 2.5 semitones, split into 2 and 50 cents, while 0.917 is -1.5,
  // split into -1 and -50, so both parts share a sign. When a value is given twice, the last one
  // counts.
  const std::vector<Case> cases = {
      {"", 0.0, 0.0, 0, 0},
      {v("zoneVolume", "1"), 0.0, 0.0, 0, 0},
      {v("zoneVolume", "0.5"), -6.0206, 0.0, 0, 0},
      {v("zoneVolume", "0") + v("zonePan", "-1"), 0.0, -100.0, 0, 0},
      {v("zoneVolume", "-1") + v("zonePan", "2"), 0.0, 100.0, 0, 0},
      {v("zoneVolume", "nan") + v("zonePan", "0.25"), 0.0, 25.0, 0, 0},
      {v("zoneVolume", "inf") + v("zonePan", "abc"), 0.0, 0.0, 0, 0},
      {v("zoneTune", "2"), 0.0, 0.0, 12, 0},
      {v("zoneTune", "0.9170040432046712"), 0.0, 0.0, -1, -50},
      {v("zoneTune", "1.1553695849597881"), 0.0, 0.0, 2, 50},
      {v("zoneTune", "0"), 0.0, 0.0, 0, 0},
      {v("zoneVolume", "0.5") + v("zoneVolume", "2"), 6.0206, 0.0, 0, 0},
      {v("zonePan", "0.123456789"), 0.0, 12.3457, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const ZoneLevels l = kontakt_v3_zone_levels(c.xml);
    // Allows a difference of only a few units in the last place, so the results must really be
    // rounded to four decimals and not just come close.
    EXPECT_DOUBLE_EQ(l.volume_db, c.volume);
    EXPECT_DOUBLE_EQ(l.pan, c.pan);
    EXPECT_EQ(l.coarse_tune, c.coarse);
    EXPECT_EQ(l.fine_tune, c.fine);
  }
}

TEST(XmlUnescape, EntitiesAndReferences) {
  EXPECT_EQ(xml_unescape("A &amp; B &lt;1&gt; &quot;q&quot; &apos;"), "A & B <1> \"q\" '");
  // The hex mark may be a small or a capital x; 233 and E9 are the same letter.
  EXPECT_EQ(xml_unescape("&#233;&#xE9;&#X41;"), "ééA");
  // What cannot be decoded stays as written: an unknown entity, code point 0, a surrogate, a
  // number above 10FFFF, a lone ampersand and an entity without its semicolon.
  EXPECT_EQ(xml_unescape("&bogus; &#0; &#xD800; &#x110000; & alone &amp"),
            "&bogus; &#0; &#xD800; &#x110000; & alone &amp");
}

// Sets up a patch folder with one real sample and hands the XML straight to read_kontakt_v3. The
// .nki file itself is not written by these tests; its path only tells the reader where to look for
// samples and what to name in its log line.
class KontaktV3Read : public ::testing::Test {
 protected:
  KontaktV3Read() : dir_("kontakt-v3") {
    fs::create_directories(inst());
    make_tone(inst() / "Piano Samples" / "Piano C3.wav", 100);
  }
  fs::path inst() const { return dir_.path() / "Piano"; }
  std::string nki() const { return (inst() / "Piano.nki").string(); }
  // A zone that decodes without trouble and names a file in "Piano Samples". Whether that file
  // exists is up to the test, and tests that need another folder overwrite file_ex2.
  static Zone zone(const std::string& file, int low_key = 48, int high_key = 52) {
    Zone z;
    z.low_vel = 10;
    z.high_vel = 100;
    z.low_key = low_key;
    z.high_key = high_key;
    z.root_key = 50;
    z.file_ex2 = file_ex2("Piano Samples", file);
    return z;
  }
  // Keeps what the reader prints in log_, replacing the text of any earlier call, so a test can
  // check the result and the log line together.
  std::optional<Json> read(const std::string& xml, const Json& extract = nullptr) {
    testing::internal::CaptureStdout();
    auto out = read_kontakt_v3(xml, nki(), "Fallback", extract);
    log_ = testing::internal::GetCapturedStdout();
    return out;
  }
  ScratchDir dir_;
  std::string log_;
};

TEST_F(KontaktV3Read, ZonesBecomeNativeRegionsAndMissingFilesAreCounted) {
  Zone looped = zone("Piano C3.wav", 53, 55);
  // The pair is start and length, not start and end: 10 and 50 come out as loop_end 60.
  looped.loop = std::make_pair(10L, 50L);
  looped.levels =
      "<V name=\"zoneVolume\" value=\"0.5\"/><V name=\"zonePan\" value=\"-0.5\"/><V name=\"zoneTune\" value=\"2\"/>";
  const auto result = read(program_xml("  Grand  ", {zone("Piano C3.wav"), zone("Gone.wav"), looped}), "/x/extract");
  ASSERT_TRUE(result);
  const Json& r = *result;
  std::vector<std::string> keys;
  for (const auto& item : r.items()) keys.push_back(item.key());
  // Compares the keys as a list, so their order in the result is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "layer_group_name", "regions", "layers",
                                            "unresolved_regions", "extracted_samples_dir", "import_report"}));
  // The blanks around the program name are trimmed.
  EXPECT_EQ(r["project_name"], "Grand");
  EXPECT_EQ(r["layers"], Json::array({"Main"}));
  EXPECT_EQ(r["extracted_samples_dir"], "/x/extract");
  ASSERT_EQ(r["regions"].size(), 2u);
  const Json& first = r["regions"][0];
  EXPECT_EQ(first["id"], "nki_v3_rgn_1");
  EXPECT_EQ(first["lokey"], 48);
  EXPECT_EQ(first["hikey"], 52);
  EXPECT_EQ(first["pitch_keycenter"], 50);
  EXPECT_EQ(first["lovel"], 10);
  EXPECT_EQ(first["hivel"], 100);
  EXPECT_EQ(first["mapping_source"], "native");
  EXPECT_EQ(first["loop_mode"], "loop_off");
  EXPECT_EQ(first["absolute_path"], (inst() / "Piano Samples" / "Piano C3.wav").string());
  EXPECT_EQ(first["originalSampleReference"], "Piano C3.wav");
  EXPECT_EQ(first["playable"], true);
  const Json& second = r["regions"][1];
  // Regions are numbered by those kept: this is the third zone, but the missing file before it
  // uses up no number.
  EXPECT_EQ(second["id"], "nki_v3_rgn_2");
  EXPECT_EQ(second["loop_mode"], "loop_forward");
  EXPECT_EQ(second["loop_start"], 10);
  EXPECT_EQ(second["loop_end"], 60);
  EXPECT_DOUBLE_EQ(second["volume"].get<double>(), -6.0206);
  EXPECT_DOUBLE_EQ(second["pan"].get<double>(), -50.0);
  EXPECT_EQ(second["coarse_tune"], 12);

  const Json& report = r["import_report"];
  EXPECT_EQ(report["totalRegions"], 2);
  // The missing file still counts as a reference and as a zone seen, so 3 seen splits into 2
  // resolved and 1 skipped.
  EXPECT_EQ(report["totalSampleReferences"], 3);
  EXPECT_EQ(report["resolvedSamples"], 2);
  EXPECT_EQ(report["missingFiles"], Json::array({"Gone.wav"}));
  EXPECT_EQ(report["zones_seen"], 3);
  EXPECT_EQ(report["zones_skipped"], 1);
  EXPECT_EQ(report["sample_storage"], "external");
  EXPECT_EQ(report["kontakt_v3"], true);
  EXPECT_EQ(report["zone_mapping_mode"], "native");
  EXPECT_EQ(report["zone_mapping_source"], "native:kontakt_v3_xml");
  EXPECT_EQ(report["playableRegions"], 2);
  EXPECT_EQ(log_, "[NKI IMPORTER] Parsed " + nki() + " as Kontakt v3: 2 native regions, 1 missing\n");
}

TEST_F(KontaktV3Read, ZonesThatDoNotFitThePatternsAreSkipped) {
  Zone reordered = zone("Piano C3.wav");
  Zone between = zone("Piano C3.wav");
  between.between = "<V name=\"other\" value=\"1\"/>";  // after highKey: allowed
  std::string bad_order = zone_xml(reordered);
  // lowKey before lowVelocity.
  const std::string low_vel = "<V name=\"lowVelocity\" value=\"10\"/>";
  const std::string low_key = "<V name=\"lowKey\" value=\"48\"/>";
  // Swaps the two values through a placeholder. The strings must match the 10 and 48 that zone()
  // sets; otherwise find returns npos and replace throws.
  bad_order.replace(bad_order.find(low_vel), low_vel.size(), "@@");
  bad_order.replace(bad_order.find(low_key), low_key.size(), low_vel);
  bad_order.replace(bad_order.find("@@"), 2, low_key);
  // rootKey only in the following zone: a closed zone does not reach it.
  std::string no_root = zone_xml(zone("Piano C3.wav"));
  // Erases as many characters as the rootKey line has with the value 50, so this depends on the
  // root_key set in zone().
  no_root.erase(no_root.find(" <V name=\"rootKey\""), std::string(" <V name=\"rootKey\" value=\"50\"/>\n").size());
  const std::string xml = "<?xml?><K2_Container><K2_Program index=\"0\" name=\"\">"
                          "<V name=\"file_ex2\" value=\"@d000F-0001005000a.wav\"/>" +  // before any zone
                          bad_order +
                          "</K2_Zone>" + no_root + "</K2_Zone>" + zone_xml(between) + "</K2_Zone>" +
                          zone_xml(zone("Piano C3.wav")) + "</K2_Container>";  // last zone unclosed
  const auto result = read(xml);
  ASSERT_TRUE(result);
  // The program's name is empty, so the name handed in by read() is used.
  EXPECT_EQ((*result)["project_name"], "Fallback");
  // The two are the zone with an extra value after highKey and the unclosed last one.
  EXPECT_EQ((*result)["regions"].size(), 2u);
  // Zones that do not fit the pattern are not even counted as seen, unlike zones whose sample file
  // is missing.
  EXPECT_EQ((*result)["import_report"]["zones_seen"], 2);
}

TEST_F(KontaktV3Read, NothingFoundGivesNoResultAndNoLine) {
  // All three zones are well formed, but none of their files exists. Without a single region there
  // is no result, and the summary line is left out too.
  const auto result = read(program_xml("P", {zone("A.wav"), zone("B.wav"), zone("C.wav")}));
  EXPECT_FALSE(result);
  EXPECT_EQ(log_, "");
}

TEST_F(KontaktV3Read, SampleLookupOrderAndTheEntitiesOfTheSystemsOwnWriter) {
  // The folder named does not exist: the linked folder beside the patch, then the patch folder.
  make_tone(inst() / "Beside.wav", 50);
  // "Piano Samples" is the linked folder of Piano.nki.
  make_tone(inst() / "Piano Samples" / "Linked.wav", 50);
  make_tone(inst() / "R&B <1>" / "Q\"uote.wav", 50);
  Zone beside = zone("Beside.wav");
  beside.file_ex2 = file_ex2("No Such Folder", "Beside.wav");
  Zone linked = zone("Linked.wav");
  linked.file_ex2 = file_ex2("No Such Folder", "Linked.wav");
  Zone escaped = zone("x");
  // Written the way the v3 writer does: lengths of the plain text, then escaped.
  escaped.file_ex2 = "@d007R&amp;B &lt;1&gt;F-0001010000Q&quot;uote.wav";
  const auto result = read(program_xml("R&amp;B", {beside, linked, escaped}));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["project_name"], "R&B");
  // If a lookup fails, the message lists the files that were not found.
  ASSERT_EQ((*result)["regions"].size(), 3u) << (*result)["import_report"]["missingFiles"].dump();
  EXPECT_EQ((*result)["regions"][0]["absolute_path"], (inst() / "Beside.wav").string());
  EXPECT_EQ((*result)["regions"][1]["absolute_path"], (inst() / "Piano Samples" / "Linked.wav").string());
  EXPECT_EQ((*result)["regions"][2]["absolute_path"], (inst() / "R&B <1>" / "Q\"uote.wav").string());
}

TEST_F(KontaktV3Read, ReferencesOutsideAudioFilesInRelativeFoldersCountAsMissing) {
  fs::create_directories(dir_.path() / "Shared");
  make_tone(dir_.path() / "Shared" / "Up.wav", 50);
  spit(inst() / "secret.txt", "text");
  Zone up = zone("Up.wav");
  // Leaving the patch folder through a relative folder is allowed, and this is the one zone that
  // resolves.
  up.file_ex2 = file_ex2("../Shared", "Up.wav");
  std::vector<Zone> zones{up};
  // The text file, the absolute folder and the ../ name all point at files that exist, so they are
  // refused for their form and not for want of a file. The last case has the same path with
  // backslashes in the file name.
  for (const auto& [folder, file] : std::vector<std::pair<std::string, std::string>>{
           {"", "secret.txt"},
           {(dir_.path() / "Shared").string(), "Up.wav"},
           {"", "../Shared/Up.wav"},
           {"", "..\\Shared\\Up.wav"},
       }) {
    Zone z = zone(file);
    z.file_ex2 = file_ex2(folder, file);
    zones.push_back(z);
  }
  const auto result = read(program_xml("P", zones));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["regions"].size(), 1u) << "only the audio file in a relative folder";
  // The path keeps its ".." as written and is not normalised.
  EXPECT_EQ((*result)["regions"][0]["absolute_path"], (inst() / "../Shared/Up.wav").string());
  EXPECT_EQ((*result)["import_report"]["missingFilesCount"], 4);
}

}  // namespace
}  // namespace qm::formats::kontakt
