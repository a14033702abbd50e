// Sample-file input and output, gains and channel utilities, bit-depth and
// rate conversion, and looped resampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <sndfile.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "conversion_test_util.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/dither.hpp"
#include "model/resample.hpp"
#include "model/sample_metadata.hpp"

using namespace qm::model;
using namespace conversion_test;
using qm::AudioBuffer;

namespace {

AudioBuffer<double> rows(std::initializer_list<std::vector<double>> r) {
  AudioBuffer<double> b(r.size(), r.begin()->size());
  std::size_t c = 0;
  for (const auto& row : r) std::copy(row.begin(), row.end(), b.channel(c++).begin());
  return b;
}

std::vector<double> row(const AudioBuffer<double>& b, std::size_t c) {
  return {b.channel(c).begin(), b.channel(c).end()};
}

}  // namespace

TEST(ConversionSampleIo, WriteAudioScalesRoundsAndClipsPerSubtype) {
  TempDir dir("write_audio");
  struct Case {
    const char* subtype;
    std::vector<double> in;
    std::vector<int> stored;  // libsndfile's 32-bit view of the stored values
  };
  const double s16 = 1.0 / 32768;
  const std::vector<Case> cases = {
      {"PCM_16",
       {1.0, -1.0, 0.5, 1.5, 0.5 * s16, 1.5 * s16},
       {32767 << 16, -32768 * 65536, 16384 << 16, 32767 << 16, 0, 2 << 16}},
      {"PCM_24", {std::ldexp(1.0, -23), -1.0}, {1 << 8, std::numeric_limits<int>::min()}},
      {"PCM_S8", {0.5, -2.0}, {64 << 24, std::numeric_limits<int>::min()}},
      {"PCM_U8", {0.5, 1.0}, {64 << 24, 127 << 24}},
      {"PCM_32", {std::ldexp(1.0, -31), 1.0}, {1, std::numeric_limits<int>::max()}},
  };
  for (const auto& c : cases) {
    // WAV holds 8-bit data unsigned only; AIFF holds it signed.
    const auto path = dir.path() / (std::string(c.subtype) + (std::string(c.subtype) == "PCM_S8" ? ".aiff" : ".wav"));
    write_audio(path, rows({c.in}), 44100.7, c.subtype);
    EXPECT_EQ(read_ints(path), c.stored) << c.subtype;
    const auto info = sound_file_info(path);
    EXPECT_EQ(info.subtype, c.subtype);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.channels, 1);
  }
}

TEST(ConversionSampleIo, WriteAudioFloatSubtypesContainersAndErrors) {
  TempDir dir("write_audio_float");
  const auto st = rows({{0.25, 1.5}, {-0.75, 0.1}});
  for (const char* sub : {"FLOAT", "DOUBLE"}) {
    write_audio(dir.path() / (std::string(sub) + ".wav"), st, 48000, sub);
    const auto back = read_sound(dir.path() / (std::string(sub) + ".wav"));
    EXPECT_EQ(back.audio.channels(), 2u);
    EXPECT_EQ(back.audio.at(0, 1), 1.5);
    // A 64-bit file holds 64-bit samples; a 32-bit one rounds them.
    EXPECT_EQ(back.audio.at(1, 1), std::string(sub) == "DOUBLE" ? 0.1 : static_cast<double>(0.1f)) << sub;
  }
  write_audio(dir.path() / "default.aiff", st, 48000, std::nullopt);
  EXPECT_EQ(sound_file_info(dir.path() / "default.aiff").format, "AIFF");
  EXPECT_EQ(sound_file_info(dir.path() / "default.aiff").subtype, "PCM_16");
  write_audio(dir.path() / "x.flac", st, 48000, "PCM_24");
  EXPECT_EQ(sound_file_info(dir.path() / "x.flac").format, "FLAC");
  EXPECT_THROW(write_audio(dir.path() / "x.unknown", st, 48000, "PCM_16"), qm::ValueError);
  EXPECT_THROW(write_audio(dir.path() / "x.flac", st, 48000, "FLOAT"), qm::ValueError);
  EXPECT_THROW(write_audio(dir.path() / "missing" / "x.wav", st, 48000, "PCM_16"), SoundFileError);
}

