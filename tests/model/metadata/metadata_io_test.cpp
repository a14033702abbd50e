// Atomic whole-file rewrite, the frame-first shape rules and channel-first
// loading of sample files.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "common/errors.hpp"
#include "metadata_support.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"

namespace qm::model {
namespace {

using namespace qm::model::testing;

// Adds nothing to ScratchDir; the subclass exists to give the atomic-write tests a suite name of
// their own, as MetadataLoad does for the loading tests.
class MetadataAtomic : public ScratchDir {};

TEST_F(MetadataAtomic, KeepsModeOfExistingFileAndLeavesNoTemporary) {
  const fs::path p = path("take.wav");
  // The file must exist before the write for there to be a mode to keep. The mode is set by chmod,
  // which the umask does not touch, so the number checked below holds in any environment.
  spit(p, "old");
  ::chmod(p.c_str(), 0644);
  atomic_write_bytes(p, "new content");
  EXPECT_EQ(slurp(p), "new content");
  EXPECT_EQ(file_mode(p), 0644u);
  EXPECT_EQ(tmp_count(), 0);

  ::chmod(p.c_str(), 0640);
  // The length is passed because the text starts with a NUL: built from the bare literal, the
  // string would be empty. The second mode, 0640, shows that the mode is read from the file at
  // each write and is not a constant.
  atomic_write_bytes(p, std::string("\0bin\0", 5));
  EXPECT_EQ(slurp(p), std::string("\0bin\0", 5));
  EXPECT_EQ(file_mode(p), 0640u);
}

TEST_F(MetadataAtomic, NewFileIsOwnerOnly) {
  const fs::path p = path("fresh.bin");
  atomic_write_bytes(p, "x");
  EXPECT_EQ(slurp(p), "x");
  // With no earlier file to take a mode from, the result is readable and writable by its owner
  // alone.
  EXPECT_EQ(file_mode(p), 0600u);
}

TEST_F(MetadataAtomic, FailedRenameRemovesTemporaryAndRaises) {
  const fs::path folder = path("target");
  fs::create_directory(folder);
  fs::create_directory(folder / "child");  // a non-empty folder cannot be replaced by a file
  // A plain file cannot be renamed onto a folder, so the error comes from putting the new content
  // in place. The two checks after it show that the temporary is gone and the target still stands.
  EXPECT_THROW(atomic_write_bytes(folder, "data"), OSError);
  EXPECT_EQ(tmp_count(), 0);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(MetadataAtomic, MissingFolderRaisesAndCreatesNothing) {
  // The parent folder is what is missing here. The writer raises instead of making it, so a
  // mistyped path leaves no new folder behind.
  EXPECT_THROW(atomic_write_bytes(path("nowhere/file.wav"), "data"), FileNotFoundError);
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

TEST_F(MetadataAtomic, ReplacesTheDirectoryEntry) {
  const fs::path p = path("a.wav"), link = path("hard.wav");
  spit(p, "old");
  // Both names share one inode. A write in place would change the text under both; a rename points
  // "a.wav" at a new inode and leaves "hard.wav" on the old one.
  fs::create_hard_link(p, link);
  atomic_write_bytes(p, "new");
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(slurp(link), "old");

  const fs::path target = path("target.wav"), sym = path("sym.wav");
  spit(target, "target");
  ::chmod(target.c_str(), 0604);
  // The rename replaces the link itself, so "sym.wav" becomes a plain file and its target keeps
  // its text. The mode is still taken through the link: 0604 was set on the target, and differs
  // from the 0600 of a new file.
  fs::create_symlink(target, sym);
  atomic_write_bytes(sym, "via link");
  EXPECT_FALSE(fs::is_symlink(sym));
  EXPECT_EQ(slurp(sym), "via link");
  EXPECT_EQ(slurp(target), "target");
  EXPECT_EQ(file_mode(sym), 0604u);
}

TEST(MetadataShapes, FrameFirstRules) {
  struct Case {
    std::vector<std::size_t> shape;
    // Zero in most rows. The rows with 1 or 2 show that it does not override the shape: {2, 1000}
    // with 1 still gives 2 channels, and {1, 500} with 2 still gives 1.
    int expected_channels;
    std::vector<std::size_t> out_shape;
    int channels;
    // Picks the index formula for the comparison below. With a single row or column both formulas
    // reach the same element, so the flag matters only when both sides are above 1.
    bool transposed;
  };
  // In the two-sided rows the smaller side is the channel count and the output has frames first:
  // {2, 3} becomes {3, 2} with 2 channels, while {3, 2} stays as it is. A one-sided shape is mono
  // and keeps its shape.
  const Case cases[] = {
      {{7}, 0, {7}, 1, false},
      {{2, 1000}, 0, {1000, 2}, 2, true},
      {{1000, 2}, 0, {1000, 2}, 2, false},
      {{1, 500}, 0, {500, 1}, 1, true},
      {{500, 1}, 0, {500, 1}, 1, false},
      {{6, 480}, 0, {480, 6}, 6, true},
      {{480, 6}, 0, {480, 6}, 6, false},
      {{2, 1}, 0, {2, 1}, 1, false},
      {{1, 1}, 0, {1, 1}, 1, true},
      {{2, 1000}, 1, {1000, 2}, 2, true},  // expected count never downmixes
      {{1000, 2}, 1, {1000, 2}, 2, false},
      {{1, 500}, 2, {500, 1}, 1, true},
      {{2, 3}, 0, {3, 2}, 2, true},
      {{3, 2}, 0, {3, 2}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_text(c.shape) + " expected " + std::to_string(c.expected_channels));
    SampleArray<float> a;
    a.shape = c.shape;
    std::size_t n = 1;
    for (auto d : c.shape) n *= d;
    // Each element holds its own index, so a sample that lands in the wrong place shows as a wrong
    // value.
    for (std::size_t i = 0; i < n; ++i) a.data.push_back(static_cast<float>(i));
    auto [out, channels] = prepare_audio_for_wav_write(a, c.expected_channels);
    EXPECT_EQ(out.shape, c.out_shape);
    EXPECT_EQ(channels, c.channels);
    if (c.shape.size() == 2) {
      const std::size_t rows = c.shape[0], cols = c.shape[1];
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t k = 0; k < cols; ++k) {
          const float v = a.data[r * cols + k];
          // For {2, 3} the input is 0 1 2 / 3 4 5. Row 1, column 0 holds 3 and must be found at 0
          // * 2 + 1 = 1, so the whole output reads 0 3 1 4 2 5.
          const float w = c.transposed ? out.data[k * rows + r] : out.data[r * cols + k];
          ASSERT_EQ(v, w);
        }
    } else {
      EXPECT_EQ(out.data, a.data);
    }
  }
}

TEST(MetadataShapes, UnsupportedShapesNameTheShape) {
  // Equal sides above 1 do not tell frames from channels, so they are refused, though {1, 1} is
  // accepted in the test above. Three sides and no sides are refused too.
  const std::vector<std::vector<std::size_t>> bad = {{2, 2}, {3, 3}, {2, 4, 100}, {}};
  const char* texts[] = {"(2, 2)", "(3, 3)", "(2, 4, 100)", "()"};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SampleArray<double> a;
    a.shape = bad[i];
    // Starting at 1 gives the empty shape one element, as for a scalar, so its data agrees with
    // its shape and the shape alone causes the error.
    std::size_t n = 1;
    for (auto d : bad[i]) n *= d;
    a.data.assign(n, 0.5);
    try {
      ensure_audio_for_wav_write(a);
      ADD_FAILURE() << texts[i];
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported audio shape for WAV write: ") + texts[i]);
    }
  }
}

TEST(MetadataShapes, ChannelFirstBufferBecomesInterleaved) {
  // Two channels of four frames, addressed as at(channel, frame). Channel 1 is the negative of
  // channel 0, so swapped channels would show from frame 1 on.
  AudioBuffer<float> b(2, 4);
  for (std::size_t f = 0; f < 4; ++f) {
    b.at(0, f) = static_cast<float>(f);
    b.at(1, f) = -static_cast<float>(f);
  }
  auto [out, channels] = prepare_audio_for_wav_write(b, 2);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(out.shape, (std::vector<std::size_t>{4, 2}));
  EXPECT_EQ(out.data, b.interleaved());
}

class MetadataLoad : public ScratchDir {};

TEST_F(MetadataLoad, MonoAndStereoFilesComeOutChannelFirst) {
  const fs::path mono = path("mono.wav");
  {
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(mono.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Full scale is 32768: -32768 loads as -1.0, 16384 as 0.5, and 32767 stays just below 1. These
    // fractions are exact in a double, so the checks need no tolerance.
    const short s[5] = {-32768, 0, 16384, 32767, -1};
    sf_writef_short(f, s, 5);
    // The file must be closed before it is loaded, since closing is what completes the header and
    // flushes the data.
    sf_close(f);
  }
  auto [buf, rate] = load_audio_as_channel_first(mono);
  EXPECT_EQ(rate, 22050);
  ASSERT_EQ(buf.channels(), 1u);
  ASSERT_EQ(buf.frames(), 5u);
  EXPECT_EQ(buf.at(0, 0), -1.0);
  EXPECT_EQ(buf.at(0, 2), 0.5);
  EXPECT_EQ(buf.at(0, 3), 32767.0 / 32768.0);

  const fs::path stereo = path("stereo.aiff");
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(stereo.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // Three frames of left and right in turn: channel 0, frame 2 is element 4 (0.75), and channel
    // 1, frame 1 is element 3 (-0.5).
    const float s[6] = {0.25f, -0.25f, 0.5f, -0.5f, 0.75f, -0.75f};
    sf_writef_float(f, s, 3);
    sf_close(f);
  }
  auto [sb, srate] = load_audio_as_channel_first(stereo);
  EXPECT_EQ(srate, 48000);
  ASSERT_EQ(sb.channels(), 2u);
  ASSERT_EQ(sb.frames(), 3u);
  EXPECT_EQ(sb.at(0, 2), 0.75);
  EXPECT_EQ(sb.at(1, 1), -0.5);
}

// The whole-file readers fill a buffer handed in again (a helper's, file
// after file): what it held before never shows in what they give.
TEST_F(MetadataLoad, ABufferHandedInAgainHoldsOnlyTheNewFile) {
  auto write = [&](const std::string& name, int frames) {
    const fs::path p = path(name);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::vector<int> samples(static_cast<std::size_t>(frames) * 2);
    // The values run from -(1 << 27) to (4000 << 16) - (1 << 27), within an int, and their low 16
    // bits are zero, so storing the top 24 bits loses nothing.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int>((i * 7919 % 4001) << 16) - (1 << 27);
    sf_writef_int(f, samples.data(), frames);
    sf_close(f);
    return p;
  };
  const fs::path long_file = write("long.wav", 70000);
  const fs::path short_file = write("short.wav", 3);
  using Reader = std::function<void(const fs::path&, std::vector<double>&)>;
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"load_audio_interleaved", [](const fs::path& p, std::vector<double>& v) { load_audio_interleaved(p, v); }},
      {"read_interleaved", [](const fs::path& p, std::vector<double>& v) { read_interleaved(p, v); }},
  };
  for (const auto& [name, read] : readers) {
    std::vector<double> fresh_long, fresh_short, reused;
    read(long_file, fresh_long);
    read(short_file, fresh_short);
    ASSERT_EQ(fresh_short.size(), 6u) << name;
    ASSERT_EQ(fresh_long.size(), 140000u) << name;
    // The buffer is not cleared between reads. Long to short shows that the old tail is cut off,
    // short to long that the buffer is filled again in full.
    for (const fs::path* p : {&long_file, &short_file, &long_file, &short_file}) {
      read(*p, reused);
      EXPECT_EQ(reused, p == &long_file ? fresh_long : fresh_short) << name << " " << *p;
    }
  }
}

// A whole file is read into room for its frames and one block more: room
// for the frames alone grew to twice its size for the last block, the file
// held three times over while it was copied.
TEST_F(MetadataLoad, AWholeFileReadTakesRoomForItsFramesAndNoMore) {
  constexpr std::size_t kFrames = 70000, kBlock = 4096;
  const fs::path p = path("long_stereo.wav");
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(kFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(i * 7919 % 30011);
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(kFrames));
    sf_close(f);
  }
  // Capacity counts elements, not bytes, so one limit serves doubles and 16-bit words: (70000 +
  // 4096) * 2 = 148192. A buffer of 140000 that doubled would hold 280000 and fail.
  const std::size_t most = (kFrames + kBlock) * 2;
  std::vector<double> floats;
  load_audio_interleaved(p, floats);
  EXPECT_EQ(floats.size(), kFrames * 2);
  EXPECT_LE(floats.capacity(), most);
  std::vector<std::int16_t> words;
  ASSERT_TRUE(load_pcm16_interleaved(p, words).has_value());
  EXPECT_EQ(words.size(), kFrames * 2);
  EXPECT_LE(words.capacity(), most);
  std::vector<double> converted;
  read_interleaved(p, converted);
  EXPECT_EQ(converted, floats);
  EXPECT_LE(converted.capacity(), most);
}

TEST_F(MetadataLoad, UnreadableFilesRaiseTheReaderError) {
  spit(path("junk.wav"), "not audio at all");
  EXPECT_THROW(load_audio_as_channel_first(path("junk.wav")), SoundFileError);
  // A missing file raises the same error type as an unreadable one here, unlike the writer, which
  // raises FileNotFoundError for a missing folder.
  EXPECT_THROW(load_audio_as_channel_first(path("missing.wav")), SoundFileError);
}

}  // namespace
}  // namespace qm::model
