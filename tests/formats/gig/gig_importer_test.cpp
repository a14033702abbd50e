// GIG import: files from our writer and hand-made fixtures for what the
// writer never writes, checked against gigtools and byte for byte.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "formats/gig/gig_chunks.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"
#include "gig_fixture.hpp"

namespace fs = std::filesystem;
using namespace qm::formats::gig;
using namespace qm::formats::gig::testing;
using qm::Json;

namespace {

// Gives each test a private tree: src for generated tones, out as the default output root, and the
// fixtures beside them. The tests go through import(), which leaves the reader's stdout in log_
// for them to check.
class GigImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the folders of parallel test processes, and of tests
    // within one process, apart.
    dir_ = fs::temp_directory_path() / ("qm_gig_import_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown can leave this very folder behind once its process id is
    // reused, and stale WAVs would upset the tests that count files.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& name, const std::string& bytes) {
    write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }
  // read_gig with its stdout captured into log_.
  std::optional<Json> import(const fs::path& file) { return read_gig_quietly(file, dir_ / "out"); }
  // GoogleTest allows one stdout capture at a time, so this must not be called between a test's
  // own CaptureStdout and GetCapturedStdout. Tests that capture for themselves call read_gig
  // directly.
  std::optional<Json> read_gig_quietly(const fs::path& file, const fs::path& into) {
    ::testing::internal::CaptureStdout();
    auto result = read_gig(file, into);
    log_ = ::testing::internal::GetCapturedStdout();
    return result;
  }
  // gigextract's file for wave n (1-based) named `name`, data bytes.
  std::string extracted(const fs::path& gig, int n, const std::string& name) {
    const fs::path into = dir_ / "gigextract";
    fs::create_directories(into);
    // Starts as a failure value, so a command whose status is never filled in can't pass for
    // success.
    int status = -1;
    const std::string out =
        run_command("gigextract " + shell_quote(gig.string()) + " " + shell_quote(into.string()), &status);
    // This has to be EXPECT: the ASSERT macros return without a value and don't compile in a
    // function that returns a string. After a failed command the read below still runs, and the
    // tool's output is in the failure message.
    EXPECT_EQ(status, 0) << out;
    return wav_data(into / (std::to_string(n) + "_" + name + ".wav"));
  }

  fs::path dir_;
  // Holds the output of the latest import() or read_gig_quietly() alone. Each call replaces it, so
  // log checks must come before the next import.
  std::string log_;
};

// Makes a sawtooth that stays within -30000 to 29999 for non-negative arguments, so the cast to 16
// bits loses nothing. With step 97 it starts -30000, -29903 and wraps at sample 619, where 60043 %
// 60000 - 30000 = -29957. Different steps and offsets make waves that can be told apart by their
// bytes.
std::vector<std::int16_t> ramp16(int n, int step, int offset = 0) {
  std::vector<std::int16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::int16_t>((i * step + offset) % 60000 - 30000));
  return v;
}

// Works on bytes, two per sample: "AABB" and "ccdd" give "AAccBBdd". The length of a rules the
// loop, so b must be at least as long, and an odd last byte of a is dropped.
std::string interleave16(const std::string& a, const std::string& b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) out += a.substr(i, 2) + b.substr(i, 2);
  return out;
}

// Returns a reference into result, which must therefore outlive it. An unknown id yields a static
// null value, so the reference stays valid even when nothing matched.
const Json& region_by_id(const Json& result, const std::string& id) {
  for (const Json& r : result["regions"])
    if (r["id"] == id) return r;
  static const Json none;
  return none;
}

}  // namespace

TEST_F(GigImport, WriterFilesComeBackAsTheyWereExported) {
  // The three sources differ in width, channel count or rate (16-bit stereo, 24-bit mono, 48 kHz
  // mono), so a conversion on the way through the GIG file would show in the byte comparisons
  // below.
  const std::string s16 = sox_tone(dir_ / "src", "soft.wav", "-b 16 -e signed-integer", 2, 0.05);
  const std::string s24 = sox_tone(dir_ / "src", "loud.wav", "-b 24 -e signed-integer", 1, 0.04, 44100, 880);
  const std::string lp = sox_tone(dir_ / "src", "pad.wav", "-b 16 -e signed-integer", 1, 0.1, 48000);
  // The given fields are laid over the base ones, so a field of the same name would win.
  auto region = [](const std::string& p, Json fields) {
    Json r{{"absolute_path", p}, {"cutFade", false}};
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  // The first two regions share keys 36-59 and split velocity at 64/65, so they come back as zones
  // 0 and 1 of one velocity dimension, 0x82. The third has its keys to itself and carries the
  // loop, tuning, pan and choke values.
  const Json regions =
      Json::array({region(s16, {{"lokey", 36}, {"hikey", 59}, {"lovel", 1}, {"hivel", 64}, {"pitch_keycenter", 48}}),
                   region(s24, {{"lokey", 36}, {"hikey", 59}, {"lovel", 65}, {"hivel", 127}, {"pitch_keycenter", 48}}),
                   region(lp, {{"lokey", 60},
                               {"hikey", 72},
                               {"pitch_keycenter", 66},
                               {"tune", -2.5},
                               {"volume", -6},
                               {"pan", 50},
                               {"loop_mode", "loop_forward"},
                               {"loop_start", 100},
                               {"loop_end", 3000},
                               {"chokeGroup", 3}})});
  const fs::path gig = dir_ / "Grand Piano.gig";
  export_gig(regions, gig);
  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;

  std::vector<std::string> keys;
  for (auto it = result->begin(); it != result->end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their presence, so adding or moving
  // a top-level key in the result breaks this on purpose.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"format", "project_name", "layer_group_name", "layers", "regions", "instruments",
                                      "activeInstrumentId", "extracted_samples_dir", "import_report"}));
  EXPECT_EQ((*result)["project_name"], "Grand Piano");
  EXPECT_EQ((*result)["extracted_samples_dir"], (dir_ / "out").string());
  ASSERT_EQ((*result)["regions"].size(), 3u);
  const Json& soft = (*result)["regions"][0];
  const Json& loud = (*result)["regions"][1];
  const Json& pad = (*result)["regions"][2];
  std::vector<std::string> rkeys;
  for (auto it = pad.begin(); it != pad.end(); ++it) rkeys.push_back(it.key());
  EXPECT_EQ(rkeys.size(), 34u);  // 33 fixed keys and chokeGroup
  EXPECT_EQ(std::make_pair(soft["lovel"], soft["hivel"]), std::make_pair(Json(1), Json(64)));
  EXPECT_EQ(std::make_pair(loud["lovel"], loud["hivel"]), std::make_pair(Json(65), Json(127)));
  EXPECT_EQ(soft["gigDimensionValues"], (Json{{"0x82", 0}}));
  EXPECT_EQ(loud["gigDimensionValues"], (Json{{"0x82", 1}}));
  EXPECT_EQ(pad["lokey"], 60);
  EXPECT_EQ(pad["pitch_keycenter"], 66);
  // The single tune of -2.5 semitones comes back split into whole semitones and cents, both with
  // the same sign: -2 x 100 - 50 = -250 cents.
  EXPECT_EQ(pad["coarse_tune"], -2);
  EXPECT_EQ(pad["fine_tune"], -50);
  EXPECT_EQ(pad["volume"], -6.0);
  // Pan doesn't survive exactly, because the file holds it in coarse steps: 50.8 is 32 steps out
  // of 63, rounded to one decimal.
  EXPECT_EQ(pad["pan"], 50.8);
  EXPECT_EQ(pad["loop_start"], 100);
  EXPECT_EQ(pad["loop_end"], 3000);
  EXPECT_EQ(pad["loop_mode"], "loop_forward");
  EXPECT_EQ(pad["chokeGroup"], 3);
  EXPECT_EQ(pad["layerName"], "Main (Choke 3)");
  EXPECT_EQ(pad["sampleRate"], 48000);
  EXPECT_EQ(soft["channels"], 2);
  // rfind with position 0 tests for a prefix. The folder is named by the first 12 hex digits of
  // the file's own hash, so it depends on the content and not on the file name, which the copy
  // further down relies on.
  EXPECT_EQ(soft["sample"].get<std::string>().rfind("Samples/GIG-" + qm::sha256_file_hex(gig).substr(0, 12) + "/", 0),
            0u);

  // Every extracted sample equals gigextract's and the source, bit for bit.
  EXPECT_EQ(wav_data(soft["absolute_path"].get<std::string>()), extracted(gig, 1, "soft"));
  EXPECT_EQ(wav_data(soft["absolute_path"].get<std::string>()), wav_data(s16));
  EXPECT_EQ(wav_data(loud["absolute_path"].get<std::string>()), wav_data(s24));
  EXPECT_EQ(wav_data(pad["absolute_path"].get<std::string>()), wav_data(lp));

  const Json& report = (*result)["import_report"];
  EXPECT_EQ(report["zones_seen"], 3);
  EXPECT_EQ(report["regions_created"], 3);
  EXPECT_EQ(report["samples_found"], 3);
  EXPECT_EQ(report["giga_version_major"], 2);
  EXPECT_NE(log_.find("[GIG] Result: 3 regions (3 zones seen, 0 channel zones collapsed, 0 skipped)"),
            std::string::npos)
      << log_;
  // A line per region only at the detail level.
  EXPECT_EQ(log_.find("[GIG]   gig_0  key="), std::string::npos) << log_;
  // The detail level is not part of the fixture, so it is switched back right after the import.
  // Left on, it would add lines per region to the logs that later tests compare.
  qm::set_log_detail(true);
  ASSERT_TRUE(import(gig));
  qm::set_log_detail(false);
  EXPECT_NE(log_.find("[GIG]   gig_0  key=36-59  vel=1-64  root=48  wav_ok=True  Samples/GIG-"), std::string::npos);

  // The same bytes under another name reuse the folder and its files.
  fs::copy_file(gig, dir_ / "Copy.gig");
  const auto again = import(dir_ / "Copy.gig");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["regions"][0]["absolute_path"], soft["absolute_path"]);
  // Three imports have now written into the same folder. Exactly three WAVs means that none of
  // them added a second copy under a numbered name, and the extension check means that no
  // temporary file stayed behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(soft["absolute_path"].get<std::string>()).parent_path())) {
    EXPECT_EQ(e.path().extension(), ".wav") << e.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

