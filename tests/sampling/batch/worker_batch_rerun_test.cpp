// A batch on an instrument that gives an ambience take with each note,
// killed (-9) at a take and run again into the same folder: each job keeps
// its ambience take under its name, so the folder ends as a clean run's and
// the rerun reports every ambience take a clean run reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../engine/engine_support.hpp"
#include "common/json_text.hpp"
#include "sampling/batch/run_record.hpp"
#include "sampling/batch/sampling_batch.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

// The scripted sine instrument with a quiet room tone of the note last
// played as its ambience take.
class AmbientSynth : public test::ScriptedInstrument, public AmbienceSource {
 public:
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    for (const auto& m : messages)
      if (m.type == MidiMessage::Type::NoteOn && m.velocity > 0) last_note_ = m.note;
    return ScriptedInstrument::render(messages, options);
  }
  std::optional<AudioBuffer<float>> take_ambience() override {
    AudioBuffer<float> room(2, 1600, 0.0f);
    for (std::size_t f = 0; f < 1200; ++f)
      room.at(0, f) = room.at(1, f) = 0.05f * static_cast<float>(std::sin(0.01 * last_note_ * static_cast<double>(f)));
    return room;
  }

 private:
  int last_note_ = 60;
};

std::map<std::string, std::string> folder_files(const fs::path& out) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) files[fs::relative(e.path(), out).string()] = read_file(e.path());
  return files;
}

class AmbienceBatchRerun : public ::testing::Test {
 protected:
  Json payload(const fs::path& out) const {
    return Json{{"path", "/x/Synth.vst3"}, {"output_dir", out.string()},
                {"project_name", "Amb"},   {"start_note", 60},
                {"end_note", 72},          {"step_size", 2},
                {"velocities", {100}},     {"sustain_time", 0.2},
                {"release_time", 0.1},     {"sample_rate", 8000},
                {"parallel_render", false}};
  }
  // One batch in this process; its "complete" record.
  Json run(const fs::path& out, const std::function<void()>& on_progress = {}) {
    AmbientSynth synth;
    BatchInstrument instrument;
    instrument.target = &synth;
    instrument.read_raw_state = [] { return std::string("STATE"); };
    instrument.write_raw_state = [](std::string_view) {};
    BatchOptions options;
    options.services.parallel_sustain = [](const ParallelSustainCall&) { return std::nullopt; };
    std::mutex mu;
    Json complete;
    const EmitFn emit = [&](const Json& record) {
      if (record["type"] == "progress" && on_progress) on_progress();
      std::lock_guard lock(mu);
      if (record["type"] == "complete") complete = record;
    };
    (void)render_sampling_batch(instrument, payload(out), 0, true, emit, std::move(options));
    return complete;
  }

  test::ScratchDir box;
};

TEST_F(AmbienceBatchRerun, AKilledRunsJobsKeepTheirAmbienceTakesOnARerun) {
  const fs::path clean = box.path() / "clean";
  const fs::path killed = box.path() / "killed";
  const Json clean_complete = run(clean);
  ASSERT_EQ(clean_complete["ambience_files"].size(), 7u) << clean_complete.dump();
  const std::map<std::string, std::string> expected = folder_files(clean);

  // Killed at the second take, then its rerun at its third.
  for (int at : {2, 3}) {
    SCOPED_TRACE("killed at take " + std::to_string(at));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> seen{0};
      try {
        (void)run(killed, [&] {
          if (++seen == at) ::raise(SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(3);  // the run ended before its kill
    }
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 6000 && reaped == 0; ++i) {
      reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reaped == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the run neither ended nor reached its kill";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    ASSERT_TRUE(fs::exists(killed / RUN_RECORD_NAME));
  }
  const Json rerun = run(killed);
  EXPECT_EQ(rerun["ambience_files"].size(), clean_complete["ambience_files"].size()) << rerun.dump();

  const std::map<std::string, std::string> got = folder_files(killed);
  std::set<std::string> expected_names, got_names;
  for (const auto& [name, bytes] : expected) expected_names.insert(name);
  for (const auto& [name, bytes] : got) got_names.insert(name);
  EXPECT_EQ(got_names, expected_names);
  for (const auto& [name, bytes] : expected) {
    const auto it = got.find(name);
    // The sidecar names the takes by their absolute paths.
    if (it == got.end() || name == "autosampler.json") continue;
    EXPECT_TRUE(it->second == bytes) << name << " differs from the clean run's";
  }
}

}  // namespace
}  // namespace qm::sampling
