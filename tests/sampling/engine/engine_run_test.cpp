// Runs on a scripted instrument: the MIDI each job sends, the cuts of a take,
// failures, cancellation and the project files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "engine_support.hpp"
#include "spoiled_takes.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"

namespace qm::sampling {
namespace {

using test::ScratchDir;
using test::ScriptedInstrument;
using test::short_run;
using test::RenderCall;
using Type = MidiMessage::Type;

bool has(const RenderCall& call, Type type, int channel, int number) {
  for (const auto& m : call.messages) {
    const int n = type == Type::ControlChange ? m.control : type == Type::ProgramChange ? m.program : m.note;
    if (m.type == type && m.channel == channel && n == number) return true;
  }
  return false;
}

// At the default level a run writes its start, its summary and its
// warnings: how many takes it has changes nothing in its log (a take used to
// write three lines, its performance lines naming another product's engine).
// The debug level has the lines of each take.
TEST(SamplePluginRun, TheDefaultLogDoesNotGrowWithTheTakes) {
  const auto log_of = [](int end_note, std::size_t velocities, bool debug) {
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.end_note = end_note;
    p.step_size = 1;
    p.velocities.assign(velocities, 100);
    for (std::size_t v = 0; v < velocities; ++v) p.velocities[v] = static_cast<std::int64_t>(40 + 40 * v);
    set_log_detail(debug);
    testing::internal::CaptureStderr();
    const auto result = sample_plugin(p);
    const std::string err = testing::internal::GetCapturedStderr();
    set_log_detail(false);
    return err;
  };
  const std::string one = log_of(60, 1, false), many = log_of(80, 3, false);
  EXPECT_EQ(test::lines_of(one).size(), test::lines_of(many).size()) << one << "----\n" << many;
  EXPECT_EQ(many.find("KONTAKT"), std::string::npos) << many;
  EXPECT_EQ(many.find("[SAMPLING JOB] rendering"), std::string::npos) << many;
  EXPECT_NE(many.find("[SAMPLING WORKER] total jobs: 63"), std::string::npos) << many;
  const std::string detailed = log_of(80, 3, true);
  const auto takes = test::lines_of(detailed);
  EXPECT_EQ(std::count(takes.begin(), takes.end(), "[SAMPLING JOB] rendering..."), 63);
}

// A shard's share of a sharded run says its start at the debug level only:
// the run says it once, and a run of many shard groups would otherwise write
// four lines a group.
TEST(SamplePluginRun, AShareOfARunSaysItsStartAtTheDebugLevelOnly) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.share_of_run = true;
    set_log_detail(debug);
    testing::internal::CaptureStderr();
    (void)sample_plugin(p);
    const std::string err = testing::internal::GetCapturedStderr();
    set_log_detail(false);
    for (const char* line : {"[SAMPLING WORKER] started", "[SAMPLING WORKER] plugin path: ",
                             "[SAMPLING WORKER] output dir: ", "[SAMPLING WORKER] total jobs: "})
      EXPECT_EQ(err.find(line) != std::string::npos, debug) << line << "\n" << err;
  }
}