// The in-memory writer makes the very bytes the file writer makes, over
// more than one write block, and refuses what the file writer refuses.
TEST(ConversionSampleIo, EncodedInMemoryEqualsTheWrittenFile) {
  TempDir dir("encode_audio");
  AudioBuffer<double> audio(2, 200000);
  for (std::size_t f = 0; f < audio.frames(); ++f) {
    audio.at(0, f) = 0.7 * std::sin(0.01 * static_cast<double>(f));
    audio.at(1, f) = -0.3 * std::cos(0.003 * static_cast<double>(f));
  }
  // A float file's PEAK chunk holds the second it was written in; two
  // writes that straddle a second differ there and nowhere else.
  const auto peak_at = [](const std::string& bytes) {
    const auto at = bytes.substr(0, 256).find("PEAK");
    return at != std::string::npos && at + 16 <= bytes.size() ? at : std::string::npos;
  };
  const auto without_peak_time = [&](std::string bytes) {
    if (const auto at = peak_at(bytes); at != std::string::npos) bytes.replace(at + 12, 4, 4, '\0');
    return bytes;
  };
  for (const char* sub : {"PCM_16", "PCM_24", "FLOAT"}) {
    const auto path = dir.path() / (std::string(sub) + ".wav");
    write_audio_as(path, audio, 48000, "WAV", sub);
    const std::string encoded = encode_audio_as(audio, 48000, "WAV", sub);
    EXPECT_EQ(peak_at(encoded) != std::string::npos, std::string(sub) == "FLOAT") << sub;
    EXPECT_TRUE(without_peak_time(encoded) == without_peak_time(qm::read_file(path))) << sub;
  }
  EXPECT_THROW(encode_audio_as(audio, 48000, "WAV", "VORBIS"), qm::ValueError);
  EXPECT_THROW(encode_audio_as(audio, 48000, "NOPE", "PCM_16"), qm::ValueError);
}