TEST_F(GigImport, StereoPairsAndTheirMismatches) {
  // The two channels have different slopes and offsets, so swapped or doubled channels can't give
  // the same interleaved bytes.
  const std::string left = pcm16(ramp16(300, 97)), right = pcm16(ramp16(300, 31, 7));
  const std::string short_right = pcm16(ramp16(299, 31));
  const std::vector<FixtureWave> waves = {{left, 1, 44100, 16, "Piano C4"},
                                          {right, 1, 44100, 16, "Piano C4 R"},
                                          {short_right, 1, 44100, 16, "Short"},
                                          {right, 1, 22050, 16, "Slow"}};
  // Channel dimension at bit 0 (2 zones), velocity at bit 1 (2 zones).
  FixtureRegion stereo{60, 60, 0, 127};
  // Each dimension is written as type, bits, first bit and zones, followed by the wave index of
  // every dimension region. Index 0 is left at low velocity, 1 right at low, 2 left at high and 3
  // right at high, hence the waves 0, 1, 0, 1.
  stereo.link = link_payload({{0x80, 1, 0, 2}, {0x82, 1, 1, 2}}, {0, 1, 0, 1});
  // The last number of a zone is its raw pan. The high pair is deliberately lopsided, -64 with
  // -32, so that a joined region which took over one channel's pan could be told from one that
  // averages both.
  stereo.zones = {{0, 60, 0, 0, -64}, {1, 60, 0, 0, 63}, {0, 60, 0, 0, -64}, {1, 60, 0, 0, -32}};
  FixtureRegion alone{61, 61, 0, 127, 0, {{0}}};
  FixtureRegion mismatch{62, 62, 0, 127};
  mismatch.link = link_payload({{0x80, 1, 0, 2}}, {0, 2});
  mismatch.zones = {{0}, {2}};
  // The same two waves on another key, to show that a repeated mismatch is not reported a second
  // time.
  FixtureRegion mismatch_again = mismatch;
  mismatch_again.lokey = mismatch_again.hikey = 63;
  FixtureRegion slow{64, 64, 0, 127};
  slow.link = link_payload({{0x80, 1, 0, 2}}, {0, 3});
  slow.zones = {{0}, {3}};
  const fs::path gig =
      put("pair.gig", gig_file({{"Pairs", 0, {stereo, alone, mismatch, mismatch_again, slow}}}, waves));
  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;
  const Json& report = (*result)["import_report"];
  // Each joined or rejected pair loses one zone: two for the velocity pairs of the first region
  // and one for each of the three mismatched regions. Rejected pairs count as collapsed too, not
  // as skipped, which is why zones_skipped is 0 below.
  EXPECT_EQ(report["zones_collapsed"], 2 + 1 + 1 + 1);
  ASSERT_EQ((*result)["regions"].size(), 2u + 1 + 1 + 1 + 1);

  const Json& low = (*result)["regions"][0];
  const Json& high = (*result)["regions"][1];
  EXPECT_EQ(low["channels"], 2);
  EXPECT_EQ(wav_data(low["absolute_path"].get<std::string>()), interleave16(left, right));
  EXPECT_EQ(low["pan"], 0.0);     // -100 and 100
  // The joined region gets the mean of its two channels: (-100.0 - 50.8) / 2 = -75.4.
  EXPECT_EQ(high["pan"], -75.4);  // -100.0 and -50.8
  EXPECT_EQ(std::make_pair(low["lovel"], low["hivel"]), std::make_pair(Json(0), Json(63)));
  EXPECT_EQ(low["gigDimensionValues"], (Json{{"0x80", 0}, {"0x82", 0}}));
  EXPECT_EQ(high["gigDimensionValues"], (Json{{"0x80", 0}, {"0x82", 1}}));
  // The same mono wave alone gets a file of its own, with the next name.
  const Json& single = (*result)["regions"][2];
  EXPECT_EQ(single["channels"], 1);
  EXPECT_EQ(fs::path(low["absolute_path"].get<std::string>()).filename(), "Piano C4.wav");
  EXPECT_EQ(fs::path(single["absolute_path"].get<std::string>()).filename(), "Piano C4_1.wav");
  EXPECT_EQ(wav_data(single["absolute_path"].get<std::string>()), left);
  // Another length or rate: the first channel alone, noted once per key.
  EXPECT_EQ((*result)["regions"][3]["channels"], 1);
  EXPECT_EQ((*result)["regions"][3]["pan"], 0.0);
  EXPECT_EQ((*result)["regions"][5]["channels"], 1);
  // Three mismatched regions give two notes. The first two pair waves 0 and 2 and share one, and
  // the last pairs waves 0 and 3. Both texts name the wave that was kept, so they read the same.
  EXPECT_EQ(report["extraction_errors"], (Json::array({"Stereo pair mismatch; kept first channel: Piano C4",
                                                       "Stereo pair mismatch; kept first channel: Piano C4"})));
  EXPECT_EQ(report["zones_skipped"], 0);
}

