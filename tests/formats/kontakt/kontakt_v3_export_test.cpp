/*
 * Exports small region lists to Kontakt v3 instruments and checks the .nki file, the samples
 * folder beside it and the returned warnings or error. Results are examined in two ways: Written
 * takes the header and the inflated XML apart by plain text search, independent of the project's
 * reader, while the round-trip tests go through find_kontakt_v3_xml and then read_kontakt_v3. The
 * tests cover grouping, file naming and sharing, refusals, size limits and cleanup, and they use a
 * scratch folder of their own. Where several instruments share one samples folder, a
 * SharedKontaktSamples object is passed from one export to the next.
 */
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/kontakt/kontakt_v3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "kontakt_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using scratch::ScratchDir;
using scratch::make_tone;
using scratch::slurp;
using scratch::spit;

// A negative hikey stands for a single key, and the root is always the low key: region(p, 60)
// plays key 60 alone, region(p, 60, 64) plays five keys with root 60. Tests that need another root
// overwrite pitch_keycenter.
qm::Json region(const fs::path& source, int lokey, int hikey = -1) {
  return {{"absolute_path", source.string()},
          {"lokey", lokey},
          {"hikey", hikey < 0 ? lokey : hikey},
          {"pitch_keycenter", lokey}};
}

// Pushes the items one by one so that a single region still gives an array of one. A Json braced
// around one other Json may be taken as a plain copy of it, and the export would then be handed an
// object instead of a list.
qm::Json list(std::initializer_list<qm::Json> items) {
  qm::Json out = qm::Json::array();
  for (const qm::Json& item : items) out.push_back(item);
  return out;
}

// Turns the expected refusal into its text for comparison. When nothing is thrown the returned
// marker shows up in the failed comparison; an exception of another type is not caught and fails
// the test by itself.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const KontaktV3ExportError& e) {
    return e.what();
  }
  return "(no KontaktV3ExportError)";
}

// The written file read back: header fields, inflated XML, its zones.
struct Written {
  // bytes is the file as it lies on disk, xml the inflated text; header is the length of what
  // precedes the zlib stream.
  std::string bytes, xml;
  std::size_t header = 0;
  explicit Written(const fs::path& nki) : bytes(slurp(nki)) {
    // 78 DA is how a zlib stream written at the highest compression level begins, and the first
    // such pair is taken as its start. The fields in front must therefore not contain that pair.
    // If it is absent, substr throws on npos and the test fails here.
    header = bytes.find("\x78\xDA");
    xml = inflate_all(bytes.substr(header));
  }
  // The three header fields are little-endian at fixed offsets: four bytes at 4, two at 32 and
  // four at 38. The two-byte zone count is what limits an instrument to 65535 zones.
  std::uint64_t stream_length() const { return le_field(bytes, 4, 4); }
  std::uint64_t zone_count() const { return le_field(bytes, 32, 2); }
  std::uint64_t sample_bytes() const { return le_field(bytes, 38, 4); }
  // Gives the text of each zone in document order, from its opening tag up to its closing one, so
  // that param can be used on one zone alone. The blank after K2_Zone keeps longer tag names out
  // of the search.
  std::vector<std::string> zones() const {
    std::vector<std::string> out;
    for (std::size_t at = xml.find("<K2_Zone "); at != std::string::npos; at = xml.find("<K2_Zone ", at + 1)) {
      out.push_back(xml.substr(at, xml.find("</K2_Zone>", at) - at));
    }
    return out;
  }
  // Takes the first name attribute after each group's opening text, which works as long as the tag
  // states its own name before any nested element does. The 6 skips the characters of name="
  // itself.
  std::vector<std::string> group_names() const {
    std::vector<std::string> out;
    const std::string head = "<K2_Group index=\"";
    for (std::size_t at = xml.find(head); at != std::string::npos; at = xml.find(head, at + 1)) {
      const std::size_t name = xml.find("name=\"", at) + 6;
      out.push_back(xml.substr(name, xml.find('"', name) - name));
    }
    return out;
  }
};

// Returns the first match in the text, so to read a later group or voice group the caller has to
// pass a substring that starts there. A parameter that is missing gives "(absent)", which stays
// distinct from one with an empty value.
std::string param(const std::string& text, const std::string& name) {
  const std::string prefix = "<V name=\"" + name + "\" value=\"";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "(absent)";
  const std::size_t begin = at + prefix.size();
  return text.substr(begin, text.find('"', begin) - begin);
}

// The marker and the digits after it take 12 characters in front of the file name:
// "F-0001007000s16.wav" gives "s16.wav". The folder name stands before the marker and so must not
// contain it.
std::string sample_of(const std::string& zone) {
  const std::string ex2 = param(zone, "file_ex2");
  const std::size_t marker = ex2.find("F-0001");
  return ex2.substr(marker + 12);
}

