// The extensible header of a source carried into a file written from it:
// which of its channel mask and valid bits each target takes, the samples
// rounded to the valid bits, the other chunks kept when a plain header is
// rebuilt, and the same bytes for a file held in memory. Files made byte by
// byte, read back by the test's own chunk reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../common/sample_bytes.hpp"
#include "../../common/temp_dir.hpp"
#include "model/sample_metadata.hpp"

namespace qm::model {
namespace {

namespace b = qm::test::bytes;

std::string words32(const std::vector<std::int32_t>& v) { return b::data_int32(v); }

TEST(WavExtension, EachTargetTakesWhatItCanHold) {
  qm::test::TempDir dir("qm-wavex");
  const std::vector<std::int32_t> on_grid = {0x100, -0x200, 0x7FFFFF00, -0x7FFFFF00, 0, 0x300};
  b::spit(dir / "source.wav", b::riff(b::fmt_extensible_chunk(48000, 6, 32, 24, 0x60F) + words32(on_grid)));
  // Off the 24-bit grid: 0x180 is a tie that rounds to the even 0x200,
  // 0x280 one that rounds to 0x200, 0x17F and -0x181 round to the nearer
  // step, and the largest word rounds up past the top and is held there.
  const std::vector<std::int32_t> off_grid = {0x180, 0x280, 0x17F, -0x181, 0x7FFFFFFF, -0x7FFFFFFF - 1};
  const std::vector<std::int32_t> rounded = {0x200, 0x200, 0x100, -0x200, 0x7FFFFF00, -0x7FFFFFFF - 1};
  const std::string smpl = b::smpl_chunk({61, 0, {{0, 1, 2}}}, 48000);
  const std::string list = b::chunk("LIST", "INFO" + b::chunk("INAM", "Take"));
  const struct {
    const char* what;
    std::string target;
    bool changed;
    b::WavFormat expected;  // tag, channels, bits, valid bits, mask, coding
    std::string data;       // the data chunk's body afterwards
  } cases[] = {
      {"plain 32-bit, rebuilt",
       b::riff(b::fmt_chunk(48000, 6, 32) + words32(off_grid) + smpl + list),
       true,
       {0xFFFE, 6, 32, 24, 0x60F, 1},
       words32(rounded).substr(8)},
      {"extensible of the default speakers",
       b::riff(b::fmt_extensible_chunk(48000, 6, 32, 32, 0x3F) + words32(on_grid)),
       true,
       {0xFFFE, 6, 32, 24, 0x60F, 1},
       words32(on_grid).substr(8)},
      {"mono slice: precision, no speakers",
       b::riff(b::fmt_chunk(48000, 1, 32) + words32(off_grid)),
       true,
       {0xFFFE, 1, 32, 24, 0, 1},
       words32(rounded).substr(8)},
      {"16-bit: speakers only",
       b::riff(b::fmt_chunk(48000, 6, 16) + b::data_int16({1, 2, 3, 4, 5, 6})),
       true,
       {0xFFFE, 6, 16, 16, 0x60F, 1},
       b::data_int16({1, 2, 3, 4, 5, 6}).substr(8)},
      {"float: speakers only",
       b::riff(b::fmt_chunk(48000, 6, 32, true) + b::data_float({0.5f, 1.5f, -2.0f, 0, 0, 0})),
       true,
       {0xFFFE, 6, 32, 32, 0x60F, 3},
       b::data_float({0.5f, 1.5f, -2.0f, 0, 0, 0}).substr(8)},
      {"mono 16-bit: nothing to take",
       b::riff(b::fmt_chunk(48000, 1, 16) + b::data_int16({1, 2})),
       false,
       {1, 1, 16, 16, 0, 0},
       b::data_int16({1, 2}).substr(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir / "target.wav";
    b::spit(target, c.target);
    std::string image = c.target;
    EXPECT_EQ(keep_wav_extension(dir / "source.wav", target), c.changed);
    EXPECT_EQ(keep_wav_extension_in_image(dir / "source.wav", image), c.changed);
    const std::string written = b::slurp(target);
    EXPECT_EQ(written, image) << "the file and the image come out alike";
    EXPECT_EQ(b::get_le32(written, 4), written.size() - 8) << "the RIFF size states the file";
    const auto format = b::read_wav_format(written);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->tag, c.expected.tag);
    EXPECT_EQ(format->channels, c.expected.channels);
    EXPECT_EQ(format->bits, c.expected.bits);
    EXPECT_EQ(format->valid_bits, c.expected.valid_bits);
    EXPECT_EQ(format->mask, c.expected.mask);
    EXPECT_EQ(format->sub_tag, c.expected.sub_tag);
    EXPECT_EQ(b::riff_chunk(written, "data"), c.data);
    for (const auto& [id, body] : b::riff_chunks(c.target))
      if (id != "fmt " && id != "data") {
        EXPECT_EQ(b::riff_chunk(written, id), body) << id;
      }
  }
}

TEST(WavExtension, APlainSourceLeavesTheTargetAsItWas) {
  qm::test::TempDir dir("qm-wavex");
  b::spit(dir / "plain.wav", b::riff(b::fmt_chunk(48000, 6, 32) + words32({0, 0, 0, 0, 0, 0})));
  const std::string target = b::riff(b::fmt_chunk(48000, 6, 32) + words32({0x180, 0, 0, 0, 0, 0}));
  b::spit(dir / "target.wav", target);
  EXPECT_FALSE(keep_wav_extension(dir / "plain.wav", dir / "target.wav"));
  EXPECT_FALSE(keep_wav_extension(dir / "missing.wav", dir / "target.wav"));
  EXPECT_EQ(b::slurp(dir / "target.wav"), target);
}

}  // namespace
}  // namespace qm::model
