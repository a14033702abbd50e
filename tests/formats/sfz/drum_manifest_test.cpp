// manifest.txt: the worked "Brushes" example as a golden text, and the
// table, sections and marks that depend on the inputs.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "formats/sfz/drum_manifest.hpp"

namespace qm::formats::sfz {
namespace {

// The groups point at assignments inside kit, so kit must outlive them and stay in place. Pass a
// fixture by reference: in a copy, the groups would still point into the first fixture's kit.
struct Fixture {
  Json kit;
  std::vector<PlannedGroup> groups;
  Json plan;
  Json paths;
};

// Stores the address of assignment, not a copy, so the argument must be an element of a living
// kit; a temporary would leave the pointer dangling after the call.
PlannedGroup group(const Json& assignment, Json takes, std::string layer, Json trigger = "ATTACK") {
  PlannedGroup g{};
  g.assignment = &assignment;
  g.trigger = std::move(trigger);
  g.velocity_low = 1;
  g.velocity_high = 127;
  g.layer_id = std::move(layer);
  // The size has to be read before the next line moves the takes away.
  g.seq_length = static_cast<std::int64_t>(takes.size());
  g.round_robins = std::move(takes);
  return g;
}

// The worked example: Kick with two takes, a self-choking Open Hat.
void brushes(Fixture& f) {
  // The kit comes first because group() takes addresses inside its drumAssignments. Editing a
  // field of an assignment later is fine, but replacing f.kit or adding drums could move the
  // assignments from under the groups.
  f.kit = {{"name", "Brushes"},
           {"drumAssignments",
            {{{"id", "kick"}, {"name", "Kick"}, {"midiKey", 36}, {"triggerMode", "ATTACK"}, {"chokeGroupId", nullptr}},
             {{"id", "hat"},
              {"name", "Open Hat"},
              {"midiKey", 46},
              {"triggerMode", "ATTACK"},
              {"chokeGroupId", "hats"},
              {"chokedByGroupIds", {"hats"}}}}}};
  f.groups = {group(f.kit["drumAssignments"][0], {{{"id", "k1"}, {"index", 1}}, {{"id", "k2"}, {"index", 2}}}, "kl"),
              group(f.kit["drumAssignments"][1], {{{"id", "h1"}, {"index", 1}}}, "hl")};
  f.paths = {{"k1", "Samples/Kick/Kick_k36_v1-127_rr1_5c0e91a4.wav"},
             {"k2", "Samples/Kick/Kick_k36_v1-127_rr2_d27b4f08.wav"},
             {"h1", "Samples/HiHat/Open_Hat_k46_v1-127_rr1_9a61c3e7.wav"}};
  f.plan = Json::array();
  // The first entry is spelled as std::pair to give the list its element type; the bare braces
  // after it convert to that type.
  for (const auto& [src, id] : {std::pair{"kick-1.wav", "k1"}, {"kick-2.wav", "k2"}, {"open-hat.wav", "h1"}}) {
    f.plan.push_back({{"source", std::string("/Volumes/Audio/Brushes/") + src},
                      {"target", f.paths[id]},
                      {"reverse", false},
                      {"convert", false}});
  }
}

TEST(DrumManifest, BrushesGolden) {
  Fixture f;
  brushes(f);
  const Json caps = {
      {{"status", "PRESERVED"}, {"property", "Choke groups"}, {"detail", "1 exclusive group(s) mapped from 1001."}}};
  // The last argument is left out, and the source path section appears; WidthsSectionsAndMarks
  // passes false and it does not. The hat belongs to hats and is also choked by it, so 1001 fills
  // both of its SFZ columns.
  const std::string text = serialize_manifest(f.kit, f.groups, f.plan, f.paths, "SFZ_V1_PORTABLE", "Brushes.sfz",
                                              {{"hats", 1001}}, caps, Json::array(), Json::array());
  // The counts follow from the fixture: two kick takes and one hat take give 3 regions, layer ids
  // kl and hl give 2 layers, three plan rows give 3 files. The Drum column is 8 wide because of
  // Open Hat, with two spaces between columns.
  const std::string golden = R"(Quillmere SFZ Drum Kit Exporter 1.0.0

Export profile        : SFZ_V1_PORTABLE
Instrument name       : Brushes
SFZ filename          : Brushes.sfz
Sample handling mode  : COPY_SAMPLES
Drum assignments      : 2
Velocity layers       : 2
Regions               : 3
Copied/rendered files : 3

Velocity boundaries are inclusive. `end` is inclusive. `loop_end` is written
inclusive (SFZ), converted from the project's exclusive loop end.

MIDI Key  Drum      Vel Low  Vel High  RR  RR Count  Trigger  Choke Group  SFZ group  SFZ off_by  Exported Sample
--------  --------  -------  --------  --  --------  -------  -----------  ---------  ----------  --------------------------------------------------
36        Kick      1        127       1   2         ATTACK   -            -          -           Samples/Kick/Kick_k36_v1-127_rr1_5c0e91a4.wav
36        Kick      1        127       2   2         ATTACK   -            -          -           Samples/Kick/Kick_k36_v1-127_rr2_d27b4f08.wav
46        Open Hat  1        127       1   1         ATTACK   hats         1001       1001        Samples/HiHat/Open_Hat_k46_v1-127_rr1_9a61c3e7.wav

Choke group mapping (canonical id -> SFZ integer):
  hats -> 1001

Capability report:
  [PRESERVED] Choke groups: 1 exclusive group(s) mapped from 1001.

Audio conversions:
  None. Every sample was copied byte-for-byte.

Warnings:
  None.

Source -> exported sample paths:
  /Volumes/Audio/Brushes/kick-1.wav
    -> Samples/Kick/Kick_k36_v1-127_rr1_5c0e91a4.wav
  /Volumes/Audio/Brushes/kick-2.wav
    -> Samples/Kick/Kick_k36_v1-127_rr2_d27b4f08.wav
  /Volumes/Audio/Brushes/open-hat.wav
    -> Samples/HiHat/Open_Hat_k46_v1-127_rr1_9a61c3e7.wav
)";
  EXPECT_EQ(text, golden);
}

TEST(DrumManifest, WidthsSectionsAndMarks) {
  Fixture f;
  brushes(f);
  // A name of non-ASCII letters widens its column by characters; a take with
  // its own release trigger adds the release note; an empty path ends the row.
  f.kit["drumAssignments"][0]["name"] = "Große Trommel";
  // "none" counts as no choke group, so the row shows a dash for the group and for its number. The
  // choked-by list names zeta first, yet the off_by cell starts with 1001, the number of alpha.
  f.kit["drumAssignments"][1]["chokeGroupId"] = "none";
  f.kit["drumAssignments"][1]["chokedByGroupIds"] = {"zeta", "alpha"};
  f.groups[1].round_robins[0]["triggerMode"] = "RELEASE";
  f.groups[1].trigger = "RELEASE";
  // k9 has no entry in f.paths, which makes the row without a path. It reuses layer id kl, so the
  // manifest still counts 2 velocity layers while the regions rise to 4.
  f.groups.push_back(group(f.kit["drumAssignments"][0], {{{"id", "k9"}, {"index", 1}}}, "kl"));
  // Row 0 is both reversed and converted, and the reversed mark is the one printed; row 1 is only
  // converted and gets the WAV mark.
  f.plan[0]["reverse"] = true;
  f.plan[0]["convert"] = true;
  f.plan[1]["convert"] = true;
  // Warnings come before conversions in the argument list, while the manifest prints the
  // conversions first.
  const std::string text = serialize_manifest(f.kit, f.groups, f.plan, f.paths, "SFZ_V2", "B.sfz",
                                              {{"alpha", 1001}, {"zeta", 1002}}, Json::array(), {"w one"},
                                              {"conv line"}, false);
  EXPECT_NE(text.find("Velocity layers       : 2\nRegions               : 4\n"), std::string::npos) << text;
  // The drum name has 13 characters but 14 UTF-8 bytes. Drum is followed by 9 spaces of padding
  // and 2 of gap; a width counted in bytes would add one more.
  EXPECT_NE(text.find("\nMIDI Key  Drum           Vel Low"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\n46        Open Hat       1        127       1   1         RELEASE  -            -          1001"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find("\n36        Große Trommel  1        127       1   1         ATTACK   -            -          -\n"),
      std::string::npos)
      << "a row without a path ends after its last cell\n"
      << text;
  EXPECT_NE(text.find("  alpha -> 1001\n  zeta -> 1002\n"), std::string::npos);
  EXPECT_NE(text.find("Capability report:\n  [PRESERVED] Every source property was expressed natively.\n"),
            std::string::npos);
  EXPECT_NE(text.find("Audio conversions:\n  conv line\n\nWarnings:\n  w one\n"), std::string::npos);
  const std::string release_tail = "\nRelease-trigger compatibility:\n"
                                   "  Players differ in how release regions are voiced (whether the release sample\n"
                                   "  inherits the note's velocity, and whether it is retriggered by a sustain\n"
                                   "  pedal). Check release samples in the target player before shipping the kit.\n";
  EXPECT_EQ(text.substr(text.size() - release_tail.size()), release_tail) << "no source paths when not asked";

  // An empty choke map drops its whole section, heading included.
  const std::string with_paths = serialize_manifest(f.kit, f.groups, f.plan, f.paths, "SFZ_V2", "B.sfz", Json::object(),
                                                    Json::array(), Json::array(), Json::array());
  EXPECT_EQ(with_paths.find("Choke group mapping"), std::string::npos);
  EXPECT_NE(with_paths.find("-> Samples/Kick/Kick_k36_v1-127_rr1_5c0e91a4.wav   [rendered reversed]\n"),
            std::string::npos);
  EXPECT_NE(with_paths.find("-> Samples/Kick/Kick_k36_v1-127_rr2_d27b4f08.wav   [converted to WAV]\n"),
            std::string::npos);
}

TEST(DrumManifest, NoGroupsAndMissingFields) {
  Fixture f;
  brushes(f);
  // This kit has no name, so the title falls back to Drum Kit. Assignments are counted from the
  // kit, layers and regions from the groups: 2, 0 and 0.
  const std::string text = serialize_manifest(Json{{"drumAssignments", f.kit["drumAssignments"]}}, {}, Json::array(),
                                              Json::object(), "SFZ_V1_PORTABLE", "x.sfz", Json::object(), Json::array(),
                                              Json::array(), Json::array());
  EXPECT_NE(text.find("Instrument name       : Drum Kit\n"), std::string::npos);
  EXPECT_NE(text.find("Drum assignments      : 2\nVelocity layers       : 0\nRegions               : 0\n"),
            std::string::npos);
  // With no rows the header still prints, and the Drum column shrinks to the four characters of
  // its title.
  EXPECT_NE(text.find("\nMIDI Key  Drum  Vel Low  Vel High  RR  RR Count  Trigger  Choke Group  SFZ group  SFZ off_by  "
                      "Exported Sample\n--------  ----  -------"),
            std::string::npos)
      << text;
  // The take has no index, which is an error, whereas a take without a path, like k9 above, merely
  // gets an empty cell.
  std::vector<PlannedGroup> broken = {group(f.kit["drumAssignments"][0], {{{"id", "k1"}}}, "kl")};
  EXPECT_THROW(serialize_manifest(f.kit, broken, Json::array(), Json::object(), "SFZ_V2", "x.sfz", Json::object(),
                                  Json::array(), Json::array(), Json::array()),
               qm::KeyError);
}

}  // namespace
}  // namespace qm::formats::sfz
