// POST /api/project/export-txprog against the real backend on sox-made
// samples: the bundle read back by our TX16Wx reader, pugixml, sndfile-info
// and soxi; the refusals, each leaving the export folder as it was; a
// cancel; and a refusal after the program was written over an earlier
// export, which stays byte for byte.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "common/value.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "../sampler_routes_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::http_request;
using sampler_routes::capture;
using sampler_routes::kBearer;
using sampler_routes::keys_of;
using sampler_routes::q;
using sampler_routes::run;
using sampler_routes::slurp;

// The interleaved 16-bit frames of a sample file, channel count first.
std::vector<short> pcm(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<short> out(static_cast<std::size_t>(info.frames * info.channels) + 1);
  out[0] = static_cast<short>(info.channels);
  sf_readf_short(f, out.data() + 1, info.frames);
  sf_close(f);
  return out;
}

// White space runs as one space.
std::string squeezed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// Every entry below `dir` with its bytes (folders as "<dir>").
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : slurp(e.path());
  }
  return out;
}

class TxprogExportRoute : public sampler_routes::ExportBackend {
 protected:
  TxprogExportRoute() : ExportBackend("qm_txprog_route_") {
    // Its tests read the lines the export writes per sample.
    extra_env_["QM_LOG_LEVEL"] = "debug";
  }

  void make_sources() override {
    sox("m16.wav", "-r 44100 -b 16 -c 1", "synth 1 sine 220 gain -6");
    sox("s16.wav", "-r 44100 -b 16 -c 2", "synth 1 sine 261.63 gain -6");
    sox("d24.wav", "-r 48000 -b 24 -c 2", "synth 1 sine 329.63 gain -6");
  }

  void sox(const std::string& name, const std::string& format, const std::string& effect, const fs::path& dir = {}) {
    const fs::path at = (dir.empty() ? src_ : dir) / name;
    // Plain RIFF/WAVE: sox writes more than two channels or 24 bits as
    // WAVE_FORMAT_EXTENSIBLE otherwise. The null input runs at the output's
    // rate, so a length in samples is one of the file.
    const bool wav = at.extension() == ".wav";
    const std::size_t r = format.find("-r ");
    const std::string input_rate = r == std::string::npos ? "" : format.substr(r, format.find(' ', r + 3) - r) + " ";
    ASSERT_EQ(run("sox " + input_rate + "-n " + format + (wav ? " -t wavpcm " : " ") + q(at) + " " + effect), 0)
        << name;
  }

  Json region(const std::string& name, int root, int lo, int hi, int lovel = 1, int hivel = 127) const {
    return Json{{"absolute_path", (src_ / name).string()},
                {"sample", name},
                {"pitch_keycenter", root},
                {"lokey", lo},
                {"hikey", hi},
                {"lovel", lovel},
                {"hivel", hivel}};
  }

  qm::testing::ClientResponse post(const Json& body) { return ExportBackend::post("export-txprog", body); }
  Json post_ok(const Json& body) { return ExportBackend::post_ok("export-txprog", body); }
  Json detail_of(const qm::testing::ClientResponse& answer) { return Json::parse(answer.body)["detail"]; }

  // Debris of the export: temporary folders, part files, backup folders.
  std::vector<std::string> debris() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().rfind("quillmere_", 0) == 0) names.push_back(e.path().string());
    }
    if (fs::exists(out_)) {
      for (const auto& e : fs::recursive_directory_iterator(out_)) {
        if (e.path().filename().string().rfind(".qm-txprog", 0) == 0) names.push_back(e.path().string());
      }
    }
    return names;
  }
};

