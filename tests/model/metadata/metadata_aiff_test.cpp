// AIFF/AIFC MARK + INST sampler metadata and the format dispatch.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <limits>
#include <vector>

#include "metadata_support.hpp"
#include "model/sample_metadata.hpp"

namespace qm::model {
namespace {

using namespace qm::model::testing;

// Builds small AIFF images in memory, writes them to a scratch directory, runs
// embed_aiff_sampler_metadata on them and checks the bytes on disk, the JSON from
// read_sampler_metadata, or both. The expected sizes rest on two appended chunks: MARK with its
// two markers takes 42 bytes including the header and INST takes 28, so a looped file grows by 70
// and an unlooped one by 28. The helper tests call the strip, Pascal string and chunk functions
// directly. The last test has libsndfile read the same chunks, so writer and reader cannot merely
// agree with each other.
std::string plain_aiff(std::uint32_t frames = 100) {
  return aiff_file("AIFF", aiff_chunk_bytes("COMM", comm_body(frames)) + aiff_chunk_bytes("SSND", ssnd_body(frames)));
}

// Searches from the end because new chunks are appended, then skips the 8-byte header (id and
// size) and returns the 20-byte body. Offsets into the result: 0 base note, 1 detune, 2 to 5 key
// and velocity limits, 8 play mode, 10 and 12 the marker ids. The file must contain an INST chunk.
std::string inst_of(const std::string& file) {
  const std::size_t at = file.rfind("INST");
  return file.substr(at + 8, 20);
}

class MetadataAiff : public ScratchDir {};

// Pins the full byte layout of a looped file: the old chunks first, then MARK, then INST.
TEST_F(MetadataAiff, LoopWritesMarkThenInstExactly) {
  const fs::path p = path("a.aif");
  const std::string before = plain_aiff();
  spit(p, before);
  AiffSamplerOptions o;
  o.loop_start = 1000;
  o.loop_end = 5000;
  o.loop_mode = "loop_forward";
  ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60, o));
  const std::string got = slurp(p);
  // 70 is 8 + 34 for MARK plus 8 + 20 for INST.
  ASSERT_EQ(got.size(), before.size() + 70);
  // Comparison starts at 12 because the FORM size in bytes 4 to 7 has to change while all the
  // chunks after the header stay as they were.
  EXPECT_EQ(got.substr(12, before.size() - 12), before.substr(12));
  EXPECT_EQ(read_be32(got, 4), read_be32(before, 4) + 70);

  // Marker count, then per marker a 16-bit id, a 32-bit frame position and a Pascal string. The
  // name is a length byte plus 8 characters, 9 bytes, so a NUL pads it to 10; the explicit length
  // keeps that NUL in the std::string. The literal is split after \x08 because the following "be"
  // would be read as more hex digits. Total: 2 + 2 * (2 + 4 + 10) = 34.
  const std::string mark_body = be16(2) + be16(1) + be32(1000) +
                                std::string("\x08"
                                            "beg loop\0",
                                            10) +
                                be16(2) + be32(5000) +
                                std::string("\x08"
                                            "end loop\0",
                                            10);
  // Base note 60, detune 0, keys 0 to 127, velocities 1 to 127, 16-bit gain 0, then the sustain
  // loop as play mode 1 from marker 1 to marker 2, and an unused release loop of six zero bytes.
  const unsigned char inst[20] = {0x3C, 0, 0, 0x7F, 1, 0x7F, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0};
  const std::string expected = "MARK" + be32(34) + mark_body + "INST" + be32(20) +
                               std::string(reinterpret_cast<const char*>(inst), 20);
  EXPECT_EQ(got.substr(before.size()), expected);

  // Running again with the same arguments changes nothing.
  ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60, o));
  // Holds because existing MARK and INST chunks are replaced; appending blindly would add another
  // 70 bytes per call.
  EXPECT_EQ(slurp(p), got);
}

