// Channel layout and wave edits, the merge renderer with its common loop,
// and the common gain of merged files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/errors.hpp"
#include "conversion_test_util.hpp"
#include "model/audio_convert.hpp"
#include "model/common_gain.hpp"
#include "model/sample_metadata.hpp"
#include "model/wave_edit.hpp"
#include "model/wave_merge.hpp"

using namespace qm::model;
using namespace conversion_test;
using qm::AudioBuffer;
using qm::Json;

namespace {

// Takes the frame count from the first row, so the list must not be empty and no row may be longer
// than the first.
AudioBuffer<double> rows(std::initializer_list<std::vector<double>> r) {
  AudioBuffer<double> b(r.size(), r.begin()->size());
  std::size_t c = 0;
  for (const auto& row : r) std::copy(row.begin(), row.end(), b.channel(c++).begin());
  return b;
}

// Copies a channel out so that it can be compared with a plain vector, value by value.
std::vector<double> row(const AudioBuffer<double>& b, std::size_t c) {
  return {b.channel(c).begin(), b.channel(c).end()};
}

AudioBuffer<double> constant(std::size_t channels, std::size_t frames, double v) {
  return AudioBuffer<double>(channels, frames, v);
}

// A loop crossfade that records its call and hands the audio back unchanged.
struct RecordingCrossfade {
  // Holds loop start, loop end, settings and frame count for each call. The list is shared, so
  // calls made through copies of the callback are seen here too.
  std::shared_ptr<std::vector<std::tuple<std::int64_t, std::int64_t, LoopCrossfadeSettings, std::size_t>>> calls =
      std::make_shared<std::vector<std::tuple<std::int64_t, std::int64_t, LoopCrossfadeSettings, std::size_t>>>();
  LoopCrossfadeFn fn() {
    // Captured by value, so the callback keeps the list alive even if it outlives this object.
    auto log = calls;
    return [log](const SampleArray<float>& a, std::int64_t s, std::int64_t e, const LoopCrossfadeSettings& st) {
      // The first dimension is the frame count, as the audio comes in frame by frame.
      log->emplace_back(s, e, st, a.shape[0]);
      return a;
    };
  }
};

}  // namespace

// Sample arrays come frame first and are turned into one row per channel; then waves of different
// channel counts are brought to a common layout.
TEST(ConversionWaveEdit, LayoutAndChannelCounts) {
  const auto one = to_channel_first(SampleArray<double>{{5}, {1, 2, 3, 4, 5}});
  EXPECT_EQ(one.channels(), 1u);
  EXPECT_EQ(one.frames(), 5u);
  // Five frames of two channels lie as left, right, left, right, so row 1 collects the second
  // value of each pair.
  const auto fm = to_channel_first(SampleArray<double>{{5, 2}, {1, -1, 2, -2, 3, -3, 4, -4, 5, -5}});
  EXPECT_EQ(row(fm, 1), (std::vector<double>{-1, -2, -3, -4, -5}));
  // Two frames of five channels, although the shape looks like two channels of five frames.
  const auto cm = to_channel_first(SampleArray<double>{{2, 5}, std::vector<double>(10, 0.0)});
  EXPECT_EQ(cm.channels(), 5u);  // no orientation guessing
  try {
    to_channel_first(SampleArray<double>{{2, 2, 2}, std::vector<double>(8, 0.0)});
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "unsupported audio ndim=3");
  }
  const auto mono = rows({{1, 2}});
  const auto st = rows({{1, 3}, {3, 5}});
  const auto tri = rows({{1}, {2}, {3}});
  // channels is the count reported for the mix, rows_out the rows each fitted wave ends up with;
  // the two can differ.
  struct Case {
    std::vector<AudioBuffer<double>> in;
    int channels;
    std::vector<std::size_t> rows_out;
  };
  // One stereo wave makes the mix stereo and doubles the mono ones. A mono and a three-row wave
  // report 1 channel, yet the three rows pass through unchanged. An empty list reports 1 channel
  // and gives no waves.
  const std::vector<Case> cases = {{{mono, st}, 2, {2, 2}}, {{mono, mono}, 1, {1, 1}}, {{st, st}, 2, {2, 2}},
                                   {{st}, 2, {2}},          {{mono, tri}, 1, {1, 3}},  {{}, 1, {}}};
  for (const auto& c : cases) {
    auto [fitted, channels] = unify_channel_layout_many(c.in);
    EXPECT_EQ(channels, c.channels);
    ASSERT_EQ(fitted.size(), c.rows_out.size());
    for (std::size_t i = 0; i < fitted.size(); ++i) EXPECT_EQ(fitted[i].channels(), c.rows_out[i]);
  }
  // The mono wave is copied into both rows, while the stereo one comes through as it was.
  auto [a, b, ch] = unify_channel_layout(mono, st);
  EXPECT_EQ(row(a, 0), row(a, 1));
  auto [m1, m2, ch1] = unify_channel_layout(mono, mono);
  EXPECT_EQ(ch1, 1);
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(row(b, 0), row(st, 0));
  // With mono output a stereo wave is averaged: only three-row waves pass.
  auto [fitted, chs] = unify_channel_layout_many({tri, st});
  // The stereo wave decides the count of 2, but the other wave keeps its three rows, so the fitted
  // waves need not agree.
  EXPECT_EQ(chs, 2);
  EXPECT_EQ(fitted[0].channels(), 3u);
  const auto averaged = unify_channel_layout_many({mono, rows({{1.0, 3.0}, {3.0, 5.0}})});
  EXPECT_EQ(averaged.second, 2);
}

