// The rewrite door that every processing route writes through, given a
// source of each container and sample format libsndfile writes and asked
// for a WAV (split slices and shifted copies are WAVs whatever their
// source): each is written, at no less than the source's depth.
#include <gtest/gtest.h>

#include "api/processing/processing_common.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"
#include "tests/common/sound_formats.hpp"
#include "tests/common/temp_dir.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

TEST(RewriteDoor, AWavFromASourceOfAnyFormatHoldsItsAudioAtItsDepth) {
  const test::TempDir dir("qm_wav_door");
  AudioBuffer<double> audio(1, 4410);
  for (std::size_t i = 0; i < audio.frames(); ++i)
    audio.at(0, i) = 0.5 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 44100.0);
  int written = 0;
  for (const test::SoundFormat& f : test::every_written_sound_format()) {
    const std::optional<std::string> format = model::sndfile_format_name(f.code);
    const std::optional<std::string> subtype = model::sndfile_subtype_name(f.code);
    if (!format || !subtype) continue;
    const std::string row = *format + " " + *subtype;
    const fs::path src = dir.path() / ("src_" + *format + "_" + *subtype + "." + f.extension);
    model::SoundFileInfo source;
    AudioBuffer<double> held;
    try {
      model::write_audio_as(src, audio, 44100, *format, *subtype);
      source = model::sound_file_info(src);
      held = model::load_audio_as_channel_first(src).first;
    } catch (const std::exception&) {
      continue;  // this libsndfile cannot make or read it back (a codec left out)
    }
    const fs::path out = dir.path() / ("out_" + *format + "_" + *subtype + ".wav");
    try {
      write_sample_file(out.string(), held, source.sample_rate, "WAV", source.subtype, std::nullopt);
    } catch (const std::exception& e) {
      ADD_FAILURE() << row << ": " << e.what();
      continue;
    }
    ++written;
    const model::SoundFileInfo info = model::sound_file_info(out);
    EXPECT_EQ(info.format, "WAV") << row;
    const std::optional<int> in_bits = model::subtype_bits(source.subtype);
    const std::optional<int> out_bits = model::subtype_bits(info.subtype);
    if (in_bits) {
      EXPECT_TRUE(model::is_float_subtype(info.subtype) || (out_bits && *out_bits >= *in_bits))
          << row << " written as " << info.subtype;
    }
    // What the source held is what the WAV holds.
    const AudioBuffer<double> back = model::load_audio_as_channel_first(out).first;
    // A block codec (ADPCM, GSM) fills its last block with silence.
    if (in_bits) {
      ASSERT_EQ(back.frames(), held.frames()) << row;
    } else {
      ASSERT_GE(back.frames(), held.frames()) << row;
    }
    // A lossy codec encodes again; only the depth of linear storage is kept.
    if (!in_bits) continue;
    double worst = 0.0;
    for (std::size_t i = 0; i < held.frames(); ++i) worst = std::max(worst, std::abs(back.at(0, i) - held.at(0, i)));
    EXPECT_LE(worst, std::ldexp(1.0, 1 - *in_bits)) << row;
  }
  EXPECT_GT(written, 0) << "libsndfile listed no format it writes";
}

}  // namespace
}  // namespace qm::api