// An export refused for its template (missing or damaged) or for a sample
// set nothing could be copied from leaves no "<name> Samples" folder; one
// that already stood keeps its files.
TEST(KontaktV3Export, RefusedExportsLeaveNoSamplesFolder) {
  ScratchDir dir("kontakt-refused");
  fs::create_directories(dir / "src");
  make_tone(dir / "src" / "tone.wav", 1000, "-b 16 -c 1");
  spit(dir / "flat.nki", "no zlib block in here");
  spit(dir / "src" / "noise.wav", "RIFF not really");
  // The first two cases pair a good sample with a template that cannot be used; the third has a
  // sample that cannot be read, so the refusal comes from a later stage, when copying has been
  // tried.
  struct Case {
    const char* label;
    qm::Json regions;
    fs::path template_file;
  } cases[] = {
      {"missing template", list({region(dir / "src" / "tone.wav", 60)}), dir / "absent.nki"},
      {"damaged template", list({region(dir / "src" / "tone.wav", 60)}), dir / "flat.nki"},
      {"nothing copied", list({region(dir / "src" / "noise.wav", 60)}), fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the output folder, so nothing left by one case can be mistaken for the
    // work of another.
    const fs::path out = dir / "out" / c.label;
    EXPECT_THROW(export_kontakt_v3(c.regions, (out / "Keys").string(), nullptr, "patch_and_samples", {},
                                   c.template_file),
                 KontaktV3ExportError);
    EXPECT_FALSE(fs::exists(out / "Keys Samples"));
    EXPECT_FALSE(fs::exists(out / "Keys.nki"));
  }
  // A samples folder from an earlier export is the user's: it stays.
  const fs::path kept = dir / "kept";
  fs::create_directories(kept / "Keys Samples");
  spit(kept / "Keys Samples" / "old.wav", "old");
  // Same refusal as the missing template above, this time with the folder already there: cleanup
  // may remove what this export made, not what it found.
  EXPECT_THROW(export_kontakt_v3(list({region(dir / "src" / "tone.wav", 60)}), (kept / "Keys").string(), nullptr,
                                 "patch_and_samples", {}, dir / "absent.nki"),
               KontaktV3ExportError);
  EXPECT_EQ(slurp(kept / "Keys Samples" / "old.wav"), "old");
}

// One export with the main kinds of source side by side: plain copies, cuts for container,
// encoding and trim, clashing names and a missing file. The order of the regions matters, since
// the checks below address zones by index and expect name suffixes in that order.
TEST(KontaktV3Export, WritesAReadableInstrumentWithCopiesAndCuts) {
  ScratchDir dir("kontakt-export");
  fs::create_directories(dir / "src" / "a");
  fs::create_directories(dir / "src" / "b");
  make_tone(dir / "src" / "s16.wav", 4000, "-b 16 -c 1");
  make_tone(dir / "src" / "s24.wav", 3000, "-b 24 -c 2");
  make_tone(dir / "src" / "tone.aiff", 2000, "-b 16 -c 2");
  make_tone(dir / "src" / "tone.flac", 2000, "-b 24 -c 1");
  make_tone(dir / "src" / "law.wav", 1000, "-e u-law -c 1");
  make_tone(dir / "src" / "trim.wav", 10000, "-b 16 -c 1");
  make_tone(dir / "src" / "a" / "C4.wav", 500, "-b 16 -c 1");
  make_tone(dir / "src" / "b" / "C4.wav", 600, "-b 16 -c 1");
  make_tone(dir / "src" / "kick.aif", 700, "-b 16 -c 1");
  make_tone(dir / "src" / "Kick.wav", 800, "-b 16 -c 1");

  // The one region that states more than keys: its trim forces a cut, and the remaining fields
  // check how levels, tuning and velocities are converted.
  qm::Json trimmed = region(dir / "src" / "trim.wav", 40);
  trimmed.update({{"sampleStart", 1000},
                  {"loop_mode", "loop_forward"},
                  {"loop_start", 3000},
                  {"loop_end", 7000},
                  {"volume", -6},
                  {"pan", 50},
                  {"tune", 1},
                  {"lovel", 10},
                  {"hivel", 90}});
  const qm::Json regions = {region(dir / "src" / "s16.wav", 36), region(dir / "src" / "s24.wav", 37),
                            region(dir / "src" / "tone.aiff", 38), region(dir / "src" / "tone.flac", 39), trimmed,
                            region(dir / "src" / "law.wav", 41), region(dir / "src" / "a" / "C4.wav", 60),
                            region(dir / "src" / "b" / "C4.wav", 61), region(dir / "src" / "kick.aif", 62),
                            region(dir / "src" / "Kick.wav", 63),
                            // No file: left out without a warning.
                            region(dir / "src" / "missing.wav", 64)};
  // The path has no extension, so .nki is added to it, and its last part also names the samples
  // folder, the group and the program.
  const KontaktV3ExportResult result = export_kontakt_v3(regions, (dir / "out" / "Piano").string());
  EXPECT_EQ(result.out_path, (dir / "out" / "Piano.nki").string());
  EXPECT_EQ(result.samples_dir, (dir / "out" / "Piano Samples").string());
  // Eleven regions go in; the one without a file makes no zone, which leaves ten.
  EXPECT_EQ(result.zone_count, 10);
  EXPECT_TRUE(result.warnings.empty());

  const Written w(dir / "out" / "Piano.nki");
  EXPECT_EQ(xmllint_errors(w.xml), "");
  // The stated length has to reach from the first stream byte to the end of the file, so nothing
  // may follow the compressed data.
  EXPECT_EQ(w.stream_length(), w.bytes.size() - w.header);
  EXPECT_EQ(w.zone_count(), 10u);
  EXPECT_EQ(w.group_names(), std::vector<std::string>({"Piano"}));
  const fs::path samples = dir / "out" / "Piano Samples";
  // 16-bit 4000 + 24-bit stereo 3000 + AIFF 16-bit stereo 2000 + FLAC 24-bit 2000 + trimmed 16-bit 7000 frames +
  // u-law rewritten at 24 bits 1000 + the four short tones.
  const std::uint64_t expected = 4000 * 2 + 3000 * 6 + 2000 * 4 + 2000 * 3 + 9000 * 2 + 1000 * 3 +
                                 (500 + 600 + 700 + 800) * 2;
  // The total counts audio data as written and not as found in the sources. The trimmed tone
  // counts 10000 - 1000 = 9000 frames of 2 bytes, and the u-law tone 3 bytes a frame because it is
  // rewritten at 24 bits. Together that is 66200, and header and XML must agree on it.
  EXPECT_EQ(w.sample_bytes(), expected);
  EXPECT_EQ(param(w.xml, "numBytesSamplesTotal"), std::to_string(expected));

  const std::vector<std::string> zones = w.zones();
  std::vector<std::string> names;
  for (const std::string& zone : zones) names.push_back(sample_of(zone));
  // Names are compared after the change to .wav and without regard to case. tone.aiff and
  // tone.flac both want tone.wav, so the second becomes tone_1.wav; Kick.wav would fall on
  // kick.wav in a file system that ignores case, so it becomes Kick_1.wav.
  EXPECT_EQ(names, std::vector<std::string>({"s16.wav", "s24.wav", "tone.wav", "tone_1.wav", "trim.wav", "law.wav",
                                             "C4.wav", "C4_1.wav", "kick.wav", "Kick_1.wav"}));
  EXPECT_EQ(param(zones[0], "file_ex2"), "@d013Piano SamplesF-0001007000s16.wav");
  EXPECT_EQ(slurp(samples / "s16.wav"), slurp(dir / "src" / "s16.wav"));
  EXPECT_EQ(slurp(samples / "s24.wav"), slurp(dir / "src" / "s24.wav"));
  EXPECT_EQ(slurp(samples / "C4_1.wav"), slurp(dir / "src" / "b" / "C4.wav"));
  EXPECT_EQ(slurp(samples / "Kick_1.wav"), slurp(dir / "src" / "Kick.wav"));
  // soxi gives bits, encoding, rate, channels and frames. Comparing the whole string shows that
  // the FLAC source landed in tone_1.wav with its own depth and channel count, and not the stereo
  // AIFF.
  EXPECT_EQ(scratch::soxi(samples / "tone_1.wav"), "24|Signed Integer PCM|44100|1|2000");
  EXPECT_EQ(scratch::soxi(samples / "law.wav"), "24|Signed Integer PCM|44100|1|1000");
  EXPECT_EQ(scratch::soxi(samples / "trim.wav"), "16|Signed Integer PCM|44100|1|9000");

  // The fifth zone is the trimmed one. Its loop start is 3000 - 1000 = 2000, and the end is stored
  // as a length, 7000 - 3000 = 4000. Volume becomes a linear gain, 10^(-6/20) = 0.501187; pan 50
  // becomes 0.5; one semitone becomes the ratio 2^(1/12) = 1.059463.
  const std::string& cut = zones[4];
  EXPECT_EQ(param(cut, "loopStart"), "2000");
  EXPECT_EQ(param(cut, "loopLength"), "4000");
  EXPECT_EQ(param(cut, "lowVelocity"), "10");
  EXPECT_EQ(param(cut, "highVelocity"), "90");
  EXPECT_EQ(param(cut, "zoneVolume"), "0.501187234");
  EXPECT_EQ(param(cut, "zonePan"), "0.5");
  EXPECT_EQ(param(cut, "zoneTune"), "1.05946309");
  EXPECT_EQ(param(zones[0], "isReferenceZone"), "yes");
  // The template group keeps its own envelope when no region states one.
  EXPECT_EQ(param(w.xml, "release"), "45");
}

// Three reasons to split regions into groups are tried in turn: the round-robin position, the
// choke group and the envelope. In each part the number of zones and the order of the groups
// follow from how the regions differ.
TEST(KontaktV3Export, RoundRobinChokeAndEnvelopesMakeGroups) {
  ScratchDir dir("kontakt-export-groups");
  for (const char* n : {"rr1", "rr2", "pad", "c1", "c3"}) make_tone(dir / (std::string(n) + ".wav"), 400);
  // rr1 and rr2 take turns on the same keys. pad states no position, so it has to sound on every
  // turn and is placed in both groups.
  qm::Json rr1 = region(dir / "rr1.wav", 60, 64), rr2 = region(dir / "rr2.wav", 60, 64);
  rr1["roundRobinIndex"] = 1;
  rr2["roundRobinIndex"] = 2;
  const qm::Json pad = region(dir / "pad.wav", 80);
  const KontaktV3ExportResult rr = export_kontakt_v3(list({rr1, rr2, pad}), (dir / "RR.nki").string());
  const Written w(dir / "RR.nki");
  EXPECT_EQ(w.group_names(), std::vector<std::string>({"RR RR1", "RR RR2"}));
  // Positions 1 and 2 of the regions appear as cycleClass 0 and 1, once each: the XML counts from
  // zero.
  EXPECT_EQ(count_of(w.xml, "<V name=\"cycleClass\" value=\"0\"/>"), 1u);
  EXPECT_EQ(count_of(w.xml, "<V name=\"cycleClass\" value=\"1\"/>"), 1u);
  // Two takes plus pad in each of the two groups: 1 + 1 + 2 = 4 zones from three regions.
  EXPECT_EQ(rr.zone_count, 4);
  std::vector<std::string> zone_files;
  // substr throws if a zone has no groupIdx, so the loop also requires that attribute. The
  // comparisons below read just the first seven characters, which is the file name; they show the
  // zones ordered group by group.
  for (const std::string& z : w.zones()) zone_files.push_back(sample_of(z) + "@" + z.substr(z.find("groupIdx")));
  EXPECT_EQ(zone_files[0].substr(0, 7), "rr1.wav");
  EXPECT_EQ(zone_files[1].substr(0, 7), "pad.wav");
  EXPECT_EQ(zone_files[2].substr(0, 7), "rr2.wav");
  EXPECT_EQ(zone_files[3].substr(0, 7), "pad.wav");
  EXPECT_FALSE(fs::exists(dir / "RR Samples" / "pad_1.wav"));  // written once
  EXPECT_EQ(xmllint_errors(w.xml), "");

  qm::Json c1 = region(dir / "c1.wav", 40), c3 = region(dir / "c3.wav", 41), none = region(dir / "pad.wav", 42);
  c1["chokeGroup"] = 1;
  c3["chokeGroup"] = 3;
  none["chokeGroup"] = 0;
  // The regions are handed over in the order 3, 0, 1, yet the groups come out as unchoked, Choke
  // 1, Choke 3: the order follows the choke number and not the input. Choke group 0 counts as no
  // choke and keeps the bare name.
  export_kontakt_v3(list({c3, none, c1}), (dir / "Choke.nki").string(), "Piano");
  const Written choke(dir / "Choke.nki");
  EXPECT_EQ(choke.group_names(), std::vector<std::string>({"Piano", "Piano Choke 1", "Piano Choke 3"}));
  // The expected text includes the line break and the indentation, so a change in how the XML is
  // laid out fails here even when its content is the same.
  EXPECT_NE(
      choke.xml.find("<VoiceGroup index=\"1\" version=\"0.60\">\r\n          <V name=\"name\" value=\"Choke 1\"/>"),
      std::string::npos);
  // The text is cut at the voice group with index 2 because param would otherwise answer from an
  // earlier one.
  EXPECT_EQ(param(choke.xml.substr(choke.xml.find("<VoiceGroup index=\"2\"")), "exclusionGroup"), "2");
  EXPECT_TRUE(fs::is_directory(dir / "Choke Samples"));
  EXPECT_EQ(xmllint_errors(choke.xml), "");

  // slow states just a release and fast just an attack, so their envelopes differ and they cannot
  // share a group, though nothing else sets them apart.
  qm::Json slow = region(dir / "c1.wav", 40), fast = region(dir / "c3.wav", 41);
  slow["ampeg_release"] = 0.3;
  fast["ampeg_attack"] = 0.01;
  export_kontakt_v3(list({slow, fast}), (dir / "Env.nki").string());
  const Written env(dir / "Env.nki");
  EXPECT_EQ(env.group_names(), std::vector<std::string>({"Env Env 1", "Env Env 2"}));
  // Everything before the second group is dropped for the checks on fast. Regions give seconds and
  // the XML holds milliseconds: 0.3 becomes 300 and 0.01 becomes 10. The release that fast leaves
  // out stays at the template's 45.
  const std::size_t second = env.xml.find("<K2_Group index=\"1\"");
  EXPECT_EQ(param(env.xml, "release"), "300");
  EXPECT_EQ(param(env.xml.substr(second), "attack"), "10");
  EXPECT_EQ(param(env.xml.substr(second), "release"), "45");

  // With a single envelope there is nothing to tell apart, so the group gets no Env suffix, but
  // the envelope itself is still written.
  export_kontakt_v3(list({slow}), (dir / "One.nki").string());
  const Written one(dir / "One.nki");
  EXPECT_EQ(one.group_names(), std::vector<std::string>({"One"}));
  EXPECT_EQ(param(one.xml, "release"), "300");
}

// Records handed over (`owned`) are let go as the instrument is written,
// each only once its last zone is made: a region sounding in two
// round-robin groups, or played from a cut whose loop moved, is written as
// from records kept whole, byte for byte.
TEST(KontaktV3Export, HandedOverRecordsGoOnceTheirZonesAreWrittenAndWriteTheSameFile) {
  ScratchDir dir("kontakt-export-owned");
  for (const char* n : {"rr1", "rr2", "pad"}) make_tone(dir / (std::string(n) + ".wav"), 400);
  make_tone(dir / "trim.wav", 10000, "-b 16 -c 1");
  qm::Json rr1 = region(dir / "rr1.wav", 60, 64), rr2 = region(dir / "rr2.wav", 60, 64);
  rr1["roundRobinIndex"] = 1;
  rr2["roundRobinIndex"] = 2;
  qm::Json trimmed = region(dir / "trim.wav", 40);
  trimmed.update({{"sampleStart", 1000}, {"loop_mode", "loop_forward"}, {"loop_start", 3000}, {"loop_end", 7000}});
  const struct {
    const char* name;
    qm::Json regions;
  } cases[] = {
      {"a region in two round-robin groups", list({rr1, rr2, region(dir / "pad.wav", 80)})},
      {"a cut whose loop moved", list({trimmed, region(dir / "pad.wav", 41)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both exports use the file name X.nki in folders of their own. The names inside the
    // instruments are then equal, and the two files can be compared byte for byte.
    const fs::path kept = dir / c.name / "kept", handed = dir / c.name / "handed";
    export_kontakt_v3(c.regions, (kept / "X.nki").string());
    qm::Json own = c.regions;
    const KontaktV3ExportResult result =
        export_kontakt_v3(own, (handed / "X.nki").string(), nullptr, "patch_and_samples", {}, {}, &own);
    EXPECT_EQ(slurp(handed / "X.nki"), slurp(kept / "X.nki"));
    EXPECT_GT(result.zone_count, 0);
    // The array keeps its length; its elements are set to null in place and not erased, so indexes
    // into it stay valid during the export.
    ASSERT_EQ(own.size(), c.regions.size());
    for (const qm::Json& record : own) EXPECT_TRUE(record.is_null());
  }
}

TEST(KontaktV3Export, NamesPathsAndSourcesInTheSamplesFolder) {
  ScratchDir dir("kontakt-export-names");
  make_tone(dir / "x.wav", 300);
  const qm::Json regions = list({region(dir / "x.wav", 60)});
  // out is the path asked for, file and folder what must be created. An .nki ending counts in any
  // letter case and is kept as typed. "Piano.nki.bak" does not end that way, so .nki is added and
  // the whole name goes into the folder's. Dots in the path are resolved: sub/./deeper/../Organ
  // becomes sub/Organ.
  const struct {
    const char* out;
    const char* file;
    const char* folder;
  } cases[] = {{"Piano.NKI", "Piano.NKI", "Piano Samples"},
               {"Piano.nki.bak", "Piano.nki.bak.nki", "Piano.nki.bak Samples"},
               {"sub/./deeper/../Organ", "sub/Organ.nki", "Organ Samples"}};
  for (const auto& c : cases) {
    const KontaktV3ExportResult r = export_kontakt_v3(regions, (dir / c.out).string());
    EXPECT_EQ(r.out_path, (dir / c.file).string());
    EXPECT_EQ(*r.samples_dir, ((dir / c.file).parent_path() / c.folder).string());
    EXPECT_TRUE(fs::is_regular_file(dir / c.file));
  }

  // A relative path is taken against the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const KontaktV3ExportResult rel = export_kontakt_v3(regions, "rel/Harp");
  fs::current_path(cwd);
  EXPECT_EQ(rel.out_path, (dir / "rel" / "Harp.nki").string());

  // A display name changes the group and the program, while the file and its samples folder keep
  // the names taken from the path.
  export_kontakt_v3(regions, (dir / "Named.nki").string(), "Grand");
  EXPECT_EQ(Written(dir / "Named.nki").group_names(), std::vector<std::string>({"Grand"}));
  EXPECT_NE(Written(dir / "Named.nki").xml.find("<K2_Program index=\"0\" name=\"Grand\""), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "Named Samples"));
  // Just a truly empty name falls back to the file's: two blanks are kept as given, whereas ""
  // yields the group name Empty.
  export_kontakt_v3(regions, (dir / "Blank.nki").string(), "  ");
  EXPECT_NE(Written(dir / "Blank.nki").xml.find("name=\"  \""), std::string::npos);
  export_kontakt_v3(regions, (dir / "Empty.nki").string(), "");
  EXPECT_EQ(Written(dir / "Empty.nki").group_names(), std::vector<std::string>({"Empty"}));

  // A source already in the samples folder is used where it lies; when it
  // needs a cut, the cut takes the next name. Another region's source there
  // is never written over.
  const fs::path samples = dir / "Kit Samples";
  fs::create_directories(samples);
  make_tone(samples / "snare.wav", 500);
  make_tone(samples / "tom.wav", 500);
  make_tone(dir / "tom.wav", 900);
  const std::string snare_before = slurp(samples / "snare.wav");
  // Uses the same file as the first region but ends at frame 300. The whole file can stay where it
  // lies, while the cut needs a name of its own because its source may not be replaced.
  qm::Json trimmed = region(samples / "snare.wav", 40);
  trimmed["sampleEnd"] = 300;
  // This region makes no zone, as it plays on release. Its source still occupies tom.wav in the
  // samples folder, which is why the other tom.wav has to be copied as tom_1.wav.
  qm::Json unusable = region(samples / "tom.wav", 43);
  unusable["trigger"] = "release";
  const KontaktV3ExportResult kit =
      export_kontakt_v3(list({region(samples / "snare.wav", 38), trimmed, region(dir / "tom.wav", 41), unusable}),
                        (dir / "Kit.nki").string());
  std::vector<std::string> names;
  for (const std::string& z : Written(dir / "Kit.nki").zones()) names.push_back(sample_of(z));
  EXPECT_EQ(names, std::vector<std::string>({"snare.wav", "snare_1.wav", "tom_1.wav"}));
  EXPECT_EQ(slurp(samples / "snare.wav"), snare_before);
  // Taking the text from the last separator leaves the frame count. sampleEnd 300 gives exactly
  // 300 frames, so the end is exclusive, and tom.wav still has its 500.
  EXPECT_EQ(scratch::soxi(samples / "snare_1.wav").substr(scratch::soxi(samples / "snare_1.wav").rfind('|')), "|300");
  EXPECT_EQ(scratch::soxi(samples / "tom.wav").substr(scratch::soxi(samples / "tom.wav").rfind('|')), "|500");
  // The release region is reported as one warning that opens with the number of regions left out.
  ASSERT_EQ(kit.warnings.size(), 1u);
  EXPECT_EQ(kit.warnings[0].substr(0, 2), "1 ");
}

// Every refusal here can be decided from the arguments and the regions alone. They all aim at the
// same path below "out", so one check after the last of them shows that none created a folder.
TEST(KontaktV3Export, RefusalsComeBeforeAnythingIsCreated) {
  ScratchDir dir("kontakt-export-refuse");
  make_tone(dir / "x.wav", 300);
  const fs::path out = dir / "out" / "I.nki";
  EXPECT_EQ(
      message_of([&] { export_kontakt_v3(list({region(dir / "x.wav", 60)}), out.string(), nullptr, "patch_only"); }),
      "mode 'patch_only' is not implemented yet \u2014 only 'patch_and_samples'");
  spit(dir / "rel.wav", "");
  // Five ways of having no usable file: no path, an empty path, a folder, a file that does not
  // exist and a relative path. None of them gets a message of its own.
  const qm::Json no_files = {qm::Json::object(),
                             {{"absolute_path", ""}},
                             {{"absolute_path", dir.path().string()}},
                             {{"absolute_path", (dir / "missing.wav").string()}},
                             {{"absolute_path", "x.wav"}}};
  EXPECT_EQ(message_of([&] { export_kontakt_v3(no_files, out.string()); }),
            "No region has a resolved audio file to export");
  // A null in place of the list is treated like a list without usable regions.
  EXPECT_EQ(message_of([&] { export_kontakt_v3(nullptr, out.string()); }),
            "No region has a resolved audio file to export");
  // A relative path is never taken against the working folder, even where
  // a file of that name lies there.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const std::string relative = message_of([&] {
    export_kontakt_v3(list({{{"absolute_path", "x.wav"}}}), out.string());
  });
  fs::current_path(cwd);
  EXPECT_EQ(relative, "No region has a resolved audio file to export");
  // Both files exist, so this refusal is about playback: once the release regions are left out no
  // zone remains. The message carries their number.
  qm::Json r1 = region(dir / "x.wav", 60), r2 = region(dir / "x.wav", 61);
  r1["trigger"] = "release";
  r2["trigger"] = "release";
  EXPECT_EQ(message_of([&] {
              export_kontakt_v3(list({r1, r2}), out.string());
            }),
            "Nothing Kontakt v3 can play at note-on: 2 Note Off (release) region(s) were left out: Kontakt v3 as "
            "written here plays every zone at note-on, so the release tail would sound together with the note.");
  EXPECT_FALSE(fs::exists(dir / "out"));

  // A resolver replaces absolute_path.
  const KontaktV3ExportResult resolved =
      export_kontakt_v3(list({qm::Json::object()}), out.string(), nullptr, "patch_and_samples",
                        [&](const qm::Json&) -> std::optional<std::string> { return (dir / "x.wav").string(); });
  EXPECT_EQ(resolved.zone_count, 1);
}

// A sample that cannot be copied costs its own zone and not the export, as long as another one
// succeeds. When all fail, the export throws and must leave the earlier instrument as it was.
TEST(KontaktV3Export, CopyFailuresAreWarningsAndAFailedExportKeepsTheOldFile) {
  ScratchDir dir("kontakt-export-fail");
  make_tone(dir / "good.wav", 300);
  spit(dir / "notes.txt", "text");
  spit(dir / "broken.wav", "RIFF....not audio");
  const fs::path out = dir / "I.nki";
  const KontaktV3ExportResult r = export_kontakt_v3(
      list({region(dir / "notes.txt", 40), region(dir / "broken.wav", 41), region(dir / "good.wav", 42)}),
      out.string());
  EXPECT_EQ(r.zone_count, 1);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_TRUE(r.warnings[0].starts_with("notes.txt: could not copy \u2014 ")) << r.warnings[0];
  EXPECT_TRUE(r.warnings[1].starts_with("broken.wav: could not copy \u2014 ")) << r.warnings[1];
  const std::string before = slurp(out);

  EXPECT_EQ(message_of([&] {
              export_kontakt_v3(list({region(dir / "notes.txt", 40), region(dir / "broken.wav", 41)}), out.string());
            }),
            "No sample could be copied into the Samples folder");
  EXPECT_EQ(slurp(out), before);
  // The folder belongs to the first, successful export, so the failed second one may not remove
  // it.
  EXPECT_TRUE(fs::is_directory(dir / "I Samples"));
  // Looks in both places files are written to: neither the temporaries of atomic writes nor those
  // of cuts may remain after a failed copy.
  for (const fs::path& folder : {dir.path(), dir / "I Samples"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(qm::is_atomic_temporary_name(entry.path().filename().string())) << entry.path();
      EXPECT_FALSE(entry.path().filename().string().starts_with(".qm-cut-")) << entry.path();
    }
  }
}

// The number of zones can far exceed the number of regions, since a region outside the round robin
// is repeated in every group. The limit therefore applies to zones, and 511 regions are enough to
// pass it by one.
TEST(KontaktV3Export, MoreZonesThanTheHeaderHoldsFailsAfterCopying) {
  ScratchDir dir("kontakt-export-limit");
  make_tone(dir / "t.wav", 50);
  const fs::path out = dir / "Big.nki";
  export_kontakt_v3(list({region(dir / "t.wav", 60)}), out.string());
  const std::string before = slurp(out);
  // 256 takes of one key, and 255 regions outside the round robin that sound
  // in every one of the 256 Groups: 256 + 255 x 256 = 65 536 zones.
  qm::Json regions = qm::Json::array();
  for (int t = 1; t <= 256; ++t) {
    qm::Json take = region(dir / "t.wav", 0);
    take["roundRobinIndex"] = t;
    regions.push_back(take);
  }
  // The keys run from 1 to 127 and start over, which leaves key 0 to the round-robin takes.
  // Regions that land on the same key, such as k = 0 and k = 127, still make zones of their own.
  for (int k = 0; k < 255; ++k) regions.push_back(region(dir / "t.wav", 1 + k % 127, 1 + k % 127));
  EXPECT_EQ(message_of([&] { export_kontakt_v3(regions, out.string()); }),
            "65536 zones do not fit the Kontakt v3 header (at most 65535)");
  EXPECT_EQ(slurp(out), before);
}

// 65 280 zones fit the header, but their XML passes what the v3 reader
// inflates: such an instrument could never be loaded again, so it is
// refused and the older file stays.
TEST(KontaktV3Export, AnInstrumentTheReaderWouldRefuseIsNotWritten) {
  ScratchDir dir("kontakt-export-xml-limit");
  make_tone(dir / "t.wav", 50);
  const fs::path out = dir / "Big.nki";
  export_kontakt_v3(list({region(dir / "t.wav", 60)}), out.string());
  const std::string before = slurp(out);
  qm::Json regions = qm::Json::array();
  for (int t = 1; t <= 256; ++t) {
    qm::Json take = region(dir / "t.wav", 0);
    take["roundRobinIndex"] = t;
    regions.push_back(take);
  }
  // One region fewer than in the test above: 256 + 254 x 256 = 65280 zones. The header can hold
  // that count, so the refusal has to come from the size of the XML.
  for (int k = 0; k < 254; ++k) regions.push_back(region(dir / "t.wav", 1 + k % 127, 1 + k % 127));
  const std::string message = message_of([&] { export_kontakt_v3(regions, out.string()); });
  // The byte count in the middle of the message is left open, because it changes with the template
  // and the zone text. The limit at the end, 64 MiB, is fixed.
  EXPECT_TRUE(message.starts_with("65280 zones make ")) << message;
  EXPECT_TRUE(message.ends_with(" bytes of instrument XML, more than the 67108864 bytes a Kontakt v3 instrument is "
                                "read back with"))
      << message;
  EXPECT_EQ(slurp(out), before);
}

}  // namespace
}  // namespace qm::formats::kontakt