// The ramp holds its own frame number as sample value, so a trimmed result shows directly which
// frames were kept.
TEST(ConversionWaveEdit, TrimGainPan) {
  AudioBuffer<double> a(1, 10);
  for (std::size_t i = 0; i < 10; ++i) a.channel(0)[i] = static_cast<double>(i);
  EXPECT_EQ(row(apply_trim(a), 0), row(a, 0));
  EXPECT_EQ(row(apply_trim(a, 0, 10), 0), row(a, 0));
  // Bounds outside the wave are pulled in: -3 becomes 0 and 99 becomes 10, which keeps the whole
  // wave.
  EXPECT_EQ(row(apply_trim(a, -3, 99), 0), row(a, 0));
  // An end before the start gives an empty wave, not an error.
  EXPECT_EQ(apply_trim(a, 8, 3).frames(), 0u);
  // Fractions are cut off, not rounded: 2.9 to 7.9 becomes 2 to 7, and the end is exclusive, so
  // frames 2 to 6 remain.
  EXPECT_EQ(row(apply_trim(a, 2.9, 7.9), 0), (std::vector<double>{2, 3, 4, 5, 6}));
  // Cutting towards zero turns -0.5 into 0, and a null end means the end of the wave.
  EXPECT_EQ(row(apply_trim(a, -0.5, nullptr), 0), row(a, 0));
  EXPECT_THROW(apply_trim(a, "x", nullptr), qm::ValueError);

  EXPECT_EQ(row(apply_gain_db(a, 0.0), 0), row(a, 0));
  EXPECT_EQ(row(apply_gain_db(a, nullptr), 0), row(a, 0));
  // 20 dB is a factor of 10 in amplitude, so frame 3 goes from 3 to 30, and with -20 dB to 0.3.
  EXPECT_DOUBLE_EQ(apply_gain_db(a, 20).channel(0)[3], 30.0);
  EXPECT_DOUBLE_EQ(apply_gain_db(a, -20.0).channel(0)[3], 0.3);

  struct PanCase {
    Json in;
    double out;
  };
  // Pan comes in two scales: 0.25 stands for itself, while 2 and -50 are read as percent and give
  // 0.02 and -0.5. Values just outside the unit range, such as 1.0000001 and -1.5, are clamped
  // instead, as are 150 and the infinities. Null means centre, NaN ends up at 1.0, and a number
  // given as text is accepted.
  const std::vector<PanCase> pans = {{nullptr, 0.0},   {0.25, 0.25}, {-1.0, -1.0},    {1.0, 1.0},        {-50, -0.5},
                                     {150, 1.0},       {-250, -1.0}, {INFINITY, 1.0}, {-INFINITY, -1.0}, {NAN, 1.0},
                                     {1.0000001, 1.0}, {-1.5, -1.0}, {2, 0.02},       {"30", 0.3}};
  for (const auto& p : pans) EXPECT_DOUBLE_EQ(normalize_pan(p.in), p.out) << p.in.dump();

  const auto m = rows({{1.0, -0.5}});
  // A centred pan, be it 0, -0.0 or null, leaves a mono wave with one row and its full level.
  EXPECT_EQ(apply_pan(m, 0).channels(), 1u);
  EXPECT_EQ(apply_pan(m, -0.0).channels(), 1u);
  EXPECT_EQ(apply_pan(m, nullptr).channels(), 1u);
  const auto hard_left = apply_pan(m, -100);
  EXPECT_EQ(row(hard_left, 0), row(m, 0));
  // The comparison takes 0.0 and -0.0 as equal, so the sign of the silent row is not checked.
  EXPECT_EQ(row(hard_left, 1), (std::vector<double>{0.0, -0.0}));
  // The smallest pan off centre already makes a mono wave stereo, with both sides near cos(pi /
  // 4), about 0.707, where a pan of 0 would have kept 1.0 in a single row.
  const auto centreish = apply_pan(m, 0.0001);
  EXPECT_NEAR(centreish.channel(0)[0], std::cos(M_PI / 4), 1e-3);
  const auto st = rows({{0.5, 0.25}, {0.1, 0.2}});
  // Panning a stereo wave folds the fading side into the other: the right becomes 0.5 + 0.1 = 0.6.
  // The left is multiplied by cos(M_PI / 2), which is about 6e-17 in double and not zero, hence
  // the two checks below.
  const auto right = apply_pan(st, 100);
  EXPECT_DOUBLE_EQ(right.channel(1)[0], 0.6);
  EXPECT_NE(right.channel(0)[0], 0.0);
  EXPECT_NEAR(right.channel(0)[0], 0.0, 1e-15);
  // Of more than two rows the first two are used. Had the rows of 9.0 been mixed in, the two
  // values below would be far larger.
  const auto four = apply_pan(rows({{1.0}, {0.0}, {9.0}, {9.0}}), 0.5);
  EXPECT_EQ(four.channels(), 2u);
  EXPECT_DOUBLE_EQ(four.channel(0)[0], std::cos(0.5 * M_PI / 2));
  EXPECT_DOUBLE_EQ(four.channel(1)[0], std::sin(0.5 * M_PI / 2));
  // At half left the left row gets 0.5 + 0.1 * 0.707, about 0.571, and the right keeps 0.1 *
  // 0.707, about 0.071.
  const auto left_st = apply_pan(st, -0.5);
  EXPECT_DOUBLE_EQ(left_st.channel(0)[0], 0.5 + 0.1 * std::cos(0.5 * M_PI / 2));
  EXPECT_DOUBLE_EQ(left_st.channel(1)[0], 0.1 * std::sin(0.5 * M_PI / 2));

  EXPECT_EQ(apply_wave_edits(a, Json::object()).interleaved(), a.interleaved());
  // Frames 2 and 3 are kept, raised by 20 dB to 20 and 30, and panned hard left, which leaves
  // their level alone but adds a second row.
  const auto edited = apply_wave_edits(a, Json{{"sample_start", 2}, {"sample_end", 4}, {"volume", 20}, {"pan", -100}});
  EXPECT_EQ(row(edited, 0), (std::vector<double>{20.0, 30.0}));
  EXPECT_EQ(edited.channels(), 2u);
}

