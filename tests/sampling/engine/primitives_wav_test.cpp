#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/common/tool_output.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "common/log.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

WavAudio<double> frames_of(std::size_t frames, std::size_t channels,
                           const std::function<double(std::size_t, std::size_t)>& f) {
  WavAudio<double> a;
  a.shape = {frames, channels};
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c) a.data.push_back(f(i, c));
  return a;
}

std::string command_output(const std::string& command) { return qm::test::tool_output(command); }

class WavWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_wav_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path claim(const std::string& name) { return dir_ / reserve_sample_names(dir_, name).at(0); }
  std::vector<std::int16_t> read16(const fs::path& path) {
    return model::read_int_pcm<std::int16_t>(path, {.always_2d = true}).first.data;
  }
  fs::path dir_;
};

TEST(Pcm16, OnGridAudioPassesBitExactly) {
  // Multiples of 1/32768 with both ends of full scale.
  const WavAudio<double> audio = frames_of(1000, 2, [](std::size_t i, std::size_t c) {
    return (static_cast<double>(i) - 500.0) * (c ? 7.0 : -13.0) / 32768.0;
  });
  WavAudio<double> with_ends = audio;
  with_ends.data[0] = 1.0;
  with_ends.data[1] = -1.0;
  const auto out = pcm16_for_write(with_ends, 48000);
  ASSERT_EQ(out.shape, with_ends.shape);
  EXPECT_EQ(out.data[0], 32767);
  EXPECT_EQ(out.data[1], -32768);
  for (std::size_t i = 2; i < out.data.size(); ++i)
    ASSERT_EQ(out.data[i], static_cast<std::int16_t>(with_ends.data[i] * 32768.0)) << i;
}

TEST(Pcm16, NonFiniteSamplesAreReplacedBeforeTheGridCheck) {
  WavAudio<float> audio;
  audio.shape = {6};
  audio.data = {0.5f,
                std::numeric_limits<float>::quiet_NaN(),
                std::numeric_limits<float>::infinity(),
                -std::numeric_limits<float>::infinity(),
                -0.25f,
                0.0f};
  const auto out = pcm16_for_write(audio, 44100);
  EXPECT_EQ(out.data, (std::vector<std::int16_t>{16384, 0, 32767, -32768, -8192, 0}));
}

TEST(Pcm16, OffGridAudioIsDitheredDeterministicallyAndSilenceStays) {
  // Stereo: 100 silent frames, then a tone; frame 300 is silent in the left
  // channel only, and one sample lies off the grid.
  WavAudio<double> audio = frames_of(2000, 2, [](std::size_t i, std::size_t c) {
    if (i < 100) return 0.0;
    if (c == 0 && i >= 300 && i < 400) return 0.0;
    return 0.25 * std::sin(0.01 * static_cast<double>(i) + static_cast<double>(c));
  });
  const auto a = pcm16_for_write(audio, 48000);
  const auto b = pcm16_for_write(audio, 48000);
  EXPECT_EQ(a.data, b.data);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(a.data[i], 0) << i;
  bool dithered_zero = false, differs_from_rounding = false;
  for (std::size_t f = 300; f < 400; ++f) dithered_zero |= a.data[2 * f] != 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const double exact = audio.data[i] * 32768.0;
    ASSERT_LE(std::fabs(a.data[i] - exact), 1.5 + 1e-9) << i;  // one step of dither, half a step of rounding
    differs_from_rounding |= a.data[i] != static_cast<std::int16_t>(std::nearbyint(exact));
  }
  EXPECT_TRUE(dithered_zero);  // a frame silent in one channel only is dithered in both
  EXPECT_TRUE(differs_from_rounding);
  // Another rate is another seed.
  EXPECT_NE(pcm16_for_write(audio, 44100).data, a.data);

  WavAudio<double> mono;
  mono.shape = {1000};
  for (std::size_t i = 0; i < 1000; ++i) mono.data.push_back(i % 3 == 0 ? 0.0 : 0.1 + 1e-7 * static_cast<double>(i));
  const auto m = pcm16_for_write(mono, 48000);
  for (std::size_t i = 0; i < 1000; i += 3) ASSERT_EQ(m.data[i], 0) << i;
}