TEST_F(TxprogExportRoute, KeepPathBundleReadsBackThroughEveryReader) {
  Json looped = region("m16.wav", 57, 36, 59);
  looped["loop_mode"] = "loop_forward";
  looped["loop_start"] = 1000;
  looped["loop_end"] = 30000;
  const Json regions = Json::array({looped, region("s16.wav", 60, 60, 71), region("d24.wav", 64, 72, 84)});
  const Json answer = post_ok(Json{{"project_name", "  Keys "}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"status", "output_dir", "txprog_path", "samples_dir", "region_count",
                                      "skipped_release_count", "round_robin_dropped_count", "warnings", "dither"}));
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["txprog_path"], (out_ / "Keys.txprog").string());
  EXPECT_EQ(answer["samples_dir"], (out_ / "Keys Samples").string());
  EXPECT_EQ(answer["region_count"], 3);
  EXPECT_EQ(answer["round_robin_dropped_count"], 0);
  // Only the 24-bit source was reduced.
  ASSERT_EQ(answer["dither"].size(), 1u) << answer.dump();
  EXPECT_EQ(keys_of(answer["dither"][0]),
            (std::vector<std::string>{"dither", "policy", "down", "up", "sample_rate", "on_grid", "clipped"}));
  EXPECT_EQ(answer["dither"][0]["sample_rate"], 48000);
  const std::string used = answer["dither"][0]["dither"].get<std::string>();
  EXPECT_EQ(answer["warnings"], Json::array({"1 sample(s) reduced to 16-bit with dither (" + used + " x1)"}));
  EXPECT_NE(backend_->out().find("[TXPROG EXPORT] regions=3 skippedRelease=0"), std::string::npos);

  const std::optional<Json> back = formats::tx16wx::read_txprog((out_ / "Keys.txprog").string());
  ASSERT_TRUE(back.has_value());
  const Json& read = (*back)["regions"];
  ASSERT_EQ(read.size(), 3u) << back->dump();
  std::map<int, fs::path> wave_of;  // by root key
  // The regions come back as they were sent, each on its own wave.
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Json& r = read[i];
    for (const char* key : {"pitch_keycenter", "lokey", "hikey", "lovel", "hivel"}) {
      EXPECT_EQ(r.value(key, Json()), regions[i][key]) << key << " " << r.dump();
    }
    const int root = regions[i]["pitch_keycenter"].get<int>();
    wave_of[root] = r.value("absolute_path", std::string());
    EXPECT_EQ(fs::path(wave_of[root]).parent_path(), out_ / "Keys Samples") << r.dump();
  }
  EXPECT_EQ(read[0].value("loop_start", Json()), 1000);
  EXPECT_EQ(read[0].value("loop_end", Json()), 30000);
  EXPECT_TRUE(read[1].value("loop_start", Json()).is_null());

  // The 16-bit sources keep their samples; the 24-bit one is 16-bit at 48 kHz.
  EXPECT_EQ(pcm(wave_of[57]), pcm(src_ / "m16.wav"));
  EXPECT_EQ(pcm(wave_of[60]), pcm(src_ / "s16.wav"));
  EXPECT_EQ(capture("soxi -r " + q(wave_of[64])), "48000\n");
  EXPECT_EQ(capture("soxi -b " + q(wave_of[64])), "16\n");
  EXPECT_EQ(capture("soxi -c " + q(wave_of[64])), "2\n");
  // The smpl chunk: the unity note, then the loop (end inclusive), or the
  // disabled entry of type 255 over the whole wave.
  const std::string looped_info = squeezed(capture("sndfile-info " + q(wave_of[57])));
  EXPECT_NE(looped_info.find("Midi Note : 57"), std::string::npos) << looped_info;
  EXPECT_NE(looped_info.find("Loop Count : 1 Cue ID : 0 Type : 0 Start : 1000 End : 29999"), std::string::npos)
      << looped_info;
  const std::string plain_info = squeezed(capture("sndfile-info " + q(wave_of[60])));
  EXPECT_NE(plain_info.find("Midi Note : 60"), std::string::npos) << plain_info;
  EXPECT_NE(plain_info.find("Loop Count : 1 Cue ID : 0 Type : 255 Start : 0 End : 44099"), std::string::npos)
      << plain_info;
  EXPECT_TRUE(debris().empty()) << debris()[0];
}

// A kit's exclusive classes reach the program as group choke groups; of two
// round-robin takes, which a program would sound together, the later is left
// out and counted in the answer and its warnings.
TEST_F(TxprogExportRoute, ChokeGroupsAreKeptAndALaterRoundRobinTakeIsCounted) {
  Json closed = region("m16.wav", 42, 42, 42), open = region("s16.wav", 46, 46, 46);
  closed["chokeGroup"] = 1;
  open["chokeGroup"] = 1;
  Json take1 = region("m16.wav", 60, 60, 60), take2 = region("s16.wav", 60, 60, 60);
  take1["roundRobinIndex"] = 1;
  take2["roundRobinIndex"] = 2;
  take1["seq_length"] = take2["seq_length"] = 2;
  const Json answer = post_ok(Json{
      {"project_name", "Hats"}, {"output_dir", out_.string()}, {"regions", Json::array({closed, open, take1, take2})}});
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.value("round_robin_dropped_count", Json()), 1) << answer.dump();
  const Json warnings = answer.value("warnings", Json());
  ASSERT_TRUE(warnings.is_array()) << answer.dump();
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().rfind("1 round-robin take(s) were left out", 0) == 0;
  })) << warnings.dump();
  const std::optional<Json> back = formats::tx16wx::read_txprog((out_ / "Hats.txprog").string());
  ASSERT_TRUE(back.has_value());
  std::map<int, int> choke_by_key;
  for (const Json& r : (*back)["regions"]) choke_by_key[r["lokey"].get<int>()] = r.value("chokeGroup", 0);
  EXPECT_EQ(choke_by_key, (std::map<int, int>{{42, 1}, {46, 1}, {60, 0}}));
}

