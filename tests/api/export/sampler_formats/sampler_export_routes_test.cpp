// The EXS24, GIG, KMP, Kontakt v3 and Nord project export routes against the
// real backend, on sox-made samples: each file read back by gigdump, korgdump
// or our own readers, the header bytes the formats fix, the refusals, and a
// cancel that leaves no temporary folder; with the kit writers (PPF, MEDELI
// kit, TXPERF), the kill and full-disk rounds of every writer of a set.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <cstdio>
#include <fstream>

#include "../../../common/sample_bytes.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/kontakt/nki_importer.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "../sampler_routes_support.hpp"

namespace qm::api {
namespace {

using namespace sampler_routes;

// A whole zlib stream, inflated; "" when it is no zlib stream.
std::string inflated(const std::string& stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return v;
}

TEST_F(SamplerExportRoutes, Exs24WritesAnInstrumentOurReaderGivesBack) {
  // copy_samples null links the sources in place; the baked crossfade is
  // copied beside the instrument all the same.
  const Json answer = post_ok("export-exs24", Json{{"project_name", "Keys"},
                                                   {"output_dir", out_.string()},
                                                   {"regions", instrument()},
                                                   {"copy_samples", nullptr}});
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"path", "instrument_name", "samples_dir", "size_bytes", "zones", "groups",
                                      "samples", "regions_exported", "regions_skipped", "samples_copied",
                                      "samples_reused", "link_only", "release_groups", "round_robin_groups",
                                      "legato_regions_skipped", "warnings", "hardware_verified"}));
  EXPECT_EQ(answer["path"], (out_ / "Keys.exs").string());
  EXPECT_EQ(answer["instrument_name"], "Keys");
  EXPECT_EQ(answer["zones"], 3);
  EXPECT_EQ(answer["link_only"], true);
  EXPECT_EQ(answer["samples_copied"], 1);
  EXPECT_EQ(answer["samples_dir"], (out_ / "Samples").string());

  const std::string bytes = slurp(out_ / "Keys.exs");
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes.substr(16, 4), "TBOS");
  EXPECT_EQ(bytes.substr(20, 5), std::string("Keys\0", 5));
  EXPECT_EQ(le(bytes, 84 + 4, 4), 3u);   // zones
  EXPECT_EQ(le(bytes, 84 + 12, 4), 3u);  // samples

  const Json back = formats::exs24::read_exs24((out_ / "Keys.exs").string());
  ASSERT_EQ(back["regions"].size(), 3u) << back.dump();
  EXPECT_EQ(key_map(back["regions"]), key_map(instrument()));
  std::set<std::string> files;
  for (const Json& r : back["regions"]) files.insert(fs::path(r["absolute_path"].get<std::string>()).filename());
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(files.count("a3.wav") && files.count("c4.wav")) << back["regions"].dump();
  EXPECT_TRUE(leftovers().empty());

  // Again: refused without overwrite, written with it.
  auto again =
      post("export-exs24", Json{{"project_name", "Keys"}, {"output_dir", out_.string()}, {"regions", instrument()}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body)["detail"], (Json{{"code", "file_exists"},
                                                     {"path", (out_ / "Keys.exs").string()},
                                                     {"message", "Keys.exs already exists in the export folder."}}));
  post_ok(
      "export-exs24",
      Json{{"project_name", "Keys"}, {"output_dir", out_.string()}, {"regions", instrument()}, {"overwrite", true}});
}

