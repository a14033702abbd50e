// A General MIDI kit read from a SoundFont 2 bank becomes an SFZ drum kit
// whose drums keep their keys, as an outside player (Polyphone) reads the SFZ
// back; a drum played from a root away from its key plays its key as root.
#include <gtest/gtest.h>

#include <deque>
#include <map>
// GCC 12 reports std::regex's own internals as maybe uninitialized once
// they are inlined here; the library is not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>

#include "formats/sf2/sf2_reader.hpp"
#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "roads_support.hpp"

namespace qm::formats::roads {
namespace {

const fs::path GM_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";

struct Drum {
  int lokey, hikey, root;
  bool operator<(const Drum& o) const { return std::tie(lokey, hikey, root) < std::tie(o.lokey, o.hikey, o.root); }
  bool operator==(const Drum& o) const { return lokey == o.lokey && hikey == o.hikey && root == o.root; }
  friend void PrintTo(const Drum& d, std::ostream* os) { *os << d.lokey << "-" << d.hikey << "@" << d.root; }
};

// The drums of the SFZ text: each region's keys and root, with the group's
// opcodes under it (`key` sets all three).
std::multiset<Drum> sfz_drums(const std::string& text) {
  std::multiset<Drum> out;
  std::map<std::string, int> group, region;
  bool in_region = false;
  const auto flush = [&] {
    if (!in_region) return;
    std::map<std::string, int> v = group;
    for (const auto& [k, x] : region) v[k] = x;
    if (v.count("key"))
      v.try_emplace("lokey", v["key"]), v.try_emplace("hikey", v["key"]), v.try_emplace("pitch_keycenter", v["key"]);
    out.insert({v["lokey"], v["hikey"], v.count("pitch_keycenter") ? v["pitch_keycenter"] : v["lokey"]});
    region.clear();
  };
  const std::regex token(R"(<(\w+)>|(\w+)=(-?\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      flush();
      in_region = (*it)[1] == "region";
      if ((*it)[1] == "group") group.clear();
      continue;
    }
    (in_region ? region : group)[(*it)[2]] = std::stoi((*it)[3]);
  }
  flush();
  return out;
}

TEST(RoadsDrumKit, GeneralMidiKitFromSoundFontBecomesAnSfzKit) {
  if (!fs::exists(GM_BANK)) GTEST_SKIP() << "no General MIDI bank at " << GM_BANK;
  ScratchDir dir("gmkit");
  const auto bank = sf2::read_sf2(GM_BANK, dir / "import");
  ASSERT_TRUE(bank.has_value());
  // The standard kit of the percussion bank.
  Json drums = Json::array();
  std::multiset<Drum> want;
  for (const Json& r : (*bank)["regions"]) {
    if (r.value("sf2PresetBank", Json()) != 128) continue;
    if (r.value("sf2InstrumentName", Json("")).get<std::string>().rfind("Standard", 0) != 0) continue;
    drums.push_back(r);
    // A one-key drum plays its key as root, the distance from its sample's
    // root carried in its tuning (the kit-route tests check the pitch).
    const int low = r["lokey"].get<int>(), high = r["hikey"].get<int>();
    want.insert({low, high, low == high ? low : r["pitch_keycenter"].get<int>()});
  }
  ASSERT_GE(drums.size(), 40u) << "the bank's standard kit";

  const Json kit = sfz::build_sfz_drum_kit({{"kitName", "GM"}, {"regions", drums}});
  const Json report = sfz::validate_sfz_drum_kit(kit);
  EXPECT_EQ(report["errors"], Json::array()) << report["errors"].dump(1);
  ASSERT_EQ(kit["drumAssignments"].size(), want.size());

  fs::create_directories(dir / "out");
  const Json result = sfz::export_sfz_drum_kit(kit, (dir / "out").string());
  const fs::path sfz_file = result["sfz_path"].get<std::string>();
  EXPECT_EQ(sfz_drums(slurp(sfz_file)), want);

  // Polyphone reads the SFZ into a bank of its own: every drum keeps its
  // key range and its root.
  const fs::path pp = dir / "pp";
  fs::create_directories(pp);
  sh("QT_QPA_PLATFORM=offscreen polyphone -1 -i " + q(sfz_file) + " -d " + q(pp) + " -o gm");
  fs::path converted;
  for (const auto& e : fs::directory_iterator(pp))
    if (e.path().extension() == ".sf2") converted = e.path();
  ASSERT_FALSE(converted.empty()) << "polyphone wrote no bank";
  const std::string dump = sh("sf2dump " + q(converted));
  // Polyphone makes an instrument per drum (its root) and a preset zone per
  // drum (its keys).
  const std::size_t presets_at = dump.find("\nPresets (");
  ASSERT_NE(presets_at, std::string::npos) << dump;
  const std::string instruments = dump.substr(0, presets_at), presets = dump.substr(presets_at);
  std::map<std::string, int> root_of;
  const std::regex inst_re(R"(\n\t(\S[^\n]*) \(Instrument bag: \d+\)[\s\S]*?Overriding Root Key: (\d+))");
  for (auto it = std::sregex_iterator(instruments.begin(), instruments.end(), inst_re); it != std::sregex_iterator();
       ++it)
    root_of[(*it)[1]] = std::stoi((*it)[2]);
  std::multiset<Drum> played;
  const std::regex zone_re(R"(Key range=(\d+)-(\d+)[^\n]*\n(?:[^\n]*\n)*?\s*Instrument: ([^\n]+))");
  for (auto it = std::sregex_iterator(presets.begin(), presets.end(), zone_re); it != std::sregex_iterator(); ++it) {
    ASSERT_TRUE(root_of.count((*it)[3])) << (*it)[3];
    played.insert({std::stoi((*it)[1]), std::stoi((*it)[2]), root_of[(*it)[3]]});
  }
  EXPECT_EQ(played, want);
}

}  // namespace
}  // namespace qm::formats::roads