TEST_F(WavWrite, WritesOverTheClaimWithMetadataThatAnotherReaderSees) {
  const fs::path path = claim("Piano_C4.wav");
  const WavAudio<float> audio = [] {
    WavAudio<float> a;
    a.shape = {4800, 2};
    for (std::size_t i = 0; i < 9600; ++i) a.data.push_back(0.3f * std::sin(0.05f * static_cast<float>(i)));
    return a;
  }();
  const double elapsed = write_and_verify_wav(path, audio, 48000, "PCM_16", 60, 1000, 4000, "loop_forward");
  EXPECT_GE(elapsed, 0.0);
  EXPECT_FALSE(fs::exists(dir_ / "Piano_C4.wav.part"));
  const model::SoundFileInfo info = model::sound_file_info(path);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 4800);
  EXPECT_EQ(info.subtype, "PCM_16");
  const std::optional<Json> smpl = model::read_wav_sampler_metadata(path);
  ASSERT_TRUE(smpl.has_value());
  EXPECT_EQ((*smpl)["pitch_keycenter"], 60);
  EXPECT_EQ((*smpl)["loop_start"], 1000);

  // sndfile-info reads the same format, rate, channels and sampler chunk.
  const std::string report = command_output("sndfile-info '" + path.string() + "' 2>&1");
  EXPECT_NE(report.find("Sample Rate : 48000"), std::string::npos) << report;
  EXPECT_NE(report.find("Channels    : 2"), std::string::npos) << report;
  EXPECT_NE(report.find("Bit Width     : 16"), std::string::npos) << report;
  EXPECT_NE(report.find("smpl"), std::string::npos) << report;
  EXPECT_NE(report.find("Midi Note"), std::string::npos) << report;
}

TEST_F(WavWrite, TheSamplerChunkIsWrittenInTheSamePassAsALaterEmbedWouldPlaceIt) {
  struct Case {
    const char* name;
    std::size_t frames, channels;
    const char* subtype;
    Json note, loop_start, loop_end, loop_mode;
    bool has_loop;
  };
  // Odd sample counts of 24-bit mono end the data chunk on an odd byte; the
  // float file carries libsndfile's PEAK chunk before its data.
  const Case cases[] = {
      {"pcm16_loop", 4800, 2, "PCM_16", 60, 1000, 4000, "loop_forward", true},
      {"pcm24_odd_mono", 333, 1, "PCM_24", 72, nullptr, nullptr, nullptr, false},
      {"pcm24_odd_bidi", 501, 1, "PCM_24", 48, 10, 400, "loop_bidi", true},
      {"float_stereo", 1000, 2, "FLOAT", 69, nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = frames_of(c.frames, c.channels, [](std::size_t i, std::size_t ch) {
      return 0.25 * std::sin(0.01 * static_cast<double>(i) + static_cast<double>(ch));
    });
    const fs::path path = claim(std::string(c.name) + ".wav");
    write_and_verify_wav(path, audio, 48000, c.subtype, c.note, c.loop_start, c.loop_end, c.loop_mode);
    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 12u);
    const std::uint32_t riff = static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8 |
                               static_cast<unsigned char>(bytes[6]) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[7])) << 24;
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(bytes.substr(bytes.size() - (c.has_loop ? 68 : 44), 4), "smpl");
    const std::optional<Json> smpl = model::read_wav_sampler_metadata(path);
    ASSERT_TRUE(smpl.has_value());
    EXPECT_EQ((*smpl)["pitch_keycenter"], c.note);
    if (c.has_loop) {
      EXPECT_EQ((*smpl)["loop_start"], c.loop_start);
    }
    const model::SoundFileInfo info = model::sound_file_info(path);
    EXPECT_EQ(info.frames, static_cast<std::int64_t>(c.frames));
    EXPECT_EQ(info.subtype, c.subtype);
    // Embedding the same metadata again rewrites the file to the same bytes:
    // the chunk, its padding and the RIFF size are what the embed makes.
    model::WavSamplerOptions options;
    options.loop_start = c.loop_start;
    options.loop_end = c.loop_end;
    options.loop_mode = c.loop_mode;
    ASSERT_TRUE(model::embed_wav_sampler_metadata(path, c.note, options));
    EXPECT_EQ(read_file(path), bytes);
  }
  // A root note the chunk cannot hold leaves a plain, complete WAV.
  const fs::path plain = claim("plain.wav");
  write_and_verify_wav(plain, frames_of(100, 1, [](std::size_t, std::size_t) { return 0.1; }), 48000, "PCM_16",
                       "not a note", nullptr, nullptr, nullptr);
  EXPECT_FALSE(model::read_wav_sampler_metadata(plain).has_value());
  EXPECT_EQ(model::sound_file_info(plain).frames, 100);
}

