// Root-note inference and channel diagnostics of sample files. The small
// fixtures were made with sox; long and edge-case files are written here.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <functional>

#include "model/channel_diag.hpp"
#include "model/root_note.hpp"
#include "model/sample_metadata.hpp"
#include "../app/storage/storage_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::StorageSandbox;
using test::write_bytes;

// Checks how a sample's root note is found, how a stored fine tune shifts it, and what the channel
// diagnostics report and copy into a region. Metadata is asked before the filename; pitch
// detection and the caller's fallback serve when neither names a note. The helpers write small
// files into a StorageSandbox, either byte by byte or through libsndfile, so each case controls
// exactly what a reader finds. The installed pitch detector is shared by the whole process and has
// to be cleared after use.
std::string fixture(const char* name) { return std::string(QM_TEST_FIXTURES) + "/storage/" + name; }

// Writes `frames` frames of `channels` channels; value(frame, channel).
void write_sound(const fs::path& path, int channels, sf_count_t frames, int rate, int format,
                 const std::function<double(sf_count_t, int)>& value) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // ASSERT leaves only this helper, not the test that called it, so after a failed open the caller
  // runs on without its file. With no handle to ask, sf_strerror(nullptr) gives the reason of the
  // last failed open.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Samples are interleaved: in a stereo file, frame 3 of the right channel sits at 3 * 2 + 1 = 7.
  std::vector<double> data(static_cast<std::size_t>(frames) * channels);
  for (sf_count_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) data[i * channels + c] = value(i, c);
  // The count is in frames, not single samples. Zero frames leave a file with a header only, which
  // the empty-file case relies on.
  sf_writef_double(f, data.data(), frames);
  sf_close(f);
}

// Puts the lowest byte first on any host, as RIFF wants it: 8000 is 0x1F40 and becomes 40 1F 00
// 00. The result usually holds NUL bytes, so it must be handled by length.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A 16-bit mono WAV with a "smpl" chunk naming `unity` and `fraction`.
void write_wav_with_smpl(const fs::path& path, std::uint32_t unity, std::uint32_t fraction) {
  // PCM, one channel, 8000 frames and 16000 bytes per second, 2 bytes per frame, 16 bits. The
  // explicit length 4 keeps the NUL bytes; without it each literal would end at its first one.
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) +
                    std::string("\x02\x00\x10\x00", 4);
  std::string data = "data" + le32(8) + std::string(8, '\0');
  // Nine 32-bit fields make the 36 bytes. 125000 is the sample period in nanoseconds, 1000000000 /
  // 8000. The loop count is zero, so no loop records follow.
  std::string smpl = "smpl" + le32(36) + le32(0) + le32(0) + le32(125000) + le32(unity) + le32(fraction) + le32(0) +
                     le32(0) + le32(0) + le32(0);
  std::string body = "WAVE" + fmt + data + smpl;
  // The RIFF size counts what follows the size field, including the "WAVE" tag: 4 + 24 + 16 + 44 =
  // 88 here. A chunk added to the body is counted by itself, but one of odd length would also need
  // a pad byte.
  write_bytes(path, "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body);
}

// Fills the audio parameter in calls that have pitch detection switched off, so its content plays
// no part.
const AudioBuffer<double> NO_AUDIO(1, 16, 0.0);

