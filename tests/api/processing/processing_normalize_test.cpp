// POST /api/process/normalize over HTTP on sample files made by sox: levels
// measured by sox, formats by soxi, sampler chunks by sndfile-info.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>

#include "../../common/file_size_limit.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

using test::make_sine;
using test::ProcessingServer;
using test::sox_peak;
using test::soxi;

const double kTarget = std::pow(10.0, -0.1 / 20.0);

Json normalize_body(const fs::path& path, std::optional<double> target_db = std::nullopt, bool copy = true) {
  Json body{{"sample_path", path.string()}, {"copy_on_write", copy}};
  if (target_db) body["target_db"] = *target_db;
  return body;
}

struct FormatCase {
  const char* name;
  const char* sox_format;
  const char* file;
  double tolerance;  // one step of the sample encoding
};

TEST(ProcessingNormalize, CopiesReachTheTargetInTheSourcesEncoding) {
  ProcessingServer server;
  const std::vector<FormatCase> cases = {
      {"16-bit WAV", "-b 16", "s16.wav", 1e-4},
      // sox prints six decimals of its own 32-bit reading.
      {"24-bit WAV", "-b 24", "s24.wav", 1e-5},
      {"float WAV", "-e floating-point -b 32", "f32.wav", 1e-5},
      {"24-bit AIFF", "-b 24", "s24.aiff", 1e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = make_sine(server.work() / c.file, 0.5011872336);  // -6 dBFS
    const std::string before = qm::test::read_bytes(src);
    auto reply = server.post("/api/process/normalize", normalize_body(src));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const fs::path out =
        fs::path(src).replace_filename(src.stem().string() + "_normalized__01" + src.extension().string());
    EXPECT_EQ(reply.body,
              (Json{{"status", "success"}, {"processed_path", out.string()}, {"original_path", src.string()}}));
    EXPECT_NEAR(sox_peak(out), kTarget, c.tolerance);
    EXPECT_EQ(soxi(out, "-t"), soxi(src, "-t"));
    EXPECT_EQ(soxi(out, "-b"), soxi(src, "-b"));
    EXPECT_EQ(soxi(out, "-e"), soxi(src, "-e"));
    EXPECT_EQ(soxi(out, "-s"), soxi(src, "-s"));
    EXPECT_EQ(qm::test::read_bytes(src), before) << "the source must stay as it was";
    // A second request never replaces the first copy.
    auto again = server.post("/api/process/normalize", normalize_body(src));
    EXPECT_EQ(
        again.body.value("processed_path", ""),
        fs::path(out).replace_filename(src.stem().string() + "_normalized__02" + src.extension().string()).string());
  }
}

TEST(ProcessingNormalize, LevelsWithinTheToleranceAreLeftAlone) {
  ProcessingServer server;
  struct Case {
    const char* what;
    double amplitude;
    std::optional<double> target_db;
    double peak_db;
  };
  // Float files hold the level exactly, so the reported peak is the
  // rounding of the exact value.
  const std::vector<Case> cases = {
      {"0.15 dB from the default target", std::pow(10.0, -0.25 / 20.0), std::nullopt, -0.25},
      {"exactly 0.3 dB below full scale counts", 1.0, -0.3, 0.0},
      {"0.3 dB above the target", std::pow(10.0, -5.7 / 20.0), -6.0, -5.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = make_sine(server.work() / "level.wav", c.amplitude, "-e floating-point -b 32");
    const double peak_db = 20.0 * std::log10(sox_peak(src));
    ASSERT_NEAR(peak_db, c.peak_db, 0.005) << "fixture level";
    auto reply = server.post("/api/process/normalize", normalize_body(src, c.target_db));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.value("status", ""), "already_normalized");
    EXPECT_EQ(reply.body.at("peak_db").get<double>(), c.peak_db);
    EXPECT_EQ(std::distance(fs::directory_iterator(server.work()), fs::directory_iterator()), 1) << "nothing written";
    fs::remove(src);
  }
  // Just outside the tolerance the file is normalised.
  const fs::path src =
      make_sine(server.work() / "outside.wav", std::pow(10.0, -0.45 / 20.0), "-e floating-point -b 32");
  EXPECT_EQ(server.post("/api/process/normalize", normalize_body(src)).body.value("status", ""), "success");
}

TEST(ProcessingNormalize, ChannelsShareOneGainAndIntegerFilesClip) {
  ProcessingServer server;
  const fs::path left = make_sine(server.work() / "l.wav", 0.5, "-b 24");
  const fs::path right = make_sine(server.work() / "r.wav", 0.25, "-b 24");
  const fs::path stereo = server.work() / "stereo.wav";
  test::run("sox -M " + test::q(left) + " " + test::q(right) + " " + test::q(stereo));
  auto reply = server.post("/api/process/normalize", normalize_body(stereo, -0.1));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path out = reply.body.at("processed_path").get<std::string>();
  EXPECT_NEAR(sox_peak(out, 1), kTarget, 1e-5);
  EXPECT_NEAR(sox_peak(out, 2), kTarget / 2.0, 1e-5);
  EXPECT_EQ(soxi(out, "-c"), "2");

  // A positive target: 16-bit samples stop at full scale instead of wrapping
  // round to the other sign.
  const fs::path loud = make_sine(server.work() / "loud.wav", 0.5, "-b 16");
  reply = server.post("/api/process/normalize", normalize_body(loud, 6.0));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string stat = test::run("sox " + test::q(reply.body.at("processed_path").get<std::string>()) + " -n stat");
  EXPECT_NE(stat.find("Maximum amplitude:     0.999969"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Minimum amplitude:    -1.000000"), std::string::npos) << stat;
  // A sine driven 12 dB into the ceiling is nearly a square wave when
  // clipped; wrapped samples would scatter over the whole range.
  const auto rms_at = stat.find("RMS     amplitude:");
  ASSERT_NE(rms_at, std::string::npos);
  EXPECT_GT(std::stod(stat.substr(rms_at + 18)), 0.85) << stat;
}

TEST(ProcessingNormalize, SilenceEmptyAndForeignFiles) {
  ProcessingServer server;
  const fs::path silent = test::make_silence(server.work() / "silent.wav");
  auto reply = server.post("/api/process/normalize", normalize_body(silent));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.value("status", ""), "success");
  EXPECT_EQ(sox_peak(reply.body.at("processed_path").get<std::string>()), 0.0);

  // A WAV without frames has no peak to scale; a zero-byte file and a text
  // file are no sound files: the user's mistake, named. A float file holding
  // NaN or infinity has no level to reach. None leaves a copy behind.
  const fs::path no_frames = server.work() / "noframes.wav";
  model::write_audio(no_frames, AudioBuffer<double>(1, 0), 48000, "PCM_16");
  qm::test::write_bytes(server.work() / "zero.wav", "");
  qm::test::write_bytes(server.work() / "notes.wav", "not audio at all\n");
  for (const double broken : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    AudioBuffer<double> audio(1, 64, 0.25);
    audio.at(0, 40) = broken;
    model::write_audio(server.work() / (std::to_string(std::isnan(broken) ? 0
                                                       : broken > 0       ? 1
                                                                          : 2) +
                                        "_broken.wav"),
                       audio, 48000, "FLOAT");
  }
  // The file is the user's: 422 for a frameless WAV, 400 for what the
  // reader does not recognise as audio, 422 for samples that are no numbers.
  const std::string refused = "Cannot normalise ";
  struct Case {
    const char* name;
    int status;
    std::string detail;  // its start
  } cases[] = {
      {"noframes.wav", 422, ""},
      {"zero.wav", 400, refused + "zero.wav: Error opening "},
      {"notes.wav", 400, refused + "notes.wav: Error opening "},
      {"0_broken.wav", 422, refused + "0_broken.wav: it holds NaN or infinite samples."},
      {"1_broken.wav", 422, refused + "1_broken.wav: it holds NaN or infinite samples."},
      {"2_broken.wav", 422, refused + "2_broken.wav: it holds NaN or infinite samples."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool copy : {true, false}) {
      const std::string before = qm::test::read_bytes(server.work() / c.name);
      reply = server.post("/api/process/normalize", normalize_body(server.work() / c.name, std::nullopt, copy));
      EXPECT_EQ(reply.status, c.status);
      ASSERT_TRUE(reply.body.at("detail").is_string());
      EXPECT_EQ(reply.body["detail"].get<std::string>().rfind(c.detail, 0), 0u) << reply.body;
      EXPECT_FALSE(fs::exists(server.work() / (fs::path(c.name).stem().string() + "_normalized__01.wav")));
      EXPECT_EQ(qm::test::read_bytes(server.work() / c.name), before);
    }
  }
  // Path refusals come from the path check.
  reply = server.post("/api/process/normalize", normalize_body(server.root() / "outside.wav"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body.at("detail").get<std::string>().rfind("Audio file not found: ", 0), 0u);
  qm::test::write_bytes(server.root() / "outside.wav", "x");
  reply = server.post("/api/process/normalize", normalize_body(server.root() / "outside.wav"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body.at("detail"), "Path is outside allowed directories.");
}

TEST(ProcessingNormalize, NamesFollowTheSource) {
  ProcessingServer server;
  // Upper-case extension kept; no extension gives a WAV copy.
  const fs::path upper = make_sine(server.work() / "Kick.WAV", 0.25, "-t wav -b 16");
  auto reply = server.post("/api/process/normalize", normalize_body(upper));
  EXPECT_EQ(reply.body.value("processed_path", ""), (server.work() / "Kick_normalized__01.WAV").string());
  const fs::path bare = server.work() / "snare";
  make_sine(bare, 0.25, "-t aiff -b 16");
  reply = server.post("/api/process/normalize", normalize_body(bare));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path out = server.work() / "snare_normalized__01.wav";
  EXPECT_EQ(reply.body.value("processed_path", ""), out.string());
  EXPECT_EQ(soxi(out, "-t"), "wav");
  EXPECT_NEAR(sox_peak(out), kTarget, 1e-4);
  // original_path repeats the request's own text, not the path it resolved to.
  const fs::path sub = server.work() / "sub";
  fs::create_directories(sub);
  make_sine(sub / "hat.wav", 0.25);
  const std::string indirect = (sub / ".." / "sub" / "hat.wav").string();
  reply = server.post("/api/process/normalize", Json{{"sample_path", indirect}});
  EXPECT_EQ(reply.body.value("original_path", ""), indirect);
  EXPECT_EQ(reply.body.value("processed_path", ""), (sub / "hat_normalized__01.wav").string());
}

std::string sndfile_info(const fs::path& p) { return test::run("sndfile-info " + test::q(p)); }

// The lines of sndfile-info's report on the smpl chunk.
std::string smpl_report(const std::string& info) {
  const auto at = info.find("smpl");
  if (at == std::string::npos) return "";
  const auto end = info.find("\n\n", at);
  std::string report = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return report;
}

TEST(ProcessingNormalize, SamplerSettingsSurviveCopiesAndInPlace) {
  ProcessingServer server;
  const fs::path src = make_sine(server.work() / "looped.wav", 0.5, "-b 24");
  model::WavSamplerOptions loop;
  loop.loop_start = 100;
  loop.loop_end = 2000;
  loop.loop_mode = "loop_forward";
  loop.tune_cents = -12;
  ASSERT_TRUE(model::embed_wav_sampler_metadata(src, 62, loop));
  const std::string source_smpl = smpl_report(sndfile_info(src));
  ASSERT_NE(source_smpl.find("62"), std::string::npos) << source_smpl;

  auto reply = server.post("/api/process/normalize", normalize_body(src));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path copy = reply.body.at("processed_path").get<std::string>();
  EXPECT_EQ(smpl_report(sndfile_info(copy)), source_smpl);
  EXPECT_EQ(model::read_sampler_metadata(copy), model::read_sampler_metadata(src));

  ::chmod(src.c_str(), 0640);
  reply = server.post("/api/process/normalize", normalize_body(src, -3.0, false));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.value("processed_path", ""), src.string());
  EXPECT_NEAR(sox_peak(src), std::pow(10.0, -3.0 / 20.0), 1e-5);
  EXPECT_EQ(soxi(src, "-b"), "24");
  EXPECT_EQ(smpl_report(sndfile_info(src)), source_smpl);
  EXPECT_EQ(fs::status(src).permissions() & fs::perms::mask, fs::perms(0640));

  // An AIFF keeps its INST root key and MARK loop the same way.
  const fs::path aiff = make_sine(server.work() / "looped.aiff", 0.5, "-b 16");
  model::AiffSamplerOptions aloop;
  aloop.loop_start = 10;
  aloop.loop_end = 900;
  aloop.loop_mode = "loop_forward";
  ASSERT_TRUE(model::embed_aiff_sampler_metadata(aiff, 48, aloop));
  reply = server.post("/api/process/normalize", normalize_body(aiff, -1.0, false));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto kept = model::read_sampler_metadata(aiff);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("pitch_keycenter"), 48);
  EXPECT_EQ(kept->at("loop_start"), 10);
  EXPECT_EQ(kept->at("loop_end"), 900);
  EXPECT_NEAR(sox_peak(aiff), std::pow(10.0, -1.0 / 20.0), 1e-4);
}

using qm::test::FileSizeLimit;

TEST(ProcessingNormalize, AFailedInPlaceWriteLeavesTheSource) {
  ProcessingServer server;
  const fs::path src = make_sine(server.work() / "kick.wav", 0.5, "-b 24");
  const std::string before = qm::test::read_bytes(src);
  ASSERT_GT(before.size(), 4000u);
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "in place");
    ProcessingServer::Reply reply;
    {
      FileSizeLimit limit(2048);
      reply = server.post("/api/process/normalize", normalize_body(src, -0.1, copy));
    }
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(qm::test::read_bytes(src), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(server.work()), fs::directory_iterator()), 1) << "no debris";
  }
}

