// Every source format libsndfile writes through every route that rewrites
// audio: each rewrite answers success, keeps the depth of its source, and
// maps its copy to the root the source's own chunk says (a WAV's smpl, an
// AIFF's INST), appended byte by byte to what libsndfile wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "../../common/sample_bytes.hpp"
#include "../../common/sound_formats.hpp"
#include "api/loops/loop_edit_routes.hpp"
#include "rewrite_asks.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace b = qm::test::bytes;
using rewrite::Ask;

constexpr int kRate = 48000;

// How many bits of a sample a subtype keeps (a float's mantissa and sign;
// what a coded subtype decodes to); 0 for one we know nothing of.
int precision(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_DPCM_8: return 8;
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_VOX_ADPCM: return 12;
    case SF_FORMAT_ALAW:
    case SF_FORMAT_GSM610: return 13;
    case SF_FORMAT_ULAW:
    case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24:
    case SF_FORMAT_NMS_ADPCM_32:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40: return 14;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DPCM_16:
    case SF_FORMAT_ALAC_16:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return 16;
    case SF_FORMAT_ALAC_20: return 20;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24:
    case SF_FORMAT_DWVW_N:
    case SF_FORMAT_ALAC_24: return 24;
    case SF_FORMAT_FLOAT: return 25;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32: return 32;
    case SF_FORMAT_DOUBLE: return 53;
    default: return 0;
  }
}

std::string format_name(int code) {
  SF_FORMAT_INFO major{}, sub{};
  major.format = code & SF_FORMAT_TYPEMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof(major));
  sub.format = code & SF_FORMAT_SUBMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof(sub));
  return std::string(major.name ? major.name : "?") + " / " + (sub.name ? sub.name : "?");
}

int subtype_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  return info.format & SF_FORMAT_SUBMASK;
}

// 0.1 s of silence, 0.3 s of a 441 Hz sine at half scale, 0.1 s of silence,
// in `code` as libsndfile writes it; false when libsndfile cannot.
bool write_tone(const fs::path& path, int code, int channels) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = channels;
  info.format = code;
  if (sf_format_check(&info) == 0) return false;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const int frames = kRate / 2;
  std::vector<double> data(static_cast<std::size_t>(frames * channels), 0.0);
  for (int i = kRate / 10; i < frames - kRate / 10; ++i)
    for (int c = 0; c < channels; ++c)
      data[static_cast<std::size_t>(i * channels + c)] = (0.5 - 0.1 * c) * std::sin(2.0 * M_PI * 441.0 * i / kRate);
  const bool whole = sf_writef_double(f, data.data(), frames) == frames;
  sf_close(f);
  return whole;
}

// The pitch a WAV's smpl or an AIFF's INST says (root plus its fraction,
// root less its detune); nullopt for a file holding neither.
std::optional<double> stated_pitch(const std::string& file) {
  if (const auto s = b::read_smpl(file)) return s->root + s->fraction / 4294967296.0;
  if (const auto i = b::read_full_inst(file)) return i->base_note - i->detune / 100.0;
  return std::nullopt;
}

// A sampler chunk appended to the file libsndfile wrote, as another
// program adds one: a smpl of 62 and a quarter with one loop to a RIFF
// WAVE, an INST of 67 at +15 cents with its sustain loop's markers to an
// AIFF; false for a container that holds neither.
bool add_sampler_chunk(const fs::path& path) {
  std::string file = b::slurp(path);
  if (file.size() < 12) return false;
  const std::string kind = file.substr(0, 4) + file.substr(8, 4);
  if (kind == "RIFFWAVE") {
    if (file.size() % 2) file.push_back('\0');
    file += b::smpl_chunk({62, 1073741824u, {{0, 6000, 11999}}}, kRate);
    const std::string size = b::le32(static_cast<std::uint32_t>(file.size() - 8));
    file.replace(4, 4, size);
  } else if (kind == "FORMAIFF" || kind == "FORMAIFC") {
    if (file.size() % 2) file.push_back('\0');
    file += b::aiff_named_mark_chunk({{1, 6000, "beg"}, {2, 12000, "end"}});
    file += b::aiff_full_inst_chunk({67, 15, 40, 90, 20, 110, -2, 1, 1, 2, 0, 0, 0});
    const std::string size = b::be32(static_cast<std::uint32_t>(file.size() - 8));
    file.replace(4, 4, size);
  } else {
    return false;
  }
  b::spit(path, file);
  return true;
}

