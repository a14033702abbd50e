// YTWV waves: hand-built streams for every edge of the layout, the writer's
// own waves read back exactly, and the samples checked against sox.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/numeric.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ytwv.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
namespace sc = qm::formats::scratch;
using qm::Json;

namespace {

// Returns the parser's message, or "(parsed)" when nothing was thrown. Exceptions of types other
// than PpfError aren't caught here and fail the calling test.
std::string refusal(const std::string& data) {
  try {
    (void)ppf::parse_ytwv(data);
  } catch (const ppf::PpfError& e) {
    return e.what();
  }
  return "(parsed)";
}

// Waves point into their bytes: the tests keep every stream they parse.
std::string_view keep(std::string bytes) {
  // A deque doesn't move its elements when it grows at the end. In a vector, a reallocation would
  // move short strings along with their inline characters and leave earlier views dangling.
  static std::deque<std::string> kept;
  return kept.emplace_back(std::move(bytes));
}

// One channel, two frames of 16 bits at 44100 Hz. That promises 4 bytes, which is just what the
// two samples in kSsnd supply.
const std::string kComm = t::ychunk("COMM", t::comm_body(1, 2, 16, 44100));
const std::string kSsnd = t::ychunk("SSND", t::ssnd_body(t::pcm_be({1, -1})));

}  // namespace

TEST(PpfYtwv, RefusalsOfTheWalk) {
  // The FORM size is zero in these streams, and those with sound chunks still parse, so the walk
  // doesn't rely on it.
  const std::string head = "FORM" + t::be32(0) + "YTWV";
  // Some cases pin which check comes first. An unsupported compression is reported although SSND
  // is missing too, and a compressed chunk turns the plain "missing" message into the compressed
  // one. Sizes are frames times channels times bytes per sample: 1000 x 2 x 2 promises 4000, so
  // 3998 is refused. The channel count is signed, so -2 is reported as such.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head.substr(0, 11), "not a FORM/YTWV stream"},
      {"RIFF" + t::be32(0) + "YTWV", "not a FORM/YTWV stream"},
      {"FORM" + t::be32(0) + "AIFF", "not a FORM/YTWV stream"},
      {head, "YTWV is missing COMM or SSND"},
      {head + kComm, "YTWV is missing COMM or SSND"},
      {head + kComm + t::ychunk("APCp", ""), std::string(ppf::COMPRESSED_WAVE_MESSAGE)},
      {head + t::ychunk("WXC1", "abc") + kSsnd, std::string(ppf::COMPRESSED_WAVE_MESSAGE)},
      {head + t::ychunk("SSND", "", 100), "YTWV chunk b'SSND' overruns the stream"},
      {head + t::ychunk("COMM", std::string(17, '\0')), "YTWV COMM is too short"},
      {head + t::ychunk("COMM", t::comm_body(1, 2, 16, 44100, std::string(1, '\0'))) + kSsnd,
       "unsupported YTWV compression b'\\x00'"},
      {head + t::ychunk("COMM", t::comm_body(1, 2, 16, 44100, std::string("sowt"))),
       "unsupported YTWV compression b'sowt'"},
      {head + kComm + t::ychunk("SSND", "1234567"), "YTWV SSND is too short"},
      {head + t::ychunk("COMM", t::comm_body(1, 50, 16, 44100)) + t::ychunk("SSND", t::ssnd_body(std::string(98, 'x'))),
       "YTWV SSND holds 98 bytes but COMM promises 100"},
      {head + t::ychunk("COMM", t::comm_body(2, 1000, 16, 44100)) +
           t::ychunk("SSND", t::ssnd_body(std::string(3998, 'x'))),
       "YTWV SSND holds 3998 bytes but COMM promises 4000"},
      {head + t::ychunk("COMM", t::comm_body(0, 10, 16, 44100)) + kSsnd,
       "malformed YTWV wave: COMM declares 0 channel(s)"},
      {head + t::ychunk("COMM", t::comm_body(-2, 10, 16, 44100)) + kSsnd,
       "malformed YTWV wave: COMM declares -2 channel(s)"},
  };
  for (const auto& [data, message] : cases) EXPECT_EQ(refusal(data), message) << message;
  // Reads past a MARK body and rates out of range are malformed waves.
  for (const std::string& bad : {t::ychunk("MARK", ""), t::ychunk("MARK", t::be16(3) + std::string(10, '\0')),
                                 t::ychunk("MARK", t::be16(1) + "abc")}) {
    // Only the start of the message is compared. The bodies are an empty one, one that announces 3
    // marks in 10 bytes, and one whose single mark is cut off after 3 bytes.
    EXPECT_EQ(refusal(head + bad + kComm + kSsnd).rfind("malformed YTWV wave: ", 0), 0u);
  }
  // In COMM the channels take 2 bytes, the frames 4 and the bits 2, so the ten-byte rate begins at
  // byte 8.
  std::string huge = t::comm_body(1, 2, 16, 44100);
  huge[8] = '\x80';  // the top bit of the exponent field
  EXPECT_EQ(refusal(head + t::ychunk("COMM", huge) + kSsnd), "malformed YTWV wave: sample rate out of range");
  std::string big_rate = t::comm_body(1, 2, 16, 44100);
  // The exponent becomes 0x401F. Less the bias of 0x3FFF that is 32, so the value is at least 2 to
  // the 32nd.
  big_rate[8] = '\x40';
  big_rate[9] = '\x1F';  // 2^32 and more
  EXPECT_EQ(refusal(head + t::ychunk("COMM", big_rate) + kSsnd), "malformed YTWV wave: sample rate out of range");
  // A rate a double holds but no sound file may carry: its conversions
  // would ask for gigabytes. The bounds themselves are waves.
  for (const double rate : {1.0, 999.0, 768001.0, 2147483647.0}) {
    // The body is built with a rate of 0 and its ten rate bytes are then overwritten, so the test
    // controls the exact encoded value.
    std::string odd = t::comm_body(1, 2, 16, 0);
    odd.replace(8, 10, ppf::_ext80(rate));
    EXPECT_EQ(refusal(head + t::ychunk("COMM", odd) + kSsnd),
              "malformed YTWV wave: sample rate " + qm::fixed_trimmed(rate, 3) + " Hz is outside 1000-768000 Hz");
  }
  for (const double rate : {1000.0, 768000.0}) {
    std::string edge = t::comm_body(1, 2, 16, 0);
    // Both limits are inclusive; 999 and 768001 above are refused.
    edge.replace(8, 10, ppf::_ext80(rate));
    EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("COMM", edge) + kSsnd)).comm.sample_rate,
              static_cast<std::int64_t>(rate));
  }
}

