// Which regions a Medeli voice keeps: the note-on plan for sustained
// regions, release regions but for the later round-robin takes their lower
// takes already cover.
#include <gtest/gtest.h>

#include "formats/medeli/medeli_playable.hpp"

namespace qm::formats::medeli {
namespace {

const std::string RELEASE_WARNING =
    "1 release round-robin take(s) were left out: the MEDELI voice would play every take at once at note-off.";

Json release(const std::string& name, int take, int lokey, int hikey) {
  return Json{{"name", name}, {"trigger", "release"}, {"roundRobinIndex", take}, {"lokey", lokey}, {"hikey", hikey},
              {"lovel", 1},   {"hivel", 127}};
}

struct Case {
  std::string what;
  std::vector<Json> regions;
  std::vector<std::size_t> kept;
  Json left_out;
  bool release_warning;
};

TEST(MedeliPlayable, ReleaseRoundRobins) {
  const Json sustain{{"name", "S"}, {"lokey", 36}, {"hikey", 47}, {"lovel", 1}, {"hivel", 127}};
  const std::vector<Case> cases = {
      {"empty", {}, {}, Json::array(), false},
      {"one box, two takes", {release("r1", 1, 36, 47), release("r2", 2, 36, 47)}, {0}, Json{"r2"}, true},
      {"take 2 one key wider", {release("r1", 1, 36, 47), release("r2", 2, 36, 48)}, {0, 1}, Json::array(), false},
      {"covered by the union",
       {release("r1", 1, 36, 47), release("r2", 2, 48, 59), release("r3", 3, 36, 59)},
       {0, 1},
       Json{"r3"},
       true},
      {"takes visited by number, not position",
       {release("r2", 2, 36, 47), release("r1", 1, 36, 47)},
       {1},
       Json{"r2"},
       true},
      {"same take never hides its own",
       {release("a", 2, 36, 47), release("b", 2, 36, 47), release("c", 1, 36, 40)},
       {0, 1, 2},
       Json::array(),
       false},
      {"release beside sustain", {sustain, release("r1", 1, 36, 47)}, {0, 1}, Json::array(), false},
  };
  for (const auto& c : cases) {
    const PlayableSelection s = playable(c.regions);
    EXPECT_EQ(s.kept, c.kept) << c.what;
    EXPECT_EQ(s.left_out, c.left_out) << c.what;
    const bool warned = !s.warnings.empty() && s.warnings.back() == RELEASE_WARNING;
    EXPECT_EQ(warned, c.release_warning) << c.what;
    if (!c.release_warning) {
      EXPECT_TRUE(s.warnings.empty()) << c.what;
    }
  }
}

TEST(MedeliPlayable, NoteOnPlanLeavesOutWhatTheVoiceCannotPlay) {
  Json legato{{"name", "L"}, {"type", "legato_up"}};
  Json take1{{"name", "T1"}, {"roundRobinIndex", 1}, {"lokey", 36}, {"hikey", 47}};
  Json take2{{"name", "T2"}, {"roundRobinIndex", 2}, {"lokey", 36}, {"hikey", 47}};
  Json nameless{{"type", "legato_down"}};
  const PlayableSelection s =
      playable({legato, take1, take2, nameless, release("r1", 1, 36, 47), release("r2", 2, 36, 47)});
  EXPECT_EQ(s.kept, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(s.left_out, (Json{"L", "T2", nullptr, "r2"}));
  ASSERT_EQ(s.warnings.size(), 3u);
  EXPECT_EQ(s.warnings[0],
            "2 legato region(s) were left out: the MEDELI voice as written here has no legato trigger, so they would "
            "sound on every note.");
  EXPECT_NE(s.warnings[1].find("1 round-robin take(s) were left out"), std::string::npos) << s.warnings[1];
  EXPECT_EQ(s.warnings[2], RELEASE_WARNING);
}

// The hi-hats of a kit exported as a voice: the choke groups of the regions
// the voice keeps are counted, those of a left-out take are not.
TEST(MedeliPlayable, ChokeGroupsAVoiceCannotHoldAreCounted) {
  Json closed{{"name", "Closed"}, {"lokey", 42}, {"hikey", 42}, {"chokeGroup", 1}};
  Json open{{"name", "Open"}, {"lokey", 46}, {"hikey", 46}, {"exclusive_group", 1}};
  Json take2{{"name", "Open 2"}, {"lokey", 46}, {"hikey", 46}, {"chokeGroup", 1}, {"roundRobinIndex", 2}};
  Json open1 = open;
  open1["roundRobinIndex"] = 1;
  Json snare{{"name", "Snare"}, {"lokey", 38}, {"hikey", 38}, {"chokeGroup", 0}};
  const PlayableSelection s = playable({closed, open1, take2, snare});
  EXPECT_EQ(s.kept, (std::vector<std::size_t>{0, 1, 3}));
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[1], "2 region(s) with a choke group were written without it: a MEDELI voice has none; export "
                           "the kit as a MEDELI KIT to keep them.");
  EXPECT_TRUE(playable({snare}).warnings.empty());
}

TEST(MedeliPlayable, IdenticalRecordsAreJudgedApart) {
  // Two equal release takes of one box: the first is kept, the second left
  // out, although their fields are the same.
  const Json r = release("same", 1, 36, 47);
  Json r2 = r;
  r2["roundRobinIndex"] = 2;
  const PlayableSelection s = playable({r2, r, r2});
  EXPECT_EQ(s.kept, (std::vector<std::size_t>{1}));
  EXPECT_EQ(s.left_out, (Json{"same", "same"}));
  EXPECT_EQ(s.warnings.back(),
            "2 release round-robin take(s) were left out: the MEDELI voice would play every take at once at note-off.");
}

}  // namespace
}  // namespace qm::formats::medeli