TEST_F(WavWrite, SameTakeGivesIdenticalFiles) {
  WavAudio<double> audio = frames_of(3000, 2, [](std::size_t i, std::size_t c) {
    return 0.2 * std::cos(0.003 * static_cast<double>(i * (c + 1)));
  });
  const fs::path a = claim("a.wav"), b = claim("b.wav");
  write_and_verify_wav(a, audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr);
  write_and_verify_wav(b, audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr);
  EXPECT_EQ(read_file(a), read_file(b));
}

TEST_F(WavWrite, Pcm24ClampsAndFloatKeepsOverFullScale) {
  WavAudio<double> audio;
  audio.shape = {4};
  audio.data = {1.5, -1.5, 0.5, -0.25};
  const fs::path p24 = claim("loud24.wav"), pf = claim("loudf.wav");
  write_and_verify_wav(p24, audio, 44100, "PCM_24", 60, nullptr, nullptr, nullptr);
  write_and_verify_wav(pf, audio, 44100, "FLOAT", 60, nullptr, nullptr, nullptr);
  const auto r24 = model::read_channel_first(p24).audio;
  const auto rf = model::read_channel_first(pf).audio;
  EXPECT_NEAR(r24.at(0, 0), 1.0, 1e-6);
  EXPECT_NEAR(r24.at(0, 1), -1.0, 1e-6);
  EXPECT_NEAR(r24.at(0, 2), 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(rf.at(0, 0), 1.5);
  EXPECT_DOUBLE_EQ(rf.at(0, 3), -0.25);
  EXPECT_EQ(model::sound_file_info(p24).subtype, "PCM_24");
  // Clamped or written as it is, a take gives the bytes of its clamped form.
  WavAudio<double> at_full_scale = audio;
  at_full_scale.data = {1.0, -1.0, 0.5, -0.25};
  const fs::path exact = claim("exact24.wav");
  write_and_verify_wav(exact, at_full_scale, 44100, "PCM_24", 60, nullptr, nullptr, nullptr);
  EXPECT_EQ(read_file(exact), read_file(p24));
}

// A take written from its channel-first rows against the file its
// interleaved copy gives (the copy every take was written from before):
// both integer subtypes, mono and stereo, lengths inside one packing block
// and across blocks (mono 24-bit ending on an odd byte, so the sampler chunk
// follows a pad byte), with and without a loop, and samples past full scale
// among them. A take with a sample that is no number is refused by both,
// its claim with it.
TEST_F(WavWrite, ATakeWrittenFromItsRowsGivesTheFileOfItsInterleavedCopy) {
  struct Case {
    const char* subtype;
    std::size_t channels;
    std::size_t frames;
    bool loop;
  };
  const Case cases[] = {{"PCM_24", 1, 4097, true}, {"PCM_24", 2, 9001, false}, {"PCM_24", 2, 3, false},
                        {"PCM_24", 1, 5, false},   {"PCM_16", 2, 4097, true},  {"PCM_16", 1, 3, false},
                        {"FLOAT", 2, 700, true}};
  int n = 0;
  for (const Case& c : cases) {
    AudioBuffer<float> take(c.channels, c.frames);
    for (std::size_t ch = 0; ch < c.channels; ++ch)
      for (std::size_t f = 0; f < c.frames; ++f)
        take.at(ch, f) = static_cast<float>(1.3 * std::sin(0.01 * static_cast<double>(f * (ch + 1))));
    ASSERT_TRUE(writes_as_its_channels(take));
    const Json loop_start = c.loop ? Json(1) : Json(nullptr);
    const Json loop_end = c.loop ? Json(static_cast<std::int64_t>(c.frames) - 1) : Json(nullptr);
    const Json loop_mode = c.loop ? Json("loop_forward") : Json(nullptr);
    const fs::path rows = claim("rows" + std::to_string(n) + ".wav");
    const fs::path copy = claim("copy" + std::to_string(n) + ".wav");
    ++n;
    write_and_verify_wav(rows, take, 44100, c.subtype, 60, loop_start, loop_end, loop_mode, nullptr);
    const auto [interleaved, channels] = model::prepare_audio_for_wav_write(take, 0);
    ASSERT_EQ(channels, static_cast<int>(c.channels));
    write_and_verify_wav(copy, interleaved, 44100, c.subtype, 60, loop_start, loop_end, loop_mode, nullptr);
    std::string from_rows = read_file(rows), from_copy = read_file(copy);
    if (std::string(c.subtype) == "FLOAT") {
      // The float writer's peak chunk stamps the second it was written.
      const std::size_t peak = from_copy.find("PEAK");
      ASSERT_LT(peak, 100u);
      from_rows.replace(peak + 12, 4, 4, '\0');
      from_copy.replace(peak + 12, 4, 4, '\0');
    }
    EXPECT_EQ(from_rows, from_copy) << c.subtype << " " << c.channels << "x" << c.frames;
    EXPECT_EQ(model::sound_file_info(rows).frames, static_cast<std::int64_t>(c.frames));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
      AudioBuffer<float> spoiled = take;
      spoiled.at(c.channels - 1, 2) = bad;
      const auto [spoiled_interleaved, spoiled_channels] = model::prepare_audio_for_wav_write(spoiled, 0);
      const fs::path from_take = claim("spoiled_rows" + std::to_string(n) + ".wav");
      const fs::path from_interleaved = claim("spoiled_copy" + std::to_string(n) + ".wav");
      EXPECT_THROW(write_and_verify_wav(from_take, spoiled, 44100, c.subtype, 60, loop_start, loop_end, loop_mode,
                                        nullptr),
                   ValueError);
      EXPECT_THROW(write_and_verify_wav(from_interleaved, spoiled_interleaved, 44100, c.subtype, 60, loop_start,
                                        loop_end, loop_mode, nullptr),
                   ValueError);
      EXPECT_FALSE(fs::exists(from_take));
      EXPECT_FALSE(fs::exists(from_interleaved));
    }
  }
  // Anything the interleaving would read another way is refused, and its
  // claim goes with it.
  for (const AudioBuffer<float>& odd : {AudioBuffer<float>(3, 100), AudioBuffer<float>(2, 2)}) {
    EXPECT_FALSE(writes_as_its_channels(odd));
    const fs::path claimed = claim("odd.wav");
    EXPECT_THROW(write_and_verify_wav(claimed, odd, 44100, "PCM_24", 60, nullptr, nullptr, nullptr, nullptr),
                 ValueError);
    EXPECT_FALSE(fs::exists(claimed));
  }
}