namespace qm::formats::kontakt {
namespace {

// Written, then read back by our own v3 reader: every zone comes back as a
// native region with its mapping, levels, loop (moved for a cut) and a sample
// that holds the source's span.
TEST(KontaktV3Export, RoundTripThroughTheV3Reader) {
  ScratchDir dir("kontakt-roundtrip");
  make_tone(dir / "whole.wav", 5000, "-b 16 -c 1");
  make_tone(dir / "trim.wav", 9000, "-b 24 -c 2");
  make_tone(dir / "tone.aiff", 3000, "-b 16 -c 1");
  // The root 50 lies inside the range 48 to 52 and differs from the low key, so a reader or writer
  // that mixed the two up would be noticed.
  qm::Json whole = region(dir / "whole.wav", 48, 52);
  whole.update({{"lovel", 10},
                {"hivel", 100},
                {"pitch_keycenter", 50},
                {"loop_mode", "loop_forward"},
                {"loop_start", 100},
                {"loop_end", 4000},
                {"volume", -3.5},
                {"pan", -25}});
  // cutFade is off so that the cut holds the source's samples unchanged; with a fade the
  // comparison against a plain sox trim below could fail.
  qm::Json trim = region(dir / "trim.wav", 60, 64);
  trim.update({{"sampleStart", 1000},
               {"cutFade", false},
               {"loop_mode", "loop_forward"},
               {"loop_start", 3000},
               {"loop_end", 7000},
               {"coarse_tune", 1},
               {"fine_tune", 30},
               {"pan", 40}});
  qm::Json aiff = region(dir / "tone.aiff", 70);
  aiff.update({{"tune", -1.5}, {"volume", 2}});
  const KontaktV3ExportResult result = export_kontakt_v3(list({whole, trim, aiff}), (dir / "Trip.nki").string());
  ASSERT_EQ(result.zone_count, 3);

  const std::optional<std::string> xml = find_kontakt_v3_xml(slurp(dir / "Trip.nki"));
  ASSERT_TRUE(xml.has_value());
  // "Fallback" is there to be ignored: the project name must come from the instrument itself,
  // which was named after its file.
  const std::optional<qm::Json> read = read_kontakt_v3(*xml, (dir / "Trip.nki").string(), "Fallback");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["project_name"], "Trip");
  const qm::Json& regions = (*read)["regions"];
  ASSERT_EQ(regions.size(), 3u);
  const fs::path samples = dir / "Trip Samples";

