// GET /api/sample/waveform, /metadata and /stereo-diagnostic over HTTP on
// files made by sox and written directly with libsndfile; figures compared
// with sox and with sums over the samples as libsndfile reads them.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>

#include "api/processing/sample_info_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "model/conversion_cache.hpp"
#include "model/decode_probe.hpp"
#include "model/sample_metadata.hpp"
#include "../../common/sample_bytes.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::read_wave;
using test::run;
using test::sox_peak;

// Percent-encodes a path for a query string, byte by byte: letters, digits and / . _ - pass
// through, and a space becomes %20. The request helpers of the fixture put every path through it,
// so a name holding & or = can't split the query.
std::string encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: as a negative char, a byte above 127 would be invalid
  // input for isalnum and a negative index into hex. Byte 0xC3 gives hex[12] and hex[3], so %C3.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '_' || ch == '-') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// A float WAV holding exactly `samples` (interleaved) at 48 kHz.
fs::path write_float(const fs::path& path, const std::vector<float>& samples, int channels = 1) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  // Float storage keeps values such as 0.998, 0.999 and NaN as given; an integer format would
  // round the first two and could not hold the third.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  // sf_writef_float counts frames, not samples, hence the division: six samples in two channels
  // are three frames.
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
  return path;
}

// GoogleTest builds a new fixture object for each test, so each has its own server. The helpers
// make a file in the server's work folder and ask one route about it; checking the status is left
// to the test.
class SampleInfo : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the server already exists when the routes
  // are installed.
  SampleInfo() { install_sample_info_routes(); }
  ProcessingServer server;
  fs::path dir() const { return server.work(); }
  fs::path sox(const std::string& name, const std::string& options, const std::string& synth) const {
    const fs::path p = dir() / name;
    // With -n sox has no input file and synthesises the audio; -D turns dither off, so the samples
    // are the same on each run. Options stand before the path because they describe the output
    // file, effects after it.
    run("sox -D -n -r 48000 " + options + " " + q(p) + " " + synth);
    return p;
  }
  ProcessingServer::Reply waveform(const fs::path& p, int points) const {
    return server.get("/api/sample/waveform?path=" + encoded(p.string()) + "&points=" + std::to_string(points));
  }
  ProcessingServer::Reply metadata(const fs::path& p) const {
    return server.get("/api/sample/metadata?path=" + encoded(p.string()));
  }
  // extra is appended as it stands, so it must begin with & and already be fit for a URL.
  ProcessingServer::Reply diagnostic(const fs::path& p, const std::string& extra = "") const {
    return server.get("/api/sample/stereo-diagnostic?path=" + encoded(p.string()) + extra);
  }
};

TEST_F(SampleInfo, WaveformPairsAndStereoDifferenceMatchTheSamples) {
  const fs::path stereo = sox("st.wav", "-c 2 -b 24", "synth 1.013 sine 220 sine 331 vol 0.7");
  auto reply = waveform(stereo, 100);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& r = reply.body;
  const test::Wave w = read_wave(stereo);
  // The bucket length is rounded down, so there can be more buckets than points asked for. 1.013 s
  // is 48624 frames, the step is 486, and 100 full buckets leave 24 frames for a 101st.
  const std::size_t n = w.frames(), step = n / 100;
  EXPECT_EQ(r["num_samples"], n);
  EXPECT_EQ(r["channels"], 2);
  EXPECT_DOUBLE_EQ(r["duration"].get<double>(), double(n) / 48000);
  ASSERT_EQ(r["peaks"].size(), (n + step - 1) / step);
  EXPECT_GE(r["peaks"].size(), 100u);
  // The upper bound follows from the rounding: the remainder is below 100 frames and the step is
  // at least 1, so at most 99 buckets come on top. 199 frames at step 1 would reach it.
  EXPECT_LE(r["peaks"].size(), 199u);
  double diff = 0;
  for (std::size_t b = 0; b * step < n; ++b) {
    // Starting values far outside the range of the samples, so the first frame of a bucket
    // replaces both.
    double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
    for (std::size_t f = b * step; f < std::min(n, (b + 1) * step); ++f)
      for (int c = 0; c < 2; ++c) {
        lo[c] = std::min(lo[c], w.ch[c][f]);
        hi[c] = std::max(hi[c], w.ch[c][f]);
      }
    // The tolerance is smaller than one 24-bit step (about 1.2e-7), so a pair taken from a
    // neighbouring code fails. ASSERT stops at the first wrong bucket, whose index is printed.
    ASSERT_NEAR(r["peaks"][b][0].get<double>(), lo[0], 1e-7) << b;
    ASSERT_NEAR(r["peaks"][b][1].get<double>(), hi[0], 1e-7) << b;
    ASSERT_NEAR(r["peaks_right"][b][0].get<double>(), lo[1], 1e-7) << b;
    ASSERT_NEAR(r["peaks_right"][b][1].get<double>(), hi[1], 1e-7) << b;
  }
  // The stereo difference is the mean of |left - right| per frame, so the sum is divided by frames
  // and not by samples.
  for (std::size_t f = 0; f < n; ++f) diff += std::fabs(w.ch[0][f] - w.ch[1][f]);
  EXPECT_NEAR(r["stereo_diff"].get<double>(), diff / double(n), 1e-6);
}

