// A loop merge end to end with the loop engine's crossfade bound as the
// backend binds it: the seam of the merged loop must close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "analysis/merge_crossfade.hpp"
#include "model/audio_convert.hpp"
#include "model/wave_merge.hpp"

namespace qm::analysis {
namespace {

namespace fs = std::filesystem;

AudioBuffer<double> tone(std::size_t frames, double hz, double rate, double level) {
  AudioBuffer<double> out(1, frames);
  for (std::size_t i = 0; i < frames; ++i)
    out.channel(0)[i] = level * std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / rate);
  return out;
}

TEST(LoopMerge, SeamIsClosedByTheLoopEngineCrossfade) {
  const fs::path dir = fs::temp_directory_path() / ("qm-loop-merge-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto t = dir / "t.wav";
  const auto s = dir / "s.wav";
  model::write_audio(t, tone(44100, 440, 44100, 0.5), 44100, "FLOAT");
  model::write_audio(s, tone(44100, 440, 44100, 0.2), 44100, "FLOAT");
  // 20037 frames is no whole number of periods: played as a loop the raw
  // audio jumps at the seam.
  const std::int64_t loop_start = 10000, loop_end = 30037;
  const auto seam_jump = [&](const AudioBuffer<double>& a) {
    return std::fabs(a.channel(0)[loop_start] - a.channel(0)[loop_end - 1]);
  };
  const auto step_at_start = [&](const AudioBuffer<double>& a) {
    return std::fabs(a.channel(0)[loop_start + 1] - a.channel(0)[loop_start]);
  };
  const AudioBuffer<double> raw = model::read_channel_first(t).audio;
  ASSERT_GT(seam_jump(raw), 3 * step_at_start(raw));

  model::set_loop_crossfade(loop_engine_crossfade());
  model::AudioMergeRenderer renderer;
  const auto out = dir / "o.wav";
  const Json result =
      renderer.render(Json{{"sample_path", t.string()}, {"loop_start", loop_start}, {"loop_end", loop_end}}, nullptr,
                      out.string(), "prevent", Json::array({Json{{"sample_path", s.string()}}}), true);
  model::set_loop_crossfade(nullptr);
  EXPECT_EQ(result["loop_start"], loop_start);
  EXPECT_EQ(result["loop_end"], loop_end);
  const AudioBuffer<double> merged = model::read_channel_first(out).audio;
  ASSERT_EQ(static_cast<std::int64_t>(merged.frames()), loop_end);
  // The seam is no bigger than an ordinary step of the merged tone.
  EXPECT_LE(seam_jump(merged), 1.5 * step_at_start(merged))
      << "seam " << seam_jump(merged) << " step " << step_at_start(merged);
  // Before the crossfade region the merge is the plain sum.
  const AudioBuffer<double> source = model::read_channel_first(s).audio;
  for (std::int64_t i = 100; i < 2000; i += 97)
    EXPECT_NEAR(merged.channel(0)[i], raw.channel(0)[i] + source.channel(0)[i], 1e-4) << i;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::analysis
