// Byte layouts of the GIG writer's chunk builders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/gig/gig_chunks.hpp"

using namespace qm::formats::gig;
using qm::Json;

namespace {

// Assembles a little-endian value from the highest byte down, so 0E 00 00 00 reads as 14. at()
// throws when a chunk is too short, which fails the test instead of reading past the end, and the
// unsigned char cast stops bytes from 0x80 up from sign-extending into the result.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}
// Same four bytes taken as two's complement: FF FF FF FF reads as -1, the filler the 3lnk tests
// look for in unused slots.
std::int32_t i32_at(const std::string& s, std::size_t at) { return static_cast<std::int32_t>(u32_at(s, at)); }
// Both bytes widen to int before the shift and the or, hence the cast back to 16 bits. Signed
// fields such as the fine tune need a further cast to int16_t at the call.
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                    (static_cast<unsigned char>(s.at(at + 1)) << 8));
}
// Returns an unsigned number so that a byte like 0xFE compares as 254 and prints as a number in a
// failure message.
unsigned byte_at(const std::string& s, std::size_t at) { return static_cast<unsigned char>(s.at(at)); }

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

}  // namespace

// A chunk is a four-character id, a 32-bit payload size and the payload, padded to an even length.
// For "xyz" that is 4 + 4 + 3 + 1 = 12 bytes.
TEST(GigChunks, FramingCountsPayloadAndPadsOddLengths) {
  const std::string three = chunk("abcd", "xyz");
  ASSERT_EQ(three.size(), 12u);
  EXPECT_EQ(three.substr(0, 4), "abcd");
  // The size field says 3, not 4: the pad byte at index 11 is written but not counted.
  EXPECT_EQ(u32_at(three, 4), 3u);
  EXPECT_EQ(three[11], '\0');
  const std::string empty = chunk("abcd", "");
  EXPECT_EQ(empty.size(), 8u);
  EXPECT_EQ(u32_at(empty, 4), 0u);

  // A list is a chunk whose payload starts with its four-character type, so ten bytes of content
  // give a size of 4 + 10 = 14 and 22 bytes in all.
  const std::string ins = list("ins ", std::string(10, 'x'));
  EXPECT_EQ(ins.size(), 22u);
  EXPECT_EQ(ins.substr(0, 4), "LIST");
  EXPECT_EQ(u32_at(ins, 4), 14u);
  EXPECT_EQ(ins.substr(8, 4), "ins ");
  // An id that is not four characters long would shift every field after it, so it is refused.
  EXPECT_THROW(chunk("abc", ""), qm::ValueError);
}

// info() wraps one INAM chunk in a LIST of type INFO. The name is held to 255 bytes, and its
// terminating NUL is part of the INAM size.
TEST(GigChunks, NameListCutsOnCharacterBoundaryAndCountsTheNul) {
  // Null and the empty text give the same bytes: an INAM of size 1 holding just the NUL, then one
  // pad byte. The pad counts in the outer list, 4 + 8 + 1 + 1 = 14, though not in INAM itself.
  for (const Json& none : {Json(nullptr), Json("")}) {
    const std::string s = info(none);
    ASSERT_EQ(s.size(), 22u);
    EXPECT_EQ(u32_at(s, 4), 14u);
    EXPECT_EQ(s.substr(8, 8), "INFOINAM");
    EXPECT_EQ(u32_at(s, 16), 1u);
    EXPECT_EQ(s.substr(20, 2), std::string(2, '\0'));
  }
  // 300 letters are cut to 255, and the NUL makes 256, which is even. The list size is then 4 + 8
  // + 256 = 268.
  const std::string long_ascii = info(std::string(300, 'a'));
  EXPECT_EQ(u32_at(long_ascii, 4), 268u);
  EXPECT_EQ(u32_at(long_ascii, 16), 256u);
  EXPECT_EQ(long_ascii.size(), 276u);  // no pad byte
  EXPECT_EQ(long_ascii.substr(20, 255), std::string(255, 'a'));
  EXPECT_EQ(long_ascii[275], '\0');

  // 253 ASCII bytes, then a three-byte character across the cut at 255.
  const std::string name = std::string(253, 'b') + "\xE2\x82\xAC" + "tail";
  const std::string cut = info(name);
  // 253 + 3 bytes would reach 256, one over the limit, so the whole character goes and 253 bytes
  // plus the NUL remain. Cutting inside it would leave invalid UTF-8.
  EXPECT_EQ(u32_at(cut, 16), 254u);
  EXPECT_EQ(cut.substr(20, 254), std::string(253, 'b') + std::string(1, '\0'));
  // A whole multi-byte character that ends exactly at 255 is kept.
  const std::string fits = std::string(252, 'c') + "\xE2\x82\xAC" + "x";
  // 252 + 3 = 255 fits exactly; just the trailing x is lost, and the NUL makes 256.
  EXPECT_EQ(u32_at(info(fits), 16), 256u);
}

