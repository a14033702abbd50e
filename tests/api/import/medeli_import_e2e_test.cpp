// Medeli voices and drum kits assembled by the Medeli test builder,
// imported over HTTP on the running backend into the reader's sample store:
// the voice's layers, the kit's key layers and assignments, the refusals.
#include <algorithm>
#include <cmath>

#include "../../formats/medeli/medeli_fixture.hpp"
#include "format_import_support.hpp"

namespace qm::api::format_import {
namespace {

namespace medeli = qm::formats::medeli;
using medeli::test::FixtureWave;
using medeli::test::FixtureZone;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Small voices and kits are built in memory from sine waves, written to one folder and posted to
// the backend, and the reply is compared with the values that went in. The free functions make
// waves and zones, the fixture's voice and kit put them together, and load sends the path they
// return. A zone refers to its wave by index, so the order of the wave list and the zone's number
// must agree. Both import tests also check that the flat region list and the layers hold the same
// records.
std::vector<std::int16_t> tone(int frames, double step) {
  std::vector<std::int16_t> out;
  // The step is in radians per frame, so 0.01 takes about 628 frames for one cycle. The peak of
  // 8000 fits a 16-bit sample, so the cast loses nothing.
  for (int i = 0; i < frames; ++i) out.push_back(static_cast<std::int16_t>(std::lround(8000 * std::sin(step * i))));
  return out;
}

// A mono zone over keys low..high playing wave `wave`, in layer `layer`.
FixtureZone zone(const std::string& name, int low, int high, std::uint32_t wave, int layer = 0) {
  FixtureZone z;
  z.name = name;
  // The low key is stored as one less than the first key that sounds: low 36 and high 59 are
  // written as 35 and 59, and the import answers 36..59. low must be at least 1, since 0 would
  // wrap to 255 in the unsigned byte.
  z.keys = {static_cast<std::uint8_t>(low - 1), 0, static_cast<std::uint8_t>(high), 127};
  z.wave = wave;
  z.layer = static_cast<std::uint8_t>(layer);
  z.loop_start = 10;
  // The loop end must stay within the shortest wave that a zone plays; waves() starts at 500
  // frames.
  z.loop_end = 400;
  return z;
}

// Each wave differs in length and pitch: a count of 3 gives 500, 600 and 700 frames with steps
// 0.01, 0.02 and 0.03.
std::vector<FixtureWave> waves(int count) {
  std::vector<FixtureWave> out;
  for (int i = 0; i < count; ++i) out.push_back(FixtureWave{tone(500 + 100 * i, 0.01 * (i + 1))});
  return out;
}

class MedeliRoute : public FormatImport {
 protected:
  // Returns the path so that a call can be nested in load(). All files of a test share one folder,
  // which is the one the checks on persisted roots look at.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = work() / "Medeli" / name;
    write(path, bytes);
    return path;
  }
  // A voice of three zones in layers `layers`.
  fs::path voice(const std::string& name, const std::array<int, 3>& layers) {
    // Zone n plays wave n and takes its layer number from layers[n], so the numbers may have gaps
    // or repeat.
    medeli::test::VoiFixture f;
    f.waves = waves(3);
    f.zones = {zone("Low", 36, 59, 0, layers[0]), zone("Mid", 60, 71, 1, layers[1]),
               zone("High", 72, 96, 2, layers[2])};
    return file(name, medeli::test::build_voi(f));
  }
  // Key 38 (two zones, choke group 3) written before key 36.
  fs::path kit(const std::string& name) {
    medeli::test::KitFixture f;
    f.waves = waves(3);
    medeli::test::KitKey snare;
    snare.key = 38;
    // This byte comes back as the layer's chokeGroup; the kick leaves it at the default, and its
    // layer answers 0.
    snare.key_byte = 3;
    snare.zones = {zone("Snare", 38, 38, 0), zone("Rim", 38, 38, 1)};
    medeli::test::KitKey kick;
    kick.key = 36;
    kick.zones = {zone("Kick", 36, 36, 2)};
    // The reversed order makes the kit test meaningful: ascending keys in the reply must come from
    // the import, not from the order in the file.
    f.keys = {snare, kick};
    return file(name, medeli::test::build_kit(f));
  }
  // Takes text, not a path object, and sends nothing but the path; the sample folder is chosen by
  // the backend and read from the reply.
  std::pair<int, Json> load(const std::string& path) { return post("/api/medeli/load", {{"medeli_path", path}}); }