// Goes from the loop of one wave, through the loop common to several, to the placing and adding of
// the waves.
TEST(ConversionMerge, ValidLoopCommonLoopAndSum) {
  struct LoopCase {
    Json spec;
    std::int64_t frames;
    bool valid;
  };
  // Five frames are long enough for a loop and four are not, and an end equal to the frame count
  // is still inside. A trim that removes the loop start (100 with a sample_start of 200) or an end
  // past the last frame (101 of 100) leaves no loop, as does a missing or null bound.
  const std::vector<LoopCase> loops = {
      {{{"loop_start", 1000}, {"loop_end", 1005}}, 1005, true},
      {{{"loop_start", 1000}, {"loop_end", 1004}}, 2000, false},
      {{{"loop_start", 100}, {"loop_end", 500}, {"sample_start", 200}}, 2000, false},
      {{{"loop_start", 10}, {"loop_end", 101}}, 100, false},
      {{{"loop_start", 10}}, 100, false},
      {{{"loop_start", 10}, {"loop_end", nullptr}}, 100, false},
      {{{"loop_start", 30}, {"loop_end", 80.7}, {"sample_start", 20}}, 100, true},
  };
  for (const auto& l : loops) EXPECT_EQ(valid_loop(l.spec, l.frames).has_value(), l.valid) << l.spec.dump();
  // 80.7 is cut to 80, then both bounds move back by the 20 trimmed frames: 30 and 80 become 10
  // and 60.
  EXPECT_EQ(*valid_loop(loops.back().spec, 100), (std::pair<std::int64_t, std::int64_t>{10, 60}));

  AudioMergeRenderer r;
  const auto a60k = constant(1, 60000, 0.0);
  auto one = r.common_loop({Json{{"loop_start", 1000}, {"loop_end", 49000}}}, {a60k}, {48000}, 48000);
  ASSERT_TRUE(one);
  // Comparing the dumped text pins the order of the keys and the number types too: scale is
  // written as 1.0 and at as 0.
  EXPECT_EQ(one->to_json().dump(), R"({"start":1000,"end":49000,"waves":[{"loop":[1000,49000],"scale":1.0,"at":0}]})");
  auto octave = r.common_loop({Json{{"loop_start", 1000}, {"loop_end", 3001}, {"semitones", 12}}},
                              {constant(1, 5000, 0)}, {48000}, 48000);
  // An octave up halves the times: the start goes from 1000 to 500, and the loop of 2001 frames
  // becomes 1000.5 long.
  EXPECT_EQ(octave->start, 500);
  EXPECT_EQ(octave->end, 1500);  // 1000.5 goes to the even neighbour
  auto two = r.common_loop({Json{{"offset", 100}, {"loop_start", 10}, {"loop_end", 20}},
                            Json{{"offset", -50}, {"loop_start", 10}, {"loop_end", 30}}},
                           {constant(1, 100, 0), constant(1, 100, 0)}, {48000, 48000}, 48000);
  // The lowest offset, -50, is moved to 0, which puts the other wave at 150. Their loops then
  // start at 160 and 10, and the common one starts at the later of these. It runs for 20 frames,
  // the longer of the two loops, and so ends at 180.
  EXPECT_EQ(two->waves[0]->at, 150);
  EXPECT_EQ(two->waves[1]->at, 0);
  EXPECT_EQ(two->start, 160);
  EXPECT_EQ(two->end, 180);
  auto mixed = r.common_loop({Json::object(), Json{{"loop_start", 10}, {"loop_end", 30}}},
                             {constant(1, 100, 0), constant(1, 100, 0)}, {48000, 48000}, 48000);
  // The wave without a loop still has its place in the list, so entries and waves keep the same
  // index.
  EXPECT_FALSE(mixed->waves[0]);
  EXPECT_TRUE(mixed->waves[1]);
  // With no loop in any wave there is no common loop, and that is no error; an empty list of waves
  // is.
  EXPECT_FALSE(r.common_loop({Json::object()}, {constant(1, 100, 0)}, {48000}, 48000));
  EXPECT_THROW(r.common_loop({}, {}, {}, 48000), qm::ValueError);
  // The offset is checked even though this wave has no loop.
  EXPECT_THROW(r.common_loop({Json{{"offset", "x"}}}, {constant(1, 10, 0)}, {48000}, 48000), qm::ValueError);

  // A null offset counts as 0. The second wave covers frames 800 to 1299, so the two overlap up to
  // frame 999 and add to 0.75 there.
  const auto sum = place_and_sum(constant(1, 1000, 0.25), nullptr, constant(1, 500, 0.5), 800);
  EXPECT_EQ(sum.frames(), 1300u);
  EXPECT_EQ(sum.channel(0)[799], 0.25);
  EXPECT_EQ(sum.channel(0)[800], 0.75);
  EXPECT_EQ(sum.channel(0)[1299], 0.5);
  // A negative offset moves the whole mix: the second wave starts at frame 0 and the first at 50,
  // which makes 50 + 10 = 60 frames.
  const auto neg = place_and_sum(constant(1, 10, 1.0), 0, constant(1, 10, 2.0), -50);
  EXPECT_EQ(neg.frames(), 60u);
  EXPECT_EQ(neg.channel(0)[0], 2.0);
  EXPECT_EQ(neg.channel(0)[50], 1.0);
  // 12.9 is cut to 12 and false counts as 0, so the mix is 12 + 10 = 22 frames long.
  EXPECT_EQ(place_and_sum(constant(1, 10, 1.0), 12.9, constant(1, 1, 1.0), false).frames(), 22u);
  const auto three =
      place_and_sum_many({constant(1, 5, 1), constant(1, 5, 1), constant(1, 500, 1)}, Json::array({0, 2}));
  // Two offsets for three waves: the third has no partner and is left out, or the mix would be at
  // least 500 frames long. The second ends at 2 + 5 = 7.
  EXPECT_EQ(three.frames(), 7u);
  EXPECT_EQ(three.channel(0)[3], 2.0);
  EXPECT_THROW(place_and_sum_many({}, Json::array({0})), qm::ValueError);
  // Two and three rows cannot be added, while a mono wave is added to both rows of a stereo one,
  // as the next lines show.
  EXPECT_THROW(place_and_sum_many({constant(2, 5, 1), constant(3, 5, 1)}, Json::array({0, 0})), qm::ValueError);
  const auto stereo_first = place_and_sum_many({constant(2, 5, 1), constant(1, 5, 1)}, Json::array({0, 0}));
  EXPECT_EQ(stereo_first.channel(1)[0], 2.0);
}

