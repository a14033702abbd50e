// Sample staging on sox-made sources: spans, cuts that keep container and
// encoding, fades only at cut ends, shifted loop points and copies described.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <vector>

#include "common/errors.hpp"
#include "formats/nord/nsmpproj_staging.hpp"
#include "nord_test_support.hpp"

namespace qm::formats::nord {
namespace {

namespace fs = std::filesystem;
using test::make_tone;
using test::q;
using test::ScratchDir;
using test::sh;
using test::soxi;

// Decodes all channels into one interleaved vector, so two files can be compared sample by sample.
// Integer PCM comes back scaled to the full int width. A file that cannot be opened gives an empty
// vector instead of a test failure.
std::vector<int> read_ints(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  // libsndfile counts a frame as one sample per channel, so the buffer needs frames times
  // channels; the read below is asked for frames, not items.
  std::vector<int> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_int(f, data.data(), info.frames);
  sf_close(f);
  return data;
}

// sox serves as the reference: it cuts the same span from the same source, and both the soxi facts
// and the decoded samples of the two files have to agree.
TEST(NsmpprojStaging, CutsKeepContainerAndEncodingAndHoldExactlyTheSpan) {
  ScratchDir dir("cut");
  struct Case {
    const char* name;
    const char* options;
  };
  const std::vector<Case> cases = {{"s24.wav", "-b 24 -c 1"},
                                   {"f32.wav", "-b 32 -e floating-point -c 1"},
                                   {"st16.wav", "-b 16 -c 2"},
                                   {"m16.aiff", "-b 16 -c 1"}};
  // The fade is switched off because sox's trim changes no sample values; with it on, the samples
  // near the cut ends would differ from the reference.
  const Json region = Json::parse(R"({"sampleStart": 1000, "sampleEnd": 5000, "cutFade": false})");
  for (const auto& c : cases) {
    const fs::path src = dir / c.name;
    make_tone(src, 8000, c.options);
    const auto span = trim_span(src, region);
    ASSERT_TRUE(span) << c.name;
    // The span is half open, start included and end excluded: 1000 to 5000 holds 5000 - 1000 =
    // 4000 frames.
    EXPECT_EQ(*span, (std::pair<std::int64_t, std::int64_t>(1000, 5000)));
    const fs::path out = dir / (std::string("cut_") + c.name);
    const Json staged = write_trimmed(src, out, region, *span);
    EXPECT_EQ(staged["frames"], 4000);
    const fs::path ref = dir / (std::string("ref_") + c.name);
    // The s suffix makes sox count samples rather than seconds, and the second number is a length,
    // not an end position.
    sh("sox " + q(src) + " " + q(ref) + " trim 1000s 4000s");
    EXPECT_EQ(soxi(out), soxi(ref)) << c.name;
    EXPECT_EQ(read_ints(out), read_ints(ref)) << c.name;
    // Both sides are booleans, so the check works in two directions: AIFF has to show up for the
    // .aiff source and must not for the WAV ones.
    EXPECT_EQ(sh("sndfile-info " + q(out)).find("AIFF") != std::string::npos,
              std::string(c.name).find(".aiff") != std::string::npos);
  }
}

TEST(NsmpprojStaging, FadesOnlyAtCutEnds) {
  ScratchDir dir("fade");
  const fs::path src = dir / "src.wav";
  make_tone(src, 8000);
  const auto whole = read_ints(src);
  // The start is the file's own start: no fade there, only at the cut end.
  const Json region = Json::parse(R"({"sampleEnd": 6000})");
  const auto span = trim_span(src, region);
  ASSERT_TRUE(span);
  write_trimmed(src, dir / "out.wav", region, *span);
  const auto cut = read_ints(dir / "out.wav");
  // This has to be an ASSERT: the indexing below would run past the vector if the cut were
  // shorter.
  ASSERT_EQ(cut.size(), 6000u);
  // Samples equal to the source from index 0 on show that no fade-in was applied where nothing was
  // cut away.
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(cut[i], whole[i]) << i;
  // The fade-out comes all the way down to zero on the last frame kept.
  EXPECT_EQ(cut.back(), 0);
  // Without this, the equality below could hold merely because both samples are silent.
  EXPECT_NE(cut[5000], 0);
  // Index 5000 is still untouched, so the fade can alter at most the 999 frames after it, 5001 to
  // 5999.
  EXPECT_EQ(cut[5000], whole[5000]);
}

// An empty result from trim_span means there is no cut to make. It covers null fields, a range
// that clips to the whole file, and sources that cannot be read; the last of these must not throw.
TEST(NsmpprojStaging, WhenTheFileIsCopiedWhole) {
  ScratchDir dir("whole");
  const fs::path src = dir / "src.wav";
  make_tone(src, 1000);
  const fs::path broken = dir / "broken.wav";
  test::spit(broken, "RIFF nonsense");
  const std::vector<std::pair<fs::path, const char*>> cases = {
      {broken, R"({"loop_mode": "loop_forward"})"},  // no trim field, unreadable
      {src, R"({})"},                                // nothing to trim
      {src, R"({"sampleStart": 0})"},                // the trim is the whole file
      {src, R"({"sampleStart": null, "trimEnd": null, "end": null})"},
      {src, R"({"start": -50, "end": 5000})"},  // clipped to the whole file
      {broken, R"({"sampleStart": 10})"},       // unreadable: copied whole
      {dir / "absent.wav", R"({"sampleStart": 10})"},
  };
  for (const auto& [path, region] : cases) EXPECT_FALSE(trim_span(path, Json::parse(region))) << region;
  EXPECT_EQ(trim_span(src, Json::parse(R"({"trimStart": ""})")), std::nullopt);
  // With no end given, the span runs to the file's frame count, here 1000.
  EXPECT_EQ(trim_span(src, Json::parse(R"({"trimStart": 10})")), (std::pair<std::int64_t, std::int64_t>(10, 1000)));
}

// write_trimmed moves loop points by the span's start, and trim_span may widen the span so that a
// forward loop is not cut short.
TEST(NsmpprojStaging, LoopPointsFollowTheCut) {
  ScratchDir dir("loop");
  const fs::path src = dir / "src.wav";
  make_tone(src, 10000);
  struct Case {
    const char* region;
    std::pair<std::int64_t, std::int64_t> span;
    const char* staged;  // keys checked
  };
  // In the first case the asked end of 5000 gives way to the loop end at 8000, so 7000 frames
  // remain and the loop runs from 2000 - 1000 = 1000 to 8000 - 1000 = 7000. In the second the loop
  // has no length, so its mode turns to loop_off, though the points still shift. In the third the
  // mode's spelling does not count as a forward loop: the end stays at 5000 and 500 becomes -500,
  // without clamping.
  const std::vector<Case> cases = {
      // The whole loop is kept; the length is the loop end.
      {R"({"sampleStart": 1000, "sampleEnd": 5000, "loop_mode": "loop_forward", "loop_start": 2000, "loop_end": 8000})",
       {1000, 8000},
       R"({"frames": 7000.0, "loop_start": 1000.0, "loop_end": 7000.0, "loop_mode": "loop_forward"})"},
      {R"({"sampleStart": 1000, "loop_mode": "loop_forward", "loop_start": "3000", "loop_end": "3000"})",
       {1000, 10000},
       R"({"frames": 9000, "loop_start": 2000.0, "loop_end": 2000.0, "loop_mode": "loop_off"})"},
      // Not a request: the points are shifted, nothing else.
      {R"({"sampleStart": 1000, "sampleEnd": 5000, "loop_mode": "Loop_Forward", "loop_start": 500, "loop_end": 900})",
       {1000, 5000},
       R"({"frames": 4000, "loop_start": -500.0, "loop_end": -100.0, "loop_mode": "Loop_Forward"})"},
  };
  for (const auto& c : cases) {
    const Json region = Json::parse(c.region);
    const auto span = trim_span(src, region);
    ASSERT_TRUE(span) << c.region;
    EXPECT_EQ(*span, c.span) << c.region;
    const Json staged = write_trimmed(src, dir / "out.wav", region, *span);
    // The parsed object is named in the loop header because items() only refers to it; calling
    // items() on a temporary would leave the loop reading a destroyed object. Numbers compare by
    // value, so 9000 matches 9000.0.
    for (const Json expected = Json::parse(c.staged); const auto& [key, value] : expected.items())
      EXPECT_EQ(staged[key], value) << c.region << key;
    EXPECT_EQ(region, Json::parse(c.region));  // the given record is left alone
  }
}

TEST(NsmpprojStaging, AFailedCutLeavesNothingBehind) {
  ScratchDir dir("fail");
  const fs::path src = dir / "src.wav";
  make_tone(src, 4000);
  // The source and span are usable here; it is the loop start that does not convert to a number,
  // so the failure comes from describing the cut, and no output may remain.
  const Json region = Json::parse(R"({"sampleStart": 100, "loop_start": "soon", "loop_end": 900})");
  EXPECT_THROW(write_trimmed(src, dir / "out.wav", region, {100, 4000}), ValueError);
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  EXPECT_THROW(write_trimmed(dir / "missing.wav", dir / "out2.wav", region, {100, 4000}), std::exception);
  EXPECT_FALSE(fs::exists(dir / "out2.wav"));
  // Writing a cut onto its own source is refused.
  EXPECT_THROW(write_trimmed(src, src, Json::parse(R"({"sampleStart": 100})"), {100, 4000}), ValueError);
  // The last field of the soxi text, after the final bar, is the frame count; 4000 shows the
  // source was not cut.
  EXPECT_EQ(test::soxi(src).substr(test::soxi(src).rfind('|') + 1), "4000");
}

// The mode has to match loop_forward exactly, with no case folding or trimming. The points may be
// numbers or numeric strings, and the end must lie past the start. Null or unconvertible points
// answer false rather than throw.
TEST(NsmpprojStaging, ForwardLoopTest) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"loop_mode": "loop_forward", "loop_start": 10, "loop_end": 20})", true},
      {R"({"loop_mode": "loop_forward", "loop_start": "10", "loop_end": 20.9})", true},
      {R"({"loop_mode": "loop_forward", "loop_start": 20, "loop_end": 20})", false},
      {R"({"loop_mode": "loop_forward", "loop_start": null, "loop_end": 20})", false},
      {R"({"loop_mode": "loop_forward", "loop_start": "x", "loop_end": 20})", false},
      {R"({"loop_mode": "LOOP_FORWARD", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_mode": " loop_forward", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_mode": "loop_on", "loop_start": 10, "loop_end": 20})", false},
      {R"({"loop_start": 10, "loop_end": 20})", false},
  };
  for (const auto& [region, expected] : cases) EXPECT_EQ(is_forward_loop(Json::parse(region)), expected) << region;
}