  // What the reader must return, in the order of export. The trimmed loop comes back as 2000 to
  // 6000, its end again a position and not a length. A tune of -1.5 semitones comes back as coarse
  // -1 and fine -50. A region without a loop has null in both loop fields.
  const struct {
    int lokey, hikey, root, lovel, hivel;
    qm::Json loop_start, loop_end;
    double volume, pan;
    int coarse, fine;
    fs::path file;
  } expected[] = {
      {48, 52, 50, 10, 100, 100, 4000, -3.5, -25.0, 0, 0, samples / "whole.wav"},
      {60, 64, 60, 0, 127, 2000, 6000, 0.0, 40.0, 1, 30, samples / "trim.wav"},
      {70, 70, 70, 0, 127, nullptr, nullptr, 2.0, 0.0, -1, -50, samples / "tone.wav"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const qm::Json& r = regions[i];
    const auto& e = expected[i];
    EXPECT_EQ(r["lokey"], e.lokey) << i;
    EXPECT_EQ(r["hikey"], e.hikey) << i;
    EXPECT_EQ(r["pitch_keycenter"], e.root) << i;
    EXPECT_EQ(r["lovel"], e.lovel) << i;
    EXPECT_EQ(r["hivel"], e.hivel) << i;
    EXPECT_EQ(r["loop_start"], e.loop_start) << i;
    EXPECT_EQ(r["loop_end"], e.loop_end) << i;
    // Volume and pan pass through decimal text, and the volume through a linear gain as well, so
    // they return close to the original but not always equal to it.
    EXPECT_NEAR(r["volume"].get<double>(), e.volume, 1e-4) << i;
    EXPECT_NEAR(r["pan"].get<double>(), e.pan, 1e-4) << i;
    EXPECT_EQ(r["coarse_tune"], e.coarse) << i;
    EXPECT_EQ(r["fine_tune"], e.fine) << i;
    EXPECT_EQ(r["absolute_path"], e.file.string()) << i;
  }
  EXPECT_EQ(slurp(samples / "whole.wav"), slurp(dir / "whole.wav"));
  // The 1000s counts samples and not seconds. The expected audio runs from frame 1000 to the end
  // of the file, as the region sets no end.
  scratch::sh("sox " + scratch::q(dir / "trim.wav") + " " + scratch::q(dir / "trim-span.wav") + " trim 1000s");
  EXPECT_TRUE(scratch::same_pcm(samples / "trim.wav", dir / "trim-span.wav"));
  EXPECT_TRUE(scratch::same_pcm(samples / "tone.wav", dir / "tone.aiff"));
}

TEST(KontaktV3Export, GroupsRoundRobinsAndChokesReadBack) {
  ScratchDir dir("kontakt-groups-back");
  for (const char* n : {"a1", "a2", "h1", "h2", "kick"}) make_tone(dir / (std::string(n) + ".wav"), 400);
  // A round-robin pair of choked hats and a round-robin pair of free snares
  // beside a kick that chokes nothing.
  qm::Json h1 = region(dir / "h1.wav", 42), h2 = region(dir / "h2.wav", 42);
  // The choke group is what keeps the hats apart from the snares; both pairs use the same two
  // round-robin positions.
  qm::Json a1 = region(dir / "a1.wav", 38), a2 = region(dir / "a2.wav", 38);
  const qm::Json kick = region(dir / "kick.wav", 36);
  h1.update({{"roundRobinIndex", 1}, {"chokeGroup", 1}});
  h2.update({{"roundRobinIndex", 2}, {"chokeGroup", 1}});
  a1["roundRobinIndex"] = 1;
  a2["roundRobinIndex"] = 2;
  // Two positions, each with an unchoked and a choked part, make four groups. The kick goes into
  // the unchoked group of both positions and not into the choke groups, so it is read back twice.
  export_kontakt_v3(list({kick, a1, a2, h1, h2}), (dir / "Kit.nki").string());

  const std::optional<std::string> xml = find_kontakt_v3_xml(slurp(dir / "Kit.nki"));
  ASSERT_TRUE(xml.has_value());
  const std::optional<qm::Json> read = read_kontakt_v3(*xml, (dir / "Kit.nki").string(), "Fallback");
  ASSERT_TRUE(read.has_value());
  // (key, sample, group, round-robin position, cycle length, choke) as read back.
  using Row = std::tuple<int, std::string, std::string, qm::Json, qm::Json, qm::Json>;
  std::vector<Row> back;
  for (const qm::Json& r : (*read)["regions"]) {
    // A field the reader leaves out becomes null, so the table can state the absence of a choke
    // group as a value.
    back.emplace_back(r["lokey"].get<int>(), fs::path(r["absolute_path"].get<std::string>()).filename().string(),
                      r["group_name"].get<std::string>(), r.value("roundRobinIndex", qm::Json()),
                      r.value("seq_length", qm::Json()), r.value("chokeGroup", qm::Json()));
  }
  // Sorting takes the order of zones out of the comparison; the expected rows below are already
  // listed in sorted order.
  std::sort(back.begin(), back.end());
  const std::vector<Row> want = {
      // Outside the cycle: written at every position.
      {36, "kick.wav", "Kit RR1", 1, 2, nullptr}, {36, "kick.wav", "Kit RR2", 2, 2, nullptr},
      {38, "a1.wav", "Kit RR1", 1, 2, nullptr},   {38, "a2.wav", "Kit RR2", 2, 2, nullptr},
      {42, "h1.wav", "Kit RR1 Choke 1", 1, 2, 1}, {42, "h2.wav", "Kit RR2 Choke 1", 2, 2, 1},
  };
  EXPECT_EQ(back, want);
  std::vector<std::string> layers = (*read)["layers"].get<std::vector<std::string>>();
  std::sort(layers.begin(), layers.end());
  EXPECT_EQ(layers, (std::vector<std::string>{"Kit RR1", "Kit RR1 Choke 1", "Kit RR2", "Kit RR2 Choke 1"}));
}

}  // namespace
}  // namespace qm::formats::kontakt