TEST_F(TxprogExportRoute, StrictModeHoldsAtMost24MultisamplesAndARefusalKeepsTheEarlierBundle) {
  auto bands = [&](int count) {
    Json regions = Json::array();
    for (int i = 0; i < count; ++i) regions.push_back(region("m16.wav", 60, 0, 127, i * 5 + 1, i * 5 + 5));
    return regions;
  };
  const Json body{
      {"project_name", "Layers"}, {"output_dir", out_.string()}, {"regions", bands(24)}, {"korg_strict_mode", true}};
  const Json answer = post_ok(body);
  EXPECT_EQ(answer["region_count"], 24);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((out_ / "Layers.txprog").c_str()));
  int groups = 0, regions_seen = 0;
  for (const pugi::xpath_node& node : doc.select_nodes("//*[local-name()='group']")) {
    ++groups;
    for (const pugi::xml_node& r : node.node().children()) {
      if (std::string(r.name()).find("region") == std::string::npos) continue;
      ++regions_seen;
      EXPECT_FALSE(r.attribute("tx:root")) << r.path();
      EXPECT_FALSE(r.attribute("tx:fine")) << r.path();
    }
  }
  EXPECT_EQ(groups, 24);
  EXPECT_EQ(regions_seen, 24);

  // 25 bands: refused after the program was written, and the earlier
  // program and waves are back byte for byte.
  const auto before = tree(out_);
  Json too_many = body;
  too_many["regions"] = bands(25);
  too_many["overwrite"] = true;
  const auto refused = post(too_many);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail_of(refused),
            "TX16Wx export blocked: this instrument needs 25 Multisamples (oscillators), and a Pa5X Sound holds at "
            "most 24. Merge or remove velocity layers or articulations.");
  EXPECT_EQ(tree(out_), before);
  EXPECT_TRUE(debris().empty()) << debris()[0];

  // Without strict mode the same 25 groups are written.
  too_many["korg_strict_mode"] = false;
  EXPECT_EQ(post_ok(too_many)["region_count"], 25);
}

TEST_F(TxprogExportRoute, UnsafeSourcesAreRefusedTogetherAndNothingStays) {
  sox("a.aiff", "-r 44100 -b 16 -c 1", "synth 0.5 sine 300");
  sox("three.wav", "-r 44100 -b 16 -c 3", "synth 0.5 sine 300");
  const Json regions = Json::array({region("m16.wav", 60, 0, 59), region("a.aiff", 62, 60, 60),
                                    region("a.aiff", 61, 61, 61), region("three.wav", 64, 62, 127)});
  const auto answer = post(Json{{"output_dir", out_.string()}, {"regions", regions}});
  EXPECT_EQ(answer.status, 400);
  // Each file once, with the regions that play it.
  EXPECT_EQ(detail_of(answer),
            "TX16Wx export blocked \u2014 unsafe WAV format (enable Maximum Compatibility Mode to auto-convert): "
            "a.aiff: format AIFF is not plain RIFF/WAVE (RF64/WAVE64/compressed needs Maximum Compatibility Mode) "
            "(2 regions); three.wav: 3 channels is not mono or stereo");
  // The export made the output folder: a refusal takes it back with all
  // it made in it.
  EXPECT_FALSE(fs::exists(out_)) << tree(out_).begin()->first;
  EXPECT_TRUE(debris().empty());
}