TEST_F(SamplerExportRoutes, GigComesBackThroughGigdumpAndGigextract) {
  Json regions = instrument();
  Json lost = region("nowhere.wav", 88, 85, 90);
  lost.erase("absolute_path");
  lost["waveName"] = "lost take";
  regions.push_back(lost);
  const Json answer = post_ok("export-gig", Json{{"project_name", "Strings"},
                                                 {"instrument_name", "Str Ens"},
                                                 {"output_dir", out_.string()},
                                                 {"regions", regions}});
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"path", "instrument_name", "instrument_count", "instrument_names", "size_bytes",
                                      "regions_exported", "regions_skipped", "release_regions_skipped",
                                      "legato_regions_skipped", "round_robin_takes_skipped", "waves", "pcm_bytes",
                                      "warnings", "hardware_verified", "dropped_regions"}));
  EXPECT_EQ(answer["regions_exported"], 3);
  EXPECT_EQ(answer["dropped_regions"], Json::array({"lost take"}));
  EXPECT_EQ(answer["warnings"].back(), "1 region(s) had no readable audio file and were left out: lost take");

  const fs::path gig = out_ / "Strings.gig";
  int status = -1;
  // gigdump --verify needs the sample checksum table, which the writer
  // leaves out; gigextract reads every wave back through libgig instead,
  // and the waves that were not baked come back sample for sample.
  const fs::path waves = root_ / "waves";
  fs::create_directories(waves);
  const std::string extract = capture("gigextract " + q(gig) + " " + q(waves), &status);
  ASSERT_EQ(status, 0) << extract;
  EXPECT_EQ(pcm(waves / "1_a3.wav"), pcm(src_ / "a3.wav"));
  EXPECT_EQ(pcm(waves / "2_c4.wav"), pcm(src_ / "c4.wav"));
  EXPECT_EQ(pcm(waves / "3_e5_3_xf.wav").size(), pcm(src_ / "e5.wav").size());
  const std::string dump = capture("gigdump " + q(gig), &status);
  ASSERT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("\"Str Ens\""), std::string::npos) << dump;
  for (const char* range : {"KeyRange=36-59", "KeyRange=60-71", "KeyRange=72-84"}) {
    EXPECT_NE(dump.find(range), std::string::npos) << range << "\n" << dump;
  }
  EXPECT_NE(backend_->out().find("[GIG EXPORT] path=" + gig.string() + " regions=3 waves="), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SamplerExportRoutes, KmpWritesFilesKorgdumpReadsAndRefusesToWriteOverThem) {
  // The third region plays keys the first already plays; the fourth has no file.
  Json lost = region("lost.wav", 100, 100, 110);
  lost.erase("absolute_path");
  Json regions =
      Json::array({region("a3.wav", 57, 0, 59), region("e5.wav", 76, 60, 127), region("a3.wav", 45, 40, 50), lost});
  const Json body{{"project_name", "Piano"}, {"output_dir", out_.string()}, {"regions", regions}};
  const Json answer = post_ok("export-kmp", body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"path", "samples_dir", "regions_exported", "kmp_files",
                                                       "warnings", "dropped_regions"}));
  EXPECT_EQ(answer["warnings"],
            Json::array({"1 region(s) left out: their keys are already played by another region of the same "
                         "velocity layer, and a KMP plays one zone a key, so a region stacked on another to sound "
                         "louder now sounds once, quieter.",
                         "1 region(s) had no readable audio file and were left out: lost.wav"}));
  EXPECT_EQ(answer["path"], (out_ / "Piano.kmp").string());
  EXPECT_EQ(answer["samples_dir"], (out_ / "Piano").string());
  EXPECT_EQ(answer["regions_exported"], 2);
  EXPECT_EQ(answer["kmp_files"], Json::array({(out_ / "Piano.kmp").string()}));

  // korgdump knows the file by its upper-case suffix only.
  fs::create_symlink("Piano.kmp", out_ / "Dump.KMP");
  fs::create_symlink("Piano", out_ / "Dump");
  int status = -1;
  const std::string dump = capture("korgdump " + q(out_ / "Dump.KMP"), &status);
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("OriginalKey=57, TopKey=59"), std::string::npos) << dump;
  EXPECT_NE(dump.find("OriginalKey=76, TopKey=127"), std::string::npos) << dump;

  auto again = post("export-kmp", body);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Json::parse(again.body)["detail"]["path"], (out_ / "Piano.kmp").string());

  // A stereo export would write Piano_L/_R: their names are refused too,
  // even with Piano.kmp gone.
  for (const char* name : {"Piano.kmp", "Dump.KMP", "Dump"}) fs::remove(out_ / name);
  fs::remove_all(out_ / "Piano");
  std::ofstream(out_ / "Piano_R.kmp") << "earlier export";
  Json stereo = body;
  stereo["regions"] = Json::array({region("c4.wav", 60, 0, 127)});
  again = post("export-kmp", stereo);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Json::parse(again.body)["detail"]["path"], (out_ / "Piano_R.kmp").string());
  stereo["overwrite"] = true;
  const Json written = post_ok("export-kmp", stereo);
  EXPECT_EQ(written["kmp_files"], Json::array({(out_ / "Piano_L.kmp").string(), (out_ / "Piano_R.kmp").string()}));
  EXPECT_NE(slurp(out_ / "Piano_R.kmp"), "earlier export");
}