TEST(SamplePluginRun, MidiSequenceOfTwoJobs) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  p.end_note = 72;
  p.preserve_plugin_state = false;
  // As a payload gives them: the hold notes are read into 62 and 64.
  p.midi = MidiPerformanceSettings::from_payload(Json{{"keyswitch_note", 24},
                                                      {"keyswitch_hold_notes", Json::array({64, 62, 130, -1, 64})},
                                                      {"midi_channel", 3},
                                                      {"articulation_cc", 1},  // without a value: no controller
                                                      {"articulation_program", 5},
                                                      {"pre_roll_ms", nullptr}});
  p.auto_tail_detect = false;
  testing::internal::CaptureStderr();
  const auto result = sample_plugin(p);
  testing::internal::GetCapturedStderr();

  const auto& calls = synth.calls;
  const auto first_note = synth.note_on_calls(60);
  ASSERT_EQ(first_note.size(), 2u);
  // Before the first job its note is played once, unheard: at velocity 1,
  // ended 10 ms in, then the panic and one reset with a reset render, as
  // before every later job (a new instance of some synths plays its first
  // note late).
  const std::size_t unheard = first_note[0];
  ASSERT_EQ(calls[unheard].messages.size(), 2u);
  EXPECT_EQ(calls[unheard].messages[0].velocity, 1);
  EXPECT_TRUE(has(calls[unheard], Type::NoteOff, 0, 60));
  EXPECT_DOUBLE_EQ(calls[unheard].messages[1].time, 0.01);
  EXPECT_TRUE(has(calls[unheard + 1], Type::ControlChange, 0, 120));
  EXPECT_TRUE(has(calls[unheard + 1], Type::ControlChange, 0, 123));
  EXPECT_TRUE(calls[unheard + 2].reset);
  const std::size_t s1 = first_note[1];
  // Pre-roll (keyswitch and program on the channel, 0.2 s), keyswitch release, then the sustain.
  const RenderCall& preroll = calls[s1 - 2];
  EXPECT_TRUE(has(preroll, Type::NoteOn, 3, 24));
  EXPECT_TRUE(has(preroll, Type::ProgramChange, 3, 5));
  EXPECT_EQ(preroll.messages.size(), 2u);
  EXPECT_DOUBLE_EQ(preroll.duration, 0.2);
  EXPECT_TRUE(has(calls[s1 - 1], Type::NoteOff, 3, 24));
  const RenderCall& sustain = calls[s1];
  ASSERT_EQ(sustain.messages.size(), 3u);
  EXPECT_TRUE(has(sustain, Type::NoteOn, 3, 62));
  EXPECT_EQ(sustain.messages[0].note, 62);  // hold notes ascending, out-of-range dropped
  EXPECT_EQ(sustain.messages[1].note, 64);
  EXPECT_EQ(sustain.messages[2].channel, 0);  // the sampled note always on channel 0
  EXPECT_DOUBLE_EQ(sustain.messages[2].time, 0.2);
  EXPECT_DOUBLE_EQ(sustain.duration, 0.4);
  EXPECT_TRUE(has(calls[s1 + 1], Type::NoteOff, 0, 60));  // release
  EXPECT_DOUBLE_EQ(calls[s1 + 1].duration, 0.1);
  EXPECT_TRUE(has(calls[s1 + 2], Type::NoteOff, 3, 62));  // hold release
  // No panic before the unheard note.
  for (std::size_t i = 0; i < unheard; ++i) EXPECT_FALSE(has(calls[i], Type::ControlChange, 0, 120));
  // The second job: panic on channel 0, one reset with a reset render, then its own pre-roll.
  const std::size_t s2 = synth.note_on_calls(72).at(0);
  std::size_t panic = 0;
  for (std::size_t i = s1; i < s2; ++i)
    if (has(calls[i], Type::ControlChange, 0, 120) && has(calls[i], Type::ControlChange, 0, 123)) panic = i;
  ASSERT_GT(panic, s1);
  EXPECT_DOUBLE_EQ(calls[panic].duration, 0.03);
  EXPECT_TRUE(calls[panic + 1].reset);
  EXPECT_DOUBLE_EQ(calls[panic + 1].duration, 0.05);
  EXPECT_EQ(synth.resets, 2);

  // The lead is cut: the sustain portion starts at the note-on and ends at the note-off.
  ASSERT_EQ(result.regions.size(), 4u);
  const auto [on, rate] = model::load_audio_as_channel_first(result.regions[0]["absolute_path"].get<std::string>());
  EXPECT_EQ(on.frames(), 1600u);
  EXPECT_GT(std::fabs(on.at(0, 10)), 0.0f);
  const auto [rel, rate2] = model::load_audio_as_channel_first(result.regions[1]["absolute_path"].get<std::string>());
  EXPECT_EQ(rel.frames(), 800u);
}

// The latency cut from the head delays the note-off as much as the note:
// the held take keeps its whole sustain and the release take loses what
// the cut took (this instrument reports a latency its output lacks).
TEST(SamplePluginRun, LatencyCutAndNoteOffSplit) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  p.plugin_latency_samples = 256;
  p.auto_tail_detect = false;
  const auto result = sample_plugin(p);
  ASSERT_EQ(result.regions.size(), 2u);
  const auto [on, r1] = model::load_audio_as_channel_first(result.regions[0]["absolute_path"].get<std::string>());
  const auto [rel, r2] = model::load_audio_as_channel_first(result.regions[1]["absolute_path"].get<std::string>());
  EXPECT_EQ(on.frames(), 1600u);
  EXPECT_EQ(rel.frames(), 800u - 256u);
  EXPECT_EQ(result.regions[0]["id"], "region_1_on");
  EXPECT_EQ(result.regions[1]["id"], "region_1_rel");
}

TEST(SamplePluginRun, TailDetectionStopsAtFirstSilentBlock) {
  ScratchDir dir;
  ScriptedInstrument synth;  // stops at once on note-off
  auto p = short_run(dir.path(), &synth);
  p.release_time = 3.0;
  const auto result = sample_plugin(p);
  ASSERT_EQ(result.regions.size(), 2u);
  const auto [rel, rate] = model::load_audio_as_channel_first(result.regions[1]["absolute_path"].get<std::string>());
  EXPECT_EQ(rel.frames(), 4000u);  // one 0.5 s block
}