TEST_F(WavWrite, FailuresLeaveNoFileBehind) {
  WavAudio<double> audio = frames_of(100, 1, [](std::size_t, std::size_t) { return 0.1; });
  // A folder that does not exist.
  EXPECT_THROW(write_and_verify_wav(dir_ / "missing" / "t.wav", audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr),
               OSError);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // An unknown subtype removes the claim it was to fill.
  const fs::path claimed = claim("bad.wav");
  EXPECT_THROW(write_and_verify_wav(claimed, audio, 44100, "PCM_99", 60, nullptr, nullptr, nullptr), ValueError);
  EXPECT_FALSE(fs::exists(claimed));
  // A shape the writer cannot take.
  const fs::path cube_claim = claim("cube.wav");
  WavAudio<double> cube;
  cube.shape = {2, 2, 2};
  cube.data.assign(8, 0.0);
  EXPECT_THROW(write_and_verify_wav(cube_claim, cube, 44100, "FLOAT", 60, nullptr, nullptr, nullptr), ValueError);
  EXPECT_FALSE(fs::exists(cube_claim));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(WavWrite, ASyncGroupNamesEveryTakeFromSeveralWritersOnlyWhenItsFileIsComplete) {
  const WavAudio<double> audio = frames_of(2000, 2, [](std::size_t i, std::size_t c) {
    return 0.25 * std::sin(0.01 * static_cast<double>(i + c));
  });
  std::vector<fs::path> claims;
  for (int i = 0; i < 40; ++i) claims.push_back(claim("T" + std::to_string(i) + ".wav"));
  {
    TakeSyncGroup durable;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        for (std::size_t i = static_cast<std::size_t>(w); i < claims.size(); i += 2)
          (void)write_and_verify_wav(claims[i], audio, 44100, "PCM_24", 60, nullptr, nullptr, nullptr, &durable);
      });
    // Meanwhile a name holds either its empty claim or the whole take.
    for (int look = 0; look < 200; ++look) {
      for (const fs::path& c : claims) {
        std::error_code ec;
        const auto size = fs::file_size(c, ec);
        if (!ec && size != 0) {
          ASSERT_EQ(model::sound_file_info(c).frames, 2000) << c;
        }
      }
    }
    for (auto& t : writers) t.join();
    EXPECT_TRUE(durable.finish().empty());
  }
  for (const fs::path& c : claims) EXPECT_EQ(model::sound_file_info(c).frames, 2000) << c;
  // No part file and no claim marker is left.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++entries;
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
  EXPECT_EQ(entries, claims.size());
}