  // Every region is in exactly one layer, the same record in both places.
  void expect_layers_hold_the_regions(const Json& reply) {
    std::vector<Json> in_layers;
    for (const Json& layer : reply["instruments"][0]["layers"])
      for (const Json& region : layer["regions"]) in_layers.push_back(region);
    std::vector<Json> flat(reply["regions"].begin(), reply["regions"].end());
    // Despite its name this orders by the whole serialised record, not just by the path. Equal
    // records have equal text, so both lists line up after sorting, and a region that is lost,
    // doubled or changed in one of them makes the comparison fail.
    const auto by_path = [](const Json& a, const Json& b) { return a.dump() < b.dump(); };
    std::sort(in_layers.begin(), in_layers.end(), by_path);
    std::sort(flat.begin(), flat.end(), by_path);
    EXPECT_EQ(in_layers, flat);
  }
};

TEST_F(MedeliRoute, AVoiceIsLayeredByItsLayerNumbersAndClassified) {
  // Layer numbers with gaps: 0, 2 and 5 must come back as layerIndex 0, 1 and 2.
  const fs::path path = voice("Strings.voi", {0, 2, 5});
  const auto [status, reply] = load(path.string());
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_THAT(keys_of(reply), ElementsAre("project_name", "layer_group_name", "regions", "extracted_samples_dir",
                                          "import_report", "mode", "instruments", "map_mode_detection"));
  EXPECT_EQ(reply["project_name"], "Strings");
  EXPECT_EQ(reply["layer_group_name"], "Strings");
  EXPECT_EQ(reply["mode"], "instrument");
  const Json& regions = reply["regions"];
  ASSERT_EQ(regions.size(), 3u) << reply.dump();
  std::vector<std::tuple<int, int, std::int64_t>> seen;
  for (const Json& region : regions) {
    seen.emplace_back(region["lokey"].get<int>(), region["hikey"].get<int>(), region["layerIndex"].get<std::int64_t>());
    EXPECT_GT(playable_frames(region["absolute_path"].get<std::string>()), 400) << region.dump();
  }
  // The list is not sorted first, so this also fixes the order of the regions in the reply.
  EXPECT_EQ(seen, (std::vector<std::tuple<int, int, std::int64_t>>{{36, 59, 0}, {60, 71, 1}, {72, 96, 2}}));
  const Json& instrument = reply["instruments"][0];
  EXPECT_THAT(keys_of(instrument), ElementsAre("name", "voiceType", "layers"));
  EXPECT_EQ(instrument["voiceType"], "NORMAL");
  std::vector<std::string> names;
  for (const Json& layer : instrument["layers"]) names.push_back(layer["name"].get<std::string>());
  // Names count from 1 while layerIndex counts from 0, so "Strings 3" is the layer with index 2.
  EXPECT_THAT(names, ElementsAre("Strings 1", "Strings 2", "Strings 3"));
  expect_layers_hold_the_regions(reply);
  EXPECT_EQ(reply["map_mode_detection"]["mode"], "instrument");
  // A voice's mode is backed by a score; the kit's verdict in the next test has no such key,
  // because there the file type decides.
  EXPECT_TRUE(reply["map_mode_detection"].contains("drum_score"));

  const Json& report = reply["import_report"];
  const std::vector<std::string> report_keys = keys_of(report);
  ASSERT_GE(report_keys.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(report_keys.begin(), report_keys.begin() + 4),
              ElementsAre("format", "zones", "extracted_samples_dir", "totalRegions"));
  EXPECT_EQ(report["format"], "medeli_voi");
  EXPECT_EQ(report["zones"], 3);
  EXPECT_EQ(report["playableRegions"], 3);
  const std::string samples = reply["extracted_samples_dir"].get<std::string>();
  EXPECT_EQ(report["extracted_samples_dir"], samples);
  // Prefix test with a closing slash: the samples must lie below the backend's data folder,
  // although the request named no place for them.
  EXPECT_EQ(samples.rfind(real_text(root_ / "data") + "/", 0), 0u) << samples;

  EXPECT_THAT(log(), HasSubstr("[MEDELI LOAD] Selected: " + path.string()));
  EXPECT_THAT(log(), HasSubstr("[MEDELI LOAD] OK - 3 region(s), voi"));
  EXPECT_THAT(persisted_roots(path.parent_path()), CoversFolder(path.parent_path()));
  EXPECT_THAT(persisted_roots(samples), CoversFolder(samples));
  EXPECT_EQ(served(regions[0]["absolute_path"].get<std::string>()), 200);

  // One layer number for all: one layer named after the instrument alone.
  const auto [same_status, same] = load(voice("Pad.Voi", {4, 4, 4}).string());
  ASSERT_EQ(same_status, 200) << same.dump();
  ASSERT_EQ(same["instruments"][0]["layers"].size(), 1u);
  EXPECT_EQ(same["instruments"][0]["layers"][0]["name"], "Pad");
  for (const Json& region : same["regions"]) EXPECT_EQ(region["layerIndex"], 0);
}

TEST_F(MedeliRoute, AKitBecomesOneLayerAndOneAssignmentPerKeyInKeyOrder) {
  const fs::path path = kit("Drums.KIT");
  const auto [status, reply] = load(path.string());
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["mode"], "drums");
  EXPECT_EQ(reply["import_report"]["format"], "medeli_kit");
  ASSERT_EQ(reply["regions"].size(), 3u) << reply.dump();
  // Indexes follow the key order, so key 36 gets 0 even though the file holds key 38 first.
  for (const Json& region : reply["regions"]) EXPECT_EQ(region["layerIndex"], region["drum_key"] == 36 ? 0 : 1);
  const Json& instrument = reply["instruments"][0];
  EXPECT_THAT(keys_of(instrument), ElementsAre("name", "voiceType", "drumKeyAssignments", "layers"));
  EXPECT_EQ(instrument["name"], "Drums");
  EXPECT_EQ(instrument["voiceType"], "DRUM_KIT");
  const Json& layers = instrument["layers"];
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_THAT(keys_of(layers[0]), ElementsAre("name", "chokeGroup", "regions", "roundRobinCount"));
  EXPECT_EQ(layers[0]["name"], "Kick");
  EXPECT_EQ(layers[0]["chokeGroup"], 0);
  EXPECT_EQ(layers[0]["regions"].size(), 1u);
  // The label and choke group come from the key's first region.
  EXPECT_EQ(layers[1]["name"], "Snare");
  EXPECT_EQ(layers[1]["chokeGroup"], 3);
  EXPECT_EQ(layers[1]["regions"].size(), 2u);
  // Two regions on one key still give a count of 1.
  EXPECT_EQ(layers[1]["roundRobinCount"], 1);
  expect_layers_hold_the_regions(reply);
  // The assignments are an object keyed by the note number as text, and each subName equals the
  // name of that key's layer.
  EXPECT_EQ(instrument["drumKeyAssignments"],
            (Json{{"36", {{"midiNote", 36}, {"iconType", "not-assigned"}, {"subName", "Kick"}}},
                  {"38", {{"midiNote", 38}, {"iconType", "not-assigned"}, {"subName", "Snare"}}}}));
  const Json verdict =
      Json::parse(R"({"mode": "drums", "source": "file-declared", "confidence": 1.0, "auto_apply": true,)"
                  R"( "reasons": ["MEDELI .kit: a drum kit, one section per key"], "warnings": []})");
  EXPECT_EQ(reply["map_mode_detection"], verdict);
  EXPECT_EQ(keys_of(reply["map_mode_detection"]), keys_of(verdict));
  // The JSON library treats 1 and 1.0 as equal, so the comparison above would accept an integer;
  // this check requires a floating-point number.
  EXPECT_TRUE(reply["map_mode_detection"]["confidence"].is_number_float());
  EXPECT_THAT(log(), HasSubstr("[MEDELI LOAD] OK - 3 region(s), kit"));
  EXPECT_EQ(served(reply["regions"][0]["absolute_path"].get<std::string>()), 200);
}

