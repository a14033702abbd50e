// The loop search job on sox-made tones: how the request's mode, bounds,
// minimum length, quality and filter settings are resolved, the rejected
// requests, and the completed result of a real search.
#include <gtest/gtest.h>

#include "analysis/loop_search_job.hpp"
#include "common/text.hpp"
#include "loop_search_support.hpp"
#include "model/audio_io.hpp"

namespace qm::analysis {
namespace {

using namespace test;

// One captured job run. run() fills either result or error, since run_auto_loop returns or throws,
// and lines holds the printed text in both cases. A test must check which one is set before
// dereferencing it.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<Json> result;
  std::optional<AutoLoopError> error;

  // The value of the first "<key>=" line (the job's own range block).
  std::string first(const std::string& key) const {
    // The "=" is part of the prefix, so a longer key that merely starts with this one does not
    // match. Lines of the "- name: value" form are not found here; has_line compares those whole.
    for (const auto& l : lines)
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    // Differs from "None", which the job prints for an unset value, so an absent line cannot pass
    // for an unset one.
    return "<missing>";
  }
  bool has_line(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Runs one request with stdout captured. Only AutoLoopError becomes part of the Outcome; other
// exceptions go on to the caller and fail the test there.
Outcome run(const Json& request) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  try {
    o.result = run_auto_loop(request);
  } catch (const AutoLoopError& e) {
    o.error = e;
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture is closed before rethrowing because googletest allows one stdout capturer at a
    // time. Left open, it would abort the next test that starts a capture.
    throw;
  }
  // Reached after a normal return and after an AutoLoopError alike, so a refused or failed search
  // can still be checked by what it printed.
  o.lines = lines_of(::testing::internal::GetCapturedStdout());
  return o;
}

// The three tones are made once for the suite and shared through statics. Tests only read them; a
// test that needs another file makes its own under scratch_.
class LoopSearchJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    // 441 Hz at 44.1 kHz: a period of exactly 100 frames.
    tone_ = sox_tone(*scratch_ / "tone.wav", "-r 44100 -b 16 -c 1", "1 sine 441 gain -6");
    // The "s" suffix makes sox count samples, so this file has exactly 4000 frames. The block
    // starting at 5000 in the position test relies on that.
    short_ = sox_tone(*scratch_ / "short.wav", "-r 44100 -b 16 -c 1", "4000s sine 441");
    // The odd frame count puts 50 % on a half frame, which the rounding test needs.
    odd_ = sox_tone(*scratch_ / "odd.wav", "-r 44100 -b 16 -c 1", "1001s sine 441");
  }
  static void TearDownTestSuite() { delete scratch_; }
  static Scratch* scratch_;
  static fs::path tone_, short_, odd_;
};
Scratch* LoopSearchJob::scratch_ = nullptr;
fs::path LoopSearchJob::tone_, LoopSearchJob::short_, LoopSearchJob::odd_;

