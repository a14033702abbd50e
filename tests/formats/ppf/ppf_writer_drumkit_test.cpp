// The drum-kit pack writer end to end on the shipped kit skeleton with
// sox-made samples, read back by the project's own import and written again
// unedited to the same bytes; its warnings, identifiers and layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_drum_templates.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "model/audio_convert.hpp"
#include "ppf_skeleton_maker.hpp"
#include "ppf_test_support.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
namespace t = qm::formats::ppf::test;
namespace fs = std::filesystem;
using qm::Json;

namespace {

// Gives each test its own scratch folder and the generated kit skeleton, which serves as the
// template voice in most writes. The user-data variable points into that folder, so a run does not
// depend on what the user has stored.
class PpfDrumKit : public ::testing::Test {
 protected:
  sc::ScratchDir dir{"ppf-drumkit"};
  const std::string kit = ppf::skeleton::drumkit_voice();
  // The last argument makes setenv replace a value that is already set. TearDown unsets the
  // variable and does not restore an earlier value, so code run after a test sees none.
  void SetUp() override { ::setenv("QUILLMERE_USER_DATA", (dir.path() / "data").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUILLMERE_USER_DATA"); }

  // Makes a 0.2 second sine, 8820 frames at 44100 Hz. The name becomes the file name that warnings
  // quote, and a name used twice in one test overwrites the first file. Different frequencies give
  // different audio, so a swapped layer shows up when samples are compared.
  std::string sample(const std::string& name, const std::string& format, int channels, double freq) {
    const auto path = dir / (name + ".wav");
    int rc = -1;
    const std::string out = sc::sh("sox -n -r 44100 " + format + " -c " + std::to_string(channels) + " " + sc::q(path) +
                                       " synth 0.2 sine " + std::to_string(freq) + " gain -10",
                                   &rc);
    // The exit code starts at -1, so a command that never reports one fails here too. ASSERT_EQ
    // would not compile in a function that returns a value.
    EXPECT_EQ(rc, 0) << out;
    return path.string();
  }

  // Returns the message of the PpfExportError that the write throws. Another exception type
  // escapes and fails the test, and a write that succeeds gives a text that matches no expected
  // message.
  std::string refusal(const Json& drums, const std::string& tmpl, const ppf::PpfDrumKitOptions& options = {}) {
    try {
      (void)ppf::write_ppf_drumkit(drums, dir / "out" / "refused.ppf", tmpl, options);
    } catch (const ppf::PpfExportError& e) {
      return e.what();
    }
    return "(written)";
  }

  // Counts only regular files directly in the folder, without going into subfolders. It is used to
  // show that a write leaves nothing beside the finished pack.
  std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

// Carries no key, so the drum holding the layer has to place it. The velocities use the low_vel
// and high_vel spelling, while other tests here pass lovel and hivel.
Json layer(const std::string& path, std::int64_t lovel, std::int64_t hivel) {
  return {{"absolute_path", path}, {"low_vel", lovel}, {"high_vel", hivel}};
}

// The key is a Json value rather than an integer, so that null can stand for a drum without a key.
Json drum(const Json& key, const std::string& name, Json regions, const Json& choke = nullptr) {
  return {{"key", key}, {"name", name}, {"regions", std::move(regions)}, {"chokeGroup", choke}};
}

}  // namespace

TEST_F(PpfDrumKit, EndToEndThroughTheImportAndBackToTheSameBytes) {
  const std::string kick = sample("Kick", "-b 16", 1, 60), snare = sample("Snare", "-b 16", 1, 200);
  // The only 24-bit and only stereo sample in the set: it alone causes the bit-depth warning, and
  // it takes two waves.
  const std::string crash = sample("Crash", "-b 24", 2, 3000);
  const std::string hat1 = sample("Hat soft", "-b 16", 1, 5000), hat2 = sample("Hat mid", "-b 16", 1, 5200),
                    hat3 = sample("Hat hard", "-b 16", 1, 5400), hat_rr = sample("Hat rr", "-b 16", 1, 5600);
  // Covers the same velocities as the soft hat but is marked as the second take, so it has to be
  // dropped and must not become a fourth hat layer.
  Json rr = layer(hat_rr, 1, 42);
  rr["roundRobinIndex"] = 2;
  const Json drums = Json::array({
      drum(36, "Kick", Json::array({layer(kick, 1, 127)})),
      drum(38, "Snare", Json::array({layer(snare, 1, 127)}), 2),
      drum(42, "Hat", Json::array({layer(hat3, 86, 127), layer(hat1, 1, 42), rr, layer(hat2, 43, 85)}), 1),
      drum(nullptr, "Ghost", Json::array({layer(kick, 1, 127)})),
      drum(45, "Tom", Json::array({layer((dir / "gone.wav").string(), 1, 127)})),
      drum(49, "Crash", Json::array({layer(crash, 1, 127)})),
  });
  // Neither folder exists yet, so the writer has to create both.
  const fs::path out = dir / "new" / "folder" / "kit.ppf";
  ppf::PpfDrumKitOptions options;
  options.kit_name = "Test Kit";
  options.pack_title = "Drum Pack";
  const Json result = ppf::write_ppf_drumkit(drums, out, kit, options);
  const Json& w = result["warnings"];
  // Stops the test when warnings are missing, because the lines below index the first four. The
  // exact count is checked after them, so that a surplus warning is reported with the whole list.
  ASSERT_GE(w.size(), 4U) << w.dump();
  EXPECT_EQ(w[0], "Ghost: no key \u2014 skipped");
  EXPECT_EQ(w[1], "Tom: sample missing \u2014 " + qm::quoted((dir / "gone.wav").string()));
  EXPECT_EQ(w[2], "1 round-robin take(s) dropped \u2014 a Genos drum is velocity layers only");
  // Compares only the start of the warning, up to the bit depth; the full wording is checked in
  // the test on losses.
  EXPECT_EQ(w[3].get<std::string>().rfind("Crash.wav: PCM_24 reduced to 16-bit ", 0), 0U) << w[3];
  EXPECT_EQ(w.size(), 4U) << w.dump();
  EXPECT_EQ(result["voices"], 1);
  // Six drums go in; Ghost has no key and Tom has no file, which leaves four. Their regions are 1
  // kick, 1 snare, 3 hats and 1 crash, so 6. The stereo crash needs a wave for each side, so there
  // are 7 waves.
  EXPECT_EQ(result["drums"], 4);
  EXPECT_EQ(result["regions"], 6);
  EXPECT_EQ(result["waves"], 7);
  const std::string bytes = sc::slurp(out);
  EXPECT_EQ(result["bytes"], static_cast<std::int64_t>(bytes.size()));
  // The length of the whole pack has to be a multiple of four.
  EXPECT_EQ(bytes.size() % 4, 0U);
  EXPECT_EQ(files_in(out.parent_path()), 1U);

  const ppf::PpfPack pack = ppf::parse_ppf(bytes);
  ASSERT_EQ(pack.voices.size(), 1U);
  // No icon was set in the options, so this is the default one.
  EXPECT_EQ(*pack.voices[0].icon, "T009");
  EXPECT_EQ(*pack.voices[0].title, "Test Kit");
  // The identifiers are computed from the pack title and kit name, not drawn at random. Repeated
  // writes can only give equal bytes because of this.
  EXPECT_EQ(*pack.voices[0].euid, "{" + ppf::stable_guid({"drum-kit", "Drum Pack", "Test Kit"}) + "}");
  EXPECT_EQ(*pack.euid, "{" + ppf::stable_guid({"pack", "Drum Pack"}) + "}");
  EXPECT_TRUE(pack.sha1_mismatches.empty());
  const std::string voice_xml(*pack.voices[0].fbin);
  EXPECT_EQ(voice_xml.find("<rcvNoteOff>1</rcvNoteOff>"), std::string::npos);
  EXPECT_EQ(ppf::parse_uvf_xml(voice_xml)["name"], "Test Kit");
  sc::spit(dir / "v.uvf", voice_xml);
  int rc = -1;
  // The comma expression runs xmllint first and then yields the exit code it stored, so the
  // comparison sees the new value and not -1.
  EXPECT_EQ((sc::sh("xmllint --noout " + sc::q(dir / "v.uvf"), &rc), rc), 0);

  const Json imported = ppf::read_ppf_instrument(out, dir / "import");
  EXPECT_EQ(imported["mode"], "drums");
  // The layers are named by their keys in rising order: 36 is C1, 38 is D1, 42 is F#1 and 49 is
  // C#2.
  EXPECT_EQ(imported["layers"], Json::array({"C1", "D1", "F#1", "C#2"}));
  std::map<std::int64_t, std::vector<Json>> by_key;
  for (const auto& r : imported["regions"]) by_key[r["lokey"].get<std::int64_t>()].push_back(r);
  ASSERT_EQ(by_key.size(), 4U);
  ASSERT_EQ(by_key[42].size(), 3U);
  // The hats went in as 86, 1, 43 and are expected back sorted by low velocity, each still paired
  // with its own file.
  const std::vector<std::pair<std::int64_t, std::string>> hats = {{1, hat1}, {43, hat2}, {86, hat3}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(by_key[42][i]["lovel"], hats[i].first);
    const auto [src, r1] = qm::model::read_int_pcm<std::int16_t>(hats[i].second, {0, -1, true});
    const auto [got, r2] =
        qm::model::read_int_pcm<std::int16_t>(by_key[42][i]["absolute_path"].get<std::string>(), {0, -1, true});
    // These sources are already 16-bit, so the audio has to survive the round trip sample for
    // sample.
    EXPECT_EQ(got.data, src.data);
  }
  const auto [ksrc, kr] = qm::model::read_int_pcm<std::int16_t>(kick, {0, -1, true});
  const auto [kgot, kg] =
      qm::model::read_int_pcm<std::int16_t>(by_key[36][0]["absolute_path"].get<std::string>(), {0, -1, true});
  EXPECT_EQ(kgot.data, ksrc.data);
  // Only the channel count is compared for the crash, because its reduction to 16 bits changes the
  // sample values.
  EXPECT_EQ(by_key[49][0]["channels"], 2);
  // Choke groups are listed by layer position: index 1 is the snare on D1 and index 2 is the hat
  // on F#1.
  EXPECT_EQ(imported["layer_choke"][1], 2);
  EXPECT_EQ(imported["layer_choke"][2], 1);

  // The imported kit, unedited, comes back as the same pack.
  const std::string cached = *ppf::uvf_cache::load(imported["ppf_uvf_key"].get<std::string>());
  // Rebuilds the writer's input from the import: one drum per layer, with the regions whose
  // layerIndex matches. The layer carries no key field here, so the key is taken from its regions.
  Json again = Json::array();
  for (std::size_t l = 0; l < imported["layers"].size(); ++l) {
    Json regions = Json::array();
    for (const auto& r : imported["regions"])
      if (r["layerIndex"] == static_cast<std::int64_t>(l)) regions.push_back(r);
    const Json& choke = imported["layer_choke"][l];
    again.push_back({{"key", *ppf::drum_key_of(regions)},
                     {"name", imported["layers"][l]},
                     {"regions", regions},
                     {"chokeGroup", choke.is_null() ? Json() : choke}});
  }
  // The cached voice serves as the template this time, with the same options, since the titles
  // decide the identifiers. No warning may appear: the imported files are already 16-bit and the
  // dropped drums and take are gone.
  const Json second = ppf::write_ppf_drumkit(again, dir / "second.ppf", cached, options);
  EXPECT_EQ(second["warnings"], Json::array()) << second["warnings"].dump();
  EXPECT_EQ(sc::slurp(dir / "second.ppf"), bytes);
  // The original input written again must also match. This includes the crash, so its dither has
  // to give the same result on every run.
  ppf::write_ppf_drumkit(drums, dir / "third.ppf", kit, options);
  EXPECT_EQ(sc::slurp(dir / "third.ppf"), bytes);
}

TEST_F(PpfDrumKit, KeysLabelsSharedWavesAndRefusals) {
  const std::string kick = sample("k", "-b 16", 1, 60);
  // No key on the drum: its regions' key places it, labelled by the key.
  Json keyed_by_region = drum(nullptr, "",
                              Json::array({{{"absolute_path", kick}, {"lokey", 36}, {"hivel", 63}},
                                           {{"absolute_path", kick}, {"lokey", 36}, {"lovel", 64}},
                                           {{"absolute_path", (dir / "x.wav").string()}, {"lokey", 36}}}));
  // The default options are used here, so a kit name and pack title are not required.
  const Json r = ppf::write_ppf_drumkit(
      Json::array({keyed_by_region, drum(100, "High", Json::array({{{"absolute_path", kick}}}))}), dir / "k.ppf", kit);
  EXPECT_EQ(r["warnings"], Json::array({"key 36: sample missing \u2014 " + qm::quoted((dir / "x.wav").string()),
                                        "High: key 100 has no element in the template \u2014 not written"}));
  // Two regions with one file and mapping share one wave; the drum without an
  // element still stores its waves and counts.
  EXPECT_EQ(r["waves"], 1);
  // High counts as a drum although no element plays it. The three regions are two on key 36 and
  // one of High's; the one with the missing file is not counted.
  EXPECT_EQ(r["drums"], 2);
  EXPECT_EQ(r["regions"], 3);

  // An empty list has its own message. When drums are given but nothing usable remains, the
  // collected warnings are joined with semicolons, and a drum without a name is called "drum".
  EXPECT_EQ(refusal(Json::array(), kit), "no drums to export");
  EXPECT_EQ(refusal(Json::array({drum(nullptr, "A", Json::array()), drum(nullptr, "", nullptr)}), kit),
            "none of this kit's samples could be found on disk: A: no key \u2014 skipped; drum: no key \u2014 skipped");
  // The only region is a second take. It is not promoted to first take, so the drum ends up with
  // no sample.
  Json rr_only = drum(36, "Hat", Json::array({{{"absolute_path", kick}, {"roundRobinIndex", 2}}}));
  EXPECT_EQ(refusal(Json::array({rr_only}), kit),
            "none of this kit's samples could be found on disk: 1 round-robin take(s) dropped \u2014 a Genos "
            "drum is velocity layers only");
  EXPECT_EQ(refusal(Json::array({drum(36, "K", Json::array({{{"absolute_path", kick}}}))}), "<voiceData/>"),
            "template voice declares no <waveform>");
  const std::string three = sample("three", "-b 16", 3, 60);
  EXPECT_EQ(refusal(Json::array({drum(36, "K", Json::array({{{"absolute_path", three}}}))}), kit),
            "three.wav has 3 channels; a Genos keybank holds mono or a LEFT/RIGHT pair");
  // The list holds one empty drum, which would otherwise be refused for having no samples. Getting
  // the GUID message shows that the GUID is checked earlier.
  ppf::PpfDrumKitOptions bad;
  bad.pack_guid = "nope";
  EXPECT_EQ(refusal(Json::array({Json::object()}), kit, bad),
            "pack GUID must be a 36-character UUID without braces, got 'nope'");
  // All refusals above aimed at a file in this folder. It must not exist, so a refused write fails
  // before it creates anything on disk.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(PpfDrumKit, IconsGuidsChokeGroupsAndNoteOff) {
  const std::string kick = sample("k", "-b 16", 1, 60);
  // A template whose elements all receive note-off.
  std::string tmpl = kit;
  // The search text is 35 characters long with its newline. The replacement puts another tag where
  // that newline was, so it does not match again and the loop ends. The value 1 is padded with
  // whitespace to check that it is still recognised, and the second tag checks that other values
  // are left alone.
  for (std::size_t at; (at = tmpl.find("<alternateGroup>0</alternateGroup>\n")) != std::string::npos;)
    tmpl.replace(at, 35, "<alternateGroup>0</alternateGroup><rcvNoteOff> 1\n</rcvNoteOff><rcvNoteOff>2</rcvNoteOff>\n");
  // The region carries choke group 5. With null on the drum the region's group is used; with 3 on
  // the drum, the drum's group wins.
  Json regions = Json::array({{{"absolute_path", kick}, {"chokeGroup", 5}}});
  struct Case {
    Json choke;
    const char* want;
  };
  for (const Case& c :
       std::vector<Case>{{nullptr, "<alternateGroup>5</alternateGroup>"}, {3, "<alternateGroup>3</alternateGroup>"}}) {
    ppf::PpfDrumKitOptions o;
    // Icon names are four characters long in the pack: this one is padded with two spaces, and the
    // six-letter one further down is cut to ABCD.
    o.voice_icon = "T0";
    o.icon_png = "PNG!";
    o.pack_guid = "01234567-89ab-cdef-0123-456789abcdef";
    const Json r = ppf::write_ppf_drumkit(Json::array({drum(27, "K", regions, c.choke)}), dir / "i.ppf", tmpl, o);
    const std::string bytes = sc::slurp(dir / "i.ppf");
    const auto pack = ppf::parse_ppf(bytes);
    EXPECT_EQ(*pack.voices[0].icon, "T0  ");
    EXPECT_EQ(*pack.euid, "{01234567-89ab-cdef-0123-456789abcdef}");
    EXPECT_NE(bytes.find(t::raw_chunk("EICQ", "PNG!")), std::string::npos);
    const std::string xml(*pack.voices[0].fbin);
    EXPECT_EQ(xml.find("<rcvNoteOff> 1"), std::string::npos);
    std::size_t zeros = 0;
    // Counts elements whose first note-off value became 0 while the second kept its 2. All 61 must
    // match although only key 27 has a drum, so elements without a drum are changed as well.
    for (std::size_t at = 0;
         (at = xml.find("<rcvNoteOff>0</rcvNoteOff><rcvNoteOff>2</rcvNoteOff>", at)) != std::string::npos; ++at)
      ++zeros;
    EXPECT_EQ(zeros, 61U);
    // Key 27 is the lowest slot of the skeleton, and its element comes first in the XML. 34
    // characters is the length of the whole tag with a one-digit group.
    const auto first = xml.find("<alternateGroup>");
    EXPECT_EQ(xml.substr(first, 34), c.want);
  }
  ppf::PpfDrumKitOptions six;
  six.voice_icon = "ABCDEF";
  ppf::write_ppf_drumkit(Json::array({drum(27, "K", regions)}), dir / "six.ppf", kit, six);
  EXPECT_EQ(*ppf::parse_ppf(sc::slurp(dir / "six.ppf")).voices[0].icon, "ABCD");
}

// A kit says each kind of loss once with its count: the same reduction of
// many samples, the round-robin takes of many drums, zones stacked on other
// drums' keys and release takes, each named.
TEST_F(PpfDrumKit, EachKindOfLossIsOneLineWithItsCount) {
  // The three toms are 24-bit and the hit is 16-bit, so the reduction warning has to count 3 and
  // not 4.
  const std::string a = sample("Tom A", "-b 24", 1, 100), b = sample("Tom B", "-b 24", 1, 150),
                    c = sample("Tom C", "-b 24", 1, 200), hit = sample("Hit", "-b 16", 1, 300);
  Json rr_a = layer(a, 1, 127), rr_b = layer(b, 1, 127);
  rr_a["roundRobinIndex"] = rr_b["roundRobinIndex"] = 2;
  // Each of these covers velocities 1 to 127, which the first region of its drum already fills.
  // The region name is what the warning quotes.
  Json stacked = layer(hit, 1, 127), release = layer(hit, 1, 127), stacked_too = layer(hit, 1, 127);
  stacked["regionName"] = "Other drum";
  stacked_too["regionName"] = "Second hit";
  release["regionName"] = "Ring out";
  // This zone overlaps as well, but the trigger decides: it must be reported as a release take and
  // not as a stacked zone.
  release["trigger"] = "release";
  const Json drums = Json::array({
      drum(41, "Low Tom", Json::array({layer(a, 1, 127), rr_a, stacked})),
      drum(43, "Mid Tom", Json::array({layer(b, 1, 127), rr_b, release})),
      drum(45, "High Tom", Json::array({layer(c, 1, 127), stacked_too})),
  });
  // The losses are grouped by kind across the whole kit, so the two round-robin takes of different
  // drums give one line with a count of 2.
  const Json result = ppf::write_ppf_drumkit(drums, dir / "losses.ppf", kit);
  EXPECT_EQ(result["warnings"],
            Json::array({"2 round-robin take(s) dropped \u2014 a Genos drum is velocity layers only",
                         "2 zone(s) stacked on another drum's key and velocities were left out \u2014 a Genos drum "
                         "key holds one drum: key 41 'Other drum', key 45 'Second hit'",
                         "1 release take(s) were left out \u2014 a Genos drum plays on note-on only: key 43 'Ring out'",
                         "3 samples: PCM_24 reduced to 16-bit with dither sA5 \u2014 YTWV holds 16-bit"}))
      << result["warnings"].dump(1);
  EXPECT_EQ(result["drums"], 3);
  // Eight regions go in; two round-robin takes, two stacked zones and one release take are left
  // out, so each drum keeps one.
  EXPECT_EQ(result["regions"], 3);
}