TEST(NsmpprojStaging, DescribeCopyTakesTheFilesFacts) {
  ScratchDir dir("describe");
  const fs::path src = dir / "src.wav";
  // The rate of 48000 differs from the rates in the records below, so a result of 48000 can only
  // come from the file.
  make_tone(src, 1234, "-b 16 -c 1", 48000);
  struct Case {
    const char* region;
    const char* expected;
  };
  // The file's rate is set in each case, even over an existing one. A frame count of 0 is replaced
  // by the file's 1234, while 99 stands. A record with only total_frames, or only a forward loop,
  // gains no frames key.
  const std::vector<Case> cases = {
      {R"({"frames": 0, "sample_rate": 44100})", R"({"frames": 1234, "sample_rate": 48000})"},
      {R"({"frames": 99})", R"({"frames": 99, "sample_rate": 48000})"},
      {R"({"total_frames": 77})", R"({"total_frames": 77, "sample_rate": 48000})"},
      {R"({"loop_mode": "loop_forward", "loop_start": 1, "loop_end": 9})",
       R"({"loop_mode": "loop_forward", "loop_start": 1, "loop_end": 9, "sample_rate": 48000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_copy(src, Json::parse(c.region)), Json::parse(c.expected)) << c.region;
  const Json region = Json::parse(R"({"frames": 0, "sample_rate": 1})");
  // When the file cannot be read, the record comes back as it was, with even the zero frame count
  // kept.
  EXPECT_EQ(describe_copy(dir / "absent.wav", region), region);
}

}  // namespace
}  // namespace qm::formats::nord