namespace qm::formats::roads {
namespace {

// The same kit sent as one layer, as the import's single drum layer gives
// it: its zones stacked on one key are two drums, not two takes at position
// 1, and its layers start at velocity 0. The SFZ kit is valid and names the
// drum it leaves out; the TX16Wx kit is refused for its sample rate only,
// the one thing it never converts.
TEST(RoadsDrumKit, GeneralMidiKitAsOneLayerReachesBothKitFormats) {
  if (!fs::exists(GM_BANK)) GTEST_SKIP() << "no General MIDI bank at " << GM_BANK;
  ScratchDir dir("gmlayer");
  const auto bank = sf2::read_sf2(GM_BANK, dir / "import");
  ASSERT_TRUE(bank.has_value());
  Json drums = Json::array();
  std::map<int, int> per_key;
  for (const Json& r : (*bank)["regions"]) {
    if (r.value("sf2PresetBank", Json()) != 128) continue;
    if (r.value("sf2InstrumentName", Json("")).get<std::string>().rfind("Standard", 0) != 0) continue;
    drums.push_back(r);
    ++per_key[r["lokey"].get<int>()];
  }
  ASSERT_TRUE(std::any_of(per_key.begin(), per_key.end(), [](const auto& p) { return p.second > 1; }))
      << "the bank stacks zones on a key";
  const Json state = {{"kitName", "GM"}, {"layers", Json::array({{{"name", "Standard"}, {"regions", drums}}})}};

  const Json kit = sfz::build_sfz_drum_kit(state);
  const Json report = sfz::validate_sfz_drum_kit(kit);
  EXPECT_EQ(report["errors"], Json::array()) << report["errors"].dump(1);
  const Json warnings = kit.value("buildWarnings", Json());
  ASSERT_TRUE(warnings.is_array()) << kit.dump(1);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().find("was left out: it plays the same key and velocities as") != std::string::npos;
  })) << warnings.dump(1);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().find("start at velocity 0 and were written from velocity 1") != std::string::npos;
  })) << warnings.dump(1);
  // A drum left out is named by the key it sits on, one the bank stacks
  // zones on, not by its sample's root (the bank's key 34 plays root 48).
  for (const Json& w : warnings) {
    const std::string text = w.get<std::string>();
    if (text.find("was left out") == std::string::npos) continue;
    const std::size_t at = text.find("\", MIDI key ");
    ASSERT_NE(at, std::string::npos) << text;
    const int key = std::stoi(text.substr(at + 12));
    EXPECT_GT(per_key[key], 1) << text;
  }

  const Json model = tx16wx::build_txperf_drum_model(state);
  const Json tx_report = tx16wx::validate_txperf_drum_kit(model);
  ASSERT_FALSE(tx_report["errors"].empty());
  for (const Json& error : tx_report["errors"])
    EXPECT_NE(error.get<std::string>().find("Hz"), std::string::npos) << error;
}

}  // namespace
}  // namespace qm::formats::roads