// Waves of several regions are made at once: one that fails among them ends
// the export with its own text, and neither the waves made ahead of their
// turn nor anything else of the export stays.
TEST_F(TxprogExportRoute, AWaveThatFailsAmongOthersLeavesTheEarlierBundle) {
  Json regions = Json::array({region("m16.wav", 60, 0, 11)});
  for (int i = 0; i < 12; ++i) {
    const std::string name = "w" + std::to_string(i) + ".wav";
    sox(name, "-r 48000 -b 24 -c 2", "synth 0.3 sine " + std::to_string(300 + 20 * i) + " gain -6");
    regions.push_back(region(name, 60, 12 + 8 * i, 19 + 8 * i));
  }
  const Json first{
      {"project_name", "Side"}, {"output_dir", out_.string()}, {"regions", regions}, {"max_compatibility_mode", true}};
  post_ok(first);
  const auto before = tree(out_);
  // A float source holding a NaN is readable, and refused before any wave
  // is written.
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open((src_ / "nan.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(2 * 4800, 0.25f);
    frames[501] = std::nanf("");
    sf_writef_float(f, frames.data(), 4800);
    sf_close(f);
  }
  Json body = first;
  body["regions"][1] = region("nan.wav", 60, 12, 19);
  body["overwrite"] = true;
  const auto answer = post(body);
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_EQ(detail_of(answer), "'nan.wav' holds 1 sample(s) that are not numbers (NaN or infinity)");
  EXPECT_EQ(tree(out_), before);
  EXPECT_TRUE(debris().empty()) << debris()[0];
}

TEST_F(TxprogExportRoute, PcmLimitOfTheRequestBlocksALargerSet) {
  sox("long.wav", "-r 44100 -b 16 -c 2", "synth 4 sine 300 gain -6");
  const Json regions = Json::array({region("long.wav", 60, 0, 63), region("long.wav", 72, 64, 127)});
  // The limit arrives as the model's floating-point number.
  const auto answer =
      post(Json{{"output_dir", out_.string()}, {"regions", regions}, {"max_compatibility_pcm_limit_mb", 1}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(detail_of(answer),
            "TX16Wx export blocked: Estimated PCM size 1.3 MB exceeds PA5X_SAFE_PCM_LIMIT_MB (1.0 MB). Reduce "
            "round-robins/velocity layers, or raise the limit if you've confirmed the actual sample-RAM capacity "
            "of the target instrument.");
  EXPECT_FALSE(fs::exists(out_));
  // A limit of 0 is no limit.
  post_ok(Json{{"output_dir", out_.string()}, {"regions", regions}, {"max_compatibility_pcm_limit_mb", 0}});
}

TEST_F(TxprogExportRoute, RefusalsBeforeAnyWaveLeaveNothingBehind) {
  sox("far.wav", "-r 44100 -b 16 -c 1", "synth 0.2 sine 300", root_ / "outside");
  Json outside = region("m16.wav", 60, 0, 127);
  outside["absolute_path"] = (root_ / "outside" / "far.wav").string();
  outside["sample"] = "far.wav";
  Json missing = region("nowhere.wav", 60, 0, 127);
  missing.erase("absolute_path");
  const fs::path etc = "/etc/qm-txprog-route-test-" + std::to_string(::getpid());
  const struct {
    Json body;
    int status;
    Json detail;
  } cases[] = {
      {Json{{"output_dir", out_.string()}, {"regions", Json::array()}}, 400, "No mapped samples to export."},
      {Json{{"output_dir", "   "}, {"regions", Json::array({region("m16.wav", 60, 0, 127)})}}, 400,
       "No output folder chosen for the TX16Wx export."},
      {Json{{"output_dir", nullptr}, {"regions", Json::array({region("m16.wav", 60, 0, 127)})}}, 400,
       "No output folder chosen for the TX16Wx export."},
      {Json{{"output_dir", out_.string()}, {"regions", Json::array({region("m16.wav", 60, 0, 59), outside})}}, 400,
       "Path is outside allowed directories."},
      {Json{{"output_dir", out_.string()}, {"regions", Json::array({region("m16.wav", 60, 0, 59), missing})}}, 400,
       "Sample file missing: nowhere.wav"},
  };
  for (const auto& c : cases) {
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(detail_of(answer), c.detail) << c.body.dump();
    // No refusal leaves the folder it would have made.
    EXPECT_FALSE(fs::exists(out_)) << c.body.dump();
  }
  const auto system =
      post(Json{{"output_dir", etc.string()}, {"regions", Json::array({region("m16.wav", 60, 0, 127)})}});
  EXPECT_EQ(system.status, 403) << system.body;
  EXPECT_FALSE(fs::exists(etc));
  EXPECT_TRUE(debris().empty());
}

// Clients sending the same export into one folder at once: their staged
// waves and the folder's settling must not meet. Without overwrite one
// export wins and the others find its program (409); with overwrite each
// replaces the one before. Either way the folder holds one whole bundle.
TEST_F(TxprogExportRoute, ExportsIntoOneFolderAtOnceTakeTurns) {
  Json regions = Json::array();
  for (int k = 0; k < 8; ++k) regions.push_back(region(k % 2 ? "m16.wav" : "s16.wav", 60 + k, 10 * k, 10 * k + 9));
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
    const fs::path folder = out_ / (overwrite ? "over" : "plain");
    const Json body{
        {"project_name", "Same"}, {"output_dir", folder.string()}, {"regions", regions}, {"overwrite", overwrite}};
    std::vector<qm::testing::ClientResponse> answers(8);
    std::vector<std::thread> clients;
    for (auto& answer : answers) clients.emplace_back([&] { answer = post(body); });
    for (auto& client : clients) client.join();
    int ok = 0;
    for (const auto& answer : answers) {
      if (answer.status == 200) {
        ++ok;
        continue;
      }
      EXPECT_TRUE(!overwrite && answer.status == 409) << answer.status << " " << answer.body;
    }
    EXPECT_EQ(ok, overwrite ? 8 : 1);
    const std::optional<Json> back = formats::tx16wx::read_txprog((folder / "Same.txprog").string());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ((*back)["regions"].size(), 8u);
    for (const Json& r : (*back)["regions"]) EXPECT_TRUE(fs::is_regular_file(r.value("absolute_path", ""))) << r;
    EXPECT_TRUE(debris().empty()) << debris()[0];
  }
}

TEST_F(TxprogExportRoute, ExistingProgramIsAConflictUnlessOverwriteAndACancelPutsTheFolderBack) {
  const Json first{{"project_name", "Pad"},
                   {"output_dir", out_.string()},
                   {"regions", Json::array({region("m16.wav", 60, 0, 127)})}};
  post_ok(first);
  const auto conflict = post(first);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(detail_of(conflict), (Json{{"code", "file_exists"},
                                       {"path", (out_ / "Pad.txprog").string()},
                                       {"message", "Pad.txprog already exists in the export folder."}}));

  // A large overwrite, cancelled part-way: the earlier bundle stays as it was.
  // Its first wave replaces the earlier export's.
  Json regions = Json::array({region("m16.wav", 60, 0, 127)});
  for (int i = 0; i < 150; ++i) {
    const std::string name = "c" + std::to_string(i) + ".wav";
    sox(name, "-r 48000 -b 24 -c 2", "synth 1 sine " + std::to_string(200 + i) + " gain -6");
    regions.push_back(region(name, 60, i % 128, i % 128));
  }
  const auto before = tree(out_);
  Json body = first;
  body["regions"] = regions;
  body["overwrite"] = true;
  qm::testing::ClientResponse answer;
  ASSERT_TRUE(post_and_cancel("export-txprog", body, answer, 3)) << "the export ended before it could be cancelled";
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(detail_of(answer), "Export cancelled.");
  EXPECT_EQ(tree(out_), before);
  EXPECT_TRUE(debris().empty()) << debris()[0];
  auto after = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
  EXPECT_EQ(Json::parse(after.body)["active"], false);
}

// Frame-major doubles of a sample file, with its rate and channel count.
struct Decoded {
  int rate = 0;
  int channels = 0;
  std::vector<double> samples;
};
Decoded decode(const fs::path& path) {
  Decoded out;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return out;
  out.rate = info.samplerate;
  out.channels = info.channels;
  out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, out.samples.data(), info.frames);
  sf_close(f);
  return out;
}

// Pearson correlation of channel `c` over frames [from, to) of two files.
double correlation(const Decoded& a, const Decoded& b, int c, std::size_t from, std::size_t to) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const double n = static_cast<double>(to - from);
  for (std::size_t f = from; f < to; ++f) {
    const double x = a.samples[f * a.channels + c];
    const double y = b.samples[f * b.channels + c];
    sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
  }
  return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// A float WAV written with libsndfile, whose samples may pass full scale.
void write_float_wav(const fs::path& path, int rate, int frames, double peak) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<double> v(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) v[static_cast<std::size_t>(i)] = peak * std::sin(0.02 * i);
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
  sf_writef_double(f, v.data(), frames);
  sf_close(f);
}

