// The hardware preflight's judgement of measured takes, its run estimate,
// its output-folder probe and its verdict, without devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "sampling/hardware/hardware_frame.hpp"
#include "sampling/hardware/hardware_preflight.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

// A take as measure_note reports it.
Json take(double peak, bool silent, Json latency, double floor = -80.0, double tail = -75.0) {
  // The onset and clipping flags are derived from the latency and peak arguments, so a take cannot
  // contradict itself on them: a null latency means no onset was found, and a peak of -0.05 or
  // more counts as clipped. The silent flag stays a separate argument, which lets a case pair a
  // fairly high peak with silence.
  return {{"peak_db", peak},
          {"noise_floor_db", floor},
          {"onset_found", !latency.is_null()},
          {"measured_latency_ms", latency},
          {"clipped", peak >= -0.05},
          {"silent", silent},
          {"frames", 1000},
          {"audio_peak_after_release_db", tail}};
}

// Returns the keys in the object's own iteration order, unsorted, because the tests below use it
// to check that checks stay in the order they were first set.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The status is decided on the raw peak, while the message shows it rounded to one decimal. Hence
// -0.05 and -0.06 both print as -0.1 dBFS, yet the first fails and the second only warns.
TEST(HardwarePreflightJudge, LevelThresholds) {
  struct Case {
    double peak;
    const char* status;
    std::string message;
  };
  // The rows sit on both sides of each limit. -0.05 still fails, -1.0 already passes, and -36.0 is
  // the last level that is not quiet, so changing a comparison between strict and inclusive breaks
  // a row.
  const std::vector<Case> cases = {
      {0.0, "Failed", "Input is clipping (0.0 dBFS). Lower the instrument's volume or the interface gain."},
      {-0.05, "Failed", "Input is clipping (-0.1 dBFS). Lower the instrument's volume or the interface gain."},
      {-0.06, "Warning", "Very close to clipping (-0.1 dBFS)."},
      {-0.99, "Warning", "Very close to clipping (-1.0 dBFS)."},
      {-1.0, "Passed", "Level -1.0 dBFS."},
      {-36.0, "Passed", "Level -36.0 dBFS."},
      {-36.01, "Warning", "Input is quiet (-36.0 dBFS) \u2014 raise the interface gain for a better noise floor."},
  };
  for (const auto& c : cases) {
    Json checks = Json::object();
    // The first take peaks at -50 dB, below every peak in the table, so a judge that looked only
    // at the first take would report each row as quiet. The two floors differ for the same
    // purpose: -70 must be reported, not -60.
    judge_loud_takes(checks, {take(-50.0, false, 10.0, -70.0), take(c.peak, false, 10.0, -60.0)});
    const Json& levels = checks["levels"];
    EXPECT_EQ(levels["status"], c.status) << c.peak;
    EXPECT_EQ(levels["message"], c.message) << c.peak;
    if (std::string(c.status) == "Passed") {
      // The noise floor is the first take's, the peak the best of all.
      EXPECT_EQ(levels["details"], Json({{"peak_db", c.peak}, {"noise_floor_db", -70.0}})) << c.peak;
    } else {
      // Only a passed level carries the noise floor in its details; a warning or failure holds the
      // peak alone, and the exact comparison would reject an extra key.
      EXPECT_EQ(levels["details"], Json({{"peak_db", c.peak}})) << c.peak;
    }
  }
}