#include "../../app/storage/storage_support.hpp"
#include "api/export/kits/export_sfz_drumkit_route.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "api/export/kits/txperf_drumkit_route.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "api/import/sfz_import.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/http_export.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "http/http_core.hpp"
#include "model/audio_convert.hpp"
#include "model/kit_drums.hpp"

namespace qm::formats::roads {
namespace {

const fs::path FLUID_BANK = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// A drum's pitch on its key: cents from its sample's own pitch.
double cents_on(const Json& region, std::int64_t key) {
  return model::key_shift_cents(region, key) + model::tune_cents(region);
}

std::int64_t key_of(const Json& r) { return int_field(r, {"lokey", "drum_key", "pitch_keycenter"}, -1); }

std::string label_of(const Json& r) { return model::kit_region_label(r); }

int channels_of(const Json& r) {
  for (const char* k : {"absolute_path", "sample_path", "path"}) {
    const Json* p = find_key(r, k);
    if (p == nullptr || !p->is_string() || !fs::is_regular_file(p->get<std::string>())) continue;
    return model::sound_file_info(p->get<std::string>()).channels;
  }
  return int_field(r, {"channels", "channel_count"}, 1);
}

std::int64_t choke_of(const Json& r) {
  for (const char* k : {"chokeGroup", "group", "exclusiveClass", "choke_group"}) {
    const Json* v = find_key(r, k);
    if (v == nullptr) continue;
    if (v->is_number()) return static_cast<std::int64_t>(v->get<double>());
    if (v->is_string() && !v->get<std::string>().empty()) return std::stoll(v->get<std::string>());
  }
  return 0;
}

// What a kit must play per key, from the regions sent: the drums the kit
// keeps (stacked zones aside), their pitch, stereo pair, release take and
// exclusive class.
struct Want {
  std::vector<double> cents;  // of each attack take kept, either half of a pair
  bool stereo = false;
  bool release = false;
  std::int64_t choke = 0;
  std::vector<std::string> left_out;
};

// How a route tells drums stacked on one key apart: by the key and layer
// (SFZ, TX16Wx), by the key alone (PPF), or not at all, every zone kept
// sounding as in the source (Medeli).
enum class Stacking { ByLayer, ByKey, Kept };

// `each_key`: the route plays a drum over a key range on each of its keys as
// a one-key drum (every route but SFZ, which keeps the range).
std::map<std::int64_t, Want> wanted(const Json& layers, Stacking stacking, bool each_key) {
  std::map<std::int64_t, std::vector<const Json*>> by_key;
  std::map<std::int64_t, std::vector<std::string>> layer_names;
  std::deque<Json> copies;  // a key range's region on each key (Medeli)
  for (const Json& layer : layers)
    for (const Json& r : layer["regions"]) {
      const std::int64_t low = key_of(r), high = each_key ? int_field(r, {"hikey"}, low) : low;
      for (std::int64_t key = low; key <= high; ++key) {
        const Json* on_key = &r;
        if (high > low) on_key = &copies.emplace_back(r), copies.back()["lokey"] = copies.back()["hikey"] = key;
        by_key[key].push_back(on_key);
        layer_names[key].push_back(layer["name"].get<std::string>());
      }
    }
  std::map<std::int64_t, Want> out;
  for (const auto& [key, regions] : by_key) {
    model::DrumStack stack = model::separate_stacked_drums(regions, stacking == Stacking::ByLayer
                                                                        ? std::span<const std::string>(layer_names[key])
                                                                        : std::span<const std::string>());
    if (stacking == Stacking::Kept) {
      stack.kept.insert(stack.kept.end(), stack.left_out.begin(), stack.left_out.end());
      stack.left_out.clear();
    }
    Want& w = out[key];
    w.stereo = !stack.stereo_pairs.empty();
    for (std::size_t i : stack.left_out) w.left_out.push_back(label_of(*regions[i]));
    for (std::size_t i : stack.kept) {
      if (model::is_release_take(*regions[i])) {
        w.release = true;
        continue;
      }
      w.cents.push_back(cents_on(*regions[i], key));
      if (w.choke == 0) w.choke = choke_of(*regions[i]);
    }
  }
  return out;
}

bool mentions(const Json& warnings, const std::string& text) {
  return std::any_of(warnings.begin(), warnings.end(), [&](const Json& w) {
    return w.is_string() && w.get<std::string>().find(text) != std::string::npos;
  });
}

enum class Route { Sfz, Tx16wx, Ppf, Medeli };
const char* route_name(Route r) {
  switch (r) {
    case Route::Sfz: return "SFZ";
    case Route::Tx16wx: return "TX16Wx";
    case Route::Ppf: return "PPF";
    case Route::Medeli: return "Medeli KIT";
  }
  return "?";
}

// One kit through one route: the regions our reader reads back and the
// export's warnings.
struct Exported {
  Json regions = Json::array();
  Json warnings = Json::array();
};

class KitRoutes : public ::testing::Test {
 protected:
  qm::test::StorageSandbox sandbox;
  fs::path src = sandbox.work() / "src";