// Octaves start at -1, so a note is (octave + 1) * 12 plus its step: D5 is 6 * 12 + 2 = 74.
// Results off the keyboard are clipped, A#9 from 130 to 127 and Cb-1 from -1 to 0. When a name
// holds several notes the last one wins.
TEST(StorageRootNote, NoteFromFilename) {
  struct Case {
    std::string name;
    // A note must not follow a letter directly, which rules out "PianoC4" and the "a0" in "data0".
    // A further digit spoils it, as in "C45", but a letter may follow, as in "C4v3". Folder names
    // do not count. A flat is a small b, so "AB3" is no note, and neither is the B3 inside it.
    std::optional<std::int64_t> note;
  } cases[] = {
      {"Piano_C4.wav", 60},
      {"Bass_E2_soft.aif", 40},
      {"C-1", 0},
      {"G9", 127},
      {"A#9", 127},
      {"As9", 127},
      {"Cb-1", 0},
      {"Eb3", 51},
      {"e3", 52},
      {"F#2", 42},
      {"Fs2", 42},
      {"Bass_B1_Rel_D5", 74},
      {"Pad_Db2_take3", 37},
      {"stream_data0.wav", std::nullopt},
      {"alaif2_loop.wav", std::nullopt},
      {"PianoC4", std::nullopt},
      {"Piano_C4v3", 60},
      {"Horn 1 - G#3.wav", 56},
      {"C45", std::nullopt},
      {"Pad_AB3", std::nullopt},
      {"Strings.A3.wav", 57},
      {"/lib/C4/sample.wav", std::nullopt},
      {".C4", 60},
      {"noteless.wav", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(note_from_filename(c.name), c.note) << c.name;
}

TEST(StorageRootNote, MetadataComesFirstForSampleFiles) {
  StorageSandbox box;
  write_wav_with_smpl(box.work() / "Lead_C4.WAV", 72, 0);
  // The name says 60 and the chunk says 72, so 72 shows which was asked first. The upper-case
  // extension must not keep the metadata from being read.
  RootNote r = infer_root_note_with_source((box.work() / "Lead_C4.WAV").string(), NO_AUDIO, 8000, 60, false);
  EXPECT_EQ(r.note, 72);
  EXPECT_EQ(r.source, "metadata");
  // A stored root no MIDI note is names none: the name decides, never the
  // nearest end of the keyboard.
  write_wav_with_smpl(box.work() / "Lead_D4.WAV", 130, 0);
  r = infer_root_note_with_source((box.work() / "Lead_D4.WAV").string(), NO_AUDIO, 8000, 60, false);
  EXPECT_EQ(r.note, 62);
  EXPECT_EQ(r.source, "filename");
  // The rejected value comes back as stored, not clipped. A usable root gives nothing here, so a
  // result means that the file's own root was passed over.
  EXPECT_EQ(unusable_metadata_root((box.work() / "Lead_D4.WAV").string()), 130);
  EXPECT_EQ(unusable_metadata_root((box.work() / "Lead_C4.WAV").string()), std::nullopt);

  // A .wav without a smpl chunk falls through to its name.
  fs::copy_file(fixture("mono16.wav"), box.work() / "Bass_E2.wav");
  r = infer_root_note_with_source((box.work() / "Bass_E2.wav").string(), NO_AUDIO, 8000, 60, false);
  EXPECT_EQ(r.note, 40);
  EXPECT_EQ(r.source, "filename");

  // A .flac is never asked for metadata, whatever its bytes hold.
  write_wav_with_smpl(box.work() / "pad.flac", 72, 0);
  // "pad" names no note, so the fallback decides. It is clipped to the keyboard, 200 to 127 and -4
  // to 0, whereas a stored root out of range is dropped.
  r = infer_root_note_with_source((box.work() / "pad.flac").string(), NO_AUDIO, 8000, 200, false);
  EXPECT_EQ(r.note, 127);
  EXPECT_EQ(r.source, "fallback");
  EXPECT_EQ(infer_root_note((box.work() / "pad.flac").string(), NO_AUDIO, 8000, -4, false), 0);
}

TEST(StorageRootNote, PitchDetectionIsRoundedAndFailuresFallBack) {
  StorageSandbox box;
  // The name holds no note and a .flac is not asked for metadata, which leaves pitch detection and
  // the fallback. The file is never created, because neither of them needs it on disk.
  const std::string path = (box.work() / "noname.flac").string();
  struct Case {
    std::function<std::optional<double>()> detect;
    std::int64_t note;
    // Detected pitches are rounded with ties to even and then clipped, so 60.5 gives 60 and 200.2
    // gives 127. No result, an exception and NaN all end at the fallback 55.
    std::string source;
  } cases[] = {
      {[] { return 60.5; }, 60, "pitch"},
      {[] { return 61.5; }, 62, "pitch"},
      {[] { return -3.0; }, 0, "pitch"},
      {[] { return 200.2; }, 127, "pitch"},
      {[] { return std::nullopt; }, 55, "fallback"},
      {[]() -> std::optional<double> { throw std::runtime_error("fft failed"); }, 55, "fallback"},
      {[] { return std::nan(""); }, 55, "fallback"},
  };
  AudioBuffer<double> audio(2, 4096, 0.25);
  for (const auto& c : cases) {
    int calls = 0;
    // Counts its calls by reference. Exactly one is expected even when the detector throws, so
    // there is no second try.
    PitchDetector detector = [&](const AudioBuffer<double>& a, int rate) {
      ++calls;
      EXPECT_EQ(a.channels(), 2u);  // channel-first, as given
      EXPECT_EQ(rate, 44100);
      return c.detect();
    };
    RootNote r = infer_root_note_with_source(path, audio, 44100, 55, true, detector);
    EXPECT_EQ(r.note, c.note);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(calls, 1);
    // The same call with detection off must not touch the detector even though one is passed.
    calls = 0;
    EXPECT_EQ(infer_root_note_with_source(path, audio, 44100, 55, false, detector).source, "fallback");
    EXPECT_EQ(calls, 0);
  }
  // The installed detector serves when none is passed; without one the
  // inference goes on to its fallback.
  set_pitch_detector([](const AudioBuffer<double>&, int) { return 69.0; });
  EXPECT_EQ(infer_root_note(path, audio, 44100, 55, true), 69);
  // The installed detector outlives the test, so it is removed here before it could answer for
  // later ones.
  set_pitch_detector(nullptr);
  EXPECT_EQ(infer_root_note(path, audio, 44100, 55, true), 55);
}

TEST(StorageRootNote, MetadataFineTune) {
  StorageSandbox box;
  // smpl pitch fractions: 0.7 and 0.5 of a semitone above the unity note.
  const std::string f70 = (box.work() / "f70.wav").string();
  const std::string f50 = (box.work() / "f50.wav").string();
  // The fraction field is a share of 2^32 per semitone, so 0.7 is 0.7 * 4294967296 and 0.5 is
  // 2147483648.
  write_wav_with_smpl(f70, 60, static_cast<std::uint32_t>(0.7 * 4294967296.0));
  write_wav_with_smpl(f50, 60, 2147483648u);
  // The sign turns round on reading: a sample that sounds 70 cents above its unity note has to be
  // tuned 70 cents down.
  ASSERT_EQ(model::read_sampler_metadata(f70)->at("fine_tune"), -70);

  using P = std::pair<std::int64_t, std::int64_t>;
  // The stored tune belongs to the stored root, so a root taken from the name gets none.
  EXPECT_EQ(metadata_root_and_fine_tune(f70, 60, "filename"), (P{60, 0}));
  // A tune more than half a semitone down moves the root up by one and adds 100 cents: 60 with -70
  // becomes 61 with 30, which plays at the same pitch.
  EXPECT_EQ(metadata_root_and_fine_tune(f70, 60, "metadata"), (P{61, 30}));
  // There is no key above 127, so root and tune stay as read.
  EXPECT_EQ(metadata_root_and_fine_tune(f70, 127, "metadata"), (P{127, -70}));
  // Exactly half a semitone is not moved; the shift starts beyond -50.
  EXPECT_EQ(metadata_root_and_fine_tune(f50, 60, "metadata"), (P{60, -50}));
  // A file that is missing or unreadable keeps the given root with no tune, and nothing is thrown.
  EXPECT_EQ(metadata_root_and_fine_tune((box.work() / "missing.wav").string(), 64, "metadata"), (P{64, 0}));
  write_bytes(box.work() / "junk.wav", "not a wave file at all");
  EXPECT_EQ(metadata_root_and_fine_tune((box.work() / "junk.wav").string(), 64, "metadata"), (P{64, 0}));

  // An AIFF detune above zero stays as it is.
  const fs::path aiff = box.work() / "up.aif";
  write_sound(aiff, 1, 64, 8000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, [](sf_count_t, int) { return 0.0; });
  model::AiffSamplerOptions options;
  options.tune_cents = 30;
  ASSERT_TRUE(model::embed_aiff_sampler_metadata(aiff, 60, options));
  auto meta = model::read_sampler_metadata(aiff);
  ASSERT_TRUE(meta);
  std::int64_t tune = meta->at("fine_tune").get<std::int64_t>();
  ASSERT_GT(tune, 0);
  // Compared with the value read back rather than with 30, so this checks only that a positive
  // tune passes through unmoved.
  EXPECT_EQ(metadata_root_and_fine_tune(aiff.string(), 60, "metadata"), (P{60, tune}));
}

TEST(StorageChannelDiag, DisplayLabels) {
  // Silence has no logarithm, so zero and below give a fixed -100. That is no floor for small
  // levels: 1e-06 goes on down to 20 * log10(1e-06) = -120.
  EXPECT_EQ(db_from_linear(0), -100.0);
  EXPECT_EQ(db_from_linear(-1), -100.0);
  EXPECT_EQ(db_from_linear(1.0), 0.0);
  EXPECT_NEAR(db_from_linear(0.5), -6.0206, 1e-4);
  EXPECT_DOUBLE_EQ(db_from_linear(1e-06), -120.0);

  struct Case {
    std::optional<std::string> in;
    std::string out;
  } depths[] = {
      {"pcm_24", "24"},          {"PCM_16", "16"},     {"PCM_32", "32"},       {"FLOAT", "32 float"},
      {"DOUBLE", "64 float"},    {"ULAW", "8"},        {"ALAW", "8"},          {"", "unknown"},
      {std::nullopt, "unknown"}, {"PCM_U8", "PCM_U8"}, {"NMS_ADPCM_16", "16"}, {"VORBIS", "VORBIS"},
  };
  for (const auto& c : depths) EXPECT_EQ(bit_depth_from_subtype(c.in), c.out) << c.in.value_or("<null>");

  EXPECT_EQ(channel_label(1), "Mono");
  EXPECT_EQ(channel_label(2), "Stereo");
  EXPECT_EQ(channel_label(0), "0 channels");
  EXPECT_EQ(channel_label(6), "6 channels");
  // A libsndfile format joins container and encoding in one number, and only the encoding part may
  // decide the name.
  EXPECT_EQ(subtype_name(SF_FORMAT_WAV | SF_FORMAT_PCM_24), "PCM_24");
  EXPECT_EQ(subtype_name(SF_FORMAT_AIFF | SF_FORMAT_FLOAT), "FLOAT");
}

TEST(StorageChannelDiag, MissingForm) {
  for (const std::string& path : {std::string(), std::string("/no/such/file.wav")}) {
    Json d = read_sample_channel_diagnostics(path);
    // Comparing the dumped text also fixes the order of the keys. The path is pasted in unescaped,
    // which works only because these two need no escaping.
    EXPECT_EQ(d.dump(), Json::parse(R"({"exists": false, "path": ")" + path +
                                    R"(", "channels": null, "channel_count": null, "shape": null,
                                        "sample_rate": null, "left_peak": null, "right_peak": null,
                                        "stereo_diff": null, "status": "missing"})")
                            .dump());
    // One key fewer than for a readable file, because "channels_str" is absent here.
    EXPECT_EQ(d.size(), 10u);
  }
}