// The program's waves by file name, with their tx:start when they have one.
std::map<std::string, std::string> wave_starts(const fs::path& program) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  if (!doc.load_file(program.c_str())) return out;
  for (const pugi::xpath_node& node : doc.select_nodes("//*[local-name()='wave']")) {
    const std::string path = node.node().attribute("tx:path").value();
    out[fs::path(path).filename().string()] = node.node().attribute("tx:start").value();
  }
  return out;
}

// The written waves by root key, as our reader finds them in the program.
std::map<int, fs::path> waves_by_root(const fs::path& program) {
  std::map<int, fs::path> out;
  const std::optional<Json> back = formats::tx16wx::read_txprog(program.string());
  if (!back) return out;
  for (const Json& r : (*back)["regions"]) {
    out[r.value("pitch_keycenter", 0)] = r.value("absolute_path", std::string());
  }
  return out;
}

// A kill round: the backend killed -9 while the waves are written leaves no
// visible samples folder beside a missing program; the restart and the
// rerun leave no temporary, and the folder then equals a clean run's.
TEST_F(TxprogExportRoute, AKilledExportLeavesNoHalfFolderAndItsRerunEqualsACleanRun) {
  Json regions = Json::array();
  for (int i = 0; i < 120; ++i) {
    const std::string name = "k" + std::to_string(i) + ".wav";
    sox(name, "-r 48000 -b 24 -c 2", "synth 1 sine " + std::to_string(200 + i) + " gain -6");
    regions.push_back(region(name, 60, i, i));
  }
  const auto body = [&](const fs::path& folder) {
    return Json{{"project_name", "Kill"}, {"output_dir", folder.string()}, {"regions", regions}};
  };
  // A wave in flight or placed, in the hidden folder.
  const bool caught = post_and_kill("export-txprog", body(out_), [&] {
    return file_below(out_, [](const fs::path& p) { return p.string().find("/.qm-staged-") != std::string::npos; });
  });
  ASSERT_TRUE(caught) << "the export ended before it could be killed";
  EXPECT_FALSE(fs::exists(out_ / "Kill Samples"));
  EXPECT_FALSE(fs::exists(out_ / "Kill.txprog"));

  // The restart, then the rerun.
  restart();
  for (const auto& e : fs::directory_iterator(out_)) {
    EXPECT_NE(e.path().filename().string().rfind(".qm-staged-", 0), 0u) << "kept through the restart: " << e.path();
  }
  post_ok(body(out_));
  const fs::path clean = allowed_ / "clean";
  post_ok(body(clean));
  const auto rerun = tree(out_);
  const auto fresh = tree(clean);
  const auto names = [](const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [rel, bytes] : files) out.push_back(rel);
    return out;
  };
  EXPECT_EQ(names(rerun), names(fresh));
  for (const auto& [rel, bytes] : fresh) {
    const auto it = rerun.find(rel);
    if (it != rerun.end()) {
      if (rel.ends_with(".txprog")) {
        // Each program names its sound shape by a fresh id.
        const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        EXPECT_EQ(std::regex_replace(it->second, id, "<id>"), std::regex_replace(bytes, id, "<id>"));
      } else {
        EXPECT_TRUE(it->second == bytes) << rel << " differs";
      }
    }
  }
  EXPECT_EQ(debris(), std::vector<std::string>{});
}