TEST(PpfYtwv, WhatTheWalkAccepts) {
  const std::string head = "FORM" + t::be32(0) + "YTWV";
  // Trailing bytes under 8, a trailing empty chunk header, an odd chunk with
  // its pad and an odd last chunk without one.
  auto w = ppf::parse_ytwv(keep(head + kComm + t::ychunk("ODD!", "abc") + kSsnd + "1234567"));
  // Seven bytes are too few for a chunk header, which takes eight, so the walk ends there without
  // an error.
  EXPECT_EQ(w.comm.frames, 2);
  w = ppf::parse_ytwv(keep(head + kComm + kSsnd + "ZERO" + t::be32(0)));
  EXPECT_EQ(w.pcm_be.size(), 4u);
  // The last argument leaves out the pad byte after the odd body. The chunk is still read, and its
  // bytes come back as lowercase hex.
  w = ppf::parse_ytwv(
      keep(head + kComm + kSsnd + t::ychunk("INST", std::string("\x01\x0a\xff", 3), std::nullopt, false)));
  EXPECT_EQ(w.inst, "010aff");
  // Compression NONE and four zero bytes; an APCp chunk beside a full wave.
  for (const std::string& type : {std::string("NONE"), std::string(4, '\0')})
    EXPECT_EQ(
        ppf::parse_ytwv(keep(head + t::ychunk("COMM", t::comm_body(1, 2, 16, 48000, type)) + kSsnd)).comm.sample_rate,
        48000);
  // A compressed chunk is refused only when COMM or SSND is missing, as in the refusals above.
  EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("APCp", "x") + kComm + kSsnd)).comm.channels, 1);
  // The last COMM and SSND win; MARK chunks add up.
  const std::string mark2 = t::be16(2) + t::be16(1) + t::be32(10) +
                            "\x04"
                            "abcd" +
                            std::string(1, '\0') + t::be16(2) + t::be32(20) +
                            "\x05"
                            "ab\xe9"
                            "de";
  // The mark announces a name of 9 bytes but 3 are left, so the name is cut short and not refused.
  // In mark2 the name "abcd" with its length byte makes 5 bytes and needs a pad, while the next
  // one makes 6 and needs none.
  const std::string mark1 = t::be16(1) + t::be16(-3 & 0xFFFF) + t::be32(30) +
                            "\x09"
                            "cut";  // the name runs past the body
  // The first SSND holds 2 bytes, which fits neither COMM. The stream parses all the same, so
  // sizes are compared after the walk, using the chunks that won.
  w = ppf::parse_ytwv(keep(head + t::ychunk("COMM", t::comm_body(2, 9, 8, 8000)) + t::ychunk("MARK", mark2) + kComm +
                           t::ychunk("SSND", t::ssnd_body("zz")) + t::ychunk("MARK", mark1) +
                           t::ychunk("SSND", t::ssnd_body(t::pcm_be({5, 6}), 2))));
  EXPECT_EQ(w.comm.channels, 1);
  EXPECT_EQ(w.comm.sample_rate, 44100);
  EXPECT_EQ(w.pcm_be, t::pcm_be({5, 6}));
  // Two marks from the first chunk are followed by one from the second, in stream order.
  ASSERT_EQ(w.marks.size(), 3u);
  EXPECT_EQ(w.marks[0].name, "abcd");
  EXPECT_EQ(w.marks[1].position, 20);
  // The lone byte 0xE9 isn't valid UTF-8 and becomes one replacement character, with the letters
  // around it kept.
  EXPECT_EQ(w.marks[1].name, "ab\uFFFDde");
  // Mark ids are signed 16-bit values, so 0xFFFD reads as -3.
  EXPECT_EQ(w.marks[2].id, -3);
  EXPECT_EQ(w.marks[2].name, "cut");
  // A data offset beyond the body leaves no samples, which only a COMM
  // promising none accepts; bits 24 and 12 count whole bytes.
  EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("COMM", t::comm_body(1, 0, 16, 44100)) +
                                 t::ychunk("SSND", t::be32(50) + t::be32(0))))
                .pcm_be,
            "");
  // 12 bits count as one whole byte, so 4 frames need just the 4 bytes given.
  EXPECT_EQ(ppf::parse_ytwv(
                keep(head + t::ychunk("COMM", t::comm_body(1, 4, 12, 44100)) + t::ychunk("SSND", t::ssnd_body("1234"))))
                .comm.bits,
            12);
  // Two frames of three bytes match the 6 bytes given, so parsing succeeds. The depth is refused
  // only when the samples are decoded.
  const auto w24 = ppf::parse_ytwv(
      keep(head + t::ychunk("COMM", t::comm_body(1, 2, 24, 44100)) + t::ychunk("SSND", t::ssnd_body("123456"))));
  EXPECT_THROW((void)ppf::_decode_pcm(w24), ppf::PpfError);
  // Runs the decoder again to check the message. The EXPECT_THROW before it covers the case where
  // nothing is thrown and this handler is never reached.
  try {
    (void)ppf::_decode_pcm(w24);
  } catch (const ppf::PpfError& e) {
    EXPECT_STREQ(e.what(), "unsupported YTWV bit depth 24");
  }
  // Rates: a zero mantissa is 0 whatever the exponent; 22050 and a rounded fraction.
  std::string zero = t::comm_body(1, 2, 16, 0);
  // Sets an exponent while the mantissa stays zero. The resulting rate of 0 is accepted even
  // though the lower limit for other rates is 1000 Hz.
  zero[8] = '\x40';
  EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("COMM", zero) + kSsnd)).comm.sample_rate, 0);
  EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("COMM", t::comm_body(1, 2, 16, 22050)) + kSsnd)).comm.sample_rate,
            22050);
  // Both halves are tested because plain rounding up would also give 44102 for 44101.5. Only
  // 44100.5, which goes down to the even 44100, shows the rule.
  std::string half = t::comm_body(1, 2, 16, 0);
  half.replace(8, 10, ppf::_ext80(44100.5));
  EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("COMM", half) + kSsnd)).comm.sample_rate, 44100);  // ties to even
  half.replace(8, 10, ppf::_ext80(44101.5));
  EXPECT_EQ(ppf::parse_ytwv(keep(head + t::ychunk("COMM", half) + kSsnd)).comm.sample_rate, 44102);
}