TEST_F(WavWrite, ATakeTheGroupCannotNameIsReportedAndItsRegionDropped) {
  const WavAudio<double> audio = frames_of(500, 1, [](std::size_t, std::size_t) { return 0.2; });
  const fs::path good = claim("Good.wav");
  // Something else took the second name before the rename: a folder.
  const fs::path blocked = dir_ / "Blocked.wav";
  fs::create_directories(blocked / "inside");
  std::vector<TakeSyncGroup::Lost> lost;
  {
    TakeSyncGroup durable;
    (void)write_and_verify_wav(good, audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr, &durable);
    (void)write_and_verify_wav(blocked, audio, 44100, "PCM_16", 62, nullptr, nullptr, nullptr, &durable);
    lost = durable.finish();
    EXPECT_TRUE(durable.finish().empty());  // reported once
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].target, blocked);
  EXPECT_FALSE(lost[0].error.empty());
  EXPECT_FALSE(fs::exists(dir_ / "Blocked.wav.part"));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  std::vector<Json> regions = {Json{{"sample", "Samples/Good.wav"}}, Json{{"sample", "Samples/Blocked.wav"}}};
  std::vector<Json> failed;
  drop_lost_takes(lost, regions, failed);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0]["sample"], "Samples/Good.wav");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["label"], "Blocked.wav");
  EXPECT_EQ(failed[0]["error"], lost[0].error);
  EXPECT_EQ(model::sound_file_info(good).frames, 500);
}

// In a folder of the run's own the takes are written under their names and
// only synced: one whose sync fails is removed and reported, the others stay.
// A pipe's descriptor stands in for a file the disk will not sync (the sync
// finds another file than the one handed over under its name).
TEST_F(WavWrite, AnInPlaceTakeThatCannotBeSyncedIsRemovedAndReported) {
  const WavAudio<double> audio = frames_of(500, 1, [](std::size_t, std::size_t) { return 0.2; });
  const fs::path good = dir_ / "Good.wav";
  const fs::path unsynced = dir_ / "Unsynced.wav";
  std::ofstream(unsynced, std::ios::binary) << "RIFF";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::vector<TakeSyncGroup::Lost> lost;
  {
    TakeSyncGroup durable(true);
    ASSERT_TRUE(durable.in_place());
    (void)write_and_verify_wav(good, audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr, &durable);
    durable.add(unsynced, unsynced, pipe_fds[1]);  // the group closes it
    lost = durable.finish();
  }
  ::close(pipe_fds[0]);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].target, unsynced);
  EXPECT_NE(lost[0].error.find("could not sync the take"), std::string::npos) << lost[0].error;
  EXPECT_FALSE(fs::exists(unsynced));
  EXPECT_EQ(model::sound_file_info(good).frames, 500);
  EXPECT_FALSE(fs::exists(dir_ / "Good.wav.part"));
}