TEST(ConversionMerge, PeaksAndClipPolicy) {
  const auto silence = AudioPeakAnalyzer::analyze(constant(2, 10, 0.0));
  EXPECT_EQ(silence.peak_amp, 0.0);
  // Silence has a level of minus infinity, so code that prints or stores peak_db has to cope with
  // it.
  EXPECT_TRUE(std::isinf(silence.peak_db) && silence.peak_db < 0);
  EXPECT_FALSE(silence.clipped);
  const auto hot = rows({{2.0, -1.0}});
  auto [halved, gain] = apply_clip_policy(hot, "prevent", 2.0);
  EXPECT_EQ(row(halved, 0), (std::vector<double>{1.0, -0.5}));
  // A peak of 2.0 is halved to reach 1.0, and 20 * log10(0.5) is about -6.02 dB.
  EXPECT_NEAR(gain, -6.0206, 1e-4);
  auto [kept, g2] = apply_clip_policy(hot, "keep", 2.0);
  EXPECT_EQ(row(kept, 0), row(hot, 0));
  EXPECT_EQ(g2, 0.0);
  // A peak of exactly 1.0 still fits, so "prevent" leaves it alone.
  EXPECT_EQ(apply_clip_policy(rows({{1.0}}), "prevent", 1.0).second, 0.0);
}

