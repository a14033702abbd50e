// The export verification: the bank summary, the hard checks against the
// exported regions, and the sample-name mismatch report.
#include <gmock/gmock.h>

#include <limits>
#include <set>

#include "common/log.hpp"
#include "formats/sf2/sf2_bytes.hpp"
#include "formats/sf2/sf2_verify.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/sf2_units.hpp"
#include "sf2_support.hpp"

namespace qm::formats::sf2 {
namespace {

using namespace qm::formats::sf2::testing;
using namespace ::testing;
using ::testing::HasSubstr;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The verification's texts are pinned at the debug level, where every line
// is written; the default level has its own test below.
class Sf2Verify : public Sf2Test {
 protected:
  void SetUp() override {
    Sf2Test::SetUp();
    set_log_detail(true);
  }
  void TearDown() override {
    set_log_detail(false);
    Sf2Test::TearDown();
  }
  fs::path write(const Json& regions, Sf2WriteOptions options = {}) {
    const fs::path out = path("bank.sf2");
    StdoutCapture capture1;
    const bool ok = write_sf2(out, regions, options);
    const std::string log = capture1.take();
    EXPECT_TRUE(ok) << get_last_sf2_write_error() << "\n" << log;
    return out;
  }
  Json hard(const fs::path& bank, const std::string& name, const Json& regions, bool split = false) {
    StdoutCapture capture2;
    Json result = verify_sf2_export_hard(bank, name, regions, split);
    log_ = capture2.take();
    return result;
  }
  // Overwrites `bytes` at `offset` inside the sub-chunk `id` of the bank.
  void patch(const fs::path& bank, const std::string& id, std::size_t offset, const std::string& bytes) {
    std::string data = slurp(bank);
    const std::string body = sf2_pdta_chunk(data, id);
    // The body is unique in the file: find it and patch inside it.
    const std::size_t start = data.find(body);
    ASSERT_NE(start, std::string::npos);
    data.replace(start + offset, bytes.size(), bytes);
    std::ofstream(bank, std::ios::binary | std::ios::trunc) << data;
  }
  std::string log_;
};

TEST_F(Sf2Verify, WrittenBanksPassEveryCheck) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const auto stereo = sox_tone(dir_, "s.wav", 220, 0.2, 2, 24);
  const auto stereo2 = sox_tone(dir_, "s2.wav", 330, 0.2, 2, 16);
  const Json looped = {{"loop_start", 100}, {"loop_end", 8000}, {"loop_mode", "loop_continuous"}};
  struct Case {
    const char* what;
    Json regions;
    bool split;
  };
  const std::vector<Case> cases = {
      {"mono and stereo with a loop and a cut",
       Json::array({region_for(mono, 69, {{"loop_start", 100}, {"loop_end", 8000}, {"loop_mode", "loop_continuous"}}),
                    region_for(stereo, 57, {{"sampleStart", 50}, {"layerName", "Pad"}})}),
       false},
      {"split stereo", Json::array({region_for(stereo, 57, {{"layerName", "Pad"}})}), true},
      {"round robins and a duplicate",
       Json::array(
           {region_for(mono, 60, {{"roundRobinIndex", 1}, {"seq_length", 2}, {"layerName", "Hit"}}),
            region_for(
                mono, 60,
                {{"roundRobinIndex", 2}, {"seq_length", 2}, {"layerName", "Hit"}, {"lovel", 100}, {"hivel", 100}}),
            region_for(mono, 60, {{"roundRobinIndex", 1}, {"seq_length", 2}, {"layerName", "Hit"}})}),
       false},
      // The stereo pair's zones differ from the mono zone by their side, so
      // the writer keeps all three; the verifier must expect them too.
      {"a mono and a stereo region on the same range",
       Json::array({region_for(mono, 60, {{"lokey", 55}, {"hikey", 65}, {"layerName", "Both"}}),
                    region_for(stereo, 60, {{"lokey", 55}, {"hikey", 65}, {"layerName", "Both"}})}),
       false},
      // Two files on one range are layered: both pairs keep their zones.
      {"two stereo regions on the same range",
       Json::array({region_for(stereo, 60, looped), region_for(stereo2, 60, looped)}), false},
      // A copy of a region is dropped as a duplicate, but its two samples
      // stay in the bank, still linked to each other.
      {"a stereo region and its copy", Json::array({region_for(stereo, 60, looped), region_for(stereo, 60, looped)}),
       false},
      {"two export instruments and a release region left out",
       Json::array({region_for(mono, 60, {{"exportInstrumentIndex", 0}, {"exportInstrumentName", "Strings"}}),
                    region_for(mono, 62, {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "Brass"}}),
                    region_for(mono, 64, {{"exportInstrumentIndex", 1}, {"trigger", "release"}})}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sf2WriteOptions options;
    options.project_name = "My Project";
    options.split_stereo_to_mono = c.split;
    const fs::path bank = write(c.regions, options);
    const Json result = hard(bank, "My Project", c.regions, c.split);
    EXPECT_TRUE(result["ok"].get<bool>()) << result["failed"].dump() << "\n" << log_;
    EXPECT_EQ(result["checks"].size(), 15u);
    EXPECT_THAT(log_, HasSubstr("[SF2 VERIFY HARD] markerOk=True\n"));
  }
}

TEST_F(Sf2Verify, DamagedBanksFailTheMatchingChecks) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const Json regions = Json::array({region_for(mono, 60, {{"lokey", 58}, {"hikey", 62}})});
  struct Case {
    const char* what;
    std::string chunk;
    std::size_t offset;
    std::string bytes;
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {"sample renamed",
       "shdr",
       0,
       "Z",
       {"sampleNamesUseProjectNameOk", "sampleNamesUseCurrentProjectNameOk", "sampleNamesUseCurrentRegionMetadataOk"}},
      {"key range narrowed", "igen", 3, "\x39", {"zonesOk", "rrZonesOk"}},
      {"sample end moved", "shdr", 24, "\x01", {"sampleLengthsOk"}},
      {"loop points set on an unlooped sample", "shdr", 28, "\x05", {"noAutoLoopOk"}},
      {"preset renamed", "phdr", 0, "X", {"presetNameOk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bank = write(regions);
    patch(bank, c.chunk, c.offset, c.bytes);
    const Json result = hard(bank, "SoundFont", regions);
    EXPECT_FALSE(result["ok"].get<bool>());
    std::vector<std::string> failed;
    for (const Json& f : result["failed"]) failed.push_back(f.get<std::string>());
    EXPECT_EQ(failed, c.failed) << log_;
  }
}

// A stereo region and its copy: the copy's pair has no zone, so only the
// sample table shows whether it is still a pair.
TEST_F(Sf2Verify, BrokenStereoLinksFailTheStereoCheck) {
  const auto first = sox_tone(dir_, "s1.wav", 220, 0.2, 2, 16);
  const Json regions = Json::array({region_for(first, 60, {{"id", "a"}}), region_for(first, 60, {{"id", "b"}})});
  // Sample records 0/1 are the kept pair, 2/3 the pair of the dropped zones;
  // link and type sit at bytes 42 and 44 of a 46-byte record.
  const struct {
    const char* what;
    std::size_t offset;
    std::string bytes;
  } cases[] = {
      {"kept pair's left links to itself", 0 * 46 + 42, std::string("\x00\x00", 2)},
      {"dropped pair's left links to the kept left", 2 * 46 + 42, std::string("\x00\x00", 2)},
      {"dropped pair's right made mono", 3 * 46 + 44, std::string("\x01\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bank = write(regions);
    patch(bank, "shdr", c.offset, c.bytes);
    const Json result = hard(bank, "SoundFont", regions);
    EXPECT_EQ(result["failed"], Json::array({"stereoPairsOk"})) << log_;
    EXPECT_EQ(result["info"]["stereoPairs"], 1);
  }
}

// The checks read only the hydra from disk; whatever the layout or damage,
// they must see the chunks a walk over the whole bank sees.
TEST_F(Sf2Verify, HydraReadFromDiskMatchesTheWholeBankWalk) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.5, 1, 16);
  const std::string bank = slurp(write(Json::array({region_for(mono, 60, {})})));
  const std::size_t pdta = bank.find("pdta") - 8;
  ASSERT_LT(pdta, bank.size());
  // An odd-sized chunk before the hydra moves it to an odd offset after its pad byte.
  const std::string odd = std::string("junk") + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"as written", bank},
      {"cut inside the hydra", bank.substr(0, pdta + 12 + (bank.size() - pdta) / 2)},
      {"cut inside the sample data", bank.substr(0, pdta / 2)},
      {"an odd chunk before the hydra", bank.substr(0, pdta) + odd + bank.substr(pdta)},
      {"a second hydra after the first", bank + bank.substr(pdta)},
      {"only a header", bank.substr(0, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = path("case.sf2");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    const std::string hydra = read_sf2_hydra(file);
    EXPECT_EQ(sf2_pdta_chunks(hydra), sf2_pdta_chunks(c.bytes));
    EXPECT_LE(hydra.size(), c.bytes.size() - std::min(c.bytes.size(), pdta) + 12) << "sample data was read";
  }
  EXPECT_THROW(read_sf2_hydra(path("missing.sf2")), FileNotFoundError);
}

// Hundreds of regions are read on several threads and their samples named
// beside the reading: names that collide (one file, note and velocity at two
// volumes) are made unique in region order, as the writer made them; one
// wrong name among them still fails the name checks, and a region that
// cannot be read fails the whole check with its error (after the bank's).
TEST_F(Sf2Verify, HundredsOfRegionsAreCheckedAsInOrder) {
  const fs::path mono = sox_tone(dir_, "m.wav", 440, 0.1, 1, 16);
  const fs::path stereo = sox_tone(dir_, "s.wav", 330, 0.1, 2, 16);
  Json regions = Json::array();
  for (int i = 0; i < 288; ++i) {
    const int key = 48 + (i / 3) % 24, layer = i / 72;
    regions.push_back(region_for(i % 3 == 1 ? stereo : mono, key,
                                 {{"lovel", 32 * layer},
                                  {"hivel", 32 * layer + 31},
                                  {"volume", i % 3 == 2 ? -3.0 : 0.0},
                                  {"layerName", "Pad"}}));
  }
  const fs::path bank = write(regions);
  const Json result = hard(bank, "SoundFont", regions);
  EXPECT_TRUE(result["ok"].get<bool>()) << result["failed"].dump() << "\n" << log_;
  StdoutCapture capture;
  const Json summary = verify_sf2_export(bank);
  capture.take();
  EXPECT_EQ(result["info"]["zoneCount"], summary["zones"].size());
  EXPECT_EQ(result["info"]["sampleCount"], summary["samples"].size());
  EXPECT_EQ(result["info"]["stereoPairs"], 96);
  EXPECT_EQ(summary["zones"].size(), 384u);

  const std::size_t last = summary["samples"].size() - 1;
  patch(bank, "shdr", (last - 3) * 46, "Z");
  const Json renamed = hard(bank, "SoundFont", regions);
  EXPECT_EQ(renamed["failed"], Json::array({"sampleNamesUseProjectNameOk", "sampleNamesUseCurrentProjectNameOk",
                                            "sampleNamesUseCurrentRegionMetadataOk"}))
      << log_;

  regions[250]["lokey"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(hard(bank, "SoundFont", regions), model::OverflowError);
  // A bank that cannot be read fails first.
  EXPECT_THROW(hard(path("missing.sf2"), "SoundFont", regions), FileNotFoundError);
}

// A file gone after the bank was written reads as unreadable audio (no
// length, mono, unlooped) for each of the many regions that share it, asked
// for on several threads at once: the checks that depend on it fail, and the
// check returns.
TEST_F(Sf2Verify, AFileGoneAfterTheWriteFailsItsChecksForEveryRegionOfIt) {
  const fs::path mono = sox_tone(dir_, "m.wav", 440, 0.1, 1, 16);
  const fs::path stereo = sox_tone(dir_, "s.wav", 330, 0.1, 2, 16);
  Json regions = Json::array();
  for (int key = 0; key < 128; ++key) regions.push_back(region_for(key % 2 ? stereo : mono, key));
  const fs::path bank = write(regions);
  ASSERT_TRUE(hard(bank, "SoundFont", regions)["ok"].get<bool>()) << log_;
  fs::remove(stereo);
  const Json result = hard(bank, "SoundFont", regions);
  std::set<std::string> failed;
  for (const Json& f : result["failed"]) failed.insert(f.get<std::string>());
  EXPECT_TRUE(failed.count("sampleLengthsOk")) << result["failed"].dump();
  EXPECT_TRUE(failed.count("stereoPairsOk")) << result["failed"].dump();
  EXPECT_TRUE(failed.count("zonesOk")) << result["failed"].dump();
}

// The expectation reads no bank, so it can be made before the bank is
// written; checked against it, a bank, sound or damaged, gives the result and
// the lines of the one call.
TEST_F(Sf2Verify, AnExpectationMadeBeforeTheBankIsWrittenChecksAsTheOneCall) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const auto stereo = sox_tone(dir_, "s.wav", 220, 0.2, 2, 24);
  const Json regions =
      Json::array({region_for(mono, 69, {{"loop_start", 100}, {"loop_end", 8000}, {"loop_mode", "loop_continuous"}}),
                   region_for(stereo, 57, {{"layerName", "Pad"}}), region_for(mono, 72, {{"trigger", "release"}})});
  const fs::path bank = path("bank.sf2");
  const Sf2ExportExpectation expected = expect_sf2_export("My Project", regions);
  ASSERT_FALSE(fs::exists(bank));
  Sf2WriteOptions options;
  options.project_name = "My Project";
  write(regions, options);
  for (const char* damage : {"", "\x01"}) {
    SCOPED_TRACE(*damage ? "sample end moved" : "as written");
    if (*damage) patch(bank, "shdr", 24, damage);
    const Json one_call = hard(bank, "My Project", regions);
    const std::string one_call_log = log_;
    StdoutCapture capture;
    const Json checked = verify_sf2_export_hard(bank, expected);
    EXPECT_EQ(checked, one_call);
    EXPECT_EQ(capture.take(), one_call_log);
    EXPECT_EQ(checked["failed"], *damage ? Json::array({"sampleLengthsOk"}) : Json::array());
  }
}

TEST_F(Sf2Verify, InstrumentNamesPassLooselyWhenEveryLayerHasAName) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const Json regions = Json::array({region_for(mono, 60, {{"layerName", "Keys"}})});
  {
    const fs::path bank = write(regions);
    patch(bank, "inst", 0, "L");  // "Leys R1": another name, still a name
    const Json result = hard(bank, "SoundFont", regions);
    EXPECT_TRUE(result["checks"]["instrumentNameOk"].get<bool>());
    EXPECT_THAT(log_, HasSubstr("[SF2 VERIFY HARD] instrumentNameOk relaxed: writer produced valid non-empty "
                                "layer instruments\n"));
  }
  {
    const fs::path bank = write(regions);
    patch(bank, "inst", 0, std::string(1, '\0'));  // an instrument without a name
    const Json result = hard(bank, "SoundFont", regions);
    EXPECT_EQ(result["failed"], Json::array({"instrumentNameOk"}));
  }
}

TEST_F(Sf2Verify, PresetNamesOfSeveralInstrumentsCompareAsMultisets) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const Json regions =
      Json::array({region_for(mono, 60, {{"exportInstrumentIndex", 0}, {"exportInstrumentName", "Strings"}}),
                   region_for(mono, 62, {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "Brass"}})});
  const fs::path bank = write(regions);
  patch(bank, "phdr", 0, std::string("Brass\0\0", 7));  // presets Brass and Brass
  const Json result = hard(bank, "SoundFont", regions);
  EXPECT_EQ(result["failed"], Json::array({"presetNameOk"}));
  EXPECT_THAT(log_,
              HasSubstr("[SF2 VERIFY HARD] presetNames actual=['Brass', 'Brass'] expected=['Strings', 'Brass']\n"));
}