// A run's takes wait in place for a sync that comes only once someone asks;
// they hold no descriptor meanwhile. Held open, a run of more than about 60
// takes grew the process's descriptor table in the middle of the run, and
// the open() that grew it, among the process's other threads, waited tens of
// milliseconds for the machine's CPUs; a long enough run would run out of
// descriptors. The takes are still synced and kept, and one whose name holds
// another file by the time of its sync is not taken for it: it is lost.
TEST_F(WavWrite, TakesWaitingInPlaceForTheirSyncHoldNoDescriptor) {
  const WavAudio<double> audio = frames_of(300, 1, [](std::size_t, std::size_t) { return 0.2; });
  auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::vector<TakeSyncGroup::Lost> lost;
  const fs::path swapped = dir_ / "Swapped.wav";
  {
    TakeSyncGroup durable(true);
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 150; ++i) {
      const fs::path take = dir_ / ("T" + std::to_string(i) + ".wav");
      (void)write_and_verify_wav(take, audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr, &durable);
    }
    (void)write_and_verify_wav(swapped, audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr, &durable);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(durable.pending().size(), 151u);  // none synced yet
    // Another file under the last take's name (made while the take's file
    // still is, so it is another inode).
    std::ofstream(dir_ / "Other.wav", std::ios::binary) << "RIFF";
    fs::rename(dir_ / "Other.wav", swapped);
    lost = durable.wait_for(durable.pending());
    EXPECT_TRUE(durable.finish().empty());
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].target, swapped);
  EXPECT_NE(lost[0].error.find("could not sync the take"), std::string::npos) << lost[0].error;
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(model::sound_file_info(dir_ / ("T" + std::to_string(i) + ".wav")).frames, 300) << i;
}

// One group kept for several runs: waiting for a run's takes syncs those
// takes alone (not the later ones, which a run still rendering is creating
// files beside) and returns those of them that were lost, and none of a
// later run's, which its own wait returns. Pipes stand in for files the disk
// will not sync.
TEST_F(WavWrite, WaitingForARunsTakesReturnsOnlyThatRunsLostTakes) {
  const WavAudio<double> audio = frames_of(500, 1, [](std::size_t, std::size_t) { return 0.2; });
  std::vector<int> read_ends;
  auto unsyncable = [&](TakeSyncGroup& group, const fs::path& target) {
    std::ofstream(target, std::ios::binary) << "RIFF";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_ends.push_back(fds[0]);
    group.add(target, target, fds[1]);  // the group closes it
  };
  auto names = [](const std::vector<TakeSyncGroup::Lost>& lost) {
    std::set<std::string> out;
    for (const auto& l : lost) out.insert(l.target.filename().string());
    return out;
  };
  {
    TakeSyncGroup durable(true);
    (void)write_and_verify_wav(dir_ / "A1.wav", audio, 44100, "PCM_16", 60, nullptr, nullptr, nullptr, &durable);
    unsyncable(durable, dir_ / "Early.wav");
    // A wait for an earlier take syncs that one: the take handed over after
    // it is still waiting, so not lost yet.
    EXPECT_TRUE(durable.wait_for({dir_ / "A1.wav"}).empty());
    EXPECT_TRUE(fs::exists(dir_ / "Early.wav"));
    unsyncable(durable, dir_ / "Late.wav");
    const std::vector<fs::path> first_run = durable.pending();

    (void)write_and_verify_wav(dir_ / "B1.wav", audio, 44100, "PCM_16", 62, nullptr, nullptr, nullptr, &durable);
    unsyncable(durable, dir_ / "Second.wav");
    const std::vector<fs::path> second_run = durable.pending();

    EXPECT_EQ(names(durable.wait_for(first_run)), (std::set<std::string>{"Early.wav", "Late.wav"}));
    EXPECT_TRUE(durable.wait_for(first_run).empty());  // returned once
    EXPECT_EQ(names(durable.wait_for(second_run)), std::set<std::string>{"Second.wav"});
    // Every take of both runs is accounted for: nothing is pending any more.
    EXPECT_TRUE(durable.pending().empty());
    EXPECT_TRUE(durable.finish().empty());
  }
  for (int fd : read_ends) ::close(fd);
  EXPECT_EQ(model::sound_file_info(dir_ / "A1.wav").frames, 500);
  EXPECT_EQ(model::sound_file_info(dir_ / "B1.wav").frames, 500);
  for (const char* gone : {"Early.wav", "Late.wav", "Second.wav"}) EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
}