TEST(ConversionMerge, RenderPlacesRetunesAndReports) {
  TempDir dir("merge_render");
  const auto t = dir.path() / "t.wav";
  const auto s = dir.path() / "s.wav";
  // 0.25 and 0.5 and their sum are exact in 32-bit float, so the values can be checked with ==
  // after passing through files.
  write_sound(t, constant(1, 1000, 0.25), 44100);
  write_sound(s, constant(2, 500, 0.5), 44100);
  AudioMergeRenderer r;
  const auto out = (dir.path() / "out.wav").string();
  const Json result = r.render(Json{{"sample_path", t.string()}}, nullptr, out, "prevent",
                               Json::array({Json{{"sample_path", s.string()}, {"offset", 800}}}));
  const std::vector<std::string> keys = {"output_path",     "sample_rate",       "channels",         "output_frames",
                                         "peak_amp",        "peak_db",           "pre_clip_peak_db", "clipped",
                                         "applied_gain_db", "resampled",         "loop_start",       "loop_end",
                                         "source_count",    "source_sample_rate"};
  std::vector<std::string> got;
  for (const auto& [k, v] : result.items()) got.push_back(k);
  // Compares the names in sequence, so the order of the report's keys is fixed as well as their
  // presence.
  EXPECT_EQ(got, keys);
  EXPECT_EQ(result["output_path"], out);
  EXPECT_EQ(result["sample_rate"], 44100);
  EXPECT_EQ(result["channels"], 2);
  EXPECT_EQ(result["output_frames"], 1300);
  EXPECT_EQ(result["peak_amp"], 0.75);
  // 20 * log10(0.75) is about -2.4988.
  EXPECT_NEAR(result["peak_db"].get<double>(), -2.49877473, 1e-8);
  EXPECT_EQ(result["pre_clip_peak_db"], result["peak_db"]);
  EXPECT_EQ(result["clipped"], false);
  EXPECT_EQ(result["applied_gain_db"], 0.0);
  EXPECT_EQ(result["resampled"], false);
  EXPECT_TRUE(result["loop_start"].is_null() && result["loop_end"].is_null());
  // The target is not counted among the sources.
  EXPECT_EQ(result["source_count"], 1);
  EXPECT_EQ(result["source_sample_rate"], 44100);
  const auto back = read_sound(out);
  EXPECT_EQ(back.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // Channel 1 holds the mono target's value too, as the target was doubled to match the stereo
  // source.
  EXPECT_EQ(back.audio.channel(1)[799], 0.25);
  EXPECT_EQ(back.audio.channel(1)[800], 0.75);

  // A source at another rate is resampled; retuning at equal rates is not "resampled".
  const auto s48 = dir.path() / "s48.wav";
  write_sound(s48, sine(1, 4800, 440, 48000, 0.9), 48000);
  // A source given on its own and a list of sources are merged together, so the count is 2; the
  // reported source rate is that of the single one.
  const Json res2 = r.render(Json{{"sample_path", t.string()}}, Json{{"sample_path", s48.string()}},
                             (dir.path() / "o2.wav").string(), "keep",
                             Json::array({Json{{"sample_path", s.string()}}}));
  EXPECT_EQ(res2["resampled"], true);
  EXPECT_EQ(res2["source_sample_rate"], 48000);
  EXPECT_EQ(res2["source_count"], 2);
  // 4800 frames at 48 kHz last as long as 4410 at 44.1 kHz. The tolerance of 2 allows for how the
  // resampler rounds its length.
  EXPECT_NEAR(res2["output_frames"].get<double>(), 4410, 2);
  const Json res3 = r.render(Json{{"sample_path", t.string()}}, nullptr, (dir.path() / "o3.wav").string(), "prevent",
                             Json::array({Json{{"sample_path", s.string()}, {"semitones", 12}}}));
  EXPECT_EQ(res3["resampled"], false);
  // An octave up shortens the source of 500 frames, so the target's 1000 frames set the length.
  EXPECT_EQ(res3["output_frames"], 1000);
  // A hot mix under "prevent" is scaled to a peak of 1.0.
  const Json res4 = r.render(Json{{"sample_path", t.string()}, {"volume", 12}}, nullptr,
                             (dir.path() / "o4.wav").string(), "prevent",
                             Json::array({Json{{"sample_path", s.string()}}}));
  // 12 dB raise 0.25 to about 0.995, which with 0.5 makes 1.495, so the gain is about -3.5 dB.
  // clipped tells of the mix before that gain, while peak_amp is what was written.
  EXPECT_EQ(res4["clipped"], true);
  EXPECT_DOUBLE_EQ(res4["peak_amp"].get<double>(), 1.0);
  EXPECT_LT(res4["applied_gain_db"].get<double>(), 0.0);
}

TEST(ConversionMerge, RenderErrors) {
  TempDir dir("merge_errors");
  AudioMergeRenderer r;
  try {
    // The path "x" is not what gets reported: the lack of sources is found before the target is
    // opened.
    r.render(Json{{"sample_path", "x"}}, nullptr, (dir.path() / "o.wav").string(), "prevent", Json::array());
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "render needs at least one source wave");
  }
  EXPECT_THROW(r.render(Json::object(), Json{{"sample_path", "x"}}, std::nullopt), qm::KeyError);
  // The target's missing file is reported ahead of the absent output path, as was the missing
  // sample_path above.
  EXPECT_THROW(r.render(Json{{"sample_path", (dir.path() / "none.wav").string()}}, Json{{"sample_path", "x"}},
                        std::nullopt),
               SoundFileError);
  const auto t = dir.path() / "t.wav";
  write_sound(t, constant(1, 100, 0.1), 44100);
  // Both waves can be read this time, which leaves the absent output path to be refused.
  EXPECT_THROW(r.render(Json{{"sample_path", t.string()}}, Json{{"sample_path", t.string()}}, std::nullopt),
               qm::ValueError);
}