// At the default level a verification that passes writes nothing, a failed
// check its own line, and the mismatch report its summary without a block
// per sample.
TEST_F(Sf2Verify, TheDefaultLevelKeepsFailuresAndSummariesOnly) {
  set_log_detail(false);
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const Json regions =
      Json::array({region_for(mono, 60, {{"exportInstrumentIndex", 0}, {"exportInstrumentName", "Strings"}}),
                   region_for(mono, 62, {{"exportInstrumentIndex", 1}, {"exportInstrumentName", "Brass"}})});
  const fs::path bank = write(regions);
  EXPECT_TRUE(hard(bank, "SoundFont", regions)["ok"].get<bool>());
  EXPECT_EQ(log_, "");
  patch(bank, "phdr", 0, std::string("Brass\0\0", 7));
  EXPECT_EQ(hard(bank, "SoundFont", regions)["failed"], Json::array({"presetNameOk"}));
  EXPECT_EQ(lines_of(log_), (std::vector<std::string>{
                                "[SF2 VERIFY HARD] presetNames actual=['Brass', 'Brass'] expected=['Strings', 'Brass']",
                                "[SF2 VERIFY HARD] presetNameOk=False"}));

  StdoutCapture capture;
  dump_sample_name_mismatch({}, {"A", "B"});
  const auto lines = lines_of(capture.take());
  EXPECT_EQ(lines.size(), 9u);
  for (const std::string& line : lines) EXPECT_THAT(line, Not(StartsWith("[SF2 VERIFY HARD]   "))) << line;
}