// clip() takes a value, a lower and an upper bound and a default. Numbers, numeric text and
// booleans are rounded and then held to the bounds; what cannot be read as a finite number gives
// the default.
TEST(GigChunks, ClipRoundsHalfToEvenAndFallsBackOnBadValues) {
  struct Case {
    Json value;
    std::int64_t want;
  };
  // 2.5 and 3.5 go to the even neighbours 2 and 4, and "12.6" is parsed and rounded to 13. The
  // infinities give 99 rather than a bound, so they are not treated as very large numbers.
  const Case cases[] = {{2.5, 2},    {3.5, 4},      {-0.5, 0}, {"12.6", 13}, {-3, 0},    {200, 127},
                        {"abc", 99}, {nullptr, 99}, {NaN, 99}, {Inf, 99},    {-Inf, 99}, {Json::array(), 99},
                        {true, 1}};
  for (const Case& c : cases) EXPECT_EQ(clip(c.value, 0, 127, 99), c.want) << c.value.dump();
  EXPECT_EQ(clip("x", 0, 127, 500), 500);  // a default outside the bounds comes back as it is
}

// These three builders throw on a value that does not fit its field, where a silent cut to 16 or
// 32 bits would point at another key or wave.
TEST(GigChunks, RegionHeaderAndWaveLinkAndInstrumentHeaderRefuseWhatDoesNotFit) {
  // Six 16-bit words: low key, high key, low velocity, high velocity, a word left at 0, and the
  // key group from the last argument at offset 10.
  const std::string rgnh = build_rgnh(60, 72, 1, 127, 5);
  ASSERT_EQ(rgnh.size(), 12u);
  EXPECT_EQ(u16_at(rgnh, 0), 60);
  EXPECT_EQ(u16_at(rgnh, 2), 72);
  EXPECT_EQ(u16_at(rgnh, 4), 1);
  EXPECT_EQ(u16_at(rgnh, 6), 127);
  EXPECT_EQ(u16_at(rgnh, 8), 0);
  EXPECT_EQ(u16_at(rgnh, 10), 5);
  // Caught by hand rather than with EXPECT_THROW because the message must also name the field at
  // fault. 70000 is above the 65535 a 16-bit word can hold.
  try {
    build_rgnh(0, 70000, 0, 127);
    FAIL() << "a key of 70000 was written";
  } catch (const qm::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("hikey"), std::string::npos) << e.what();
  }
  EXPECT_THROW(build_rgnh(0, 1, -1, 127), qm::ValueError);

  // The pool index, the first argument, lands in the last word at offset 8; the second argument
  // goes to offset 4.
  const std::string wlnk = build_wlnk(7, 1);
  ASSERT_EQ(wlnk.size(), 12u);
  EXPECT_EQ(u32_at(wlnk, 0), 0u);
  EXPECT_EQ(u32_at(wlnk, 4), 1u);
  EXPECT_EQ(u32_at(wlnk, 8), 7u);
  // 4294967296 is 2^32, one more than the largest index the field can hold; it would wrap to wave
  // 0.
  EXPECT_THROW(build_wlnk(4294967296LL), qm::ValueError);
  EXPECT_THROW(build_wlnk(-1), qm::ValueError);

  // The region count sits at offset 0 and the third argument at offset 8, where the exporter puts
  // the instrument's position in the file.
  const std::string insh = build_insh(3, 0, 2);
  EXPECT_EQ(u32_at(insh, 0), 3u);
  EXPECT_EQ(u32_at(insh, 8), 2u);
  EXPECT_THROW(build_insh(-1), qm::ValueError);
}

