// Apply-crossfade and revert-loop against the real backend, on sox-made
// samples; results read back with libsndfile, soxi and the smpl reader.
#include <gtest/gtest.h>

#include <limits>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "../../common/sample_bytes.hpp"
#include "loop_routes_support.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {
namespace {

using namespace test;

// Holds a whole decoded file, so two files can be compared frame by frame. A default-made one has
// no channels and reads as zero frames, the guard keeping the division from zero.
struct Frames {
  int channels = 0;
  int rate = 0;
  std::vector<double> samples;  // interleaved
  sf_count_t frames() const { return channels ? static_cast<sf_count_t>(samples.size()) / channels : 0; }
};

// A file that libsndfile can't open comes back as an empty Frames rather than an error, so callers
// see it as a frame count that doesn't match. Samples of integer files are scaled to the range -1
// to 1, which is why comparisons on them use a small tolerance.
Frames read_frames(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  Frames out;
  if (f == nullptr) return out;
  out.channels = info.channels;
  out.rate = info.samplerate;
  out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, out.samples.data(), info.frames);
  sf_close(f);
  return out;
}

// Asks the soxi tool for one property and strips the trailing newlines and blanks, so the answer
// compares equal to a bare word such as "24". The path is put between single quotes for the shell,
// so it must hold none itself. The tool's error output is dropped.
std::string soxi(const std::string& flag, const fs::path& p) {
  std::string s = capture("soxi " + flag + " '" + p.string() + "' 2>/dev/null");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The struct starts zeroed, so a path that can't be read gives the time 0, which no expectation
// here accepts.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// One backend serves the whole suite, and its samples folder with it. Files and log lines of
// earlier tests are still there when a later one runs, so each test names its own files.
class LoopEditRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    b_ = new LoopBackend();
    ASSERT_TRUE(b_->ready()) << b_->process().err();
  }
  static void TearDownTestSuite() { delete b_; }

  // Builds the three required fields, lays `changes` over them and posts the result; a key given
  // in `changes` replaces the one built here. The HTTP status is put into the returned object as
  // `__status`, so refusals and successes come back the same way and a failed check can print one
  // value. Code that lists the reply's keys has to skip it.
  static Json apply(const fs::path& p, std::int64_t start, std::int64_t end, const Json& changes = Json::object()) {
    Json body = {{"sample_path", p.string()}, {"loop_start", start}, {"loop_end", end}};
    for (const auto& [k, v] : changes.items()) body[k] = v;
    const auto res = b_->post("/api/process/apply-xfade", body);
    Json out = parse_json(res.body);
    out["__status"] = res.status;
    return out;
  }

  static LoopBackend* b_;
};
LoopBackend* LoopEditRoutes::b_ = nullptr;