// A loop needs a mode other than loop_off, a start and an end beyond the start. When one of these
// fails the call still succeeds, but writes INST alone and takes away an earlier MARK.
TEST_F(MetadataAiff, NoLoopRemovesOldMarkAndWritesPlayModeZero) {
  struct Case {
    const char* what;
    Json mode;
    Json start;
    Json end;
  };
  // Each case breaks one condition and leaves the others valid; the first shows that an end equal
  // to the start counts as no loop.
  const Case cases[] = {{"end not after start", "loop_forward", 1000, 1000},
                        {"loop_off", "loop_off", 1000, 5000},
                        {"no mode", nullptr, 1000, 5000},
                        {"no end", "loop_forward", 1000, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = path("n.aif");
    const std::string before = plain_aiff();
    spit(p, before);
    // A valid loop goes in first so that there is a MARK chunk for the second call to remove.
    AiffSamplerOptions loop;
    loop.loop_start = 1;
    loop.loop_end = 50;
    loop.loop_mode = "loop_forward";
    ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60, loop));
    AiffSamplerOptions o;
    o.loop_mode = c.mode;
    o.loop_start = c.start;
    o.loop_end = c.end;
    ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60, o));
    const std::string got = slurp(p);
    EXPECT_EQ(got.find("MARK"), std::string::npos);
    // Measured against the file before either call: the first call's 70 bytes are gone and one
    // 28-byte INST remains.
    ASSERT_EQ(got.size(), before.size() + 28);
    // Play mode and both marker ids, two bytes each; a leftover id would point at a marker that no
    // longer exists.
    EXPECT_EQ(inst_of(got).substr(8, 6), std::string(6, '\0'));
    auto m = read_sampler_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["loop_mode"], "loop_off");
    EXPECT_TRUE((*m)["loop_start"].is_null());
  }
}

// loop_bidi gives play mode 2 and the other strings here give 1, "Off" and "None" included, since
// they are not the exact text loop_off. The chunk stores just the number, so loop_back and
// loop_sustain read back as loop_forward.
TEST_F(MetadataAiff, PlayModeByLoopMode) {
  struct Case {
    const char* mode;
    int play;
    const char* read_back;
  };
  const Case cases[] = {{"loop_bidi", 2, "loop_bidi"},    {"loop_forward", 1, "loop_forward"},
                        {"loop_back", 1, "loop_forward"}, {"Off", 1, "loop_forward"},
                        {"None", 1, "loop_forward"},      {"loop_sustain", 1, "loop_forward"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path p = path("m.aif");
    spit(p, plain_aiff());
    AiffSamplerOptions o;
    o.loop_start = 100;
    o.loop_end = 200;
    o.loop_mode = c.mode;
    ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60, o));
    // The play mode is a 16-bit field; two leading NUL bytes widen it to the four that read_be32
    // takes.
    EXPECT_EQ(read_be32(std::string(2, '\0') + inst_of(slurp(p)).substr(8, 2), 0), static_cast<std::uint32_t>(c.play));
    auto m = read_sampler_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["loop_mode"], c.read_back);
    EXPECT_EQ((*m)["loop_start"], 100);
    EXPECT_EQ((*m)["loop_end"], 200);
  }
}

// Tuning beyond half a semitone moves into the base note, in the opposite direction, because a
// lower base note makes the sample sound higher. The remaining detune lies from -50 up to but not
// including +50.
TEST_F(MetadataAiff, BaseNoteAndDetuneTable) {
  struct Case {
    Json root;
    Json tune;
    int base;
    int detune;
  };
  // With tune 70 the base drops by one to 59 and 70 - 100 leaves -30; with 150 it drops by two to
  // 58 and leaves -50. Exactly 50 already moves a step, -50 does not. For root 0 and tune 60 the
  // base would be -1, so it is held at 0 and the detune becomes 0 instead of -40. Unusable roots
  // fall back to 60, numeric text is accepted with surrounding spaces, and out-of-range roots are
  // clamped to 0 to 127.
  const Case cases[] = {
      {60, 30, 60, 30},       {60, 70, 59, -30},         {60, 50, 59, -50},      {60, -50, 60, -50},
      {60, 12.5, 60, 12},     {60, -70, 61, 30},         {60, 150, 58, -50},     {60, 250, 57, -50},
      {0, 60, 0, 0},          {127, -100, 127, 0},       {"C4", nullptr, 60, 0}, {200, nullptr, 127, 0},
      {60.9, nullptr, 60, 0}, {nullptr, nullptr, 60, 0}, {"  64 ", "x", 64, 0},  {60, "-12.5", 60, -12},
      {-4, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.dump() + " / " + c.tune.dump());
    const fs::path p = path("t.aif");
    spit(p, plain_aiff());
    AiffSamplerOptions o;
    o.tune_cents = c.tune;
    ASSERT_TRUE(embed_aiff_sampler_metadata(p, c.root, o));
    const std::string inst = inst_of(slurp(p));
    // Both bytes are signed in the format, while plain char may be unsigned on some platforms;
    // without the cast a detune of -30 could come out as 226.
    EXPECT_EQ(static_cast<int>(static_cast<std::int8_t>(inst[0])), c.base);
    EXPECT_EQ(static_cast<int>(static_cast<std::int8_t>(inst[1])), c.detune);
  }
}