TEST_F(GigImport, LayersReleaseRoundRobinAndControllers) {
  const std::vector<FixtureWave> waves = {{pcm16(ramp16(100, 3)), 1, 44100, 16, "A"},
                                          {pcm16(ramp16(100, 5)), 1, 44100, 16, "B"}};
  // Layer dimension (2 zones, bit 0) and release trigger (2 zones, bit 1), key group 3.
  FixtureRegion layered{40, 40, 0, 127, 3};
  layered.link = link_payload({{0x81, 1, 0, 2}, {0x84, 1, 1, 2}}, {0, 1, 0, 1});
  layered.zones = {{0}, {1}, {0}, {1}};
  // Release trigger only, key group 0.
  FixtureRegion release{41, 41, 0, 127};
  release.link = link_payload({{0x84, 1, 0, 2}}, {0, 1});
  release.zones = {{0}, {1}};
  // Round robin of 4 zones at bit 1 (slot 0) and random of 2 zones at bit 0
  // (slot 1): the lower bit counts fastest.
  FixtureRegion rr{50, 50, 0, 127};
  rr.link = link_payload({{0x86, 2, 1, 4}, {0x87, 1, 0, 2}}, {0, 0, 0, 0, 0, 0, 0, 0});
  rr.zones = std::vector<FixtureZone>(8, FixtureZone{0});
  // Mod wheel (2 zones) and an unnamed controller 0x20 (3 zones in 2 bits).
  FixtureRegion ctl{55, 55, 0, 127};
  // One bit and two bits make 8 slots, although just 2 x 3 = 6 can be reached. The link data needs
  // an entry for every slot, so the unreachable ones are filled as well.
  ctl.link = link_payload({{0x01, 1, 0, 2}, {0x20, 2, 1, 3}}, {0, 0, 0, 0, 0, 0, 0, 0});
  ctl.zones = std::vector<FixtureZone>(8, FixtureZone{0});
  // Region ids count on through the whole instrument, and the checks below depend on this order:
  // gig_0 to gig_3 are layered, 4 and 5 release, 6 to 13 round robin, and 14 onwards the
  // controllers.
  const fs::path gig = put("dims.gig", gig_file({{"Dims", 0, {layered, release, rr, ctl}}}, waves));
  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;
  const Json& inst = (*result)["instruments"][0];
  std::vector<std::string> names;
  std::vector<bool> muted;
  for (const Json& l : inst["layers"]) {
    names.push_back(l["name"]);
    muted.push_back(l["muted"]);
  }
  const std::string dot = " \xC2\xB7 ";
  // Layers appear in the order their names are first needed, and regions with the same name share
  // one. The controller zones count with the mod wheel at bit 0: index 0 joins the existing Main,
  // 1 is Mod Wheel 2, 2 is Dimension 0x20 2, 3 is both, and 4 and 5 repeat this for the third
  // zone. That makes 4 + 2 + 5 = 11 layers.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Layer 1 (Choke 3)", "Layer 2 (Choke 3)", "Layer 1" + dot + "Note Off (Choke 3)",
                                      "Layer 2" + dot + "Note Off (Choke 3)", "Main", "Main" + dot + "Note Off",
                                      "Mod Wheel 2", "Dimension 0x20 2", "Mod Wheel 2" + dot + "Dimension 0x20 2",
                                      "Dimension 0x20 3", "Mod Wheel 2" + dot + "Dimension 0x20 3"}));
  // All six controller zones cover the same key and velocities. The one with both controllers in
  // their first zone lands in Main and stays audible; the other five are muted rather than
  // dropped, so their regions remain in the result.
  EXPECT_EQ(muted, (std::vector<bool>{false, false, false, false, false, false, true, true, true, true, true}));
  EXPECT_EQ(inst["selectedLayerId"], "gig_inst_0_layer_0");
  EXPECT_EQ((*result)["import_report"]["controller_layers_muted"], 5);
  EXPECT_EQ((*result)["layers"].size(), 11u);
  // The release region of key group 0 was renamed with its layer.
  const Json& note_off = region_by_id(*result, "gig_5");
  EXPECT_EQ(note_off["layerName"], "Main" + dot + "Note Off");
  EXPECT_EQ(note_off["trigger"], "release");
  EXPECT_EQ(note_off["type"], "release");
  EXPECT_EQ(region_by_id(*result, "gig_4")["type"], "gig");

  // Round robin: dimension region i is position i of 8.
  std::vector<std::int64_t> positions;
  for (int i = 6; i < 14; ++i) {
    const Json& r = region_by_id(*result, "gig_" + std::to_string(i));
    // The two dimensions fold into one sequence of 4 x 2 = 8 positions. Its mode is random
    // although only one of the two dimensions is.
    EXPECT_EQ(r["seq_length"], 8);
    EXPECT_EQ(r["roundRobinMode"], "random");
    positions.push_back(r["seq_position"]);
  }
  EXPECT_EQ(positions, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(region_by_id(*result, "gig_0").contains("seq_length"));
  // The controller dimension of 3 zones in 2 bits: index 7 and 6 are out of range.
  const Json& report = (*result)["import_report"];
  // Twenty zones in all. The controller region adds 6 and not 8, because slots outside a
  // dimension's zone count are not even counted as seen.
  EXPECT_EQ(report["zones_seen"], 4 + 2 + 8 + 6);
  // Layer 6 is Mod Wheel 2, made from index 1 (binary 001): bit 0 puts the mod wheel in zone 1,
  // and the two bits above leave 0x20 in zone 0.
  const Json& muted_layer = inst["layers"][6];
  EXPECT_EQ(muted_layer["sourceDimensionValues"], (Json{{"0x01", 1}, {"0x20", 0}}));
}