// Jitter is the spread between the largest and smallest latency, not a deviation from the median.
// For 30, 20 and 25 the sorted middle is 25 and the jitter is 30 - 20 = 10.
TEST(HardwarePreflightJudge, LatencyMedianAndJitter) {
  struct Case {
    std::vector<Json> latencies;
    const char* status;
    std::string message;
    Json details;
  };
  // A null in the details column means the details are not compared for that row, whereas an empty
  // object demands that they are empty. The rows place the limits only roughly: a jitter of 15 ms
  // passes and 20 ms warns, a median of 60 ms passes and 80 ms warns.
  const std::vector<Case> cases = {
      // An even count takes the upper middle value.
      {{10.0, 20.0}, "Passed", "Round-trip 20.0 ms (jitter 10.0 ms).", {{"median_ms", 20.0}, {"jitter_ms", 10.0}}},
      {{30.0, 20.0, 25.0}, "Passed", "Round-trip 25.0 ms (jitter 10.0 ms).", nullptr},
      {{10.0, 25.0, 10.0},
       "Passed",
       "Round-trip 10.0 ms (jitter 15.0 ms).",
       {{"median_ms", 10.0}, {"jitter_ms", 15.0}}},
      {{10.0, 40.0, 10.0},
       "Warning",
       "Latency 10.0 ms but jitter is 30.0 ms. Raise Pre-Roll if attacks look inconsistent.",
       {{"median_ms", 10.0}, {"jitter_ms", 30.0}}},
      {{60.0, 60.0}, "Passed", "Round-trip 60.0 ms (jitter 0.0 ms).", nullptr},
      {{80.0}, "Warning", "Round-trip 80.0 ms \u2014 high, but handled.", {{"median_ms", 80.0}, {"jitter_ms", 0.0}}},
      // Jitter is judged before a high median.
      {{70.0, 90.0},
       "Warning",
       "Latency 90.0 ms but jitter is 20.0 ms. Raise Pre-Roll if attacks look inconsistent.",
       nullptr},
      // Takes without an attack do not count.
      {{nullptr, 12.0, nullptr}, "Passed", "Round-trip 12.0 ms (jitter 0.0 ms).", nullptr},
      {{nullptr, nullptr},
       "Failed",
       "Could not detect a note attack in the recording \u2014 samples cannot be aligned consistently.",
       Json::object()},
  };
  for (const auto& c : cases) {
    std::vector<Json> loud;
    // The peak is a constant, healthy -12 dB, so only the latencies vary between rows. A null
    // entry becomes a take without an onset.
    for (const Json& l : c.latencies) loud.push_back(take(-12.0, false, l));
    Json checks = Json::object();
    judge_loud_takes(checks, loud);
    EXPECT_EQ(checks["latency"]["status"], c.status) << c.message;
    EXPECT_EQ(checks["latency"]["message"], c.message);
    if (!c.details.is_null()) {
      EXPECT_EQ(checks["latency"]["details"], c.details) << c.message;
    }
  }
}

TEST(HardwarePreflightJudge, SignalFromTheLoudTakes) {
  Json checks = Json::object();
  // Both takes are silent and have no onset, yet the details must still report the louder of the
  // two peaks, -69.5.
  judge_loud_takes(checks, {take(-71.0, true, nullptr), take(-69.5, true, nullptr)});
  // The signal check comes first, then levels, then latency. Sorted keys would put latency first,
  // so this also requires an object type that keeps insertion order.
  EXPECT_EQ(keys_of(checks), (std::vector<std::string>{"midi_signal", "levels", "latency"}));
  EXPECT_EQ(checks["midi_signal"]["status"], "Failed");
  EXPECT_EQ(checks["midi_signal"]["message"],
            "No audio came back from the instrument. Check: the MIDI channel, that a sound is selected on the "
            "instrument, the audio cabling, and the selected input channels." +
                microphone_privacy_hint());
  EXPECT_EQ(checks["midi_signal"]["details"], Json({{"peak_db", -69.5}}));

  // One take that sounded is enough.
  Json heard = Json::object();
  judge_loud_takes(heard, {take(-71.0, true, nullptr), take(-6.04, false, 11.0)});
  // The message rounds the peak to -6.0 while the details keep the measured -6.04.
  EXPECT_EQ(heard["midi_signal"], Json({{"status", "Passed"},
                                        {"message", "Instrument responded \u2014 peak -6.0 dBFS."},
                                        {"details", {{"peak_db", -6.04}}}}));
}