TEST(SamplePluginRun, DcOffsetRemovedAndGainApplied) {
  ScratchDir dir;
  ScriptedInstrument synth;
  synth.dc = 0.01f;
  auto p = short_run(dir.path(), &synth);
  p.add_release = false;
  p.input_gain_db = 6.0;
  p.channels = "Mono";
  p.bit_depth = "32float";
  const auto result = sample_plugin(p);
  const auto [on, rate] = model::load_audio_as_channel_first(result.regions[0]["absolute_path"].get<std::string>());
  ASSERT_EQ(on.channels(), 1u);
  double mean = 0.0, peak = 0.0;
  for (std::size_t f = 0; f < 800; ++f) {
    mean += on.at(0, f);
    peak = std::max(peak, std::fabs(static_cast<double>(on.at(0, f))));
  }
  EXPECT_NEAR(mean / 800.0, 0.0, 2e-3);
  // 0.5 * 100/127 * 10^(6/20), the offset scaled too and then removed.
  EXPECT_NEAR(peak, 0.5 * 100.0 / 127.0 * std::pow(10.0, 0.3), 0.01);
  EXPECT_EQ(result.regions[0]["bitDepth"], "32float");
  EXPECT_EQ(result.regions[0]["channels"], 1);
}

// MIDI keys read where the payload enters that do not convert fail where
// the run uses them: an articulation value fails each job that sends it, a
// channel the run's set-up before any render.
TEST(SamplePluginRun, MidiKeysThatDoNotConvertFailWhereTheRunUsesThem) {
  {
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.end_note = 72;
    p.midi = MidiPerformanceSettings::from_payload(Json{{"keyswitch_note", "C1"}});
    std::vector<Json> failed;
    p.failed_jobs_out = &failed;
    testing::internal::CaptureStderr();
    EXPECT_THROW(sample_plugin(p), RuntimeError);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed.size(), 2u);
    for (const Json& f : failed) EXPECT_NE(f["error"].get<std::string>().find("C1"), std::string::npos) << f.dump();
  }
  {
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.midi = MidiPerformanceSettings::from_payload(Json{{"midi_channel", "ten"}});
    std::vector<Json> failed;
    p.failed_jobs_out = &failed;
    testing::internal::CaptureStderr();
    try {
      (void)sample_plugin(p);
      ADD_FAILURE() << "a channel that does not convert must fail the run";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("ten"), std::string::npos) << e.what();
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(synth.calls.empty());
  }
}

TEST(SamplePluginRun, FailedJobRecordedAndRunGoesOn) {
  ScratchDir dir;
  ScriptedInstrument synth;
  synth.fail_note = 72;
  auto p = short_run(dir.path(), &synth);
  p.end_note = 84;
  std::vector<Json> failed;
  p.failed_jobs_out = &failed;
  std::vector<std::string> perf;
  std::mutex perf_mutex;
  // The writer threads log too.
  p.perf_callback = [&](const std::string& m) {
    std::lock_guard lock(perf_mutex);
    perf.push_back(m);
  };
  testing::internal::CaptureStderr();
  const auto result = sample_plugin(p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].dump(), R"({"note":72,"velocity":100,"label":"C5","error":"scripted render failure"})");
  EXPECT_EQ(result.regions.size(), 4u);
  EXPECT_NE(err.find("[SAMPLING JOB ERROR] note: 72 velocity: 100 failed:"), std::string::npos);
  EXPECT_NE(err.find("[SAMPLING] batch finished with 1 failed job(s): C5 (scripted render failure)"),
            std::string::npos);
  EXPECT_NE(std::find(perf.begin(), perf.end(), "timeout/retry reason note=C5 render/write exception; retrying once"),
            perf.end());
  EXPECT_NE(std::find(perf.begin(), perf.end(), "job failed note=C5 error=scripted render failure"), perf.end());
  // The job's render and the recovery render, each tried twice by the guarded render call.
  EXPECT_EQ(synth.note_on_calls(72).size(), 4u);
  // Nothing was claimed for the failed job.
  for (const auto& e : fs::directory_iterator(dir.path() / "Samples"))
    EXPECT_EQ(e.path().filename().string().find("C5"), std::string::npos);
}

TEST(SamplePluginRun, EveryJobFailedFailsTheRun) {
  ScratchDir dir;
  ScriptedInstrument synth;
  synth.fail_note = 60;
  auto p = short_run(dir.path(), &synth);
  std::vector<Json> failed;
  p.failed_jobs_out = &failed;
  testing::internal::CaptureStderr();
  try {
    (void)sample_plugin(p);
    ADD_FAILURE() << "the run should fail";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "All 1 sampling jobs failed. First error: scripted render failure");
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "Test.sfz"));
  EXPECT_FALSE(fs::exists(dir.path() / "autosampler.json"));
}