TEST_F(LoopEditRoutes, LoopedTwentyFourBitWavGetsANewFileWithItsLoop) {
  // Two seconds at 44100 Hz are 88200 frames, so the loop end of 70000 leaves a tail behind the
  // loop, which is checked as unchanged further down.
  const fs::path src = b_->sox("pad.wav", "-r 44100 -b 24 -c 2", "synth 2 sine 220 sine 331 gain -6");
  model::WavSamplerOptions smpl;
  smpl.loop_start = 20000;
  smpl.loop_end = 70000;
  smpl.loop_mode = "loop_forward";
  ASSERT_TRUE(model::embed_wav_sampler_metadata(src, 64, smpl));
  // Taken once the sampler data is embedded, so the last check of the test compares with the file
  // exactly as the route was given it.
  const std::string before = capture("cat '" + src.string() + "'");

  const Json r = apply(src, 20000, 70000, {{"xfade_ms", 50.0}});
  ASSERT_EQ(r["__status"], 200) << r;
  // Compared as an ordered list: a field added to the reply, dropped from it or moved within it
  // fails here.
  const std::vector<std::string> keys = {
      "status",       "processed_path", "original_path",     "loop_start",         "loop_end",
      "xfade_ms",     "xfade_samples",  "crossfade_length",  "effective_xfade_ms", "effective_xfade_samples",
      "xfade_source", "xfade_start",    "warnings",          "peak_before",        "peak_after",
      "rms_before",   "rms_after",      "clipping_detected", "smpl_updated"};
  std::vector<std::string> got;
  for (const auto& [k, v] : r.items())
    if (k != "__status") got.push_back(k);
  EXPECT_EQ(got, keys);
  // 50 ms at 44100 Hz are 2205 frames. The crossfade ends at the loop end, so it starts at 70000 -
  // 2205 = 67795.
  EXPECT_EQ(r["xfade_samples"], 2205);
  EXPECT_EQ(r["xfade_start"], 70000 - 2205);
  EXPECT_EQ(r["xfade_source"], "milliseconds");
  EXPECT_EQ(r["smpl_updated"], true);
  const std::string log = b_->process().out();
  // The block's lines, each after its time.
  const auto block = log.find(" [LOOP XFADE]\n");
  // The searches below start at this position, so a matching line printed ahead of the block can't
  // satisfy them.
  ASSERT_NE(block, std::string::npos) << log;
  EXPECT_NE(log.find(" - original wav path: " + fs::canonical(src).string() + "\n", block), std::string::npos) << log;
  EXPECT_NE(log.find(" - xfade_len: 2205\n", block), std::string::npos);
  EXPECT_NE(log.find(" - xfade source: milliseconds\n", block), std::string::npos);
  EXPECT_EQ(r["warnings"], Json::array());

  const fs::path out = r["processed_path"].get<std::string>();
  // The route answers with the resolved path, so the source's folder is resolved too before the
  // two are compared; a link in the temporary path would otherwise make them differ.
  EXPECT_EQ(out.parent_path(), fs::canonical(src).parent_path());
  // `rfind` with position 0 can match only at the start, which makes this a prefix test. What
  // follows the prefix is left open.
  EXPECT_EQ(out.filename().string().rfind("pad_loopxfade_", 0), 0u);
  EXPECT_EQ(out.extension(), ".wav");
  EXPECT_EQ(soxi("-b", out), "24");
  EXPECT_EQ(soxi("-e", out), soxi("-e", src));
  EXPECT_EQ(soxi("-c", out), "2");
  const auto meta = model::read_wav_sampler_metadata(out);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["pitch_keycenter"], 64);
  EXPECT_EQ((*meta)["loop_start"], 20000);
  // This reader gives the end as the frame after the loop, 70000, while the chunk itself stores
  // the last frame played, 69999. Both views are checked, since an error of one frame could cancel
  // out between a writer and a reader sharing it.
  EXPECT_EQ((*meta)["loop_end"], 70000);
  EXPECT_EQ((*meta)["loop_mode"], "loop_forward");
  const std::string info = capture("sndfile-info '" + out.string() + "' 2>/dev/null");
  // Unity note 64, one forward loop (type 0) whose stored end is the last loop frame.
  EXPECT_NE(info.find("Midi Note    : 64"), std::string::npos) << info;
  EXPECT_NE(info.find("Type :  0  Start : 20000  End : 69999"), std::string::npos) << info;

  // Frames outside [xfade_start, loop_end) are the source's; the peak is the file's.
  const Frames a = read_frames(src);
  const Frames b = read_frames(out);
  ASSERT_EQ(a.frames(), b.frames());
  const auto xs = r["xfade_start"].get<sf_count_t>();
  // `peak` runs over the whole output to be held against the reported one. `changed` collects the
  // largest difference inside the crossfade, without which a plain copy of the source would pass
  // the loop.
  double peak = 0.0, changed = 0.0;
  for (sf_count_t f = 0; f < a.frames(); ++f)
    for (int c = 0; c < 2; ++c) {
      const double x = a.samples[f * 2 + c], y = b.samples[f * 2 + c];
      peak = std::max(peak, std::fabs(y));
      if (f < xs || f >= 70000) ASSERT_NEAR(x, y, 1e-6) << "frame " << f;
      else changed = std::max(changed, std::fabs(x - y));
    }
  // Shows that the crossfade really altered the audio. The bound is a thousand times the tolerance
  // used outside it, so rounding can't reach it.
  EXPECT_GT(changed, 1e-3);
  EXPECT_NEAR(peak, r["peak_after"].get<double>(), 1e-6);
  // The source file is never written.
  EXPECT_EQ(capture("cat '" + src.string() + "'"), before);
}