TEST_F(LoopSearchJob, ModeAndRangeFollowTheBoundsTheRequestCarries) {
  struct Case {
    const char* name;
    Json changes;
    const char* mode;
    const char* start;
    const char* end;
  };
  // Rows differ only in what they lay over request_for, whose bounds and mode are null and whose
  // percentages are 20 and 85. On 44100 frames those give 8820 and 37485, the range expected when
  // manual mode has no frame bounds. Auto mode leaves both ends unset, so they print as "None".
  const Case cases[] = {
      {"a bound of 0 is a given bound",
       {{"search_start_sample", 0}, {"search_end_sample", 1000}},
       "manual",
       "0",
       "1000"},
      {"explicit bounds win over block bounds",
       {{"search_start_sample", 100},
        {"search_end_sample", 30000},
        {"loop_block_start", 2000},
        {"loop_block_end", 40000}},
       "manual",
       "100",
       "30000"},
      {"block mode takes the block",
       {{"search_mode", "block"},
        {"search_start_sample", 100},
        {"search_end_sample", 30000},
        {"loop_block_start", 2000},
        {"loop_block_end", 40000}},
       "block",
       "2000",
       "40000"},
      {"block bounds alone", {{"loop_block_start", 2000}, {"loop_block_end", 40000}}, "block", "2000", "40000"},
      {"mode text is trimmed and lower-cased",
       {{"search_mode", " BLOCK "}, {"loop_block_start", 2000}, {"loop_block_end", 40000}},
       "block",
       "2000",
       "40000"},
      {"block with half a block falls back to the explicit range",
       {{"search_mode", "block"},
        {"loop_block_start", 2000},
        {"search_start_sample", 100},
        {"search_end_sample", 30000}},
       "block",
       "100",
       "30000"},
      {"auto ignores every bound",
       {{"search_mode", "auto"},
        {"search_start_sample", 100},
        {"search_end_sample", 30000},
        {"loop_block_start", 2000},
        {"loop_block_end", 40000}},
       "auto",
       "None",
       "None"},
      {"manual without frame bounds uses the percentages",
       {{"search_mode", "manual"}, {"loop_block_start", 2000}, {"loop_block_end", 40000}},
       "manual",
       "8820",
       "37485"},
      {"bounds at the sample's edges are taken as they are",
       {{"search_start_sample", 0}, {"search_end_sample", 44100}},
       "manual",
       "0",
       "44100"},
      {"no bounds, no mode", {}, "auto", "None", "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // with() takes its base by value, so each row starts from fresh defaults and no bound leaks
    // into the next one.
    const Outcome o = run(with(request_for(tone_), c.changes));
    EXPECT_EQ(o.first("search_mode"), c.mode);
    EXPECT_EQ(o.first("search_start_sample"), c.start);
    EXPECT_EQ(o.first("search_end_sample"), c.end);
  }
}

TEST_F(LoopSearchJob, RejectedRequestsAnswer400WithTheirDetail) {
  struct Case {
    const char* name;
    fs::path sample;
    Json changes;
    const char* detail;
  };
  // The block row gives a start but no end, and has no explicit range to fall back on, unlike the
  // half-block row of the mode test. Equal bounds count as empty: 700 to 700 holds no frames. The
  // percentages 60 and 40 become 26460 and 17640, an inverted range.
  const Case cases[] = {
      {"misspelt mode", tone_, {{"search_mode", "blok"}}, "search_mode must be one of: auto, manual, block."},
      {"block without bounds",
       tone_,
       {{"search_mode", "block"}, {"loop_block_start", 10}},
       "Block search requires loop_block_start and loop_block_end."},
      {"equal bounds",
       tone_,
       {{"search_start_sample", 700}, {"search_end_sample", 700}},
       "Search range is empty or inverted."},
      {"inverted percentages in manual mode",
       tone_,
       {{"search_mode", "manual"}, {"search_start_pct", 60}, {"search_end_pct", 40}},
       "Search range is empty or inverted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(with(request_for(c.sample), c.changes));
    // Stops the test before the error is dereferenced; a request that was wrongly accepted would
    // leave it empty.
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->status_code, 400);
    EXPECT_EQ(o.error->detail, c.detail);
    EXPECT_STREQ(o.error->what(), c.detail);
  }
}

// A position the request names is a place in the file: one before its
// start or past its end is refused at its field, never searched as an edge.
TEST_F(LoopSearchJob, PositionsOutsideTheSampleAreRefusedAtTheirField) {
  struct Case {
    const char* name;
    fs::path sample;
    Json changes;
    const char* field;
  };
  // In the last row both block bounds lie beyond the 4000 frames of short_, and the start is the
  // one reported.
  const Case cases[] = {
      {"a start before the sample",
       tone_,
       {{"search_start_sample", -50}, {"search_end_sample", 1000}},
       "search_start_sample"},
      {"an end past the sample",
       tone_,
       {{"search_start_sample", 0}, {"search_end_sample", 99999999}},
       "search_end_sample"},
      {"a block past the end of the sample",
       short_,
       {{"loop_block_start", 5000}, {"loop_block_end", 9000}},
       "loop_block_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    try {
      run_auto_loop(with(request_for(c.sample), c.changes));
      ::testing::internal::GetCapturedStdout();
      // Recorded after the capture has ended, so the message is not swallowed with the job's
      // output. Being non-fatal, it lets the remaining rows run.
      ADD_FAILURE() << "searched";
    } catch (const FieldValueError& e) {
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(e.path(), std::vector<std::string>{c.field});
      // Only this phrase is fixed; the rest of the message may change without breaking the test.
      EXPECT_NE(std::string(e.what()).find("lies outside the sample"), std::string::npos) << e.what();
    }
  }
}

TEST_F(LoopSearchJob, AMissingFileFailsBeforeAnyFieldIsChecked) {
  // The mode is invalid as well and would be refused on its own, so getting SoundFileError shows
  // that the file is opened first.
  Json r = with(request_for(*scratch_ / "absent.wav"), {{"search_mode", "nonsense"}});
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(run_auto_loop(r), model::SoundFileError);
  ::testing::internal::GetCapturedStdout();

  Json no_path = request_for(tone_);
  // The key is removed, not set to null: an absent path raises KeyError, not the job's own error
  // type.
  no_path.erase("sample_path");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(run_auto_loop(no_path), KeyError);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LoopSearchJob, PercentPositionsRoundHalfToEven) {
  // 1001 frames at 50 %: 500.5 frames, which rounds to 500.
  const Outcome o =
      run(with(request_for(odd_), {{"search_mode", "manual"}, {"search_start_pct", 50}, {"search_end_pct", 100}}));
  // Rounding half up would give 501.
  EXPECT_EQ(o.first("search_start_sample"), "500");
  EXPECT_EQ(o.first("search_end_sample"), "1001");
}

TEST_F(LoopSearchJob, MinimumLoopLengthTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    Json changes;
    const char* required;
  };
  // Frames come first, then milliseconds, then percent. The percentage is taken of the search
  // range, not of the sample: 25 % of 1000 to 3000 is 500, where the whole tone would give 11025.
  // 0.125 % of the same 2000 frames is 2.5, which rounds to the even 2. Auto mode has no range at
  // this point, so nothing is converted.
  const Case cases[] = {
      {"frames win over milliseconds", {{"min_loop_samples", 300}, {"min_loop_ms", 50.0}}, "300"},
      {"milliseconds leave no frame minimum", {{"min_loop_ms", 50.0}, {"min_loop_percent", 25}}, "None"},
      {"percent of a manual range",
       {{"min_loop_percent", 25}, {"search_start_sample", 1000}, {"search_end_sample", 3000}},
       "500"},
      {"percent rounds half to even",
       {{"min_loop_percent", 0.125}, {"search_start_sample", 1000}, {"search_end_sample", 3000}},
       "2"},
      {"percent in auto mode is not converted", {{"min_loop_percent", 25}}, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(with(request_for(tone_), c.changes));
    EXPECT_EQ(o.first("required_min_loop_samples"), c.required);
  }
}

TEST(LoopSearchQuality, AliasesAndFallbacks) {
  struct Case {
    Json quality_mode;
    Json search_type;
    const char* expected;
  };
  // search_type counts only when quality_mode is null or blank. An unknown text such as "turbo"
  // does not fall through to it: the answer is "Balanced" although the search type says "Fast".
  // Case and outer spaces are ignored, as " STRICT " shows.
  const Case cases[] = {
      {"Balanced", "Fast", "Balanced"}, {nullptr, "Fast", "Fast"},      {"", "loose", "Fast"},
      {"High Quality", "Fast", "Deep"}, {" STRICT ", nullptr, "Deep"},  {"high-quality", nullptr, "Deep"},
      {"best", nullptr, "Deep"},        {"smart", nullptr, "Balanced"}, {"   ", nullptr, "Balanced"},
      {"turbo", "Fast", "Balanced"},    {nullptr, nullptr, "Balanced"}, {nullptr, "", "Balanced"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_quality_mode(c.quality_mode, c.search_type), c.expected)
        << value_repr(c.quality_mode) << " / " << value_repr(c.search_type);
}

TEST_F(LoopSearchJob, ASearchOnAnExactPeriodToneAnswersACompletedRecord) {
  const Outcome o =
      run(with(request_for(tone_), {{"quality_mode", nullptr}, {"curve_amount", 7}, {"filter_frequency", 5}}));
  // The streamed detail is evaluated only when the assertion fails, so the empty error is not
  // dereferenced on success. Passing also means that result is set.
  ASSERT_FALSE(o.error.has_value()) << o.error->detail;
  const Json& r = *o.result;
  EXPECT_EQ(r["success"], true);
  const auto start = r["loop_start"].get<std::int64_t>();
  const auto end = r["loop_end"].get<std::int64_t>();
  EXPECT_LT(start, end);
  EXPECT_LE(end, 44100);
  EXPECT_EQ(r["search_mode"], "auto");
  // The null quality_mode lets the default search_type "Fast" decide; the "Balanced" of
  // request_for would have won otherwise.
  EXPECT_EQ(r["quality_mode"], "Fast");
  // The requested 7 is brought down to the upper limit of 5, and below, the filter frequency of 5
  // is raised to its lower limit of 20.
  EXPECT_EQ(r["curve_amount"], 5.0);
  EXPECT_EQ(r["filter_frequency"], 20.0);
  EXPECT_EQ(r["filter_active"], true);
  for (const char* key : {"effective_search_start", "effective_search_end", "auto_min_loop_samples"})
    EXPECT_TRUE(r.contains(key)) << key;
  EXPECT_TRUE(o.has_line("[LOOP SEARCH]"));
  EXPECT_TRUE(o.has_line("- sample name: tone.wav"));
  EXPECT_TRUE(o.has_line("- channels: 1"));
  EXPECT_TRUE(o.has_line("- frame count: 44100"));
  EXPECT_TRUE(o.has_line("- filter frequency: 20.0 Hz"));
  EXPECT_TRUE(o.has_line("- loop_start: " + std::to_string(start)));
  EXPECT_TRUE(o.has_line("[LOOP QUALITY]"));
  // 44100 frames at 44.1 kHz last exactly 1000 ms.
  EXPECT_EQ(o.first("available_ms"), "1000.0");
  EXPECT_EQ(o.lines.front(), "[LOOP ENDPOINT]");
}

TEST_F(LoopSearchJob, NormalisedCurveAndFilterSettings) {
  struct Case {
    Json curve;
    Json filter;
    double curve_out;
    double filter_out;
    bool active;
  };
  // Curve 0 is raised to 0.1, while null and "nan" fall back to 1.0. A filter that is null,
  // infinite or above 20000 ends at 20000 and counts as inactive; 19999.5 is just below and stays
  // active.
  const Case cases[] = {
      {0, nullptr, 0.1, 20000.0, false},
      {nullptr, 20001, 1.0, 20000.0, false},
      {"nan", 19999.5, 1.0, 19999.5, true},
      {2.5, "inf", 2.5, 20000.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(value_repr(c.curve) + " / " + value_repr(c.filter));
    const Outcome o = run(with(request_for(tone_), {{"curve_amount", c.curve}, {"filter_frequency", c.filter}}));
    ASSERT_TRUE(o.result.has_value());
    EXPECT_EQ((*o.result)["curve_amount"].get<double>(), c.curve_out);
    EXPECT_EQ((*o.result)["filter_frequency"].get<double>(), c.filter_out);
    EXPECT_EQ((*o.result)["filter_active"], c.active);
  }
}

// A silent sample is the user's audio, not a fault of the search: 422.
TEST_F(LoopSearchJob, ASilentSampleFailsWith422AndTheEnginesWarnings) {
  const fs::path silence = *scratch_ / "silence.wav";
  // Without this check a failed sox call would surface later as a missing sound file instead of at
  // its cause.
  ASSERT_EQ(shell("sox -n -r 44100 -b 16 -c 2 '" + silence.string() + "' trim 0 0.5 >/dev/null 2>&1"), 0);
  const Outcome o = run(request_for(silence));
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.error->status_code, 422);
  // The detail is the engine's warnings joined with "|"; the summary line
  // shows the same warnings joined with ", ".
  ASSERT_FALSE(o.error->detail.empty());
  std::string summary = o.error->detail;
  // Resuming at p is enough, as the inserted ", " holds no "|" and the loop cannot match its own
  // output: "a|b|c" becomes "a, b|c", then "a, b, c".
  for (std::size_t p = summary.find('|'); p != std::string::npos; p = summary.find('|', p)) summary.replace(p, 1, ", ");
  EXPECT_TRUE(o.has_line("- rejected candidates summary: " + summary)) << o.error->detail;
  // The summary is printed even though the search fails, with the unset loop start shown as
  // "None".
  EXPECT_TRUE(o.has_line("- loop_start: None"));
  EXPECT_TRUE(o.has_line("- channels: 2"));
}

}  // namespace
}  // namespace qm::analysis
