// FX previews of GET /api/audio through the real backend: the test effect
// restored into slot 0 by the rack's route processes the sample exactly as
// an in-process rack with the same settings does, the audit line names the
// chain, and a parameter change gives the render a new name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "../../sampling/plugin_scratch.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "model/audio_io.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "qm_test_plugins.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// Everything the backend reads or writes lies under one scratch folder: home, user data, temporary
// files, plugins and samples. The effect is copied in, so the run does not depend on plugins
// installed on the machine.
class AudioServingFx : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = qm::testing::plugin_scratch_base() / ("qm_audio_fx_" + std::to_string(::getpid()));
    // Process ids are reused, so leftovers of an earlier run may lie under this name.
    fs::remove_all(base_);
    for (auto d : {"home", "appdata", "tmp", "plugins", "samples"}) fs::create_directories(base_ / d);
    fx_ = base_ / "plugins" / fs::path(QM_TEST_FX_BUNDLE).filename();
    // A plugin bundle is a folder, hence the recursive copy.
    fs::copy(QM_TEST_FX_BUNDLE, fx_, fs::copy_options::recursive);
    // Search path and allowed folder are written before the test starts the backend, so both are
    // in place when it reads its settings.
    plugins::save_custom_search_paths({(base_ / "plugins").string()}, plugins::make_scanner_settings(env()));
    qm::testing::write_allowed_roots(base_ / "appdata", base_ / "samples");
  }
  // The backend is a local object of the test body, so it is already gone when its folders are
  // removed.
  void TearDown() override { fs::remove_all(base_); }
  std::map<std::string, std::string> env() const {
    // The settings writer in SetUp and the backend process get this same environment, so both look
    // in the same scratch folders. Requests in this test carry no token.
    return {{"QM_DEV_NO_AUTH", "1"},
            {"QUILLMERE_FX_AUDIT", "1"},
            {"QUILLMERE_USER_DATA", (base_ / "appdata").string()},
            {"TMPDIR", (base_ / "tmp").string()},
            {"HOME", (base_ / "home").string()}};
  }
  int post(std::uint16_t port, const std::string& target, const Json& body) {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}},
                        to_json_text(body, JsonStyle::Http))
        .status;
  }
  fs::path base_, fx_;
};

TEST_F(AudioServingFx, PreviewRunsTheRackChain) {
  const fs::path wav = base_ / "samples" / "tone.wav";
  ASSERT_EQ(
      std::system(("sox -n -r 48000 -c 2 -b 24 '" + wav.string() + "' synth 0.5 sine 440 sine 550 vol 0.5").c_str()),
      0);
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  // The path goes into the query unencoded, so the scratch path must consist of characters a URL
  // can carry as they are.
  const std::string target = "/api/audio?apply_fx=true&path=" + wav.string();

  // An empty rack leaves the file as it is.
  auto plain = http_request(be.port(), "GET", target);
  ASSERT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.body == read_file(wav));

  const Json slot = {{"plugin_path", fx_.string()}, {"parameters", {{"mix", 0.4}, {"gain", 0.8}}}};
  // The position in the array decides the slot: the first entry becomes slot 0, which the
  // parameter route addresses below.
  ASSERT_EQ(post(be.port(), "/api/fx/restore", {{"rack_state", {{"slots", Json::array({slot})}}}}), 200);
  auto preview = http_request(be.port(), "GET", target);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.header("x-audio-channels").value_or(""), "2");
  const std::string rendered = preview.header("x-audio-rendered-path").value_or("");
  ASSERT_FALSE(rendered.empty());
  EXPECT_TRUE(read_file(rendered) == preview.body);

  // The same effect with the same settings in this process.
  plugins::FXRack rack;
  // The effect has to be loaded before its parameters can be set. Values and slot match those sent
  // to the backend.
  rack.load_slot(0, fx_.string());
  rack.set_parameter(0, "mix", 0.4);
  rack.set_parameter(0, "gain", 0.8);
  auto [source, sr] = model::load_audio_as_channel_first(wav);
  // The rack takes floats, so the loaded samples are narrowed first. All buffers here keep one
  // channel after the other, so one flat index means the same channel and frame in each.
  AudioBuffer<float> in(source.channels(), source.frames());
  for (std::size_t i = 0; i < source.channels() * source.frames(); ++i)
    in.data()[i] = static_cast<float>(source.data()[i]);
  const AudioBuffer<float> expected = rack.process(in, sr);
  const fs::path got_file = base_ / "samples" / "preview.wav";
  std::ofstream(got_file, std::ios::binary) << preview.body;
  const auto got = model::load_audio_as_channel_first(got_file).first;
  // Equal shapes are required before the loop, which walks both buffers with one index.
  ASSERT_EQ(got.channels(), expected.channels());
  ASSERT_EQ(got.frames(), expected.frames());
  // Two maxima over all samples: the distance to the local rack's result, and the distance to the
  // unprocessed sample.
  double worst = 0.0, difference_from_dry = 0.0;
  for (std::size_t i = 0; i < got.channels() * got.frames(); ++i) {
    worst = std::max(worst, std::fabs(got.data()[i] - expected.data()[i]));
    difference_from_dry = std::max(difference_from_dry, std::fabs(got.data()[i] - source.data()[i]));
  }
  // The bound is 2^-22, two steps of a 24-bit sample, whose step is 2^-23 of full scale. That
  // leaves room for rounding when the answer is written.
  EXPECT_LT(worst, 1.0 / 4194304.0);  // within 24-bit resolution
  // Guards against an effect that does nothing in both places, which would also give equal
  // results.
  EXPECT_GT(difference_from_dry, 0.01);

  const std::string out = be.out();
  // The line shows the sample's file name without its folder, and it must appear once the requests
  // have been answered. The routing value further down is left open.
  EXPECT_NE(out.find("[FX AUDIT] path=tone.wav | apply_fx=True | fx_group_id=None | use_fx=True | rack.enabled=True"
                     " | bypass_all=False"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(slot0,routing="), std::string::npos) << out;

  // A parameter set through the rack's route gives the render a new name.
  ASSERT_EQ(post(be.port(), "/api/fx/parameter", {{"slot_index", 0}, {"name", "mix"}, {"value", 0.3}}), 200);
  auto changed = http_request(be.port(), "GET", target);
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("x-audio-rendered-path").value_or(""), rendered);
  EXPECT_FALSE(changed.body == preview.body);
}

}  // namespace
}  // namespace qm::api