TEST_F(Sf2Verify, SummaryOfABankAndOfAFileThatIsNoBank) {
  const auto mono = sox_tone(dir_, "m.wav", 440, 0.2, 1, 16);
  const fs::path bank = write(Json::array({region_for(mono, 36, {{"lokey", 36}, {"hikey", 36}})}));
  StdoutCapture capture3;
  const Json info = verify_sf2_export(bank);
  const auto lines = lines_of(capture3.take());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "[SF2 EXPORT VERIFY] preset={'name': 'SoundFont', 'preset': 0, 'bank': 0, 'bag': 0}");
  EXPECT_EQ(lines[3], "[SF2 EXPORT VERIFY] presetGenerators=[{'op': 41, 'amount': 0}]");
  EXPECT_EQ(lines[6], "[SF2 EXPORT VERIFY] zones=[{'keyRange': [36, 36], 'velRange': [0, 127], 'sampleID': 0, "
                      "'sampleModes': 0}]");
  EXPECT_EQ(info["samples"].size(), 1u);
  EXPECT_EQ(info["samples"][0]["end"], 8820);

  std::ofstream(path("text.sf2")) << "not a bank at all";
  StdoutCapture capture4;
  const Json empty = verify_sf2_export(path("text.sf2"));
  const auto empty_lines = lines_of(capture4.take());
  EXPECT_EQ(empty["preset"], Json::object());
  EXPECT_EQ(empty["zones"], Json::array());
  EXPECT_EQ(empty_lines.front(), "[SF2 EXPORT VERIFY] preset={}");
  EXPECT_EQ(empty_lines.size(), 8u);

  StdoutCapture capture5;
  EXPECT_THROW(verify_sf2_export(path("missing.sf2")), FileNotFoundError);
  EXPECT_EQ(capture5.take(), "");
}