TEST_F(LoopEditRoutes, FormatsAndRootNotesFollowTheSource) {
  const fs::path plain = b_->sox("plain.wav", "-r 48000 -b 16 -c 1", "synth 1 sine 440 gain -6");
  const fs::path aiff = b_->sox("bell.aiff", "-r 44100 -b 24 -c 1", "synth 1 sine 440 gain -6");
  const fs::path flt = b_->sox("float.wav", "-r 44100 -e floating-point -b 32 -c 1", "synth 1 sine 440 gain -6");
  // Both a sample count and the automatic length are asked for; the source "samples" shows that
  // the explicit count wins.
  const Json r1 = apply(plain, 10000, 30000, {{"xfade_samples", 500}, {"auto_xfade", true}});
  ASSERT_EQ(r1["__status"], 200) << r1;
  EXPECT_EQ(r1["xfade_source"], "samples");
  // The sox-made source carries no root note, so the output gets 60, unlike the 64 kept from the
  // source in the test above.
  EXPECT_EQ((*model::read_wav_sampler_metadata(r1["processed_path"].get<std::string>()))["pitch_keycenter"], 60);

  // No length is given here or for the float file, so both also run the route's own default
  // length.
  const Json r2 = apply(aiff, 10000, 30000);
  ASSERT_EQ(r2["__status"], 200) << r2;
  const fs::path out2 = r2["processed_path"].get<std::string>();
  EXPECT_EQ(out2.extension(), ".aiff");
  EXPECT_EQ(soxi("-t", out2), "aiff");
  EXPECT_EQ(soxi("-b", out2), "24");
  EXPECT_EQ(r2["smpl_updated"], true) << "an AIFF keeps its loop in INST and MARK";

  const Json r3 = apply(flt, 10000, 30000);
  ASSERT_EQ(r3["__status"], 200) << r3;
  EXPECT_EQ(soxi("-e", r3["processed_path"].get<std::string>()), "Floating Point PCM");
}