// A take handed to the group and given up afterwards leaves nothing under
// its name, its temporary or its claim marker, wherever the group had got
// with it: withdrawn at once (mostly still queued or being committed), or
// once it holds its name. The others are named as ever, and a withdrawn take
// is not reported lost. Two writers give the group takes to commit while
// others are withdrawn.
TEST_F(WavWrite, AWithdrawnTakeLeavesNothingWhereverTheGroupHadGotWithIt) {
  const WavAudio<double> audio = frames_of(3000, 2, [](std::size_t i, std::size_t c) {
    return 0.2 * std::sin(0.02 * static_cast<double>(i + c));
  });
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<fs::path> names;
    for (int i = 0; i < 48; ++i) {
      const std::string name = "T" + std::to_string(i) + ".wav";
      names.push_back(in_place ? dir_ / name : claim(name));
    }
    auto withdrawn = [](std::size_t i) { return i % 3 != 0; };
    auto named = [](const fs::path& p) {
      std::error_code ec;
      return fs::file_size(p, ec) > 0 && !ec;
    };
    std::vector<TakeSyncGroup::Lost> lost;
    {
      TakeSyncGroup durable(in_place);
      std::vector<std::thread> writers;
      for (std::size_t w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
          for (std::size_t i = w; i < names.size(); i += 2) {
            (void)write_and_verify_wav(names[i], audio, 44100, "PCM_24", 60, nullptr, nullptr, nullptr, &durable);
            if (!withdrawn(i)) continue;
            // Every fourth withdrawn take waits until it holds its name.
            if (i % 4 == 1)
              for (int look = 0; look < 20000 && !named(names[i]); ++look)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            EXPECT_TRUE(durable.withdraw(names[i])) << names[i];
            EXPECT_FALSE(durable.withdraw(names[i])) << "twice: " << names[i];
          }
        });
      for (auto& t : writers) t.join();
      lost = durable.finish();
    }
    EXPECT_TRUE(lost.empty());
    std::set<std::string> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (withdrawn(i)) continue;
      expected.insert(names[i].filename().string());
      EXPECT_EQ(model::sound_file_info(names[i]).frames, 3000) << names[i];
    }
    // Nothing else: no withdrawn take, no part file, no claim marker.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, expected);
  }
}

// A take the group never got is not the group's to remove: the caller's
// claim stays for the caller to discard.
TEST_F(WavWrite, WithdrawingATakeTheGroupNeverGotTouchesNothing) {
  const fs::path claimed = claim("Never.wav");
  TakeSyncGroup durable;
  EXPECT_FALSE(durable.withdraw(claimed));
  EXPECT_TRUE(fs::exists(claimed));
  EXPECT_TRUE(fs::exists(claim_marker_path(claimed)));
  EXPECT_TRUE(durable.finish().empty());
}

TEST(WriteQueue, DrainCollectsTheOldestAndAccounts) {
  PendingWrites pending;
  auto ready = [](Json info, double elapsed) {
    std::promise<WriteOutcome> p;
    p.set_value({std::move(info), elapsed});
    return p.get_future();
  };
  pending.push_back({ready(Json{{"id", "first"}}, 0.0379), "C4", "on"});
  pending.push_back({ready(Json{{"id", "second"}}, 0.5), "C4", "rel"});
  Json prof = {{"write_time", 0.0}, {"samples_written", 0}};
  std::vector<std::string> logged;
  std::vector<Json> infos;
  // The write's time is per-take detail: logged at the debug level only.
  set_log_detail(true);
  drain_one_pending_write(
      pending, prof, [&](const std::string& m) { logged.push_back(m); }, infos);
  set_log_detail(false);
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["id"], "first");
  EXPECT_DOUBLE_EQ(prof["write_time"].get<double>(), 0.0379);
  EXPECT_EQ(prof["samples_written"], 1);
  EXPECT_EQ(logged, std::vector<std::string>{"write wav ms 37 note=C4 portion=on"});

  // A failed write raises here; its entry is gone and nothing was counted.
  std::promise<WriteOutcome> failing;
  failing.set_exception(std::make_exception_ptr(RuntimeError("WAV was not created or is empty: x.wav")));
  pending.push_front({failing.get_future(), "D4", "on"});
  EXPECT_THROW(drain_one_pending_write(
                   pending, prof, [&](const std::string& m) { logged.push_back(m); }, infos),
               RuntimeError);
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(infos.size(), 1u);
  EXPECT_EQ(prof["samples_written"], 1);
  EXPECT_EQ(logged.size(), 1u);

  // At the default level the write is counted but not logged.
  drain_one_pending_write(
      pending, prof, [&](const std::string& m) { logged.push_back(m); }, infos);
  EXPECT_EQ(infos.size(), 2u);
  EXPECT_EQ(logged.size(), 1u) << logged.back();
}