TEST_F(TxprogExportRoute, EveryRateOfTheOutputTableAndEveryDepthBecomes16BitAtItsRate) {
  const struct {
    int rate;
    const char* depth;
    int channels;
    int out;
  } cases[] = {
      {8000, "-b 8", 1, 48000},
      {11025, "-b 16", 2, 44100},
      {16000, "-b 24", 1, 48000},
      {22050, "-b 32 -e signed-integer", 2, 44100},
      {24000, "-b 32 -e floating-point", 1, 48000},
      {32000, "-b 16", 2, 48000},
      {37800, "-b 24", 2, 44100},
      {88200, "-b 16", 1, 44100},
      {96000, "-b 24", 2, 48000},
      {176400, "-b 32 -e floating-point", 2, 44100},
      {192000, "-b 8", 1, 48000},
      {50000, "-b 24", 1, 44100},
  };
  Json regions = Json::array();
  int key = 30;
  for (const auto& c : cases) {
    const std::string name = "r" + std::to_string(c.rate) + ".wav";
    sox(name, "-r " + std::to_string(c.rate) + " " + c.depth + " -c " + std::to_string(c.channels),
        "synth 0.3 sine 300 gain -6");
    regions.push_back(region(name, key, key, key));
    ++key;
  }
  const Json answer = post_ok(Json{{"project_name", "Rates"}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.value("region_count", 0), 12) << answer.dump();
  const auto waves = waves_by_root(out_ / "Rates.txprog");
  key = 30;
  for (const auto& c : cases) {
    const fs::path& wave = waves.at(key++);
    EXPECT_EQ(capture("soxi -r " + q(wave)), std::to_string(c.out) + "\n") << c.rate;
    EXPECT_EQ(capture("soxi -b " + q(wave)), "16\n") << c.rate;
    EXPECT_EQ(capture("soxi -c " + q(wave)), std::to_string(c.channels) + "\n") << c.rate;
    EXPECT_NE(backend_->out().find("resampled " + std::to_string(c.rate) + "Hz -> " + std::to_string(c.out) + "Hz"),
              std::string::npos)
        << c.rate;
  }
  // Every reduction is reported: one record per wave.
  EXPECT_EQ(answer["dither"].size(), 12u);
}

TEST_F(TxprogExportRoute, LoopsAndStartsAreCarriedAcrossTheRateChange) {
  sox("l96.wav", "-r 96000 -b 24 -c 1", "synth 100000s sine 440 gain -6");
  sox("l22.wav", "-r 22050 -b 16 -c 1", "synth 1 sine 440 gain -6");
  sox("clean96.wav", "-r 96000 -b 24 -c 2", "synth 1 sine 440 gain -6");
  write_float_wav(src_ / "hot.wav", 96000, 20000, 1.5);
  Json l96 = region("l96.wav", 60, 0, 63);
  l96.update(Json{
      {"loop_mode", "loop_forward"}, {"loop_start", 1001}, {"loop_end", 5003}, {"sampleStart", 1001}, {"end", 100000}});
  Json l22 = region("l22.wav", 72, 64, 80);
  l22.update(Json{{"loop_mode", "loop_forward"}, {"loop_start", 1000}, {"loop_end", 3000}});
  const Json regions = Json::array({l96, l22, region("clean96.wav", 84, 81, 100), region("hot.wav", 96, 101, 127)});
  const Json answer = post_ok(Json{{"project_name", "Loops"}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.value("region_count", 0), 4) << answer.dump();
  const auto waves = waves_by_root(out_ / "Loops.txprog");

  // 96 kHz to 48 kHz: the loop end 2501.5 rounds to 2502 and its length
  // 4002 scales to 2001, so the loop is 501..2502 (the smpl end inclusive);
  // the start 1001 becomes 500.
  const std::string info96 = squeezed(capture("sndfile-info " + q(waves.at(60))));
  EXPECT_NE(info96.find("Type : 0 Start : 501 End : 2501"), std::string::npos) << info96;
  EXPECT_EQ(capture("soxi -s " + q(waves.at(60))), "50000\n");
  EXPECT_EQ(wave_starts(out_ / "Loops.txprog").at(waves.at(60).filename().string()), "500");
  const std::string info22 = squeezed(capture("sndfile-info " + q(waves.at(72))));
  EXPECT_NE(info22.find("Type : 0 Start : 2000 End : 5999"), std::string::npos) << info22;

  // The converted audio follows sox's own very-high-quality conversion.
  const fs::path reference = root_ / "reference.wav";
  ASSERT_EQ(run("sox " + q(src_ / "clean96.wav") + " -e floating-point -b 32 " + q(reference) + " rate -v 48000"), 0);
  const Decoded ours = decode(waves.at(84));
  const Decoded theirs = decode(reference);
  ASSERT_EQ(ours.rate, 48000);
  ASSERT_EQ(ours.channels, 2);
  const std::size_t frames = std::min(ours.samples.size(), theirs.samples.size()) / 2;
  ASSERT_GT(frames, 40000u);
  for (int c = 0; c < 2; ++c) EXPECT_GT(correlation(ours, theirs, c, 1000, frames - 1000), 0.999) << c;

  // A float source beyond full scale is brought to it, then lowered below it.
  EXPECT_NE(backend_->out().find("source peaked at +0.00 dBFS - lowered below full scale"), std::string::npos);
  const Decoded hot = decode(waves.at(96));
  double peak = 0;
  for (const double v : hot.samples) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 0.9995);
  EXPECT_GT(peak, 0.99);
}

// Regions that play the same audio of one source (a bank's zones of one
// sample on other keys) share one wave, converted once, its one file and
// its one Pa5X entry; a region of another loop has a wave of its own.
TEST_F(TxprogExportRoute, RegionsOfOneSourceSpanAndLoopShareOneWave) {
  sox("l22.wav", "-r 22050 -b 16 -c 1", "synth 1 sine 440 gain -6");
  const auto looped = [&](int lo, int hi) {
    Json r = region("l22.wav", 60, lo, hi);
    r.update(Json{{"loop_mode", "loop_forward"}, {"loop_start", 1000}, {"loop_end", 3000}});
    return r;
  };
  const Json regions = Json::array(
      {looped(36, 47), looped(48, 59), region("l22.wav", 60, 60, 71), looped(72, 83), region("m16.wav", 57, 84, 96)});
  const Json answer = post_ok(Json{{"project_name", "Shared"}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.value("region_count", 0), 5) << answer.dump();
  // Two conversions of the 22,050 Hz source: the looped wave and the other.
  EXPECT_EQ(answer["dither"].size(), 2u) << answer.dump();

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(out_ / "Shared Samples")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  const std::optional<Json> back = formats::tx16wx::read_txprog((out_ / "Shared.txprog").string());
  ASSERT_TRUE(back.has_value());
  const Json& read = (*back)["regions"];
  ASSERT_EQ(read.size(), 5u) << back->dump();
  std::map<int, std::string> path_by_lokey;
  for (const Json& r : read) path_by_lokey[r.value("lokey", -1)] = r.value("absolute_path", std::string());
  EXPECT_EQ(path_by_lokey[36], path_by_lokey[48]);
  EXPECT_EQ(path_by_lokey[36], path_by_lokey[72]);
  EXPECT_NE(path_by_lokey[36], path_by_lokey[60]);
  for (const Json& r : read) {
    if (r.value("lokey", -1) == 60 || r.value("lokey", -1) == 84) continue;
    // The loop carried across the rate change, for every region sharing it.
    EXPECT_EQ(r.value("loop_start", Json()), 2000) << r.dump();
    EXPECT_EQ(r.value("loop_end", Json()), 6000) << r.dump();
  }
  const std::string info = squeezed(capture("sndfile-info " + q(fs::path(path_by_lokey[36]))));
  EXPECT_NE(info.find("Type : 0 Start : 2000 End : 5999"), std::string::npos) << info;
  EXPECT_TRUE(debris().empty()) << debris()[0];
}

TEST_F(TxprogExportRoute, StrictCutsAreMadeAtTheirOwnRateOrAcrossItAndKeepTheLoop) {
  sox("snap96.wav", "-r 96000 -b 24 -c 1", "synth 100000s sine 440 gain -6");
  sox("cut48.wav", "-r 48000 -b 24 -c 2", "synth 1 sine 440 gain -6");
  // The rate change would put the loop one frame before the cut; the cut
  // moves onto it.
  Json snap = region("snap96.wav", 60, 0, 63);
  snap.update(Json{{"loop_mode", "loop_forward"}, {"loop_start", 1002}, {"loop_end", 5005}, {"sampleStart", 1002}});
  Json cut = region("cut48.wav", 72, 64, 127);
  cut["sampleStart"] = 4800;
  const Json answer = post_ok(Json{{"project_name", "Cuts"},
                                   {"output_dir", out_.string()},
                                   {"regions", Json::array({snap, cut})},
                                   {"korg_strict_mode", true}});
  ASSERT_EQ(answer.value("region_count", 0), 2) << answer.dump();
  const auto waves = waves_by_root(out_ / "Cuts.txprog");
  const std::string info = squeezed(capture("sndfile-info " + q(waves.at(60))));
  EXPECT_NE(info.find("Type : 0 Start : 0 End : 2001"), std::string::npos) << info;
  EXPECT_EQ(capture("soxi -s " + q(waves.at(60))), std::to_string(50000 - 500) + "\n");
  for (const auto& [name, start] : wave_starts(out_ / "Cuts.txprog")) EXPECT_EQ(start, "") << name;

  // Cut at 48 kHz: the rest of the source, faded in over 48 frames.
  const Decoded cut_wave = decode(waves.at(72));
  const Decoded source = decode(src_ / "cut48.wav");
  ASSERT_EQ(cut_wave.rate, 48000);
  ASSERT_EQ(cut_wave.samples.size(), source.samples.size() - 2 * 4800);
  EXPECT_LE(std::fabs(cut_wave.samples[0]), 3.0 / 32768.0);
  const std::size_t after_fade = 2 * 60;
  EXPECT_NEAR(cut_wave.samples[after_fade], source.samples[2 * 4800 + after_fade], 3.0 / 32768.0);
}

TEST_F(TxprogExportRoute, A16BitSourceCutAfterItsLoopIsCopiedSampleForSample) {
  Json cut = region("m16.wav", 60, 0, 127);
  cut.update(Json{{"cutAfterLoopApplied", true},
                  {"sampleStart", 1000},
                  {"sampleEnd", 30000},
                  {"loop_mode", "loop_forward"},
                  {"loop_start", 2000},
                  {"loop_end", 29000}});
  const Json answer =
      post_ok(Json{{"project_name", "Copy"}, {"output_dir", out_.string()}, {"regions", Json::array({cut})}});
  ASSERT_EQ(answer.value("region_count", 0), 1) << answer.dump();
  EXPECT_EQ(answer["dither"], Json::array());  // no reduction at all
  const auto waves = waves_by_root(out_ / "Copy.txprog");
  const std::vector<short> source = pcm(src_ / "m16.wav");
  std::vector<short> span(source.begin() + 1 + 1000, source.begin() + 1 + 30000);
  span.insert(span.begin(), 1);
  EXPECT_EQ(pcm(waves.at(60)), span);
  // The loop moves with the cut: 1000..28000.
  const std::string info = squeezed(capture("sndfile-info " + q(waves.at(60))));
  EXPECT_NE(info.find("Type : 0 Start : 1000 End : 27999"), std::string::npos) << info;
}

TEST_F(TxprogExportRoute, MaximumCompatibilityModeMakesAnyReadableSourceSafe) {
  // Four channels of 24 bits at 96 kHz, an AIFF and a three-channel WAV.
  ASSERT_EQ(run("sox -n -r 96000 -b 24 -c 4 " + q(src_ / "quad.wav") + " synth 1 sine 440 gain -6"), 0);
  sox("a.aiff", "-r 44100 -b 16 -c 1", "synth 0.5 sine 300");
  sox("three.wav", "-r 44100 -b 16 -c 3", "synth 0.5 sine 300");
  Json quad = region("quad.wav", 60, 0, 63);
  quad.update(Json{{"loop_mode", "loop_forward"}, {"loop_start", 9600}, {"loop_end", 19200}});
  const Json regions = Json::array({quad, region("a.aiff", 72, 64, 90), region("three.wav", 96, 91, 127)});
  EXPECT_EQ(post(Json{{"output_dir", out_.string()}, {"regions", regions}}).status, 400);
  const Json answer = post_ok(Json{{"project_name", "Compat"},
                                   {"output_dir", out_.string()},
                                   {"regions", regions},
                                   {"max_compatibility_mode", true}});
  ASSERT_EQ(answer.value("region_count", 0), 3) << answer.dump();
  EXPECT_EQ(answer["dither"].size(), 3u);
  const auto waves = waves_by_root(out_ / "Compat.txprog");
  for (const auto& [root, wave] : waves) {
    EXPECT_EQ(capture("soxi -r " + q(wave)), "44100\n") << root;
    EXPECT_EQ(capture("soxi -b " + q(wave)), "16\n") << root;
    EXPECT_EQ(capture("soxi -c " + q(wave)), root == 72 ? "1\n" : "2\n") << root;
  }
  const std::string info = squeezed(capture("sndfile-info " + q(waves.at(60))));
  EXPECT_NE(info.find("Type : 0 Start : 4410 End : 8819"), std::string::npos) << info;
  for (const auto& [name, start] : wave_starts(out_ / "Compat.txprog")) EXPECT_EQ(start, "") << name;
  EXPECT_NE(backend_->out().find("source has 4 channels"), std::string::npos);
}

}  // namespace
}  // namespace qm::api