TEST_F(GigImport, CompressedWavesVersionThreeRgn2AndExternalPoolEntries) {
  // Kick and kick differ by case alone, and the last wave has no name. Both cases test how file
  // names are chosen.
  std::vector<FixtureWave> waves = {{pcm16(ramp16(50, 11)), 1, 44100, 16, "Kick"},
                                    {pcm16(ramp16(50, 13)), 1, 44100, 16, "kick"},
                                    {pcm16(ramp16(50, 17)), 1, 44100, 16, "Packed"},
                                    {pcm16(ramp16(50, 19)), 1, 44100, 16, ""}};
  waves[2].compressed = true;
  // Version 3: the velocity limits live at 140 + slot of a longer 3ewa.
  auto ewa3 = [](int slot, int limit) {
    // 148 bytes is 140 plus one byte for each of 8 dimension slots, so any slot from 0 to 7 stays
    // inside the string.
    std::string e(148, '\0');
    e[static_cast<std::size_t>(140 + slot)] = static_cast<char>(limit);
    return e;
  };
  FixtureRegion v3{30, 40, 0, 127};
  v3.list_type = "rgn2";
  v3.link = link_payload({{0x82, 1, 0, 2}}, {0, 1}, 3);
  v3.zones = {{0}, {1}};
  // Each zone stores just its upper velocity limit; the lower one follows from the zone before.
  // Limits 20 and 127 therefore read back as 0-20 and 21-127.
  v3.zones[0].ewa = ewa3(0, 20);
  v3.zones[1].ewa = ewa3(0, 127);
  FixtureRegion ignored{50, 50, 0, 127, 0, {{0}}};  // an "rgn " beside an "rgn2": not read
  auto plain = [](std::int64_t key, std::int64_t wave) {
    FixtureRegion r{key, key, 0, 127, 0, {{wave}}};
    r.list_type = "rgn2";
    // With no dimensions a region still has one dimension region, and so needs one wave index.
    r.link = link_payload({}, {wave}, 3);
    return r;
  };
  // Two regions share the compressed wave, to separate counts per zone from counts per wave. Index
  // 4 lies past the four real waves and reaches the extra pool entry set below.
  const FixtureRegion packed = plain(60, 2), packed_again = plain(61, 2), unnamed = plain(62, 3),
                      external = plain(63, 4);
  FixtureFile options;
  options.version = 3;
  options.ptbl64 = true;
  // The upper half of this offset is not zero, so it can't be written in a 32-bit pool table,
  // which is why ptbl64 is set. The reader takes such an entry as pointing outside this file and
  // reports it as unresolved.
  options.extra_offsets = {(std::uint64_t{1} << 32) | 8};
  const fs::path gig = put("v3.gig", gig_file({{"V3", 0, {v3, ignored, packed, packed_again, unnamed, external}}},
                                              waves, "V3", options));
  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;
  const Json& regions = (*result)["regions"];
  // Two velocity zones and the unnamed wave are left. The region in the other list, the two
  // compressed ones and the external one produce nothing.
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(std::make_pair(regions[0]["lovel"], regions[0]["hivel"]), std::make_pair(Json(0), Json(20)));
  EXPECT_EQ(std::make_pair(regions[1]["lovel"], regions[1]["hivel"]), std::make_pair(Json(21), Json(127)));
  EXPECT_EQ(fs::path(regions[0]["absolute_path"].get<std::string>()).filename(), "Kick.wav");
  // The suffix is added even though the two names differ in case, so the second file can't
  // overwrite the first on a file system that ignores case. The name's own spelling is kept.
  EXPECT_EQ(fs::path(regions[1]["absolute_path"].get<std::string>()).filename(), "kick_1.wav");
  // The stand-alone name uses the wave's index counted from 0, unlike the fallback for instrument
  // names, which counts from 1.
  EXPECT_EQ(fs::path(regions[2]["absolute_path"].get<std::string>()).filename(), "gig_wave_3.wav");
  const Json& report = (*result)["import_report"];
  EXPECT_EQ(report["giga_version_major"], 3);
  EXPECT_EQ(report["compressed_samples_found"], 1);
  EXPECT_EQ(report["zones_skipped"], 3);  // two compressed, one external
  // One note for the wave, though two zones were skipped over it.
  EXPECT_EQ(report["extraction_errors"], Json::array({"Compressed sample: Packed"}));
  EXPECT_EQ(report["unresolved_external_pool_entries"], 1);
}

TEST_F(GigImport, WavesWhoseRateNoFileMayCarryAreReportedByName) {
  // A damaged fmt chunk's rate used to be written into the extracted WAV
  // (2^31 - 1 as 2.1 GHz), and every conversion of it asked for gigabytes.
  struct Case {
    const char* name;
    std::int64_t rate;
    const char* error;  // nullptr: extracted
  };
  // Both limits are inclusive: 1000 and 768000 are extracted, 999 is not. The order matters as
  // well, since the expected errors are collected in it and compared as a list.
  const Case cases[] = {
      {"Zero", 0, "Zero: sample rate 0 Hz is outside 1000-768000 Hz"},
      {"Huge", 0x7FFFFFFF, "Huge: sample rate 2147483647 Hz is outside 1000-768000 Hz"},
      {"Below", 999, "Below: sample rate 999 Hz is outside 1000-768000 Hz"},
      {"Lowest", 1000, nullptr},
      {"Highest", 768000, nullptr},
  };
  std::vector<FixtureWave> waves;
  std::vector<FixtureRegion> regions;
  for (const Case& c : cases) {
    waves.push_back({pcm16(ramp16(40, 5)), 1, c.rate, 16, c.name});
    // The region count is read before the new region is added, so the case at position i gets key
    // 60 + i and wave i. This holds as long as each pass adds one wave and one region.
    const auto key = static_cast<std::int64_t>(60 + regions.size());
    regions.push_back({key, key, 0, 127, 0, {{static_cast<std::int64_t>(regions.size())}}});
  }
  const auto result = import(put("rates.gig", gig_file({{"Rates", 0, regions}}, waves)));
  ASSERT_TRUE(result) << log_;
  Json expected_errors = Json::array();
  std::set<std::string> extracted;
  for (const Json& region : (*result)["regions"])
    extracted.insert(fs::path(region["absolute_path"].get<std::string>()).stem().string());
  for (const Case& c : cases) {
    if (c.error != nullptr) expected_errors.push_back(c.error);
    EXPECT_EQ(extracted.count(c.name), c.error == nullptr ? 1u : 0u) << c.name;
  }
  EXPECT_EQ((*result)["import_report"]["extraction_errors"], expected_errors);
}

TEST_F(GigImport, AllCompressedAndNotGigAndMissing) {
  std::vector<FixtureWave> waves = {{pcm16(ramp16(20, 3)), 1, 44100, 16, "Z", nullptr, nullptr, true}};
  const fs::path gig = put("packed.gig", gig_file({{"P", 0, {{60, 60, 0, 127, 0, {{0}}}}}}, waves));
  // A file with nothing playable is still a successful read: the caller gets a result with an
  // instrument and its layer but no regions, and the log tells why.
  auto result = import(gig);
  ASSERT_TRUE(result);
  EXPECT_TRUE((*result)["regions"].empty());
  EXPECT_EQ((*result)["instruments"][0]["layers"].size(), 1u);
  EXPECT_FALSE((*result)["instruments"][0]["layers"][0].contains("sourceDimensionValues"));
  EXPECT_NE(log_.find("[GIG] No playable regions found (1 zones seen, 1 skipped \xE2\x80\x94 likely all compressed)"),
            std::string::npos)
      << log_;

  // A path that doesn't exist gives no result and no output at all, unlike a file that is there
  // but can't be used.
  EXPECT_FALSE(import(dir_ / "nothing.gig"));
  EXPECT_EQ(log_, "");
  for (const std::string& bytes :
       {std::string("RIFF1234DLS"), std::string("RIFX\4\0\0\0DLS "), std::string("RIFF\4\0\0\0WAVE")}) {
    const fs::path p = put("bad.gig", bytes);
    EXPECT_FALSE(import(p));
    EXPECT_EQ(log_, "[GIG] Not a valid .gig file: " + p.string() + "\n");
  }
  fs::create_directories(dir_ / "folder.gig");
  EXPECT_FALSE(import(dir_ / "folder.gig"));
  // A folder exists but can't be read as a file, so it ends in the general parse failure. Only the
  // start of the line is compared, because the reason after the colon comes from the error.
  EXPECT_EQ(log_.rfind("[GIG] Failed to parse " + (dir_ / "folder.gig").string() + ": ", 0), 0u) << log_;
  ::testing::internal::CaptureStdout();
  // The packed file that import() accepted above without regions is refused by this entry point.
  EXPECT_FALSE(read_gig_wrapper(gig));
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[GIG] Failed to parse ", 0), 0u);
  // A RIFF size past the file's end reads to the end; no lins gives nothing.
  std::string empty_gig = chunk("RIFF", "DLS " + chunk("colh", std::string(4, '\0')));
  // Overwrites the little-endian size field after the RIFF tag with 65535, far beyond the real
  // length. The explicit length 4 is needed because the bytes include zeros, where a plain literal
  // would stop.
  empty_gig.replace(4, 4, std::string("\xFF\xFF\x00\x00", 4));
  result = import(put("empty.gig", empty_gig));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["activeInstrumentId"], nullptr);
  EXPECT_EQ((*result)["layers"], Json::array());
  EXPECT_NE(log_.find("[GIG] Result: 0 regions"), std::string::npos);
}