TEST_F(SampleInfo, WaveformShapesForOtherFiles) {
  const fs::path mono = sox("mono.wav", "-c 1 -b 16", "synth 0.1 sine 440");
  const fs::path quad = sox("quad.wav", "-c 4 -b 16", "synth 0.1 sine 440 sine 550 sine 660 sine 770");
  // The s suffix makes sox count samples: this file has 50 frames, fewer than the points asked for
  // below, where 50 / 800 would round down to a step of 0.
  const fs::path tiny = sox("tiny.wav", "-c 2 -b 16", "synth 50s sine 440");
  const fs::path empty = sox("empty.wav", "-c 2 -b 16", "trim 0 0");
  auto m = waveform(mono, 800);
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.body["peaks_right"], nullptr);
  EXPECT_EQ(m.body["stereo_diff"], nullptr);
  EXPECT_EQ(m.body["peaks"].size(), 800u + 0u) << "4800 frames, step 6";
  auto qd = waveform(quad, 800);
  // A file of four channels is answered as two, with a right side as long as the left.
  EXPECT_EQ(qd.body["channels"], 2);
  EXPECT_EQ(qd.body["peaks_right"].size(), qd.body["peaks"].size());
  auto t = waveform(tiny, 800);
  EXPECT_EQ(t.body["peaks"].size(), 50u) << "one pair per frame";
  auto e = waveform(empty, 800);
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.body["peaks"], Json::array());
  // An empty stereo file still has a right side, an empty list, where a mono file answers null.
  // Its difference is null because there are no frames to average.
  EXPECT_EQ(e.body["peaks_right"], Json::array());
  EXPECT_EQ(e.body["duration"], 0.0);
  EXPECT_EQ(e.body["stereo_diff"], nullptr);

  // 0 and 100001 lie just outside the accepted range. This error carries a list of details naming
  // the parameter, while the path error below carries a plain string.
  for (int points : {0, -5, 100001}) {
    auto bad = waveform(mono, points);
    EXPECT_EQ(bad.status, 422) << points;
    EXPECT_EQ(bad.body["detail"][0]["loc"], Json::array({"query", "points"})) << bad.body;
    EXPECT_EQ(bad.body["detail"][0]["msg"], "Input should be between 1 and 100000") << bad.body;
  }
  auto outside = waveform(server.root() / "nope.wav", 10);
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body["detail"], "Path is outside allowed directories.");

  // NaN samples are answered as null, never as a bare word.
  const fs::path nan = write_float(dir() / "nan.wav", {0.1f, std::nanf(""), 0.2f, 0.3f});
  // One point puts all four frames in one bucket, so a single NaN turns both its minimum and
  // maximum into null although the other three samples are ordinary numbers.
  auto n = waveform(nan, 1);
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(n.body["peaks"][0], Json::array({nullptr, nullptr}));
}