// build_wsmp() clamps root, tune and gain instead of throwing. The block is 20 bytes, and a loop
// record of 16 more follows when a usable loop is given.
TEST(GigChunks, SampleInfoClampsAndWritesLoopOnlyWhenEndPassesStart) {
  // Root 200 is held to 127 and tune 40000 to 32767, the top of a signed 16-bit word. The gain is
  // already in the field's own units and passes unchanged.
  const std::string plain = build_wsmp(200, 40000, 3932160);
  ASSERT_EQ(plain.size(), 20u);
  // The block starts with its own fixed length, 20.
  EXPECT_EQ(u32_at(plain, 0), 20u);
  EXPECT_EQ(u16_at(plain, 4), 127);
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(plain, 6)), 32767);
  EXPECT_EQ(i32_at(plain, 8), 3932160);
  EXPECT_EQ(u32_at(plain, 16), 0u);
  EXPECT_EQ(u16_at(build_wsmp("C4"), 4), 60);
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(build_wsmp(60, -250), 6)), -250);
  // 1e12 is far above 32 bits, and the field must stop at its maximum rather than wrap to some
  // other gain.
  EXPECT_EQ(i32_at(build_wsmp(60, 0, 1e12), 8), INT32_MAX);

  struct LoopCase {
    Json start, end;
    bool loops;
    std::uint32_t want_start, want_length;
  };
  // A loop needs both ends and an end past its start. Fractions are cut off before the
  // subtraction, so 100.9 .. 300.2 becomes 100 with length 300 - 100 = 200, and a start of -5 is
  // raised to 0, which leaves length 100.
  const LoopCase loops[] = {{10, 10, false, 0, 0},   {10, nullptr, false, 0, 0}, {nullptr, 10, false, 0, 0},
                            {-5, 100, true, 0, 100}, {0, 100, true, 0, 100},     {100.9, 300.2, true, 100, 200},
                            {300, 100, false, 0, 0}};
  for (const LoopCase& c : loops) {
    const std::string w = build_wsmp(60, 0, 0, c.start, c.end);
    SCOPED_TRACE(c.start.dump() + " .. " + c.end.dump());
    // Without a loop the block ends at byte 20, so the reads below would throw from at(); the case
    // stops here.
    if (!c.loops) {
      EXPECT_EQ(w.size(), 20u);
      EXPECT_EQ(u32_at(w, 16), 0u);
      continue;
    }
    // 20 + 16 bytes. The loop record opens with its own size, 16, then type 0, the start and the
    // length; the length is stored, not the end.
    ASSERT_EQ(w.size(), 36u);
    EXPECT_EQ(u32_at(w, 16), 1u);
    EXPECT_EQ(u32_at(w, 20), 16u);
    EXPECT_EQ(u32_at(w, 24), 0u);
    EXPECT_EQ(u32_at(w, 28), c.want_start);
    EXPECT_EQ(u32_at(w, 32), c.want_length);
  }
  // A negative end above an even lower start would give a negative length.
  EXPECT_THROW(build_wsmp(60, 0, 0, -10, -3), qm::ValueError);
}