TEST(SamplePluginRun, WriteFailureRecordedWithItsNoteAndVelocity) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  // A precomputed job without its key range writes its file but cannot build a region.
  p.precomputed_jobs = std::vector<Json>({Json{{"note", 60},
                                               {"velocity", 100},
                                               {"rr", 1},
                                               {"hi_key", 60},
                                               {"root_key", 60},
                                               {"lo_vel", 0},
                                               {"hi_vel", 127},
                                               {"capture_velocity", 100},
                                               {"output_filename", "x.wav"},
                                               {"rr_count", 1},
                                               {"group", "g"}},
                                          Json{{"note", 62},
                                               {"velocity", 90},
                                               {"rr", 1},
                                               {"lo_key", 61},
                                               {"hi_key", 62},
                                               {"root_key", 62},
                                               {"lo_vel", 0},
                                               {"hi_vel", 127},
                                               {"capture_velocity", 90},
                                               {"output_filename", "y.wav"},
                                               {"rr_count", 1},
                                               {"group", "g"}}});
  std::vector<Json> failed;
  p.failed_jobs_out = &failed;
  testing::internal::CaptureStderr();
  const auto result = sample_plugin(p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(failed.size(), 1u);  // the first job's sustain, its release gone with it
  EXPECT_EQ(failed[0]["note"], 60);
  EXPECT_EQ(failed[0]["velocity"], 100);
  EXPECT_EQ(failed[0]["label"], "C4");
  EXPECT_EQ(failed[0]["error"], "'lo_key'");
  EXPECT_NE(err.find("[SAMPLING WRITE ERROR] C4 failed: 'lo_key'"), std::string::npos);
  ASSERT_EQ(result.regions.size(), 2u);
  EXPECT_EQ(result.regions[0]["fileName"], "y.wav");
}

// A one-take job of `note` at velocity 100 written as `filename`.
Json job_named(int note, const std::string& filename) {
  return Json{
      {"note", note},     {"velocity", 100}, {"rr", 1},       {"lo_key", note},          {"hi_key", note},
      {"root_key", note}, {"lo_vel", 0},     {"hi_vel", 127}, {"capture_velocity", 100}, {"output_filename", filename},
      {"rr_count", 1},    {"group", "g"}};
}

// The writer threads claim the names, yet takes that share a base name are
// numbered in job order, each file holding its own job's take, whether the
// names are claimed on disk or, in a folder of the run's own, without claims.
TEST(SamplePluginRun, TakesSharingANameAreNumberedInJobOrder) {
  for (const bool private_output : {false, true}) {
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.private_output = private_output;
    std::vector<Json> jobs;
    for (int i = 0; i < 8; ++i) jobs.push_back(job_named(48 + i, "x.wav"));
    p.precomputed_jobs = jobs;
    testing::internal::CaptureStderr();
    const auto result = sample_plugin(p);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.regions.size(), 16u) << private_output;
    for (std::size_t i = 0; i < result.regions.size(); ++i) {
      const Json& region = result.regions[i];
      const std::size_t job = i / 2;
      const std::string tag = job == 0 ? "" : "_" + std::to_string(job + 1);
      EXPECT_EQ(region["fileName"], "x" + tag + (i % 2 == 0 ? "" : "_rel") + ".wav") << private_output << " " << i;
      EXPECT_EQ(region["pitch_keycenter"], 48 + static_cast<int>(job)) << private_output << " " << i;
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "Samples")) {
      ++files;
      EXPECT_TRUE(e.path().extension() == ".wav" && fs::file_size(e.path()) > 0) << e.path();
    }
    EXPECT_EQ(files, 16u) << private_output;
  }
}