TEST_F(SampleInfo, CacheAnswersUnchangedFilesAndMeasuresChangedOnes) {
  const fs::path f = sox("c.wav", "-c 1 -b 16", "synth 0.1 sine 440 vol 0.5");
  const auto reads = [] { return sample_analysis_reads(); };
  // The counter is reached through a free function and may already hold reads from other tests, so
  // every expectation is a difference from this value.
  const auto r0 = reads();
  auto a = waveform(f, 50);
  EXPECT_EQ(reads(), r0 + 1);
  auto b = waveform(f, 50);
  EXPECT_EQ(reads(), r0 + 1) << "answered from the cache";
  EXPECT_EQ(a.body, b.body);
  waveform(f, 60);
  EXPECT_EQ(reads(), r0 + 2) << "another points value is another entry";
  // Metadata has an entry apart from the waveforms of the same file: the first call reads, the
  // second does not.
  metadata(f);
  metadata(f);
  EXPECT_EQ(reads(), r0 + 3);

  // The rewrite keeps the path, format and length and changes only the volume, so neither the name
  // nor the file size gives the change away.
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(f) + " synth 0.1 sine 440 vol 0.25");
  auto c = waveform(f, 50);
  EXPECT_EQ(reads(), r0 + 4) << "a rewritten file is measured again";
  EXPECT_NE(c.body["peaks"], a.body["peaks"]);
  auto meta = metadata(f);
  EXPECT_EQ(reads(), r0 + 5);
  EXPECT_NEAR(meta.body["peak_db"].get<double>(), 20 * std::log10(sox_peak(f)), 0.006);

  // An AIFF is read through its converted copy, cached under the copy.
  const fs::path store = server.root() / "store";  // outside the allowed roots
  // The provider is shared state outside the fixture. The lambda holds its own copy of the path,
  // and the guard below clears the provider on every way out, a failed ASSERT included.
  model::set_materialized_audio_root_provider([store] { return store.string(); });
  struct Unset {
    ~Unset() { model::set_materialized_audio_root_provider(nullptr); }
  } unset;
  const fs::path aiff = sox("pad.aiff", "-c 1 -b 16", "synth 0.1 sine 440 vol 0.5");
  auto first = waveform(aiff, 20);
  ASSERT_EQ(first.status, 200) << first.body;
  // Taken after the first request, since only the second one is required to cost no read.
  const auto after = reads();
  EXPECT_EQ(waveform(aiff, 20).body, first.body);
  EXPECT_EQ(reads(), after);
  const auto [copy, converted] = model::playable_audio_path(aiff.string());
  ASSERT_TRUE(converted && copy);
  // canonical() resolves symbolic links and throws if the folder is missing, so the check is made
  // on the place where the copy really lies.
  EXPECT_TRUE(app::inside_allowed_root(fs::canonical(fs::path(*copy).parent_path()).string()));
}

TEST_F(SampleInfo, TheCacheKeepsTheSixtyFourMostRecentAnalyses) {
  const fs::path f = sox("lru.wav", "-c 1 -b 16", "synth 0.05 sine 440");
  // Fill the 64 places with waveforms of one file at 64 densities; the
  // first is read again just before the 65th arrives, so the second goes.
  for (int points = 1; points <= 64; ++points) ASSERT_EQ(waveform(f, points).status, 200);
  // The 64 fills have also pushed out anything earlier tests left, so the order from here on is
  // known: 1 is the oldest entry, 2 the next.
  const auto before = sample_analysis_reads();
  waveform(f, 1);
  EXPECT_EQ(sample_analysis_reads(), before) << "still cached, now the most recent";
  waveform(f, 65);
  EXPECT_EQ(sample_analysis_reads(), before + 1);
  // The order of these last two requests matters: 1 has to be checked first, because the miss on 2
  // adds an entry and so drops another.
  waveform(f, 1);
  EXPECT_EQ(sample_analysis_reads(), before + 1) << "the entry read last survived";
  waveform(f, 2);
  EXPECT_EQ(sample_analysis_reads(), before + 2) << "the least recently used entry was dropped";
}