TEST_F(SamplerExportRoutes, KontaktV3CarriesTheEnvelopesIntoAnInstrumentOurReaderGivesBack) {
  const Json envelopes =
      Json::array({Json{{"ampeg_attack", "0.25"}, {"ampeg_release", 1.5}}, Json::object(), Json{{"ampeg_attack", 40}}});
  const Json answer = post_ok("export-kontakt-v3", Json{{"project_name", nullptr},
                                                        {"output_dir", out_.string()},
                                                        {"regions", instrument()},
                                                        {"envelopes", envelopes}});
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"path", "samples_dir", "regions_exported", "warnings"}));
  const fs::path nki = out_ / "Quillmere_Export.nki";
  EXPECT_EQ(answer["path"], nki.string());
  EXPECT_EQ(answer["regions_exported"], 3);
  ASSERT_TRUE(answer["samples_dir"].is_string());
  EXPECT_TRUE(fs::is_directory(answer["samples_dir"].get<std::string>()));

  const std::string bytes = slurp(nki);
  ASSERT_GE(bytes.size(), 42u);
  EXPECT_EQ(le(bytes, 32, 2), 3u);  // zone count

  const std::optional<Json> back = formats::kontakt::read_nki(nki.string());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ((*back)["regions"].size(), 3u) << back->dump();
  EXPECT_EQ(key_map((*back)["regions"]), key_map(instrument()));
  for (const Json& r : (*back)["regions"]) {
    const std::string path = r.value("absolute_path", "");
    EXPECT_TRUE(fs::is_regular_file(path)) << r.dump();
  }
  // The envelopes reached the groups: attack 0.25 s with release 1.5 s, and
  // 40 s held to the format's 15 s.
  const std::string xml = inflated(bytes.substr(bytes.size() - le(bytes, 4, 4)));
  EXPECT_NE(xml.find("<V name=\"attack\" value=\"250\""), std::string::npos);
  EXPECT_NE(xml.find("<V name=\"release\" value=\"1500\""), std::string::npos);
  EXPECT_NE(xml.find("<V name=\"attack\" value=\"15000\""), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SamplerExportRoutes, NordProjectComesBackThroughOurReader) {
  Json regions = instrument();
  // Found through filePath: its sample name alone is no file.
  regions[0].erase("absolute_path");
  regions[0]["sample"] = "renamed.wav";
  regions[0]["filePath"] = (src_ / "a3.wav").string();
  Json lost = region("lost.wav", 92, 90, 95);
  lost["absolute_path"] = "/nowhere/lost.wav";
  regions.push_back(lost);
  const Json answer =
      post_ok("export-nsmpproj", Json{{"project_name", " :: "}, {"output_dir", out_.string()}, {"regions", regions}});
  const fs::path project = out_ / "Quillmere_Export.nsmpproj";
  EXPECT_EQ(answer["project_path"], project.string()) << answer.dump();
  EXPECT_EQ(answer["format"], "nsmpproj");
  EXPECT_EQ(answer["zones_written"], 3);
  EXPECT_FALSE(answer.contains("dropped_regions"));
  for (const Json& w : answer["warnings"]) EXPECT_EQ(w.get<std::string>().find("left out"), std::string::npos);
  EXPECT_NE(slurp(project).find("m_createdByProdName"), std::string::npos);

  const Json back = formats::nord::read_nsmpproj(project.string());
  ASSERT_EQ(back["regions"].size(), 3u) << back.dump();
  std::vector<int> roots;
  for (const Json& r : back["regions"]) {
    roots.push_back(r["pitch_keycenter"].get<int>());
    EXPECT_TRUE(fs::is_regular_file(r.value("absolute_path", ""))) << r.dump();
  }
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<int>{57, 60, 76}));

  // An existing project of ours is no reason to refuse: it is replaced.
  post_ok("export-nsmpproj", Json{{"project_name", nullptr}, {"output_dir", out_.string()}, {"regions", regions}});
  EXPECT_TRUE(leftovers().empty());
}