TEST(ConversionSampleIo, ReadIntPcmAndChannelFirst) {
  TempDir dir("read_int");
  write_audio(dir.path() / "f.wav", rows({{0.5, 1.0, -1.0, 2.0}}), 44100, "FLOAT");
  auto [i16, rate] = read_int_pcm<std::int16_t>(dir.path() / "f.wav");
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(i16.data, (std::vector<std::int16_t>{16384, 32767, -32768, 32767}));
  EXPECT_EQ(i16.shape, (std::vector<std::size_t>{4}));
  write_audio(dir.path() / "s.wav", rows({{0.5, -0.25}, {0.125, 1.0 / 32768}}), 22050, "PCM_16");
  auto [i32, r2] = read_int_pcm<std::int32_t>(dir.path() / "s.wav", {.start = 1, .stop = 2, .always_2d = true});
  EXPECT_EQ(i32.shape, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(i32.data, (std::vector<std::int32_t>{-8192 * 65536, 1 * 65536}));
  const auto cf = read_channel_first(dir.path() / "s.wav");
  EXPECT_EQ(cf.audio.channels(), 2u);
  EXPECT_EQ(row(cf.audio, 0), (std::vector<double>{0.5, -0.25}));
  EXPECT_EQ(cf.sample_rate, 22050);
  EXPECT_EQ(cf.info.subtype, "PCM_16");
  EXPECT_EQ(cf.info.format, "WAV");
  EXPECT_EQ(cf.info.frames, 2);
  EXPECT_EQ(read_channel_first(dir.path() / "f.wav").audio.channels(), 1u);
  EXPECT_THROW(read_channel_first(dir.path() / "none.wav"), SoundFileError);
}

TEST(ConversionSampleIo, FilesDeclaringARateNoFileMayCarryAreRefusedByEverySampleReader) {
  // A header's rate of 0 or 2^32 - 1 used to read as a take of that rate,
  // whose conversion then asked for gigabytes. The bounds still read.
  TempDir dir("bad_rates");
  auto wav_at = [&](std::uint32_t rate) {
    auto le = [](std::uint32_t v, int bytes) {
      std::string b;
      for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      return b;
    };
    const std::string data(400, '\x10');
    std::string bytes = "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4);
    bytes += le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2);
    bytes += "data" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
    const auto path = dir.path() / ("r" + std::to_string(rate) + ".wav");
    qm::write_file(path, bytes);
    return path;
  };
  using Reader = std::function<void(const fs::path&)>;
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"int pcm", [](const fs::path& p) { read_int_pcm<std::int16_t>(p); }},
      {"channel first", [](const fs::path& p) { read_channel_first(p); }},
      {"span", [](const fs::path& p) { read_channel_first_span(p, 0, std::nullopt); }},
      {"interleaved",
       [](const fs::path& p) {
         std::vector<double> out;
         read_interleaved(p, out);
       }},
      {"loader", [](const fs::path& p) { load_audio_as_channel_first(p); }},
  };
  for (const std::uint32_t rate : {0u, 999u, 768001u, 0xFFFFFFFFu}) {
    const fs::path path = wav_at(rate);
    // What the header says is still told, so that a reader can name the
    // sample and its rate in its own refusal.
    if (rate == 999u) {
      EXPECT_EQ(sound_file_info(path).sample_rate, 999);
    }
    for (const auto& [name, read] : readers) {
      try {
        read(path);
        ADD_FAILURE() << name << " read a file of " << rate << " Hz";
      } catch (const SoundFileError& e) {
        // libsndfile refuses some rates itself; every other one is ours.
        const std::string what = e.what();
        if (what.find("sample rate") != std::string::npos) {
          EXPECT_NE(what.find("is outside 1000-768000 Hz"), std::string::npos) << name << ": " << what;
        }
      }
    }
  }
  for (const std::uint32_t rate : {1000u, 768000u}) {
    EXPECT_EQ(read_channel_first(wav_at(rate)).sample_rate, static_cast<int>(rate));
    EXPECT_EQ(load_audio_as_channel_first(wav_at(rate)).second, static_cast<int>(rate));
  }
  // 999 Hz is a rate libsndfile takes: its refusal is ours, with the rate.
  try {
    read_channel_first(wav_at(999));
  } catch (const SoundFileError& e) {
    EXPECT_NE(std::string(e.what()).find("sample rate 999 Hz is outside 1000-768000 Hz"), std::string::npos)
        << e.what();
  }
}