// The crossfade changes the audio at the seam, nothing of the sampler data
// but the loop it was asked for: root, tune and loop kind stay, in WAV and
// in AIFF, read back by the test's own chunk reader.
TEST_F(LoopEditRoutes, CrossfadeKeepsRootTuneAndLoopKind) {
  namespace b = qm::test::bytes;
  // One second of audio; 0.0627 radians a frame at 44100 Hz is a tone of about 440 Hz.
  std::vector<std::int16_t> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(12000 * std::sin(0.0627 * static_cast<double>(i)));
  // Each `Smpl` holds the root, the pitch fraction and the loops as type, first frame and last
  // frame. The fraction counts in parts of 2^32 of a semitone, so 1u << 31 is 50 cents and 1u <<
  // 30 is 25.
  const struct {
    const char* name;
    b::Smpl smpl;
  } wavs[] = {
      {"sharp_bidi.wav", {62, 1u << 31, {{1, 9000, 29999}, {0, 100, 999}, {2, 31000, 39999}}}},  // and two more
      {"quarter_back.wav", {55, 1u << 30, {{2, 9000, 29999}}}},                                  // a quarter, reverse
      {"plain_forward.wav", {70, 0, {{0, 9000, 29999}}}},
  };
  for (const auto& w : wavs) {
    SCOPED_TRACE(w.name);
    const fs::path src = b_->samples() / w.name;
    b::spit(src, b::riff(b::fmt_chunk(44100, 1, 16) + b::data_int16(tone) + b::smpl_chunk(w.smpl)));
    // The stored loop starts at 9000 and the request at 10000, so an output that kept the old loop
    // can be told from one that took the new.
    const Json r = apply(src, 10000, 30000, {{"xfade_ms", 20.0}});
    ASSERT_EQ(r["__status"], 200) << r;
    EXPECT_EQ(r["smpl_updated"], true);
    const auto got = b::read_smpl(b::slurp(r["processed_path"].get<std::string>()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->root, w.smpl.root);
    // The tolerance is 2^32 / 200, half a cent, which leaves room for a tuning that passes through
    // cents on its way without letting a lost fraction through.
    EXPECT_NEAR(static_cast<double>(got->fraction), static_cast<double>(w.smpl.fraction), 4294967296.0 / 200.0);
    // The crossfaded loop where it was asked, every other loop as it was.
    std::vector<b::SmplLoop> expected = w.smpl.loops;
    // The first stored loop takes the new range and keeps its own type. The request's end of 30000
    // is exclusive, so the chunk holds 29999.
    expected[0] = {w.smpl.loops[0].type, 10000, 29999};
    EXPECT_EQ(got->loops, expected);
  }

  const fs::path aiff = b_->samples() / "bidi.aif";
  // AIFF markers lie between frames, so the end marker is 30000 where a WAV chunk would hold
  // 29999. The INST chunk gets root 64, a detune of 30 cents and play mode 2, forward and
  // backward.
  b::spit(aiff, b::aiff_file(tone, b::aiff_mark_chunk({{1, 9000}, {2, 30000}}) + b::aiff_inst_chunk(64, 30, 2)));
  const Json r = apply(aiff, 10000, 30000, {{"xfade_ms", 20.0}});
  ASSERT_EQ(r["__status"], 200) << r;
  EXPECT_EQ(r["smpl_updated"], true);
  const auto inst = b::read_aiff_inst(b::slurp(r["processed_path"].get<std::string>()));
  ASSERT_TRUE(inst.has_value()) << "INST and MARK written";
  EXPECT_EQ(inst->base_note, 64);
  EXPECT_EQ(inst->detune, 30);
  EXPECT_EQ(inst->play_mode, 2);
  EXPECT_EQ(inst->begin, 10000u);
  // Stays 30000, with no step down by one as in the WAV case.
  EXPECT_EQ(inst->end, 30000u);
}

// A float file holds what lies above full scale: its crossfade is written
// as made, the frames away from the seam sample for sample the source's.
TEST_F(LoopEditRoutes, FloatOversAreNotGainLimited) {
  namespace b = qm::test::bytes;
  const std::vector<float> hot = b::float_overs(44100, 1.5f);
  const fs::path src = b_->samples() / "hot.wav";
  b::spit(src, b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(hot)));
  // 20 ms are 882 frames, so only frames 29118 to 29999 may differ from the source.
  const Json r = apply(src, 10050, 30000, {{"xfade_ms", 20.0}});
  ASSERT_EQ(r["__status"], 200) << r;
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(r["clipping_detected"], false);
  // The level above 1.0 has to survive in the report as well: a limiter at full scale would bring
  // this to 1.0 or less and add a warning.
  EXPECT_GT(r["peak_after"].get<double>(), 1.4);
  const std::vector<float> out = b::read_float_data(b::slurp(r["processed_path"].get<std::string>()));
  ASSERT_EQ(out.size(), hot.size());
  const auto xs = r["xfade_start"].get<std::size_t>();
  for (std::size_t i = 0; i < hot.size(); ++i)
    if (i < xs || i >= 30000) {
      // Exact equality, not a tolerance: a gain applied to the whole file, even a tiny one, would
      // show here. The file is mono, so a sample index is also a frame number.
      ASSERT_EQ(out[i], hot[i]) << i;
    }
}