// Limits are converted and clamped one by one first, and put in ascending order afterwards.
TEST_F(MetadataAiff, KeyAndVelocityRanges) {
  struct Case {
    Json lo_note, hi_note, lo_vel, hi_vel;
    int expect[4];
  };
  // Keys 80 and 20 come out as 20 and 80. A low velocity of 0 or -5 is raised to 1, yet a high
  // velocity of 0 is allowed, so the pair 100 and 0 swaps to 0 and 100: a stored low velocity of 0
  // arises from the swap. Text that is no number takes the default limit, 300 is cut to 127 and
  // 36.7 becomes 36.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {0, 127, 1, 127}},
      {80, 20, nullptr, nullptr, {20, 80, 1, 127}},
      {nullptr, nullptr, 0, nullptr, {0, 127, 1, 127}},
      {nullptr, nullptr, 100, 0, {0, 127, 0, 100}},
      {"x", 300, -5, "abc", {0, 127, 1, 127}},
      {36.7, "48", 20, 90, {36, 48, 20, 90}},
  };
  for (const auto& c : cases) {
    const fs::path p = path("k.aif");
    spit(p, plain_aiff());
    AiffSamplerOptions o;
    o.low_note = c.lo_note;
    o.high_note = c.hi_note;
    o.low_velocity = c.lo_vel;
    o.high_velocity = c.hi_vel;
    ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60, o));
    const std::string inst = inst_of(slurp(p));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int>(inst[2 + i]), c.expect[i]) << i;
  }
}

// Separates two kinds of failure: bad arguments for a real AIFF file print a message, while a file
// that is missing or of another format returns false in silence.
TEST_F(MetadataAiff, FailuresAndForeignFiles) {
  const fs::path p = path("f.aif");
  const std::string before = plain_aiff();
  spit(p, before);
  struct Case {
    const char* what;
    AiffSamplerOptions o;
  };
  // The end lies after the start, so this counts as a loop and fails because -1 does not fit the
  // unsigned 32-bit marker position.
  AiffSamplerOptions negative;
  negative.loop_mode = "loop_forward";
  negative.loop_start = -1;
  negative.loop_end = 10;
  AiffSamplerOptions huge;
  huge.loop_mode = "loop_forward";
  huge.loop_start = 0;
  // 2 to the power 32, one more than the largest value a marker position can hold.
  huge.loop_end = 4294967296LL;
  AiffSamplerOptions not_number;
  not_number.loop_mode = "loop_forward";
  not_number.loop_start = "one";
  not_number.loop_end = 10;
  AiffSamplerOptions nan_tune;
  nan_tune.tune_cents = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {Case{"negative start", negative}, Case{"end past 32 bits", huge},
                        Case{"start not a number", not_number}, Case{"tune NaN", nan_tune}}) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(embed_aiff_sampler_metadata(p, 60, c.o));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix: the message must open with the tag and the path,
    // while the wording after them stays free.
    EXPECT_EQ(out.rfind("[AIFF METADATA] " + p.string() + ": ", 0), 0u) << out;
    // The arguments must be rejected before the file is touched, so a failed call leaves it byte
    // for byte the same.
    EXPECT_EQ(slurp(p), before);
    EXPECT_EQ(tmp_count(), 0);
  }

  const fs::path other = path("other.aif");
  // Has the same FORM container as AIFF but another form type, so checking for FORM alone would
  // wrongly accept it.
  spit(other, aiff_file("8SVX", aiff_chunk_bytes("VHDR", std::string(20, '\0'))));
  const fs::path wav = path("w.wav");
  spit(wav, "RIFF" + le32(4) + "WAVE");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(embed_aiff_sampler_metadata(other, 60));
  EXPECT_FALSE(embed_aiff_sampler_metadata(wav, 60));
  EXPECT_FALSE(embed_aiff_sampler_metadata(path("missing.aif"), 60));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(read_sampler_metadata(other));
}