// A 3lnk payload is a 32-bit count, five dimension definitions of eight bytes from offset 4, and
// the pool indices from offset 44. The index table has at least 32 slots, so the usual size is 4 +
// 40 + 128 = 172.
TEST(GigChunks, DimensionLinkLayouts) {
  const std::string single = build_3lnk({7});
  ASSERT_EQ(single.size(), 172u);
  EXPECT_EQ(u32_at(single, 0), 1u);
  // One dimension region has nothing to select between, so the five definitions stay zero.
  EXPECT_EQ(single.substr(4, 40), std::string(40, '\0'));
  EXPECT_EQ(i32_at(single, 44), 7);
  // Slots past the count hold -1 and not 0, since 0 is a valid pool index.
  for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(i32_at(single, 44 + 4 * i), -1) << i;

  const std::string three = build_3lnk({4, 5, 6}, 3);
  ASSERT_EQ(three.size(), 172u);
  EXPECT_EQ(u32_at(three, 0), 3u);
  // One definition: type 0x82 for velocity, 2 bits, bit position 0, mask 0x03, 3 zones, then three
  // zero bytes. The length 8 is passed because the literal contains NULs that would otherwise end
  // it early.
  EXPECT_EQ(three.substr(4, 8), std::string("\x82\x02\x00\x03\x03\x00\x00\x00", 8));
  EXPECT_EQ(three.substr(12, 32), std::string(32, '\0'));
  EXPECT_EQ(i32_at(three, 44), 4);
  EXPECT_EQ(i32_at(three, 52), 6);
  EXPECT_EQ(i32_at(three, 56), -1);

  // A single velocity zone writes no dimension, even with two indices in the table.
  const std::string one_zone = build_3lnk({4, 5}, 1);
  EXPECT_EQ(u32_at(one_zone, 0), 2u);
  EXPECT_EQ(one_zone.substr(4, 40), std::string(40, '\0'));
  EXPECT_EQ(i32_at(one_zone, 48), 5);

  // Bits from the index count, the zone byte from velocity_zones.
  const std::string split = build_3lnk({1, 2, 3, 3, 3}, 3);
  // Five indices need three bits, as 4 < 5 <= 8, which gives mask 7, while the zone byte keeps the
  // 3 that was passed in.
  EXPECT_EQ(byte_at(split, 5), 3u);
  EXPECT_EQ(byte_at(split, 7), 7u);
  EXPECT_EQ(byte_at(split, 8), 3u);
  const std::string sixteen = build_3lnk(std::vector<std::int64_t>(17, 0), 17);
  // 17 indices are one too many for four bits, so the count of bits moves up to 5.
  EXPECT_EQ(byte_at(sixteen, 5), 5u);

  std::vector<std::int64_t> forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::int64_t>(i);
  const std::string wide = build_3lnk(forty);
  // The table grows past 32 slots when more are needed: 44 + 40 * 4 = 204, with no filler left
  // over.
  ASSERT_EQ(wide.size(), 204u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(i32_at(wide, 44 + 4 * i), static_cast<std::int32_t>(i));

  // Three separate limits: a zone count has to fit one byte, a region holds at most 256 dimension
  // regions, and a pool index must fit a signed 32-bit slot.
  EXPECT_THROW(build_3lnk({0, 1}, 256), qm::ValueError);
  EXPECT_THROW(build_3lnk(std::vector<std::int64_t>(257, 0), 2), qm::ValueError);
  EXPECT_THROW(build_3lnk({std::int64_t{1} << 31}), qm::ValueError);

  // Velocity then keyboard: each dimension's bits start above the one
  // before, and its mask sits at its own bits.
  const std::string both =
      build_3lnk(std::vector<std::int64_t>(8, 0), {{DIMENSION_VELOCITY, 1, 2}, {DIMENSION_KEYBOARD, 2, 3}});
  // Velocity takes bit 0, giving mask 0x01. Keyboard, type 0x85, starts at position 1 with two
  // bits, so its mask is 3 << 1 = 0x06.
  EXPECT_EQ(both.substr(4, 16), std::string("\x82\x01\x00\x01\x02\x00\x00\x00\x85\x02\x01\x06\x03\x00\x00\x00", 16));
  EXPECT_EQ(both.substr(20, 24), std::string(24, '\0'));
  // A full region: 256 dimension regions in eight bits.
  const std::string full =
      build_3lnk(std::vector<std::int64_t>(256, 0), {{DIMENSION_VELOCITY, 5, 32}, {DIMENSION_KEYBOARD, 3, 8}});
  // The second definition starts at payload offset 12. With five velocity bits below it, it sits
  // at position 5 and its mask is 7 << 5 = 0xE0.
  EXPECT_EQ(byte_at(full, 12 + 2), 5u);
  EXPECT_EQ(byte_at(full, 12 + 3), 0xE0u);
  // 5 + 4 = 9 bits exceed the eight a region can address.
  EXPECT_THROW(build_3lnk({0}, {{DIMENSION_VELOCITY, 5, 32}, {DIMENSION_KEYBOARD, 4, 16}}), qm::ValueError);
  // Six one-bit dimensions are within eight bits but do not fit the five definition slots.
  EXPECT_THROW(build_3lnk({0}, std::vector<DimensionSpec>(6, {DIMENSION_KEYBOARD, 1, 2})), qm::ValueError);
}

TEST(GigChunks, InstrumentParametersHoldTheKeySwitchRange) {
  const std::string ewg = build_3ewg(24, 127);
  ASSERT_EQ(ewg.size(), 12u);
  // No effect send, attenuation or fine tune; a 2-semitone bend.
  EXPECT_EQ(ewg.substr(0, 8), std::string(8, '\0'));
  // Bytes 8 and 9 are the bend of 2. The low key is stored shifted up one bit, 24 << 1 = 0x30, and
  // the high key as it is, 0x7F.
  EXPECT_EQ(ewg.substr(8, 4), std::string("\x02\x00\x30\x7F", 4));
  // 127 << 1 = 0xFE still fits the byte; 128 would lose its top bit, which is why it is refused
  // below.
  EXPECT_EQ(byte_at(build_3ewg(127, 127), 10), 0xFEu);
  EXPECT_THROW(build_3ewg(128, 128), qm::ValueError);
  EXPECT_THROW(build_3ewg(-1, 5), qm::ValueError);
}

// The expected block is built by hand from zeros and compared as a whole, so a stray byte at any
// offset fails the test too.
TEST(GigChunks, ParameterBlockBytes) {
  const std::string ewa = build_3ewa();
  ASSERT_EQ(ewa.size(), 140u);
  std::string want(140, '\0');
  // Writes the low n bytes of v, lowest first, so one helper fills 1, 2 and 4 byte fields.
  auto put = [&want](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) want[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, 140, 4);
  // The values are written out as raw numbers instead of through the EWA_TIME constants, so a
  // change to a constant shows up here.
  for (std::size_t at : {8, 28, 52}) put(at, 0x80000000u, 4);
  for (std::size_t at : {32, 56}) put(at, static_cast<std::uint32_t>(-601137333), 4);
  for (std::size_t at : {40, 64}) put(at, static_cast<std::uint32_t>(-136600538), 4);
  for (std::size_t at : {80, 88}) put(at, 0x7FFFFFFFu, 4);
  // Sustain is in tenths of a percent, so 1000 is full level: offset 38 for the amplitude
  // envelope, 62 for the filter's.
  put(38, 1000, 2);
  put(62, 1000, 2);
  put(96, 3, 1);
  put(97, 3, 1);
  put(98, 32, 1);
  put(110, 1, 1);
  EXPECT_EQ(ewa, want);

  struct PanCase {
    Json pan;
    unsigned code;
  };
  // Positive pans are stored as they are up to 63. Negative ones become 63 - pan, so -1 gives 64
  // and -64 gives 127. Both sides are clamped first, and what is not a finite number is stored as
  // centre, 0.
  const PanCase pans[] = {{-1, 64}, {-64, 127}, {100, 63}, {-100, 127}, {"left", 0}, {5, 5}, {NaN, 0}, {Inf, 0}};
  for (const PanCase& c : pans) EXPECT_EQ(byte_at(build_3ewa(c.pan), 109), c.code) << c.pan.dump();
  // Byte 124 holds the velocity upper limit, clamped to 0..127.
  EXPECT_EQ(byte_at(build_3ewa(0, 200), 124), 127u);
  EXPECT_EQ(byte_at(build_3ewa(0, -5), 124), 0u);
  EXPECT_EQ(byte_at(build_3ewa(0, 80), 124), 80u);
  // Where a dimension region starts into its wave: 16 bits at 104.
  const std::string into = build_3ewa(0, 0, {}, 65535);
  EXPECT_EQ(byte_at(into, 104), 0xFFu);
  EXPECT_EQ(byte_at(into, 105), 0xFFu);
  EXPECT_EQ(build_3ewa(0, 0, {}, 0), build_3ewa());
  // An offset beyond 16 bits is refused, not clamped like pan and velocity: a clamped offset would
  // start the zone on the wrong frame.
  EXPECT_THROW(build_3ewa(0, 0, {}, 65536), qm::ValueError);
  EXPECT_THROW(build_3ewa(0, 0, {}, -1), qm::ValueError);
}

// The amplitude envelope a region gives goes into EG1; each stage it leaves
// out keeps the block's default, so a region without one writes the block
// it always did.
TEST(GigChunks, AmpEnvelopeOfARegionFillsEg1StageByStage) {
  // The expected values are in the units of the file: time codes for attack, decay and release,
  // tenths of a percent for sustain.
  struct Case {
    const char* what;
    Json region;
    std::int32_t attack, decay;
    unsigned sustain;
    std::int32_t release;
  };
  const std::int32_t zero = EWA_TIME_ZERO, ms5 = EWA_TIME_5MS, ms300 = EWA_TIME_300MS;
  // Numeric text such as "2" counts as a number, while the boolean true does not. Sustain is
  // clamped, 150 to 1000 and -3 to 0, and 79.43 percent becomes 794. A negative or infinite time
  // is dropped, and that stage keeps its default.
  const Case cases[] = {
      {"none", Json::object(), zero, ms5, 1000, ms300},
      {"nulls and texts that are no number",
       {{"ampeg_attack", nullptr}, {"ampeg_decay", "slow"}, {"ampeg_sustain", ""}, {"ampeg_release", true}},
       zero,
       ms5,
       1000,
       ms300},
      {"a saxophone's",
       {{"ampeg_attack", 0.0}, {"ampeg_decay", 4.0}, {"ampeg_sustain", 79.43}, {"ampeg_release", 0.1}},
       zero,
       gig_time_code(4.0),
       794,
       gig_time_code(0.1)},
      {"release only, sustain past full and below silence",
       {{"ampeg_release", "2"}, {"ampeg_sustain", 150}},
       zero,
       ms5,
       1000,
       gig_time_code(2.0)},
      {"silent sustain, negative and infinite times",
       {{"ampeg_sustain", -3}, {"ampeg_decay", -1}, {"ampeg_attack", Inf}},
       zero,
       ms5,
       0,
       ms300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // amp_envelope_of() picks the usable stages out of the region, and build_3ewa() fills the
    // others with its defaults.
    const std::string ewa = build_3ewa(0, 0, amp_envelope_of(c.region));
    EXPECT_EQ(i32_at(ewa, 28), c.attack);
    EXPECT_EQ(i32_at(ewa, 32), c.decay);
    EXPECT_EQ(byte_at(ewa, 38) | (byte_at(ewa, 39) << 8), c.sustain);
    EXPECT_EQ(i32_at(ewa, 40), c.release);
    // The filter envelope stays as it was.
    EXPECT_EQ(i32_at(ewa, 56), ms5);
  }
  EXPECT_EQ(build_3ewa(0, 0, amp_envelope_of(Json::object())), build_3ewa());
  // Time codes: 1200 x log2 of the seconds in 1/65536 cents, 0 s the
  // smallest code, one second code 0.
  EXPECT_EQ(gig_time_code(1.0), 0);
  // Zero needs a code of its own, as its logarithm is minus infinity.
  EXPECT_EQ(gig_time_code(0.0), EWA_TIME_ZERO);
  // log2(2) is 1, which leaves 1200 cents times 65536.
  EXPECT_EQ(gig_time_code(2.0), 1200 * 65536);
  // The tolerance of 100 is a tiny part of one cent, which is 65536 code units.
  EXPECT_NEAR(gig_time_code(0.005), EWA_TIME_5MS, 100);
  // By the formula 1e-300 s would fall far below the 32-bit range. It has to stop above the code
  // for zero, so that a very short time stays distinct from none.
  EXPECT_GT(gig_time_code(1e-300), EWA_TIME_ZERO);
}

TEST(GigChunks, InstrumentIndexReadsWholeNumbersOnly) {
  struct Case {
    Json value;
    std::int64_t want;
  };
  // A number is cut towards zero, 2.7 to 2, but text must be a whole number, so "2.5" gives 0.
  // Negative and unreadable values fall back to instrument 0.
  const Case cases[] = {{"3", 3}, {2.7, 2}, {-2, 0}, {"2.5", 0}, {"abc", 0}, {NaN, 0}, {Inf, 0}, {9, 9}};
  for (const Case& c : cases)
    EXPECT_EQ(gig_instrument_index(Json{{"exportInstrumentIndex", c.value}}), c.want) << c.value.dump();
  EXPECT_EQ(gig_instrument_index(Json::object()), 0);
}

TEST(GigChunks, PanAndGainMappings) {
  struct PanCase {
    Json pan;
    std::int64_t want;
  };
  // Pan is scaled by 63/100, rounded half to even and clamped to -64..63. 50 gives 31.5 and so 32,
  // 0.8 gives 0.504 and so 1, and -101 gives -63.63 and so -64, which -100 does not reach.
  const PanCase pans[] = {{50, 32}, {-50, -32},  {100, 63}, {-100, -63}, {-101, -64}, {200, 63},
                          {25, 16}, {"25", 16},  {10, 6},   {0.5, 0},    {0.8, 1},    {nullptr, 0},
                          {"", 0},  {"left", 0}, {NaN, 0},  {Inf, 0},    {false, 0}};
  for (const PanCase& c : pans) EXPECT_EQ(gig_pan(c.pan), c.want) << c.pan.dump();

  struct GainCase {
    Json volume;
    std::int64_t want;
  };
  // One decibel is 655360 units with the sign turned round, so -6 dB is stored as 3932160. Values
  // that are not finite numbers give 0, no change of level.
  const GainCase gains[] = {{-6, 3932160}, {3, -3 * 655360}, {0.1, -65536}, {-0.5, 327680}, {"-6", 3932160},
                            {nullptr, 0},  {"abc", 0},       {NaN, 0},      {-Inf, 0}};
  for (const GainCase& c : gains) EXPECT_EQ(wsmp_gain(c.volume), c.want) << c.volume.dump();
}

TEST(GigChunks, ParameterListFramesOneRegionPerWsmp) {
  const std::string w20 = build_wsmp(60);
  const std::string w36 = build_wsmp(60, 0, 0, 0, 100);
  struct Case {
    std::string built;
    std::size_t size;
  };
  // The list header takes 12 bytes and a region 8 + 4 + 148 + 8 + its wsmp: 188 for 20 bytes, 204
  // for 36. Three copies make 12 + 3 * 188 = 576. A count of 0 still writes one region, but an
  // empty vector writes none.
  const Case cases[] = {{build_3prg(w20), 200},
                        {build_3prg(w36), 216},
                        {build_3prg(w20, 3), 576},
                        {build_3prg(w20, 0), 200},
                        {build_3prg(std::vector<std::string>{w20, w36}), 404},
                        {build_3prg(std::vector<std::string>{}), 12}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.built.size(), c.size);
    EXPECT_EQ(c.built.substr(8, 4), "3prg");
    EXPECT_EQ(u32_at(c.built, 4), c.size - 8);
  }
  const std::string one = build_3prg(w20);
  EXPECT_EQ(u32_at(one, 16), 180u);
  // In the first region the list type and the parameter chunk's id stand side by side at 20, so
  // the 140-byte block starts at 32 and the wsmp chunk at 172.
  EXPECT_EQ(one.substr(20, 8), "3ewl3ewa");
  EXPECT_EQ(one.substr(32, 140), build_3ewa());
  EXPECT_EQ(one.substr(172, 4), "wsmp");
  EXPECT_EQ(one.substr(180, 20), w20);

  const std::string two = build_3prg(std::vector<std::string>{w20, w36},
                                     std::vector<std::string>{build_3ewa(10, 40), build_3ewa(-10, 127)});
  EXPECT_EQ(byte_at(two, 32 + 124), 40u);
  // The second region starts at 12 + 188 = 200. Its size is 204 - 8 = 196, and its parameter block
  // begins 20 bytes in.
  EXPECT_EQ(u32_at(two, 12 + 188 + 4), 196u);
  EXPECT_EQ(byte_at(two, 12 + 188 + 20 + 124), 127u);
  // Parameter blocks pair with wsmp blocks by position, so lists of different lengths are refused.
  EXPECT_THROW(build_3prg(std::vector<std::string>{w20, w20}, std::vector<std::string>{build_3ewa()}), qm::ValueError);
}

// wave_entry_parts() returns the bytes before and after the PCM without needing the PCM itself,
// just its length. The sizes in the head already include the tail.
TEST(GigChunks, WaveEntryHeadAndTail) {
  auto [head, tail] = wave_entry_parts(4000, 2, 44100, 16, "Piano");
  ASSERT_EQ(head.size(), 44u);
  EXPECT_EQ(head.substr(0, 4), "LIST");
  // 36 bytes of head after the size field, 4000 of PCM and 26 of tail make 4062.
  EXPECT_EQ(u32_at(head, 4), 4062u);
  EXPECT_EQ(head.substr(8, 8), "wavefmt ");
  EXPECT_EQ(u32_at(head, 16), 16u);
  EXPECT_EQ(u16_at(head, 20), 1);
  EXPECT_EQ(u16_at(head, 22), 2);
  EXPECT_EQ(u32_at(head, 24), 44100u);
  // 44100 frames of 4 bytes each: two channels of 16 bits.
  EXPECT_EQ(u32_at(head, 28), 176400u);
  EXPECT_EQ(u16_at(head, 32), 4);
  EXPECT_EQ(u16_at(head, 34), 16);
  EXPECT_EQ(head.substr(36, 4), "data");
  EXPECT_EQ(u32_at(head, 40), 4000u);
  EXPECT_EQ(tail, info("Piano"));
  EXPECT_EQ(tail.size(), 26u);
  EXPECT_EQ(build_wave_entry(std::string(4000, 'p'), 2, 44100, 16, "Piano").size(), 4070u);

  // 3003 PCM bytes are odd, so the tail opens with the pad byte: 1 + 8 + 60 = 69. The empty name
  // adds no INFO list here, though info() on its own would write one. The list size is 36 + 3003 +
  // 69 = 3108.
  auto [lhead, ltail] = wave_entry_parts(3003, 1, 48000, 24, "", 100, 900);
  EXPECT_EQ(u32_at(lhead, 4), 3108u);
  ASSERT_EQ(ltail.size(), 69u);
  EXPECT_EQ(ltail[0], '\0');
  EXPECT_EQ(ltail.substr(1, 4), "smpl");
  const std::string smpl = ltail.substr(9);
  // 20833 is the sample period in nanoseconds, 10^9 / 48000 cut to a whole number. The loop's end
  // is stored as its last frame, so an end of 900 becomes 899.
  const std::uint32_t want[15] = {0, 0, 20833, 60, 0, 0, 0, 1, 0, 0, 0, 100, 899, 0, 0};
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(u32_at(smpl, 4 * i), want[i]) << "field " << i;
  EXPECT_EQ(build_wave_entry(std::string(3003, 'p'), 1, 48000, 24, nullptr, 100, 900).size(), 3116u);
  // The smpl chunk carries the wave's root, kept to MIDI notes.
  for (const auto& [root, stored] : {std::pair<std::int64_t, std::uint32_t>{67, 67}, {0, 0}, {200, 127}, {-3, 0}})
    EXPECT_EQ(u32_at(wave_entry_parts(3003, 1, 48000, 24, "", 100, 900, root).second, 1 + 8 + 12), stored) << root;

  // The same rule as in wsmp: equal, reversed or half-given ends mean no loop. With an even PCM
  // length and no name the tail is then empty.
  for (const auto& [ls, le] : {std::pair<Json, Json>{100, 100}, {900, 100}, {100, nullptr}, {nullptr, 100}})
    EXPECT_EQ(wave_entry_parts(10, 1, 48000, 16, "", ls, le).second, "") << ls.dump() << " " << le.dump();

  auto [ehead, etail] = wave_entry_parts(0, 1, 44100, 16, nullptr);
  EXPECT_EQ(u32_at(ehead, 4), 36u);
  EXPECT_EQ(etail, "");
  EXPECT_EQ(u32_at(wave_entry_parts(2, 1, 0, 16, "", 0, 1).second, 8 + 8), 0u);  // period 0 at rate 0

  // Unlike build_wsmp(), which raises a negative loop start to 0, the wave entry refuses it.
  EXPECT_THROW(wave_entry_parts(10, 1, 44100, 16, "", -1, 5), qm::ValueError);
  EXPECT_THROW(wave_entry_parts(10, 70000, 44100, 16, ""), qm::ValueError);
  EXPECT_THROW(wave_entry_parts(4294967296LL, 1, 44100, 16, ""), qm::ValueError);
}