TEST_F(GigImport, DamagedFilesNeverTakeTheImportDown) {
  const std::vector<FixtureWave> waves = {{pcm16(ramp16(64, 7)), 1, 44100, 16, "W", 3, 40}};
  FixtureRegion r{10, 20, 0, 127};
  r.link = link_payload({{0x80, 1, 0, 2}, {0x82, 1, 1, 2}}, {0, 0, 0, 0});
  r.zones = std::vector<FixtureZone>(4, FixtureZone{0});
  const std::string file = gig_file({{"Cut", 0, {r}}}, waves);
  ::testing::internal::CaptureStdout();
  // The first 12 bytes hold the RIFF tag, the size and the form type, so every cut still passes as
  // a GIG file and reaches the chunk reader. The odd step puts the cuts at both even and odd
  // offsets. A value is expected even where no region is left.
  for (std::size_t cut = 12; cut < file.size(); cut += 97) {
    const fs::path p = put("cut.gig", file.substr(0, cut));
    const auto result = read_gig(p, dir_ / "out");
    EXPECT_TRUE(result.has_value()) << cut;
  }
  ::testing::internal::GetCapturedStdout();
}

// A file cut short never imports as if it were whole: the report names what
// the end took (the file's size, the waves and regions it declares), and a
// file with no region left whole is refused.
TEST_F(GigImport, CutFilesSayWhatWasCutOrAreRefused) {
  std::vector<FixtureWave> waves;
  FixtureInstrument piano{"Piano", 0, {}};
  for (int i = 0; i < 5; ++i) {
    // Each wave takes 44,100 bytes, so nearly the whole file is sample data. That decides where
    // the cuts land: 1,000 bytes off the end hit the fifth wave alone, the middle falls in the
    // third, and one percent doesn't reach the waves. Each region has a wave of its own, so lost
    // waves and lost regions can be matched.
    waves.push_back({pcm16(ramp16(22050, 5 + i)), 1, 44100, 16, "W" + std::to_string(i)});
    piano.regions.push_back(FixtureRegion{48 + 2 * i, 49 + 2 * i, 0, 127, 0, {FixtureZone{i}}});
  }
  const std::string file = gig_file({piano}, waves);
  struct Case {
    const char* label;
    std::size_t size;
    std::size_t regions;   // 0: refused
    const char* cut_wave;  // a wave line expected, or nullptr
  } cases[] = {
      {"whole", file.size(), 5, nullptr},
      {"last wave short by 1,000 bytes", file.size() - 1000, 5, "Wave 5 is cut short: "},
      {"half", file.size() / 2, 3, "Wave 3 is cut short: "},
      {"one percent", file.size() / 100, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case needs an empty output folder. WAVs from an earlier case would otherwise fail the
    // check that a refused import leaves no files.
    fs::remove_all(dir_ / "out");
    const auto result = import(put("cut.gig", file.substr(0, c.size)));
    // Even a refused file returns a result. A caller has to ask last_gig_read_refusal() to tell a
    // refusal from a bank that simply has no regions.
    ASSERT_TRUE(result);
    const Json& report = (*result)["import_report"];
    EXPECT_EQ((*result)["regions"].size(), c.regions) << report.dump();
    if (c.size == file.size()) {
      EXPECT_FALSE(report.contains("warnings")) << report.dump();
      EXPECT_EQ(last_gig_read_refusal(), "");
      continue;
    }
    ASSERT_TRUE(report.contains("warnings"));
    const std::string warnings = report["warnings"].dump();
    // The declared size is the one in the RIFF header, which was written for the whole file and
    // survives every cut tested here.
    EXPECT_NE(warnings.find("The file is cut short: it declares " + std::to_string(file.size()) + " bytes but holds " +
                            std::to_string(c.size)),
              std::string::npos)
        << warnings;
    if (c.cut_wave != nullptr) {
      // At half size, waves 1 and 2 are whole and wave 3 is partly there, which gives the three
      // regions expected. The regions of waves 4 and 5 are left out, so exactly one region plays a
      // shortened wave.
      EXPECT_NE(warnings.find(c.cut_wave), std::string::npos) << warnings;
      EXPECT_NE(warnings.find(" of 22050 frames are in the file."), std::string::npos) << warnings;
      EXPECT_NE(warnings.find("1 regions play a wave that is cut short."), std::string::npos) << warnings;
    }
    if (c.regions == 0) {
      EXPECT_EQ(last_gig_read_refusal(), "the file is cut short and no region in it is whole");
      // Nothing of the refused import stays in its samples folder.
      if (fs::exists(dir_ / "out" / "Samples")) {
        // Empty folders may remain; what counts is that no regular file does.
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "out" / "Samples"))
          EXPECT_FALSE(e.is_regular_file()) << e.path();
      }
    } else {
      EXPECT_EQ(last_gig_read_refusal(), "");
    }
  }
}

TEST_F(GigImport, InstrumentNamesAreMadeUnique) {
  const std::vector<FixtureWave> waves = {{pcm16(ramp16(10, 1)), 1, 44100, 16, "W"}};
  // The third name can't become Piano_2, because the first instrument already has that name, so
  // the count goes on to Piano_3. The empty name is replaced by one made from its position,
  // counted from 1.
  const fs::path gig = put("names.gig", gig_file({{"Piano_2"}, {"Piano"}, {"Piano"}, {""}}, waves));
  const auto result = import(gig);
  ASSERT_TRUE(result);
  std::vector<std::string> names;
  for (const Json& i : (*result)["instruments"]) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Piano_2", "Piano", "Piano_3", "Instrument 4"}));
  // An instrument without regions still gets one layer.
  EXPECT_EQ((*result)["import_report"]["layers_created"], 4);
}

