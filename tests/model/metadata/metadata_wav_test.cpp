// WAV "smpl" sampler metadata: exact chunk bytes, pitch maths, loop modes,
// failure reporting, damaged files, and an independent read-back through
// libsndfile and its command-line tools.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "metadata_support.hpp"
#include "model/sample_metadata.hpp"

namespace qm::model {
namespace {

using namespace qm::model::testing;

// The first value is the chunk's own size field and is not computed here, so a caller must keep it
// in step with the rest: 36 for the nine fixed fields, 60 when one loop entry of 24 bytes follows.
std::string smpl_bytes(std::initializer_list<std::uint32_t> fields) {
  std::string s = "smpl";
  for (auto f : fields) s += le32(f);
  return s;
}

// A minimal 16-bit mono file: fmt, then `extra` chunks, then data.
std::string simple_wav(std::uint32_t rate, std::string_view extra = {}, std::uint32_t frames = 64) {
  // `extra` must hold whole chunks, padding included, because it is spliced in as it stands. The
  // default 64 frames make 128 data bytes, an even count, so no pad byte disturbs the sizes the
  // tests compute.
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) data += le16(static_cast<std::uint16_t>(i * 101));
  return riff_file(riff_chunk("fmt ", fmt_body(rate)) + std::string(extra) + riff_chunk("data", data));
}

class MetadataWav : public ScratchDir {};

TEST_F(MetadataWav, RewriteKeepsChunksDropsOldSmplAndAppendsExactChunk) {
  const std::string fmt = riff_chunk("fmt ", fmt_body(48000));
  const std::string old_smpl = riff_chunk("smpl", std::string(36, '\x07'));
  // A pad byte other than zero tells a chunk copied verbatim from one rebuilt with fresh padding.
  const std::string data = riff_chunk("data", "\x01\x02\x03\x04\x05", 'X');  // odd, pad byte 'X' kept
  const std::string list = riff_chunk("LIST", "INFOabcd");
  const fs::path p = path("take.wav");
  spit(p, riff_file(fmt + old_smpl + data + list));

  WavSamplerOptions o;
  o.loop_start = 1000;
  o.loop_end = 5000;
  o.loop_mode = "loop_forward";
  ASSERT_TRUE(embed_wav_sampler_metadata(p, 60, o));

  // Body size 60 is 36 plus one 24-byte loop entry. The period in nanoseconds is 1e9 / 48000 =
  // 20833.33, rounded to 20833. The chunk stores the last frame played, so the exclusive loop end
  // 5000 becomes 4999. Sixteen fields of 4 bytes plus the id give 68 bytes.
  const std::string expected_smpl = smpl_bytes({60, 0, 0, 20833, 60, 0, 0, 0, 1, 0, /*loop*/ 0, 0, 1000, 4999, 0, 0});
  ASSERT_EQ(expected_smpl.size(), 68u);
  const std::string got = slurp(p);
  EXPECT_EQ(got.substr(12), fmt + data + list + expected_smpl);
  EXPECT_EQ(read_le32(got, 4), got.size() - 8);

  auto meta = read_wav_sampler_metadata(p);
  ASSERT_TRUE(meta);
  // The reader adds one to the stored 4999 to give back the exclusive 5000. Comparing the dumped
  // text also pins the key order.
  EXPECT_EQ(meta->dump(),
            R"({"pitch_keycenter":60,"fine_tune":0,"loop_mode":"loop_forward","loop_start":1000,"loop_end":5000})");

  // Same arguments again: identical bytes.
  ASSERT_TRUE(embed_wav_sampler_metadata(p, 60, o));
  EXPECT_EQ(slurp(p), got);
}

// Without loop options the chunk is 8 header bytes plus 36, the 44 compared here. The period 1e9 /
// 44100 = 22675.74 becomes 22676, so a truncating division would fail.
TEST_F(MetadataWav, NoLoopWritesThirtySixByteBody) {
  const fs::path p = path("a.wav");
  spit(p, simple_wav(44100));
  ASSERT_TRUE(embed_wav_sampler_metadata(p, nullptr));  // missing root -> 60
  const std::string got = slurp(p);
  EXPECT_EQ(got.substr(got.size() - 44), smpl_bytes({36, 0, 0, 22676, 60, 0, 0, 0, 0, 0}));
}

// Fewer than 8 bytes cannot form a chunk header, so the new chunk takes their place. If they were
// kept, a reader would take them for the start of a header and miss the smpl chunk.
TEST_F(MetadataWav, StrayTrailingBytesAreDropped) {
  for (int stray = 1; stray <= 7; ++stray) {
    SCOPED_TRACE(stray);
    const fs::path p = path("stray.wav");
    const std::string clean = simple_wav(44100);
    spit(p, clean + std::string(static_cast<std::size_t>(stray), '\x55'));
    ASSERT_TRUE(embed_wav_sampler_metadata(p, 60));
    const std::string got = slurp(p);
    EXPECT_EQ(got.size(), clean.size() + 44);
    EXPECT_EQ(got.substr(12, clean.size() - 12), clean.substr(12));
  }
}

// Periods are 1e9 / rate rounded to nearest: 96000 gives 10416.67 and so 10417, and the exact half
// 976562.5 at 1024 goes to the even 976562. A file with no fmt chunk gets the 44100 Hz period
// 22676, while a stated rate of 0 gives 22675, so the two are separate cases.
TEST_F(MetadataWav, SamplePeriodFollowsTheLastFmtRate) {
  struct Case {
    std::optional<std::uint32_t> rate;
    std::uint32_t period;
  };
  const Case cases[] = {{std::nullopt, 22676}, {48000, 20833}, {96000, 10417},
                        {88200, 11338},        {1024, 976562}, {0, 22675}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate ? std::to_string(*c.rate) : "no fmt");
    const fs::path p = path("rate.wav");
    if (c.rate) spit(p, simple_wav(*c.rate));
    else spit(p, riff_file(riff_chunk("data", "abcd")));
    ASSERT_TRUE(embed_wav_sampler_metadata(p, 60));
    const std::string got = slurp(p);
    // The appended chunk starts at size - 44; 16 bytes on, past id, size, manufacturer and
    // product, lies the sample period.
    EXPECT_EQ(read_le32(got, got.size() - 44 + 16), c.period);
  }
  // Two fmt chunks: the last one wins.
  const fs::path p = path("two.wav");
  spit(p, riff_file(riff_chunk("fmt ", fmt_body(96000)) + riff_chunk("fmt ", fmt_body(48000))));
  ASSERT_TRUE(embed_wav_sampler_metadata(p, 60));
  const std::string got = slurp(p);
  EXPECT_EQ(read_le32(got, got.size() - 44 + 16), 20833u);
}

