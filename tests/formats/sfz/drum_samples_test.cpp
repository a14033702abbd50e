// Bundle sample files: the subtype tables, byte copies with mode and times,
// conversions and reversals checked against sox, soxi and sndfile-cmp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/common/tool_output.hpp"
#include "../../common/sample_bytes.hpp"
#include "common/errors.hpp"
#include "formats/sfz/drum_samples.hpp"
#include "model/audio_convert.hpp"

namespace qm::formats::sfz {
namespace {

namespace fs = std::filesystem;

// Single quotes keep the shell from splitting a path at its spaces; a single quote inside the path
// would end the quoting early.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string sh(const std::string& command, int* status = nullptr) { return qm::test::tool_output(command, status); }

std::string bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Compares the decoded samples, so an AIFF and a WAV can be equal although their bytes differ.
bool same_pcm(const fs::path& a, const fs::path& b) {
  int rc = 0;
  sh("sndfile-cmp " + q(a) + " " + q(b), &rc);
  return rc == 0;
}

// soxi's bits, encoding, rate and channels on one line.
std::string soxi(const fs::path& p) {
  std::string out;
  for (const char* flag : {"-b", "-e", "-r", "-c"}) {
    // An unreadable file gives empty fields, as soxi's error text is thrown away.
    std::string v = sh("(soxi " + std::string(flag) + " " + q(p) + " 2>/dev/null)");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    out += (out.empty() ? "" : "|") + v;
  }
  return out;
}

// Gives each test a scratch directory named after the process and the test, so that parallel runs
// do not meet. Sources lie directly in it, and results go to subdirectories such as out.
class DrumSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_drum_samples_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Synthesises a test tone; the extension in the name picks the container. Dither is off (-D), as
  // its random noise would make renderings differ. A stereo file has 300 Hz on the left and 410 Hz
  // on the right, so swapped channels would show. The exit code is not read; the existence check
  // stands in for it.
  fs::path sox(const std::string& name, const std::string& format, double seconds = 0.3, int rate = 44100,
               int channels = 1) {
    const fs::path p = dir_ / name;
    sh("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + format + " " + q(p) +
       " synth " + std::to_string(seconds) + " sine 300 sine 410 gain -3");
    EXPECT_TRUE(fs::exists(p)) << name;
    return p;
  }

  // The target is text that comes back in the record; the file itself goes to the destination
  // passed to materialise_sample.
  static Json entry(const fs::path& source, bool reverse, bool convert, const std::string& target = "Samples/X/x.wav") {
    return {{"source", source.string()}, {"target", target}, {"reverse", reverse}, {"convert", convert}};
  }