// A route that hashed the file to name its private folder hands the digest
// on: the samples folder is named by it (the reader does not hash again),
// in either case; any text that is no SHA-256 leaves the naming to the
// reader's own hash. The samples come out the same either way.
TEST_F(GigImport, DigestFromTheCallerNamesTheSamplesFolder) {
  const std::vector<FixtureWave> waves = {{pcm16(ramp16(3000, 3)), 1, 44100, 16, "W"}};
  const fs::path gig = put("digest.gig", gig_file({{"Keys", 0, {{60, 60, 0, 127, 0, {{0}}}}}}, waves));
  const std::string own = qm::sha256_file_hex(gig);
  // Well formed, but not this file's hash. The reader takes it as given and names the folder by
  // it, which shows that it doesn't check the digest against the file.
  const std::string other(64, 'c');
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The accepted forms are 64 hex digits in either case, and the folder name is in lower case each
  // time. A non-hex character at the very end or a text of 40 digits falls back to the file's own
  // hash, although the first 12 characters would have been usable.
  const struct {
    std::string given, token;
  } cases[] = {
      {"", own.substr(0, 12)},
      {own, own.substr(0, 12)},
      {upper, own.substr(0, 12)},
      {other, other.substr(0, 12)},
      {own.substr(0, 63) + "g", own.substr(0, 12)},
      {own.substr(0, 40), own.substr(0, 12)},
  };
  const auto reference = import(gig);
  ASSERT_TRUE(reference);
  const std::string wave = fs::path((*reference)["regions"][0]["sample"].get<std::string>()).filename().string();
  const std::string bytes = read_bytes(dir_ / "out" / "Samples" / ("GIG-" + own.substr(0, 12)) / wave);
  int n = 0;
  for (const auto& c : cases) {
    // A fresh output folder per case makes sure the bytes compared below were written by this call
    // and not by an earlier one.
    const fs::path into = dir_ / ("case" + std::to_string(n++));
    ::testing::internal::CaptureStdout();
    const auto result = read_gig(gig, into, c.given);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << c.given;
    const std::string sample = (*result)["regions"][0]["sample"].get<std::string>();
    EXPECT_EQ(sample, "Samples/GIG-" + c.token + "/" + wave) << c.given;
    EXPECT_EQ(read_bytes(into / sample), bytes) << c.given;
  }
}

// An output whose folder is named by a hash still running: the waves wait
// in the staging folder, then land in the folder the caller answers, under
// its digest; a caller that cannot name the folder ends the read with
// nothing, and no wave is left in staging.
TEST_F(GigImport, PendingOutputWritesIntoTheFolderNamedLater) {
  std::vector<FixtureWave> waves;
  FixtureInstrument inst{"Kit", 0, {}};
  for (int w = 0; w < 5; ++w) {
    waves.push_back({pcm16(ramp16(2000, 5 + w)), 1, 44100, 16, "w" + std::to_string(w)});
    inst.regions.push_back({w, w, 0, 127, 0, {{w}}});
  }
  const fs::path gig = put("pending.gig", gig_file({inst}, waves));
  const std::string digest = qm::sha256_file_hex(gig);
  ASSERT_TRUE(import(gig));
  const fs::path ref = dir_ / "out" / "Samples" / ("GIG-" + digest.substr(0, 12));

  const fs::path staging = dir_ / "store" / ".staging";
  const fs::path folder = dir_ / "store" / "private";
  int asked = 0;
  // The callback works on the test's variables by reference, so they must outlive the read. It
  // creates the folder itself before answering and counts its calls, because it must be asked
  // exactly once for all five waves.
  const PendingOutput named{staging, [&] {
                              ++asked;
                              fs::create_directories(folder);
                              return std::pair<fs::path, std::string>(folder, digest);
                            }};
  ::testing::internal::CaptureStdout();
  const auto result = read_gig(gig, named);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ((*result)["extracted_samples_dir"], folder.string());
  ASSERT_EQ((*result)["regions"].size(), 5u);
  for (const Json& r : (*result)["regions"]) {
    const fs::path wav = r["absolute_path"].get<std::string>();
    EXPECT_EQ(wav.parent_path(), folder / "Samples" / ("GIG-" + digest.substr(0, 12)));
    // An ordinary import of the same file is the reference, so going through staging may change
    // neither the names nor the bytes.
    EXPECT_EQ(read_bytes(wav), read_bytes(ref / wav.filename()));
  }
  // is_empty throws when the path is missing, so this also requires that the staging folder itself
  // is still there.
  EXPECT_TRUE(fs::is_empty(staging));

  // The return type has to be spelled out. A lambda that only throws would be taken to return void
  // and could not serve as this callback.
  const PendingOutput unnamed{staging, []() -> std::pair<fs::path, std::string> {
                                throw qm::OSError("the file could not be read to the end");
                              }};
  ::testing::internal::CaptureStdout();
  const auto failed = read_gig(gig, unnamed);
  ::testing::internal::GetCapturedStdout();
  // The exception from the callback does not reach the caller; it turns into an empty result.
  EXPECT_FALSE(failed);
  EXPECT_TRUE(fs::is_empty(staging));
}

// An import killed while its WAVs are still pending leaves only complete
// files under their names; the next import sweeps the rest and completes.
TEST_F(GigImport, KilledImportLeavesNoPartFileAndTheNextOneSweeps) {
  // Enough files, 40,000 sample bytes each, to give the parent time to catch the child in the
  // middle of writing.
  constexpr int kWaves = 150;
  std::vector<FixtureWave> waves;
  FixtureInstrument inst{"Kit", 0, {}};
  for (int w = 0; w < kWaves; ++w) {
    waves.push_back({pcm16(ramp16(20000, 7 + w, w)), 1, 44100, 16, "w" + std::to_string(w)});
    // Keys end at 127, so waves 128 to 149 share keys 0 to 21 with earlier ones. Each region still
    // has its own wave, and so its own file.
    inst.regions.push_back({w % 128, w % 128, 0, 127, 0, {{w}}});
  }
  const fs::path gig = put("kill.gig", gig_file({inst}, waves));
  const std::string token = qm::sha256_file_hex(gig).substr(0, 12);
  ASSERT_TRUE(read_gig_quietly(gig, dir_ / "ref"));
  const fs::path ref = dir_ / "ref" / "Samples" / ("GIG-" + token);
  const fs::path out = dir_ / "out";
  const fs::path samples = out / "Samples" / ("GIG-" + token);

  // Waves are written in the folder above until the samples folder has its
  // name (the file's hash), then in it.
  auto temporaries = [&] {
    std::vector<fs::path> found;
    for (const fs::path& folder : {out / "Samples", samples}) {
      // The error-code forms matter here. The folders may not exist yet, and the child creates and
      // renames files during the scan; an error just ends the loop instead of throwing.
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (qm::is_atomic_temporary_name(it->path().filename().string())) found.push_back(it->path());
    }
    return found;
  };
  bool killed_with_debris = false;
  // Catching the child is a race: it may finish first, or rename its temporary between the poll
  // and the signal. Each attempt starts from an empty output folder, so files from an earlier try
  // don't shorten the work.
  for (int attempt = 0; attempt < 20 && !killed_with_debris; ++attempt) {
    fs::remove_all(out);
    fs::create_directories(out);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test. It leaves through _exit, which skips destructors
    // and exit handlers; otherwise TearDown would delete the folder that the parent is still
    // watching.
    if (child == 0) {
      std::freopen("/dev/null", "w", stdout);
      (void)read_gig(gig, out);
      ::_exit(0);
    }
    // With WNOHANG waitpid returns 0 while the child runs, so the loop ends at the first temporary
    // file or when the child exits. If the loop has already collected the child, the later waitpid
    // fails and status keeps the normal exit. SIGKILL can't be caught, so the child has no chance
    // to tidy up.
    int status = 0;
    while (temporaries().empty() && ::waitpid(child, &status, WNOHANG) == 0) ::usleep(100);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // Both conditions are needed: the child died from the signal, and at least one temporary was
    // still there afterwards.
    killed_with_debris = WIFSIGNALED(status) && !temporaries().empty();
  }
  ASSERT_TRUE(killed_with_debris) << "the import always finished before it could be killed";

  // Every name shows a whole file, never a part of one.
  std::error_code ec;
  // The samples folder may not exist if the kill came before it had its name. The error code then
  // leaves the loop empty rather than failing the test.
  for (fs::directory_iterator it(samples, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (qm::is_atomic_temporary_name(name)) continue;
    EXPECT_EQ(read_bytes(it->path()), read_bytes(ref / name)) << name;
  }
  // Nothing but temporaries and the samples folder beside it.
  for (const auto& e : fs::directory_iterator(out / "Samples"))
    EXPECT_TRUE(e.path() == samples || qm::is_atomic_temporary_name(e.path().filename().string())) << e.path();
  // Moves the leftovers' times far into the past, so that the next import finds files long
  // untouched and not ones another import might still be writing.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const fs::path& t : temporaries()) ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), old, 0), 0);

  const auto result = read_gig_quietly(gig, out);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["regions"].size(), static_cast<std::size_t>(kWaves));
  EXPECT_TRUE(temporaries().empty());
  std::size_t files = 0;
  // Equal bytes for every entry and a count of exactly kWaves together mean that the second run
  // filled in what was missing, whichever files the killed run had already finished.
  for (const auto& e : fs::directory_iterator(samples)) {
    EXPECT_EQ(read_bytes(e.path()), read_bytes(ref / e.path().filename())) << e.path();
    ++files;
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kWaves));
}