TEST(StorageChannelDiag, SoxFixtures) {
  struct Case {
    const char* file;
    std::int64_t channels;
    const char* label;
    const char* status;
    double left;
    std::optional<double> right, diff;
  } cases[] = {
      {"mono16.wav", 1, "Mono", "mono", 0.500031, std::nullopt, std::nullopt},
      {"stereo24.wav", 2, "Stereo", "stereo", 0.5, 0.25, 0.338196},
      {"twin16.wav", 2, "Stereo", "stereo", 0.5, 0.5, 0.0},
      // Only the first two of six channels count, louder ones after them not.
      {"six_float.wav", 6, "6 channels", "6_channels", 0.3, 0.2, 0.212208},
  };
  for (const auto& c : cases) {
    // The fixtures have 800 frames, so the limit must change nothing.
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(480000)}) {
      Json d = read_sample_channel_diagnostics(fixture(c.file), limit);
      SCOPED_TRACE(std::string(c.file) + (limit ? " limited" : ""));
      std::vector<std::string> keys;
      for (const auto& item : d.items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"exists", "path", "channels", "channel_count", "channels_str", "shape",
                                                "sample_rate", "left_peak", "right_peak", "stereo_diff", "status"}));
      EXPECT_EQ(d["exists"], true);
      EXPECT_EQ(d["channels"], c.channels);
      EXPECT_EQ(d["channel_count"], c.channels);
      EXPECT_EQ(d["channels_str"], c.label);
      EXPECT_EQ(d["status"], c.status);
      EXPECT_EQ(d["shape"], Json::array({800, c.channels}));
      EXPECT_EQ(d["sample_rate"], 8000);
      EXPECT_NEAR(d["left_peak"].get<double>(), c.left, 1e-5);
      // With one channel the right peak and the difference are null. A difference of 0 would read
      // as two identical channels, the twin16 case.
      if (c.right) {
        EXPECT_NEAR(d["right_peak"].get<double>(), *c.right, 1e-5);
        EXPECT_NEAR(d["stereo_diff"].get<double>(), *c.diff, 1e-5);
      } else {
        EXPECT_TRUE(d["right_peak"].is_null());
        EXPECT_TRUE(d["stereo_diff"].is_null());
      }
    }
  }
  // The table allows 1e-5; identical channels have to give exactly zero.
  EXPECT_EQ(read_sample_channel_diagnostics(fixture("twin16.wav"))["stereo_diff"].get<double>(), 0.0);
}