TEST(WriteQueue, PoolRunsAtMostTwoWritesAndKeepsQueueOrder) {
  std::atomic<int> running{0}, most{0};
  PendingWrites pending;
  {
    WriterPool pool;
    for (int i = 0; i < 6; ++i) {
      pending.push_back({pool.submit([&, i] {
                           const int now = ++running;
                           int seen = most.load();
                           while (now > seen && !most.compare_exchange_weak(seen, now)) {
                           }
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           --running;
                           return WriteOutcome{Json{{"n", i}}, 0.001};
                         }),
                         "N" + std::to_string(i), "on"});
    }
    Json prof = Json::object();
    std::vector<Json> infos;
    while (!pending.empty())
      drain_one_pending_write(
          pending, prof, [](const std::string&) {}, infos);
    ASSERT_EQ(infos.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(infos[static_cast<std::size_t>(i)]["n"], i);
    EXPECT_EQ(prof["samples_written"], 6);
  }
  EXPECT_EQ(most.load(), WRITE_QUEUE_DEPTH);
}

// The takes of a run whose files went while it ran are dropped, each told
// as a failed job in the regions' order; the others stay as they were, in
// theirs. Enough regions that the files are looked at on several threads.
TEST_F(WavWrite, TakesWhoseFilesAreGoneAreDroppedInOrder) {
  enum class Kind { Whole, Missing, HeaderOnly, Folder, NoPath, PathOnly };
  std::vector<Json> regions;
  std::vector<std::string> kept_names;
  std::vector<std::string> dropped_labels;
  for (int i = 0; i < 200; ++i) {
    const Kind kind = i % 7 == 3    ? Kind::Missing
                      : i % 11 == 5 ? Kind::HeaderOnly
                      : i == 17     ? Kind::Folder
                      : i == 40     ? Kind::NoPath
                      : i == 41     ? Kind::PathOnly
                                    : Kind::Whole;
    const std::string name = "take" + std::to_string(i) + ".wav";
    const fs::path file = dir_ / name;
    if (kind == Kind::Whole || kind == Kind::PathOnly) std::ofstream(file) << std::string(100, 'x');
    if (kind == Kind::HeaderOnly) std::ofstream(file) << std::string(44, 'x');
    if (kind == Kind::Folder) fs::create_directories(file / "inside");
    Json region{{"name", name}, {"pitch_keycenter", i}, {"capture_velocity", 100}};
    if (kind == Kind::PathOnly) region["path"] = file.string();
    else if (kind != Kind::NoPath) region["absolute_path"] = file.string();
    const bool stays = kind == Kind::Whole || kind == Kind::NoPath || kind == Kind::PathOnly;
    (stays ? kept_names : dropped_labels).push_back(name);
    regions.push_back(std::move(region));
  }
  std::vector<Json> failed{Json{{"label", "earlier"}}};
  EXPECT_EQ(drop_takes_not_on_disk(regions, failed), dropped_labels.size());
  std::vector<std::string> names;
  for (const Json& r : regions) names.push_back(r["name"]);
  EXPECT_EQ(names, kept_names);
  ASSERT_EQ(failed.size(), dropped_labels.size() + 1);
  EXPECT_EQ(failed[0]["label"], "earlier");
  for (std::size_t k = 0; k < dropped_labels.size(); ++k) {
    const Json& f = failed[k + 1];
    EXPECT_EQ(f["label"], dropped_labels[k]);
    EXPECT_EQ(f["velocity"], 100);
    EXPECT_EQ(f["error"], "the take was written but its file " + quoted((dir_ / dropped_labels[k]).string()) +
                              " is no longer on disk (its folder was removed or changed during the run)");
  }
}

}  // namespace
}  // namespace qm::sampling