TEST_F(SampleInfo, MetadataLevelsClippingAndPitchGuess) {
  const fs::path silent = sox("silent.wav", "-c 1 -b 16", "trim 0 0.1");
  const fs::path empty = sox("nothing.wav", "-c 1 -b 16", "trim 0 0");
  const fs::path top = dir() / "top.wav";
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(top) + " synth 0.1 square 100 vol 1.0");
  // The pair brackets the clipping limit: a magnitude of 0.999 counts, here on a negative sample,
  // and 0.998 does not.
  const fs::path f999 = write_float(dir() / "f999.wav", {0.5f, -0.999f, 0.25f});
  const fs::path f998 = write_float(dir() / "f998.wav", {0.5f, 0.998f, -0.25f});
  struct Case {
    fs::path file;
    // A null level means the case checks only the clipping flag.
    Json peak_db, rms_db;
    bool clipping;
  } cases[] = {
      {silent, -100.0, -100.0, false}, {empty, -100.0, -100.0, false},  {top, nullptr, nullptr, true},
      {f999, nullptr, nullptr, true},  {f998, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto reply = metadata(c.file);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["clipping"], c.clipping);
    if (!c.peak_db.is_null()) {
      // Silence and an empty file both answer exactly -100, a floor in place of the minus infinity
      // that the logarithm of 0 would give.
      EXPECT_EQ(reply.body["peak_db"], c.peak_db);
      EXPECT_EQ(reply.body["rms_db"], c.rms_db);
    }
  }
  auto e = metadata(empty);
  EXPECT_EQ(e.body["duration"], 0.0);

  const fs::path st = sox("Pad.wav", "-c 2 -b 24", "synth 0.3 sine 220 sine 330 vol 0.6");
  auto pad = metadata(st);
  ASSERT_EQ(pad.status, 200) << pad.body;
  const test::Wave w = read_wave(st);
  double sq = 0;
  for (const auto& ch : w.ch)
    for (double v : ch) sq += v * v;
  EXPECT_EQ(pad.body["sample_rate"], 48000);
  EXPECT_EQ(pad.body["bit_depth"], "24");
  EXPECT_EQ(pad.body["channels"], "Stereo");
  EXPECT_EQ(pad.body["channel_count"], 2);
  EXPECT_EQ(pad.body["num_samples"], w.frames());
  EXPECT_EQ(pad.body["file_size"], fs::file_size(st));
  EXPECT_EQ(pad.body["format"], "WAVEX") << "sox writes 24-bit WAV in the extensible form";
  EXPECT_EQ(pad.body["subtype"], "PCM_24");
  // The level is taken over the samples of both channels together, hence 2 * frames. The tolerance
  // leaves room for a figure rounded to 0.01 dB.
  EXPECT_NEAR(pad.body["rms_db"].get<double>(), 20 * std::log10(std::sqrt(sq / double(2 * w.frames()))), 0.006);
  EXPECT_NEAR(pad.body["peak_db"].get<double>(), 20 * std::log10(sox_peak(st)), 0.006);
  EXPECT_EQ(pad.body["detected_pitch"], nullptr);

  const fs::path piano = sox("Piano_C4.wav", "-c 1 -b 16", "synth 0.1 sine 262");
  auto by_name = metadata(piano);
  EXPECT_EQ(by_name.body["detected_pitch"], 60);
  EXPECT_EQ(by_name.body["detected_pitch_note"], "C4");
  const fs::path lead = sox("Lead_C4.WAV", "-c 1 -b 16", "synth 0.1 sine 262");
  const fs::path aiff = sox("Piano_C4.aiff", "-c 1 -b 16", "synth 0.1 sine 262");
  // The files are changed after piano was already measured, so the next request must give 62 and
  // not the remembered 60. The AIFF gets no chunk and keeps the root from its name.
  for (const fs::path& p : {piano, lead}) ASSERT_TRUE(model::embed_wav_sampler_metadata(p, 62));
  auto chunk = metadata(piano);
  EXPECT_EQ(chunk.body["detected_pitch"], 62) << "the sampler chunk wins";
  EXPECT_EQ(chunk.body["detected_pitch_note"], "D4");
  EXPECT_EQ(metadata(lead).body["detected_pitch"], 62) << "an upper-case extension is still a WAV";
  auto a = metadata(aiff);
  EXPECT_EQ(a.body["detected_pitch"], 60);
  EXPECT_EQ(a.body["format"], "AIFF");
}