// Integer waves of every width, native stereo and a joined pair keep their
// sample bytes and format exactly; a partial last frame is not a sample.
TEST_F(GigImport, IntegerWavesKeepTheirBytesAtEveryWidth) {
  // The added byte makes 201 bytes of 16-bit data, so the reader must give back 100 frames and
  // drop the half sample.
  std::string u8, s32, s24_stereo, odd16 = pcm16(ramp16(100, 211)) + "\x7f";
  // 37 is odd, so the first 256 steps run through every byte value once. The odd length of 301
  // also makes the data chunk need a pad byte.
  for (int i = 0; i < 301; ++i) u8.push_back(static_cast<char>((i * 37) & 0xFF));
  std::vector<std::int32_t> wide, st;
  // The product passes the 32-bit limit from i = 101 on, so it is formed in 64 bits. After the
  // subtraction the largest value, at i = 199, is 2126491767, which fits again.
  for (int i = 0; i < 200; ++i) wide.push_back(static_cast<std::int32_t>(std::int64_t{i} * 21474833 - 2147000000));
  for (int i = 0; i < 2 * 150; ++i) st.push_back((i * 55555) % 8388607 - 4194304);
  for (std::int32_t x : wide)
    for (int b = 0; b < 4; ++b) s32.push_back(static_cast<char>((static_cast<std::uint32_t>(x) >> (8 * b)) & 0xFF));
  s24_stereo = pcm24(st);
  // The mono waves are the first and second halves of the list, not its even and odd entries. The
  // joined pair therefore differs from the native stereo wave made of the same numbers, and the
  // two can't be confused.
  std::vector<std::int32_t> left_v(st.begin(), st.begin() + 150), right_v(st.begin() + 150, st.end());
  const std::string left24 = pcm24(left_v), right24 = pcm24(right_v);
  const std::vector<FixtureWave> waves = {{u8, 1, 22050, 8, "eight"},         {s32, 1, 96000, 32, "thirtytwo"},
                                          {s24_stereo, 2, 48000, 24, "wide"}, {odd16, 1, 44100, 16, "odd"},
                                          {left24, 1, 44100, 24, "L"},        {right24, 1, 44100, 24, "R"}};
  FixtureRegion pair{70, 70, 0, 127};
  pair.link = link_payload({{0x80, 1, 0, 2}}, {4, 5});
  pair.zones = {{4}, {5}};
  const fs::path gig = put("widths.gig", gig_file({{"W",
                                                    0,
                                                    {{60, 60, 0, 127, 0, {{0}}},
                                                     {61, 61, 0, 127, 0, {{1}}},
                                                     {62, 62, 0, 127, 0, {{2}}},
                                                     {63, 63, 0, 127, 0, {{3}}},
                                                     pair}}},
                                                  waves));
  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;
  ASSERT_EQ((*result)["regions"].size(), 5u);
  struct Case {
    int region;
    std::string data;
    int channels, rate, subtype;
    std::int64_t frames;
  };
  // The last case leaves its data empty because the expected bytes of the pair are put together
  // after the loop, which skips that comparison for region 4.
  const std::vector<Case> cases = {{0, u8, 1, 22050, SF_FORMAT_PCM_U8, 301},
                                   {1, s32, 1, 96000, SF_FORMAT_PCM_32, 200},
                                   {2, s24_stereo, 2, 48000, SF_FORMAT_PCM_24, 150},
                                   {3, odd16.substr(0, 200), 1, 44100, SF_FORMAT_PCM_16, 100},
                                   {4, "", 2, 44100, SF_FORMAT_PCM_24, 150}};
  for (const Case& c : cases) {
    const Json& r = (*result)["regions"][static_cast<std::size_t>(c.region)];
    const std::string path = r["absolute_path"].get<std::string>();
    // libsndfile expects the format field to be zero when a file is opened for reading, hence the
    // empty braces.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_close(f);
    EXPECT_EQ(info.channels, c.channels) << path;
    EXPECT_EQ(info.samplerate, c.rate) << path;
    // The mask leaves the sample encoding alone, so the check does not depend on the container
    // type.
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << path;
    EXPECT_EQ(info.frames, c.frames) << path;
    EXPECT_EQ(r["channels"], c.channels);
    if (c.region < 4) {
      EXPECT_EQ(wav_data(path), c.data) << path;
    }
  }
  // The pair: its two mono waves interleaved sample by sample.
  std::string joined;
  // Three bytes per 24-bit sample, so interleave16 can't be used here.
  for (std::size_t i = 0; i < left24.size(); i += 3) joined += left24.substr(i, 3) + right24.substr(i, 3);
  EXPECT_EQ(wav_data((*result)["regions"][4]["absolute_path"].get<std::string>()), joined);
}