// A take that fails before its file is written gives its name back, so a
// later take of the same base name gets the number a claim on disk gives it,
// whether the run claims on disk or in a folder of its own. The failure
// comes from the progress report the writers make just before writing; the
// takes between let it finish before the last take claims.
TEST(SamplePluginRun, NameOfATakeThatFailedBeforeItsFileIsFreeAgain) {
  for (const bool private_output : {false, true}) {
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.private_output = private_output;
    p.add_release = false;
    std::vector<Json> jobs;
    const std::vector<std::string> names = {"x.wav", "x.wav", "a.wav", "b.wav", "c.wav", "x.wav"};
    for (std::size_t i = 0; i < names.size(); ++i) jobs.push_back(job_named(48 + static_cast<int>(i), names[i]));
    p.precomputed_jobs = jobs;
    p.progress_callback = [](std::int64_t current, std::int64_t, const std::string& note_name, std::int64_t, double) {
      if (current == 1 && note_name != "Complete") throw RuntimeError("scripted write failure");
    };
    std::vector<Json> failed;
    p.failed_jobs_out = &failed;
    testing::internal::CaptureStderr();
    const auto result = sample_plugin(p);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.size(), 1u) << private_output;
    std::vector<std::string> files;
    for (const Json& region : result.regions) files.push_back(region["fileName"].get<std::string>());
    EXPECT_EQ(files, (std::vector<std::string>{"x.wav", "a.wav", "b.wav", "c.wav", "x_2.wav"})) << private_output;
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(dir.path() / "Samples")) on_disk.insert(e.path().filename().string());
    EXPECT_EQ(on_disk, (std::set<std::string>{"a.wav", "b.wav", "c.wav", "x.wav", "x_2.wav"})) << private_output;
  }
}

// A take that fails after its file was written (its region cannot be made:
// the job lacks its key range) leaves no file under any name, and its names
// are free again: a later take of the same base name gets them and its own
// audio in them, whether the run claims on disk or in a folder of its own.
// The takes between let the failed one end before the last one claims.
TEST(SamplePluginRun, ATakeThatFailedAfterItsFileWasWrittenLeavesNoFileAndFreesItsName) {
  for (const bool private_output : {false, true}) {
    SCOPED_TRACE(private_output);
    ScratchDir dir;
    ScriptedInstrument synth;
    auto p = short_run(dir.path(), &synth);
    p.private_output = private_output;
    const std::vector<std::string> names = {"x.wav", "x.wav", "a.wav", "b.wav", "c.wav", "x.wav"};
    std::vector<Json> jobs;
    for (std::size_t i = 0; i < names.size(); ++i) jobs.push_back(job_named(48 + static_cast<int>(i), names[i]));
    jobs[1].erase("lo_key");
    p.precomputed_jobs = jobs;
    std::vector<Json> failed;
    p.failed_jobs_out = &failed;
    testing::internal::CaptureStderr();
    const auto result = sample_plugin(p);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.size(), 1u);  // its sustain, its release gone with it
    std::vector<std::string> files;
    for (const Json& region : result.regions) files.push_back(region["fileName"].get<std::string>());
    EXPECT_EQ(files, (std::vector<std::string>{"x.wav", "x_rel.wav", "a.wav", "a_rel.wav", "b.wav", "b_rel.wav",
                                               "c.wav", "c_rel.wav", "x_2.wav", "x_2_rel.wav"}));
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(dir.path() / "Samples")) on_disk.insert(e.path().filename().string());
    EXPECT_EQ(on_disk, std::set<std::string>(files.begin(), files.end()));
    // The last job's take is under the names it was given, not the failed one's.
    for (const char* name : {"x_2.wav", "x_2_rel.wav"}) {
      const auto smpl = model::read_wav_sampler_metadata(dir.path() / "Samples" / name);
      ASSERT_TRUE(smpl.has_value()) << name;
      EXPECT_EQ((*smpl)["pitch_keycenter"], 53) << name;
    }
  }
}

TEST(SamplePluginRun, CancelBeforeSecondJobKeepsWhatItHas) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  p.end_note = 84;
  int asked = 0;
  p.should_cancel = [&asked] { return ++asked > 1; };
  std::vector<std::string> labels;
  std::mutex m;
  p.progress_callback = [&](std::int64_t current, std::int64_t total, const std::string& label, std::int64_t velocity,
                            double peak) {
    std::lock_guard lock(m);
    labels.push_back(std::to_string(current) + "/" + std::to_string(total) + " " + label + " " +
                     std::to_string(velocity) + (peak == 0.0 ? " 0" : ""));
  };
  const auto result = sample_plugin(p);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(result.regions.size(), 2u);
  EXPECT_EQ(labels, (std::vector<std::string>{"0/3 C4 100", "3/3 Complete 0 0"}));
  EXPECT_TRUE(fs::exists(dir.path() / "Test.sfz"));
}

