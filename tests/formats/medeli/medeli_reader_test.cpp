// The VOI and KIT readers on fixture files with generated audio: regions,
// extracted WAV files read back by libsndfile and sndfile-info, the store's
// reuse, and the refusals that write nothing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../common/spawn_self.hpp"
#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "medeli_fixture.hpp"

namespace qm::formats::medeli {
namespace {

namespace fs = std::filesystem;
using scratch::q;
using scratch::ScratchDir;
using scratch::sh;
using scratch::spit;
using test::FixtureWave;
using test::FixtureZone;

// `step` is the phase advance per frame in radians, so different steps make waves that can be told
// apart. The peak of 9000 stays clear of the 16-bit limits.
std::vector<std::int16_t> sine(int frames, double step) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < frames; ++i) out.push_back(static_cast<std::int16_t>(std::lround(9000 * std::sin(step * i))));
  return out;
}

// Interleaved frames, as libsndfile delivers them. A file that can't be opened leaves `channels`
// at the caller's 0, so the channel assertion after the call fails.
std::vector<std::int16_t> read_frames(const fs::path& path, int& channels) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(sf, out.data(), info.frames);
  sf_close(sf);
  channels = info.channels;
  return out;
}

// The default loop of 80 frames is long enough to read back as a loop; the one-shot cases pass a
// shorter one.
FixtureZone zone(std::uint32_t wave, int left, int right, int layer, std::uint32_t loop_start = 10,
                 std::uint32_t loop_end = 90) {
  FixtureZone z;
  z.wave = wave;
  z.left = static_cast<std::uint8_t>(left);
  z.right = static_cast<std::uint8_t>(right);
  z.layer = static_cast<std::uint8_t>(layer);
  z.loop_start = loop_start;
  z.loop_end = loop_end;
  // The root is 64 minus this byte: 4 gives 60, and the 0 used in a later test gives 64.
  z.block[53] = 4;  // root 60
  return z;
}

// Waves: 0 and 1 a right-first stereo pair (1000 and 900 frames), 2 and 3 a
// right/silent pair, 4 a mono zone with its envelope on, 5 a one-shot
// release zone.
test::VoiFixture voice_fixture() {
  test::VoiFixture f;
  f.waves = {FixtureWave{sine(1000, 0.01)}, FixtureWave{sine(900, 0.02)}, FixtureWave{sine(200, 0.03)},
             FixtureWave{sine(200, 0.04)},  FixtureWave{sine(300, 0.05)}, FixtureWave{sine(100, 0.06), 22050}};
  f.zones = {zone(0, 0, 100, 0), zone(1, 100, 0, 1),  zone(2, 0, 64, 2),
             zone(3, 0, 0, 3),   zone(4, 100, 50, 4), zone(5, 3, 1, 5, 40, 72)};
  f.zones[0].name = "Strings";
  f.zones[1].name = "Strings";
  // The lower bounds are stored one below the first key and velocity played: 59 and 0 are read
  // back as 60 and 1, while 71 and 127 are the last ones included.
  f.zones[0].keys = {59, 0, 71, 127};
  // The high bit is set on the upper key. The reader must still pair this zone with the first one
  // and yet keep the byte as it stands, 0xC7.
  f.zones[1].keys = {59, 0, 71 | 0x80, 127};
  f.zones[4].block[AEG_SWITCH_OFFSET] = static_cast<char>(0x80);
  // The explicit length of 10 is needed because one of the bytes is zero.
  f.zones[4].block.replace(80, 10, std::string("\x7f\x80\x7f\x0a\x7f\x80\x40\x40\x00\x23", 10));
  // Read as a signed byte this is -10, the region's fine tune.
  f.zones[4].block[54] = static_cast<char>(0xF6);
  f.zones[5].block[2] = static_cast<char>(0xC0);
  f.zones[5].name = "Hit";
  // Empty names make the reader supply its own: "zone" for the pair and "zone 2" for the mono
  // zone.
  f.zones[2].name = f.zones[3].name = f.zones[4].name = "";
  return f;
}