// The span reader (which hands libsndfile the file in large pieces and
// decodes plain 16- and 24-bit samples itself) against the whole-file read
// by name, cut and narrowed by hand: on PCM files small and larger than
// several pieces, in both byte orders, on FLAC, and on an MP3 cut short (its header promises more frames than it delivers, so the
// clamps must use what came).
TEST(ConversionSampleIo, SpanReadEqualsTheWholeReadCutAndNarrowed) {
  TempDir dir("read_span");
  const auto busy = [](std::size_t channels, std::size_t frames) {
    AudioBuffer<double> audio(channels, frames);
    for (std::size_t f = 0; f < audio.frames(); ++f) {
      audio.at(0, f) = std::sin(0.003 * static_cast<double>(f)) * 0.9;
      if (channels > 1) audio.at(1, f) = std::fmod(0.61803 * static_cast<double>(f), 1.0) - 0.5;
    }
    return audio;
  };
  write_audio(dir.path() / "s.wav", busy(2, 10000), 48000, "PCM_24");
  write_audio(dir.path() / "long.wav", busy(2, 150001), 44100, "PCM_24");
  write_audio(dir.path() / "long.aiff", busy(1, 300007), 48000, "PCM_16");
  write_audio(dir.path() / "long.flac", busy(2, 120000), 48000, "PCM_24");
  // Sample bytes the span reader decodes itself: 16-bit stereo, 24-bit
  // big-endian, both full-scale edges and the smallest steps, a chunk after
  // the audio that must not be read as samples, and audio cut off mid-frame.
  write_audio(dir.path() / "s16.wav", busy(2, 9001), 44100, "PCM_16");
  write_audio(dir.path() / "be24.aiff", busy(2, 150001), 48000, "PCM_24");
  AudioBuffer<double> edges(2, 4099);
  for (std::size_t f = 0; f < edges.frames(); ++f) {
    const double steps[] = {1.0, -1.0, 1.0 / 8388608.0, -1.0 / 8388608.0, 0.0, 0.999999, -0.5};
    edges.at(0, f) = steps[f % 7];
    edges.at(1, f) = -steps[(f + 3) % 7];
  }
  write_audio(dir.path() / "edges24.wav", edges, 48000, "PCM_24");
  write_audio(dir.path() / "edges16.aiff", edges, 48000, "PCM_16");
  write_audio(dir.path() / "tagged.wav", busy(2, 5000), 48000, "PCM_24");
  ASSERT_TRUE(add_wav_sampler_metadata(dir.path() / "tagged.wav", 60));
  write_audio(dir.path() / "short.wav", busy(2, 20000), 48000, "PCM_24");
  std::filesystem::resize_file(dir.path() / "short.wav", std::filesystem::file_size(dir.path() / "short.wav") - 10003);
  const auto cut = dir.path() / "cut.mp3";
  std::filesystem::copy_file(fixture("tone.mp3"), cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 6 / 10);
  for (const auto& path :
       {dir.path() / "s.wav", dir.path() / "long.wav", dir.path() / "long.aiff", dir.path() / "long.flac",
        dir.path() / "s16.wav", dir.path() / "be24.aiff", dir.path() / "edges24.wav", dir.path() / "edges16.aiff",
        dir.path() / "tagged.wav", dir.path() / "short.wav", cut}) {
    const ChannelFirstRead whole = read_channel_first(path);
    const auto n = static_cast<std::int64_t>(whole.audio.frames());
    struct Case {
      std::int64_t start;
      std::optional<std::int64_t> end;
    } cases[] = {{0, std::nullopt}, {-50, 4097}, {4095, 4097}, {1, 2},  {n - 1, n + 100},      {n, std::nullopt},
                 {n + 5, n + 10},   {300, 200},  {0, 0},       {0, -3}, {n / 2, std::nullopt}, {8191, 8192 + 4096 * 3}};
    for (const auto& c : cases) {
      const ChannelFirstSpan span = read_channel_first_span(path, c.start, c.end);
      const std::int64_t start = std::clamp<std::int64_t>(c.start, 0, n);
      const std::int64_t stop = std::clamp(c.end.value_or(n), start, n);
      const std::string label = path.filename().string() + " " + std::to_string(c.start) + ".." +
                                (c.end ? std::to_string(*c.end) : std::string("end"));
      EXPECT_EQ(span.sample_rate, whole.sample_rate) << label;
      ASSERT_EQ(span.audio.channels(), whole.audio.channels()) << label;
      ASSERT_EQ(static_cast<std::int64_t>(span.audio.frames()), stop - start) << label;
      if (stop > start) {
        EXPECT_EQ(span.start, start) << label;
      }
      for (std::size_t ch = 0; ch < whole.audio.channels(); ++ch)
        for (std::int64_t f = start; f < stop; ++f)
          ASSERT_EQ(span.audio.at(ch, static_cast<std::size_t>(f - start)),
                    static_cast<float>(whole.audio.at(ch, static_cast<std::size_t>(f))))
              << label << " channel " << ch << " frame " << f;
    }
  }
  EXPECT_THROW(read_channel_first_span(dir.path() / "none.wav", 0, std::nullopt), SoundFileError);
  // A file libsndfile cannot take is refused with the reason a read by its
  // name gives.
  qm::write_file(dir.path() / "noise.wav", std::string(5000, 'x'));
  std::string by_name, by_span;
  try {
    sound_file_info(dir.path() / "noise.wav");
  } catch (const SoundFileError& e) {
    by_name = e.what();
  }
  try {
    read_channel_first_span(dir.path() / "noise.wav", 0, std::nullopt);
  } catch (const SoundFileError& e) {
    by_span = e.what();
  }
  EXPECT_FALSE(by_name.empty());
  EXPECT_EQ(by_span, by_name);
}