  void SetUp() override {
    fs::create_directories(src);
    sandbox.roots().register_root(src.string());
  }

  static Json call(const char* model, const char* label, const Json& body, Json (*route)(const Json&)) {
    const Json request = app::bind_model(model, body);
    app::ExportPass pass(label, app::export_region_count(request));
    return route(request);
  }

  Exported run(Route route, const Json& layers, const std::string& tag) {
    const fs::path out = sandbox.work() / ("out-" + tag);
    const fs::path back = sandbox.work() / ("back-" + tag);
    fs::create_directories(out);
    const Json body = {
        {"project_name", "GM " + tag}, {"kit_name", "GM"}, {"output_dir", out.string()}, {"layers", layers}};
    Exported e;
    switch (route) {
      case Route::Sfz: {
        const Json reply = call("ExportSfzDrumKitPayload", "SFZ DRUM KIT", body, api::export_project_sfz_drumkit);
        e.warnings = reply["warnings"];
        const fs::path sfz = reply["sfz_path"].get<std::string>();
        e.regions = api::parse_sfz_project({sfz.string(), "", sfz.parent_path().string()}, {})["regions"];
        break;
      }
      case Route::Tx16wx: {
        const Json reply = call("ExportTxperfDrumKitPayload", "TXPERF", body, api::export_project_txperf_drumkit);
        e.warnings = reply["warnings"];
        e.regions = (*tx16wx::read_txperf(reply["txperf_path"].get<std::string>(), back.string()))["regions"];
        break;
      }
      case Route::Ppf: {
        const Json reply = call("ExportPpfDrumKitPayload", "PPF DRUM KIT", body, api::export_project_ppf_drumkit);
        e.warnings = reply["report"]["warnings"];
        e.regions = ppf::read_ppf_instrument(reply["path"].get<std::string>(), back)["regions"];
        break;
      }
      case Route::Medeli: {
        const Json reply = call("ExportMedeliKitPayload", "MEDELI KIT", body, api::export_project_medeli_kit);
        e.warnings = reply["warnings"];
        e.regions = medeli::read_kit(reply["path"].get<std::string>(), back)["regions"];
        break;
      }
    }
    return e;
  }

