// A batch in this process killed (-9) at a take and run again into the same
// folder, on an instrument that gives an ambience take with each note, and
// with legato layers rendered on the batch's own instance: each job keeps its
// ambience take and each legato pair its takes under their names, so the
// folder ends as a clean run's and the rerun reports every ambience take a
// clean run reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../common/run_folder.hpp"
#include "../../common/spawn_self.hpp"
#include "../engine/engine_support.hpp"
#include "common/json_text.hpp"
#include "sampling/batch/run_record.hpp"
#include "sampling/batch/sampling_batch.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

// The scripted sine instrument, with a quiet room tone of the note last
// played as its ambience take when `gives_ambience`.
class AmbientSynth : public test::ScriptedInstrument, public AmbienceSource {
 public:
  explicit AmbientSynth(bool gives_ambience) : gives_ambience_(gives_ambience) {}
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    for (const auto& m : messages)
      if (m.type == MidiMessage::Type::NoteOn && m.velocity > 0) last_note_ = m.note;
    return ScriptedInstrument::render(messages, options);
  }
  std::optional<AudioBuffer<float>> take_ambience() override {
    if (!gives_ambience_) return std::nullopt;
    AudioBuffer<float> room(2, 1600, 0.0f);
    for (std::size_t f = 0; f < 1200; ++f)
      room.at(0, f) = room.at(1, f) = 0.05f * static_cast<float>(std::sin(0.01 * last_note_ * static_cast<double>(f)));
    return room;
  }

 private:
  bool gives_ambience_;
  int last_note_ = 60;
};

using qm::test::folder_files;

constexpr const char* KILLED_OUT = "QM_TEST_RERUN_KILLED_OUT";
constexpr const char* KILLED_LEGATO = "QM_TEST_RERUN_KILLED_LEGATO";
constexpr const char* KILLED_AMBIENCE = "QM_TEST_RERUN_KILLED_AMBIENCE";
constexpr const char* KILLED_AT = "QM_TEST_RERUN_KILLED_AT";

class BatchRerunAfterKills : public ::testing::Test {
 public:
  // The run killed at a take: this program started again, before any test
  // or thread of its own. A fork of the test could wait for ever on an
  // allocator lock another of its threads held.
  static bool run_killed_when_asked() {
    const char* out = std::getenv(KILLED_OUT);
    const char* legato = std::getenv(KILLED_LEGATO);
    const char* ambience = std::getenv(KILLED_AMBIENCE);
    const char* at_text = std::getenv(KILLED_AT);
    if (out == nullptr || legato == nullptr || ambience == nullptr || at_text == nullptr) return false;
    const int at = std::atoi(at_text);
    std::atomic<int> seen{0};
    try {
      (void)run(payload(out, std::atoi(legato) != 0), std::atoi(ambience) != 0, [&] {
        if (++seen == at) ::raise(SIGKILL);
      });
    } catch (...) {
    }
    ::_exit(3);  // the run ended before its kill
  }

 protected:
  static Json payload(const fs::path& out, bool legato) {
    return Json{{"path", "/x/Synth.vst3"},
                {"output_dir", out.string()},
                {"project_name", "Rerun"},
                {"start_note", 60},
                {"end_note", 72},
                {"step_size", 2},
                {"velocities", {100}},
                {"sustain_time", 0.2},
                {"release_time", 0.1},
                {"sample_rate", 8000},
                {"parallel_render", false},
                {"capture_legato_up", legato},
                {"capture_legato_down", legato}};
  }
  // One batch in this process; its "complete" record.
  static Json run(const Json& plan, bool ambience, const std::function<void()>& on_progress = {}) {
    AmbientSynth synth(ambience);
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
    (void)render_sampling_batch(instrument, plan, 0, true, emit, std::move(options));
    return complete;
  }

  test::ScratchDir box;
};

[[maybe_unused]] const bool g_killed_run = BatchRerunAfterKills::run_killed_when_asked();

TEST_F(BatchRerunAfterKills, AKilledRunsAmbienceAndLegatoTakesAreKeptOnARerun) {
  const struct {
    const char* name;
    bool ambience;
    bool legato;
    std::vector<int> kills;  // the take each run is killed at, one run after another
  } cases[] = {
      {"ambience takes", true, false, {2, 3}},
      // Seven sustain takes, then six legato pairs each way: killed inside
      // the up layer, then its rerun inside what is left of the legato.
      {"legato layers", false, true, {10, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clean = box.path() / c.name / "clean";
    const fs::path killed = box.path() / c.name / "killed";
    const Json clean_complete = run(payload(clean, c.legato), c.ambience);
    ASSERT_EQ(clean_complete["ambience_files"].size(), c.ambience ? 7u : 0u) << clean_complete.dump();
    const std::map<std::string, std::string> expected = folder_files(clean);

    for (int at : c.kills) {
      SCOPED_TRACE("killed at take " + std::to_string(at));
      const pid_t child = qm::test::spawn_self({{KILLED_OUT, killed.string()},
                                                {KILLED_LEGATO, c.legato ? "1" : "0"},
                                                {KILLED_AMBIENCE, c.ambience ? "1" : "0"},
                                                {KILLED_AT, std::to_string(at)}});
      const std::optional<int> status = qm::test::wait_child(child);
      if (!status) FAIL() << "the run neither ended nor reached its kill";
      ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
      ASSERT_TRUE(fs::exists(killed / RUN_RECORD_NAME));
    }
    const Json rerun = run(payload(killed, c.legato), c.ambience);
    EXPECT_EQ(rerun["ambience_files"].size(), clean_complete["ambience_files"].size()) << rerun.dump();

    qm::test::expect_same_files(folder_files(killed), expected);
  }
}

}  // namespace
}  // namespace qm::sampling