// No request here may succeed: the files share one folder, and the last check expects that folder
// to have gained no root.
TEST_F(MedeliRoute, RefusalsCarryTheRoutesTexts) {
  const fs::path gone = work() / "Gone.voi";
  EXPECT_EQ(load(gone.string()), std::make_pair(404, Json{{"detail", "MEDELI file not found: " + gone.string()}}));
  EXPECT_EQ(load(""), std::make_pair(404, Json{{"detail", "MEDELI file not found: "}}));
  // A body without the field is a malformed request and gets 422, while an empty path is a file
  // that was not found and gets 404.
  EXPECT_EQ(post("/api/medeli/load", Json::object()).first, 422);
  EXPECT_EQ(load(file("Piano.wav", "RIFF").string()),
            std::make_pair(422, Json{{"detail", "Not a MEDELI .voi or .kit: Piano.wav"}}));
  // A name that is nothing but ".kit" has no extension by the rules of std::filesystem, and the
  // reply refuses it like a wrong file type.
  EXPECT_EQ(load(file(".kit", "x").string()), std::make_pair(422, Json{{"detail", "Not a MEDELI .voi or .kit: .kit"}}));

  // The extension is right and the content is not. The same bytes under .voi and .kit get
  // different texts, each naming the header expected for its extension.
  EXPECT_EQ(load(file("Noise.voi", std::string(300, 'n')).string()),
            std::make_pair(
                422,
                Json{{"detail", "Not a readable MEDELI file: not a MEDELI .voi file (missing 'VOI V01' header)"}}));
  EXPECT_EQ(load(file("Noise.kit", std::string(300, 'n')).string()),
            std::make_pair(
                422,
                Json{{"detail", "Not a readable MEDELI file: not a MEDELI .kit file (missing 'DST V01' header)"}}));
  const std::string whole = medeli::test::build_kit(medeli::test::KitFixture{});
  // 102 bytes keep the header whole but end before the key count can be read, so the text speaks
  // of truncation and not of a missing header. The number depends on the layout that the kit
  // builder writes.
  EXPECT_EQ(load(file("Cut.kit", whole.substr(0, 102)).string()),
            std::make_pair(422, Json{{"detail", "Not a readable MEDELI file: kit file is truncated (key count)"}}));
  // A folder passes the checks for existence and extension and fails only on reading, hence 400
  // and a different opening of the text.
  fs::create_directories(work() / "Medeli" / "Folder.voi");
  const auto [folder_status, folder] = load((work() / "Medeli" / "Folder.voi").string());
  EXPECT_EQ(folder_status, 400);  // the file chosen, not a fault of ours
  EXPECT_THAT(folder["detail"].get<std::string>(), StartsWith("Failed to read MEDELI file: "));
  // A refused import lends its folder no root.
  EXPECT_THAT(persisted_roots(work() / "Medeli"), Not(CoversFolder(work() / "Medeli")));
}

}  // namespace
}  // namespace qm::api::format_import