  // The kit as it comes back: every drum on its own key at its pitch, both
  // halves of a stereo drum (or one stereo drum), its release take (or a
  // line naming it), its exclusive class (the keys that shared one still
  // share one) and the zones left out named.
  void check(Route route, const Json& layers, const Exported& e) {
    SCOPED_TRACE(route_name(route));
    const std::map<std::int64_t, Want> want = wanted(layers,
                                                     route == Route::Medeli ? Stacking::Kept
                                                     : route == Route::Ppf  ? Stacking::ByKey
                                                                            : Stacking::ByLayer,
                                                     route != Route::Sfz);
    std::map<std::int64_t, std::vector<const Json*>> got;
    for (const Json& r : e.regions) got[key_of(r)].push_back(&r);
    std::set<std::int64_t> want_keys, got_keys;
    for (const auto& [k, w] : want)
      if (!w.cents.empty()) want_keys.insert(k);
    for (const auto& [k, rs] : got) got_keys.insert(k);
    EXPECT_EQ(got_keys, want_keys) << e.warnings.dump(1);
    std::map<std::int64_t, std::int64_t> class_of_got;  // source class -> class read back
    for (const auto& [key, w] : want) {
      if (!got.count(key)) continue;
      SCOPED_TRACE("key " + std::to_string(key));
      bool stereo = false, left = false, right = false, release = false;
      std::vector<double> attack;
      for (const Json* r : got[key]) {
        if (model::is_release_take(*r)) {
          release = true;
          continue;
        }
        const double c = cents_on(*r, key);
        attack.push_back(c);
        EXPECT_TRUE(std::any_of(w.cents.begin(), w.cents.end(), [&](double x) { return std::fabs(x - c) <= 1.0; }))
            << "plays " << c << " cents, the source " << ::testing::PrintToString(w.cents) << "; " << r->dump();
        stereo = stereo || channels_of(*r) == 2;
        left = left || model::stereo_side(*r) < 0;
        right = right || model::stereo_side(*r) > 0;
      }
      // The first drum of the key is never the one dropped.
      EXPECT_TRUE(
          std::any_of(attack.begin(), attack.end(), [&](double c) { return std::fabs(c - w.cents[0]) <= 1.0; }));
      if (w.stereo) {
        EXPECT_TRUE(stereo || (left && right)) << "a stereo drum plays one half";
      }
      if (w.release) {
        EXPECT_TRUE(release || mentions(e.warnings, "release take")) << e.warnings.dump(1);
      }
      for (const std::string& name : w.left_out) EXPECT_TRUE(mentions(e.warnings, name)) << name;
      std::int64_t back = 0;
      for (const Json* r : got[key]) back = back != 0 ? back : choke_of(*r);
      if (w.choke == 0) {
        EXPECT_EQ(back, 0) << "a drum without an exclusive class is choked";
        continue;
      }
      EXPECT_NE(back, 0) << "exclusive class " << w.choke << " lost";
      const auto [it, fresh] = class_of_got.try_emplace(w.choke, back);
      EXPECT_EQ(it->second, back) << "keys of class " << w.choke << " no longer choke each other";
    }
    // Each kind of loss is said once.
    std::size_t reductions = 0;
    for (const Json& w : e.warnings) reductions += w.get<std::string>().find("reduced to 16-bit") != std::string::npos;
    EXPECT_LE(reductions, 2u) << e.warnings.dump(1);
  }
};

// The Standard kit (bank 128, program 0) of a bank: its regions, and the
// import's own layers of them.
struct BankKit {
  Json regions = Json::array();
  Json layers = Json::array();
};

BankKit standard_kit(const fs::path& bank_path, const fs::path& into) {
  BankKit kit;
  const auto bank = sf2::read_sf2(bank_path, into);
  if (!bank) return kit;
  std::set<std::int64_t> standard;
  for (const Json& p : (*bank)["preset_detections"])
    if (p["bank"] == 128 && p["preset"] == 0) standard.insert(p["preset_index"].get<std::int64_t>());
  std::map<std::string, Json> by_layer;
  std::vector<std::string> order;
  for (const Json& r : (*bank)["regions"]) {
    if (!standard.count(r.value("sf2PresetIndex", -1))) continue;
    kit.regions.push_back(r);
    const std::string layer = r["layerName"].get<std::string>();
    if (!by_layer.count(layer)) order.push_back(layer);
    by_layer[layer].push_back(r);
  }
  for (const std::string& name : order) {
    Json layer = {{"name", name}, {"regions", by_layer[name]}};
    if (const std::int64_t choke = choke_of(by_layer[name][0])) layer["chokeGroup"] = choke;
    kit.layers.push_back(std::move(layer));
  }
  return kit;
}

Json one_layer(const Json& regions) { return Json::array({{{"name", "Standard"}, {"regions", regions}}}); }

const Route ALL_ROUTES[] = {Route::Sfz, Route::Tx16wx, Route::Ppf, Route::Medeli};

// TimGM6mb's kit (22.05 kHz) through every kit route, as one layer and in
// the import's layers. The TX16Wx kit holds 44.1 and 48 kHz only and
// converts no rate: it refuses the kit, naming the rate.
TEST_F(KitRoutes, TimGm6mbStandardKitPlaysAsItCameThroughEveryRoute) {
  if (!fs::exists(GM_BANK)) GTEST_SKIP() << "no General MIDI bank at " << GM_BANK;
  const BankKit kit = standard_kit(GM_BANK, src / "tim");
  ASSERT_EQ(kit.regions.size(), 62u);
  int n = 0;
  for (const Json& layers : {one_layer(kit.regions), kit.layers}) {
    for (Route route : ALL_ROUTES) {
      const std::string tag = "tim" + std::to_string(++n);
      if (route == Route::Tx16wx) {
        try {
          run(route, layers, tag);
          ADD_FAILURE() << "the TX16Wx kit took 22.05 kHz samples";
        } catch (const http::HttpError& error) {
          EXPECT_NE(error.detail().dump().find("Hz"), std::string::npos) << error.detail().dump();
        }
        continue;
      }
      check(route, layers, run(route, layers, tag));
    }
  }
}

// FluidR3_GM's kit: 142 of its 149 zones are left/right halves of stereo
// drums. Kept to one pass of one layer per route: the bank is big.
TEST_F(KitRoutes, FluidR3StandardKitKeepsItsStereoDrumsThroughEveryRoute) {
  if (!fs::exists(FLUID_BANK)) GTEST_SKIP() << "no General MIDI bank at " << FLUID_BANK;
  const BankKit kit = standard_kit(FLUID_BANK, src / "fluid");
  ASSERT_EQ(kit.regions.size(), 149u);
  const Json layers = one_layer(kit.regions);
  ASSERT_GE(std::count_if(kit.regions.begin(), kit.regions.end(),
                          [](const Json& r) { return model::stereo_side(r) != 0; }),
            140);
  int n = 0;
  for (Route route : ALL_ROUTES) {
    const Exported e = run(route, layers, "fluid" + std::to_string(++n));
    check(route, layers, e);
    EXPECT_FALSE(mentions(e.warnings, "(R)' was left out")) << route_name(route) << e.warnings.dump(1);
  }
}

// Small kits made here: a drum with an attack and a release take, and an SFZ
// kit whose roots lie away from its keys (a Low Wood Block on key 77 from
// root 79, tune -50, default key tracking; a kick on 35 from root 36).
TEST_F(KitRoutes, ReleaseTakesAndRootsAwayFromKeys) {
  const auto tone = [&](const std::string& name) {
    const fs::path p = src / name;
    scratch::make_tone(p, 4410);
    return p.string();
  };
  const std::string hit = tone("hit.wav"), rel = tone("rel.wav");
  tone("block.wav"), tone("kick.wav");
  const fs::path sfz = src / "kit.sfz";
  scratch::spit(sfz, "<region> sample=block.wav lokey=77 hikey=77 pitch_keycenter=79 tune=-50\n"
                     "<region> sample=kick.wav lokey=35 hikey=35 pitch_keycenter=36\n");
  const Json from_sfz = api::parse_sfz_project({sfz.string(), "", src.string()}, {})["regions"];
  ASSERT_EQ(from_sfz.size(), 2u) << from_sfz.dump(1);
  for (const Json& r : from_sfz) {
    const std::int64_t key = key_of(r);
    EXPECT_NEAR(cents_on(r, key), key == 77 ? -250.0 : -100.0, 1e-9) << "the source plays as SFZ says";
  }
  const Json release_drum = Json::array({
      {{"absolute_path", hit}, {"lokey", 40}, {"hikey", 40}, {"pitch_keycenter", 40}, {"regionName", "hit"}},
      {{"absolute_path", rel},
       {"lokey", 40},
       {"hikey", 40},
       {"pitch_keycenter", 40},
       {"trigger", "release"},
       {"regionName", "rel"}},
  });
  int n = 0;
  for (const Json& regions : {from_sfz, release_drum}) {
    const Json layers = one_layer(regions);
    for (Route route : ALL_ROUTES) check(route, layers, run(route, layers, "small" + std::to_string(++n)));
  }
}

// A bank's drum stacks many zones of one name on a key, and a stereo drum
// over a key range meets its pair once a key: each loss is one line, its
// regions (or drums) counted, never the same line once a region or a key.
TEST_F(KitRoutes, EachLossIsSaidOnceWithTheRegionsItCounts) {
  const auto tone = [&](const std::string& name) {
    const fs::path p = src / name;
    scratch::make_tone(p, 4410);
    return p.string();
  };
  const auto drum = [](const std::string& path, const char* name, int low, int high, Json more = Json::object()) {
    Json r = {{"absolute_path", path}, {"lokey", low}, {"hikey", high}, {"pitch_keycenter", low}, {"regionName", name}};
    for (const auto& [k, v] : more.items()) r[k] = v;
    return r;
  };
  const std::string kick = tone("kick.wav"), shore = tone("shore.wav"), left = tone("pad-l.wav"),
                    right = tone("pad-r.wav");
  const Json layers = one_layer(
      Json::array({drum(kick, "Kick", 40, 40), drum(shore, "Sea Shore", 40, 40), drum(shore, "Sea Shore", 40, 40),
                   drum(shore, "Sea Shore", 40, 40), drum(left, "Pad(L)", 50, 52, {{"pan", -100.0}}),
                   drum(right, "Pad(R)", 50, 52, {{"pan", 100.0}, {"volume", -6.0}}),
                   drum(left, "Bell(L)", 60, 62, {{"pan", -100.0}}),
                   drum(right, "Bell(R)", 60, 62, {{"pan", 100.0}, {"fine_tune", 5}})}));
  const struct {
    Route route;
    std::vector<std::string> said;  // words of lines the answer holds, each once
  } cases[] = {
      {Route::Sfz, {"3 regions 'Sea Shore' were left out"}},
      {Route::Tx16wx,
       {"3 regions 'Sea Shore' were left out", "'Pad(L)' and 'Pad(R)' stays two hard-panned halves, 3 times",
        "1 stereo drum(s) play at their left half's tuning"}},
      {Route::Ppf,
       {"'Sea Shore' (3 zones)", "'Pad(L)' and 'Pad(R)' stays two hard-panned halves, 3 times",
        "1 stereo drum(s) play at their left half's tuning"}},
      {Route::Medeli, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(route_name(c.route));
    const Exported e = run(c.route, layers, "once" + std::to_string(++n));
    std::map<std::string, int> times;
    for (const Json& line : e.warnings) ++times[line.dump()];
    for (const auto& [line, count] : times) EXPECT_EQ(count, 1) << line;
    for (const std::string& words : c.said) EXPECT_TRUE(mentions(e.warnings, words)) << words << e.warnings.dump(1);
    EXPECT_FALSE(mentions(e.warnings, "'Sea Shore' was left out")) << e.warnings.dump(1);
  }
}

}  // namespace
}  // namespace qm::formats::roads