TEST(MedeliVoiReader, SoundsBecomeRegionsWithTheirAudio) {
  ScratchDir dir("medeli-voi");
  const test::VoiFixture f = voice_fixture();
  spit(dir / "Grand Piano.VOI", test::build_voi(f));
  const Json result = read_voi(dir / "Grand Piano.VOI", dir / "x");
  EXPECT_EQ(result["name"], "Grand Piano");
  EXPECT_EQ(result["format"], "medeli_voi");
  EXPECT_EQ(result["zone_count"], 6);
  EXPECT_EQ(result["sample_dir"], (dir / "x").string());
  // Two hex digits for each byte, so 240 header bytes are kept.
  EXPECT_EQ(result["medeli_header"].get<std::string>().size(), 480u);
  // An index belongs to the default store; with a sample folder given by the caller none may
  // appear beside it.
  EXPECT_FALSE(fs::exists(dir / "x" / ".." / "samples-index.json"));
  const Json& regions = result["regions"];
  // Six zones make four regions, because each of the two pairs is folded into one.
  ASSERT_EQ(regions.size(), 4u);

  // The right-first stereo pair: the first zone's wave is channel 1.
  const Json& pair = regions[0];
  EXPECT_EQ(pair["name"], "Strings");
  EXPECT_EQ(pair["lokey"], 60);
  EXPECT_EQ(pair["hikey"], 71);
  EXPECT_EQ(pair["pitch_keycenter"], 60);
  EXPECT_EQ(pair["pan"], 0.0);
  EXPECT_EQ(pair["channels"], 2);
  EXPECT_EQ(pair["frames"], 1000);
  EXPECT_EQ(pair["loop_mode"], "loop_forward");
  EXPECT_EQ(pair["loop_start"], 10);
  EXPECT_EQ(pair["loop_end"], 90);
  EXPECT_EQ(pair["coarse_tune"], 0);
  EXPECT_EQ(pair["layerIndex"], 0);
  EXPECT_EQ(pair["mapping_source"], "native");
  const Json& meta = pair["medeli"];
  // The first zone sounds only on the right (levels 0 and 100), so its wave goes to channel 1
  // although it comes first in the file.
  EXPECT_EQ(meta["zones"][0]["channel"], 1);
  EXPECT_EQ(meta["zones"][1]["channel"], 0);
  EXPECT_EQ(meta["zones"][0]["extent"], 1000);
  EXPECT_EQ(meta["zones"][1]["extent"], 900);
  // The entry's four bytes as stored: 59, 0, 71 with the high bit, and 127.
  EXPECT_EQ(meta["zones"][1]["entry"], "3b00c77f");
  // A block of 100 bytes in hex.
  EXPECT_EQ(meta["zones"][0]["block"].get<std::string>().size(), 200u);
  // The source is identified by file name and size.
  EXPECT_EQ(meta["source"], "Grand Piano.VOI:" + std::to_string(fs::file_size(dir / "Grand Piano.VOI")));
  EXPECT_EQ(meta["loop"], Json::array({10, 90}));
  EXPECT_EQ(meta["keys"], Json::array({60, 71, 1, 127}));
  // Computed again from the finished region, so fields added after the fingerprint was taken must
  // not influence it.
  EXPECT_EQ(meta["fingerprint"], fingerprint(pair));
  EXPECT_EQ(meta["header_diff"], Json::object());
  int channels = 0;
  const auto audio = read_frames(pair["absolute_path"].get<std::string>(), channels);
  ASSERT_EQ(channels, 2);
  ASSERT_EQ(audio.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    // Odd positions are the right channel. The left wave has only 900 frames and is filled up with
    // zeros to the 1000 of the longer one.
    ASSERT_EQ(audio[2 * i + 1], f.waves[0].pcm[i]) << i;
    ASSERT_EQ(audio[2 * i], i < 900 ? f.waves[1].pcm[i] : 0) << i;
  }
  const std::string info = sh("sndfile-info " + q(pair["absolute_path"].get<std::string>()));
  EXPECT_NE(info.find("Midi Note    : 60"), std::string::npos) << info;
  // The file's loop end is shown as the last frame played, so the exclusive 90 appears as 89.
  EXPECT_NE(info.find("Start :    10  End :    89"), std::string::npos) << info;

  // The right/silent pair: one region, the silent zone feeds the left channel.
  EXPECT_EQ(regions[1]["channels"], 2);
  // The silent partner adds no level on the left, so the pair is panned fully right.
  EXPECT_EQ(regions[1]["pan"], 100.0);
  EXPECT_EQ(regions[1]["medeli"]["zones"][0]["channel"], 1);
  EXPECT_EQ(regions[1]["name"], "zone");

  // The mono zone with its envelope on, levels (100, 50).
  const Json& mono = regions[2];
  // Pan is the level difference relative to the louder side: (50 - 100) / 100 is -50 percent. The
  // last region's levels of 3 and 1 give (1 - 3) / 3, or -66.667.
  EXPECT_EQ(mono["pan"], -50.0);
  EXPECT_EQ(mono["ampeg_attack"], 0.2);
  EXPECT_EQ(mono["ampeg_decay"], 2.8511);
  EXPECT_EQ(mono["ampeg_sustain"], 50.39);
  EXPECT_EQ(mono["ampeg_release"], 0.9951);
  EXPECT_EQ(mono["fine_tune"], -10);
  // The tuning in semitones: -10 cents are -0.1.
  EXPECT_EQ(mono["tune"], -0.1);
  EXPECT_EQ(mono["name"], "zone 2");
  // The sample's name stays without the number, while the file needs it because "zone.wav" already
  // belongs to the pair.
  EXPECT_EQ(mono["ownSampleName"], "zone.wav");
  EXPECT_EQ(mono["ownSampleFile"], "zone 2.wav");
  EXPECT_FALSE(regions[1].contains("ampeg_attack"));

  // The one-shot release zone: a 32-frame loop plays once, levels (3, 1).
  const Json& hit = regions[3];
  EXPECT_EQ(hit["loop_mode"], "loop_off");
  EXPECT_TRUE(hit["loop_start"].is_null());
  // The region shows no loop, but the stored points are kept in the metadata so that an unchanged
  // zone can be written back with them.
  EXPECT_EQ(hit["medeli"]["loop"], Json::array({40, 72}));
  EXPECT_EQ(hit["release_trigger"], true);
  EXPECT_EQ(hit["pan"], -66.667);
  EXPECT_EQ(hit["sample_rate"], 22050);
  const std::string once = sh("sndfile-info " + q(hit["absolute_path"].get<std::string>()));
  EXPECT_NE(once.find("Loop Count   : 0"), std::string::npos) << once;
}