// The 24-bit packing against what libsndfile's clipping writer makes of the
// same floats widened: ties at the 32-bit scale (rounded to even), both
// edges and just inside them, values far past them, infinities, NaN,
// denormals, and a sweep over the whole range of float bit patterns. Odd
// channel counts and frame counts cross the packer's blocks and end on a
// sample written without spare room behind it.
// Both packers against the libsndfile writer each stands for, on the same
// values laid out as channel-first rows.
enum class Pcm24Writer { ClippingDoubles, ClampedFloats };

void expect_pcm24_packing_matches(Pcm24Writer writer) {
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.0f,
                               0.5f,
                               -0.5f,
                               std::nextafter(1.0f, 0.0f),
                               std::nextafter(-1.0f, 0.0f),
                               std::nextafter(1.0f, 2.0f),
                               std::nextafter(-1.0f, -2.0f),
                               2.0f,
                               -2.0f,
                               1e30f,
                               -1e30f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max()};
  for (int k = -4; k <= 4; ++k) values.push_back((static_cast<float>(k) + 0.5f) / 2147483648.0f);
  for (int k = 1; k <= 3; ++k) values.push_back((static_cast<float>(k) * 256.0f - 0.5f) / 2147483648.0f);
  // Ties at the 24-bit scale of the clamped writer.
  for (int k = -4; k <= 4; ++k) values.push_back((static_cast<float>(k) + 0.5f) / 8388607.0f);
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 40009) {
    float v;
    const auto b = static_cast<std::uint32_t>(bits);
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
  }
  const bool clipping = writer == Pcm24Writer::ClippingDoubles;
  for (const std::size_t channels : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    const std::size_t frames = values.size() / channels;
    AudioBuffer<float> rows_of(channels, frames);
    std::vector<double> interleaved(frames * channels);
    std::vector<float> clamped(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c) {
        // Rows take the values in turn, so each meets every case.
        const float v = values[(f * channels + c + f) % values.size()];
        rows_of.at(c, f) = v;
        interleaved[f * channels + c] = v;
        clamped[f * channels + c] = std::clamp(v, -1.0f, 1.0f);
      }
    MemorySoundFile expected;
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE;
    SNDFILE* file = expected.open_for_write(info);
    ASSERT_NE(file, nullptr);
    if (clipping) {
      sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
      ASSERT_EQ(sf_writef_double(file, interleaved.data(), static_cast<sf_count_t>(frames)),
                static_cast<sf_count_t>(frames));
    } else {
      ASSERT_EQ(sf_writef_float(file, clamped.data(), static_cast<sf_count_t>(frames)),
                static_cast<sf_count_t>(frames));
    }
    sf_close(file);
    std::vector<const float*> row_starts;
    for (std::size_t c = 0; c < channels; ++c) row_starts.push_back(rows_of.channel(c).data());
    std::vector<unsigned char> packed(frames * channels * 3);  // no room past the last sample
    if (clipping) {
      pack_pcm24_clipped(row_starts, frames, packed.data());
    } else {
      pack_pcm24_clamped(row_starts, frames, packed.data());
    }
    ASSERT_EQ(expected.bytes.size(), packed.size()) << channels;
    for (std::size_t i = 0; i < packed.size(); ++i)
      ASSERT_EQ(static_cast<unsigned char>(expected.bytes[i]), packed[i])
          << channels << " channels, sample " << i / 3 << " byte " << i % 3;
  }
}

TEST(ConversionSampleIo, Pcm24PackingMatchesLibsndfilesClippingWriter) {
  expect_pcm24_packing_matches(Pcm24Writer::ClippingDoubles);
}

// The default writer scales by 2^23 - 1 instead: the packer for takes gives
// its bytes for the floats clamped to full scale, NaN included (the clamp
// leaves it, and it is written as 0).
TEST(ConversionSampleIo, ClampedPcm24PackingMatchesLibsndfilesDefaultWriter) {
  expect_pcm24_packing_matches(Pcm24Writer::ClampedFloats);
}