TEST(SamplePluginRun, ProjectNamesThatLeaveTheFolderAreRefused) {
  ScratchDir dir;
  ScriptedInstrument synth;
  for (const char* name : {"../evil", "a/b", "a\\b", "..", "x\ny", "tab\there", "nul\x01"}) {
    auto p = short_run(dir.path() / "out", &synth);
    p.project_name = name;
    EXPECT_THROW(sample_plugin(p), ValueError) << name;
  }
  EXPECT_TRUE(synth.calls.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(SamplePluginRun, ProjectFilesFormsAndNonAsciiName) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  p.project_name = "Fl\u00fcgel";
  p.mode = "custom";
  p.sampling_plan = Json::array({Json{{"root_key", 60}, {"id", "z1"}, {"velocity", 100}},
                                 Json{{"root_key", 48}, {"id", "z2"}, {"velocity", 100}}});
  p.kontakt_loop_capture = Json{{"enabled", true}, {"record_sustain_s", 0.3}};
  p.sustain_time = 0.2;
  set_log_detail(true);  // the "received" line is a detail
  testing::internal::CaptureStderr();
  const auto result = sample_plugin(p);
  const std::string err = testing::internal::GetCapturedStderr();
  set_log_detail(false);
  EXPECT_NE(err.find("[KONTAKT LOOP CAPTURE] received enabled=True"), std::string::npos);
  EXPECT_NE(err.find("[KONTAKT LOOP CAPTURE] record sustain=0.3"), std::string::npos);
  const std::string json_text = test::slurp(dir.path() / "autosampler.json");
  EXPECT_NE(json_text.find("\"project_name\": \"Fl\\u00fcgel\""), std::string::npos);
  EXPECT_NE(json_text.back(), '\n');
  const Json sidecar = parse_json(json_text);
  std::vector<std::string> config_keys;
  for (const auto& [k, v] : sidecar["config"].items()) config_keys.push_back(k);
  EXPECT_EQ(config_keys,
            (std::vector<std::string>{"mode", "sustainSeconds", "releaseSeconds", "autoLoopMode", "autoLoopStartPct",
                                      "autoLoopEndPct", "loopCrossfadePct", "oneShot", "inputGainDb", "sampleRate",
                                      "bitDepth", "channels", "trimSilence", "trimThresholdDb", "rangeStart",
                                      "rangeEnd", "sampleEvery", "velocities", "roundRobin"}));
  EXPECT_EQ(sidecar["config"]["sustainSeconds"], 0.3);
  for (const char* k : {"rangeStart", "rangeEnd", "sampleEvery", "velocities", "roundRobin"})
    EXPECT_TRUE(sidecar["config"][k].is_null()) << k;
  // Collection order in the sidecar (60 then 48), key order in the SFZ (48 then 60).
  EXPECT_EQ(sidecar["regions"][0]["pitch_keycenter"], 60);
  EXPECT_EQ(sidecar["regions"][2]["pitch_keycenter"], 48);
  EXPECT_EQ(sidecar["regions"][0]["sampling_zone_id"], "z1");
  EXPECT_EQ(sidecar["regions"][0]["id"], "z1_on");
  // The loop search service is not part of this process: the capture asks for review.
  EXPECT_EQ(sidecar["regions"][0]["loopStatus"], "needs_review");
  EXPECT_EQ(sidecar["regions"][0]["loopEnabled"], false);
  const std::string sfz = test::slurp(dir.path() / "Fl\u00fcgel.sfz");
  EXPECT_NE(sfz.find("// SFZ Instrument: Fl\u00fcgel\n"), std::string::npos);
  EXPECT_LT(sfz.find("pitch_keycenter=48"), sfz.find("pitch_keycenter=60"));
  EXPECT_EQ(result.value(), Json((dir.path() / "Fl\u00fcgel.sfz").string()));
}

TEST(SamplePluginRun, NoProjectFilesAndRegionsAsResult) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  p.write_project_files = false;
  p.return_regions = true;
  const auto result = sample_plugin(p);
  EXPECT_FALSE(fs::exists(dir.path() / "Test.sfz"));
  EXPECT_FALSE(fs::exists(dir.path() / "autosampler.json"));
  EXPECT_EQ(result.value().size(), 2u);
  EXPECT_EQ(result.value()[0]["layerName"], "note_on");
  EXPECT_EQ(result.sfz_path, (dir.path() / "Test.sfz").string());
}

TEST(SamplePluginRun, EmptyPlanWritesHeaderOnly) {
  ScratchDir dir;
  ScriptedInstrument synth;
  auto p = short_run(dir.path(), &synth);
  p.round_robins = 0;
  const auto result = sample_plugin(p);
  EXPECT_TRUE(result.regions.empty());
  const std::string sfz = test::slurp(dir.path() / "Test.sfz");
  EXPECT_EQ(test::lines_of(sfz).size(), 8u);
  EXPECT_EQ(sfz.back(), '\n');
  EXPECT_EQ(parse_json(test::slurp(dir.path() / "autosampler.json"))["regions"], Json::array());
}