// A ping-pong and a reverse loop beside a forward one: GIG stores each kind
// (gigdump reads them back); a format that loops forward only writes them
// forward, or leaves them out, and its answer names each.
TEST_F(SamplerExportRoutes, LoopKindsAreWrittenWhereTheFormatHoldsThemAndNamedWhereNot) {
  Json regions = Json::array();
  const struct {
    const char* name;
    int root;
    const char* mode;
  } loops[] = {{"a3.wav", 57, "loop_forward"}, {"e5.wav", 76, "loop_bidi"}, {"c4.wav", 60, "loop_back"}};
  for (std::size_t i = 0; i < 3; ++i) {
    Json r = region(loops[i].name, loops[i].root, static_cast<int>(20 * i), static_cast<int>(20 * i + 19));
    r["loop_mode"] = loops[i].mode;
    r["loop_start"] = 4000;
    r["loop_end"] = 40000;
    regions.push_back(r);
  }
  const struct {
    const char* route;
    const char* zone_words;  // null: the format holds every kind
    bool left_out;
  } routes[] = {{"export-gig", nullptr, false},
                {"export-exs24", "an EXS24 zone", false},
                {"export-kmp", "a KMP multisample", false},
                {"export-kontakt-v3", "a Kontakt v3 zone", false},
                {"export-ppf", "a PPF wave", false},
                {"export-medeli-voi", "a Medeli voice zone", false},
                {"export-txprog", "a TX16Wx wave", true}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    const fs::path folder = out_ / r.route;
    const Json answer =
        post_ok(r.route, Json{{"project_name", "Loops"}, {"output_dir", folder.string()}, {"regions", regions}});
    std::vector<std::string> named;
    for (const Json& w : answer.value("warnings", Json::array()))
      if (w.get<std::string>().find("loops forward only") != std::string::npos) named.push_back(w);
    if (r.zone_words == nullptr) {
      EXPECT_TRUE(named.empty()) << answer.dump();
      continue;
    }
    const std::string tail = r.left_out ? "was not exported; it plays as a one-shot." : "plays forward.";
    EXPECT_EQ(named,
              (std::vector<std::string>{
                  "e5.wav: " + std::string(r.zone_words) + " loops forward only, so its 'loop_bidi' loop " + tail,
                  "c4.wav: " + std::string(r.zone_words) + " loops forward only, so its 'loop_back' loop " + tail}));
  }
  int status = -1;
  const std::string dump = capture("gigdump " + q(out_ / "export-gig" / "Loops.gig"), &status);
  ASSERT_EQ(status, 0) << dump;
  for (const char* line : {"\"a3\", Group 1, 44100Hz, 1 Channels, 1 Loops (Type: normal)",
                           "\"e5\", Group 1, 44100Hz, 1 Channels, 1 Loops (Type: pingpong)",
                           "\"c4\", Group 1, 44100Hz, 2 Channels, 1 Loops (Type: reverse)"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
}

// A DAW's float render above full scale at 96 kHz: what each writer does to
// it (clipped into integer words, lowered, resampled) is named with the
// wave in its answer.
TEST_F(SamplerExportRoutes, WritersNameWhatTheyChangeInTheAudio) {
  namespace b = qm::test::bytes;
  const std::vector<float> hot = b::float_overs(9600, 1.5f);
  std::int64_t overs = 0;
  for (const float v : hot) overs += std::fabs(v) > 1.0f ? 1 : 0;
  b::spit(src_ / "hot.wav", b::riff(b::fmt_chunk(96000, 1, 32, true) + b::data_float(hot)));
  Json hot_region = region("hot.wav", 60, 0, 127);
  const struct {
    const char* route;
    std::vector<std::string> said;
  } routes[] = {
      {"export-gig", {std::to_string(overs) + " sample(s) of 1 wave(s) above full scale clipped at 24 bits"}},
      {"export-kmp",
       {"KSF holds 16-bit samples: 1 sample(s) were written at 16 bits: hot.wav (FLOAT).",
        "Samples above full scale were clipped at 16 bits (hot.wav: " + std::to_string(overs) + ")."}},
      {"export-medeli-voi", {"1 sample(s) above full scale were lowered to it (-3.5"}},
      {"export-txprog",
       {"hot_Sustain_C4_v-127.wav: source peaked at ", "hot_Sustain_C4_v-127.wav: resampled 96000Hz -> 48000Hz"}},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    const Json answer = post_ok(r.route, Json{{"project_name", "Hot"},
                                              {"output_dir", (out_ / r.route).string()},
                                              {"regions", Json::array({hot_region})}});
    const Json warnings = answer.value("warnings", Json::array());
    // Each line said, or begun (a level's figure is the writer's to measure).
    for (const std::string& line : r.said)
      EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                             [&](const Json& w) { return w.get<std::string>().rfind(line, 0) == 0; }),
                warnings.end())
          << line << "\n"
          << warnings.dump();
  }
}

