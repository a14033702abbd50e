// Files assembled from the chunk builders, read back by gigtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "formats/gig/gig_chunks.hpp"
#include "gig_fixture.hpp"

namespace fs = std::filesystem;
using namespace qm::formats::gig;
using namespace qm::formats::gig::testing;

namespace {

// Every value that follows `key` in `text`, up to the next blank, comma or
// line end.
std::vector<std::string> values_after(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    const std::size_t to = text.find_first_of(" ,\n", from);
    out.push_back(text.substr(from, to - from));
  }
  return out;
}

}  // namespace

TEST(GigFixtureFile, GigtoolsReadsTheBuiltLayouts) {
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 200; ++i) {
    stereo.push_back(static_cast<std::int16_t>(i * 97 - 9000));
    stereo.push_back(static_cast<std::int16_t>(-i * 31 - 1));
  }
  std::vector<std::int32_t> mono;
  // The ramp runs from -4000000 to 4388300, inside signed 24 bits; the next two lines add both
  // extremes of that range.
  for (int i = 0; i < 301; ++i) mono.push_back((i * 27961) % 8388607 - 4000000);
  mono[7] = -8388608;
  mono[8] = 8388607;
  const FixtureWave w0{pcm16(stereo), 2, 44100, 16, "StereoTone", nullptr, nullptr};
  const FixtureWave w1{pcm24(mono), 1, 48000, 24, "MonoLoop", 10, 250};  // odd PCM length: 903 bytes

  // Three velocity zones need two dimension bits, and two bits address four dimension regions. The
  // fourth zone therefore repeats the third, and the dump below lists five values per field: four
  // for this region and one for `single`.
  FixtureRegion split{36, 59, 1, 127, 0, {}, 3};
  split.zones = {{0, 48, 12, 3932160, 32, 40},
                 {1, 50, -7, 0, -32, 80},
                 {0, 52, 0, -1966080, 0, 127},
                 {0, 52, 0, -1966080, 0, 127}};
  const FixtureRegion single{60, 72, 0, 127, 2, {{1, 66, 5, 0, 10, 0, 10, 250}}, 0};
  const std::string file = gig_file({{"Keys", 0, {split, single}}}, {w0, w1}, "FixtureBank");

  // The process id keeps parallel runs apart, and a leftover directory is cleared first. A failing
  // ASSERT returns early and leaves the files in place.
  const fs::path dir = fs::temp_directory_path() / ("qm_gig_fixture_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_bytes(dir / "f.gig", file);
  int status = -1;
  const std::string dump = run_command("gigdump " + shell_quote((dir / "f.gig").string()), &status);
  ASSERT_EQ(status, 0) << dump;

  EXPECT_NE(dump.find("Name: 'FixtureBank'"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Instrument 1) \"Keys\""), std::string::npos);
  EXPECT_NE(dump.find("Dimension[0]: Type=VELOCITY, Bits=2, Zones=3"), std::string::npos);
  EXPECT_EQ(values_after(dump, "KeyRange="), (std::vector<std::string>{"36-59", "60-72"}));
  EXPECT_EQ(values_after(dump, "VelocityUpperLimit="), (std::vector<std::string>{"40", "80", "127", "127", "0"}));
  EXPECT_EQ(values_after(dump, "UnityNote="), (std::vector<std::string>{"48", "50", "52", "52", "66"}));
  EXPECT_EQ(values_after(dump, "FineTune="), (std::vector<std::string>{"12", "-7", "0", "0", "5"}));
  // Gain is stored in units of 1/655360 dB with the sign turned round: 3932160 / 655360 = 6 prints
  // as -6dB, and -1966080 prints as 3dB.
  EXPECT_EQ(values_after(dump, "Gain="), (std::vector<std::string>{"-6dB", "0dB", "3dB", "3dB", "0dB"}));
  EXPECT_EQ(values_after(dump, "Pan="), (std::vector<std::string>{"32", "-32", "0", "0", "10"}));
  // The fixture's loop end is exclusive and gigdump's is inclusive, so 250 shows as 249.
  EXPECT_NE(dump.find("1 Loops (Type: normal), LoopFraction=0, Start=10, End=249"), std::string::npos);

  const std::string extract = run_command("cd " + shell_quote(dir.string()) + " && gigextract f.gig .", &status);
  ASSERT_EQ(status, 0) << extract;
  // Comparing the data chunks covers the 903-byte payload too, whose pad byte must not turn up as
  // sample data.
  EXPECT_EQ(wav_data(dir / "1_StereoTone.wav"), w0.pcm);
  EXPECT_EQ(wav_data(dir / "2_MonoLoop.wav"), w1.pcm);
  fs::remove_all(dir);
}