// A sampler chunk that names no root (a stored root no MIDI note is, a
// chunk cut short before its root) gives way to the file name, and a data
// size of 0 before audio is read to the end of the file: each is said.
TEST_F(SampleInfo, MetadataPassesOverRootsNoChunkCanHoldAndReadsUnfinishedHeaders) {
  namespace b = qm::test::bytes;
  std::vector<std::int16_t> samples(4000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(12000 * std::sin(0.02 * static_cast<double>(i)));
  const std::string fmt = b::fmt_chunk(44100, 1, 16);
  const std::string audio = fmt + b::data_int16(samples);
  // Five 32-bit fields make the 20 bytes named in the warning, against a stated size of 60. The
  // value 62 is among them, yet the case expects no root: a chunk this short is passed over.
  const std::string up_to_root = b::le32(0) + b::le32(0) + b::le32(22675) + b::le32(62) + b::le32(0);
  const struct {
    const char* name;
    std::string bytes;
    Json pitch;
    std::int64_t frames;
    Json warnings;
  } cases[] = {
      {"Bass_E1.wav", b::riff(audio + b::smpl_chunk({200, 0, {}})), 28, 4000,
       Json::array({"'Bass_E1.wav' stores root key 200 in its sampler chunk, which is no MIDI note; the root was "
                    "taken from the file name instead."})},
      {"Cut.wav", b::riff(audio + "smpl" + b::le32(60) + up_to_root), nullptr, 4000,
       Json::array({"'Cut.wav' has a sampler chunk cut short (its size says 60 bytes, 20 are there), which holds no "
                    "root key; no root was taken."})},
      {"Take_A3.wav", "RIFF" + b::le32(0) + "WAVE" + fmt + "data" + b::le32(0) + b::data_int16(samples).substr(8), 57,
       4000,
       Json::array({"'Take_A3.wav' states 0 bytes of audio in its header (a recording whose header was never "
                    "finished); its 8000 bytes of audio were read to the end of the file."})},
      {"Whole_C4.wav", b::riff(audio + b::smpl_chunk({62, 0, {}})), 62, 4000, nullptr},
      // Truly empty: what follows its data chunk is a chunk of texts.
      {"Empty_C4.wav", b::riff(fmt + b::chunk("data", "") + b::chunk("LIST", "INFO" + b::chunk("INAM", "Empty"))), 60,
       0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b::spit(dir() / c.name, c.bytes);
    const auto reply = metadata(dir() / c.name);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["detected_pitch"], c.pitch);
    EXPECT_EQ(reply.body["num_samples"], c.frames);
    // A reply without a warnings field reads as null here, so the cases with null require that
    // nothing was said.
    EXPECT_EQ(reply.body.value("warnings", Json()), c.warnings);
    if (c.frames > 0) {
      // The sine peaks at 12000 of 32768, about -8.73 dB. For the unfinished header this also
      // shows that the audio itself was read, not only counted.
      EXPECT_NEAR(reply.body["peak_db"].get<double>(), 20 * std::log10(12000.0 / 32768.0), 0.01);
    }
  }
}

TEST_F(SampleInfo, StereoDiagnosticVerdicts) {
  const fs::path mono = sox("m.wav", "-c 1 -b 16", "synth 0.1 sine 440 vol 0.5");
  const fs::path stereo = sox("s.wav", "-c 2 -b 16", "synth 0.1 sine 440 sine 550 vol 0.5");
  const fs::path three = sox("t.wav", "-c 3 -b 16", "synth 0.1 sine 440");
  struct Case {
    fs::path file;
    std::string query;
    std::string status;
    // Null does not mean success: the three-channel file answers FAILED and names no stage.
    Json failed_stage;
  } cases[] = {
      {mono, "&metadata_channels=2", "MONO_SOURCE", "backend/file is mono but region metadata says stereo"},
      {mono, "", "MONO_SOURCE", nullptr},
      {stereo, "&metadata_channels=1", "FAILED", "region metadata incorrectly says mono for a stereo file"},
      {stereo, "", "OK", nullptr},
      {stereo, "&metadata_channels=2", "OK", nullptr},
      {three, "", "FAILED", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + c.query);
    auto reply = diagnostic(c.file, c.query);
    // A FAILED verdict is still a 200, because the diagnosis itself succeeded; only a file that
    // can't be read as audio gives an error status.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["status"], c.status);
    EXPECT_EQ(reply.body["failed_stage"], c.failed_stage);
    EXPECT_EQ(reply.body["file_channels"], reply.body["backend_loaded_channels"]);
  }
  auto s = diagnostic(stereo, "&metadata_channels=2");
  const test::Wave w = read_wave(stereo);
  EXPECT_EQ(s.body["metadata_channels"], 2);
  EXPECT_EQ(s.body["shape"], Json::array({w.frames(), 2}));
  EXPECT_NEAR(s.body["left_peak"].get<double>(), sox_peak(stereo, 1), 1e-6);
  EXPECT_NEAR(s.body["right_peak"].get<double>(), sox_peak(stereo, 2), 1e-6);
  auto m = diagnostic(mono);
  EXPECT_EQ(m.body["right_peak"], nullptr);
  EXPECT_EQ(m.body["stereo_diff"], nullptr);
  EXPECT_EQ(m.body["metadata_channels"], nullptr);
  const fs::path junk = dir() / "junk.wav";
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the request. They begin like a WAV but hold no chunks.
  std::ofstream(junk) << "RIFF....WAVEjunk";
  // A file that is no audio is the request's.
  EXPECT_EQ(diagnostic(junk).status, 400);
  EXPECT_EQ(metadata(junk).status, 400);
}

}  // namespace
}  // namespace qm::api