// A wave played once ends in a short loop over silence the writer adds; the
// sample read back is what the zone plays, without that tail, while a tail
// that sounds, or the silence a long loop holds, is kept.
TEST(MedeliVoiReader, AOneShotComesBackWithoutItsSilentTail) {
  // Takes the frames by value and appends zeros to that copy.
  const auto with_silence = [](std::vector<std::int16_t> pcm, std::size_t frames) {
    pcm.resize(pcm.size() + frames, 0);
    return pcm;
  };
  struct Case {
    const char* name;
    std::vector<std::int16_t> pcm;
    std::uint32_t loop_start, loop_end;
    std::size_t frames_back;
  };
  // In the first case 106 frames have a 3-frame loop at 100 and only zeros from there on, so 100
  // come back. The 40-frame loop of the third case is a real loop and keeps all 150. In the last
  // case cutting the tail would leave no frames, so all 6 stay.
  const std::vector<Case> cases = {
      {"silent tail", with_silence(sine(100, 0.05), 6), 100, 103, 100},
      {"sounding tail", sine(106, 0.05), 100, 103, 106},
      {"silence under a long loop", with_silence(sine(100, 0.05), 50), 100, 140, 150},
      {"nothing before the tail", with_silence({}, 6), 0, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("medeli-tail");
    test::VoiFixture f;
    f.waves = {FixtureWave{c.pcm}};
    f.zones = {zone(0, 64, 64, 0, c.loop_start, c.loop_end)};
    spit(dir / "v.voi", test::build_voi(f));
    const Json regions = read_voi(dir / "v.voi", dir / "x")["regions"];
    ASSERT_EQ(regions.size(), 1u);
    int channels = 0;
    const auto audio = read_frames(regions[0]["absolute_path"].get<std::string>(), channels);
    ASSERT_EQ(channels, 1);
    ASSERT_EQ(audio.size(), c.frames_back);
    // The size was asserted before, so the comparison can't run past the end of c.pcm.
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), c.pcm.begin()));
    const std::string info = sh("sndfile-info " + q(regions[0]["absolute_path"].get<std::string>()));
    EXPECT_NE(info.find("Frames      : " + std::to_string(c.frames_back) + "\n"), std::string::npos) << info;
    // The extent remains the stored wave's full length, 106 in the first case, even though the
    // extracted file is shorter.
    EXPECT_EQ(regions[0]["medeli"]["zones"][0]["extent"], static_cast<std::int64_t>(c.pcm.size()));
  }
}