TEST(ConversionMerge, RendererWithoutItsOwnCrossfadeUsesTheBoundOne) {
  TempDir dir("merge_bound");
  const auto t = dir.path() / "t.wav";
  write_sound(t, sine(1, 6000, 441, 44100, 0.3), 44100);
  RecordingCrossfade xf;
  // Binds the crossfade for the whole process, so it has to be unbound below or later tests would
  // use it as well.
  set_loop_crossfade(xf.fn());
  AudioMergeRenderer r;
  r.render(Json{{"sample_path", t.string()}, {"loop_start", 1000}, {"loop_end", 5000}}, nullptr,
           (dir.path() / "o.wav").string(), "prevent", Json::array({Json{{"sample_path", t.string()}}}), true);
  set_loop_crossfade(nullptr);
  // The crossfade runs once, on the finished mix, and not once for each wave.
  EXPECT_EQ(xf.calls->size(), 1u);
}

// The source's loop of 500 to 2500 at 22050 Hz becomes 1000 to 5000 at 44100 Hz, exactly the
// target's loop, so the expected bounds need no rounding.
TEST(ConversionMerge, LoopMergeExtendsCutsAndCrossfades) {
  TempDir dir("merge_loop");
  const auto t = dir.path() / "t.wav";
  const auto s = dir.path() / "s.wav";
  write_sound(t, sine(1, 6000, 441, 44100, 0.3), 44100);
  write_sound(s, sine(1, 3000, 220.5, 22050, 0.3), 22050);
  RecordingCrossfade xf;
  AudioMergeRenderer r(xf.fn());
  const Json result =
      r.render(Json{{"sample_path", t.string()}, {"loop_start", 1000}, {"loop_end", 5000}}, nullptr,
               (dir.path() / "o.wav").string(), "prevent",
               Json::array({Json{{"sample_path", s.string()}, {"loop_start", 500}, {"loop_end", 2500}}}), true);
  EXPECT_EQ(result["loop_start"], 1000);
  EXPECT_EQ(result["loop_end"], 5000);
  // Both waves last 6000 frames at the output rate; the mix is cut at the loop end.
  EXPECT_EQ(result["output_frames"], 5000);
  EXPECT_EQ(result["resampled"], true);
  ASSERT_EQ(xf.calls->size(), 1u);
  const auto& [ls, le, settings, frames] = xf.calls->front();
  EXPECT_EQ(ls, 1000);
  EXPECT_EQ(le, 5000);
  // A quarter of the 4000 loop frames is 1000, less than the 13230 frames that 0.3 s take at 44100
  // Hz.
  EXPECT_EQ(settings.xfade_len, 1000);
  EXPECT_EQ(settings.sample_rate, 44100.0);
  EXPECT_EQ(settings.curve_type, "Equal Power");
  EXPECT_TRUE(settings.smooth_envelope);
  // The crossfade is handed the mix already cut to the loop end, not the full 6000 frames.
  EXPECT_EQ(frames, 5000u);
  // Without loop merging nothing is cut.
  const Json plain = r.render(Json{{"sample_path", t.string()}, {"loop_start", 1000}, {"loop_end", 5000}}, nullptr,
                              (dir.path() / "p.wav").string(), "prevent",
                              Json::array({Json{{"sample_path", s.string()}}}));
  EXPECT_TRUE(plain["loop_start"].is_null());
  EXPECT_EQ(plain["output_frames"], 6000);
  // The seam crossfade length: min(loop / 4, 0.3 s).
  seam_crossfade(constant(1, 100000, 0), 0, 100000, 44100, xf.fn());
  // Here a quarter of the loop would be 25000 frames, so 0.3 s, or 13230 frames, is the limit. The
  // list still holds the call made by the render above, hence back().
  EXPECT_EQ(std::get<2>(xf.calls->back()).xfade_len, 13230);
}