TEST(ProcessingNormalize, AReadOnlyFolderRefusesBothModes) {
  ProcessingServer server;
  const fs::path src = make_sine(server.work() / "kick.wav", 0.5, "-b 24");
  const std::string before = qm::test::read_bytes(src);
  // The temporary of the in-place write and the copy's name are refused.
  fs::permissions(server.work(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  if (::access(server.work().c_str(), W_OK) == 0) {
    fs::permissions(server.work(), fs::perms::owner_write, fs::perm_options::add);
    GTEST_SKIP() << "running with rights that ignore folder modes";
  }
  for (bool copy : {false, true}) {
    auto reply = server.post("/api/process/normalize", normalize_body(src, -0.1, copy));
    // The folder the user chose refuses the write: the request's trouble, not ours.
    EXPECT_EQ(reply.status, 400) << (copy ? "copy: " : "in place: ") << reply.body;
    EXPECT_NE(reply.body.at("detail").get<std::string>().find("Permission denied"), std::string::npos) << reply.body;
  }
  fs::permissions(server.work(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(qm::test::read_bytes(src), before);
}

TEST(ProcessingNormalize, AnOggSourceIsCopiedIntoAWavOfItsOwn) {
  ProcessingServer server;
  // An Ogg Vorbis source without an extension: its copy is a WAV, which
  // holds no Vorbis, so it takes 24-bit samples (a failed copy write is
  // AFailedInPlaceWriteLeavesTheSource's).
  const fs::path src = server.work() / "voice";
  make_sine(src, 0.25, "-t ogg");
  auto reply = server.post("/api/process/normalize", normalize_body(src));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path copy = server.work() / "voice_normalized__01.wav";
  ASSERT_TRUE(fs::exists(copy)) << reply.body;
  EXPECT_EQ(model::sound_file_info(copy).subtype, "PCM_24");
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

// A target above full scale clips integer storage: the answer counts the
// clipped samples (checked against the written file) and names the peak
// they would have had; a float file keeps them. A target that leaves no
// sound, or that no sample can hold, is refused with the field named, and
// nothing is written.
TEST(ProcessingNormalize, PositiveTargetsNameTheirClipsAndSilencingOnesAreRefused) {
  ProcessingServer server;
  const fs::path stereo = make_sine(server.work() / "stereo16.wav", 0.5, "-b 16", 2);
  const fs::path floats = make_sine(server.work() / "float.wav", 0.5, "-e floating-point -b 32");
  const auto samples_of = [](const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<double> out(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_double(f, out.data(), static_cast<sf_count_t>(out.size()));
    sf_close(f);
    return out;
  };
  const std::vector<double> source = samples_of(stereo);
  double peak = 0.0;
  for (const double v : source) peak = std::max(peak, std::fabs(v));
  const double gain = std::pow(10.0, 20.0 / 20.0) / peak;
  std::int64_t overs = 0;
  for (const double v : source) overs += std::fabs(v * gain) > 1.0 ? 1 : 0;

  auto reply = server.post("/api/process/normalize", normalize_body(stereo, 20.0));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["clipped"], overs);
  EXPECT_GT(overs, static_cast<std::int64_t>(source.size() / 2)) << "fixture: most of the file lies above";
  EXPECT_NEAR(reply.body["pre_clip_peak_db"].get<double>(), 20.0, 0.01);
  const std::vector<double> written = samples_of(reply.body["processed_path"].get<std::string>());
  std::int64_t at_full_scale = 0;
  for (const double v : written) at_full_scale += std::fabs(v) >= 32767.0 / 32768.0 ? 1 : 0;
  EXPECT_EQ(at_full_scale, overs);
  // The clip, and the runs it holds at full scale, each one after the
  // first in its channel (the file is stereo, interleaved).
  std::int64_t held = 0;
  for (std::size_t i = 2; i < written.size(); ++i)
    held += std::fabs(written[i]) >= 32767.0 / 32768.0 && written[i] == written[i - 2] ? 1 : 0;
  ASSERT_GT(held, 0) << "fixture: the clip lasts";
  ASSERT_EQ(reply.body["warnings"].size(), 2u);
  EXPECT_EQ(reply.body["warnings"][0].get<std::string>().rfind("stereo16.wav: " + std::to_string(overs), 0), 0u);
  EXPECT_EQ(reply.body["warnings"][1], fs::path(reply.body["processed_path"].get<std::string>()).filename().string() +
                                           ": " + std::to_string(held) + " sample(s) held at full scale (DC)");

  reply = server.post("/api/process/normalize", normalize_body(floats, 20.0));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(reply.body.contains("clipped")) << "a float file holds its overs";
  double float_peak = 0.0;
  for (const double v : samples_of(reply.body["processed_path"].get<std::string>()))
    float_peak = std::max(float_peak, std::fabs(v));
  EXPECT_NEAR(float_peak, 10.0, 1e-4);

  const struct {
    const fs::path& file;
    double target_db;
  } refused[] = {{stereo, -1e9}, {stereo, -97.0}, {floats, -1e9}, {floats, 1e9}, {stereo, 1e9}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file.filename().string() + " at " + std::to_string(c.target_db));
    const auto before = std::distance(fs::directory_iterator(server.work()), fs::directory_iterator());
    reply = server.post("/api/process/normalize", normalize_body(c.file, c.target_db));
    EXPECT_EQ(reply.status, 422) << reply.body;
    ASSERT_TRUE(reply.body["detail"].is_array()) << reply.body;
    EXPECT_EQ(reply.body["detail"][0]["loc"], (Json{"body", "target_db"}));
    EXPECT_NE(reply.body["detail"][0]["msg"].get<std::string>().find("must lie above"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(server.work()), fs::directory_iterator()), before);
  }
  // Just above half a step of 16 bits a sample still sounds.
  reply = server.post("/api/process/normalize", normalize_body(stereo, -96.0));
  EXPECT_EQ(reply.status, 200) << reply.body;
}

}  // namespace
}  // namespace qm::api