namespace qm::formats::kontakt {
namespace {

// What a killed export left (its temporaries) goes with the next export into
// the same folders; a temporary of a live writer (recent) stays.
TEST(KontaktV3Export, TemporariesOfAKilledExportAreSwept) {
  ScratchDir dir("kontakt-sweep");
  make_tone(dir / "x.wav", 300);
  fs::create_directories(dir / "Kit Samples");
  // The temporaries carry a leading dot, the name of the file they were meant for, and .tmp- with
  // twelve hex digits. The two stale ones stand for the instrument and for a sample, one in each
  // folder.
  const fs::path stale_nki = dir / ".Kit.nki.tmp-0123456789ab";
  const fs::path stale_wav = dir / "Kit Samples" / ".x.wav.tmp-0123456789ab";
  // Has the same form of name as the stale instrument file, so age is the one thing by which the
  // export can tell them apart.
  const fs::path fresh = dir / ".Kit.nki.tmp-ba9876543210";
  for (const fs::path& p : {stale_nki, stale_wav, fresh}) spit(p, "partial");
  for (const fs::path& p : {stale_nki, stale_wav}) {
    // Moves the times back on the file system's own clock, the one last_write_time is measured in;
    // no waiting is needed.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  export_kontakt_v3(list({region(dir / "x.wav", 60)}), (dir / "Kit.nki").string());
  EXPECT_FALSE(fs::exists(stale_nki));
  EXPECT_FALSE(fs::exists(stale_wav));
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
}  // namespace qm::formats::kontakt

namespace qm::formats::kontakt {
namespace {

// Regions that play the same audio, whole or the same span, as a bank's
// zones share a sample, share one file; a different span is a file of its
// own, and each region's loop is moved for the cut it plays.
TEST(KontaktV3Export, RegionsPlayingTheSameAudioShareOneFile) {
  ScratchDir dir("kontakt-export-shared");
  fs::create_directories(dir / "src");
  make_tone(dir / "src" / "tone.wav", 1000, "-b 16 -c 1");
  const fs::path tone = dir / "src" / "tone.wav";
  // Builds regions that may share a span and still differ in their loop: keys 42 and 43 both start
  // at 100 but loop from 200 and 300.
  const auto span = [&](int key, int start, int loop_start) {
    qm::Json r = region(tone, key);
    r["sampleStart"] = start;
    r["loop_mode"] = "loop_forward";
    r["loop_start"] = loop_start;
    r["loop_end"] = 900;
    return r;
  };
  export_kontakt_v3(
      list({region(tone, 40), region(tone, 41), span(42, 100, 200), span(43, 100, 300), span(44, 250, 400)}),
      (dir / "Shared.nki").string());
  std::vector<std::string> names;
  const Written written(dir / "Shared.nki");
  for (const std::string& z : written.zones()) names.push_back(sample_of(z));
  // Five zones use three files: the whole tone for two keys, the cut from 100 for two keys and the
  // cut from 250 for one. A loop that differs does not call for another file, as it is stored in
  // the zone.
  EXPECT_EQ(names, std::vector<std::string>({"tone.wav", "tone.wav", "tone_1.wav", "tone_1.wav", "tone_2.wav"}));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "Shared Samples")) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u);
  std::vector<std::string> loops;
  for (const std::string& z : written.zones()) loops.push_back(param(z, "loopStart"));
  // Every loop is counted from the start of its own cut: 200 - 100 = 100, 300 - 100 = 200 and 400
  // - 250 = 150. The whole file has no loop, so the parameter is missing.
  EXPECT_EQ(loops, std::vector<std::string>({"(absent)", "(absent)", "100", "200", "150"}));
}

}  // namespace
}  // namespace qm::formats::kontakt