  fs::path dir_;
};

// Covers three lookups by subtype name. Letter case is ignored but a leading space is not: pcm_24
// gives PCM_24, while the spaced one falls to the float defaults, as do null, a number and VORBIS.
// An ALAC_20 source has 20 bits, is read as int32 and written as PCM_24. PCM_S8 becomes PCM_16, as
// 8-bit WAV data is unsigned.
TEST(DrumSampleTables, Rows) {
  const struct {
    Json subtype;
    const char* wav;
    std::int64_t bits;
    const char* read;
  } cases[] = {
      {nullptr, "FLOAT", 32, "float32"},       {"", "FLOAT", 32, "float32"},
      {"pcm_24", "PCM_24", 24, "int32"},       {" PCM_24", "FLOAT", 32, "float32"},
      {"PCM_U8", "PCM_U8", 8, "int16"},        {"PCM_S8", "PCM_16", 8, "int16"},
      {"ULAW", "PCM_16", 8, "int16"},          {"DWVW_12", "PCM_16", 12, "int16"},
      {"IMA_ADPCM", "PCM_16", 16, "int16"},    {"ALAC_20", "PCM_24", 20, "int32"},
      {"NMS_ADPCM_32", "PCM_32", 32, "int32"}, {"FLOAT", "FLOAT", 32, "float32"},
      {"VORBIS", "FLOAT", 32, "float32"},      {"MPEG_LAYER_III", "FLOAT", 32, "float32"},
      {"VOX_ADPCM", "FLOAT", 32, "float32"},   {"DWVW_N", "FLOAT", 32, "float32"},
      {"DOUBLE", "DOUBLE", 64, "float64"},     {24, "FLOAT", 32, "float32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wav_subtype_for_source(c.subtype), c.wav) << c.subtype.dump();
    EXPECT_EQ(subtype_precision_bits(c.subtype), c.bits) << c.subtype.dump();
    EXPECT_EQ(read_dtype_for(c.subtype), c.read) << c.subtype.dump();
  }
}

// With neither reversal nor conversion asked for, even a compressed WAV is copied as it is, the
// upper-case extension makes no difference, and the returned record is null.
TEST_F(DrumSamples, WavSourcesAreCopiedByteForByteWithModeAndTimes) {
  for (const char* format : {"-b 8", "-e ima-adpcm", "-b 32 -e float"}) {
    const fs::path src = sox("copy.WAV", format);
    ::chmod(src.c_str(), 0640);
    // Access time first, then modification time; the 500 ns show whether the fraction of a second
    // is copied too.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    const fs::path dest = dir_ / "out" / "copy.wav";
    // The destination already exists, so the copy has to replace it. The temporary stream closes
    // at the end of this statement, before the copy starts.
    std::ofstream(dest) << "an older file";
    EXPECT_TRUE(materialise_sample(entry(src, false, false), dest).is_null()) << format;
    EXPECT_EQ(bytes(dest), bytes(src)) << format;
    struct stat a {
    }, b{};
    ::stat(src.c_str(), &a);
    ::stat(dest.c_str(), &b);
    EXPECT_EQ(b.st_mode & 07777, 0640u);
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
  }
}

TEST_F(DrumSamples, ConversionsKeepPrecisionRateAndChannels) {
  const fs::path aiff = sox("snare_top.aif", "-b 24", 0.3, 48000, 2);
  const fs::path flac = sox("tom.flac", "-b 16");
  const fs::path ogg = sox("ride.ogg", "");
  sox("mp3src.wav", "-b 16");
  sh("sndfile-convert " + q(dir_ / "mp3src.wav") + " " + q(dir_ / "crash.mp3"));
  const fs::path mp3 = dir_ / "crash.mp3";
  ASSERT_TRUE(fs::exists(mp3));

  const struct {
    fs::path source;
    const char* soxi;
    const char* format;
    const char* subtype;
    const char* wav;
    int bits_in, bits_out;
    // Set for the integer sources, whose samples must survive unchanged; the OGG and MP3 rows
    // check just the format and the record.
    bool lossless;
    int rate, channels;
  } cases[] = {
      {aiff, "24|Signed Integer PCM|48000|2", "AIFF", "PCM_24", "PCM_24", 24, 24, true, 48000, 2},
      {flac, "16|Signed Integer PCM|44100|1", "FLAC", "PCM_16", "PCM_16", 16, 16, true, 44100, 1},
      {ogg, "32|Floating Point PCM|44100|1", "OGG", "VORBIS", "FLOAT", 32, 32, false, 44100, 1},
      {mp3, "32|Floating Point PCM|44100|1", "MP3", "MPEG_LAYER_III", "FLOAT", 32, 32, false, 44100, 1},
  };
  for (const auto& c : cases) {
    const fs::path dest = dir_ / "out" / (c.source.stem().string() + ".wav");
    const Json record = materialise_sample(entry(c.source, false, true), dest);
    EXPECT_EQ(soxi(dest), c.soxi) << c.source;
    const Json expected = {{"source", c.source.string()}, {"target", "Samples/X/x.wav"},  {"reason", "converted"},
                           {"originalFormat", c.format},  {"originalSubtype", c.subtype}, {"exportedFormat", "WAV"},
                           {"exportedSubtype", c.wav},    {"sampleRate", c.rate},         {"channels", c.channels},
                           {"originalBits", c.bits_in},   {"exportedBits", c.bits_out}};
    EXPECT_EQ(record, expected) << c.source;
    if (c.lossless) {
      EXPECT_TRUE(same_pcm(dest, c.source)) << c.source;
    }
  }
  const Json aiff_record =
      materialise_sample(entry(aiff, false, true, "Samples/Snare/Snare_Top.wav"), dir_ / "out" / "s.wav");
  // The sentence shows the source by file name alone but the target as its whole path.
  EXPECT_EQ(format_conversion(aiff_record),
            "snare_top.aif -> Samples/Snare/Snare_Top.wav: converted; AIFF/PCM_24 (24-bit) -> WAV/PCM_24 (24-bit), "
            "48000 Hz, 2 ch (rate and channels preserved).");
}

// A reversal renders new data, so it gives a record even for a WAV. The reference is sox's own
// reversal of the same source.
TEST_F(DrumSamples, ReversalsMatchSoxBitForBit) {
  const struct {
    const char* name;
    const char* format;
    bool convert;
    const char* reason;
    const char* soxi;
  } cases[] = {
      // 2 s at 48 kHz: more frames than one block, so the reversal spans blocks.
      {"long16.wav", "-b 16", false, "rendered reversed", "16|Signed Integer PCM|48000|2"},
      {"long24.aif", "-b 24", true, "reversed and converted", "24|Signed Integer PCM|48000|2"},
      {"u8.wav", "-b 8", false, "rendered reversed", "8|Unsigned Integer PCM|48000|2"},
      {"alaw.wav", "-e a-law", false, "rendered reversed", "16|Signed Integer PCM|48000|2"},
  };
  for (const auto& c : cases) {
    const fs::path src = sox(c.name, c.format, 2.0, 48000, 2);
    const fs::path dest = dir_ / "out" / (std::string(c.name) + ".rev.wav");
    const Json record = materialise_sample(entry(src, true, c.convert), dest);
    EXPECT_EQ(record["reason"], c.reason) << c.name;
    EXPECT_EQ(soxi(dest), c.soxi) << c.name;
    const fs::path ref = dir_ / (std::string(c.name) + ".ref.wav");
    // For the A-law source the reference is forced to 16-bit signed, the form the reversal writes;
    // sox would otherwise keep A-law.
    sh("sox " + q(src) + " " + std::string(std::string(c.format) == "-e a-law" ? "-b 16 -e signed " : "") + q(ref) +
       " reverse");
    EXPECT_TRUE(same_pcm(dest, ref)) << c.name;
  }
  // An IMA ADPCM WAV decodes and comes out as 16-bit PCM.
  const fs::path ima = sox("ima.wav", "-e ima-adpcm", 0.3, 8000, 1);
  // No conversion is asked for, yet the subtype changes: the decoded samples are written as PCM,
  // not packed into ADPCM again.
  const Json r = materialise_sample(entry(ima, true, false), dir_ / "out" / "ima.rev.wav");
  EXPECT_EQ(r["originalSubtype"], "IMA_ADPCM");
  EXPECT_EQ(r["exportedSubtype"], "PCM_16");
}

// A reversed 24-in-32 extensible 5.1 take keeps its speakers (mask 0x60F)
// and valid bits, its frames in reverse order and otherwise as they were.
TEST_F(DrumSamples, AReversalKeepsTheExtensibleSpeakersAndValidBits) {
  namespace b = qm::test::bytes;
  const std::size_t frames = 3000;
  std::vector<std::int32_t> words, reversed;
  // Puts 24-bit values into the upper bytes of 32-bit words: 8388607 is the 24-bit maximum, and
  // times 256 moves a value up by one byte, so 4194304 becomes 1073741824. The factor c + 1 gives
  // the six channels different tones, so a mix-up shows.
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < 6; ++c)
      words.push_back(static_cast<std::int32_t>(std::lround(0.5 * std::sin(0.02 * f * (c + 1)) * 8388607.0)) * 256);
  // The test comes before the decrement, so f runs from 2999 to 0 and the unsigned index is not
  // used once it wraps. The channels inside a frame keep their order.
  for (std::size_t f = frames; f-- > 0;)
    for (int c = 0; c < 6; ++c) reversed.push_back(words[f * 6 + c]);
  const fs::path src = dir_ / "surround.wav";
  b::spit(src, b::riff(b::fmt_extensible_chunk(48000, 6, 32, 24, 0x60F) + b::data_int32(words)));
  const fs::path dest = dir_ / "out" / "surround.rev.wav";
  materialise_sample(entry(src, true, false), dest);
  const std::string written = b::slurp(dest);
  const auto format = b::read_wav_format(written);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->tag, 0xFFFE);
  EXPECT_EQ(format->valid_bits, 24);
  EXPECT_EQ(format->mask, 0x60Fu);
  // data_int32 builds a whole chunk, so its 8 bytes of id and size are cut off before the
  // comparison with the chunk's body.
  EXPECT_EQ(b::riff_chunk(written, "data"), b::data_int32(reversed).substr(8));
}