// What a writer leaves out is said one line a kind, with its count: an
// instrument of many regions, each with the same losses (a choke group, a
// pan, a ping-pong loop, round-robin takes, a key switch, key tracking, a
// float source above full scale at 96 kHz), gets as many lines as one of
// two, and no line twice.
TEST_F(SamplerExportRoutes, EveryRouteSaysEachKindOfLossOnceWithItsCount) {
  namespace b = qm::test::bytes;
  const auto instrument_of = [&](int keys) {
    Json regions = Json::array();
    for (int k = 0; k < keys; ++k) {
      const std::string name = "many" + std::to_string(k) + ".wav";
      if (!fs::exists(src_ / name))
        b::spit(src_ / name, b::riff(b::fmt_chunk(96000, 1, 32, true) + b::data_float(b::float_overs(9600, 1.5f))));
      for (int take = 1; take <= 2; ++take) {
        Json r = region(name, 40 + 2 * k, 40 + 2 * k, 41 + 2 * k);
        r["chokeGroup"] = 1;
        r["pan"] = -20;
        r["loop_mode"] = "loop_bidi";
        r["loop_start"] = 100;
        r["loop_end"] = 9000;
        r["roundRobinIndex"] = take;
        r["seq_length"] = 2;
        r["sw_lokey"] = 24;
        r["sw_hikey"] = 25;
        r["sw_last"] = 24;
        r["pitch_keytrack"] = 50;
        regions.push_back(std::move(r));
      }
    }
    return regions;
  };
  for (const char* route : {"export-gig", "export-exs24", "export-kmp", "export-kontakt-v3", "export-nsmpproj",
                            "export-medeli-voi", "export-txprog"}) {
    SCOPED_TRACE(route);
    std::size_t lines[2] = {0, 0};
    for (int n = 0; n < 2; ++n) {
      const int keys = n == 0 ? 2 : 12;
      const Json answer = post_ok(route, Json{{"project_name", "Many" + std::to_string(keys)},
                                              {"output_dir", (out_ / route / std::to_string(keys)).string()},
                                              {"regions", instrument_of(keys)}});
      const Json warnings = answer.value("warnings", Json::array());
      std::set<std::string> distinct;
      for (const Json& w : warnings) {
        EXPECT_TRUE(distinct.insert(w.dump()).second) << "said twice: " << w.dump();
        // A line names a few items and counts the rest.
        EXPECT_LT(w.dump().size(), 400u) << w.dump();
      }
      lines[n] = warnings.size();
      if (n == 1) {
        EXPECT_EQ(lines[1], lines[0]) << warnings.dump(1);
      }
    }
  }
}

// A Medeli voice ends a looped wave at its loop: the frames the sample holds
// past the loop end are left out, and the answer says how many.
TEST_F(SamplerExportRoutes, TheMedeliVoiceNamesTheAudioPastALoopItLeavesOut) {
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 " + q(src_ / "held.wav") + " synth 1 sine 440"), 0);
  Json looped = region("held.wav", 69, 0, 127);
  looped["loop_mode"] = "loop_continuous";
  looped["loop_start"] = 1000;
  looped["loop_end"] = 20000;
  const Json answer = post_ok("export-medeli-voi", Json{{"project_name", "Held"},
                                                        {"output_dir", (out_ / "voi").string()},
                                                        {"regions", Json::array({looped})}});
  const Json warnings = answer.value("warnings", Json::array());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      Json("1 looped sample(s) end at their loop end: 24100 frame(s) after the loop ends are not in "
                           "the voice.")),
            warnings.end())
      << warnings.dump();
}