TEST(HardwarePreflightJudge, SoftestVelocityAndDecayTail) {
  struct Soft {
    double peak;
    bool silent;
    const char* status;
    std::string message;
  };
  // -60.0 itself still passes. -60.04 prints as the same number but warns, since the comparison
  // uses the unrounded peak. The last row shows that the silent flag alone is enough for the
  // warning, even at -20 dB.
  for (const auto& c : std::vector<Soft>{
           {-60.0, false, "Passed", "Softest velocity (40) reads -60.0 dBFS."},
           {-60.04, false, "Warning",
            "The softest planned velocity (40) came back at -60.0 dBFS \u2014 that layer will be near-silent."},
           {-20.0, true, "Warning",
            "The softest planned velocity (40) came back at -20.0 dBFS \u2014 that layer will be near-silent."},
       }) {
    Json checks = Json::object();
    judge_softest_take(checks, 40, take(c.peak, c.silent, nullptr));
    EXPECT_EQ(checks["low_velocity"]["status"], c.status) << c.peak;
    EXPECT_EQ(checks["low_velocity"]["message"], c.message);
    EXPECT_EQ(checks["low_velocity"]["details"], Json({{"velocity", 40}, {"peak_db", c.peak}}));
  }

  // The loudest tail of the loud takes against the first take's floor.
  Json at_limit = Json::object();
  // The loudest tail is -68 and the first floor -80, a distance of 12 dB, which still passes.
  // Measured against the second take's floor of -90 the distance would be 22 dB, so using the
  // wrong floor turns this case into a warning.
  judge_decay_tail(at_limit, {take(-6.0, false, 10.0, -80.0, -70.0), take(-6.0, false, 10.0, -90.0, -68.0)});
  EXPECT_EQ(at_limit["decay_tail"], Json({{"status", "Passed"},
                                          {"message", "Notes decay before the next one starts."},
                                          {"details", {{"tail_db", -68.0}}}}));
  Json ringing = Json::object();
  // Only the second tail moves, from -68.0 to -67.9. That makes the distance 12.1 dB and crosses
  // the limit.
  judge_decay_tail(ringing, {take(-6.0, false, 10.0, -80.0, -70.0), take(-6.0, false, 10.0, -90.0, -67.9)});
  EXPECT_EQ(ringing["decay_tail"]["status"], "Warning");
  EXPECT_EQ(ringing["decay_tail"]["message"],
            "The instrument is still ringing when the recording ends \u2014 raise Release, or the adaptive gap will "
            "slow the run down. (Hold or arpeggiator on?)");
  // Unlike the passed result, the warning also records the floor that the tail was compared with.
  EXPECT_EQ(ringing["decay_tail"]["details"], Json({{"tail_db", -67.9}, {"noise_floor_db", -80.0}}));
}

TEST(HardwarePreflightJudge, RunEstimate) {
  struct Case {
    Json cfg;
    std::int64_t jobs;
    const char* status;  // nullptr: no check
    std::string message;
    double minutes;
  };
  // With an empty configuration the defaults come to about 8.2 s a sample: 219 samples take 1795.8
  // s or 29.9 min, and 220 take 1804 s or 30.1 min. The long-run limit of 30 min lies between them
  // although both messages say 30. In the last row 10 samples of 3 s make 0.5 min, which the
  // message rounds to 0; its sustain time is text holding a number, which is accepted.
  const std::vector<Case> cases = {
      {Json::object(), 219, "Passed", "219 samples, about 30 min.", 29.9},
      {Json::object(), 220, "Warning",
       "220 samples, about 30 min. That is a long run \u2014 consider a larger Sample Every step.", 30.1},
      {Json::object(), 0, nullptr, "", 0},
      // 0.1 + 2.0 + 0.5 + 0.4 = 3 s a sample.
      {{{"pre_roll_ms", 100}, {"sustain_time", "2"}, {"release_time", 0.5}, {"note_gap_ms", 400}},
       10,
       "Passed",
       "10 samples, about 0 min.",
       0.5},
  };
  for (const auto& c : cases) {
    Json checks = Json::object();
    judge_run_estimate(checks, c.cfg, c.jobs);
    if (c.status == nullptr) {
      // With no jobs the key must be absent altogether. Reading it with the index operator would
      // insert a null entry, so presence is tested with contains.
      EXPECT_FALSE(checks.contains("config"));
      continue;
    }
    EXPECT_EQ(checks["config"]["status"], c.status) << c.jobs;
    EXPECT_EQ(checks["config"]["message"], c.message);
    EXPECT_EQ(checks["config"]["details"], Json({{"total_jobs", c.jobs}, {"estimated_minutes", c.minutes}}));
  }
  // A present value that is no number fails the step; it is not defaulted.
  Json checks = Json::object();
  // Five jobs are passed so that the estimate is really computed; with zero jobs no check is made.
  // A null differs from a missing key here: the missing key gets a default, the null throws.
  EXPECT_THROW(judge_run_estimate(checks, {{"release_time", nullptr}}, 5), qm::Error);
  EXPECT_THROW(judge_run_estimate(checks, {{"note_gap_ms", "soon"}}, 5), qm::Error);
}

TEST(HardwarePreflightJudge, ChecksKeepTheirPlaceAndDecideTheVerdict) {
  Json checks = Json::object();
  set_check(checks, "low_velocity", _check("Passed", "a"));
  set_check(checks, "midi_signal", _check("Passed", "b"));
  set_check(checks, "levels", _check("Passed", "c"));
  EXPECT_EQ(preflight_verdict(checks), "Ready to Sample");
  // Setting a check again replaces its value but keeps its first position, so low_velocity stays
  // ahead of the two set after it.
  set_check(checks, "low_velocity", _check("Warning", "again"));
  EXPECT_EQ(keys_of(checks), (std::vector<std::string>{"low_velocity", "midi_signal", "levels"}));
  // A check made without details holds an empty object rather than null, so readers can index the
  // field without testing it first.
  EXPECT_EQ(checks["low_velocity"], Json({{"status", "Warning"}, {"message", "again"}, {"details", Json::object()}}));
  EXPECT_EQ(preflight_verdict(checks), "Ready with Warnings");
  // The earlier warning is still in place, so this shows that one failure outranks it. With no
  // checks at all the verdict is the good one.
  set_check(checks, "midi_signal", _check("Failed", "x"));
  EXPECT_EQ(preflight_verdict(checks), "Not Ready");
  EXPECT_EQ(preflight_verdict(Json::object()), "Ready to Sample");
}

class HardwarePreflightOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run in parallel, and tests within
    // one process, out of each other's folders.
    root_ = fs::temp_directory_path() / ("qm-preflight-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder left by an aborted run may already exist under this name
    // and would spoil the directory counts below.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file still exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

TEST_F(HardwarePreflightOutput, WritableFolderGetsSamplesAndNoProbeLeft) {
  // Neither of the two levels exists yet, so the check has to create the parents as well.
  const fs::path folder = root_ / "new" / "project";
  Json checks = Json::object();
  check_output_folder(checks, folder.string());
  EXPECT_EQ(checks["output"], Json({{"status", "Passed"},
                                    {"message", "Output folder is writable: " + folder.string()},
                                    {"details", Json::object()}}));
  EXPECT_TRUE(fs::is_directory(folder / "Samples"));
  // Exactly one entry remains, and the line above shows that it is Samples; the probe file must
  // therefore have been removed again.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(HardwarePreflightOutput, PlantedProbeNamesAreLeftAlone) {
  // A link under the probe's name must not lead the probe to truncate or
  // delete what it points to; a file of that name is not the probe's either.
  const fs::path target = root_ / "precious.txt";
  { std::ofstream(target) << "keep me"; }
  fs::create_directories(root_ / "linked");
  fs::create_symlink(target, root_ / "linked" / ".hardware_write_test");
  fs::create_directories(root_ / "plain");
  { std::ofstream(root_ / "plain" / ".hardware_write_test") << "theirs"; }
  for (const char* name : {"linked", "plain"}) {
    Json checks = Json::object();
    check_output_folder(checks, (root_ / name).string());
    EXPECT_EQ(checks["output"]["status"], "Passed") << name << checks.dump();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root_ / name)) left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".hardware_write_test", "Samples"})) << name;
  }
  EXPECT_EQ(read(target), "keep me");
  // The target's content alone would not reveal that the link had been deleted or replaced by a
  // regular file, so the link itself is checked too.
  EXPECT_TRUE(fs::is_symlink(root_ / "linked" / ".hardware_write_test"));
  EXPECT_EQ(read(root_ / "plain" / ".hardware_write_test"), "theirs");
}

TEST_F(HardwarePreflightOutput, FailuresAndNoFolder) {
  // A regular file stands where the folder should be. Error number 20 means "not a directory" on
  // Linux and macOS, and only the start of the message is compared because the text after it comes
  // from the system.
  const fs::path file = root_ / "a-file";
  { std::ofstream(file) << "x"; }
  Json checks = Json::object();
  check_output_folder(checks, file.string());
  EXPECT_EQ(checks["output"]["status"], "Failed");
  EXPECT_EQ(checks["output"]["message"].get<std::string>().rfind("Cannot write to the output folder: [Errno 20] ", 0),
            0u)
      << checks.dump();
  Json typed = Json::object();
  // A folder value of the wrong type ends as a failed check, not as an exception out of the
  // function.
  check_output_folder(typed, 42);
  EXPECT_EQ(typed["output"]["status"], "Failed");

  // Null, empty text and false all mean that no folder was given. No entry is written then, so the
  // verdict is not influenced.
  for (const Json& none : {Json(nullptr), Json(""), Json(false)}) {
    Json untouched = Json::object();
    check_output_folder(untouched, none);
    EXPECT_TRUE(untouched.empty()) << none.dump();
  }
}

TEST(HardwarePreflightMode, PlanValuesThatAreNoWholeNumbersEscapeBeforeAnyDevice) {
  // One row has a velocity that is text, one a job count that is text, and one a velocity value
  // that is not a list. In each case the error must leave mode_preflight as an exception instead
  // of being turned into a failed check.
  for (const Json& cfg :
       {Json({{"velocities", {100, "loud"}}}), Json({{"total_jobs", "many"}}), Json({{"velocities", 7}})}) {
    EXPECT_THROW(mode_preflight(cfg), qm::Error) << cfg.dump();
  }
}

}  // namespace
}  // namespace qm::sampling