// Raising the tune lowers the unity pitch, which is root - cents / 100, split into a whole note
// and a fraction in units of 1/2^32 semitone. Tune 10 on 60 gives 59.9: note 59 and 0.9 * 2^32 =
// 3865470566. Tune -10 gives 60.1: note 60 and 429496730.
TEST(MetadataWavPitch, UnityNoteAndFractionTable) {
  struct Case {
    Json root;
    Json tune;
    std::int64_t unity;
    std::int64_t fraction;
  };
  // A tuned note is held within 0 to 127: root 0 with tune 10 would be -0.1 and becomes 0, and 127
  // with -150 would be 128.5 and becomes 127 with no fraction, while 127.5 stays. With zero tune
  // the root is not limited, as 200 shows. Unreadable text as tune counts as zero, but as root it
  // throws.
  const Case cases[] = {
      {60, nullptr, 60, 0},
      {60, -10, 60, 429496730},
      {60, 10, 59, 3865470566},
      {60, 50, 59, 2147483648},
      {60, -100, 61, 0},
      {60, 250, 57, 2147483648},
      {0, 10, 0, 0},
      {127, -150, 127, 0},
      {127, -50, 127, 2147483648},
      {200, nullptr, 200, 0},
      {200, 0.0, 200, 0},
      {60, 0.000000000001, 60, 0},  // fraction rounds up to a whole semitone
      {60, "-10", 60, 429496730},
      {60, " 10 ", 59, 3865470566},
      {60, "abc", 60, 0},
      {60, false, 60, 0},
      {60.9, nullptr, 60, 0},
      {"61", 10, 60, 3865470566},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.dump() + " / " + c.tune.dump());
    auto [unity, fraction] = smpl_pitch(c.root, c.tune);
    EXPECT_EQ(unity, c.unity);
    EXPECT_EQ(fraction, c.fraction);
  }
  EXPECT_THROW(smpl_pitch(60, std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(smpl_pitch(60, std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(smpl_pitch("C4", nullptr), ValueError);
}

TEST(MetadataWavPitch, FineTuneFromFraction) {
  struct Case {
    std::uint32_t fraction;
    std::int64_t cents;
  };
  const Case cases[] = {{0, 0},
                        {429496730, -10},
                        {3865470566u, -90},
                        {2147483648u, -50},
                        {21474836, 0},
                        {21474837, -1},       // 0.5 cent rounds half up
                        {4273492460u, -100},  // from 99.5 cents up
                        {4273492459u, -99},
                        {4294967295u, -100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(fine_tune_from_fraction(c.fraction), c.cents);
  }
}

// What survives the trip is the pitch, not the pair of values: root 60 with tune 10 comes back as
// key 59 with -90, both meaning 59.9. A tune of -100 lands on a whole note and returns as key 61.
TEST_F(MetadataWav, TuneRoundTripsThroughReader) {
  struct Case {
    Json tune;
    std::int64_t key;
    std::int64_t fine;
  };
  const Case cases[] = {{nullptr, 60, 0}, {-10, 60, -10}, {10, 59, -90}, {50, 59, -50}, {-100, 61, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tune.dump());
    const fs::path p = path("tune.wav");
    spit(p, simple_wav(44100));
    WavSamplerOptions o;
    o.tune_cents = c.tune;
    ASSERT_TRUE(embed_wav_sampler_metadata(p, 60, o));
    auto m = read_wav_sampler_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["pitch_keycenter"], c.key);
    EXPECT_EQ((*m)["fine_tune"], c.fine);
  }
}

// Several modes come back changed: loop_reverse shares type 2 with loop_back, and one_shot and
// loop_sustain are written as a forward loop. A missing mode or bound, or one of the off names,
// leaves the loop entry out, and the reader then answers null bounds.
TEST_F(MetadataWav, LoopModesAndBounds) {
  struct Case {
    Json mode;
    Json start;
    Json end;
    std::uint32_t num_loops;
    std::uint32_t type;
    std::uint32_t l_start;
    std::uint32_t l_end;
    const char* read_mode;
    Json read_start;
    Json read_end;
  };
  // The stored end is end - 1 but not less than the start: 1000..1000 and 1000..10 both store 1000
  // and read back as 1000..1001, a loop of one frame. Fractions are cut and numeric text is
  // accepted, so 10.9 and "20" give 10 and 19.
  const Case cases[] = {
      {"loop_forward", 1000, 5000, 1, 0, 1000, 4999, "loop_forward", 1000, 5000},
      {"loop_bidi", 10, 20, 1, 1, 10, 19, "loop_bidi", 10, 20},
      {"loop_back", 10, 20, 1, 2, 10, 19, "loop_back", 10, 20},
      {"loop_reverse", 10, 20, 1, 2, 10, 19, "loop_back", 10, 20},
      {"one_shot", 10, 20, 1, 0, 10, 19, "loop_forward", 10, 20},
      {"loop_sustain", 10, 20, 1, 0, 10, 19, "loop_forward", 10, 20},
      {"loop_forward", 1000, 1000, 1, 0, 1000, 1000, "loop_forward", 1000, 1001},
      {"loop_forward", 1000, 10, 1, 0, 1000, 1000, "loop_forward", 1000, 1001},
      {"loop_forward", 10.9, "20", 1, 0, 10, 19, "loop_forward", 10, 20},
      {"loop_off", 10, 20, 0, 0, 0, 0, "loop_off", nullptr, nullptr},
      {"Off", 10, 20, 0, 0, 0, 0, "loop_off", nullptr, nullptr},
      {"None", 10, 20, 0, 0, 0, 0, "loop_off", nullptr, nullptr},
      {nullptr, 10, 20, 0, 0, 0, 0, "loop_off", nullptr, nullptr},
      {"loop_forward", 10, nullptr, 0, 0, 0, 0, "loop_off", nullptr, nullptr},
      {"loop_forward", nullptr, 20, 0, 0, 0, 0, "loop_off", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump() + " " + c.start.dump() + ".." + c.end.dump());
    const fs::path p = path("loop.wav");
    spit(p, simple_wav(44100));
    WavSamplerOptions o;
    o.loop_mode = c.mode;
    o.loop_start = c.start;
    o.loop_end = c.end;
    ASSERT_TRUE(embed_wav_sampler_metadata(p, 60, o));
    const std::string got = slurp(p);
    // The appended chunk is the last one, hence the search from the back. Counted from its id, the
    // number of loops is at 36 and the loop entry begins at 44; its type, start, end and play
    // count are at 48, 52, 56 and 64.
    const std::size_t at = got.rfind("smpl");
    EXPECT_EQ(read_le32(got, at + 4), c.num_loops ? 60u : 36u);
    EXPECT_EQ(read_le32(got, at + 36), c.num_loops);
    if (c.num_loops) {
      EXPECT_EQ(read_le32(got, at + 48), c.type);
      EXPECT_EQ(read_le32(got, at + 52), c.l_start);
      EXPECT_EQ(read_le32(got, at + 56), c.l_end);
      EXPECT_EQ(read_le32(got, at + 64), 0u);  // play count: endless
    }
    auto m = read_wav_sampler_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["loop_mode"], c.read_mode);
    EXPECT_EQ((*m)["loop_start"], c.read_start);
    EXPECT_EQ((*m)["loop_end"], c.read_end);
  }
}

// With the flag set and no loop requested, an entry is still written, with the caller's type
// number and the range from frame 0 to frame_count - 1: 48000 gives 47999. A missing count, 0 and
// 1 store end 0, so the subtraction does not wrap below zero.
TEST_F(MetadataWav, AlwaysWriteLoopEntry) {
  struct Case {
    Json frame_count;
    std::int64_t disabled;
    std::uint32_t l_end;
  };
  const Case cases[] = {{48000, 255, 47999}, {nullptr, 255, 0}, {0, 255, 0}, {1, 7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_count.dump());
    const fs::path p = path("always.wav");
    spit(p, simple_wav(44100));
    WavSamplerOptions o;
    o.always_write_loop_entry = true;
    o.frame_count = c.frame_count;
    o.disabled_loop_type = c.disabled;
    ASSERT_TRUE(embed_wav_sampler_metadata(p, 60, o));
    const std::string got = slurp(p);
    const std::size_t at = got.size() - 68;
    ASSERT_EQ(got.substr(at, 4), "smpl");
    EXPECT_EQ(read_le32(got, at + 36), 1u);
    EXPECT_EQ(read_le32(got, at + 48), static_cast<std::uint32_t>(c.disabled));
    EXPECT_EQ(read_le32(got, at + 52), 0u);
    EXPECT_EQ(read_le32(got, at + 56), c.l_end);
    auto m = read_wav_sampler_metadata(p);
    ASSERT_TRUE(m);
    // The reader maps neither 255 nor 7 to a loop mode, so the mode is loop_off. The bounds are
    // still reported, and a stored end of 0 reads as 1.
    EXPECT_EQ((*m)["loop_mode"], "loop_off");
    EXPECT_EQ((*m)["loop_start"], 0);
    EXPECT_EQ((*m)["loop_end"], c.l_end + 1);
  }
  // With a loop present the flag changes nothing.
  const fs::path a = path("with_flag.wav"), b = path("without_flag.wav");
  spit(a, simple_wav(44100));
  spit(b, simple_wav(44100));
  WavSamplerOptions o;
  o.loop_mode = "loop_forward";
  o.loop_start = 5;
  o.loop_end = 50;
  o.frame_count = 64;
  // `b` is written before the flag is set and `a` after it, from options otherwise the same, so
  // the order of these calls matters.
  ASSERT_TRUE(embed_wav_sampler_metadata(b, 60, o));
  o.always_write_loop_entry = true;
  ASSERT_TRUE(embed_wav_sampler_metadata(a, 60, o));
  EXPECT_EQ(slurp(a), slurp(b));
}

TEST_F(MetadataWav, FailuresPrintOneLineAndLeaveTheFileAlone) {
  struct Case {
    const char* what;
    Json root;
    WavSamplerOptions opts;
  };
  WavSamplerOptions negative_start;
  negative_start.loop_mode = "loop_forward";
  negative_start.loop_start = -1;
  negative_start.loop_end = 100;
  WavSamplerOptions bad_end;
  bad_end.loop_mode = "loop_forward";
  bad_end.loop_start = 1;
  bad_end.loop_end = "ten";
  WavSamplerOptions nan_tune;
  nan_tune.tune_cents = std::numeric_limits<double>::quiet_NaN();
  WavSamplerOptions bad_disabled;
  bad_disabled.always_write_loop_entry = true;
  bad_disabled.disabled_loop_type = -1;
  WavSamplerOptions huge_end;
  huge_end.loop_mode = "loop_forward";
  huge_end.loop_start = 0;
  // Stored as end - 1 = 4294967297, this is past the 32-bit limit 4294967295; cut to 32 bits it
  // would quietly become 1.
  huge_end.loop_end = 4294967298LL;
  // The negative root fails because with zero tune it is passed on as given, and -1 does not fit
  // an unsigned field. With a tune, a pitch below 0 would be held at 0 instead.
  const Case cases[] = {{"negative loop start", 60, negative_start},
                        {"loop end not a number", 60, bad_end},
                        {"tune NaN", 60, nan_tune},
                        {"root not a number", "C4", {}},
                        {"negative root with zero tune", -1, {}},
                        {"disabled type out of range", 60, bad_disabled},
                        {"loop end past 32 bits", 60, huge_end}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = path("fail.wav");
    const std::string before = simple_wav(44100);
    spit(p, before);
    ::testing::internal::CaptureStdout();
    const bool ok = embed_wav_sampler_metadata(p, c.root, c.opts);
    // The capture ends before the checks, so that a failing expectation prints to the real stdout.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Error embedding WAV metadata into " + p.string() + ": ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(slurp(p), before);
    EXPECT_EQ(tmp_count(), 0);
  }
}

TEST_F(MetadataWav, ZeroSizedDataFollowedBySilenceIsCopiedWhole) {
  // A streaming writer that never came back to fill in the data size: every
  // 8 zero bytes after it read as an empty chunk of id "\0\0\0\0".
  const std::string head = riff_chunk("fmt ", fmt_body(48000)) + "data" + le32(0);
  const std::string silence(1 << 20, '\0');
  const fs::path p = path("streamed.wav");
  // The silence comes after the end that the RIFF size states for `head`, so the copy has to go by
  // the real file length. Its 2^20 / 8 = 131072 empty chunks must come through byte for byte, with
  // the new chunk after them and the RIFF size covering both.
  spit(p, riff_file(head) + silence);
  ASSERT_TRUE(embed_wav_sampler_metadata(p, 60));
  const std::string got = slurp(p);
  ASSERT_EQ(got.size(), 12 + head.size() + silence.size() + 44);
  EXPECT_EQ(got.substr(12, head.size()), head);
  EXPECT_EQ(got.substr(12 + head.size(), silence.size()), silence);
  EXPECT_EQ(got.substr(got.size() - 44), smpl_bytes({36, 0, 0, 20833, 60, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_le32(got, 4), got.size() - 8);
}

TEST_F(MetadataWav, ReaderWalksSilenceAfterAZeroDataSizeInWindows) {
  // 4 MiB of zeros after a data chunk of size 0 is half a million empty
  // chunks: read a window at a time, the walk costs a few dozen reads, not
  // one or more per chunk. The smpl chunk at the end is still found.
  const std::string head = riff_chunk("fmt ", fmt_body(48000)) + "data" + le32(0);
  const std::string silence(4 << 20, '\0');
  const std::string smpl = smpl_bytes({36, 0, 0, 20833, 61, 0, 0, 0, 0, 0});
  const fs::path p = path("streamed.wav");
  spit(p, riff_file(head + silence + smpl));
  // The counter belongs to the whole process, so the difference is taken right around the call,
  // before the assertions. Key 61 in the chunk differs from the default 60, so a fallback value
  // cannot pass for a find.
  const long long before = read_calls_so_far();
  if (before < 0) GTEST_SKIP() << "no read count in /proc/self/io";
  const auto m = read_wav_sampler_metadata(p);
  const long long reads = read_calls_so_far() - before;
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["pitch_keycenter"], 61);
  EXPECT_LT(reads, 1000) << "reads for a walk of 4 MiB";
}

TEST_F(MetadataWav, FilesPastTheRiffLimitAreRefusedBeforeWalking) {
  // A sparse file just past what a RIFF size can state, all zeros after the
  // header: refused from its size alone instead of walked 8 bytes at a time.
  const fs::path p = path("huge.wav");
  spit(p, riff_file(riff_chunk("fmt ", fmt_body(48000)) + "data" + le32(0)));
  // The RIFF size of this file would be 2^32 + 16 - 8 = 4294967304, above the 4294967295 a 32-bit
  // field holds. Growing a file by resizing fills it with zeros.
  fs::resize_file(p, 0x100000000ULL + 16);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(embed_wav_sampler_metadata(p, 60));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("argument out of range"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(p), 0x100000000ULL + 16);
  EXPECT_EQ(tmp_count(), 0);
}

// Not being a WAV file is a plain no and not an error: both functions answer false or empty and
// print nothing. Embedding into a missing path must not create it either.
TEST_F(MetadataWav, ForeignAndMissingFilesAnswerQuietly) {
  const fs::path aiff = path("x.aif");
  const std::string aiff_bytes = aiff_file("AIFF", aiff_chunk_bytes("COMM", comm_body(4)));
  spit(aiff, aiff_bytes);
  const fs::path short_file = path("short.wav");
  spit(short_file, "RIFF\x04\0\0\0WAV");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(embed_wav_sampler_metadata(aiff, 60));
  EXPECT_FALSE(embed_wav_sampler_metadata(short_file, 60));
  EXPECT_FALSE(embed_wav_sampler_metadata(path("missing.wav"), 60));
  EXPECT_FALSE(read_wav_sampler_metadata(aiff));
  EXPECT_FALSE(read_wav_sampler_metadata(short_file));
  EXPECT_FALSE(read_wav_sampler_metadata(path("missing.wav")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(slurp(aiff), aiff_bytes);
  EXPECT_FALSE(fs::exists(path("missing.wav")));

  // A folder where the file should be: the reader reports the failure.
  fs::create_directory(path("folder.wav"));
  ::testing::internal::CaptureStdout();
  // The path exists but cannot be read as a file, which unlike a missing file is reported. Both
  // messages are looked for in the one capture.
  EXPECT_FALSE(read_wav_sampler_metadata(path("folder.wav")));
  EXPECT_FALSE(embed_wav_sampler_metadata(path("folder.wav"), 60));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error reading WAV sampler metadata from " + path("folder.wav").string() + ": "),
            std::string::npos);
  EXPECT_NE(out.find("Error embedding WAV metadata into " + path("folder.wav").string() + ": "), std::string::npos);
}

TEST_F(MetadataWav, ReaderDecodesOnlyWhatItNeeds) {
  // These seven fields are 28 bytes; the cases built on them add the loop count and the sampler
  // data size to reach 36, then any loop entries. Fraction 2147483648 is half a semitone and reads
  // as -50.
  const std::string header = le32(0) + le32(0) + le32(22676) + le32(64) + le32(2147483648u) + le32(0) + le32(0);
  const std::string loop1 = le32(0) + le32(1) + le32(10) + le32(19) + le32(0) + le32(0);
  const std::string loop2 = le32(0) + le32(0) + le32(100) + le32(199) + le32(0) + le32(0);
  struct Case {
    const char* what;
    std::string smpl_body;
    bool after_data;
    std::optional<std::string> expected;
  };
  // One loop announced in a 36-byte body has no entry to read, so the loop is off with null
  // bounds. Type 32 also reads as off but keeps its stored 5..9 as 5 and 10. A 20-byte body is too
  // short for the fixed fields and yields no result.
  const Case cases[] = {
      {"two loops: the first, then the others", header + le32(2) + le32(0) + loop1 + loop2, false,
       R"({"pitch_keycenter":64,"fine_tune":-50,"loop_mode":"loop_bidi","loop_start":10,"loop_end":20,)"
       R"("more_loops":[{"loop_start":100,"loop_end":200,"loop_mode":"loop_forward"}]})"},
      {"one loop announced, 36-byte body", header + le32(1) + le32(0), false,
       R"({"pitch_keycenter":64,"fine_tune":-50,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
      {"unknown loop type keeps bounds",
       header + le32(1) + le32(0) + le32(0) + le32(32) + le32(5) + le32(9) + le32(0) + le32(0), false,
       R"({"pitch_keycenter":64,"fine_tune":-50,"loop_mode":"loop_off","loop_start":5,"loop_end":10})"},
      {"smpl after data is found", header + le32(0) + le32(0), true,
       R"({"pitch_keycenter":64,"fine_tune":-50,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
      {"20-byte smpl", std::string(20, '\0'), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fmt = riff_chunk("fmt ", fmt_body(44100));
    // 33 bytes is an odd size: with smpl after data, a walk that forgets the pad byte would land
    // one byte early and miss the chunk.
    const std::string data = riff_chunk("data", std::string(33, '\x11'));
    const std::string smpl = riff_chunk("smpl", c.smpl_body);
    const fs::path p = path("r.wav");
    spit(p, riff_file(c.after_data ? fmt + data + smpl : fmt + smpl + data));
    auto m = read_wav_sampler_metadata(p);
    if (c.expected) {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->dump(), *c.expected);
    } else {
      EXPECT_FALSE(m);
    }
  }
  // No smpl chunk at all.
  const fs::path p = path("plain.wav");
  spit(p, simple_wav(44100));
  EXPECT_FALSE(read_wav_sampler_metadata(p));
}

// A last chunk that claims more bytes than the file holds (a streaming
// writer's 0xFFFFFFFF, an interrupted recording) is given its real size so
// that the appended chunk is where readers look for it.
TEST_F(MetadataWav, OverlongLastChunkIsResizedBeforeAppending) {
  struct Case {
    const char* what;
    std::uint32_t stated;
    std::size_t present;
  };
  const Case cases[] = {
      {"streaming size", 0xFFFFFFFFu, 200}, {"cut mid-body", 400, 200}, {"odd, pad missing", 201, 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string audio;
    for (std::size_t i = 0; i < c.present; ++i) audio.push_back(static_cast<char>(i * 7));
    const std::string fmt = riff_chunk("fmt ", fmt_body(44100));
    const fs::path p = path("cut.wav");
    // The data header is put together by hand, so that the stated size can disagree with the bytes
    // that follow and no pad byte is added.
    spit(p, riff_file(fmt + "data" + le32(c.stated) + audio));
    WavSamplerOptions o;
    o.loop_mode = "loop_forward";
    o.loop_start = 2;
    o.loop_end = 50;
    ASSERT_TRUE(embed_wav_sampler_metadata(p, 62, o));
    const std::string got = slurp(p);
    const std::size_t data_at = 12 + fmt.size();
    EXPECT_EQ(got.substr(data_at, 4), "data");
    EXPECT_EQ(read_le32(got, data_at + 4), c.present);
    EXPECT_EQ(got.substr(data_at + 8, c.present), audio);
    // The size field leaves padding out, but the next chunk must start on an even offset: 201
    // audio bytes are followed by one pad byte and then the 68-byte smpl chunk with its loop.
    const std::size_t pad = c.present % 2;
    EXPECT_EQ(got.size(), data_at + 8 + c.present + pad + 68);
    auto m = read_wav_sampler_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["pitch_keycenter"], 62);
    EXPECT_EQ((*m)["loop_end"], 50);
  }
}

// libsndfile is an independent parser of the smpl chunk.
TEST_F(MetadataWav, LibsndfileReadsTheChunkAndTheAudioIsUntouched) {
  const fs::path p = path("real.wav");
  const fs::path original = path("original.wav");
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames(2 * 4800);
    for (std::size_t i = 0; i < frames.size(); ++i)
      frames[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 0.5);
    sf_writef_float(f, frames.data(), 4800);
    sf_close(f);
  }
  fs::copy_file(p, original);
  WavSamplerOptions o;
  o.loop_mode = "loop_forward";
  o.loop_start = 1000;
  o.loop_end = 4000;
  o.tune_cents = -10;
  ASSERT_TRUE(embed_wav_sampler_metadata(p, 64, o));

  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  SF_INSTRUMENT inst{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  sf_close(f);
  EXPECT_EQ(inst.basenote, 64);
  EXPECT_EQ(inst.loop_count, 1);
  EXPECT_EQ(inst.loops[0].mode, SF_LOOP_FORWARD);
  EXPECT_EQ(inst.loops[0].start, 1000u);
  EXPECT_EQ(inst.loops[0].count, 0u);
  // libsndfile reports the inclusive end frame plus one, like our reader.
  EXPECT_EQ(inst.loops[0].end, 4000u);
  // Tune -10 is stored as note 64 plus 0.1 semitone. libsndfile reports that fraction as +10
  // cents, the opposite sign to the fine_tune our reader gives.
  EXPECT_EQ(inst.detune, 10);

  // sndfile-cmp compares the audio and not the added chunk, so exit status 0 shows the samples are
  // unchanged. Both tools must be on the PATH, and the single quotes keep a path with spaces in
  // one piece.
  const std::string cmp = "sndfile-cmp '" + original.string() + "' '" + p.string() + "' > /dev/null";
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  const std::string info_cmd = "sndfile-info '" + p.string() + "' > '" + path("info.txt").string() + "'";
  ASSERT_EQ(std::system(info_cmd.c_str()), 0);
  const std::string text = slurp(path("info.txt"));
  EXPECT_NE(text.find("smpl"), std::string::npos) << text;
  EXPECT_NE(text.find("Midi Note    : 64"), std::string::npos) << text;
}

// The chunk appended to a file held in memory gives the bytes the append to
// the file gives; what the file form refuses, the memory form refuses too,
// leaving the image as it was.
TEST_F(MetadataWav, ImageAppendGivesTheBytesOfTheFileAppend) {
  WavSamplerOptions looped;
  looped.loop_mode = "loop_forward";
  looped.loop_start = 3;
  looped.loop_end = 40;
  looped.tune_cents = -20;
  // Appending is stricter than embedding: a file that already has a smpl chunk is refused, not
  // rewritten, and so is one with stray bytes at the end, which embedding drops. In the odd case
  // 63 bytes come without a pad, so both forms must add one before the chunk.
  const struct {
    const char* what;
    std::string image;
    WavSamplerOptions options;
    bool appended;
  } cases[] = {
      {"even data", simple_wav(48000, {}, 64), looped, true},
      {"odd data, padded",
       riff_file(riff_chunk("fmt ", fmt_body(22050)) + "data" + le32(63) + std::string(63, 'x')),
       {},
       true},
      {"has a smpl chunk", simple_wav(44100, riff_chunk("smpl", std::string(36, '\0'))), looped, false},
      {"ends past its RIFF size", simple_wav(44100) + "zz", looped, false},
      {"not RIFF", "RIFX" + simple_wav(44100).substr(4), looped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = path("image.wav");
    spit(p, c.image);
    std::string image = c.image;
    EXPECT_EQ(append_wav_sampler_metadata_to_image(image, 61, c.options), c.appended);
    EXPECT_EQ(append_wav_sampler_metadata(p, 61, c.options), c.appended);
    // This holds for refusals too, so the file form is also shown to leave its input alone.
    EXPECT_EQ(image, slurp(p));
    if (!c.appended) {
      EXPECT_EQ(image, c.image);
    }
  }
  // A root the chunk cannot hold: refused, the image untouched.
  std::string image = simple_wav(44100);
  EXPECT_FALSE(append_wav_sampler_metadata_to_image(image, "high", looped));
  EXPECT_EQ(image, simple_wav(44100));
}

}  // namespace
}  // namespace qm::model