// Whether libsndfile reads the file from an open descriptor, as every
// reader of ours does.
bool opens_without_its_name(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  SF_INFO info{};
  SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  sf_close(f);
  return true;
}

class SourceFormats : public ::testing::TestWithParam<std::size_t> {
 protected:
  test::ProcessingServer server;
};

TEST(SourceFormatsTable, EveryRewriteRouteIsAsked) { rewrite::expect_every_route_asked(); }

// One route, every format: a success whose files keep the source's depth
// (a float stays float, a double double) and the root its chunk says.
TEST_P(SourceFormats, EachFormatKeepsItsDepthAndItsRoot) {
  install_loop_edit_routes();
  const Ask& ask = rewrite::asks().at(GetParam());
  SCOPED_TRACE(ask.what);
  const fs::path partner = server.work() / "partner.wav";
  ASSERT_TRUE(write_tone(partner, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1));
  int n = 0, asked = 0;
  const auto ask_one = [&](const qm::test::SoundFormat& format) {
    const fs::path folder = server.work() / ("f" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path source = folder / ("take." + format.extension);
    // Stereo where the format holds two channels; a format of fewer
    // channels than the route needs has no row.
    if (!write_tone(source, format.code, 2) && (ask.stereo || !write_tone(source, format.code, 1))) return;
    ++asked;
    const bool chunk = add_sampler_chunk(source);
    const int source_subtype = subtype_of(source);
    ASSERT_GE(source_subtype, 0) << "libsndfile reads what it wrote";
    rewrite::Place place{folder / "out", partner, {}};
    const auto reply = server.post(ask.route, ask.body(source, place));
    if (!opens_without_its_name(source)) {
      // What libsndfile reads only by the file's name (an SD2's resource
      // fork) is refused as no audio it reads, by name, nothing written.
      EXPECT_EQ(reply.status / 100, reply.body.contains("results") ? 2 : 4) << reply.body.dump();
      const std::string named = (place.in_place.empty() ? source : place.in_place).filename().string();
      EXPECT_NE(reply.body.dump().find(named), std::string::npos) << reply.body.dump();
      EXPECT_TRUE(rewrite::written_by(ask, reply.body, source, place).empty() || !place.in_place.empty());
      fs::remove_all(folder);
      return;
    }
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const std::vector<rewrite::Written> files = rewrite::written_by(ask, reply.body, source, place);
    ASSERT_FALSE(files.empty()) << reply.body.dump();
    for (const rewrite::Written& w : files) {
      SCOPED_TRACE(w.path.filename().string());
      const int subtype = subtype_of(w.path);
      ASSERT_GE(subtype, 0);
      // Integer storage as wide as the source's; float storage holds the
      // level of every integer sample (a 24-bit one exactly), and a double
      // only as a double.
      if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        EXPECT_TRUE(source_subtype != SF_FORMAT_DOUBLE || subtype == SF_FORMAT_DOUBLE) << "a double narrowed to float";
      } else {
        EXPECT_GE(precision(subtype), precision(source_subtype)) << format_name(subtype | SF_FORMAT_WAV);
      }
      const std::string written = b::slurp(w.path);
      const std::optional<double> pitch = stated_pitch(written);
      if (chunk) {
        const std::optional<double> was = stated_pitch(b::slurp(source));
        ASSERT_TRUE(was.has_value());
        ASSERT_TRUE(pitch.has_value()) << "the copy holds no root";
        EXPECT_NEAR(*pitch, *was + ask.shift, 0.006);
      } else if (ask.shift != 0.0) {
        ASSERT_TRUE(pitch.has_value());
        EXPECT_NEAR(*pitch, 60.0 + ask.shift, 0.006);
      }
    }
    if (ask.shift != 0.0 && chunk) {
      // The answer maps the copy where its chunk does.
      const double said = reply.body["pitch_keycenter"].get<double>() - reply.body["tune"].get<double>() / 100.0;
      EXPECT_NEAR(said, *stated_pitch(b::slurp(source)) + ask.shift, 0.006) << reply.body.dump();
    }
    fs::remove_all(folder);
  };
  for (const qm::test::SoundFormat& format : qm::test::every_written_sound_format()) {
    SCOPED_TRACE(format_name(format.code));
    ask_one(format);
  }
  EXPECT_GT(asked, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryRewrite, SourceFormats, ::testing::Range<std::size_t>(0, rewrite::asks().size()),
                         rewrite::ask_name);

}  // namespace
}  // namespace qm::api
