// The small pieces of a run: bit depths, hold notes, project names, the
// failure summary, the SFZ region order, the instrument text and where a
// detected tail ends.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/worker_protocol.hpp"

namespace qm::sampling {
namespace {

// Each case feeds block peaks (full blocks of TAIL_BLOCK_S at 44.1 kHz, or
// the frames given) until the rule ends the tail; the block count it ends
// after is the tail's length in blocks.
TEST(RunSupport, DetectedTailEndsWhereTheRuleSays) {
  constexpr double SR = 44100.0;
  constexpr double LOUD = 0.5;
  constexpr double QUIET = 0.0005;  // just below -65 dBFS
  constexpr double EDGE = 0.00057;  // just above it
  const auto full = static_cast<std::size_t>(TAIL_BLOCK_S * SR);
  struct Case {
    const char* what;
    double release, longest;
    std::vector<double> peaks;  // the blocks' peaks, the last one repeated
    std::size_t frames;
    std::size_t blocks;
  };
  const Case cases[] = {
      {"a release that rings through its first block ends once a silent block follows",
       0.5,
       1.0,
       {LOUD, QUIET},
       full,
       2},
      {"silent from the note-off on: the first block is long enough for an early end", 0.5, 4.0, {QUIET}, full, 1},
      {"silence before the release time is up still ends it early", 3.0, 4.0, {QUIET}, full, 1},
      {"a peak just above the floor is not silence", 0.5, 4.0, {EDGE, QUIET}, full, 2},
      {"a tail that never falls silent ends at its longest", 0.5, 4.0, {LOUD}, full, 8},
      {"short silent blocks add up to the silence asked for", 0.0, 4.0, {QUIET}, 4410, 2},
      {"short silent blocks before the release time wait for the early-end silence", 3.0, 4.0, {QUIET}, 4410, 3},
      {"a loud block starts the silence over", 0.5, 4.0, {QUIET, LOUD, QUIET}, 4410, 4},
  };
  for (const Case& c : cases) {
    TailEnd tail(c.release, c.longest, SR);
    std::size_t blocks = 0;
    bool ended = false;
    while (!ended && blocks < 100) {
      const double peak = c.peaks[std::min(blocks, c.peaks.size() - 1)];
      ++blocks;
      ended = tail.ends_after(peak, c.frames);
    }
    EXPECT_EQ(blocks, c.blocks) << c.what;
  }
}

TEST(RunSupport, LongestDetectedTail) {
  const std::tuple<Json, double, double> cases[] = {{nullptr, 0.5, 1.0}, {nullptr, 2.0, 2.5}, {0.3, 2.0, 1.0},
                                                    {6.0, 0.5, 6.0},     {-1.0, 0.7, 1.2},    {"x", 0.5, 1.0}};
  for (const auto& [given, release, longest] : cases)
    EXPECT_DOUBLE_EQ(max_tail_time(given, release), longest) << given.dump() << " " << release;
}

TEST(RunSupport, WavSubtypeByBitDepthText) {
  const std::pair<Json, const char*> cases[] = {{16, "PCM_16"},  {"16", "PCM_16"},     {"24", "PCM_24"},
                                                {"32", "FLOAT"}, {"32float", "FLOAT"}, {"float", "FLOAT"},
                                                {8, "PCM_24"},   {16.0, "PCM_24"},     {nullptr, "PCM_24"}};
  for (const auto& [depth, subtype] : cases) EXPECT_EQ(wav_subtype_for_bit_depth(depth), subtype) << depth.dump();
}

TEST(RunSupport, HoldNotesDistinctInRangeAscending) {
  EXPECT_EQ(hold_notes_from(Json::array({64, 130, -1, 64, 60})), (std::vector<int>{60, 64}));
  EXPECT_TRUE(hold_notes_from(nullptr).empty());
  EXPECT_TRUE(hold_notes_from(Json::array()).empty());
  EXPECT_THROW(hold_notes_from(Json::array({"x"})), ValueError);
}

TEST(RunSupport, ProjectNames) {
  for (const char* ok : {"Piano", "My Piano 2", "Fl\u00fcgel", "a.b", ".hidden"})
    EXPECT_NO_THROW(check_project_name(ok)) << ok;
  for (const char* bad : {"a/b", "a\\b", "..", "a..b", "x\ny", "x\ry", "\x7f", "x\u2028y", "nul\x01"})
    EXPECT_THROW(check_project_name(bad), ValueError) << bad;
}

TEST(RunSupport, FailureSummaryListsEveryRecord) {
  const std::vector<Json> failed = {Json{{"note", 60}, {"velocity", 1}, {"label", "L1"}, {"error", "E1"}},
                                    Json{{"note", nullptr}, {"velocity", nullptr}, {"label", "L2"}, {"error", "E2"}}};
  EXPECT_EQ(failure_summary(failed), "L1 (E1), L2 (E2)");
  EXPECT_EQ(failure_summary({}), "");
}

TEST(RunSupport, SfzRegionOrderIsStable) {
  std::vector<Json> regions = {Json{{"pitch_keycenter", 60}, {"lovel", 1}, {"seq_position", 2}, {"n", 0}},
                               Json{{"pitch_keycenter", 60}, {"lovel", 1}, {"n", 1}},
                               Json{{"pitch_keycenter", 48}, {"lovel", 100}, {"seq_position", 1}, {"n", 2}},
                               Json{{"pitch_keycenter", 60}, {"lovel", 1}, {"seq_position", 0}, {"n", 3}}};
  sort_regions_for_sfz(regions);
  std::vector<int> order;
  for (const auto& r : regions) order.push_back(r["n"].get<int>());
  // Absent and 0 positions sort as round robin 1 and keep their order.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 0}));
  std::vector<Json> bad = {Json{{"lovel", 1}}, Json{{"pitch_keycenter", 1}, {"lovel", 1}}};
  EXPECT_THROW(sort_regions_for_sfz(bad), KeyError);
}

TEST(RunSupport, InstrumentTextHeader) {
  const std::string text = sfz_instrument_text("P", {Json{{"sample", "Samples/a.wav"}, {"pitch_keycenter", 60}}});
  EXPECT_EQ(text, "// ====================================================\n"
                  "// SFZ Instrument: P\n"
                  "// Generated by Brannock\n"
                  "// ====================================================\n"
                  "\n"
                  "<group>\n"
                  "  ampeg_release=0.1\n"
                  "\n"
                  "<region> sample=Samples/a.wav pitch_keycenter=60 lokey=60 hikey=60 lovel=0 hivel=127\n");
}

// A run's own refusal of all its work reads as the sentence it is, on every
// road; any other failure names its kind for the log that reads it.
TEST(RunSupport, TheErrorARunEndsWithNamesAKindOnlyWhereItIsNotTheRunsOwnRefusal) {
  const std::string all = "All 1 sampling jobs failed. First error: C4.wav: 1 sample(s) are not numbers";
  EXPECT_EQ(run_failure_line(RuntimeError(all)), all);
  EXPECT_EQ(run_failure_line(ValueError(all)), "ValueError: " + all);
  EXPECT_EQ(run_failure_line(RuntimeError("the plug-in hung")), "RuntimeError: the plug-in hung");
}

}  // namespace
}  // namespace qm::sampling