TEST(StorageChannelDiag, EmptyLongAndBrokenFiles) {
  StorageSandbox box;
  const fs::path empty = box.work() / "empty.wav";
  write_sound(empty, 2, 0, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, [](sf_count_t, int) { return 0.0; });
  Json d = read_sample_channel_diagnostics(empty.string());
  // Without frames the left peak is 0 and the right one null, even though the shape still names
  // two channels.
  EXPECT_EQ(d["left_peak"], 0.0);
  EXPECT_TRUE(d["right_peak"].is_null());
  EXPECT_TRUE(d["stereo_diff"].is_null());
  EXPECT_EQ(d["shape"], Json::array({0, 2}));

  // A spike after the first 480000 frames: outside the limited read, while
  // the shape still carries the whole length.
  const fs::path long_file = box.work() / "long.wav";
  write_sound(long_file, 1, 480100, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
              [](sf_count_t i, int) { return i == 480050 ? 0.9 : (i == 10 ? 0.25 : 0.0); });
  Json limited = read_sample_channel_diagnostics(long_file.string(), 480000);
  EXPECT_EQ(limited["shape"], Json::array({480100, 1}));
  EXPECT_NEAR(limited["left_peak"].get<double>(), 0.25, 1e-4);
  Json whole = read_sample_channel_diagnostics(long_file.string());
  EXPECT_EQ(whole["shape"], Json::array({480100, 1}));
  EXPECT_NEAR(whole["left_peak"].get<double>(), 0.9, 1e-4);

  write_bytes(box.work() / "broken.wav", "RIFF....WAVEjunk");
  // A missing file is answered with a status, but one that exists and cannot be decoded throws.
  EXPECT_THROW(read_sample_channel_diagnostics((box.work() / "broken.wav").string()), qm::RuntimeError);
}