TEST(PpfYtwv, DecodesTheWritersWavesExactlyAndAgreesWithSox) {
  std::vector<std::int16_t> pcm(777);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(32767 * std::sin(0.3 * double(i)));
  // The sine only reaches down to about -32767, so the lowest 16-bit value is put in by hand.
  pcm[0] = -32768;
  // After the samples come the rate, the two loop points and the key. The points return as marks 5
  // and 700, and key 61 as the first INST byte, 3d.
  const auto w = ppf::parse_ytwv(keep(ppf::build_ytwv(pcm, 48000, 5, 700, 61)));
  EXPECT_EQ(w.comm.channels, 1);
  EXPECT_EQ(w.comm.frames, 777);
  EXPECT_EQ(w.comm.bits, 16);
  EXPECT_EQ(w.comm.sample_rate, 48000);
  ASSERT_EQ(w.marks.size(), 2u);
  EXPECT_EQ(w.marks[0].position, 5);
  EXPECT_EQ(w.marks[0].name, "beg loop");
  EXPECT_EQ(w.marks[1].position, 700);
  EXPECT_EQ(w.inst, "3d00000000000000000100010002000000000000");
  EXPECT_EQ(ppf::_decode_pcm(w), pcm);

  // A hand-built stereo wave with trailing data: sox decodes the same frames.
  std::vector<std::int16_t> stereo;
  // The left channel rises from -15000 to 14940 and the right falls from 0 to -24950. Both fit 16
  // bits, and swapped channels would show.
  for (int i = 0; i < 500; ++i) {
    stereo.push_back(static_cast<std::int16_t>(i * 60 - 15000));
    stereo.push_back(static_cast<std::int16_t>(-i * 50));
  }
  // Three more values follow the 500 frames, 2006 bytes where COMM promises 2000. Too many bytes
  // are accepted; only too few are refused.
  std::string bytes = t::ytwv({t::ychunk("COMM", t::comm_body(2, 500, 16, 32000)),
                               t::ychunk("SSND", t::ssnd_body(t::pcm_be(stereo) + t::pcm_be({7, 7, 7})))});
  // This stream isn't passed through keep, so the wave is valid only while bytes lives unchanged.
  // It is decoded before bytes is edited below.
  const auto sw = ppf::parse_ytwv(bytes);
  const auto decoded = ppf::_decode_pcm(sw);
  EXPECT_EQ(decoded, stereo);  // the trailing values are dropped
  sc::ScratchDir dir("ppf-ytwv-sox");
  // Only the form type at offset 8 is swapped, four bytes for four, so sox reads the same chunks
  // as an ordinary AIFF file.
  bytes.replace(8, 4, "AIFF");
  sc::spit(dir / "s.aiff", bytes);
  int rc = 0;
  // Asks for raw signed 16-bit little-endian output, and the trim counts in samples and stops at
  // the 500 frames that COMM declares.
  sc::sh("sox " + sc::q(dir / "s.aiff") + " -t raw -e signed -b 16 -L " + sc::q(dir / "s.raw") + " trim 0 500s", &rc);
  ASSERT_EQ(rc, 0);
  const std::string raw = sc::slurp(dir / "s.raw");
  // 500 frames of 2 channels at 2 bytes each.
  ASSERT_EQ(raw.size(), 2000u);
  // The bytes are made unsigned before they are joined. A plain char can be negative, and its sign
  // extension would spoil the high byte.
  for (std::size_t i = 0; i < decoded.size(); ++i)
    ASSERT_EQ(static_cast<std::int16_t>(std::uint8_t(raw[2 * i]) | (std::uint8_t(raw[2 * i + 1]) << 8)), decoded[i])
        << i;
}

