// The voice-pack writer end to end: sox-made tones written as a pack on the
// built-in skeleton, read back by the project's own import, written again
// unedited to the same bytes; identifiers checked against uuid, waves against
// sha1sum and voices against xmllint.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_standalone_template.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "model/audio_convert.hpp"
#include "ppf_skeleton_maker.hpp"
#include "ppf_test_support.hpp"
#include "ppf_writer_support.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
namespace t = qm::formats::ppf::test;
namespace fs = std::filesystem;
using qm::Json;

namespace {

class PpfWritePack : public ::testing::Test {
 protected:
  sc::ScratchDir dir{"ppf-write"};
  void SetUp() override { ::setenv("QUILLMERE_USER_DATA", (dir.path() / "data").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUILLMERE_USER_DATA"); }

  std::string tone(const std::string& name, int channels, double freq, const std::string& bits = "16",
                   double seconds = 0.25) {
    const auto path = dir / (name + ".wav");
    int rc = -1;
    const std::string out = sc::sh("sox -n -r 44100 -b " + bits + " -c " + std::to_string(channels) + " " +
                                       sc::q(path) + " synth " + std::to_string(seconds) + " sine " +
                                       std::to_string(freq) + " gain -8",
                                   &rc);
    EXPECT_EQ(rc, 0) << out;
    return path.string();
  }

  std::string refusal(const Json& instruments, const ppf::PpfWriteOptions& options = {}) {
    try {
      (void)ppf::write_ppf(instruments, dir / "refused.ppf", options);
    } catch (const ppf::PpfExportError& e) {
      EXPECT_FALSE(fs::exists(dir / "refused.ppf"));
      return e.what();
    }
    return "(written)";
  }
};

std::string uuid5(const std::string& parts) {
  const std::string ns = qm::formats::scratch::sh("uuid -v5 ns:URL " + std::string(ppf::PPF_ID_NAMESPACE_NAME));
  return qm::formats::scratch::sh("uuid -v5 " + ns.substr(0, 36) + " \"$(printf '" + parts + "')\"").substr(0, 36);
}

Json region(const std::string& path, std::int64_t lo, std::int64_t hi, std::int64_t root, const std::string& layer) {
  return {{"absolute_path", path}, {"low_key", lo},   {"high_key", hi},    {"root_key", root},
          {"low_vel", 1},          {"high_vel", 127}, {"layerName", layer}};
}

const Json& regions_of(const Json& imported) { return imported["regions"]; }

}  // namespace

TEST_F(PpfWritePack, RoundTripThroughTheImportAndBackToTheSameBytes) {
  const std::string a = tone("Tone A", 1, 220), b = tone("Tone B", 2, 330), c = tone("Tone C", 1, 440);
  Json r0 = region(a, 0, 59, 57, "Element 1");
  r0["loop_mode"] = "loop_forward";
  r0["loop_start"] = 1000;
  r0["loop_end"] = 9000;
  Json r1 = region(b, 60, 127, 64, "Element 1");
  r1["pan"] = -40;
  r1["coarse_tune"] = 1;
  r1["fine_tune"] = 25.0;
  Json r2 = region(c, 0, 127, 69, "Element 2");
  r2["low_vel"] = 1;
  r2["high_vel"] = 90;
  const Json instruments =
      Json::array({{{"name", "Round Trip"}, {"groups", Json::array({Json::array({r0, r1}), Json::array({r2})})}}});
  const fs::path out = dir / "first.ppf";
  const Json result = ppf::write_ppf(instruments, out, {"Trip Pack", std::nullopt, std::nullopt, "T010"});
  EXPECT_EQ(result["path"], out.string());
  EXPECT_EQ(result["voices"], 1);
  EXPECT_EQ(result["waves"], 4);
  EXPECT_EQ(result["regions"], 3);
  EXPECT_EQ(result["warnings"], Json::array({"Round Trip: used the built-in UNIVERSAL Genos voice skeleton"}));
  const std::string bytes = sc::slurp(out);
  EXPECT_EQ(result["bytes"], static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(bytes.size() % 4, 0U);
  // The head: XPFH at 0, EUID at 8 (38 bytes), ETIT at 56.
  EXPECT_EQ(bytes.substr(0, 8), std::string("XPFH\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("EUID\0\0\0\x26", 8));
  EXPECT_EQ(bytes.substr(56, 4), "ETIT");
  EXPECT_EQ(bytes.substr(17, 36), uuid5("pack\\037Trip Pack"));

  const ppf::PpfPack pack = ppf::parse_ppf(bytes);
  ASSERT_EQ(pack.voices.size(), 1U);
  EXPECT_EQ(*pack.voices[0].euid, "{" + uuid5("voice\\037Trip Pack\\037Round Trip\\0370") + "}");
  EXPECT_EQ(*pack.voices[0].icon, "T010");
  EXPECT_TRUE(pack.sha1_mismatches.empty());
  for (const auto& [euid, fbin] : pack.waves) {
    sc::spit(dir / "w.ytwv", std::string(fbin));
    EXPECT_EQ(sc::sh("sha1sum " + sc::q(dir / "w.ytwv")).substr(0, 40), euid);
  }
  sc::spit(dir / "v.uvf", std::string(*pack.voices[0].fbin));
  int rc = -1;
  const std::string lint = sc::sh("xmllint --noout " + sc::q(dir / "v.uvf"), &rc);
  EXPECT_EQ(rc, 0) << lint;
  EXPECT_EQ(ppf::parse_uvf_xml(*pack.voices[0].fbin)["name"], "Round Trip");

  const Json imported = ppf::read_ppf_instrument(out, dir / "import");
  const Json& regions = regions_of(imported);
  ASSERT_EQ(regions.size(), 3U);
  EXPECT_EQ(imported["layers"], Json::array({"Element 1", "Element 2"}));
  struct Want {
    std::int64_t lo, hi, root, lovel, hivel;
    double pan, tune;
    std::string path;
  };
  const std::vector<Want> want = {
      {0, 59, 57, 1, 127, 0.0, 0.0, a}, {60, 127, 64, 1, 127, -40.0, 1.25, b}, {0, 127, 69, 1, 90, 0.0, 0.0, c}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& r = regions[i];
    EXPECT_EQ(r["lokey"], want[i].lo);
    EXPECT_EQ(r["hikey"], want[i].hi);
    EXPECT_EQ(r["pitch_keycenter"], want[i].root);
    EXPECT_EQ(r["hivel"], want[i].hivel);
    EXPECT_NEAR(r["pan"].get<double>(), want[i].pan, 1e-9);
    EXPECT_NEAR(r["tune"].get<double>(), want[i].tune, 1e-9);
    // PCM equal to the source, bit for bit.
    const auto [src, src_rate] = qm::model::read_int_pcm<std::int16_t>(want[i].path, {0, -1, true});
    const auto [got, got_rate] =
        qm::model::read_int_pcm<std::int16_t>(r["absolute_path"].get<std::string>(), {0, -1, true});
    EXPECT_EQ(got.data, src.data);
    EXPECT_EQ(got_rate, 44100);
  }
  EXPECT_EQ(regions[0]["loop_mode"], "loop_forward");
  EXPECT_EQ(regions[0]["loop_start"], 1000);
  EXPECT_EQ(regions[0]["loop_end"], 9000);
  EXPECT_EQ(regions[2]["loop_mode"], "loop_off");

  // Unedited, the imported voice comes back as the same pack.
  Json groups = Json::array();
  for (const auto& layer : imported["layers"]) {
    (void)layer;
    groups.push_back(Json::array());
  }
  for (const auto& r : regions) groups[r["layerIndex"].get<std::size_t>()].push_back(r);
  const Json again = Json::array({{{"name", "Round Trip"},
                                   {"uvf_key", imported["ppf_uvf_key"]},
                                   {"source_path", imported["ppf_source_path"]},
                                   {"voice_index", imported["ppf_voice_index"]},
                                   {"groups", groups}}});
  const Json second = ppf::write_ppf(again, dir / "second.ppf", {"Trip Pack", std::nullopt, std::nullopt, "T010"});
  EXPECT_EQ(second["warnings"], Json::array());
  EXPECT_EQ(sc::slurp(dir / "second.ppf"), bytes);
  // Two writes of the same input are the same bytes.
  ppf::write_ppf(instruments, dir / "third.ppf", {"Trip Pack", std::nullopt, std::nullopt, "T010"});
  EXPECT_EQ(sc::slurp(dir / "third.ppf"), bytes);
  // Handed over, its groups taken rather than copied, the same pack and
  // answer, with two groups and with one.
  for (const Json& sent :
       {instruments, Json::array({{{"name", "One"}, {"groups", Json::array({Json::array({r2})})}}})}) {
    Json read = ppf::write_ppf(sent, dir / "read.ppf", {"Trip Pack", std::nullopt, std::nullopt, "T010"});
    Json taken = ppf::write_ppf(Json(sent), dir / "taken.ppf", {"Trip Pack", std::nullopt, std::nullopt, "T010"});
    EXPECT_EQ(taken["path"], (dir / "taken.ppf").string());
    read.erase("path");
    taken.erase("path");
    EXPECT_EQ(taken.dump(), read.dump());
    EXPECT_TRUE(sc::slurp(dir / "taken.ppf") == sc::slurp(dir / "read.ppf"));
  }
}

TEST_F(PpfWritePack, TemplatesComeFromTheInstrumentTheCacheOrTheSourcePack) {
  const std::string a = tone("a", 1, 300);
  const Json groups = Json::array({Json::array({region(a, 0, 127, 60, "")})});
  // Given XML: used as it is, no template warning.
  const std::string given = ppf::universal_voice_template();
  Json with_uvf = Json::array({{{"name", "Given"}, {"uvf", given}, {"groups", groups}}});
  Json r = ppf::write_ppf(with_uvf, dir / "given.ppf");
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(ppf::parse_uvf_xml(*ppf::parse_ppf(sc::slurp(dir / "given.ppf")).voices[0].fbin)["name"], "Quillmere");
  // A cache entry by its key.
  std::string cached = given;
  cached.replace(cached.find("<voiceName>Quillmere<"), 21, "<voiceName>From Cache<");
  const std::string key = ppf::uvf_cache::store(cached);
  r = ppf::write_ppf(Json::array({{{"uvf_key", key}, {"groups", groups}}}), dir / "cached.ppf");
  EXPECT_EQ(r["warnings"], Json::array());
  const auto cached_pack = ppf::parse_ppf(sc::slurp(dir / "cached.ppf"));
  EXPECT_EQ(ppf::parse_uvf_xml(*cached_pack.voices[0].fbin)["name"], "From Cache");
  EXPECT_EQ(*cached_pack.voices[0].title, "Voice 1");
  // An unknown key and no source: the skeleton, named after the voice.
  r = ppf::write_ppf(Json::array({{{"name", "Lost"}, {"uvf_key", std::string(40, 'f')}, {"groups", groups}}}),
                     dir / "lost.ppf");
  EXPECT_EQ(r["warnings"], Json::array({"Lost: used the built-in UNIVERSAL Genos voice skeleton"}));
  EXPECT_EQ(ppf::parse_uvf_xml(*ppf::parse_ppf(sc::slurp(dir / "lost.ppf")).voices[0].fbin)["name"], "Lost");
  // The source pack's voice by index, with its icon; an index past its
  // voices and a missing file read as unreadable packs.
  const std::string src = t::pack({t::voice_blob(given), t::blob({"{x}", "Second", "uvf", "AB", cached})});
  sc::spit(dir / "src.ppf", src);
  r = ppf::write_ppf(
      Json::array(
          {{{"name", "S"}, {"source_path", (dir / "src.ppf").string()}, {"voice_index", 1}, {"groups", groups}}}),
      dir / "src-out.ppf");
  EXPECT_EQ(r["warnings"], Json::array());
  const auto src_out = ppf::parse_ppf(sc::slurp(dir / "src-out.ppf"));
  EXPECT_EQ(ppf::parse_uvf_xml(*src_out.voices[0].fbin)["name"], "From Cache");
  EXPECT_EQ(*src_out.voices[0].icon, "AB  ");
  r = ppf::write_ppf(
      Json::array(
          {{{"name", "S"}, {"source_path", (dir / "src.ppf").string()}, {"voice_index", 5}, {"groups", groups}}}),
      dir / "past.ppf");
  EXPECT_EQ(r["warnings"][0],
            "could not re-read src.ppf: IndexError: voice index 5 out of range \u2014 pack holds 2 voice(s)");
  EXPECT_EQ(r["warnings"][1], "S: used the built-in UNIVERSAL Genos voice skeleton");
  r = ppf::write_ppf(Json::array({{{"name", "M"}, {"source_path", (dir / "gone.ppf").string()}, {"groups", groups}}}),
                     dir / "gone-out.ppf", {"P", std::nullopt, std::nullopt, "T0"});
  ASSERT_EQ(r["warnings"].size(), 2U);
  EXPECT_EQ(r["warnings"][0].get<std::string>().rfind("could not re-read gone.ppf: ", 0), 0U) << r["warnings"][0];
  EXPECT_EQ(*ppf::parse_ppf(sc::slurp(dir / "gone-out.ppf")).voices[0].icon, "T0  ");
  // A present template that is unusable fails instead of falling back.
  EXPECT_EQ(refusal(Json::array({{{"uvf", "<voiceData/>"}, {"groups", groups}}})),
            "cached voice XML declares no <waveform> to model on");
}

TEST_F(PpfWritePack, WavesRegionsAndGroupsBeyondTheSlots) {
  const std::string a = tone("a", 1, 300), s = tone("s", 2, 400);
  Json loop_a = region(a, 0, 10, 60, "");
  loop_a["loop_mode"] = "loop_forward";
  loop_a["loop_end"] = 500;
  Json nine = Json::array();
  for (int g = 0; g < 9; ++g) nine.push_back(Json::array({region(a, g, g, 60, g == 8 ? "Extra" : "")}));
  nine[1].push_back(loop_a);
  nine[2].push_back(region(s, 20, 30, 60, ""));
  const Json instruments =
      Json::array({{{"name", "Nine"}, {"groups", nine}},
                   {{"name", "Other"}, {"groups", Json::array({Json::array({region(a, 0, 1, 60, "")}), nullptr})}},
                   {{"name", "Empty"}}});
  const Json r = ppf::write_ppf(instruments, dir / "nine.ppf");
  // One wave for a, one for its loop, two for the stereo file.
  EXPECT_EQ(r["waves"], 4);
  EXPECT_EQ(r["regions"], 12);
  EXPECT_EQ(r["voices"], 3);
  const Json warnings = r["warnings"];
  EXPECT_NE(
      std::find(warnings.begin(), warnings.end(),
                "Nine / Extra: no voice element left for this group \u2014 not written (the voice has 8 elements)"),
      warnings.end())
      << warnings.dump();
  const auto pack = ppf::parse_ppf(sc::slurp(dir / "nine.ppf"));
  EXPECT_EQ(pack.waves.size(), 4U);
  EXPECT_EQ(ppf::parse_uvf_xml(*pack.voices[0].fbin)["keybanks"].size(), 10U);
  EXPECT_EQ(*pack.voices[2].title, "Empty");

  // Refusals: no instruments, a three-channel sample, a malformed GUID.
  EXPECT_EQ(refusal(Json::array()), "no instruments to export");
  EXPECT_EQ(refusal(nullptr), "no instruments to export");
  const std::string three = tone("three", 3, 300);
  EXPECT_EQ(refusal(Json::array({{{"groups", Json::array({Json::array({region(three, 0, 1, 60, "")})})}}})),
            "three.wav has 3 channels; a Genos keybank holds mono or a LEFT/RIGHT pair");
  EXPECT_EQ(refusal(Json::array(
                {{{"groups", Json::array({Json::array({region((dir / "no.wav").string(), 0, 1, 60, "")})})}}})),
            "sample file is missing: '" + (dir / "no.wav").string() + "'");
  for (const char* bad :
       {"{12345678-1234-1234-1234-123456789abc}", "not a guid", "12345678-1234-1234-1234-123456789abcd"}) {
    EXPECT_EQ(refusal(Json::array({Json::object()}), {"P", std::string(bad), std::nullopt, "T010"}),
              "pack GUID must be a 36-character UUID without braces, got " + qm::quoted(bad));
  }
}

// The groups past the voice's elements are not written, but their regions
// still count, and are named, as every region of the voice: the key
// switches they lose, their number, their waves in the pack and the group's
// own name in its warning.
TEST_F(PpfWritePack, GroupsPastTheElementsCountEveryRegionTheyHold) {
  const std::string a = tone("a", 1, 300), b = tone("b", 1, 400), c = tone("c", 2, 500);
  Json groups = Json::array();
  for (int g = 0; g < 8; ++g) groups.push_back(Json::array({region(a, g, g, 60, "")}));
  Json extra = Json::array();
  for (const std::string& path : {a, b, c, b}) {
    Json r = region(path, 40, 50, 45, "Extra");
    r["sw_last"] = 24;
    extra.push_back(std::move(r));
  }
  groups.push_back(extra);
  const Json r = ppf::write_ppf(Json::array({{{"name", "Nine"}, {"groups", groups}}}), dir / "past.ppf");
  EXPECT_EQ(r["regions"], 12);
  // a at root 60 and at root 45, b at 45, c's two channels.
  EXPECT_EQ(r["waves"], 5);
  EXPECT_EQ(ppf::parse_ppf(sc::slurp(dir / "past.ppf")).waves.size(), 5U);
  const Json& warnings = r["warnings"];
  const auto said = [&](const std::string& text) {
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
  };
  EXPECT_TRUE(said("Nine: a PPF voice stores no key switches: 4 region(s) of 1 articulation(s) now sound together "
                   "(sw_last=24: a.wav, b.wav, c.wav and 1 more)."))
      << warnings.dump();
  EXPECT_TRUE(said("Nine / Extra: no voice element left for this group \u2014 not written (the voice has 8 elements)"))
      << warnings.dump();
}

TEST_F(PpfWritePack, GuidsIconsAndVoiceIcons) {
  const std::string given = "12345678-abcd-ABCD-1234-1234567890ab";
  const Json one = Json::array({Json::object()});
  const Json r = ppf::write_ppf(one, dir / "g.ppf", {"P", given, std::string("ICONBYTES"), "T01234"});
  const std::string bytes = sc::slurp(dir / "g.ppf");
  EXPECT_EQ(bytes.substr(16, 38), "{" + given + "}");
  const auto pack = ppf::parse_ppf(bytes);
  EXPECT_EQ(*pack.voices[0].icon, "T012");
  EXPECT_EQ(*pack.voices[0].title, "Voice 1");
  EXPECT_EQ(*pack.voices[0].euid, "{" + ppf::stable_guid({"voice", "P", "Voice 1", 0}) + "}");
  EXPECT_NE(bytes.find(t::raw_chunk("EICQ", "ICONBYTES")), std::string::npos);
  EXPECT_EQ(r["waves"], 0);
  EXPECT_EQ(r["regions"], 0);
  // Without an explicit icon the installed one is used.
  ppf::write_ppf(one, dir / "h.ppf");
  const std::string h = sc::slurp(dir / "h.ppf");
  EXPECT_NE(h.find(t::raw_chunk("EICQ", sc::slurp(ppf::_PACK_ICON()))), std::string::npos);
  EXPECT_EQ(h.substr(17, 36), ppf::stable_guid({"pack", "Quillmere Pack"}));
}

// What a melodic voice cannot hold is kept another way or named: a pan its
// element has no field for stays on the keybanks; a later round-robin take
// would sound with the first and is left out; choke groups are counted.
TEST_F(PpfWritePack, PansWithoutAnElementFieldRoundRobinsAndChokes) {
  const std::string a = tone("a", 1, 300), b = tone("b", 1, 310), c = tone("c", 1, 320);
  std::string no_pan = ppf::universal_voice_template();
  for (std::size_t at = no_pan.find("<panBlock"); at != std::string::npos; at = no_pan.find("<panBlock", at)) {
    const std::size_t end = no_pan.find("</panBlock>", at);
    ASSERT_NE(end, std::string::npos);
    no_pan.erase(at, end + std::string("</panBlock>").size() - at);
  }
  ASSERT_EQ(ppf::slots_holding_pan(no_pan), std::set<std::int64_t>{});
  ASSERT_FALSE(ppf::slots_holding_pan(ppf::universal_voice_template()).empty());
  Json low = region(a, 0, 59, 57, "Sax"), high = region(b, 60, 127, 64, "Sax");
  low["pan"] = -30;
  high["pan"] = -30;
  Json take1 = region(c, 0, 127, 69, "Breath"), take2 = region(a, 0, 127, 69, "Breath");
  take1["roundRobinIndex"] = 1;
  take2["roundRobinIndex"] = 2;
  take1["seq_length"] = take2["seq_length"] = 2;
  take1["chokeGroup"] = take2["chokeGroup"] = 3;
  // Takes left out of two elements are said once, with their count.
  Json take3 = region(b, 0, 127, 69, "Key click"), take4 = region(c, 0, 127, 69, "Key click");
  take3["roundRobinIndex"] = 1;
  take4["roundRobinIndex"] = 2;
  const Json instruments = Json::array({{{"name", "Sax"},
                                         {"uvf", no_pan},
                                         {"groups", Json::array({Json::array({low, high}), Json::array({take1, take2}),
                                                                 Json::array({take3, take4})})}}});
  const Json result = ppf::write_ppf(instruments, dir / "sax.ppf");
  EXPECT_EQ(result["regions"], 4);
  const Json& warnings = result["warnings"];
  ASSERT_EQ(warnings.size(), 2U) << warnings.dump();
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with("Sax: 2 round-robin take(s) were left out")) << warnings[0];
  EXPECT_EQ(warnings[1], "Sax: 1 region(s) with a choke group were written without it: a PPF melodic voice has none; "
                         "export the instrument as a drum kit to keep them");
  const Json back = ppf::read_ppf_instrument(dir / "sax.ppf", dir / "import");
  ASSERT_EQ(regions_of(back).size(), 4U);
  for (const Json& r : regions_of(back)) {
    SCOPED_TRACE(r.dump());
    EXPECT_NEAR(r["pan"].get<double>(), r["pitch_keycenter"] == 69 ? 0.0 : -30.0, 1e-6);
  }
}

// A wave is converted once, from its first region's mapping, with the
// transposition of every region of every voice that plays it: the order of
// the voices changes neither its bytes nor its one reduction line.
TEST_F(PpfWritePack, AWaveSharedByVoicesIsConvertedOnceForAllItsRegions) {
  const std::string deep = tone("deep", 1, 300, "24"), plain = tone("plain", 1, 500);
  // Played over one key in the first voice, over three octaves in the second.
  const Json narrow = Json::array({Json::array({region(plain, 0, 10, 5, ""), region(deep, 60, 60, 60, "")})});
  const Json wide = Json::array({Json::array({region(deep, 24, 96, 60, ""), region(deep, 61, 61, 61, "")})});
  const auto pack_of = [&](const Json& first, const Json& second, const std::string& file) {
    const Json r = ppf::write_ppf(
        Json::array({{{"name", "A"}, {"groups", first}}, {{"name", "B"}, {"groups", second}}}), dir / file);
    std::size_t reductions = 0;
    for (const Json& w : r["warnings"])
      reductions += w.get<std::string>().rfind("deep.wav: PCM_24 reduced to 16-bit", 0) == 0 ? 1 : 0;
    EXPECT_EQ(reductions, 2U) << r["warnings"].dump();  // root 60 and root 61 are two waves
    EXPECT_EQ(r["regions"], 4);
    std::set<std::string> euids;
    for (const auto& [euid, bytes] : ppf::parse_ppf(sc::slurp(dir / file)).waves) euids.insert(euid);
    return euids;
  };
  const std::set<std::string> one = pack_of(narrow, wide, "one.ppf");
  EXPECT_EQ(one.size(), 3U);
  EXPECT_EQ(pack_of(wide, narrow, "two.ppf"), one);
  // The same wave played over one key only is reduced for that alone.
  const Json alone = Json::array(
      {Json::array({region(plain, 0, 10, 5, ""), region(deep, 60, 60, 60, ""), region(deep, 61, 61, 61, "")})});
  (void)ppf::write_ppf(Json::array({{{"name", "A"}, {"groups", alone}}}), dir / "alone.ppf");
  std::set<std::string> narrow_euids;
  for (const auto& [euid, bytes] : ppf::parse_ppf(sc::slurp(dir / "alone.ppf")).waves) narrow_euids.insert(euid);
  EXPECT_NE(narrow_euids, one);
}

// Both pack writers set each wave aside as it is made in an unnamed file
// beside the pack, or in the temporary folder while the pack's folder is
// still to be made: the pack is the one they write holding every wave in
// memory (where neither takes a file), and both folders are left holding
// the pack alone, whether it was written or refused half-way through its
// waves.
TEST(PpfWaveStage, BothWritersMakeTheSamePackWhereverTheirWavesWereSetAsideAndLeaveNothing) {
  sc::ScratchDir dir("ppf-stage");
  ::setenv("QUILLMERE_USER_DATA", (dir.path() / "data").c_str(), 1);
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was != nullptr ? was : "";
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const auto tone = [&](const std::string& name, const std::string& format, int channels, double freq) {
    const fs::path path = dir / (name + ".wav");
    int rc = -1;
    const std::string out = sc::sh("sox -n -r 44100 " + format + " -c " + std::to_string(channels) + " " + sc::q(path) +
                                       " synth 0.2 sine " + std::to_string(freq) + " gain -8",
                                   &rc);
    EXPECT_EQ(rc, 0) << out;
    return path.string();
  };
  // Odd lengths, so that each staged entry is followed by padding.
  const std::string mono = tone("mono", "-b 16", 1, 300), pair = tone("pair", "-b 24", 2, 500),
                    odd = tone("odd", "-b 8", 1, 700);
  const std::string three = tone("three", "-b 16", 3, 900);
  Json looped = region(mono, 61, 70, 61, "");
  looped["loop_mode"] = "loop_forward";
  looped["loop_start"] = 11;
  looped["loop_end"] = 2001;
  const Json voice = Json::array(
      {{{"name", "Staged"},
        {"groups", Json::array({Json::array({region(mono, 0, 60, 60, ""), looped, region(pair, 71, 90, 72, "")}),
                                Json::array({region(odd, 91, 127, 96, "Top")})})}}});
  const Json kit = Json::array({{{"key", 36}, {"name", "Kick"}, {"regions", Json::array({{{"absolute_path", mono}}})}},
                                {{"key", 38}, {"name", "Snare"}, {"regions", Json::array({{{"absolute_path", pair}}})}},
                                {{"key", 42}, {"name", "Hat"}, {"regions", Json::array({{{"absolute_path", odd}}})}}});
  const std::string drum_template = ppf::skeleton::drumkit_voice();
  struct Case {
    const char* writer;
    std::function<void(const fs::path&)> write;
    std::function<void(const fs::path&)> refused;  // fails after some waves were made
  };
  const std::vector<Case> cases = {
      {"voice", [&](const fs::path& out) { (void)ppf::write_ppf(voice, out); },
       [&](const fs::path& out) {
         Json bad = voice;
         bad[0]["groups"][1].push_back(region(three, 100, 110, 100, "Top"));
         (void)ppf::write_ppf(bad, out);
       }},
      {"drum kit", [&](const fs::path& out) { (void)ppf::write_ppf_drumkit(kit, out, drum_template); },
       [&](const fs::path& out) {
         Json bad = kit;
         bad.push_back({{"key", 49}, {"name", "Crash"}, {"regions", Json::array({{{"absolute_path", three}}})}});
         (void)ppf::write_ppf_drumkit(bad, out, drum_template);
       }},
  };
  const auto only_file_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const fs::path out = dir / "out" / c.writer;
    // Neither folder there: held in memory.
    ::setenv("TMPDIR", (dir / "no such folder").c_str(), 1);
    c.write(out / "memory" / "pack.ppf");
    // The pack's folder still to be made: in the temporary folder.
    ::setenv("TMPDIR", tmp.c_str(), 1);
    c.write(out / "temporary" / "pack.ppf");
    // Beside the pack.
    c.write(out / "memory" / "again.ppf");
    const std::string held = sc::slurp(out / "memory" / "pack.ppf");
    EXPECT_GT(held.size(), 40000U);
    EXPECT_EQ(sc::slurp(out / "temporary" / "pack.ppf"), held);
    EXPECT_EQ(sc::slurp(out / "memory" / "again.ppf"), held);
    EXPECT_THROW(c.refused(out / "temporary" / "refused.ppf"), ppf::PpfExportError);
    EXPECT_THROW(c.refused(dir / "out" / "refused" / "pack.ppf"), ppf::PpfExportError);
    EXPECT_EQ(only_file_in(out / "temporary"), std::vector<std::string>{"pack.ppf"});
    EXPECT_FALSE(fs::exists(dir / "out" / "refused"));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  if (was != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ::unsetenv("QUILLMERE_USER_DATA");
}

// A voice long enough to be set aside as it is written has its elements,
// which lie in the template's head, edited as a short one's: its text is
// the short one's head, then its own keybanks.
TEST_F(PpfWritePack, ALongVoiceSetAsideAsItIsWrittenHasItsElementsEditedAsAShortOne) {
  const std::string a = tone("Tone A", 1, 220);
  const auto voice_text = [&](std::size_t regions, std::optional<std::int64_t> pan, const std::string& file) {
    Json group = Json::array();
    for (std::size_t i = 0; i < regions; ++i) {
      const auto key = static_cast<std::int64_t>(i % 128);
      Json r = region(a, key, key, 60, "Element 1");
      if (pan) r["pan"] = *pan;
      group.push_back(std::move(r));
    }
    (void)ppf::write_ppf(Json::array({{{"name", "Long"}, {"groups", Json::array({group})}}}), dir / file);
    return std::string(*ppf::parse_ppf(sc::slurp(dir / file)).voices[0].fbin);
  };
  const auto head = [](const std::string& xml) { return xml.substr(0, xml.find("\n <waveform")); };
  const std::string plain = voice_text(2, std::nullopt, "plain.ppf");
  const std::string shorter = voice_text(2, -40, "short.ppf");
  const std::string longer = voice_text(600, -40, "long.ppf");
  ASSERT_GT(longer.size(), std::size_t{1} << 19);
  EXPECT_NE(head(shorter), head(plain)) << "the group's pan is its element's";
  EXPECT_EQ(head(longer), head(shorter));
  EXPECT_EQ(ppf::parse_uvf_xml(longer)["keybanks"].size(), 600U);
  EXPECT_EQ(longer.substr(longer.size() - 18), "\n</uvf:voiceData>\n");
}