TEST(StorageChannelDiag, EnrichRegion) {
  StorageSandbox box;
  fs::create_directories(box.work() / "proj" / "Samples");
  fs::copy_file(fixture("stereo24.wav"), box.work() / "proj" / "Samples" / "a.wav");
  fs::copy_file(fixture("mono16.wav"), box.work() / "proj" / "Samples" / "m.wav");
  const std::string proj = (box.work() / "proj").string();

  Json region = {{"sample", "Samples/a.wav"}, {"lokey", 60}};
  // Works in place and joins the relative sample path to the project folder.
  enrich_region_audio_metadata(region, proj);
  EXPECT_EQ(region["absolute_path"], proj + "/Samples/a.wav");
  EXPECT_EQ(region["channels"], 2);
  EXPECT_EQ(region["channel_count"], 2);
  EXPECT_EQ(region["channels_str"], "Stereo");
  EXPECT_EQ(region["numberOfChannels"], 2);
  EXPECT_EQ(region["sampleRate"], 8000);
  EXPECT_NEAR(region["stereoDiff"].get<double>(), 0.338196, 1e-5);
  // These two values are stored only as sampleRate and stereoDiff, so the spellings used by the
  // diagnostics must not appear.
  EXPECT_FALSE(region.contains("sample_rate"));
  EXPECT_FALSE(region.contains("stereo_diff"));
  const std::string once = region.dump();
  // The second run finds absolute_path already set. Repeating it must not change a byte of the
  // region.
  enrich_region_audio_metadata(region, proj);
  EXPECT_EQ(region.dump(), once);

  // The two paths disagree on purpose: "sample" is stereo and absolute_path is mono. The mono
  // result shows that an existing absolute_path decides what is read.
  Json mono = {{"sample", "Samples/a.wav"}, {"absolute_path", proj + "/Samples/m.wav"}};
  enrich_region_audio_metadata(mono, proj);
  EXPECT_EQ(mono["absolute_path"], proj + "/Samples/m.wav");  // kept
  EXPECT_EQ(mono["channels_str"], "Mono");
  EXPECT_TRUE(mono["stereoDiff"].is_null());

  Json missing = {{"sample", "Samples/../Samples/none.wav"}};
  enrich_region_audio_metadata(missing, "/proj");
  // The joined path is normalised, so "Samples/../Samples" shrinks to "Samples". A file that is
  // not there adds the path and no audio fields.
  EXPECT_EQ(missing.dump(),
            Json({{"sample", "Samples/../Samples/none.wav"}, {"absolute_path", "/proj/Samples/none.wav"}}).dump());

  write_bytes(box.work() / "proj" / "Samples" / "bad.wav", "not audio");
  Json bad = {{"sample", "Samples/bad.wav"}};
  testing::internal::CaptureStdout();
  enrich_region_audio_metadata(bad, proj);
  std::string out = testing::internal::GetCapturedStdout();
  // The decoding error is caught here and printed instead of thrown. Searching backwards from
  // position 0 is a prefix test, which leaves the decoder's own wording after the bracket open.
  EXPECT_EQ(out.rfind("[AUDIO METADATA] " + proj + "/Samples/bad.wav: not decodable (", 0), 0u) << out;
  EXPECT_EQ(bad.size(), 2u);
}

