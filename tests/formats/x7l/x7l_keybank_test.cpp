// The writer's sample side: sox- and libsndfile-made files read as 16-bit
// channels, and key-bank records read back through the reader.
#include <sndfile.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"

namespace qm::formats::x7l {
namespace {

using scratch::ScratchDir;
namespace fs = std::filesystem;

// Every channel as libsndfile's own 16-bit reading gives it.
std::vector<std::vector<std::int16_t>> sndfile_shorts(const fs::path& path) {
  // libsndfile wants the info struct zeroed before a file is opened for reading, and fills in the
  // rate, channel count and frames itself.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr);
  // The frame count is per channel, so the interleaved buffer needs frames times channels shorts;
  // the read below is likewise counted in frames, not in single samples.
  std::vector<short> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, all.data(), info.frames);
  sf_close(f);
  std::vector<std::vector<std::int16_t>> out(static_cast<std::size_t>(info.channels));
  for (sf_count_t i = 0; i < info.frames; ++i) {
    // Frames lie interleaved, so channel c of frame i sits at i * channels + c. In a stereo file,
    // frame 3 of the second channel is at index 7.
    for (int c = 0; c < info.channels; ++c) out[c].push_back(all[static_cast<std::size_t>(i * info.channels + c)]);
  }
  return out;
}

// Decodes a channel blob as little-endian 16-bit samples, independent of the host's byte order. An
// odd last byte would be dropped by the halving, so callers that care about the length compare the
// blob size or the whole sample list.
std::vector<std::int16_t> samples_of(const std::string& blob) {
  std::vector<std::int16_t> out(blob.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended and
    // overwriting the other half. The bytes FE FF give 0xFFFE, which becomes -2.
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(blob[2 * i]) |
                                       (static_cast<unsigned char>(blob[2 * i + 1]) << 8));
  }
  return out;
}

// A float WAV of the given channel-first samples, written as they are.
void write_float_wav(const fs::path& path, const std::vector<std::vector<double>>& rows, int rate = 44100) {
  SF_INFO info{};
  info.samplerate = rate;
  // One row is one channel. There must be at least one row, and each must be as long as the first,
  // because the first row's length sets the frame count for the whole file.
  info.channels = static_cast<int>(rows.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<double> inter;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    // Takes one sample from each row in turn, which turns channel-first rows into the interleaved
    // order libsndfile writes.
    for (const auto& r : rows) inter.push_back(r[i]);
  }
  // The doubles are stored as floats, and a float file can hold values beyond 1.0, which is how
  // the test for overly loud input gets its material.
  sf_writef_double(f, inter.data(), static_cast<sf_count_t>(rows[0].size()));
  sf_close(f);
}

// The step is 0.05 radians, about 126 samples to a cycle, so a few thousand samples cover many
// cycles and at least one lands very close to the requested peak.
std::vector<double> sine(std::size_t n, double peak) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = peak * std::sin(0.05 * static_cast<double>(i));
  return out;
}

// Holds the plan to what the full read of the same file reported, so a caller may rely on the plan
// for sizes and conversion before any samples are read. The dither and the gain are not compared
// here.
void expect_plan_matches(const std::string& path, const ChannelData& data) {
  const ChannelPlan plan = plan_wav_channels(path);
  EXPECT_EQ(plan.channels, data.channels);
  EXPECT_EQ(plan.sample_rate, data.sample_rate);
  EXPECT_EQ(plan.frames, data.frames);
  EXPECT_EQ(plan.source_subtype, data.source_subtype);
  EXPECT_EQ(plan.converted_to_16bit, data.converted_to_16bit);
}

// Sources of 16 bits or fewer must arrive sample for sample as libsndfile reads them. The 8-bit
// case shows that widening does not count as a conversion: the flag stays false and no dither is
// reported.
TEST(X7LWavChannels, IntegerFilesAreReadExactlyChannelByChannel) {
  const ScratchDir dir("x7l-wav");
  struct Case {
    std::string options;
    int rate;
    std::string subtype;
  };
  for (const Case& c :
       {Case{"-b 16 -c 1", 44100, "PCM_16"}, Case{"-b 16 -c 2", 48000, "PCM_16"}, Case{"-b 8 -c 1", 44100, "PCM_U8"}}) {
    SCOPED_TRACE(c.options);
    const fs::path p = dir / "tone.wav";
    scratch::make_tone(p, 1000, c.options, c.rate);
    const ChannelData data = read_wav_channels(p.string());
    const auto expected = sndfile_shorts(p);
    // Fatal on a mismatch, because the loop below indexes the blobs by the expected channel count.
    ASSERT_EQ(data.blobs.size(), expected.size());
    for (std::size_t ch = 0; ch < expected.size(); ++ch) {
      // 1000 frames at two bytes each make 2000 bytes, for the 8-bit source too, since its samples
      // are widened before they are stored.
      EXPECT_EQ(data.blobs[ch].size(), 2000u);
      EXPECT_EQ(samples_of(data.blobs[ch]), expected[ch]);
    }
    EXPECT_EQ(data.frames, 1000);
    EXPECT_EQ(data.sample_rate, c.rate);
    EXPECT_EQ(data.source_subtype, c.subtype);
    EXPECT_FALSE(data.converted_to_16bit);
    EXPECT_FALSE(data.dither.has_value());
    expect_plan_matches(p.string(), data);
  }
}

