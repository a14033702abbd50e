// The walk for candidate audio files near an instrument, and the sample
// names read from raw 8-bit and UTF-16LE bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "formats/kontakt/sample_search.hpp"
#include "../scratch_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using scratch::spit;

std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(FindCandidateWavs, FirstFoundKeepsANameAndOnlyTheFiveExtensionsCount) {
  ScratchDir dir("kontakt-candidates");
  const fs::path inst = dir.path() / "Lib" / "Inst";
  fs::create_directories(inst / "Samples" / "Old");
  spit(inst / "Samples" / "Kick.wav", "");
  spit(inst / "Samples" / "Old" / "KICK.WAV", "");
  spit(inst / "Samples" / "Pad.AIFF", "");
  spit(inst / "Samples" / "Tail.ncw", "");
  spit(inst / "Samples" / "Room.flac", "");
  spit(inst / "Samples" / "Voice.mp3", "");
  spit(inst / "Samples" / "Loop.wave", "");
  spit(inst / "Samples" / ".wav", "");
  spit(dir.path() / "Lib" / "Beside.aif", "");
  const Json found = find_candidate_wavs(inst.string());
  EXPECT_EQ(found["kick.wav"], (inst / "Samples" / "Kick.wav").string());
  EXPECT_EQ(found["pad.aiff"], (inst / "Samples" / "Pad.AIFF").string());
  EXPECT_TRUE(found.contains("tail.ncw"));
  EXPECT_TRUE(found.contains("room.flac"));
  EXPECT_EQ(found["beside.aif"], (dir.path() / "Lib" / "Beside.aif").string());
  EXPECT_FALSE(found.contains("voice.mp3"));
  EXPECT_FALSE(found.contains("loop.wave"));
  EXPECT_FALSE(found.contains(".wav"));
  EXPECT_EQ(found.size(), 5u);
}

TEST(FindCandidateWavs, VisitedFoldersAreWalkedOnceEvenBelowTheDepthLimit) {
  ScratchDir dir("kontakt-candidates-depth");
  const fs::path inst = dir.path() / "Inst";
  // Five levels below Inst (four below Inst/Samples): the first walk stops
  // above it, and the Samples walk finds Samples already visited.
  const fs::path deep = inst / "Samples" / "a" / "b" / "c" / "d";
  fs::create_directories(deep);
  spit(deep / "Deep.wav", "");
  spit(inst / "Samples" / "a" / "b" / "c" / "Three.wav", "");
  const Json found = find_candidate_wavs(inst.string());
  EXPECT_TRUE(found.contains("three.wav"));
  EXPECT_FALSE(found.contains("deep.wav"));
  // A link to a folder is listed but not entered.
  fs::create_directories(dir.path() / "Elsewhere");
  spit(dir.path() / "Elsewhere" / "Linked.wav", "");
  fs::create_directory_symlink(dir.path() / "Elsewhere", inst / "Link");
  fs::create_symlink(dir.path() / "nothing.wav", inst / "Dangling.wav");
  const Json again = find_candidate_wavs(inst.string());
  // The parent of Inst is the scratch folder itself, which holds Elsewhere.
  EXPECT_EQ(again["linked.wav"], (dir.path() / "Elsewhere" / "Linked.wav").string());
  EXPECT_EQ(again["dangling.wav"], (inst / "Dangling.wav").string());
}

TEST(FindCandidateWavs, TheWalkGivesUpAfterItsFileLimit) {
  ScratchDir dir("kontakt-candidates-limit");
  const fs::path inst = dir.path() / "Inst";
  fs::create_directories(inst / "Samples");
  // A folder's files come before its subfolders, so the WAV below is the
  // 60 001st file counted.
  for (int i = 0; i < 60000; ++i) spit(inst / ("note" + std::to_string(i) + ".txt"), "");
  spit(inst / "Samples" / "Kick.wav", "");
  EXPECT_TRUE(find_candidate_wavs(inst.string()).empty());
  EXPECT_TRUE(find_candidate_wavs((inst / "Samples").string()).contains("kick.wav"));
}

TEST(FindCandidateWavs, MissingFoldersAndFilesGiveNothing) {
  EXPECT_TRUE(find_candidate_wavs("/no/such/folder/anywhere").empty());
  EXPECT_TRUE(find_candidate_wavs("").empty());
}

TEST(ExtractSampleStrings, EightBitNames) {
  struct Case {
    std::string data;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {R"(xx C:\Samples\Kick (1).wav yy)", {"Kick (1).wav"}},
      {"Bob's Kick.wav", {"s Kick.wav"}},
      {"Pad.AIFF", {"Pad.AIFF"}},
      {"Hit.wavX", {"Hit.wav"}},
      {"Lead.aifc", {"Lead.aif"}},
      {"a.wav.ncw and b.wav", {"a.wav.ncw and b.wav"}},
      {"\x01Snare.wav\xffHat.ncw\x00", {"Snare.wav", "Hat.ncw"}},
      // The run starts at the first allowed byte and reaches the last usable dot.
      {".wav ..wav x.wav", {".wav ..wav x.wav"}},
      {"none\x01.wav", {}},
      {"Kick.wav KICK.WAV kick.wav", {"Kick.wav KICK.WAV kick.wav"}},
      {"Kick.wav|KICK.WAV|kick.wav", {"Kick.wav"}},
      // Blanks are trimmed before the folders are dropped, not after.
      {"  dir/  /  Trail.wav ", {"  Trail.wav"}},
      {"no: names.txt here.wa", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(extract_sample_strings(c.data), c.names);
  }
}

TEST(ExtractSampleStrings, Utf16NamesFollowTheEightBitOnes) {
  struct Case {
    std::string data;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {utf16(R"(C:\Lib\Piano C4.wav)"), {"Piano C4.wav"}},
      {utf16("ab.wav"), {}},
      {utf16("abc.wav"), {"abc.wav"}},
      {utf16("Pad.aiff"), {"Pad.aif"}},
      {utf16("x.ncw.wav") + "\x01" + utf16("Cello.NCW"), {"x.ncw.wav", "Cello.NCW"}},
      // Odd alignment: a stray byte before the text.
      {"\x01" + utf16("Viola.wav"), {"Viola.wav"}},
      {utf16("Horn.wav") + "|Horn.wav|" + utf16("Tuba.wav"), {"Horn.wav", "Tuba.wav"}},
      {utf16("Flute.wav") + "|" + utf16("FLUTE.WAV"), {"Flute.wav"}},
      {utf16("weird~name!.wav"), {"weird~name!.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.empty() ? std::string("none") : c.names.front());
    EXPECT_EQ(extract_sample_strings(c.data), c.names);
  }
}

TEST(ExtractSampleStrings, LongRunsStayLinear) {
  // A megabyte of allowed bytes without a usable dot, then a name: each run
  // is scanned once.
  std::string data(1 << 20, 'a');
  data += ".wav";
  std::string wide;
  for (int i = 0; i < (1 << 19); ++i) wide += std::string("a\0", 2);
  wide += utf16(".wav");
  const auto names = extract_sample_strings(data + "\x01" + wide);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].size(), data.size());
  EXPECT_EQ(names[1].size(), wide.size() / 2);
}

}  // namespace
}  // namespace qm::formats::kontakt