// An integer file whose crossfade goes above full scale where it adds two
// loud passages in phase: only the crossfade is lowered, every other frame
// stays the source's to the bit, and nothing is clipped.
TEST_F(LoopEditRoutes, IntegerOversOfTheCrossfadeLowerOnlyTheCrossfade) {
  namespace b = qm::test::bytes;
  // Two tones, one before the loop and one at its end: blended at equal
  // power, their peaks add up past full scale.
  std::vector<std::int16_t> loud(44100);
  for (std::size_t i = 0; i < loud.size(); ++i) {
    // The crossfade covers the last 2205 frames before 30000, where the period is 73, and blends
    // in audio from before the loop, where it is 100. The two tones come into step about every 270
    // frames, so their peaks meet several times within it. With both gains near 0.707, 29000 *
    // 1.414 is about 41000, past the 32767 a 16-bit sample can hold.
    const double period = i < 20000 ? 100.0 : 73.0;
    loud[i] =
        static_cast<std::int16_t>(std::lround(29000 * std::sin(6.283185307179586 * static_cast<double>(i) / period)));
  }
  const fs::path src = b_->samples() / "loud16.wav";
  b::spit(src, b::riff(b::fmt_chunk(44100, 1, 16) + b::data_int16(loud)));
  const Json r = apply(src, 10000, 30000, {{"xfade_ms", 50.0}});
  ASSERT_EQ(r["__status"], 200) << r;
  EXPECT_EQ(r["clipping_detected"], true);
  const auto xs = r["xfade_start"].get<std::int64_t>();
  ASSERT_EQ(r["warnings"].size(), 2u) << r;
  EXPECT_EQ(r["warnings"][0], "Crossfade peak was safely gain-limited to prevent clipping.");
  const std::string second = r["warnings"][1].get<std::string>();
  // Checks the sentence only up to the amount, which depends on the audio. The range it names is
  // inclusive, hence 29999 for a loop end of 30000.
  EXPECT_EQ(second.rfind("Only the crossfade (frames " + std::to_string(xs) + " to 29999) was lowered, by up to ", 0),
            0u)
      << second;
  EXPECT_LT(r["peak_after"].get<double>(), 1.0);

  const std::string data = *b::riff_chunk(b::slurp(r["processed_path"].get<std::string>()), "data");
  ASSERT_EQ(data.size(), loud.size() * 2);
  std::int16_t peak = 0;
  for (std::size_t i = 0; i < loud.size(); ++i) {
    std::int16_t v = 0;
    std::memcpy(&v, data.data() + 2 * i, 2);
    const auto frame = static_cast<std::int64_t>(i);
    if (frame < xs || frame >= 30000) {
      // Outside the crossfade the 16-bit values must match exactly; lowering the whole file to
      // make room would fail at the first loud frame.
      ASSERT_EQ(v, loud[i]) << "frame " << i << " lies outside the crossfade";
    } else {
      peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(v)));
    }
  }
  // The source itself peaks at 29000, so a crossfade still louder than that shows the gain was not
  // cut further than needed.
  EXPECT_GT(peak, 29000) << "the crossfade is lowered to full scale, not far below it";
  EXPECT_LT(peak, 32767) << "and nothing of it reaches the clip";
}

// A 24-in-32 extensible 5.1 take keeps its speakers and valid bits through
// the crossfade, and every frame away from it stays the source's.
TEST_F(LoopEditRoutes, TheCrossfadeKeepsTheExtensibleSpeakersAndValidBits) {
  namespace b = qm::test::bytes;
  // Each word is a 24-bit value moved up by 8 bits: half of full scale is 4194304, times 256 is
  // 2^30, which fits 32 bits. The low byte is therefore zero in every word, negative ones too.
  // Each channel has its own multiple of the base frequency, so swapped channels would be noticed.
  std::vector<std::int32_t> words;
  for (std::size_t f = 0; f < 48000; ++f)
    for (int c = 0; c < 6; ++c)
      words.push_back(static_cast<std::int32_t>(std::lround(0.5 * std::sin(0.013 * f * (c + 1)) * 8388607.0)) * 256);
  const fs::path src = b_->samples() / "surround.wav";
  b::spit(src, b::riff(b::fmt_extensible_chunk(48000, 6, 32, 24, 0x60F) + b::data_int32(words)));
  const Json r = apply(src, 10000, 30000, {{"xfade_ms", 20.0}});
  ASSERT_EQ(r["__status"], 200) << r;
  const std::string written = b::slurp(r["processed_path"].get<std::string>());
  const auto format = b::read_wav_format(written);
  ASSERT_TRUE(format.has_value());
  // 0xFFFE is the tag of the extensible format. A plain PCM header has no place for the valid bits
  // or the speaker mask checked next.
  EXPECT_EQ(format->tag, 0xFFFE);
  EXPECT_EQ(format->valid_bits, 24);
  EXPECT_EQ(format->mask, 0x60Fu);
  const std::string data = *b::riff_chunk(written, "data");
  ASSERT_EQ(data.size(), words.size() * 4);
  const auto xs = r["xfade_start"].get<std::size_t>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::int32_t v = 0;
    std::memcpy(&v, data.data() + 4 * i, 4);
    // Checked inside the crossfade too, where newly computed values must be rounded to 24 bits and
    // not to the 32 of the container.
    ASSERT_EQ(v & 0xFF, 0) << "sample " << i << " holds bits below its 24 valid ones";
    // Samples are interleaved by six while `xs` and the loop end count frames, so the index is
    // divided first: sample 180000 is frame 30000.
    if (i / 6 < xs || i / 6 >= 30000) {
      ASSERT_EQ(v, words[i]) << "frame " << i / 6;
    }
  }
}