namespace qm::formats::kontakt {
namespace {

// The zones of an instrument as our reader gives them back: each zone's
// sample path, keys and loop.
std::vector<std::string> read_back(const fs::path& nki) {
  const std::optional<std::string> xml = find_kontakt_v3_xml(slurp(nki));
  if (!xml) return {"(no XML)"};
  const std::optional<qm::Json> read = read_kontakt_v3(*xml, nki.string(), "Fallback");
  if (!read) return {"(not read)"};
  std::vector<std::string> zones;
  for (const qm::Json& r : read->at("regions"))
    zones.push_back(r.value("absolute_path", std::string()) + " " + r.value("lokey", qm::Json()).dump() + " " +
                    r.value("loop_start", qm::Json()).dump() + "-" + r.value("loop_end", qm::Json()).dump());
  std::sort(zones.begin(), zones.end());
  return zones;
}

// Instruments of one export sharing a samples folder: a sample two of them
// play is one file, named apart from every other sample of the export (two
// sources called C4.wav, a whole file and a cut of one source), each
// instrument's header counts the files its zones name, and our reader finds
// every zone in the shared folder.
TEST(KontaktV3Export, InstrumentsOfOneExportShareOneSamplesFolder) {
  ScratchDir dir("kontakt-export-shared");
  fs::create_directories(dir / "src" / "a");
  fs::create_directories(dir / "src" / "b");
  make_tone(dir / "src" / "a" / "C4.wav", 500, "-b 16 -c 1");
  make_tone(dir / "src" / "b" / "C4.wav", 600, "-b 16 -c 1");
  make_tone(dir / "src" / "pad.wav", 700, "-b 16 -c 1");
  make_tone(dir / "src" / "trim.wav", 10000, "-b 16 -c 1");
  qm::Json cut = region(dir / "src" / "trim.wav", 40);
  cut.update({{"sampleStart", 1000}, {"loop_mode", "loop_forward"}, {"loop_start", 3000}, {"loop_end", 7000}});
  // Same source, span and loop on another key: the second instrument must find the cut the first
  // one made and write no new one.
  qm::Json cut_other_key = cut;
  cut_other_key["lokey"] = cut_other_key["hikey"] = cut_other_key["pitch_keycenter"] = 45;

  // Holds the folder name and carries what was copied from one export to the next. The same object
  // goes to both calls by pointer, so it has to outlive them.
  SharedKontaktSamples shared;
  shared.folder_name = "Bank Samples";
  const fs::path out = dir / "out";
  const KontaktV3ExportResult a =
      export_kontakt_v3(list({region(dir / "src" / "a" / "C4.wav", 60), region(dir / "src" / "pad.wav", 62), cut}),
                        (out / "A.nki").string(), nullptr, "patch_and_samples", {}, {}, nullptr, &shared);
  const KontaktV3ExportResult b =
      export_kontakt_v3(list({region(dir / "src" / "b" / "C4.wav", 61), region(dir / "src" / "pad.wav", 70),
                              cut_other_key, region(dir / "src" / "trim.wav", 50)}),
                        (out / "B.nki").string(), nullptr, "patch_and_samples", {}, {}, nullptr, &shared);
  const fs::path samples = out / "Bank Samples";
  EXPECT_EQ(*a.samples_dir, samples.string());
  EXPECT_EQ(*b.samples_dir, samples.string());
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(out)) {
    // The one folder allowed beside the instruments is the shared one; an "A Samples" or "B
    // Samples" folder would fail here.
    EXPECT_TRUE(!entry.is_directory() || entry.path() == samples) << entry.path() << ": a folder of its own";
  }
  for (const auto& entry : fs::directory_iterator(samples)) files.insert(entry.path().filename().string());
  // Seven regions need five files. The cut was written first and took trim.wav, so the whole
  // source, which comes with the second instrument, is the one that gets the suffix.
  EXPECT_EQ(files, std::set<std::string>({"C4.wav", "C4_1.wav", "pad.wav", "trim.wav", "trim_1.wav"}));
  EXPECT_EQ(slurp(samples / "C4_1.wav"), slurp(dir / "src" / "b" / "C4.wav"));
  EXPECT_EQ(slurp(samples / "trim_1.wav"), slurp(dir / "src" / "trim.wav"));