TEST(MedeliVoiReader, ASecondImportWritesNothingAndAgrees) {
  ScratchDir dir("medeli-again");
  spit(dir / "a.voi", test::build_voi(voice_fixture()));
  ::setenv("QUILLMERE_USER_DATA", dir.path().c_str(), 1);
  // No sample folder is passed, so the store is placed under the user data directory set just
  // before.
  const Json first = read_voi(dir / "a.voi");
  const fs::path index = dir / "materialized-audio" / "MEDELI-3" / "samples-index.json";
  ASSERT_TRUE(fs::exists(index));
  // The times are taken between the two imports; a later write to the index or to a sample would
  // change them.
  const auto index_time = fs::last_write_time(index);
  std::map<std::string, fs::file_time_type> times;
  for (const auto& e : fs::directory_iterator(first["sample_dir"].get<std::string>()))
    times[e.path()] = e.last_write_time();
  const Json second = read_voi(dir / "a.voi");
  // The same bytes under another file name must lead to the same sample files, so the voice's name
  // has no part in choosing them.
  fs::copy_file(dir / "a.voi", dir / "b.voi");
  const Json copy = read_voi(dir / "b.voi");
  ::unsetenv("QUILLMERE_USER_DATA");
  EXPECT_EQ(first, second);
  EXPECT_EQ(fs::last_write_time(index), index_time);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(first["sample_dir"].get<std::string>())) {
    ++files;
    // at() throws for a path missing from the first listing, so a newly written file is noticed as
    // well as a changed one.
    EXPECT_EQ(times.at(e.path()), e.last_write_time());
  }
  // One file for each of the four regions, with nothing added by the second import or by the copy.
  EXPECT_EQ(files, 4u);
  for (std::size_t i = 0; i < copy["regions"].size(); ++i)
    EXPECT_EQ(copy["regions"][i]["absolute_path"], first["regions"][i]["absolute_path"]);
  EXPECT_EQ(first["sample_dir"], (dir / "materialized-audio" / "MEDELI-3" / "samples").string());
}

TEST(MedeliVoiReader, HeaderDifferencesSkipTheTableOffset) {
  ScratchDir dir("medeli-header");
  test::VoiFixture f;
  f.header[100] = 5;
  spit(dir / "a.voi", test::build_voi(f));
  const Json result = read_voi(dir / "a.voi", dir / "x");
  // A difference is kept under its decimal offset with the byte's value. Only the changed byte is
  // listed.
  EXPECT_EQ(result["regions"][0]["medeli"]["header_diff"], (Json{{"100", 5}}));
}