TEST(ConversionSampleIo, PeaksGainsAndChannels) {
  EXPECT_EQ(peak_amplitude(AudioBuffer<double>(2, 0)), 0.0);
  EXPECT_EQ(peak_amplitude(rows({{0.2, -0.7}, {0.1, 0.3}})), 0.7);
  auto near = [](const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4);
  };
  const std::vector<double> peaks = {0.5, 0.25, 0.0};
  near(maximize_gain_db(peaks), {6.0206, 12.0412, 0.0});
  near(maximize_gain_db(peaks, "preserve_relative"), {6.0206, 6.0206, 0.0});
  near(maximize_gain_db(peaks, "preserve_relative", -6.0), {0.0206, 0.0206, 0.0});
  near(maximize_gain_db(std::vector<double>{0.0, 0.0}, "preserve_relative"), {0.0, 0.0});
  near(maximize_gain_db(std::vector<double>{2.0, NAN, -1.0}), {-6.0206, 0.0, 0.0});
  EXPECT_TRUE(maximize_gain_db(std::vector<double>{}).empty());

  EXPECT_DOUBLE_EQ(channel_difference(rows({{0.1, 0.5}, {0.2, -0.5}})), 1.0);
  EXPECT_EQ(channel_difference(rows({{0.1, 0.5}})), 0.0);
  EXPECT_THROW(channel_difference(AudioBuffer<double>(2, 0)), qm::ValueError);
  EXPECT_TRUE(channels_are_identical(rows({{0.3}})));
  EXPECT_TRUE(channels_are_identical(rows({{0.0}, {0.0001}})));
  EXPECT_FALSE(channels_are_identical(rows({{0.0}, {0.00011}})));
  EXPECT_FALSE(channels_are_identical(rows({{0.0}, {0.0001}}), 0.0));
  EXPECT_TRUE(channels_are_identical(rows({{0.5}, {0.5}}), 0.0));

  EXPECT_EQ(row(merge_to_mono(rows({{1.0, 0.0}, {0.0, 1.0}, {9.0, 9.0}})), 0), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(merge_to_mono(rows({{1.0, 2.0}})).channels(), 1u);
  const auto parts = split_channels(rows({{1}, {2}, {3}, {4}}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(row(parts[1], 0), (std::vector<double>{2}));
  EXPECT_EQ(split_channels(rows({{7, 8}})).size(), 1u);
}

TEST(ConversionConvert, ReportsAndSteps) {
  const auto x = sine(2, 2000, 440, 44100, 0.5);
  {
    const auto r = convert_audio(x, 44100);
    EXPECT_EQ(r.audio.interleaved(), x.interleaved());
    EXPECT_EQ(r.sample_rate, 44100);
    EXPECT_EQ(
        r.report.dump(),
        R"({"resampled":false,"dithered":false,"dither_mode":null,"source_sample_rate":44100,"sample_rate":44100})");
  }
  EXPECT_EQ(convert_audio(x, 48000, {.sr_to = 48000.0}).report["resampled"], false);
  EXPECT_EQ(convert_audio(x, 44100, {.source_bits = 16, .target_bits = 24}).report["dithered"], false);
  EXPECT_EQ(convert_audio(x, 44100, {.target_bits = 16}).report["dithered"], false);
  struct ModeCase {
    const char* asked;
    const char* used;
  };
  for (const auto& m :
       {ModeCase{"shaped", "shaped"}, ModeCase{"SHAPED", "tpdf"}, ModeCase{"rect", "tpdf"}, ModeCase{"tpdf", "tpdf"}}) {
    const auto r = convert_audio(x, 44100, {.source_bits = 24, .target_bits = 16, .seed = 3, .dither_mode = m.asked});
    EXPECT_EQ(r.report["dither_mode"], m.used) << m.asked;
    EXPECT_EQ(r.report["dithered"], true);
    const auto q = quantize_to_int(x, 16, true, 3, m.used);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(r.audio.data()[i], q.data()[i] / 32768.0);
  }
  // Reproducible, and on the target grid.
  const auto a = convert_audio(x, 44100, {.source_bits = 32, .target_bits = 8, .seed = 5});
  const auto b = convert_audio(x, 44100, {.source_bits = 32, .target_bits = 8, .seed = 5});
  EXPECT_EQ(a.audio.interleaved(), b.audio.interleaved());
  for (double v : a.audio.interleaved()) EXPECT_EQ(v * 128, std::nearbyint(v * 128));
}

TEST(ConversionConvert, ResamplingIsPeakLimitedBeforeTheReduction) {
  AudioBuffer<double> hot = sine(1, 4000, 1000, 44100, 1.25);
  const auto r = convert_audio(hot, 44100, {.sr_to = 48000, .source_bits = 24, .target_bits = 16});
  EXPECT_EQ(r.sample_rate, 48000);
  EXPECT_EQ(r.report["sample_rate"], 48000);
  EXPECT_EQ(r.report["source_sample_rate"], 44100);
  EXPECT_EQ(r.report["resampled"], true);
  EXPECT_LE(peak_amplitude(r.audio), 1.0);
  const auto plain = convert_audio(hot, 44100, {.sr_to = 48000});
  EXPECT_DOUBLE_EQ(peak_amplitude(plain.audio), 1.0);
  const auto quiet = convert_audio(sine(1, 4000, 1000, 44100, 0.5), 44100, {.sr_to = 48000});
  EXPECT_NEAR(peak_amplitude(quiet.audio), 0.5, 0.01);
}

TEST(ConversionLooped, NewLoopSeamAndBranches) {
  // A loop that is an exact period of a sine: after conversion, the frames
  // around the new seam must continue the loop seamlessly.
  const double period = 441.0;  // 100 Hz at 44100
  AudioBuffer<double> x(1, 30000);
  for (std::size_t i = 0; i < x.frames(); ++i)
    x.channel(0)[i] = (i < 20000 ? 0.5 : 0.05) * std::sin(2 * M_PI * static_cast<double>(i) / period);
  for (const auto& [start, end] : {std::pair{10000.0, 10000.0 + 20 * period}, std::pair{100.0, 100.0 + 10 * period}}) {
    const auto [out, rate] = resample_looped(x, 44100, 48000, std::pair{start, end});
    EXPECT_EQ(rate, 48000);
    const double r = 48000.0 / 44100.0;
    const auto edge = static_cast<std::int64_t>(std::nearbyint(end * r));
    const auto head = edge - static_cast<std::int64_t>(std::nearbyint((end - start) * r));
    // Playing the loop: frame edge-1 is followed by frame head.
    const auto y = out.channel(0);
    const double step = std::fabs(y[static_cast<std::size_t>(head)] - y[static_cast<std::size_t>(edge - 1)]);
    const double typical = 0.5 * 2 * M_PI / (period * r);
    EXPECT_LT(step, 1.5 * typical) << start;
    EXPECT_NEAR(static_cast<double>(out.frames()), 30000 * r, 2);
  }
}

TEST(ConversionLooped, IgnoredLoopsEqualRatesAndRounding) {
  const auto x = sine(2, 5000, 300, 44100);
  const auto plain = resample_channel_first(x, 44100, 48000);
  using L = std::optional<std::pair<double, double>>;
  for (const L& loop : {L{}, L{{0, 0}}, L{{-1, 100}}, L{{100, 5001}}, L{{300, 200}}}) {
    const auto [out, rate] = resample_looped(x, 44100, 48000.0, loop);
    EXPECT_EQ(out.interleaved(), plain.interleaved());
    EXPECT_EQ(rate, 48000);
  }
  for (const L& loop : {L{{1000, 5000}}, L{{0, 5000}}, L{{159, 600}}, L{{160, 600}}}) {
    const auto [out, rate] = resample_looped(x, 44100, 44100, loop);
    EXPECT_EQ(out.interleaved(), x.interleaved());
  }
  // Fractional bounds are truncated: 100.9 and 1100.2 act as 100 and 1100.
  const auto a = resample_looped(x, 44100, 48000, std::pair{100.9, 1100.2}).first;
  const auto b = resample_looped(x, 44100, 48000, std::pair{100.0, 1100.0}).first;
  EXPECT_EQ(a.interleaved(), b.interleaved());
}

TEST(ConversionLooped, PiecesComeFromTheLoopedAndPeriodicRenderings) {
  // Rebuild the result from the documented pieces and compare frame by frame,
  // for a sample whose loop's renderings run past its end and for one whose
  // end lies well beyond them.
  auto frames_of = [](const AudioBuffer<double>& a, std::int64_t from, std::int64_t to) {
    std::vector<double> v;
    for (std::size_t c = 0; c < a.channels(); ++c)
      for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min<std::int64_t>(to, a.frames()); ++i)
        v.push_back(a.channel(c)[static_cast<std::size_t>(i)]);
    return v;
  };
  struct Case {
    double from, to;
    std::int64_t start, end, reach, unit_pre, shift;
  };
  const std::vector<Case> cases = {
      {44100, 48000, 160, 1160, 160, 8232, 8960},  // start == reach: the looped branch
      {44100, 48000, 159, 1159, 160, 8232, 8960},  // start == reach - 1: the periodic branch
      {48000, 44100, 100, 1100, 175, 8320, 7644},
      {96000, 48000, 0, 6000, 320, 8192, 4096},  // the whole sample loops: head 0
  };
  for (const std::size_t length : {std::size_t{6000}, std::size_t{30000}}) {
    const auto x = sine(2, length, 523.0, 44100, 0.6);
    for (const auto& c : cases) {
      const auto [out, rate] = resample_looped(x, c.from, c.to, std::pair{double(c.start), double(c.end)});
      const double r = c.to / c.from;
      const auto edge = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(c.end) * r));
      const auto plain = resample_channel_first(x, c.from, c.to);
      const auto looped = resample_channel_first(unroll_loop(x, c.start, c.end, c.end + 8192), c.from, c.to);
      std::vector<double> expected;
      if (c.start >= c.reach) {
        expected = frames_of(looped, 0, edge);
      } else {
        const std::int64_t period = c.end - c.start;
        AudioBuffer<double> periodic(2, static_cast<std::size_t>(c.unit_pre + c.end + 8192));
        for (std::int64_t i = -c.unit_pre; i < c.end + 8192; ++i)
          for (std::size_t ch = 0; ch < 2; ++ch)
            periodic.channel(ch)[static_cast<std::size_t>(i + c.unit_pre)] =
                x.channel(ch)[static_cast<std::size_t>(c.start + ((i - c.start) % period + period) % period)];
        const auto held = resample_channel_first(periodic, c.from, c.to);
        const auto head = edge - static_cast<std::int64_t>(std::nearbyint(static_cast<double>(period) * r));
        if (c.start == 0) {
          EXPECT_EQ(head, 0);
        }
        // Channel-major comparison: assemble per channel.
        expected.clear();
        for (std::size_t ch = 0; ch < 2; ++ch) {
          for (std::int64_t i = 0; i < head; ++i) expected.push_back(looped.channel(ch)[static_cast<std::size_t>(i)]);
          for (std::int64_t i = head; i < edge; ++i)
            expected.push_back(held.channel(ch)[static_cast<std::size_t>(i + c.shift)]);
        }
        std::vector<double> got;
        for (std::size_t ch = 0; ch < 2; ++ch)
          for (std::int64_t i = 0; i < edge; ++i) got.push_back(out.channel(ch)[static_cast<std::size_t>(i)]);
        EXPECT_EQ(got, expected) << c.from << "->" << c.to << " start " << c.start;
        EXPECT_EQ(frames_of(out, edge, out.frames()), frames_of(plain, edge, plain.frames()));
        EXPECT_EQ(out.frames(), plain.frames());
        continue;
      }
      EXPECT_EQ(frames_of(out, 0, edge), expected) << c.start;
      EXPECT_EQ(frames_of(out, edge, out.frames()), frames_of(plain, edge, plain.frames()));
      EXPECT_EQ(out.frames(), plain.frames());
    }
  }
}