  std::vector<std::string> b_files;
  for (const std::string& zone : Written(out / "B.nki").zones()) b_files.push_back(sample_of(zone));
  EXPECT_EQ(b_files, std::vector<std::string>({"C4_1.wav", "pad.wav", "trim.wav", "trim_1.wav"}));
  EXPECT_EQ(param(Written(out / "B.nki").zones()[1], "file_ex2"), "@d012Bank SamplesF-0001007000pad.wav");
  // B plays A's copies of the pad and of the cut: its total counts them.
  EXPECT_EQ(Written(out / "A.nki").sample_bytes(), (500u + 700u + 9000u) * 2);
  EXPECT_EQ(Written(out / "B.nki").sample_bytes(), (600u + 700u + 9000u + 10000u) * 2);

  const std::string s = samples.string() + "/";
  EXPECT_EQ(read_back(out / "A.nki"), std::vector<std::string>({s + "C4.wav 60 null-null", s + "pad.wav 62 null-null",
                                                                s + "trim.wav 40 2000-6000"}));
  // The moved loop has to be right in B as well, although B did not make the cut: 3000 - 1000 =
  // 2000 and 7000 - 1000 = 6000.
  EXPECT_EQ(read_back(out / "B.nki"),
            std::vector<std::string>({s + "C4_1.wav 61 null-null", s + "pad.wav 70 null-null",
                                      s + "trim.wav 45 2000-6000", s + "trim_1.wav 50 null-null"}));
}

// A failed instrument takes back what it added to the shared folder (the
// folder itself when it made it), and leaves what earlier instruments
// copied, which their files name, a source it played where it lies there
// and a file an earlier export left under a name it wrote.
TEST(KontaktV3Export, AFailedInstrumentTakesBackOnlyItsOwnCopiesOfASharedFolder) {
  ScratchDir dir("kontakt-export-shared-fail");
  make_tone(dir / "pad.wav", 700, "-b 16 -c 1");
  make_tone(dir / "new.wav", 800, "-b 16 -c 1");
  const fs::path out = dir / "out", samples = out / "Bank Samples";
  // An instrument file that cannot be written: a folder holds its name.
  fs::create_directories(out / "Blocked.nki");
  spit(out / "Blocked.nki" / "keep", "x");

  {
    // A separate object in its own scope, so the second part starts with no record of this failed
    // export.
    SharedKontaktSamples first;
    first.folder_name = "Bank Samples";
    EXPECT_ANY_THROW(export_kontakt_v3(list({region(dir / "pad.wav", 60)}), (out / "Blocked.nki").string(), nullptr,
                                       "patch_and_samples", {}, {}, nullptr, &first));
    EXPECT_FALSE(fs::exists(samples)) << "the folder the failed instrument made";
  }

  SharedKontaktSamples shared;
  shared.folder_name = "Bank Samples";
  export_kontakt_v3(list({region(dir / "pad.wav", 60)}), (out / "A.nki").string(), nullptr, "patch_and_samples", {}, {},
                    nullptr, &shared);
  // Put into the shared folder by hand and then used as a source from there. The export did not
  // copy it, so it may not remove it when it fails.
  make_tone(samples / "lying.wav", 300, "-b 16 -c 1");
  const std::string lying = slurp(samples / "lying.wav");
  make_tone(dir / "kept.wav", 400, "-b 16 -c 1");
  // Takes the name that the new kept.wav would be copied to. Removing files by name alone after
  // the failure would lose it.
  spit(samples / "kept.wav", "an earlier export's");
  // Four kinds of sample in one failing export: shared with A, new, already lying in the folder,
  // and clashing with an older file. Of these, new.wav is the one that must disappear.
  EXPECT_ANY_THROW(export_kontakt_v3(list({region(dir / "pad.wav", 61), region(dir / "new.wav", 62),
                                           region(samples / "lying.wav", 63), region(dir / "kept.wav", 64)}),
                                     (out / "Blocked.nki").string(), nullptr, "patch_and_samples", {}, {}, nullptr,
                                     &shared));
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(samples)) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, std::set<std::string>({"pad.wav", "lying.wav", "kept.wav"}));
  EXPECT_EQ(slurp(samples / "lying.wav"), lying);
  // A still names pad.wav, which the failed instrument used too. Reading A back shows that its
  // sample is where the file says.
  EXPECT_EQ(read_back(out / "A.nki"), std::vector<std::string>({(samples / "pad.wav").string() + " 60 null-null"}));
  // The next instrument copies the sample the failed one took back again.
  export_kontakt_v3(list({region(dir / "new.wav", 62)}), (out / "C.nki").string(), nullptr, "patch_and_samples", {}, {},
                    nullptr, &shared);
  // The shared record has to forget new.wav together with the file. If it still listed the sample
  // as copied, C would name a file that is no longer there.
  EXPECT_EQ(slurp(samples / "new.wav"), slurp(dir / "new.wav"));
}

}  // namespace
}  // namespace qm::formats::kontakt