TEST_F(DrumSamples, RefusalsAndMissingSources) {
  std::ofstream(dir_ / "notes.txt") << "text";
  const fs::path dest = dir_ / "out" / "n.wav";
  try {
    // Asking for a conversion does not get a text file through, and the refusal must leave no
    // destination behind.
    materialise_sample(entry(dir_ / "notes.txt", false, true), dest);
    ADD_FAILURE();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "Refusing to copy a non-audio file as a sample: notes.txt");
  }
  EXPECT_FALSE(fs::exists(dest));
  // The expected error depends on the route: Error where the missing source would be decoded,
  // OSError where it would be copied.
  EXPECT_THROW(materialise_sample(entry(dir_ / "gone.flac", false, true), dest), qm::Error);
  EXPECT_THROW(materialise_sample(entry(dir_ / "gone.wav", false, false), dest), qm::OSError);
  EXPECT_FALSE(fs::exists(dest));
  // A FIFO under an audio name is refused at once (the alarm ends a hang).
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
  ::alarm(30);
  // Opening a FIFO to read normally blocks until a writer appears, and none does here, so its type
  // has to be found out without waiting.
  try {
    materialise_sample(entry(dir_ / "pipe.wav", false, false), dest);
    ADD_FAILURE();
  } catch (const qm::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
  }
  ::alarm(0);
  EXPECT_FALSE(fs::exists(dest));
}

