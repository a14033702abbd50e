// A file rendered through the slots block by block on three threads against
// the same file decoded whole, rendered by render_offline and written whole:
// the two files must be the same byte for byte, and a failure anywhere
// leaves the target as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/common/ended_runs.hpp"
#include "engine/file_render.hpp"
#include "engine/stereo_file.hpp"
#include "engine_support.hpp"
#include "engine_test_support.hpp"
#include "platform/vst3/state_blob.hpp"

namespace qm::rt {
namespace {

namespace fs = std::filesystem;
using plugin::Role;

// Loads one class of the case bundle and prepares it for stereo at 48000 Hz in blocks of up to 512
// frames. A failure is recorded with ADD_FAILURE because the fatal ASSERT forms cannot be used in
// a function that returns a value. The default latency of -1 sends no state at all, which is what
// the classes without a latency setting need.
std::unique_ptr<vst3::Effect> case_fx(const char* id, std::int32_t latency = -1) {
  auto effect = std::make_unique<vst3::Effect>();
  std::string error;
  if (!effect->load(test::case_class(id), error, Role::Fx) || !effect->prepare_stereo(48000.0, 512, error, Role::Fx)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  if (latency >= 0) {
    std::string blob("QLAT", 4);
    // The latency follows the tag as four bytes, lowest first: 300 is 0x012C, so the loop appends
    // 2C 01 00 00.
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((latency >> (8 * i)) & 0xFF));
    if (!effect->set_state(vst3::pack_state_blob(blob, ""), error)) ADD_FAILURE() << error;
  }
  return effect;
}

// A file that cannot be opened reads as an empty string, so a target that was deleted also fails
// the comparison with its old text.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each process works in its own folder, named by its process id, so test programs running side by
// side do not share files. Tests within one process reuse the same name, one after the other.
class FileRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qm::test::sweep_ended_runs("qm-file-render-");
    dir_ = fs::temp_directory_path() / ("qm-file-render-" + std::to_string(::getpid()));
    // Anything left under this name has to go first: stray files would change what entries()
    // counts and could stand in for a fresh output.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a 24-bit noise file with the sox command, which must be on the path. -R keeps the noise
  // the same from run to run. The error text of sox is discarded, so a failure shows only as a
  // nonzero status, and the path is returned even then.
  std::string make(const std::string& name, int rate, int channels, double seconds) {
    const std::string path = (dir_ / name).string();
    const std::string command = "sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " -b 24 '" + path + "' synth " + std::to_string(seconds) +
                                " whitenoise vol 0.4 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }
  // Counts inputs and outputs alike, without going into subfolders, so the number only means
  // something when compared before and after a step.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(FileRenderTest, SameFileAsTheWholeBufferRender) {
  struct Case {
    const char* name;
    int rate, channels;
    double seconds;
    std::uint32_t tail;
    bool flush;
  };
  // Lengths off the block grid and exactly on it (16384 frames), a mono
  // source, a source at another rate (converted both ways), with and
  // without a tail and the flush.
  const Case cases[] = {
      {"odd", 48000, 2, 1.2345, 4000, true}, {"grid", 48000, 2, 16384.0 / 48000.0, 0, true},
      {"mono", 48000, 1, 0.4, 700, false},   {"cd", 44100, 2, 0.9, 9000, true},
      {"short", 22050, 1, 0.001, 400, true},
  };
  // At 48000 Hz "odd" is 59256 frames, three full blocks of 16384 and 10104 more, while "short" is
  // about 22 source frames and ends far inside the first block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = make(std::string(c.name) + ".wav", c.rate, c.channels, c.seconds);
    const fs::path streamed = dir_ / (std::string(c.name) + "-streamed.wav");
    const fs::path whole = dir_ / (std::string(c.name) + "-whole.wav");

    auto a = test::make_test_engine();
    ASSERT_TRUE(a.engine->attach_effect(0, case_fx(QM_CASE_LATENCY_ID, 300)));
    ASSERT_TRUE(a.engine->attach_effect(2, case_fx(QM_CASE_PLAIN_ID)));
    FileRender result;
    std::string error;
    ASSERT_TRUE(render_file(*a.engine, 48000.0, in, streamed.string(), c.tail, c.flush, result, error)) << error;

    // The second engine gets its own new effects in the same slots, so nothing the first render
    // left in a delay line can reach this one. Slot 1 stays empty in both.
    auto b = test::make_test_engine();
    ASSERT_TRUE(b.engine->attach_effect(0, case_fx(QM_CASE_LATENCY_ID, 300)));
    ASSERT_TRUE(b.engine->attach_effect(2, case_fx(QM_CASE_PLAIN_ID)));
    std::vector<float> audio, out;
    double source_rate = 0.0;
    // The source rate is kept because save_stereo_24 needs it to write the file back at the rate
    // it came in, 44100 for "cd".
    ASSERT_TRUE(audio::load_stereo(in, 48000.0, audio, error, &source_rate)) << error;
    ASSERT_TRUE(b.engine->render_offline(audio.data(), static_cast<std::uint32_t>(audio.size() / 2), c.tail, out, error,
                                         c.flush))
        << error;
    ASSERT_TRUE(audio::save_stereo_24(whole.string(), source_rate, 48000.0, out, error)) << error;

    // Frames are compared at the engine's rate, before the conversion back to the source rate.
    EXPECT_EQ(result.frames, out.size() / 2);
    EXPECT_EQ(result.source_rate, static_cast<double>(c.rate));
    // Two silent files would also be equal, so the sound itself is checked first.
    EXPECT_GT(test::peak_of(out), 0.01f);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both files as text.
    EXPECT_TRUE(bytes_of(streamed) == bytes_of(whole));
  }
}

TEST_F(FileRenderTest, FailuresLeaveTheTargetAsItWas) {
  const std::string in = make("in.wav", 48000, 2, 0.5);
  const fs::path target = dir_ / "out.wav";
  { std::ofstream(target) << "earlier render"; }
  const std::string empty = (dir_ / "empty.wav").string();
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 24 '" + empty + "' trim 0 0 2>/dev/null").c_str()), 0);

  auto t = test::make_test_engine();
  FileRender result;
  std::string error;
  // The input is valid and the target writable, so the empty slots are the one reason to refuse.
  EXPECT_FALSE(render_file(*t.engine, 48000.0, in, target.string(), 0, true, result, error));
  EXPECT_EQ(error, "No effect is loaded.");

  ASSERT_TRUE(t.engine->attach_effect(0, case_fx(QM_CASE_LATENCY_ID, 10)));
  struct Case {
    std::string input, output, error;
  };
  const Case cases[] = {
      {(dir_ / "missing.wav").string(), target.string(), "Cannot open audio file."},
      {empty, target.string(), "Audio file has no decoded frames."},
      {in, (dir_ / "no-folder" / "out.wav").string(), "Cannot create output WAV."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_FALSE(render_file(*t.engine, 48000.0, c.input, c.output, 100, true, result, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(bytes_of(target), "earlier render");
  }

  // A plug-in that refuses blocks part-way: the render fails with the
  // engine's text, the old file stays and no temporary is left beside it.
  std::unique_ptr<vst3::Effect> previous;
  ASSERT_TRUE(t.engine->attach_effect(0, case_fx(QM_CASE_FLAKY_ID), previous));
  // Counted after the inputs and the old target exist, so one extra entry later can only come from
  // a failed render.
  const std::size_t before = entries();
  // Both rounds use the same engine and effect: the second must fail with the same text, not with
  // one left by the first.
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush);
    EXPECT_FALSE(render_file(*t.engine, 48000.0, in, target.string(), 0, flush, result, error));
    EXPECT_EQ(error, "The effect refused a block.");
    EXPECT_EQ(bytes_of(target), "earlier render");
    EXPECT_EQ(entries(), before);
  }
}

}  // namespace
}  // namespace qm::rt