// The same gain goes onto a group of files, which are either rewritten together or left as they
// were.
TEST(ConversionCommonGain, RewritesAllKeepsLoopOrNone) {
  TempDir dir("common_gain");
  EXPECT_EQ(apply_common_gain({}, 6.0), 0);
  std::vector<std::filesystem::path> paths;
  // The files differ in level (0.1, 0.2 and 0.3), so a file written under another's name would
  // show.
  for (int i = 0; i < 3; ++i) {
    paths.push_back(dir.path() / ("m" + std::to_string(i) + ".wav"));
    write_sound(paths.back(), constant(2, 100, 0.1 * (i + 1)), 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  }
  WavSamplerOptions loop;
  loop.loop_start = 10;
  loop.loop_end = 90;
  loop.loop_mode = "loop_forward";
  loop.tune_cents = -20;
  ASSERT_TRUE(embed_wav_sampler_metadata(paths[0], 64, loop));
  // Taken before the rewrite, to be compared with what the rewritten file holds.
  const auto meta_before = *read_wav_sampler_metadata(paths[0]);
  EXPECT_EQ(apply_common_gain(paths, 6.0), 3);
  for (int i = 0; i < 3; ++i) {
    const auto back = read_sound(paths[static_cast<std::size_t>(i)]);
    // The 24-bit files come back as 32-bit float.
    EXPECT_EQ(back.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(back.rate, 48000);
    EXPECT_EQ(back.audio.frames(), 100u);
    // 6 dB is a factor of 10^(6/20) = 10^0.3, about 1.995, so 0.1 becomes about 0.1995. The
    // tolerance covers the rounding to 24 bits and to float.
    EXPECT_NEAR(back.audio.channel(1)[50], 0.1 * (i + 1) * std::pow(10.0, 0.3), 1e-6);
  }
  EXPECT_EQ(read_wav_sampler_metadata(paths[0])->dump(), meta_before.dump());
  // The new contents pass through temporary files in the same directory, and none may remain after
  // success.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(COMMON_GAIN_TEMP_PREFIX), std::string::npos);

  // The second of three cannot be read: nothing changes, no temporary stays.
  const auto before0 = read_sound(paths[0]).audio.interleaved();
  // The temporary stream closes at the end of this statement, so the file is already broken when
  // the gain is applied.
  std::ofstream(paths[1], std::ios::trunc) << "broken";
  EXPECT_THROW(apply_common_gain(paths, -3.0), SoundFileError);
  // The first file comes before the broken one and can be read, so this fails if files were
  // replaced one by one as they were worked through.
  EXPECT_EQ(read_sound(paths[0]).audio.interleaved(), before0);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(COMMON_GAIN_TEMP_PREFIX), std::string::npos);
}