// Chunks unknown to the writer must survive in their order. The old INST sits in the middle, so
// removing it means closing the gap there and adding the new one at the end.
TEST_F(MetadataAiff, AifcKeepsItsChunksAndOrder) {
  const std::string fver = aiff_chunk_bytes("FVER", be32(0xA2805140));
  // The compression name is a Pascal string: length byte 14, 14 characters and a NUL that makes
  // the total an even 16.
  const std::string comm = aiff_chunk_bytes("COMM", comm_body(10) + "NONE" + std::string("\x0Enot compressed\0", 16));
  // Filled with fives so that an old body left in place could not pass for the new one.
  const std::string old_inst = aiff_chunk_bytes("INST", std::string(20, '\x05'));
  const std::string ssnd = aiff_chunk_bytes("SSND", ssnd_body(10));
  const std::string appl = aiff_chunk_bytes("APPL", "abcde");  // odd body, pad byte
  const fs::path p = path("c.aifc");
  spit(p, aiff_file("AIFC", fver + comm + old_inst + ssnd + appl));
  ASSERT_TRUE(embed_aiff_sampler_metadata(p, 60));
  const std::string got = slurp(p);
  EXPECT_EQ(got.substr(8, 4), "AIFC");
  // Leaves out the 12-byte FORM header and the 28-byte INST at the end; no loop was asked for, so
  // no MARK stands between.
  EXPECT_EQ(got.substr(12, got.size() - 12 - 28), fver + comm + ssnd + appl);
  EXPECT_EQ(got.substr(got.size() - 28, 4), "INST");
  // The FORM size excludes its own id and size field, hence 8 less than the file length.
  EXPECT_EQ(read_be32(got, 4), got.size() - 8);
}