TEST_F(Sf2Verify, MismatchReportHasNinePlusThirteenLinesPerPosition) {
  const Json left{{"absolute_path", "/a/b/C4.wav"}, {"articulation", "sustain"}, {"layerName", "It's"}};
  const Json right{{"absolute_path", "/a/b/"}, {"articulationType", nullptr}};
  const Json none(nullptr);
  const std::vector<Sf2ExpectedSample> expected = {
      {&left, "L", "Pad_C4_L"}, {&right, "R", "Pad_C4_R"}, {&none, std::nullopt, "Solo_D4"}};
  StdoutCapture capture6;
  dump_sample_name_mismatch(expected, {"Pad_C4_L", "pad_c4_r"});
  const auto lines = lines_of(capture6.take());
  ASSERT_EQ(lines.size(), 9u + 13u * 3);
  EXPECT_EQ(lines[1], "[SF2 VERIFY HARD] expected count=3 actual count=2");
  EXPECT_EQ(lines[3], "[SF2 VERIFY HARD]   region.id=None");
  EXPECT_EQ(lines[4], "[SF2 VERIFY HARD]   layerName=\"It's\" layerIndex=None");
  EXPECT_THAT(lines[5], HasSubstr(" articulationType='sustain' "));
  EXPECT_EQ(lines[9], "[SF2 VERIFY HARD]   wav filename=C4.wav");
  EXPECT_EQ(lines[14], "[SF2 VERIFY HARD]   reason=ok");
  EXPECT_THAT(lines[18], HasSubstr(" articulationType=None "));
  EXPECT_EQ(lines[22], "[SF2 VERIFY HARD]   wav filename=");
  EXPECT_EQ(lines[27], "[SF2 VERIFY HARD]   reason=name mismatch");
  EXPECT_EQ(lines[39], "[SF2 VERIFY HARD]   actual SF2 shdr name=None");
  EXPECT_EQ(
      lines[40],
      "[SF2 VERIFY HARD]   reason=missing SF2 sample for this region (exporter wrote fewer samples than expected)");
  EXPECT_EQ(lines[43], "[SF2 VERIFY HARD] missingExpectedNames=['Pad_C4_R', 'Solo_D4']");
  EXPECT_EQ(lines[44], "[SF2 VERIFY HARD] unexpectedActualNames=['pad_c4_r']");
  EXPECT_EQ(lines.back(), "[SF2 VERIFY HARD] ===== END MISMATCH DUMP =====");

  StdoutCapture capture7;
  dump_sample_name_mismatch({}, {"A", "B", "A", "A", std::string(20, 'n')});
  const auto extra = lines_of(capture7.take());
  ASSERT_EQ(extra.size(), 9u + 13u * 5);
  EXPECT_EQ(extra[2 + 12], "[SF2 VERIFY HARD]   reason=unexpected extra SF2 sample with no corresponding region");
  EXPECT_EQ(extra[extra.size() - 3], "[SF2 VERIFY HARD] duplicateActualNames=['A']");
  EXPECT_EQ(extra[extra.size() - 2],
            "[SF2 VERIFY HARD] possiblyTruncatedNames(>=20 chars)=['" + std::string(20, 'n') + "']");
}

}  // namespace
}  // namespace qm::formats::sf2