TEST(MedeliVoiReader, RatesOutsideTheRangeAreRefusedBeforeAnythingIsWritten) {
  // Both bounds belong to the range: 1000 and 768000 pass, while 999 and 768001 are refused.
  for (const auto& [rate, ok] : std::vector<std::pair<std::uint32_t, bool>>{
           {0, false}, {999, false}, {768001, false}, {1000, true}, {768000, true}}) {
    ScratchDir dir("medeli-rate");
    test::VoiFixture f;
    f.waves[0].rate = rate;
    spit(dir / "a.voi", test::build_voi(f));
    test::KitFixture k;
    k.waves[0].rate = rate;
    spit(dir / "a.kit", test::build_kit(k));
    if (ok) {
      EXPECT_EQ(read_voi(dir / "a.voi", dir / "x")["regions"].size(), 1u);
      EXPECT_EQ(read_kit(dir / "a.kit", dir / "y")["regions"].size(), 1u);
      continue;
    }
    try {
      read_voi(dir / "a.voi", dir / "x");
      ADD_FAILURE() << rate;
    } catch (const VoiError& e) {
      EXPECT_EQ(std::string(e.what()), "zone 0: sample rate " + std::to_string(rate) + " is outside 1000-768000 Hz");
    }
    try {
      read_kit(dir / "a.kit", dir / "y");
      ADD_FAILURE() << rate;
    } catch (const VoiError& e) {
      // The kit reader puts the drum key in front of the message that the voice reader gives for
      // the zone.
      EXPECT_EQ(std::string(e.what()),
                "key 36: zone 0: sample rate " + std::to_string(rate) + " is outside 1000-768000 Hz");
    }
    // Not even the sample folders exist, so the rate check comes before anything is created.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "y"));
  }
}

TEST(MedeliVoiReader, WhatIsNoVoiceIsRefused) {
  ScratchDir dir("medeli-refuse");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would never return. The
  // reader has to reject what is no regular file.
  ASSERT_EQ(::mkfifo((dir / "x.voi").c_str(), 0600), 0);
  EXPECT_THROW(read_voi(dir / "x.voi", dir / "s"), qm::OSError);
  spit(dir / "bad.voi", std::string(300, 'x'));
  EXPECT_THROW(read_voi(dir / "bad.voi", dir / "s"), VoiError);
  EXPECT_FALSE(fs::exists(dir / "s"));
  // A missing file has its own error type, distinct from a file with the wrong content.
  EXPECT_THROW(read_voi(dir / "none.voi", dir / "s"), qm::FileNotFoundError);
}

TEST(MedeliVoiReader, SoundsSharingTheirAudioShareOneFile) {
  ScratchDir dir("medeli-share");
  test::VoiFixture f;
  const auto pcm = sine(500, 0.02);
  // The same audio under two zones that differ in loop, name and root, so only the frames can be
  // the reason for sharing.
  f.waves = {FixtureWave{pcm}, FixtureWave{pcm}};
  f.zones = {zone(0, 64, 64, 0, 10, 100), zone(1, 64, 64, 1, 20, 300)};
  f.zones[0].name = "Strings";
  f.zones[1].name = "Pad";
  f.zones[1].block[53] = 0;  // root 64
  spit(dir / "a.voi", test::build_voi(f));
  const Json regions = read_voi(dir / "a.voi", dir / "x")["regions"];
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0]["absolute_path"], regions[1]["absolute_path"]);
  EXPECT_EQ(regions[1]["name"], "Pad");
  // The name follows the region, while the file name on the next line is that of the sound stored
  // first.
  EXPECT_EQ(regions[1]["ownSampleName"], "Pad.wav");
  EXPECT_EQ(regions[1]["ownSampleFile"], "Strings.wav");
  EXPECT_EQ(regions[1]["pitch_keycenter"], 64);
  EXPECT_EQ(regions[1]["loop_start"], 20);
  // The file keeps the metadata of the sound that stored it first.
  const std::string info = sh("sndfile-info " + q(regions[1]["absolute_path"].get<std::string>()));
  EXPECT_NE(info.find("Midi Note    : 60"), std::string::npos) << info;
}

