// Bakes through the real engine and the test effect, with sources made by
// sox and results read by soxi: 24-bit at the source's rate, about input plus
// tail long, the effect's gain applied, a repeat served from the cache.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdio.h>

#include <cmath>
#include <cstring>

#include "tests/common/tool_output.hpp"
#include "common/base64.hpp"
#include "native_bake_support.hpp"
#include "platform/vst3/state_blob.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"
#include "qm_test_plugins.hpp"

namespace qm::test {
namespace {

// Tool output ends in a newline, so trailing newlines and spaces are stripped to let "24\n"
// compare equal to "24".
std::string run(const std::string& command) {
  std::string out = qm::test::tool_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string q(const std::string& path) { return "'" + path + "'"; }

// The test effect's state with Gain at 2.0 and Mix at 0 (dry only).
std::string doubling_state() {
  // Component state is a 4-byte version followed by three doubles, 28 bytes in all. They are
  // copied bytewise because the doubles start at offset 4, which is not aligned for a double.
  std::string component(4 + 3 * 8, '\0');
  const std::int32_t version = 1;
  // Values are normalized, in the order gain, mix, feedback: a normalized gain of 1.0 is the
  // factor 2.0 that the peak check below expects.
  const double values[3] = {1.0, 0.0, 0.0};
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, values, sizeof values);
  return base64_encode(vst3::pack_state_blob(component, ""));
}

// Returns the largest absolute sample over all channels, or -1.0 if the file can't be opened,
// which no real peak can equal. The frame count is written only on success.
double peak_of(const std::string& path, sf_count_t* frames = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1.0;
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  if (frames) *frames = info.frames;
  double peak = 0.0;
  for (float s : samples) peak = std::max(peak, static_cast<double>(std::fabs(s)));
  return peak;
}

TEST(NativeBakeEngine, RealEngineBakesEachSourceKindAtItsOwnRate) {
  BakeScratch dir;
  ::setenv("QUILLMERE_USER_DATA", dir.path("appdata").c_str(), 1);
  plugins::bake_detail::reset_device_rate_for_testing();
  struct Source {
    const char* name;
    int rate;
    int channels;
  } sources[] = {{"mono.wav", 44100, 1}, {"stereo.aif", 48000, 2}, {"mono.flac", 48000, 1}, {"stereo.caf", 44100, 2}};
  const double tail = 0.5;
  for (const Source& s : sources) {
    const std::string source = dir.path(s.name);
    // At a volume of 0.25 the doubled tone peaks near 0.5, well below full scale, so clipping
    // can't hide a wrong gain.
    ASSERT_EQ(std::system(("sox -n -r " + std::to_string(s.rate) + " -c " + std::to_string(s.channels) + " -b 16 " +
                           q(source) + " synth 0.5 sine 440 vol 0.25")
                              .c_str()),
              0);
    plugins::BakeRequest request;
    request.source_path = source;
    request.tail_seconds = tail;
    request.chain = {{0, QM_TEST_FX_BUNDLE, doubling_state(), false}};
    const std::string out = plugins::bake(request, {.binary = QM_REALTIME_FX_PROGRAM});
    EXPECT_TRUE(plugins::is_baked_output(out)) << out;
    EXPECT_EQ(run("soxi -b " + q(out)), "24") << s.name;
    EXPECT_EQ(run("soxi -r " + q(out)), std::to_string(s.rate)) << s.name;
    EXPECT_EQ(run("sndfile-info " + q(out) + " | grep 'Bit Width' | tr -d ' '"), "BitWidth:24") << s.name;
    sf_count_t frames = 0;
    const double peak = peak_of(out, &frames);
    // For the 44100 Hz sources this is (0.5 + 0.5) * 44100 = 44100 frames, and the tolerance of
    // 0.02 s allows 882 frames either way.
    const double expected_frames = (0.5 + tail) * s.rate;
    EXPECT_NEAR(static_cast<double>(frames), expected_frames, 0.02 * s.rate) << s.name;
    EXPECT_NEAR(peak, 2.0 * peak_of(source), 0.01) << s.name;

    // The same request again: a new file with the same bytes, from the cache.
    plugins::bake_detail::flush_stores();
    // The entry depends on the request, the source's rate, the engine's render rate and the engine
    // itself, so the lookup must use the same values as the bake. Stores are flushed first, or the
    // file might not be there yet.
    const auto cached = plugins::bake_detail::cache_path(
        request, s.rate, plugins::bake_detail::render_rate(s.rate, QM_REALTIME_FX_PROGRAM), QM_REALTIME_FX_PROGRAM);
    ASSERT_TRUE(fs::is_regular_file(cached)) << s.name;
    fs::remove(out);
    const std::string again = plugins::bake(request, {.binary = QM_REALTIME_FX_PROGRAM});
    EXPECT_NE(again, out);
    EXPECT_EQ(slurp(again), slurp(cached));
    // Each result sits in a bake folder of its own, so the parent folder is removed along with the
    // file.
    fs::remove_all(fs::path(out).parent_path());
    fs::remove_all(fs::path(again).parent_path());
  }
  // The pool is kept across all four sources and shut down only after the last bake, while the
  // user data variable is still set.
  plugins::shutdown_pool();
  ::unsetenv("QUILLMERE_USER_DATA");
}

}  // namespace
}  // namespace qm::test