TEST(PpfYtwv, StereoMismatchesListSampleFieldsFirst) {
  const Json left = {
      {"sampleSize", 52000}, {"startPoint", 0}, {"loopStartPoint", 10}, {"loopEndPoint", 48000}, {"waveType", "A"}};
  Json right = left;
  const auto lw = ppf::parse_ytwv(keep(t::simple_wave({1, 2, 3, 4})));
  // Passing the same wave for both sides leaves only the fields to compare. The field sampleSize
  // of 52000 isn't held against the wave's 4 frames.
  EXPECT_TRUE(ppf::_stereo_mismatches(left, right, lw, lw).empty());
  right["loopStartPoint"] = 11;
  right["loopEndPoint"] = 47999;
  // The apostrophe makes the message put this value in double quotes, while a plain string gets
  // single ones.
  right["waveType"] = "it's";
  const auto rw = ppf::parse_ytwv(keep(t::simple_wave({1, 2}, 1, 48000)));
  // The equal sampleSize and startPoint aren't listed. The wave's own differences come last, the
  // rate before the frame count.
  EXPECT_EQ(ppf::_stereo_mismatches(left, right, lw, rw),
            (std::vector<std::string>{"loopStartPoint: L=10 R=11", "loopEndPoint: L=48000 R=47999",
                                      "waveType: L='A' R=\"it's\"", "COMM.sample_rate: L=44100 R=48000",
                                      "COMM.frames: L=4 R=2"}));
}