// Runs in a child of the test program whose sanitizer keeps no freed
// memory in quarantine, so that its peak resident size is the reader's own.
void import_large_voice_and_measure() {
  ScratchDir dir("medeli-memory");
  // 4194304 samples of 2 bytes each are 8 MiB a sound, 64 MiB for all eight.
  constexpr std::int64_t SAMPLES = 4 << 20;  // 8 MB a sound
  test::VoiFixture f;
  f.zones.clear();
  // One-sample waves are enough for the builder to lay out the tables; sizes and offsets are
  // patched below, which avoids holding the full audio in memory.
  f.waves.assign(8, FixtureWave{{0}});
  for (std::uint32_t w = 0; w < 8; ++w) f.zones.push_back(zone(w, 64, 64, static_cast<int>(2 * w), 0, 0));
  test::Placed at;
  std::string tables = test::build_voi(f, &at);
  // Cut at the first audio byte, so the generated audio can be appended straight after the tables.
  tables.resize(static_cast<std::size_t>(at.pcm0));
  for (int w = 0; w < 8; ++w) {
    // Each wave has a 16-byte table entry with its byte offset followed by its byte length. Wave 3
    // starts at 3 * 8 MiB = 25165824.
    test::put_u32(tables, at.base + 4 + 16 * w, static_cast<std::uint32_t>(2 * SAMPLES * w));
    test::put_u32(tables, at.base + 4 + 16 * w + 4, static_cast<std::uint32_t>(2 * SAMPLES));
    // The block holds the wave's start offset three times, and all three have to move along with
    // the table entry.
    for (int k = 0; k < 3; ++k)
      test::put_u32(tables, at.blocks[w] + 8 + 4 * k, static_cast<std::uint32_t>(2 * SAMPLES * w));
  }
  {
    std::ofstream out(dir / "big.voi", std::ios::binary);
    out << tables;
    // The audio is written in pieces of 128 KiB. The peak measured later never falls, so a large
    // buffer here would raise it beforehand and hide what the reader uses.
    std::vector<std::int16_t> block(1 << 16);
    // The total is a whole number of blocks, 512, so the last one needs no shortening.
    for (std::int64_t done = 0; done < 8 * SAMPLES; done += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::int16_t>((done + static_cast<std::int64_t>(i)) * 7);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
  }
  // ru_maxrss is the highest value reached so far, so the difference shows by how much the import
  // raised it.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const Json result = read_voi(dir / "big.voi", dir / "x");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(result["regions"].size(), 8u);
  // Linux reports the peak in KiB, so dividing by 1024 gives MiB.
  const double grown_mb = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  const double file_mb = static_cast<double>(fs::file_size(dir / "big.voi")) / (1 << 20);
  std::printf("peak grew by %.1f MB for a %.1f MB voice\n", grown_mb, file_mb);
  // Half the file is about 32 MiB: room for a few 8 MiB sounds at a time, but not for the whole
  // audio.
  EXPECT_LT(grown_mb, file_mb / 2) << "peak grew by " << grown_mb << " MB for a " << file_mb << " MB voice";
}

TEST(MedeliVoiReader, MemoryIsTheLargestSoundNotTheFile) {
  // The child started below takes this branch and measures; without it the program would start
  // itself again and again.
  if (std::getenv("QM_MEDELI_MEMORY_CHILD") != nullptr) {
    import_large_voice_and_measure();
    return;
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Added behind the options already set, so the child keeps the caller's settings too.
  const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  // This is the test's own full name and has to be changed along with it.
  const int status = qm::test::run_test_again("MedeliVoiReader.MemoryIsTheLargestSoundNotTheFile",
                                              {{"ASAN_OPTIONS", options}, {"QM_MEDELI_MEMORY_CHILD", "1"}});
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the measuring child failed";
}

// Key 36 (key byte 3, tune bytes F4 32, a stereo pair) and key 38 (key byte
// 0, the template envelope; then a 120-byte block with the switch off).
test::KitFixture kit_fixture() {
  test::KitFixture f;
  f.waves = {FixtureWave{sine(400, 0.01)}, FixtureWave{sine(400, 0.02), 48000}, FixtureWave{sine(200, 0.03)},
             FixtureWave{sine(100, 0.04)}};
  FixtureZone right = zone(0, 0, 64, 0), left = zone(1, 64, 0, 1);
  for (auto* z : {&right, &left}) {
    // The template replaces the whole block, including the root byte set by zone(), so the tuning
    // bytes must be written afterwards.
    z->block = std::string(DEFAULT_KIT_BLOCK);
    // As signed bytes 0xF4 is -12 semitones, and 0x32 on the next line is 50 cents.
    z->block[53] = static_cast<char>(0xF4);
    z->block[54] = 0x32;
  }
  FixtureZone plain = zone(2, 64, 64, 0);
  plain.block = std::string(DEFAULT_KIT_BLOCK);
  plain.name = "";
  FixtureZone longer = zone(3, 64, 64, 1, 0, 0);
  // 100 template bytes and 20 more, which lets the reader find envelope data behind the template's
  // length.
  longer.block = std::string(DEFAULT_KIT_BLOCK) + std::string(20, '\x10');
  // A range over the whole keyboard, which the reader must ignore in favour of the drum key.
  longer.keys = {0, 63, 127, 127};
  longer.name = "";
  f.keys = {test::KitKey{36, {right, left}, 3}, test::KitKey{38, {plain, longer}, 0}};
  return f;
}

TEST(MedeliKitReader, KeysBecomeDrumRegions) {
  ScratchDir dir("medeli-kit");
  test::KitFixture f = kit_fixture();
  f.header[38] = 0x70;
  spit(dir / "ROCK.kit", test::build_kit(f));
  const Json result = read_kit(dir / "ROCK.kit", dir / "x");
  EXPECT_EQ(result["name"], "ROCK");
  EXPECT_EQ(result["format"], "medeli_kit");
  EXPECT_EQ(result["key_count"], 2);
  const Json& regions = result["regions"];
  // The stereo pair on key 36 is one region; the two layers on key 38 stay separate.
  ASSERT_EQ(regions.size(), 3u);

  const Json& snare = regions[0];
  for (const char* key : {"lokey", "hikey", "pitch_keycenter", "drum_key"}) EXPECT_EQ(snare[key], 36) << key;
  EXPECT_EQ(snare["coarse_tune"], -12);
  EXPECT_EQ(snare["fine_tune"], 50);
  // -12 semitones and 50 cents together: -12 + 0.5 = -11.5.
  EXPECT_EQ(snare["tune"], -11.5);
  EXPECT_EQ(snare["chokeGroup"], 3);
  EXPECT_EQ(snare["channels"], 2);
  EXPECT_FALSE(snare.contains("ampeg_attack")) << "the template envelope with the switch off";
  const Json& meta = snare["medeli"];
  EXPECT_EQ(meta["kit_key"], 36);
  EXPECT_EQ(meta["kit_key_byte"], 3);
  // The pair's two waves have different rates, and both are kept in zone order.
  EXPECT_EQ(meta["rates"], Json::array({44100, 48000}));
  // 0x70 at offset 38 in decimal.
  EXPECT_EQ(meta["kit_header_diff"], (Json{{"38", 112}}));
  EXPECT_EQ(meta["fingerprint"], fingerprint(snare));
  EXPECT_EQ(meta["kit_fingerprint"], kit_fingerprint(snare));
  // The two fingerprints cover the region differently, so one can't stand for the other.
  EXPECT_NE(meta["kit_fingerprint"], meta["fingerprint"]);

  const Json& plain = regions[1];
  EXPECT_EQ(plain["drum_key"], 38);
  // A key byte of 0 still gives the field, with null for no group.
  EXPECT_TRUE(plain.contains("chokeGroup"));
  EXPECT_TRUE(plain["chokeGroup"].is_null());
  EXPECT_EQ(plain["medeli"]["kit_key_byte"], 0);
  EXPECT_EQ(plain["name"], "038");
  EXPECT_FALSE(plain.contains("ampeg_attack"));

  const Json& longer = regions[2];
  EXPECT_EQ(longer["lokey"], 38) << "whatever the entry's range says";
  EXPECT_EQ(longer["ampeg_attack"], 0.3471);  // time byte 0x10 past the template
  EXPECT_TRUE(longer.contains("ampeg_sustain"));
  EXPECT_FALSE(longer.contains("ampeg_release"));
  // The second region on a key gets a number, since both are named after key 38.
  EXPECT_EQ(longer["name"], "038 2");
}

TEST(MedeliKitReader, TheSwitchBringsTheKitEnvelope) {
  ScratchDir dir("medeli-kit-env");
  test::KitFixture f;
  f.keys[0].zones[0].block = std::string(DEFAULT_KIT_BLOCK);
  f.keys[0].zones[0].block[AEG_SWITCH_OFFSET] = static_cast<char>(0x80);
  // 0xFD is -3 as a signed byte, which gives the tune of -0.03 below.
  f.keys[0].zones[0].block[54] = static_cast<char>(0xFD);
  spit(dir / "a.kit", test::build_kit(f));
  const Json region = read_kit(dir / "a.kit", dir / "x")["regions"][0];
  EXPECT_EQ(region["ampeg_attack"], 0.0);
  EXPECT_EQ(region["ampeg_decay"], 17.1401);
  EXPECT_EQ(region["ampeg_sustain"], 47.24);
  // The template's release is not reported even with the switch on, while attack, decay and
  // sustain are.
  EXPECT_FALSE(region.contains("ampeg_release"));
  EXPECT_EQ(region["tune"], -0.03);
}

TEST(MedeliKitReader, TwoThreadsImportingOneKitGetTheSamePaths) {
  ScratchDir dir("medeli-kit-threads");
  spit(dir / "a.kit", test::build_kit(kit_fixture()));
  Json a, b;
  // Each thread writes only its own result, and these are compared after both joins. Both import
  // into the same folder, so they compete for the same file names.
  std::thread one([&] { a = read_kit(dir / "a.kit", dir / "x"); });
  std::thread two([&] { b = read_kit(dir / "a.kit", dir / "x"); });
  one.join();
  two.join();
  EXPECT_EQ(a, b);
  std::size_t files = 0;
  // Counts only WAV files, adding one for each match, so other files in the folder do not matter.
  for (const auto& e : fs::directory_iterator(dir / "x")) files += e.path().extension() == ".wav";
  // Three regions, three files: the second thread must reuse what the first one stored instead of
  // adding numbered copies.
  EXPECT_EQ(files, 3u);
  test::KitFixture none;
  none.keys.clear();
  none.waves.clear();
  spit(dir / "empty.kit", test::build_kit(none));
  // A kit without keys or waves is valid and gives an empty list instead of an error.
  const Json empty = read_kit(dir / "empty.kit", dir / "x");
  EXPECT_TRUE(empty["regions"].empty());
  EXPECT_EQ(empty["key_count"], 0);
}

}  // namespace
}  // namespace qm::formats::medeli