class AmbientInstrument : public ScriptedInstrument, public AmbienceSource {
 public:
  std::optional<AudioBuffer<float>> take_ambience() override {
    AudioBuffer<float> amb(2, 4000, 0.0f);
    for (std::size_t f = 0; f < 2000; ++f) amb.at(0, f) = amb.at(1, f) = 0.1f * std::sin(0.05 * static_cast<double>(f));
    return amb;
  }
};

TEST(SamplePluginRun, AmbienceTakeWrittenBesideTheDryTake) {
  ScratchDir dir;
  AmbientInstrument synth;
  auto p = short_run(dir.path(), &synth);
  std::vector<Json> ambience;
  p.ambience_files_out = &ambience;
  // Profiles are kept per instance address, and an earlier test's instrument
  // may have lived at this one's.
  const std::int64_t written_before = plugin_profile(synth).samples_written_total.load();
  const auto result = sample_plugin(p);
  ASSERT_EQ(ambience.size(), 1u);
  EXPECT_EQ(ambience[0]["ambience"], (dir.path() / "Samples" / "Test_C4_v-100_A.wav").string());
  EXPECT_EQ(ambience[0]["dry"], (dir.path() / "Samples" / "Test_C4_v-100.wav").string());
  EXPECT_TRUE(fs::exists(ambience[0]["ambience"].get<std::string>()));
  EXPECT_GT(ambience[0]["peak"].get<double>(), 0.05);
  EXPECT_EQ(result.regions.size(), 2u);
  EXPECT_EQ(plugin_profile(synth).samples_written_total.load() - written_before, 2);  // ambience not counted
}

// An ambience take holding a sample that is no number fails its job by name
// before the dry take is written, and leaves neither file; one holding full
// scale as DC is written and named on its record.
TEST(SamplePluginRun, AmbienceTakeThatIsNoNumberFailsItsJobAndDcIsNamed) {
  class SpoiledAmbience : public AmbientInstrument {
   public:
    std::function<void(AudioBuffer<float>&)> spoil;
    std::optional<AudioBuffer<float>> take_ambience() override {
      auto amb = AmbientInstrument::take_ambience();
      spoil(*amb);
      return amb;
    }
  };
  for (const test::SpoiledTake& c : test::spoiled_takes()) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    SpoiledAmbience synth;
    synth.spoil = c.spoil;
    auto p = short_run(dir.path(), &synth);
    std::vector<Json> ambience;
    p.ambience_files_out = &ambience;
    const std::string name = "Test_C4_v-100_A.wav";
    std::vector<Json> failures;
    p.failed_jobs_out = &failures;
    if (const auto refusal = c.refusal_for(name)) {
      // The run's one job failed: the run fails, naming it.
      EXPECT_THROW((void)sample_plugin(p), Error);
      ASSERT_EQ(failures.size(), 1u);
      // The offset removal of the ambience spreads what is no number over
      // it: the count is the take's, the wording the writers'.
      const std::string error = failures[0].value("error", "");
      EXPECT_EQ(error.rfind(name + ": ", 0), 0u) << error;
      EXPECT_TRUE(error.ends_with(" sample(s) are not numbers (NaN or infinity); nothing was written")) << error;
      EXPECT_TRUE(ambience.empty());
      EXPECT_FALSE(fs::exists(dir.path() / "Samples" / name));
      EXPECT_FALSE(fs::exists(dir.path() / "Samples" / "Test_C4_v-100.wav"));
      continue;
    }
    (void)sample_plugin(p);
    ASSERT_EQ(ambience.size(), 1u);
    if (const auto warning = c.warning_for(name))
      EXPECT_EQ(ambience[0].value("warnings", Json()), Json::array({*warning})) << ambience[0].dump();
    else EXPECT_FALSE(ambience[0].contains("warnings")) << ambience[0].dump();
  }
}

// A run's record hears of each take once its file is whole and before it
// has its name, so a kill never leaves a named take the record lacks; and of
// a job's ambience take before any part of its dry take, so a dry take
// recorded without one had none.
TEST(SamplePluginRun, TakesAreReportedWholeBeforeTheirNamesAndAmbienceFirst) {
  ScratchDir dir;
  AmbientInstrument synth;
  auto p = short_run(dir.path(), &synth);
  std::mutex mu;
  std::vector<std::string> told;
  auto tell = [&](const std::string& what, const fs::path& file) {
    fs::path part = file;
    part += ".part";
    const bool whole = fs::exists(part) && fs::file_size(part) > 0;
    const bool named = fs::exists(file) && fs::file_size(file) > 0;
    std::lock_guard lock(mu);
    told.push_back(what + " " + file.filename().string() + (whole ? "" : " (not whole)") + (named ? " (named)" : ""));
  };
  p.on_ambience_written = [&](const Json& entry) { tell("ambience", entry["ambience"].get<std::string>()); };
  p.on_take_complete = [&](const Json& region) { tell("take", region["absolute_path"].get<std::string>()); };
  (void)sample_plugin(p);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], "ambience Test_C4_v-100_A.wav");
  EXPECT_EQ(std::set<std::string>(told.begin() + 1, told.end()),
            (std::set<std::string>{"take Test_C4_v-100.wav", "take Test_C4_v-100_rel.wav"}));
}