// Material wider than 16 bits must give the same samples as calling the model's reduction
// directly, so the reader may not add a rounding or dither step of its own.
TEST(X7LWavChannels, WiderFilesGoThroughTheReduction) {
  const ScratchDir dir("x7l-wav");
  const fs::path p = dir / "tone24.wav";
  scratch::make_tone(p, 3000, "-b 24 -c 2", 48000);
  // The last two arguments must match those given to the direct reduction below, as must the 48000
  // rate; otherwise the two results need not be comparable.
  const ChannelData data = read_wav_channels(p.string(), 12, 5);
  EXPECT_EQ(data.source_subtype, "PCM_24");
  EXPECT_TRUE(data.converted_to_16bit);
  const model::ChannelFirstRead read = model::read_channel_first(p);
  const model::Int16Result direct = model::reduce_to_int16(read.audio, 48000.0, 12, 5);
  ASSERT_EQ(data.blobs.size(), 2u);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    // The reduction returns one flat list with the channels one after the other, so channel 1 of
    // this 3000-frame file is the range from 3000 up to, but not including, 6000.
    const std::vector<std::int16_t> want(direct.data.begin() + static_cast<std::ptrdiff_t>(ch * 3000),
                                         direct.data.begin() + static_cast<std::ptrdiff_t>((ch + 1) * 3000));
    EXPECT_EQ(samples_of(data.blobs[ch]), want);
  }
  // The report's dither entry need not be a string. Any other kind of value is taken as no dither,
  // which the reader expresses as an empty optional.
  EXPECT_EQ(data.dither, direct.report["dither"].is_string() ? std::optional(direct.report["dither"].get<std::string>())
                                                             : std::nullopt);
  // The same file always gives the same bytes.
  EXPECT_EQ(read_wav_channels(p.string(), 12, 5).blobs, data.blobs);
  expect_plan_matches(p.string(), data);
}

TEST(X7LWavChannels, FloatFilesAreScaledOnlyPastFullScale) {
  const ScratchDir dir("x7l-wav");
  const fs::path loud = dir / "loud.wav";
  // A peak of 2.0 is twice full scale, so the gain that brings it back is one half: 20 *
  // log10(0.5) is about -6.02 dB, the figure expected below.
  write_float_wav(loud, {sine(2000, 2.0)});
  const ChannelData data = read_wav_channels(loud.string());
  EXPECT_EQ(data.source_subtype, "FLOAT");
  EXPECT_TRUE(data.converted_to_16bit);
  int peak = 0;
  // The sample is widened to int before its absolute value is taken, since 32768, the magnitude of
  // the lowest 16-bit value, does not fit in 16 bits.
  for (const std::int16_t s : samples_of(data.blobs.at(0))) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GE(peak, 32700);  // near full scale: neither clipped nor halved twice
  EXPECT_NEAR(data.lowered_db, -6.02, 0.01) << "the gain is kept for the answer to name";

  const fs::path unit = dir / "unit.wav";
  std::vector<double> row = sine(2000, 0.9);
  // One sample sits exactly at full scale while the sine stays below 0.9. This is the boundary
  // case: 1.0 itself must not trigger any lowering, only values past it.
  row[10] = 1.0;
  write_float_wav(unit, {row});
  const ChannelData kept = read_wav_channels(unit.string());
  EXPECT_EQ(kept.lowered_db, 0.0);
  const model::ChannelFirstRead read = model::read_channel_first(unit);
  // With a single channel the flat result is the whole blob, so no slicing is needed. The read
  // above passed no extra arguments, and its defaults must act like the two zeros given here.
  EXPECT_EQ(samples_of(kept.blobs.at(0)), model::reduce_to_int16(read.audio, 44100.0, 0, 0).data);
}

