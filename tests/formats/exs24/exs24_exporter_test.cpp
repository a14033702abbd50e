/*
 * These tests pin the bytes that the EXS24 writer produces, mostly by building one payload and
 * reading single offsets out of the returned string. The first test covers the value and text
 * helpers whose clamping, fallback and padding show up again in the group, zone and sample
 * payloads. The later ones check those payloads, then the facts read from real audio files. The
 * last test joins four encoded blocks into a whole file and parses it back, so writer and reader
 * must agree. Numbers are little-endian throughout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exs24_instrument_fixture.hpp"
#include "formats/exs24/exs24.hpp"
#include "formats/exs24/exs24_exporter.hpp"

namespace exs = qm::formats::exs24;
using qm::Json;

namespace {

// The cast to unsigned matters where char is signed: a stored 0xFA would otherwise read as -6 and
// fail against 0xFA.
std::uint8_t byte_at(const std::string& s, std::size_t at) { return static_cast<std::uint8_t>(s[at]); }
// Starts at the highest byte and shifts down to the lowest, so d0 07 00 00 gives 0x7D0, which is
// 2000.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | byte_at(s, at + static_cast<std::size_t>(i));
  return v;
}
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The fixed 1 and 2 come back at offsets 88 and 92 of the payload. The default of 44100 frames
// makes 44099 the last valid frame in the expectations below.
std::string zone(const Json& region, std::int64_t frames = 44100, bool* dropped = nullptr) {
  return exs::build_zone_payload(region, 1, 2, frames, dropped);
}

}  // namespace

// Halves go to the even neighbour: 12.5 gives 12, 13.5 gives 14 and -0.5 gives 0. Numeric strings
// are read as numbers, even with blanks around them. Null, NaN and other text give the fallback,
// which is returned unclamped: 500 stays 500 in a range of 0 to 127.
TEST(Exs24Writer, ValueFunctions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json value;
    std::int64_t low, high, fallback, want;
  } cases[] = {{"12.5", 0, 127, 0, 12}, {13.5, 0, 127, 0, 14}, {300, 0, 255, 0, 255}, {nullptr, 0, 127, 5, 5},
               {"abc", 0, 127, 7, 7},   {nan, 0, 127, 3, 3},   {true, 0, 127, 0, 1},  {"x", 0, 127, 500, 500},
               {-0.5, -10, 10, 9, 0},   {" 2.5 ", 0, 9, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(exs::clip_value(c.value, c.low, c.high, c.fallback), c.want) << c.value.dump();
  }
  // Infinity is an error, unlike NaN, which takes the fallback in the table above.
  EXPECT_THROW(exs::clip_value(std::numeric_limits<double>::infinity(), 0, 1, 0), qm::ValueError);
  // Values are clamped to -128..127 first and then stored as two's complement, so -200 becomes
  // -128 and is written as 128.
  EXPECT_EQ(exs::i8_value(-1), 255);
  EXPECT_EQ(exs::i8_value(-200), 128);
  EXPECT_EQ(exs::i8_value(200), 127);
  EXPECT_EQ(exs::i8_value("abc"), 0);

  EXPECT_EQ(exs::encode_text(nullptr, 64), std::string(64, '\0'));
  EXPECT_EQ(exs::encode_text("", 64), std::string(64, '\0'));
  // A text that fills the field leaves no room for a terminating zero, and none is forced in.
  EXPECT_EQ(exs::encode_text(std::string(64, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(exs::encode_text(std::string(65, 'a'), 64), std::string(64, 'a'));
  std::string wide;
  // 22 characters make 66 bytes. Only 21 of them, 63 bytes, fit in 64, so the last byte must be
  // zero padding and not the first byte of a split character.
  for (int i = 0; i < 22; ++i) wide += "\u20ac";  // three bytes each
  const std::string cut = exs::encode_text(wide, 64);
  EXPECT_EQ(cut.substr(0, 63), wide.substr(0, 63));
  EXPECT_EQ(cut[63], '\0');
  // The letter and its combining accent are composed into one two-byte character before the width
  // is applied. The explicit length keeps the trailing zeros in the expected string.
  EXPECT_EQ(exs::encode_text("e\u0301", 4), std::string("\u00e9\0\0", 4));
  EXPECT_THROW(exs::encode_text(5, 4), qm::TypeError);
}

TEST(Exs24Writer, InstrumentAndGroupGoldenBytes) {
  // The 84-byte header plus a 44-byte payload gives 128 bytes; 44 is the 2c at offset 4 of the
  // header.
  const std::string block = exs::encode_block(0, 0, "Piano", exs::build_instrument_payload(1, 1, 1));
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(hex(block.substr(0, 20)), "010100002c0000000000000000000000" + hex("TBOS"));
  EXPECT_EQ(block.substr(20, 64), std::string("Piano") + std::string(59, '\0'));
  EXPECT_EQ(hex(block.substr(84)), "00000000010000000100000001000000" + std::string(56, '0'));

  const std::string plain = exs::build_group_payload(Json::object());
  std::string want(76, '\0');
  want[6] = 127;
  // 128 does not fit a signed char, hence the cast; the byte stored is 0x80.
  want[32] = want[35] = static_cast<char>(128);
  EXPECT_EQ(plain, want);
  const std::string extended = exs::build_group_payload(Json::object(), true);
  ASSERT_EQ(extended.size(), 96u);
  EXPECT_EQ(extended.substr(0, 76), want);
  // The extended form appends 20 bytes and leaves the first 76 alone. Without a link, offset 80
  // holds ffffffff, because 0 is a valid link, as the next case shows.
  EXPECT_EQ(hex(extended.substr(76)), "00000000ffffffff00000000007f000000000000");
  const std::string linked = exs::build_group_payload({{"round_robin", true}, {"round_robin_link", 0}}, true);
  EXPECT_EQ(u32_at(linked, 80), 0u);
  EXPECT_EQ(byte_at(linked, 84), 2);
  // Round robin data lives only in the extension, so asking for it without the flag does not make
  // the payload grow.
  EXPECT_EQ(exs::build_group_payload({{"round_robin", true}, {"round_robin_link", 0}}).size(), 76u);
  const std::string values = exs::build_group_payload(
      {{"volume", -6}, {"velocity_high", "loud"}, {"velocity_low", 200}, {"release_trigger", 1}, {"exclusive", 3}});
  // -6 is stored as 256 - 6 = 0xFA. The unreadable upper velocity falls back to 127, and the lower
  // one is clamped from 200 to 127.
  EXPECT_EQ(byte_at(values, 0), 0xFA);
  EXPECT_EQ(byte_at(values, 5), 127);
  EXPECT_EQ(byte_at(values, 6), 127);
  EXPECT_EQ(byte_at(values, 4), 3);
  EXPECT_EQ(byte_at(values, 73), 1);
  EXPECT_EQ(exs::encode_block(2, 3, "G", plain).size(), 160u);
  EXPECT_THROW(exs::encode_block(2, -1, "G", plain), qm::ValueError);
}

TEST(Exs24Writer, ZonePayloadRules) {
  const std::string bare = zone(Json::object());
  std::string want(108, '\0');
  // 9 is 8 plus the one-shot bit 1. A region that says nothing about loops is a one-shot, and the
  // loop cases below drop this byte to 8.
  want[0] = 9;
  want[1] = 60;
  want[7] = 127;
  want[10] = 127;
  // The end is the last frame, not the count: 44099 is 0xAC43, stored as 43 then ac.
  want[16] = static_cast<char>(44099 & 0xFF);
  want[17] = static_cast<char>(44099 >> 8);
  want[88] = 1;
  want[92] = 2;
  EXPECT_EQ(bare, want);
  // With no frames the end stays 0; 0 - 1 must not wrap to a huge unsigned value.
  EXPECT_EQ(u32_at(zone(Json::object(), 0), 16), 0u);

  // Reversed ranges are put in order, not rejected: keys 80..40 are written as 40..80.
  const std::string swapped = zone({{"lokey", 80}, {"hikey", 40}, {"lovel", 100}, {"hivel", 20}});
  EXPECT_EQ(byte_at(swapped, 6), 40);
  EXPECT_EQ(byte_at(swapped, 7), 80);
  EXPECT_EQ(byte_at(swapped, 9), 20);
  EXPECT_EQ(byte_at(swapped, 10), 100);
  // A key that is present but null still wins over its alias, so low_key 36 is ignored and the
  // result is 0.
  EXPECT_EQ(byte_at(zone({{"lokey", nullptr}, {"low_key", 36}}), 6), 0);
  EXPECT_EQ(byte_at(zone({{"low_key", 36}}), 6), 36);
  EXPECT_EQ(byte_at(zone({{"pitch_keycenter", 200}}), 1), 127);
  EXPECT_EQ(byte_at(zone({{"root_key", "abc"}}), 1), 60);

  struct Tune {
    double tune;
    std::uint8_t coarse, fine;
  } tunes[] = {{2.125, 0x02, 0x0C}, {-1.25, 0xFF, 0xE7}, {200, 0x7F, 0x00}, {12.999, 12, 100}};
  // The whole part is cut toward zero and the rest becomes hundredths with the same sign: -1.25
  // gives -1 (0xFF) and -25 (0xE7). 2.125 leaves 12.5, which rounds to 12. 12.999 rounds up to 100
  // hundredths without carrying into the coarse value.
  for (const auto& t : tunes) {
    const std::string z = zone({{"tune", t.tune}});
    EXPECT_EQ(byte_at(z, 80), t.coarse) << t.tune;
    EXPECT_EQ(byte_at(z, 2), t.fine) << t.tune;
  }
  EXPECT_THROW(zone({{"tune", std::numeric_limits<double>::infinity()}}), qm::Error);
  // Pan stops at -100 (0x9C); volume stops at 24 (0x18) and at -96 (0xA0).
  EXPECT_EQ(byte_at(zone({{"pan", -150}}), 3), 0x9C);
  EXPECT_EQ(byte_at(zone({{"volume", 30}}), 4), 0x18);
  EXPECT_EQ(byte_at(zone({{"volume", -120}}), 4), 0xA0);
  EXPECT_EQ(byte_at(zone({{"volume", -6}}), 4), 0xFA);

  const Json loop = {{"loop_mode", "loop_forward"}, {"loop_start", 100}, {"loop_end", 2000}};
  const std::string looped = zone(loop);
  EXPECT_EQ(byte_at(looped, 0), 8);
  EXPECT_EQ(byte_at(looped, 33), 1);
  EXPECT_EQ(hex(looped.substr(20, 8)), "64000000d0070000");
  Json long_loop = loop;
  long_loop["loop_end"] = 50000;
  // A loop end past the file is pulled back to the last frame, 44099, and the loop survives.
  EXPECT_EQ(hex(zone(long_loop).substr(24, 4)), "43ac0000");
  // Both points past the file: nothing is left to loop, and the caller hears of it.
  Json outside = loop;
  outside["loop_start"] = 50000;
  outside["loop_end"] = 60000;
  bool dropped = false;
  // 50000 and 60000 both clip to 44099, which leaves an empty loop. The zone then becomes a
  // one-shot and its loop start is written as 0.
  const std::string squeezed = zone(outside, 44100, &dropped);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(byte_at(squeezed, 33), 0);
  EXPECT_EQ(u32_at(squeezed, 20), 0u);
  EXPECT_EQ(byte_at(squeezed, 0), 9);

  // The loop points are still set here, so the mode alone must switch the loop off, whatever its
  // case or surrounding blanks.
  for (const char* mode : {"off", "", "one_shot", "LOOP_Off", " loop_off ", "no_loop", "none"}) {
    Json r = loop;
    r["loop_mode"] = mode;
    const std::string z = zone(r);
    EXPECT_EQ(byte_at(z, 33), 0) << mode;
    EXPECT_EQ(byte_at(z, 0), 9) << mode;
  }
  Json equal = loop;
  equal["loop_end"] = 100;
  // The end must be greater than the start; 100 to 100 is no loop.
  EXPECT_EQ(byte_at(zone(equal), 33), 0);
  Json no_end = loop;
  no_end.erase("loop_end");
  EXPECT_EQ(byte_at(zone(no_end), 33), 0);
  Json bad_point = loop;
  bad_point["loop_end"] = "12.5";
  // Loop points are stricter than the clipped values: the fractional string that clip_value
  // accepts throws here.
  EXPECT_THROW(zone(bad_point), qm::ValueError);

  Json shot = loop;
  shot["one_shot"] = true;
  // A valid loop outranks the one_shot flag.
  EXPECT_EQ(byte_at(zone(shot), 0), 8);
  EXPECT_EQ(byte_at(zone({{"one_shot", false}}), 0), 8);
  // A loop mode of one_shot outranks an explicit false.
  EXPECT_EQ(byte_at(zone({{"one_shot", false}, {"loop_mode", " One_Shot "}}), 0), 9);
  // Here null does fall through to the alias, unlike the null lokey above.
  EXPECT_EQ(byte_at(zone({{"one_shot", nullptr}, {"oneShot", true}}), 0), 9);
  EXPECT_EQ(byte_at(zone({{"one_shot", nullptr}, {"oneShot", false}}), 0), 8);

  const std::string trimmed = zone({{"sampleStart", 1000}, {"sampleEnd", 5000}});
  EXPECT_EQ(u32_at(trimmed, 12), 1000u);
  // sampleEnd is exclusive, so 5000 is stored as last frame 4999.
  EXPECT_EQ(u32_at(trimmed, 16), 4999u);
  const std::string late = zone({{"sampleStart", 50000}});
  // The start clips to the frame count, and the end is then not left below it, so both are 44100
  // and not 44099.
  EXPECT_EQ(u32_at(late, 12), 44100u);
  EXPECT_EQ(u32_at(late, 16), 44100u);
}

TEST(Exs24Writer, SamplePayloadAndAudioFacts) {
  const std::string p = exs::build_sample_payload({"/data/Samples/piano-c4.wav", 500, 48000, 24, 2, 3044});
  // 600 bytes of fields plus the 1024-byte folder at the end. The folder is stored twice, at 80 in
  // 256 bytes and at 600 in 1024.
  ASSERT_EQ(p.size(), 1624u);
  EXPECT_EQ(u32_at(p, 0), 0u);
  EXPECT_EQ(u32_at(p, 4), 500u);
  EXPECT_EQ(u32_at(p, 8), 48000u);
  EXPECT_EQ(u32_at(p, 12), 24u);
  EXPECT_EQ(u32_at(p, 16), 2u);
  EXPECT_EQ(u32_at(p, 20), 2u);
  EXPECT_EQ(p.substr(28, 4), "WAVE");
  EXPECT_EQ(u32_at(p, 32), 3044u);
  EXPECT_EQ(p.substr(80, 256), exs::encode_text("/data/Samples", 256));
  EXPECT_EQ(p.substr(336, 256), exs::encode_text("piano-c4.wav", 256));
  EXPECT_EQ(p.substr(600, 1024), exs::encode_text("/data/Samples", 1024));
  // A file directly under the root keeps the slash as its folder.
  EXPECT_EQ(exs::build_sample_payload({"/x.wav"}).substr(80, 2), std::string("/\0", 2));
  EXPECT_EQ(exs::build_sample_payload({"x.wav"}).substr(336, 5), "x.wav");

  std::string folder = "/";
  while (folder.size() < 299) folder += "\u00e9";  // two bytes each
  folder.resize(300 - (folder.size() > 300));
  // This 300-byte folder is too long for the narrow field, which is cut at a whole character, but
  // the wide field holds all of it.
  const std::string longp = exs::build_sample_payload({folder + "/a.wav"});
  EXPECT_EQ(longp.substr(80, 256), exs::encode_text(folder, 256));
  EXPECT_EQ(longp.substr(600, folder.size()), folder);

  exs24test::TempTree tree;
  struct Case {
    std::string name, format;
    int channels;
    std::int64_t bits;
  } files[] = {{"u8.wav", "-b 8 -e unsigned-integer", 1, 8},
               {"s16.wav", "-b 16", 2, 16},
               {"s24.wav", "-b 24", 1, 24},
               {"s32.wav", "-b 32", 1, 32},
               {"f32.wav", "-b 32 -e floating-point", 1, 16},
               {"a24.aif", "-b 24", 2, 24},
               {"f16.flac", "-b 16", 1, 16}};
  for (const auto& f : files) {
    // 0.1 seconds at 44100 frames per second gives the 4410 frames expected below. The 32-bit
    // float file is expected to report 16 bits, while the integer files report their real depth.
    const std::string path = tree.sox(f.name, f.format, f.channels, 0.1);
    ASSERT_FALSE(path.empty()) << f.name;
    bool readable = false;
    const Json info = exs::audio_info(path, &readable);
    EXPECT_TRUE(readable) << f.name;
    EXPECT_EQ(info["frames"], 4410) << f.name;
    EXPECT_EQ(info["sample_rate"], 44100) << f.name;
    EXPECT_EQ(info["channels"], f.channels) << f.name;
    EXPECT_EQ(info["bit_depth"], f.bits) << f.name;
  }
  for (const std::string& path : {tree.path("missing.wav"), tree.write("text.wav", "not audio at all")}) {
    // Starts as the opposite of the expected answer, so the check fails if the call leaves it
    // untouched.
    bool readable = true;
    Json info = exs::audio_info(path, &readable);
    EXPECT_FALSE(readable);
    EXPECT_EQ(info.dump(), R"({"frames":0,"sample_rate":44100,"channels":1,"bit_depth":16})");
    info["frames"] = 9;
    // Changing a returned result must not leak into the defaults handed to the next caller.
    EXPECT_EQ(exs::audio_info(path)["frames"], 0);
  }
}

TEST(Exs24Writer, RandomZonesReadBackAsTheRulesPredict) {
  std::mt19937 rng(7);
  // Reaches past 0..127 on both sides, so clamping at either end and reversed ranges turn up
  // often.
  std::uniform_int_distribution<int> key(-20, 150);
  std::uniform_int_distribution<int> coin(0, 1);
  for (int i = 0; i < 1000; ++i) {
    Json r = {{"lokey", key(rng)},
              {"hikey", key(rng)},
              {"lovel", key(rng)},
              {"hivel", key(rng)},
              {"pitch_keycenter", key(rng)},
              {"pan", key(rng) - 60},
              {"volume", key(rng) / 3.0 - 30},
              {"tune", (key(rng) - 60) / 7.0}};
    if (coin(rng) != 0) {
      r["loop_mode"] = "loop_forward";
      // Starts run from -2000 to 15000 and ends from -8000 to 60000, covering negative, reversed
      // and too long loops.
      r["loop_start"] = key(rng) * 100;
      r["loop_end"] = key(rng) * 400;
    }
    const std::string payload = exs::build_zone_payload(r, 0, 0, 44100);
    // One block of each type 0 to 3; the zone points at group 0 and sample 0, which are the
    // indexes written here.
    const std::string bytes = exs::encode_block(0, 0, "I", exs::build_instrument_payload(1, 1, 1)) +
                              exs::encode_block(1, 0, "Z", payload) +
                              exs::encode_block(2, 0, "G", exs::build_group_payload(Json::object())) +
                              exs::encode_block(3, 0, "S", exs::build_sample_payload({"/s/a.wav", 44100}));
    const auto doc = exs::parse_exs24_bytes(bytes);
    ASSERT_EQ(doc.zones.size(), 1u);
    const auto& z = *doc.zones.at(0);
    const auto clamp = [](int v) { return std::max(0, std::min(127, v)); };
    const int lo = clamp(r["lokey"].get<int>()), hi = clamp(r["hikey"].get<int>());
    EXPECT_EQ(z.key_low, std::min(lo, hi));
    EXPECT_EQ(z.key_high, std::max(lo, hi));
    EXPECT_EQ(z.root_key, clamp(r["pitch_keycenter"].get<int>()));
    EXPECT_EQ(z.pan, std::max(-100, std::min(100, r["pan"].get<int>())));
    EXPECT_TRUE(z.pitch_enabled);
    EXPECT_TRUE(z.velocity_range_enabled);
    const double tune = r["tune"].get<double>();
    EXPECT_EQ(z.coarse_tune, static_cast<std::int64_t>(std::trunc(tune)));
    // The raw points must be in order, and still be so after clipping. Start -500 with end -100
    // passes the first test but fails the second, since the start clips to 0. Start 100 with end
    // 60000 loops up to 44099.
    const bool loops = r.contains("loop_mode") && r["loop_end"].get<int>() > r["loop_start"].get<int>() &&
                       std::min(r["loop_end"].get<int>(), 44099) >
                           std::max(0, std::min(r["loop_start"].get<int>(), 44099));
    EXPECT_EQ(z.loop_enabled, loops) << r.dump();
    // These regions carry no one_shot key, so the flag is exactly the opposite of the loop.
    EXPECT_EQ(z.one_shot, !loops) << r.dump();
    if (loops) {
      EXPECT_LT(z.loop_start, z.loop_end);
    }
    EXPECT_EQ(z.sample_end, 44099);
  }
}