// An instrument whose renders that play `note` come out spoiled by `spoil`
// in the middle of the note's sustain.
class SustainSpoiler : public ScriptedInstrument {
 public:
  int note = 60;
  std::function<void(AudioBuffer<float>&)> spoil;
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    RenderResult rendered = ScriptedInstrument::render(messages, options);
    const bool plays = std::any_of(messages.begin(), messages.end(), [this](const MidiMessage& m) {
      return m.type == Type::NoteOn && m.note == note && m.channel == 0;
    });
    if (!rendered || !plays || !spoil) return rendered;
    RenderedArray& out = *rendered;
    const std::size_t ch = out.shape[0], frames = out.shape[1], at = 600;
    if (frames < at + 200) return rendered;
    AudioBuffer<float> part(ch, 200);
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t f = 0; f < 200; ++f) part.at(c, f) = out.data[c * frames + at + f];
    spoil(part);
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t f = 0; f < 200; ++f) out.data[c * frames + at + f] = part.at(c, f);
    return rendered;
  }
};

// A note whose sustain take is refused takes its release take with it: the
// note is one failure (with its note and velocity), and a run whose only
// sustain is refused is an error that leaves no take; a sustain written
// with a warning keeps its release. Each take is judged as it was recorded:
// the instrument's offset, which the run takes away, does not move held
// full scale out of the warning.
TEST(SamplePluginRun, ARefusedSustainTakesItsReleaseWithIt) {
  for (const test::SpoiledTake& c : test::spoiled_takes()) {
    SCOPED_TRACE(c.what);
    const std::string sustain = "Test_C4_v-100.wav", release = "Test_C4_v-100_rel.wav";
    {
      ScratchDir dir;
      SustainSpoiler synth;
      synth.spoil = c.spoil;
      synth.dc = 0.02f;
      auto p = short_run(dir.path(), &synth);
      p.end_note = 72;
      std::vector<Json> failures;
      p.failed_jobs_out = &failures;
      const auto result = sample_plugin(p);
      std::vector<std::string> samples;
      for (const Json& r : result.regions) samples.push_back(r["sample"].get<std::string>());
      const bool kept = std::find(samples.begin(), samples.end(), "Samples/" + sustain) != samples.end();
      const bool release_kept = std::find(samples.begin(), samples.end(), "Samples/" + release) != samples.end();
      EXPECT_NE(std::find(samples.begin(), samples.end(), "Samples/Test_C5_v-100_rel.wav"), samples.end());
      if (c.refusal) {
        EXPECT_FALSE(kept);
        EXPECT_FALSE(release_kept);
        EXPECT_FALSE(fs::exists(dir.path() / "Samples" / sustain));
        EXPECT_FALSE(fs::exists(dir.path() / "Samples" / release));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0]["note"], 60);
        EXPECT_EQ(failures[0]["velocity"], 100);
        // Judged as recorded: the count is the take's own.
        EXPECT_EQ(failures[0]["error"], *c.refusal_for(sustain));
        EXPECT_EQ(test::slurp(dir.path() / "Test.sfz").find(release), std::string::npos);
      } else {
        EXPECT_TRUE(kept);
        EXPECT_TRUE(release_kept);
        EXPECT_TRUE(failures.empty());
        const auto region = std::find_if(result.regions.begin(), result.regions.end(),
                                         [&](const Json& r) { return r["sample"] == "Samples/" + sustain; });
        ASSERT_NE(region, result.regions.end());
        if (const auto warning = c.warning_for(sustain))
          EXPECT_EQ(region->value("warnings", Json()), Json::array({*warning})) << region->dump();
        else EXPECT_FALSE(region->contains("warnings")) << region->dump();
      }
    }
    if (!c.refusal) continue;
    ScratchDir dir;
    SustainSpoiler synth;
    synth.spoil = c.spoil;
    auto p = short_run(dir.path(), &synth);
    try {
      (void)sample_plugin(p);
      ADD_FAILURE() << "a run whose only sustain take is refused is an error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("All 1 sampling jobs failed. First error: " + sustain + ": ", 0), 0u)
          << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Samples" / release));
    EXPECT_FALSE(fs::exists(dir.path() / "Samples" / sustain));
  }
}

}  // namespace
}  // namespace qm::sampling