// A last chunk that runs past the end of the file is resized to what is
// there (with its pad byte) before the new chunks follow, and stray bytes
// after the last whole chunk are dropped, so the result walks cleanly.
TEST_F(MetadataAiff, DamagedTailIsRepaired) {
  const std::string comm = aiff_chunk_bytes("COMM", comm_body(10));
  const std::string audio = ssnd_body(10) + "z";  // 29 bytes present
  struct Case {
    const char* what;
    std::string tail;
    std::string repaired;
  };
  // In the first case the claimed size becomes 29, the bytes really present, and since 29 is odd a
  // pad byte follows that the size does not count. In the second, three bytes are too few for an
  // 8-byte chunk header, so they go.
  const Case cases[] = {
      {"size past the end", "SSND" + be32(0xFFFFFFFF) + audio, "SSND" + be32(29) + audio + std::string(1, '\0')},
      {"stray bytes", aiff_chunk_bytes("SSND", ssnd_body(10)) + "abc", aiff_chunk_bytes("SSND", ssnd_body(10))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = path("d.aif");
    spit(p, aiff_file("AIFF", comm + c.tail));
    AiffSamplerOptions o;
    o.loop_mode = "loop_forward";
    o.loop_start = 1;
    o.loop_end = 5;
    ASSERT_TRUE(embed_aiff_sampler_metadata(p, 61, o));
    const std::string got = slurp(p);
    EXPECT_EQ(got.substr(12, comm.size() + c.repaired.size()), comm + c.repaired);
    EXPECT_EQ(got.size(), 12 + comm.size() + c.repaired.size() + 70);
    // Reading back shows that the walk gets past the repaired tail; with the oversized SSND left
    // as it was, the new chunks would count as part of its body.
    auto m = read_sampler_metadata(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dump(),
              R"({"pitch_keycenter":61,"fine_tune":0,"loop_mode":"loop_forward","loop_start":1,"loop_end":5})");
  }
}

// Stripping does no repair, unlike the embed call above: named chunks go, and a truncated chunk or
// stray bytes at the end are copied as they are. The expected header is the input's own first 12
// bytes, so its size field still counts the removed chunk and has to be set separately.
TEST(MetadataAiffHelpers, StripKeepsDamagedTailAsItStands) {
  const std::string comm = aiff_chunk_bytes("COMM", comm_body(1));
  const std::string inst = aiff_chunk_bytes("INST", std::string(20, '\0'));
  const std::string cut = "SSND" + be32(1000) + "abc";
  const std::string file = aiff_file("AIFF", comm + inst + cut);
  EXPECT_EQ(strip_aiff_chunks(file, {"INST"}), file.substr(0, 12) + comm + cut);
  const std::string stray = aiff_file("AIFF", comm + inst) + "xyz";
  EXPECT_EQ(strip_aiff_chunks(stray, {"INST", "MARK"}), stray.substr(0, 12) + comm + "xyz");
}

// A Pascal string is a length byte, the text and, if the total is odd, a NUL that the length does
// not count.
TEST(MetadataAiffHelpers, PascalStringsAndChunks) {
  struct Case {
    Json text;
    std::string bytes;
  };
  // "a" takes 1 + 1 = 2 bytes and needs no pad; "ab" takes 3 and is padded to 4. A character
  // outside ASCII becomes one question mark however many UTF-8 bytes it has, so the four-byte
  // emoji has length 1. Null equals empty text and a number is written as its digits.
  const Case cases[] = {{nullptr, std::string("\0\0", 2)},
                        {"", std::string("\0\0", 2)},
                        {"a", "\x01"
                              "a"},
                        {"ab", std::string("\x02"
                                           "ab\0",
                                           4)},
                        {"Fl\xC3\xBCgel", std::string("\x06"
                                                      "Fl?gel\0",
                                                      8)},
                        {"\xF0\x9F\x8E\xB9", std::string("\x01?", 2)},
                        {42, std::string("\x02"
                                         "42\0",
                                         4)}};
  for (const auto& c : cases) EXPECT_EQ(aiff_pascal_string(c.text), c.bytes) << c.text.dump();
  // One length byte can count to 255, so 300 characters are cut there; 1 + 255 = 256 is even and
  // gets no pad.
  const std::string long_text(300, 'x');
  const std::string p = aiff_pascal_string(long_text);
  EXPECT_EQ(p.size(), 256u);
  EXPECT_EQ(static_cast<unsigned char>(p[0]), 255);
  // The chunk size stays at the true 3 although a pad byte follows the body.
  EXPECT_EQ(aiff_chunk("ABCD", "xyz"), "ABCD" + be32(3) + std::string("xyz\0", 4));
}

TEST_F(MetadataAiff, ReaderEdgeCases) {
  const std::string comm = aiff_chunk_bytes("COMM", comm_body(1));
  // Makes a 20-byte INST body with fixed key and velocity limits: 6 single bytes, gain, play mode
  // and two marker ids at 2 bytes each, and 6 zeros for the release loop.
  auto inst_body = [](std::int8_t base, std::int8_t detune, std::int16_t play, std::int16_t b, std::int16_t e) {
    std::string s{static_cast<char>(base), static_cast<char>(detune), 0, 127, 1, 127};
    s += be16(0) + be16(static_cast<std::uint16_t>(play)) + be16(static_cast<std::uint16_t>(b)) +
         be16(static_cast<std::uint16_t>(e)) + std::string(6, '\0');
    return s;
  };
  // The pad depends on the name plus its length byte: "a" makes 2 bytes and gets none, "bb" makes
  // 3 and gets one.
  auto marker = [](std::int16_t id, std::uint32_t pos, std::string_view name) {
    std::string s = be16(static_cast<std::uint16_t>(id)) + be32(pos);
    s.push_back(static_cast<char>(name.size()));
    s += name;
    if ((name.size() + 1) % 2) s.push_back('\0');
    return s;
  };
  const std::string good_mark = aiff_chunk_bytes("MARK", be16(2) + marker(1, 100, "a") + marker(2, 200, "bb"));
  struct Case {
    const char* what;
    std::string chunks;
    // Empty means the reader must return nothing at all, as opposed to metadata that says
    // loop_off.
    std::optional<std::string> expected;
  };
  // Base 0xF0 is -16 as a signed byte and reads as 0; detune 100 reads as 50. The loop is resolved
  // after the walk, since MARK may follow INST, and a repeated marker id takes the later position,
  // 150 instead of 100. An unknown id or an end not after the begin turns the loop off but keeps
  // the pitch. Without a full 20-byte INST there is no result. A size beyond the end of the file
  // is limited to the bytes present, so its markers still count.
  const Case cases[] = {
      {"clamped base and detune",
       comm + aiff_chunk_bytes("INST", inst_body(static_cast<std::int8_t>(0xF0), 100, 0, 0, 0)),
       R"({"pitch_keycenter":0,"fine_tune":50,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
      {"bidi loop", comm + good_mark + aiff_chunk_bytes("INST", inst_body(59, -30, 2, 1, 2)),
       R"({"pitch_keycenter":59,"fine_tune":-30,"loop_mode":"loop_bidi","loop_start":100,"loop_end":200})"},
      {"INST before MARK", comm + aiff_chunk_bytes("INST", inst_body(60, 0, 1, 1, 2)) + good_mark,
       R"({"pitch_keycenter":60,"fine_tune":0,"loop_mode":"loop_forward","loop_start":100,"loop_end":200})"},
      {"unknown marker id", comm + good_mark + aiff_chunk_bytes("INST", inst_body(60, 0, 1, 1, 7)),
       R"({"pitch_keycenter":60,"fine_tune":0,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
      {"end not after begin", comm + good_mark + aiff_chunk_bytes("INST", inst_body(60, 0, 1, 2, 1)),
       R"({"pitch_keycenter":60,"fine_tune":0,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
      {"later marker replaces",
       comm + good_mark + aiff_chunk_bytes("MARK", be16(1) + marker(1, 150, "")) +
           aiff_chunk_bytes("INST", inst_body(60, 0, 1, 1, 2)),
       R"({"pitch_keycenter":60,"fine_tune":0,"loop_mode":"loop_forward","loop_start":150,"loop_end":200})"},
      {"marker cut off",
       comm + aiff_chunk_bytes("MARK", be16(2) + marker(1, 100, "a") + "\0\x02\0") +
           aiff_chunk_bytes("INST", inst_body(60, 0, 1, 1, 2)),
       R"({"pitch_keycenter":60,"fine_tune":0,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
      {"MARK only", comm + good_mark, std::nullopt},
      {"short INST", comm + good_mark + aiff_chunk_bytes("INST", std::string(19, '\0')), std::nullopt},
      {"MARK claiming 4 GB",
       comm + aiff_chunk_bytes("INST", inst_body(62, 0, 1, 1, 2)) + "MARK" + be32(0xFFFFFFFF) + be16(2) +
           marker(1, 10, "") + marker(2, 20, ""),
       R"({"pitch_keycenter":62,"fine_tune":0,"loop_mode":"loop_forward","loop_start":10,"loop_end":20})"},
      {"chunk size past the end",
       comm + aiff_chunk_bytes("INST", inst_body(61, 0, 0, 0, 0)) + "SSND" + be32(5000) + "ab",
       R"({"pitch_keycenter":61,"fine_tune":0,"loop_mode":"loop_off","loop_start":null,"loop_end":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = path("r.aif");
    spit(p, aiff_file("AIFF", c.chunks));
    auto m = read_sampler_metadata(p);
    if (c.expected) {
      ASSERT_TRUE(m);
      // Comparing the dumped text checks the key order and number types as well as the values.
      EXPECT_EQ(m->dump(), *c.expected);
    } else {
      EXPECT_FALSE(m);
    }
  }
}

TEST_F(MetadataAiff, ReaderWalksSilenceAfterAZeroSizeInWindows) {
  // An SSND chunk whose size says 0 followed by 4 MiB of zeros: half a
  // million empty chunks, walked a window at a time; the INST after them
  // is still found.
  std::string inst{60, 0, 0, 127, 1, 127};
  // Fills the body up to the required 20 bytes; the zeros mean no loop.
  inst += std::string(14, '\0');
  // Eight zero bytes read as a chunk with an all-zero id and size 0, so the 4 MiB make 4194304 / 8
  // = 524288 headers to step over.
  const std::string chunks = aiff_chunk_bytes("COMM", comm_body(1)) + "SSND" + be32(0) + std::string(4 << 20, '\0') +
                             aiff_chunk_bytes("INST", inst);
  const fs::path p = path("streamed.aif");
  spit(p, aiff_file("AIFF", chunks));
  const long long before = read_calls_so_far();
  // A negative count means that the system offers no figure, and the limit below could not be
  // judged.
  if (before < 0) GTEST_SKIP() << "no read count in /proc/self/io";
  const auto m = read_sampler_metadata(p);
  // Taken directly after the call so that no other file access enters the difference.
  const long long reads = read_calls_so_far() - before;
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["pitch_keycenter"], 60);
  // One read per header would need over half a million calls; staying below 1000 means covering
  // more than 4 KiB per read on average.
  EXPECT_LT(reads, 1000) << "reads for a walk of 4 MiB";
}

// Each file carries the other format's extension, so a choice made by name would send it to the
// wrong parser.
TEST_F(MetadataAiff, DispatchByContentNotName) {
  const fs::path aiff_named_wav = path("really_aiff.wav");
  spit(aiff_named_wav, plain_aiff());
  AiffSamplerOptions o;
  o.loop_start = 100;
  o.loop_end = 200;
  o.loop_mode = "loop_bidi";
  o.tune_cents = 70;
  ASSERT_TRUE(embed_aiff_sampler_metadata(aiff_named_wav, 60, o));
  auto m = read_sampler_metadata(aiff_named_wav);
  ASSERT_TRUE(m);
  // Tune 70 on root 60 was stored as base 59 with detune -30, and the reader reports that stored
  // pair without folding it back.
  EXPECT_EQ(m->dump(),
            R"({"pitch_keycenter":59,"fine_tune":-30,"loop_mode":"loop_bidi","loop_start":100,"loop_end":200})");

  const fs::path wav = path("w.aif");
  // The fourth 32-bit word of a smpl chunk is the unity note, here 70; the 20 zero bytes complete
  // the 36-byte fixed part and declare no loops.
  spit(wav, riff_file(riff_chunk("smpl", le32(0) + le32(0) + le32(1) + le32(70) + std::string(20, '\0'))));
  m = read_sampler_metadata(wav);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["pitch_keycenter"], 70);

  spit(path("empty"), "");
  spit(path("text.txt"), "hello world");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(read_sampler_metadata(path("missing.wav")));
  EXPECT_FALSE(read_sampler_metadata(path("empty")));
  EXPECT_FALSE(read_sampler_metadata(path("text.txt")));
  // Missing, empty and unrecognised files give no result and print nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// libsndfile reads INST and MARK on its own; it must see what we wrote.
TEST_F(MetadataAiff, LibsndfileReadsInstAndMarkers) {
  const fs::path p = path("real.aiff");
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    // The inner block keeps the writing handle and info apart from the reading ones; sf_close must
    // come before the embed call, because it completes the file.
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> frames(4000, 1234);
    sf_writef_short(f, frames.data(), 4000);
    sf_close(f);
  }
  AiffSamplerOptions o;
  o.loop_start = 500;
  o.loop_end = 3000;
  o.loop_mode = "loop_forward";
  o.low_note = 55;
  o.high_note = 67;
  o.low_velocity = 10;
  o.high_velocity = 100;
  o.tune_cents = 20;
  ASSERT_TRUE(embed_aiff_sampler_metadata(p, 62, o));
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // The frame count must still match, which shows that the audio chunk is intact after the
  // rewrite.
  EXPECT_EQ(info.frames, 4000);
  SF_INSTRUMENT inst{};
  // SF_TRUE means that libsndfile found instrument data; the assertion stops the test before
  // zeroed fields are compared.
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  sf_close(f);
  EXPECT_EQ(inst.basenote, 62);
  EXPECT_EQ(inst.detune, 20);
  EXPECT_EQ(inst.key_lo, 55);
  EXPECT_EQ(inst.key_hi, 67);
  EXPECT_EQ(inst.velocity_lo, 10);
  EXPECT_EQ(inst.velocity_hi, 100);
  ASSERT_GE(inst.loop_count, 1);
  EXPECT_EQ(inst.loops[0].mode, SF_LOOP_FORWARD);
  // libsndfile looks up the two marker ids itself, so these values prove that INST and MARK refer
  // to each other correctly.
  EXPECT_EQ(inst.loops[0].start, 500u);
  EXPECT_EQ(inst.loops[0].end, 3000u);
}

}  // namespace
}  // namespace qm::model