TEST(X7LWavChannels, FilesWithoutFramesAreRefused) {
  const ScratchDir dir("x7l-wav");
  // Covers both routes through the reader, 16-bit samples taken as they are and 24-bit samples
  // that need reducing, so that neither accepts an empty file.
  for (const int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24}) {
    const fs::path p = dir / "empty.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | subtype;
    // Opening for writing and closing again without writing leaves a valid WAV header with zero
    // frames.
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    // The read and the plan each get their own try block, because a throw from the first would
    // otherwise keep the second from being run.
    for (int step = 0; step < 2; ++step) {
      try {
        if (step == 0) (void)read_wav_channels(p.string());
        if (step == 1) (void)plan_wav_channels(p.string());
        ADD_FAILURE() << "no refusal";
      } catch (const X7LExportError& e) {
        // This message carries the full path, unlike the key-bank errors further down, which give
        // only the last part of it.
        EXPECT_EQ(std::string(e.what()), p.string() + " contains no audio");
      }
    }
  }
}

// ---- key-bank records --------------------------------------------------------

qm::Json read_back(const std::string& record) { return parse_keybank(record, 1); }

// One row of the table: a region as JSON text, the sample's length in frames and the record fields
// to compare. Fields that are not listed are not checked, but the loop flag always is; it defaults
// to false, so a row must say so when a requested loop is expected to be dropped.
struct KeyBankCase {
  const char* label;
  const char* region;
  std::int64_t frames;
  std::vector<std::pair<const char*, qm::Json>> fields;
  bool loop_dropped = false;
};