TEST(StorageChannelDiag, SameAudioFile) {
  StorageSandbox box;
  const fs::path path = box.work() / "s.wav";
  // The 0.1 offset sets the channels apart, so comparing them in the wrong order would fail.
  auto value = [](sf_count_t i, int c) { return 0.25 * std::sin(0.01 * static_cast<double>(i)) + 0.1 * c; };
  write_sound(path, 2, 1000, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, value);
  AudioBuffer<double> audio(2, 1000);
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 1000; ++i) audio.at(c, i) = value(static_cast<sf_count_t>(i), c);
  EXPECT_TRUE(same_audio_file(path.string(), audio, 44100));
  audio.at(1, 500) += 0.9e-5;
  EXPECT_TRUE(same_audio_file(path.string(), audio, 44100));
  // Adds to the earlier change, about 1.09e-4 in all. The accepted difference per sample therefore
  // lies between 0.9e-5 and that.
  audio.at(1, 500) += 1e-4;
  EXPECT_FALSE(same_audio_file(path.string(), audio, 44100));
  // Every ordered comparison with NaN is false, so a plain "difference above the limit" test would
  // let it through. It has to count as different.
  audio.at(1, 500) = std::nan("");
  EXPECT_FALSE(same_audio_file(path.string(), audio, 44100));

  AudioBuffer<float> same(2, 1000);
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 1000; ++i) same.at(c, i) = static_cast<float>(value(static_cast<sf_count_t>(i), c));
  EXPECT_TRUE(same_audio_file(path.string(), same, 44100));
  // From here on one thing at a time is wrong: rate, length, channel count, and last the file
  // itself, which answers false without throwing.
  EXPECT_FALSE(same_audio_file(path.string(), same, 48000));
  EXPECT_FALSE(same_audio_file(path.string(), AudioBuffer<float>(2, 999), 44100));
  EXPECT_FALSE(same_audio_file(path.string(), AudioBuffer<float>(1, 1000), 44100));
  EXPECT_FALSE(same_audio_file((box.work() / "none.wav").string(), same, 44100));
}

}  // namespace
}  // namespace qm::app