TEST_F(LoopEditRoutes, LengthRulesAndRefusals) {
  // 88200 frames, so the end of 90000 in the first case lies past the file.
  const fs::path src = b_->sox("rules.wav", "-r 44100 -b 16 -c 1", "synth 2 sine 440 gain -6");
  struct Case {
    const char* name;
    std::int64_t start, end;
    Json changes;
    int status;
    // Holds the expected error text in the refused cases and the expected `xfade_source` in the
    // accepted ones; `frames` is read for accepted ones only.
    std::string detail_or_source;
    std::int64_t frames;
  };
  // Rows with `{}` hold a null value, which `apply` walks as an empty object. The 2 ms floor at
  // 44100 Hz is 88.2 frames, cut to 88. The last row starts its loop at 100, just enough room
  // before it for those 88.
  const Case cases[] = {
      {"range past the end", 1000, 90000, {}, 400, "Invalid loop range.", 0},
      {"reversed range", 5000, 4000, {}, 400, "Invalid loop range.", 0},
      {"four-frame loop", 1000, 1004, {}, 400, "Loop length is too short to apply crossfade.", 0},
      {"one-frame count", 10000, 40000, {{"xfade_samples", 1}}, 400, "Crossfade sample count is too short.", 0},
      {"loop from frame 0", 0, 40000, {}, 400, "Crossfade length is not valid for this loop.", 0},
      {"two frames are accepted", 10000, 40000, {{"xfade_samples", 2}}, 200, "samples", 2},
      {"1 ms is raised to 2 ms", 10000, 40000, {{"xfade_ms", 1.0}}, 200, "milliseconds", 88},
      {"a tiny length is raised to the 2 ms floor", 100, 40000, {{"xfade_ms", 0.01}}, 200, "milliseconds", 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = apply(src, c.start, c.end, c.changes);
    ASSERT_EQ(r["__status"], c.status) << r;
    if (c.status != 200) {
      EXPECT_EQ(r["detail"], c.detail_or_source);
    } else {
      EXPECT_EQ(r["xfade_source"], c.detail_or_source);
      EXPECT_EQ(r["xfade_samples"], c.frames);
    }
  }
  // A source holding a NaN answers the route's own 400; one holding an
  // infinity (which came out of the crossfade unwritable) is refused as
  // every rewrite refuses a sample that is no number, and neither leaves a
  // new file.
  namespace b = qm::test::bytes;
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> take = b::float_overs(44100, 0.5f);
    // Frame 20000 is inside the loop but outside both the last 882 frames and the audio before the
    // loop that is blended into them, so the refusal doesn't depend on the crossfade touching the
    // bad sample.
    take[20000] = bad;
    const fs::path spoiled = b_->samples() / (std::isnan(bad) ? "nan.wav" : "inf.wav");
    b::spit(spoiled, b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(take)));
    const Json r = apply(spoiled, 10050, 30000, {{"xfade_ms", 20.0}});
    if (std::isnan(bad)) {
      EXPECT_EQ(r["__status"], 400) << r;
      EXPECT_EQ(r["detail"], "Audio contains NaN samples.");
    } else {
      EXPECT_EQ(r["__status"], 422) << r;
      // The message has to name the file, so only that part of its wording is pinned.
      EXPECT_NE(r["detail"].get<std::string>().find(spoiled.filename().string()), std::string::npos) << r;
    }
    // An output's name begins with its source's stem, so counting names with that prefix finds a
    // leftover; the one expected is the source itself. No other test may put a file starting with
    // "nan" or "inf" in this folder.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(b_->samples()))
      files += e.path().filename().string().rfind(spoiled.stem().string(), 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 1u) << "a new file was left beside " << spoiled;
  }
  // 1000 ms on a 400 ms loop is clamped to 200 ms, then to the room before
  // the loop.
  const Json clamped = apply(src, 4410, 4410 + 17640, {{"xfade_ms", 1000.0}});
  ASSERT_EQ(clamped["__status"], 200) << clamped;
  // Both limits apply one after the other, and each leaves its own warning in that order.
  EXPECT_EQ(clamped["warnings"],
            (Json::array({"Crossfade length clamped to 200.0 ms to fit within loop.",
                          "Crossfade sample count was clamped to fit the loop and pre-loop source audio."})));
  // The loop of 17640 frames is 400 ms, half of it 200 ms or 8820 frames, but only 4410 frames lie
  // before the loop start, so 4410 is what remains.
  EXPECT_EQ(clamped["xfade_samples"], 4410);
}