TEST(X7LKeyBank, FieldsFollowTheRegion) {
  // Levels follow 127 * 10^(dB/20), rounded: -6 dB gives 63.65, stored as 64. Pan runs from 1 to
  // 127 around 64. A semitone has 64 fine steps of 1.5625 cents, so -1.3 becomes -1 and -19 steps,
  // or -29.6875 cents. Loop ends are inclusive and held to the last frame, while sampleEnd is
  // exclusive, so 1000 reads back as 999. A loop starting on or past the last frame is dropped and
  // flagged; one whose end is not above its start is turned off without the flag.
  const std::vector<KeyBankCase> cases = {
      {"defaults",
       R"({})",
       4000,
       {{"key_low", 0},
        {"key_high", 127},
        {"velocity_low", 1},
        {"velocity_high", 127},
        {"root_key", 60},
        {"level", 127},
        {"pan", 64},
        {"coarse_tune_semitones", 0},
        {"fine_tune_cents", 0.0},
        {"channels", 1},
        {"wave_format", 5},
        {"loop_mode", 1},
        {"play_start", 0},
        {"loop_start", 0},
        {"loop_end", 3999},
        {"sample_rate", 44100},
        {"sample_number", 7},
        {"sample_count", 4000}}},
      {"null lokey beats low_key", R"({"lokey": null, "low_key": 36})", 4000, {{"key_low", 0}}},
      {"low_key alone", R"({"low_key": 36, "root_key": 50})", 4000, {{"key_low", 36}, {"root_key", 50}}},
      {"swapped ranges",
       R"({"lokey": 60, "hikey": 40, "lovel": 100, "hivel": 20})",
       4000,
       {{"key_low", 40}, {"key_high", 60}, {"velocity_low", 20}, {"velocity_high", 100}}},
      {"volume -96", R"({"volume": -96})", 4000, {{"level", 0}}},
      {"volume -95.9", R"({"volume": -95.9})", 4000, {{"level", 0}}},
      {"volume -6", R"({"volume": -6})", 4000, {{"level", 64}}},
      {"volume -3", R"({"volume": "-3"})", 4000, {{"level", 90}}},
      {"volume +3", R"({"volume": 3})", 4000, {{"level", 127}}},
      {"volume huge", R"({"volume": 1e300})", 4000, {{"level", 127}}},
      {"volume unreadable", R"({"volume": "loud"})", 4000, {{"level", 127}}},
      {"pan 1 is one percent", R"({"pan": 1})", 4000, {{"pan", 65}}},
      {"pan -1", R"({"pan": -1})", 4000, {{"pan", 63}}},
      {"pan 0.5", R"({"pan": 0.5})", 4000, {{"pan", 64}}},
      {"pan -100", R"({"pan": -100})", 4000, {{"pan", 1}}},
      {"pan 25", R"({"pan": 25})", 4000, {{"pan", 80}}},
      {"pan 100", R"({"pan": 100})", 4000, {{"pan", 127}}},
      {"tune 1.5", R"({"tune": 1.5})", 4000, {{"coarse_tune_semitones", 1}, {"fine_tune_cents", 50.0}}},
      {"tune -1.3", R"({"tune": -1.3})", 4000, {{"coarse_tune_semitones", -1}, {"fine_tune_cents", -29.6875}}},
      {"tune -0.5", R"({"tune": -0.5})", 4000, {{"coarse_tune_semitones", 0}, {"fine_tune_cents", -50.0}}},
      {"tune -2.25", R"({"tune": -2.25})", 4000, {{"coarse_tune_semitones", -2}, {"fine_tune_cents", -25.0}}},
      // 99.9 cents lie nearer the next semitone than the fine field's top.
      {"tune 0.999", R"({"tune": 0.999})", 4000, {{"coarse_tune_semitones", 1}, {"fine_tune_cents", 0.0}}},
      {"tune 0.98", R"({"tune": 0.98})", 4000, {{"coarse_tune_semitones", 0}, {"fine_tune_cents", 98.4375}}},
      {"tune -0.999", R"({"tune": -0.999})", 4000, {{"coarse_tune_semitones", -1}, {"fine_tune_cents", 0.0}}},
      {"coarse and fine",
       R"({"coarse_tune": 2, "fine_tune": 25})",
       4000,
       {{"coarse_tune_semitones", 2}, {"fine_tune_cents", 25.0}}},
      {"loop held to the last frame",
       R"({"loop_mode": "loop_forward", "loop_start": 37, "loop_end": 5000})",
       4000,
       {{"loop_mode", 0}, {"loop_start", 37}, {"loop_end", 3999}}},
      {"loop past the end",
       R"({"loop_mode": "loop_forward", "loop_start": 4500, "loop_end": 5000})",
       4000,
       {{"loop_mode", 1}, {"loop_start", 0}, {"loop_end", 3999}},
       true},
      {"loop from the last frame",
       R"({"loop_mode": "loop_forward", "loop_start": 3999, "loop_end": 5000})",
       4000,
       {{"loop_mode", 1}, {"loop_start", 0}, {"loop_end", 3999}},
       true},
      {"loop end not above start",
       R"({"loop_mode": "loop_forward", "loop_start": 50, "loop_end": 50})",
       4000,
       {{"loop_mode", 1}, {"loop_end", 3999}}},
      {"LOOP_OFF", R"({"loop_mode": "LOOP_OFF", "loop_start": 10, "loop_end": 50})", 4000, {{"loop_mode", 1}}},
      {"spaced loop_off", R"({"loop_mode": " loop_off", "loop_start": 10, "loop_end": 50})", 4000, {{"loop_mode", 1}}},
      {"no_loop", R"({"loop_mode": "no_loop", "loop_start": 10, "loop_end": 50})", 4000, {{"loop_mode", 1}}},
      {"negative loop start",
       R"({"loop_mode": "loop_forward", "loop_start": -5, "loop_end": 50})",
       4000,
       {{"loop_mode", 0}, {"loop_start", 0}, {"loop_end", 50}}},
      {"trimmed one-shot",
       R"({"sampleStart": 100, "sampleEnd": 1000})",
       4000,
       {{"play_start", 100}, {"loop_end", 999}, {"loop_start", 0}}},
      {"offset", R"({"offset": 500})", 4000, {{"play_start", 500}}},
      {"trim start beats offset", R"({"offset": 500, "sampleStart": 200})", 4000, {{"play_start", 200}}},
      {"baked trim", R"({"offset": 500, "sampleStart": 200, "fxBaked": true})", 4000, {{"play_start", 0}}},
      {"offset past the end", R"({"offset": 10000})", 4000, {{"play_start", 3999}}},
      {"one frame", R"({})", 1, {{"play_start", 0}, {"loop_end", 0}, {"sample_count", 1}}},
  };
  for (const KeyBankCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Reset for every row, so a flag raised by an earlier region cannot leak into the next one.
    bool dropped = false;
    const std::string record = build_keybank(qm::Json::parse(c.region), 1, 44100, c.frames, 7, &dropped);
    // The size must hold before the record is parsed, since the fields are found by fixed offsets.
    ASSERT_EQ(record.size(), KEYBANK_SIZE);
    const qm::Json kb = read_back(record);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(kb[name], value) << name;
    EXPECT_EQ(dropped, c.loop_dropped);
  }
}