TEST_F(SamplerExportRoutes, EveryRouteRefusesAMissingFolderASourceOutsideTheRootsAndAnEmptyExport) {
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 " + q(root_ / "outside" / "x.wav") + " synth 0.2 sine 440"), 0);
  const struct {
    std::string route, word, file;
  } routes[] = {{"export-exs24", "EXS24", "P.exs"},
                {"export-gig", "GIG", "P.gig"},
                {"export-kmp", "KMP", "P.kmp"},
                {"export-kontakt-v3", "Kontakt v3", "P.nki"},
                {"export-nsmpproj", ".nsmpproj", "P.nsmpproj"}};
  Json outside = region("a3.wav", 60, 0, 127);
  outside["absolute_path"] = (root_ / "outside" / "x.wav").string();
  for (const auto& r : routes) {
    auto answer = post(r.route, Json{{"project_name", "P"}, {"output_dir", "   "}, {"regions", instrument()}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, qm::to_json_text(Json{{"detail", "No output folder chosen for the " + r.word + " export."}},
                                            qm::JsonStyle::Http));

    answer = post(r.route, Json{{"project_name", "P"},
                                {"output_dir", out_.string()},
                                {"regions", Json::array({region("a3.wav", 57, 0, 59), outside})}});
    EXPECT_EQ(answer.status, 400) << r.route;
    EXPECT_EQ(Json::parse(answer.body)["detail"], "Path is outside allowed directories.") << r.route;
    EXPECT_FALSE(fs::exists(out_ / r.file)) << r.route;

    answer = post(r.route, Json{{"project_name", "P"}, {"output_dir", out_.string()}, {"regions", Json::array()}});
    EXPECT_EQ(answer.status, 422) << r.route;
    EXPECT_EQ(answer.body, R"({"detail":"No region has a resolved audio file, so there is nothing to export."})");
  }
  EXPECT_TRUE(leftovers().empty());
  auto progress = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
  EXPECT_EQ(Json::parse(progress.body)["active"], false);
}

TEST_F(SamplerExportRoutes, CancelStopsEveryRouteAndLeavesNoTemporaryFolder) {
  const Json regions = many_looped_regions();
  const struct {
    std::string route, word;
  } routes[] = {{"export-gig", "GIG"},
                {"export-exs24", "EXS24"},
                {"export-kmp", "KMP"},
                {"export-kontakt-v3", "Kontakt v3"},
                {"export-nsmpproj", ".nsmpproj"}};
  for (const auto& r : routes) {
    qm::testing::ClientResponse answer;
    ASSERT_TRUE(post_and_cancel(r.route, Json{{"output_dir", out_.string()}, {"regions", regions}}, answer))
        << r.route << " ended before it could be cancelled";
    EXPECT_EQ(answer.status, 409) << r.route;
    EXPECT_EQ(answer.body, R"({"detail":"Export cancelled."})") << r.route;
    EXPECT_TRUE(leftovers().empty()) << r.route;
    EXPECT_TRUE(!fs::exists(out_) || fs::is_empty(out_)) << r.route << " left files in the export folder";
    EXPECT_FALSE(progress_active());
  }
}

// Every name below `folder`, relative to it.
std::set<std::string> names_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), folder).string());
  return out;
}

// The files below `folder` a user sees (no part of the path hidden), with
// their sizes; a folder counts with size 0.
std::map<std::string, std::uintmax_t> visible_set(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), folder);
    if (std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part.string().rfind('.', 0) == 0; }))
      continue;
    std::error_code size_ec;
    const std::uintmax_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    out[rel.string()] = size_ec ? 0 : size;
  }
  return out;
}