// Waves far larger than the file's structure are read one at a time, not
// with the file: each must still come out whole, also when a wave is used
// again after its bytes were given back, when it sits between odd-sized
// chunks, and as the partner of a pair.
TEST_F(GigImport, LargeWavesComeOutWholeWhenReadOneAtATime) {
  const std::string big = pcm16(ramp16(150001, 7));  // odd frame count: a padded data chunk
  const std::string left = pcm16(ramp16(90000, 13));
  const std::string right = pcm16(ramp16(90000, 29, 5));
  const std::string tiny = pcm16(ramp16(301, 3));  // read with the structure
  const std::vector<FixtureWave> waves = {{big, 1, 44100, 16, "Big"},
                                          {tiny, 1, 44100, 16, "Tiny"},
                                          {left, 1, 44100, 16, "Left"},
                                          {right, 1, 44100, 16, "Right"}};
  FixtureRegion pair{64, 64, 0, 127};
  pair.link = link_payload({{0x80, 1, 0, 2}}, {2, 3});
  pair.zones = {{2}, {3}};
  // The order is part of the test. Big is played first and again last, with the other waves read
  // in between, and Left is used in the pair before it is used alone, so both have to be available
  // a second time.
  const std::vector<FixtureRegion> regions = {{60, 60, 0, 127, 0, {{0}}},
                                              {61, 61, 0, 127, 0, {{1}}},
                                              pair,
                                              {62, 62, 0, 127, 0, {{2}}},
                                              {63, 63, 0, 127, 0, {{0}}}};
  const fs::path gig = put("large.gig", gig_file({{"Large", 0, regions}}, waves));
  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;
  const Json& r = (*result)["regions"];
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(wav_data(r[0]["absolute_path"].get<std::string>()), big);
  EXPECT_EQ(wav_data(r[1]["absolute_path"].get<std::string>()), tiny);
  EXPECT_EQ(wav_data(r[2]["absolute_path"].get<std::string>()), interleave16(left, right));
  // Having been joined into a stereo file doesn't stand in for the mono wave: Left gets its own
  // file with its own bytes.
  EXPECT_EQ(wav_data(r[3]["absolute_path"].get<std::string>()), left);
  // The same wave again: one file for both regions, still whole.
  EXPECT_EQ(r[4]["absolute_path"], r[0]["absolute_path"]);
  EXPECT_EQ(r[0]["sample"].get<std::string>().rfind("Samples/GIG-" + qm::sha256_file_hex(gig).substr(0, 12) + "/", 0),
            0u);
  // gigtools reads the same samples out of the file.
  EXPECT_EQ(extracted(gig, 1, "Big"), big);
}

namespace {

// A bank read back whole keeps its presets as GIG instruments at their MIDI
// bank and program (a kit in bank 128, marked as drums), each region its
// amplitude envelope and, on a drum key, the pitch its key tracking gave it;
// gigdump and our reader agree on what was written.
TEST_F(GigImport, BankPresetsEnvelopesAndKeyTrackingComeBack) {
  const std::string s = sox_tone(dir_ / "src", "tone.wav", "-b 16 -e signed-integer", 1, 0.1, 44100);
  // All three regions play the same tone and differ in their preset fields, so the instruments can
  // only be told apart by those.
  auto region = [&](int index, int bank, int program, const char* name, Json fields) {
    Json r{{"absolute_path", s},          {"cutFade", false},     {"sf2PresetIndex", index}, {"sf2PresetBank", bank},
           {"sf2PresetProgram", program}, {"sf2PresetName", name}};
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return r;
  };
  const Json regions = Json::array(
      {region(0, 0, 65, "Alto Sax",
              {{"lokey", 40},
               {"hikey", 80},
               {"pitch_keycenter", 60},
               {"ampeg_attack", 0.02},
               {"ampeg_decay", 4.0},
               {"ampeg_sustain", 79.0},
               {"ampeg_release", 0.3}}),
       region(1, 128, 0, "Standard",
              {{"lokey", 55}, {"hikey", 55}, {"pitch_keycenter", 59}, {"pitch_keytrack", 50}, {"fine_tune", 10}}),
       region(2, 8, 4, "Detuned EP", {{"lokey", 30}, {"hikey", 90}, {"pitch_keycenter", 60}})});
  const fs::path gig = dir_ / "Bank.gig";
  const Json written = export_gig(regions, gig);
  EXPECT_EQ(written["instrument_count"], 3);
  EXPECT_EQ(written["instrument_names"], Json::array({"Alto Sax", "Standard", "Detuned EP"}));
  // The kit region tracks the keyboard at half rate and still causes no warning, because on a
  // single key the effect is one fixed pitch.
  EXPECT_EQ(written["warnings"], Json::array()) << written.dump();

  int status = -1;
  const std::string dump = run_command("gigdump " + shell_quote(gig.string()), &status);
  ASSERT_EQ(status, 0) << dump;
  for (const char* line : {"\"Alto Sax\",  MIDIBank=0, MIDIProgram=65", "\"Standard\",  MIDIBank=128, MIDIProgram=0",
                           "\"Detuned EP\",  MIDIBank=8, MIDIProgram=4"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;

  const auto result = import(gig);
  ASSERT_TRUE(result) << log_;
  const Json& instruments = (*result)["instruments"];
  ASSERT_EQ(instruments.size(), 3u);
  const std::tuple<int, int, bool> patches[] = {{0, 65, false}, {128, 0, true}, {8, 4, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(instruments[i]["midiBank"], std::get<0>(patches[i]));
    EXPECT_EQ(instruments[i]["midiProgram"], std::get<1>(patches[i]));
    EXPECT_EQ(instruments[i]["drums"], std::get<2>(patches[i]));
  }
  ASSERT_EQ((*result)["regions"].size(), 3u);
  const Json& sax = (*result)["regions"][0];
  EXPECT_NEAR(sax["ampeg_attack"].get<double>(), 0.02, 1e-3);
  EXPECT_NEAR(sax["ampeg_decay"].get<double>(), 4.0, 1e-3);
  EXPECT_NEAR(sax["ampeg_sustain"].get<double>(), 79.0, 0.1);
  EXPECT_NEAR(sax["ampeg_release"].get<double>(), 0.3, 1e-3);
  // Key 55 of the kit plays (55 - 59) x 50 + 10 = -190 cents from its sample.
  const Json& drum = (*result)["regions"][1];
  // Compares the sounding pitch and not the single fields, since root key and tuning can share it
  // out in several ways. A root of 57 with 10 cents gives (55 - 57) x 100 + 10 = -190 just as
  // well.
  const double cents = (55 - drum["pitch_keycenter"].get<double>()) * 100.0 +
                       drum["coarse_tune"].get<double>() * 100.0 + drum["fine_tune"].get<double>();
  EXPECT_NEAR(cents, -190.0, 0.5) << drum.dump();
  // A region without an envelope of its own plays the block's defaults.
  const Json& ep = (*result)["regions"][2];
  EXPECT_NEAR(ep["ampeg_decay"].get<double>(), 0.005, 1e-3);
  EXPECT_EQ(ep["ampeg_sustain"], 100.0);

  // Key tracking over several keys cannot be folded into one pitch: named.
  Json wide = regions;
  // The saxophone covers keys 40 to 80. At 50 cents per key around root 60, key 40 sounds 1000
  // cents higher than with normal tracking and key 80 sounds 1000 lower, so no single offset fits.
  // The kit region still has its own tracking, yet the warning counts just one region.
  wide[0]["pitch_keytrack"] = 50;
  const Json named = export_gig(wide, dir_ / "Wide.gig");
  ASSERT_EQ(named["warnings"].size(), 1u) << named.dump();
  EXPECT_EQ(named["warnings"][0].get<std::string>().rfind("1 region(s) over several keys track the keyboard", 0), 0u);
}

}  // namespace