TEST_F(LoopEditRoutes, RevertRestoresTheBackupAndRefusesALinkedBackup) {
  const fs::path sample = b_->sox("voice.wav", "-r 44100 -b 16 -c 1", "synth 0.5 sine 300 gain -6");
  const fs::path backup = fs::path(sample.string() + ".bak");
  // sox picks the format from the extension, so the backup is made under a .wav name and renamed
  // after. It differs from the sample in length, pitch and level, so equal files later can only
  // mean that it was copied.
  b_->sox("voice.wav.bak.tmp.wav", "-r 44100 -b 16 -c 1", "synth 0.7 sine 500 gain -3");
  fs::rename(b_->samples() / "voice.wav.bak.tmp.wav", backup);
  model::WavSamplerOptions smpl;
  smpl.loop_start = 100;
  smpl.loop_end = 9000;
  smpl.loop_mode = "loop_forward";
  ASSERT_TRUE(model::embed_wav_sampler_metadata(backup, 60, smpl));
  // A time well in the past, which a freshly written file would not have. It is set after the
  // sampler data is embedded, since that write would replace it.
  const timespec old_time{1500000000, 0};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, backup.c_str(), times, 0), 0);
  ::chmod(backup.c_str(), 0640);

  // The second round shows that a revert leaves the backup in place and usable, and that repeating
  // it gives the same answer.
  for (int round = 0; round < 2; ++round) {
    const auto res = b_->post("/api/process/revert-loop", {{"sample_path", sample.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    // The loop in the reply is the one embedded in the backup; the sample had none of its own.
    EXPECT_EQ(parse_json(res.body), (Json{{"status", "success"},
                                          {"message", "Original audio file restored from backup."},
                                          {"loop_start", 100},
                                          {"loop_end", 9000},
                                          {"loop_mode", "loop_forward"}}));
    EXPECT_EQ(sh("cmp -s '" + sample.string() + "' '" + backup.string() + "'"), 0);
    EXPECT_EQ(mtime_of(sample).tv_sec, 1500000000);
    EXPECT_TRUE(fs::exists(backup));
  }
  struct stat st {};
  ::stat(sample.c_str(), &st);
  // The mask drops the file type bits. 0640 was set on the backup alone, so the mode was carried
  // over with the content.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A backup that is a link to another file is refused; nothing changes.
  const fs::path other = b_->sox("other.wav", "-r 44100 -b 16 -c 1", "synth 0.2 sine 900");
  const fs::path victim = b_->sox("victim.wav", "-r 44100 -b 16 -c 1", "synth 0.3 sine 200");
  // The link leads to a readable WAV, so the refusal can come only from the backup being a link,
  // not from what it holds.
  fs::create_symlink(other, victim.string() + ".bak");
  const std::string before = capture("cat '" + victim.string() + "'");
  const auto linked = b_->post("/api/process/revert-loop", {{"sample_path", victim.string()}});
  EXPECT_EQ(linked.status, 500) << linked.body;
  EXPECT_NE(parse_json(linked.body)["detail"].get<std::string>().find("link"), std::string::npos);
  EXPECT_EQ(capture("cat '" + victim.string() + "'"), before);

  // A backup that is a folder fails; no backup answers "unavailable".
  const fs::path foldered = b_->sox("folder.wav", "-r 44100 -b 16 -c 1", "synth 0.3 sine 200");
  fs::create_directory(foldered.string() + ".bak");
  EXPECT_EQ(b_->post("/api/process/revert-loop", {{"sample_path", foldered.string()}}).status, 500);
  // `other.wav` has no .bak of its own, as the link made above is named after `victim.wav`. Having
  // no backup is answered with a status and null loop fields, in contrast to the 404 below for a
  // sample that doesn't exist.
  const auto none = b_->post("/api/process/revert-loop", {{"sample_path", other.string()}});
  EXPECT_EQ(parse_json(none.body), (Json{{"status", "unavailable"},
                                         {"message", "This sample has no stored original to revert to."},
                                         {"loop_start", nullptr},
                                         {"loop_end", nullptr},
                                         {"loop_mode", nullptr}}));
  EXPECT_EQ(b_->post("/api/process/revert-loop", {{"sample_path", (b_->samples() / "nope.wav").string()}}).status, 404);
}

}  // namespace
}  // namespace qm::api