// The bytes of every file below `folder`, hidden ones included.
std::uintmax_t bytes_below(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const std::uintmax_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// The writers of a set (an instrument file with its sample folders, a kit
// bundle, a kit pack), each with its request for a named set in a folder.
struct SetWriter {
  std::string route;
  std::function<Json(const std::string& name, const fs::path& folder)> body;
  // Tells apart two rows of one route and format.
  std::string kind = {};
  std::string label() const {
    return route + "-" + (kind.empty() ? body("Label", fs::path("/")).value("format", std::string("set")) : kind);
  }
};

// The regions as a bank of two presets that play the same samples, as a
// bank read back whole gives them.
Json bank_of_two_presets(const Json& regions) {
  Json bank = Json::array();
  for (int preset = 0; preset < 2; ++preset) {
    for (const Json& region : regions) {
      Json r = region;
      r.update(Json{{"sf2PresetIndex", preset},
                    {"sf2PresetBank", 0},
                    {"sf2PresetProgram", preset},
                    {"sf2PresetName", "Preset " + std::to_string(preset)}});
      bank.push_back(std::move(r));
    }
  }
  return bank;
}

std::vector<SetWriter> set_writers(const Json& regions, const Json& drums) {
  auto instrument = [regions](const std::string& name, const fs::path& folder) {
    return Json{{"project_name", name}, {"output_dir", folder.string()}, {"regions", regions}};
  };
  auto kit = [drums](const std::string& name, const fs::path& folder) {
    return Json{{"project_name", name}, {"output_dir", folder.string()}, {"layers", drums}};
  };
  auto with = [instrument](Json extra) {
    return [instrument, extra](const std::string& name, const fs::path& folder) {
      Json body = instrument(name, folder);
      body.update(extra);
      return body;
    };
  };
  const Json bank = bank_of_two_presets(regions);
  auto bank_files = [bank](const std::string& name, const fs::path& folder) {
    return Json{{"project_name", name}, {"output_dir", folder.string()}, {"regions", bank}};
  };
  return {{"export-kmp", instrument},
          {"export-kontakt-v3", instrument},
          // A file per preset, both naming one samples folder.
          {"export-kontakt-v3", bank_files, "bank"},
          {"export-exs24", instrument},
          {"export", with(Json{{"format", "sfz"}, {"bit_depth", "24"}})},
          {"export", with(Json{{"format", "wav_folder"}, {"bit_depth", "24"}})},
          {"export-sfz-drumkit", with(Json{{"strict", false}})},
          {"export-ppf-drumkit", kit},
          {"export-medeli-kit", kit},
          {"export-txperf-drumkit", [drums](const std::string& name, const fs::path& folder) {
             return Json{{"kit_name", name}, {"output_dir", folder.string()}, {"layers", drums}};
           }}};
}

// One drum layer per key, on the stereo samples many_looped_regions() made.
Json drum_layers(const Json& regions, std::size_t count) {
  Json layers = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const Json& source = regions.at(i);
    const int key = 20 + static_cast<int>(i);
    layers.push_back(Json{{"name", "Drum " + std::to_string(i)},
                          {"regions", Json::array({Json{{"absolute_path", source["absolute_path"]},
                                                        {"sample", source["sample"]},
                                                        {"lokey", key},
                                                        {"hikey", key},
                                                        {"pitch_keycenter", key},
                                                        {"lovel", 1},
                                                        {"hivel", 127}}})}});
  }
  return layers;
}

// Every set writer killed while it writes: nothing of a set is left under
// the names a user sees, or the whole set is (killed once it was
// published); the next start or export sweeps what the killed one staged,
// and the retry answers 200 with the names and sizes a clean run gives.
TEST_F(SamplerExportRoutes, AKilledSetExportLeavesNoHalfSetAndItsRetryMatchesACleanRun) {
  Json regions = many_looped_regions();
  regions.erase(regions.begin() + 128, regions.end());
  for (const SetWriter& writer : set_writers(regions, drum_layers(regions, 100))) {
    const std::string& route = writer.route;
    const std::string label = writer.label();
    const fs::path folder = out_ / label;
    const fs::path clean = out_ / (label + "-clean");
    // The drum kit exports only into a folder that is there.
    if (route == "export-sfz-drumkit") {
      fs::create_directories(folder);
      fs::create_directories(clean);
    }
    post_ok(route, writer.body("Kill", clean));
    const std::map<std::string, std::uintmax_t> whole = visible_set(clean);
    const std::uintmax_t total = bytes_below(clean);
    ASSERT_FALSE(whole.empty()) << label;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(label + " round " + std::to_string(round));
      // Later rounds fall later in the write: more of the set written. A
      // set that shares its samples is written in few steps: one that ended
      // within a step, before its kill, is written again in shorter ones.
      bool caught = false;
      for (auto step = std::chrono::microseconds(1000); !caught && step >= std::chrono::microseconds(50); step /= 4) {
        caught = post_and_kill(
            route, writer.body("Kill", folder), [&] { return bytes_below(folder) > total * (round + 1) / 4; }, step);
        if (caught) break;
        restart();
        fs::remove_all(folder);
        if (route == "export-sfz-drumkit") fs::create_directories(folder);
      }
      ASSERT_TRUE(caught) << "the export ended before it could be killed";
      const std::map<std::string, std::uintmax_t> left = visible_set(folder);
      EXPECT_TRUE(left.empty() || left == whole)
          << "a half set under its final names: " << left.size() << " of " << whole.size() << " files";
      restart();
    }
    post_ok(route, writer.body("Kill", folder));
    EXPECT_EQ(names_below(folder), names_below(clean)) << label;
    EXPECT_EQ(visible_set(folder), whole) << label;
  }
}

