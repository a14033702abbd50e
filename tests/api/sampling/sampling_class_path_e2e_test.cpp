// One class of a bundle of several, selected and sampled over HTTP: the
// built backend, a real live worker, the JACK server's dummy backend, and a
// bundle whose effect class is listed before its instrument class.
#include <gtest/gtest.h>

#include "../../http/http_stream_reader.hpp"
#include "../../sampling/live/live_backend_support.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/pitch_detect.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using qm::testing::sse_events;

class ClassPathE2E : public testing::LiveBackendTest {
 protected:
  ClassPathE2E() : LiveBackendTest("classpath") {}
  void SetUp() override {
    LiveBackendTest::SetUp();
    if (set_up_failed()) return;
    duo_ = (root_ / "search" / "qm-test-duo.vst3").string();
    fs::create_directories(root_ / "search");
    fs::copy(QM_TEST_DUO_BUNDLE, duo_, fs::copy_options::recursive);
    fs::create_directories(root_ / "elsewhere");
    fs::copy(QM_TEST_DUO_BUNDLE, root_ / "elsewhere" / "qm-test-duo.vst3", fs::copy_options::recursive);
    start_backend({root_ / "search"});
  }
  std::string duo_;
};

// The class path and the bare bundle (its first instrument class) both give
// the instrument: selected, ready, and sampled at pitch.
TEST_F(ClassPathE2E, TheInstrumentClassIsSelectedAndSampled) {
  int n = 0;
  for (const std::string& path : {duo_ + "|class=" QM_DUO_SYNTH_ID, duo_}) {
    SCOPED_TRACE(path);
    const auto selected = post("/api/plugins/select", Json{{"path", path}});
    ASSERT_EQ(selected.status, 200) << selected.body;
    ASSERT_TRUE(ready_with(path)) << be_->out();
    const Json plan{{"path", path},
                    {"output_dir", (root_ / "out").string()},
                    {"project_name", "Duo" + std::to_string(n++)},
                    {"start_note", 60},
                    {"end_note", 72},
                    {"step_size", 12},
                    {"velocities", {127}},
                    {"sustain_time", 0.4},
                    {"release_time", 0.2},
                    {"sample_rate", 48000},
                    {"trim_silence", false},
                    {"trim_threshold", -60.0},
                    {"add_release", false}};
    const auto reply = post("/api/sample", plan);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "complete") << reply.body << be_->out();
    std::size_t held = 0;
    for (const auto& r : events.back()["regions"]) {
      if (r["trigger"] == "release") continue;
      ++held;
      const auto [audio, rate] = model::load_audio_as_channel_first(r["path"].get<std::string>());
      const auto pitch = detect_pitch(audio, rate);
      ASSERT_TRUE(pitch.has_value()) << r;
      EXPECT_NEAR(*pitch, r["pitch_keycenter"].get<double>(), 0.25) << r;
    }
    EXPECT_EQ(held, 2u) << events.back().dump();
  }
}

// The bundle part of a class path is held to the plug-in folders, and the
// class id to its form.
TEST_F(ClassPathE2E, AClassPathIsJudgedByItsBundle) {
  struct Refusal {
    std::string path;
    const char* detail_part = "";
  } refusals[] = {
      {(root_ / "elsewhere" / "qm-test-duo.vst3").string() + "|class=" QM_DUO_SYNTH_ID, "outside the plug-in folders"},
      {duo_ + "|class=synth", "class id must be 32 upper-case hexadecimal digits"},
  };
  for (const auto& r : refusals) {
    const auto reply = post("/api/plugins/select", Json{{"path", r.path}});
    EXPECT_EQ(reply.status, 400) << r.path << " " << reply.body;
    EXPECT_NE(reply.body.find(r.detail_part), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace qm::sampling