// Many files at once give the files and records one after the other gives,
// in the jobs' order, and the first failure in that order.
TEST_F(DrumSamples, ManyAtOnceMatchOneAfterTheOther) {
  const fs::path wav = sox("kick.wav", "-b 16");
  const fs::path aiff = sox("hat.aif", "-b 24", 0.3, 48000, 2);
  std::vector<Json> entries;
  // Mixes the kinds of work: every third entry converts the AIFF, the others use the WAV. So 0 is
  // reversed and converted, 1 reversed, 2 copied and 3 converted.
  for (int i = 0; i < 24; ++i) {
    const std::string target = "Samples/K/" + std::to_string(i) + ".wav";
    entries.push_back(i % 3 == 0 ? entry(aiff, i % 2 == 0, true, target) : entry(wav, i % 4 == 1, false, target));
  }
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "many");
  std::vector<Json> one;
  std::vector<SampleJob> jobs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    one.push_back(materialise_sample(entries[i], dir_ / "one" / (std::to_string(i) + ".wav")));
    // A job points at its entry, so entries must be full before this loop and must not grow
    // afterwards.
    jobs.push_back({&entries[i], dir_ / "many" / (std::to_string(i) + ".wav")});
  }
  // Plain copies leave a null in the list, which keeps the records in step with their jobs.
  EXPECT_EQ(materialise_samples(jobs, false), one);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(bytes(jobs[i].destination), bytes(dir_ / "one" / (std::to_string(i) + ".wav"))) << i;
  }

  std::ofstream(dir_ / "notes.txt") << "text";
  std::ofstream(dir_ / "later.txt") << "text";
  // Replacing elements in place lets the jobs see the new entries through their pointers. Two jobs
  // now fail, and whichever is reached first at run time, the error must be that of job 5, as it
  // comes before 17 in the list.
  entries[5] = entry(dir_ / "notes.txt", false, false);
  entries[17] = entry(dir_ / "later.txt", false, false);
  try {
    materialise_samples(jobs);
    ADD_FAILURE();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "Refusing to copy a non-audio file as a sample: notes.txt");
  }
}

}  // namespace
}  // namespace qm::formats::sfz