// The same writers on a file system that fills up before the set is
// written: the export is answered 507, nothing of the set is left, and once
// there is room again the same request answers 200.
TEST_F(SamplerExportRoutes, AFullDiskLeavesNoHalfSetAndTheRetryAnswers) {
  const fs::path full = allowed_ / "full";
  fs::create_directories(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=3m") != 0)
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{full};
  Json regions = many_looped_regions();
  regions.erase(regions.begin() + 128, regions.end());
  const std::vector<SetWriter> writers = set_writers(regions, drum_layers(regions, 100));
  // The SFZ project export is there twice (as a package and as a samples
  // folder), each with a folder of its own; the drum kit exports only into
  // a folder that is there.
  const auto folder_of = [&](const SetWriter& writer) {
    const fs::path folder = full / writer.label();
    if (writer.route == "export-sfz-drumkit") fs::create_directories(folder);
    return folder;
  };
  for (const SetWriter& writer : writers) {
    SCOPED_TRACE(writer.label());
    const fs::path folder = folder_of(writer);
    const auto answer = post(writer.route, writer.body("Full", folder));
    // Said as a full disk, with the system's reason, so the user knows to
    // free room rather than to report a fault.
    EXPECT_EQ(answer.status, 507) << answer.body;
    EXPECT_NE(answer.body.find("No space left on device"), std::string::npos) << answer.body;
    EXPECT_EQ(names_below(folder), std::set<std::string>{}) << answer.body;
  }
  ::umount2(full.c_str(), MNT_DETACH);
  unmount.at.clear();
  for (const SetWriter& writer : writers) post_ok(writer.route, writer.body("Full", folder_of(writer)));
}

// A Kontakt v3 bank writes its presets' files beside one samples folder
// named after the export: one that stands there already (another export's)
// is refused with 409 before anything is written, unless asked to
// overwrite, and every file of the bank then plays from it.
TEST_F(SamplerExportRoutes, AKontaktV3BankSharesOneSamplesFolderAndRefusesOneThatStands) {
  // Without its crossfade, which each preset would bake into a file of its own.
  Json regions = instrument();
  for (Json& r : regions) r.erase("loop_crossfade_ms");
  const Json bank = bank_of_two_presets(regions);
  const fs::path folder = out_ / "bank";
  const fs::path samples = folder / "Bank Samples";
  fs::create_directories(samples);
  std::ofstream(samples / "old.wav") << "another export's";
  const Json body{{"project_name", "Bank"}, {"output_dir", folder.string()}, {"regions", bank}};
  const auto refused = post("export-kontakt-v3", body);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(names_below(folder), (std::set<std::string>{"Bank Samples", "Bank Samples/old.wav"}));

  Json overwrite = body;
  overwrite["overwrite"] = true;
  const Json answer = post_ok("export-kontakt-v3", overwrite);
  EXPECT_EQ(answer["samples_dir"], samples.string());
  EXPECT_EQ(answer["instrument_count"], 2);
  std::size_t zones = 0;
  for (const Json& path : answer["paths"]) {
    const std::optional<Json> back = formats::kontakt::read_nki(path.get<std::string>());
    ASSERT_TRUE(back.has_value()) << path;
    EXPECT_EQ(key_map((*back)["regions"]), key_map(regions)) << path;
    for (const Json& r : (*back)["regions"]) {
      EXPECT_EQ(fs::path(r.value("absolute_path", "")).parent_path(), samples) << r.dump();
      ++zones;
    }
  }
  EXPECT_EQ(zones, bank.size());
  // Each sample of the two presets once, beside what stood there.
  std::size_t wavs = 0;
  for (const auto& entry : fs::directory_iterator(samples)) wavs += entry.path().extension() == ".wav";
  EXPECT_EQ(wavs, regions.size() + 1);
  EXPECT_EQ(slurp(samples / "old.wav"), "another export's");
}

}  // namespace
}  // namespace qm::api