// Checks the raw bytes instead of the parsed fields, so that a mistake shared by the writer and
// the reader cannot cancel itself out.
TEST(X7LKeyBank, LayoutBytes) {
  const std::string r = build_keybank(
      qm::Json::parse(R"({"loop_mode": "loop_forward", "loop_start": 37, "loop_end": 5000, "tune": 0.999})"), 12, 48000,
      4000, 3);
  // 63.94 fine steps round to 64, a whole semitone.
  EXPECT_EQ(static_cast<unsigned char>(r[9]), 65);
  // Tuning bytes are centred on 64. A tune of 0.999 rounds up to a whole semitone, so the coarse
  // byte is 64 + 1 and the fine byte is back at its centre.
  EXPECT_EQ(static_cast<unsigned char>(r[10]), 64);
  // Twelve channels were asked for and eight are stored; the last check of this test shows the
  // lower limit, where zero becomes one.
  EXPECT_EQ(static_cast<unsigned char>(r[11]), 8);
  EXPECT_EQ(static_cast<unsigned char>(r[18]), 5);
  EXPECT_EQ(le32(r, 44), 2u);
  // The requested loop end of 5000 lies past a 4000-frame sample, so the last frame's index is
  // stored.
  EXPECT_EQ(le32(r, 48), 3999u);
  // These bytes must stay zero. The offset is printed on failure because the bytes themselves all
  // look alike.
  for (std::size_t unused : {6, 7, 12, 13, 16, 17, 19, 35, 52, 55}) EXPECT_EQ(r[unused], '\0') << unused;
  EXPECT_EQ(static_cast<unsigned char>(build_keybank(qm::Json::object(), 0, 44100, 10, 1)[11]), 1);
}

TEST(X7LKeyBank, StereoRecordsDifferOnlyInTheirNumber) {
  const qm::Json region = qm::Json::parse(R"({"lokey": 40, "hikey": 70, "pitch_keycenter": 55, "volume": -6})");
  std::string left = build_keybank(region, 2, 44100, 900, 1);
  std::string right = build_keybank(region, 2, 44100, 900, 2);
  EXPECT_EQ(read_back(left)["channels"], 2);
  EXPECT_EQ(read_back(right)["sample_number"], 2);
  // Bytes 56 to 59 hold the sample number. Copying them from the left record into the right one
  // must make the two identical, which proves that no other byte depends on the side.
  right.replace(56, 4, left.substr(56, 4));
  EXPECT_EQ(left, right);
}

// Text such as "nan" is read as a number and then refused, whereas text that is no number at all,
// like the volume "loud" above, falls back to the default. The message names the file by the last
// part of absolute_path or sample, or says "region" when neither is given.
TEST(X7LKeyBank, NonFiniteValuesAreRefusedByName) {
  struct Case {
    const char* region;
    const char* message;
  };
  for (const Case& c : {
           Case{R"({"absolute_path": "/a/b/piano.wav", "tune": "nan"})", "piano.wav: tune is not a finite number"},
           Case{R"({"sample": "x/strings.wav", "volume": "inf"})", "strings.wav: volume is not a finite number"},
           Case{R"({"pan": "-inf"})", "region: pan is not a finite number"},
       }) {
    try {
      (void)build_keybank(qm::Json::parse(c.region), 1, 44100, 100, 1);
      ADD_FAILURE() << c.region;
    } catch (const X7LExportError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(X7LKeyBank, LevelAndPanConversions) {
  // Null and an empty string count as no setting and give full level. Very low levels round down
  // to nothing: -40 dB gives 1.27, stored as 1, and -60 dB gives 0.127, stored as 0.
  const std::vector<std::pair<qm::Json, std::int64_t>> levels = {{0, 127}, {-3.0, 90}, {-12, 32},      {-20, 13},
                                                                 {-40, 1}, {-60, 0},   {nullptr, 127}, {"", 127}};
  for (const auto& [db, level] : levels) EXPECT_EQ(db_to_level(db), level) << db;
  // Half left and half right land 32 steps either side of the centre at 64, and text that is not a
  // number gives the centre.
  const std::vector<std::pair<qm::Json, std::int64_t>> pans = {{-50, 32}, {0, 64}, {50, 96}, {1.5, 65}, {"x", 64}};
  for (const auto& [pan, byte] : pans) EXPECT_EQ(scale_to_pan(pan), byte) << pan;
}

}  // namespace
}  // namespace qm::formats::x7l
