// The TX16Wx drum-kit bundle on disk: 16-bit copies of sox-made sources,
// the refusals before the first write, the folder's own files, rollback
// after failures, debris of killed exports and the bundle read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "formats/tx16wx/txperf_export.hpp"
#include "model/kit_drums.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// Reads the whole file as interleaved samples. libsndfile scales integer data to the full width of
// int, so one 16-bit step is 65536 here, which is why the tests below divide by or multiply with
// that number. A file that cannot be opened gives an empty vector.
std::vector<int> pcm(const fs::path& p, int* channels = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  // A frame holds one value for each channel, so a stereo file of 4000 frames needs 8000 values.
  std::vector<int> out(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_int(f, out.data(), info.frames);
  sf_close(f);
  if (channels != nullptr) *channels = info.channels;
  return out;
}

std::string subtype_of(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return "?";
  sf_close(f);
  // The mask leaves the sample encoding and drops the container bits, so a plain and an extensible
  // WAV compare alike.
  return (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? "PCM_16" : "other";
}

// Every file below `root` (relative path -> bytes).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A root that does not exist gives an empty map, so a snapshot can be taken before the first
  // export.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders are recorded as well, so an empty folder that was left behind or removed shows up
    // when two snapshots are compared.
    out[rel] = e.is_directory() ? std::string("<dir>") : scratch::slurp(e.path());
  }
  return out;
}

// Looks for the temporaries of unfinished writes anywhere below `root`, including those whose
// names begin with a dot.
bool has_part(const fs::path& root) {
  for (const auto& [rel, bytes] : tree(root))
    if (rel.find(".part") != std::string::npos) return true;
  return false;
}

// The least a region needs, a note and a file. `extra` is applied last and can replace either of
// them.
Json region(int note, const fs::path& source, Json extra = Json::object()) {
  Json r = {{"lokey", note}, {"absolute_path", source.string()}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Sends regions through the real model builder without a layer around them, so the tests get the
// same model shape the exporter is given elsewhere. The icons are keyed by the note number as
// text.
Json kit_model(const std::string& name, Json regions, Json icons = Json::object()) {
  return build_txperf_drum_model({{"kitName", name}, {"keyIcons", std::move(icons)}, {"regions", std::move(regions)}});
}

class TxperfExport : public ::testing::Test {
 protected:
  ScratchDir dir{"txperf-export"};
  // Just a path: the fixture does not create the folder. That lets the refusal tests prove that
  // nothing was written by checking that it does not exist.
  fs::path out() const { return dir / "out"; }
  fs::path src(const std::string& name) const { return dir / "src" / name; }
  // Sources go into a folder beside `out()`, so snapshots of the output hold nothing but what the
  // export wrote.
  fs::path tone(const std::string& name, const std::string& options = "-b 16 -c 1", int rate = 44100,
                int frames = 4000) {
    fs::create_directories(dir / "src");
    scratch::make_tone(src(name), frames, options, rate);
    return src(name);
  }
  // A plain kit of `n` keys on 16-bit mono sources.
  Json plain_kit(int n, const std::string& name = "Kit") {
    Json regions = Json::array();
    Json icons = Json::object();
    // Every key gets its own file but the same region name and icon. The sample names would
    // therefore collide, and the exporter has to tell them apart by note.
    for (int i = 0; i < n; ++i) {
      regions.push_back(region(36 + i, tone("p" + std::to_string(i) + ".wav"), {{"regionName", "Kick"}}));
      icons[std::to_string(36 + i)] = "kick";
    }
    return kit_model(name, regions, icons);
  }
};

TEST_F(TxperfExport, CopiesAWhole16BitSourceByteForByte) {
  const fs::path s = tone("a.wav");
  ::chmod(s.c_str(), 0640);
  // Sets access and modification time to a fixed moment long past, so a copy that merely got the
  // current time cannot pass by chance.
  const timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, s.c_str(), old_times, 0);
  // Three ways to ask for the whole file: no trim, an end far beyond the 4000 frames, and a trim
  // with both bounds null. All of them must take the plain copy.
  for (const Json& trim : {Json(nullptr), Json::array({0, 999999}), Json::array({nullptr, nullptr})}) {
    const fs::path d = dir / "a_copy.wav";
    // A null report means that nothing was converted. This holds even though cut fades are
    // requested, because a whole file has no cut edges.
    EXPECT_TRUE(copy_drum_sample(s.string(), d.string(), trim, true, {2, 2}).is_null()) << trim.dump();
    EXPECT_EQ(scratch::slurp(d), scratch::slurp(s));
    struct stat st {};
    ::stat(d.c_str(), &st);
    // The permission bits and, on the next line, the modification time come from the source, not
    // from the moment of copying.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  }
  // For a plain copy onto itself the error is an OSError; the converting path further down raises
  // a ValueError for the same mistake.
  EXPECT_THROW(copy_drum_sample(s.string(), s.string(), nullptr, nullptr, {0, 0}), OSError);
  EXPECT_EQ(scratch::slurp(s).size(), fs::file_size(s));
  EXPECT_FALSE(has_part(dir.path()));
}

TEST_F(TxperfExport, ConvertsSpansAndDeepSources) {
  const fs::path deep = tone("deep.wav", "-b 24 -c 2 -t wavpcm", 48000);
  const fs::path d = dir / "deep16.wav";
  // The file is used whole, but its 24 bits have to be reduced, so this takes the converting path
  // and returns a report.
  const Json report = copy_drum_sample(deep.string(), d.string(), nullptr, true, {2, 2});
  ASSERT_TRUE(report.is_object());
  // 24-bit values fall between the 16-bit steps, so the reduction is dithered and the report says
  // the data was not on the grid.
  EXPECT_FALSE(report["dither"].is_null());
  EXPECT_EQ(report["on_grid"], false);
  EXPECT_EQ(subtype_of(d), "PCM_16");
  int channels = 0;
  const std::vector<int> whole = pcm(d, &channels);
  const std::vector<int> orig = pcm(deep);
  EXPECT_EQ(channels, 2);
  ASSERT_EQ(whole.size(), orig.size());
  // Whole-file spans are never faded: the first frames keep the tone's level.
  EXPECT_NEAR(whole[20] / 65536.0, orig[20] / 65536.0, 8.0);  // within the shaped dither's noise

  // A 16-bit span without cut fades: the grid holds, no dither.
  const fs::path s16 = tone("s16.wav", "-b 16 -c 1", 44100, 4000);
  const fs::path cut = dir / "cut.wav";
  // The span is given in frames with the end left out: 1000 to 3000 gives 2000 frames. Without
  // fades each value is already a 16-bit value, so nothing needs dither.
  const Json exact = copy_drum_sample(s16.string(), cut.string(), Json::array({1000, 3000}), false, {0, 0});
  EXPECT_TRUE(exact["dither"].is_null());
  EXPECT_EQ(exact["on_grid"], true);
  const std::vector<int> all = pcm(s16);
  // The source is mono, so frame numbers can be used directly as positions in the vector.
  EXPECT_EQ(pcm(cut), std::vector<int>(all.begin() + 1000, all.begin() + 3000));
  // With cut fades: the cut edges start and end at silence.
  const Json faded = copy_drum_sample(s16.string(), cut.string(), Json::array({1000, 3000}), true, {0, 0});
  // The fade scales the samples near the edges to values between the 16-bit steps, which is enough
  // to leave the grid although the source is 16-bit.
  EXPECT_EQ(faded["on_grid"], false);
  const std::vector<int> f = pcm(cut);
  // The next lines read the first, last and middle values, so the length has to be right before
  // they run.
  ASSERT_EQ(f.size(), 2000u);
  EXPECT_LE(std::abs(f.front()), 16 * 65536);  // silence, give or take the shaped dither
  EXPECT_LE(std::abs(f.back()), 16 * 65536);
  // Guards the test itself: if the tone happened to cross zero at these frames, the quiet edges
  // above would prove nothing.
  EXPECT_GT(std::abs(all[999]), 1000 * 65536);  // where the cut edges fall the tone is loud
  EXPECT_GT(std::abs(all[3000]), 1000 * 65536);
  // Inside the span the tone is untouched but for the noise-shaped dither,
  // whose peaks reach past 8 steps for some sources.
  EXPECT_NEAR(f[1000] / 65536.0, all[2000] / 65536.0, 32.0);
  // An end at or before the start runs to the end of the file.
  copy_drum_sample(s16.string(), cut.string(), Json::array({3500, 100}), false, {0, 0});
  // Start 3500 with end 100 keeps the start and drops the end: 4000 - 3500 = 500 frames.
  EXPECT_EQ(pcm(cut).size(), 500u);
  EXPECT_THROW(copy_drum_sample(deep.string(), deep.string(), nullptr, nullptr, {0, 0}), ValueError);
  try {
    // A span of a 16-bit file is a conversion too, so it meets the same refusal as the 24-bit
    // source above, and not the OSError of a plain copy.
    copy_drum_sample(s16.string(), s16.string(), Json::array({10, 20}), nullptr, {0, 0});
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "refusing to write the 16-bit copy over its own source: " + s16.string());
  }
  EXPECT_FALSE(has_part(dir.path()));
}

TEST_F(TxperfExport, AFailedWriteLeavesTheDestinationAndNoPart) {
  const fs::path deep = tone("deep.wav", "-b 24 -c 1 -t wavpcm", 48000);
  const fs::path blocked = dir / "blocked.wav";
  // A folder with content stands where the finished file should go. A file cannot replace it, so
  // the write has to fail at the destination.
  fs::create_directories(blocked / "inside");
  EXPECT_ANY_THROW(copy_drum_sample(deep.string(), blocked.string(), nullptr, nullptr, {0, 0}));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The temporary must be cleared on the failing path as well, or each failed attempt would leave
  // one beside the target.
  EXPECT_FALSE(has_part(dir.path()));
}

TEST(TxperfDitherSummary, Lines) {
  // Just the two report fields that shape the summary: the dither name, or null for none, and the
  // number of clipped values.
  const auto r = [](Json dither, int clipped) { return Json{{"dither", std::move(dither)}, {"clipped", clipped}}; };
  // No conversions means no line at all, not a line with zero counts.
  EXPECT_FALSE(dither_summary(Json::array()));
  // Five reports: sA3 three times and tpdf once make the 4 dithered samples, the null one is
  // counted apart, and the clipped values add up to 1 + 3 = 4.
  EXPECT_EQ(*dither_summary(Json::array({r("sA3", 1), r("tpdf", 0), r("sA3", 3), r(nullptr, 0), r("sA3", 0)})),
            "4 sample(s) reduced to 16-bit with dither (sA3 x3, tpdf x1); 1 sample(s) converted to 16-bit without "
            "dither (already on the 16-bit grid); 4 sample value(s) clipped at full scale.");
  // A report without any fields counts as converted without dither and with nothing clipped. With
  // no clipping the last part of the line is left out.
  EXPECT_EQ(*dither_summary(Json::array({r(nullptr, 0), Json::object()})),
            "2 sample(s) converted to 16-bit without dither (already on the 16-bit grid).");
  // tpdf comes first in the input but second in the text, so the names are not listed in order of
  // appearance.
  EXPECT_EQ(*dither_summary(Json::array({r("tpdf", 0), r("sA3", 0)})),
            "2 sample(s) reduced to 16-bit with dither (sA3 x1, tpdf x1).");
}

TEST_F(TxperfExport, WhatCountsAsInsideAndWhatClashes) {
  // Kit2 begins with the same letters as Kit. Its file must not count as inside, which a bare
  // comparison of path beginnings would get wrong.
  const fs::path kit = dir / "Kit";
  fs::create_directories(kit / "Samples");
  fs::create_directories(dir / "Kit2");
  const fs::path inside = kit / "Samples" / "a.wav";
  const fs::path sibling = dir / "Kit2" / "b.wav";
  const fs::path elsewhere = tone("c.wav");
  scratch::spit(inside, "x");
  scratch::spit(sibling, "y");
  // A path through this link leads into the bundle although its text does not.
  fs::create_directory_symlink(kit / "Samples", dir / "link");
  // Gives a file outside the bundle a second name inside it. Writing to T.wav would then touch the
  // source, so the source has to count as inside.
  fs::create_hard_link(elsewhere, kit / "Samples" / "T.wav");
  // The last argument lists the files about to be written. A source or a target that does not
  // exist is passed over without an error.
  const std::vector<std::string> got = sources_inside_bundle(
      {inside.string(), sibling.string(), (dir / "link" / "a.wav").string(), elsewhere.string(),
       (dir / "missing.wav").string()},
      kit.string(), {(kit / "Samples" / "T.wav").string(), (kit / "Samples" / "none.wav").string()});
  // The results keep the spelling and the order of the input, so the path through the link is
  // returned as it was given.
  EXPECT_EQ(got, (std::vector<std::string>{inside.string(), (dir / "link" / "a.wav").string(), elsewhere.string()}));

  // Plan entries over files already in the bundle folder.
  const fs::path own = tone("own.wav", "-b 16 -c 1", 44100, 1000);
  const fs::path bundle = dir / "B";
  fs::create_directories(bundle / "Samples");
  // The target own.wav is already the very file the plan would read, which is harmless for a whole
  // copy but not for a cut of it.
  fs::create_hard_link(own, bundle / "Samples" / "own.wav");
  const fs::path linked = tone("linked.wav");
  fs::create_hard_link(linked, bundle / "Samples" / "other.wav");
  // Plan entries are pairs of what to read and where to put it. The sources x, y and z are not
  // created; they matter here just as paths that differ from the files in the bundle.
  const std::vector<std::pair<PlanKey, std::string>> plan = {
      {PlanKey{own.string(), false, std::nullopt, std::nullopt}, "Samples/own.wav"},
      {PlanKey{own.string(), true, 0, 1000}, "Samples/own.wav"},
      {PlanKey{own.string(), true, 10, 500}, "Samples/own.wav"},
      {PlanKey{src("x.wav").string(), false, std::nullopt, std::nullopt}, "Samples/other.wav"},
      {PlanKey{src("y.wav").string(), false, std::nullopt, std::nullopt}, "Samples/other.wav"},
      {PlanKey{src("z.wav").string(), false, std::nullopt, std::nullopt}, "Samples/new.wav"},
  };
  // The names come sorted and once each, although two entries aim at other.wav. new.wav is not in
  // the bundle yet, so it has nothing to clash with.
  EXPECT_EQ(targets_over_linked_sources(plan, bundle.string(), {linked.string(), (dir / "gone.wav").string()}),
            (std::vector<std::string>{"other.wav", "own.wav"}));
  // A bundle folder that does not exist yet cannot hold anyone's files, so the same plan gives no
  // clash.
  EXPECT_TRUE(targets_over_linked_sources(plan, (dir / "empty").string(), {linked.string()}).empty());
}

TEST_F(TxperfExport, EndToEndOnSoxSources) {
  const fs::path mono = tone("mono16.wav", "-b 16 -c 1", 44100);
  const fs::path stereo = tone("stereo16.wav", "-b 16 -c 2", 44100);
  const fs::path deep = tone("deep24.wav", "-b 24 -c 2 -t wavpcm", 48000);
  const fs::path spanned = tone("span16.wav", "-b 16 -c 1", 44100, 8000);
  const fs::path floaty = tone("float.wav", "-e floating-point -b 32 -c 1", 48000);
  // The icons decide the family letter and the sample prefix in the file names checked below, such
  // as B_ and BD_ for the kick.
  const Json icons = {{"36", "kick"}, {"38", "snare"}, {"42", "hihat"}, {"49", "cymbals"}};
  // Key 36 is split by velocity, key 38 has two takes, and `mono` is used by both 36 and 49. One
  // model thus covers layers, round robins and a shared sample.
  const Json model = build_txperf_drum_model(
      {{"kitName", "Sox Kit"},
       {"keyIcons", icons},
       {"layers",
        Json::array(
            {{{"name", "Kick"},
              {"regions", Json::array({region(36, mono, {{"lovel", 1}, {"hivel", 63}}),
                                       region(36, stereo, {{"lovel", 64}, {"hivel", 127}})})}},
             {{"name", "Snare"},
              {"chokeGroup", 1},
              {"regions",
               Json::array(
                   {region(38, deep, {{"rr", 1}, {"transpose", 3}}),
                    region(38, spanned, {{"rr", 2}, {"sampleStart", 2000}, {"sampleEnd", 6000}, {"cutFade", true}})})}},
             {{"name", "Hat"}, {"regions", Json::array({region(42, floaty), region(49, mono)})}}})}});
  // After the folder, the third flag on from `true` is easy to mix up: the second flag turns on
  // validation, the third the Matrices folder and the fourth manifest.txt.
  const Json report = export_txperf_drum_kit(model, out().string(), true, true, true, true);
  std::vector<std::string> fields;
  for (const auto& [k, v] : report.items()) fields.push_back(k);
  // The order of the fields is tested along with their names, since Json keeps them in the order
  // they were added.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"manifest_path", "bundle_dir", "txperf_path", "txprog_path", "matrix_paths",
                                      "matrix_count", "key_count", "sample_count", "warnings", "dither"}));
  const fs::path bundle = out() / "Sox Kit";
  EXPECT_EQ(report["bundle_dir"], bundle.string());
  EXPECT_EQ(report["txprog_path"], (bundle / "Sox Kit.txprog").string());
  EXPECT_EQ(report["manifest_path"], (bundle / "manifest.txt").string());
  EXPECT_EQ(report["matrix_count"], 4);
  EXPECT_EQ(report["key_count"], 4);
  // The kit has six cells, two each on 36 and 38 and one each on 42 and 49, but five samples,
  // because 36 and 49 share one file.
  EXPECT_EQ(report["sample_count"], 5);
  EXPECT_EQ(report["matrix_paths"][0], (bundle / "Matrices" / "B_Kick.txmatrix").string());
  std::vector<std::string> files;
  for (const auto& [rel, bytes] : tree(bundle)) files.push_back(rel);
  // `tree` returns a sorted map, so this list does not depend on the order in which the file
  // system gives its entries. The V number in a sample name is the upper velocity of its layer, 63
  // or 127 for the two kicks.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "Matrices", "Matrices/B_Kick.txmatrix", "Matrices/C_Hat.txmatrix", "Matrices/H_Hat.txmatrix",
                       "Matrices/S_Snare.txmatrix", "Samples", "Samples/BD_Kick_V127_RR1.wav",
                       "Samples/BD_Kick_V63_RR1.wav", "Samples/HH_Hat_V127_RR1.wav", "Samples/SD_Snare_V127_RR1.wav",
                       "Samples/SD_Snare_V127_RR2.wav", "Sox Kit.txperf", "Sox Kit.txprog", "manifest.txt"}));
  // 16-bit sources used whole keep their samples; the others are 16-bit now.
  EXPECT_EQ(pcm(bundle / "Samples" / "BD_Kick_V63_RR1.wav"), pcm(mono));
  EXPECT_EQ(pcm(bundle / "Samples" / "BD_Kick_V127_RR1.wav"), pcm(stereo));
  for (const auto& f : {"SD_Snare_V127_RR1.wav", "SD_Snare_V127_RR2.wav", "HH_Hat_V127_RR1.wav"})
    EXPECT_EQ(subtype_of(bundle / "Samples" / f), "PCM_16") << f;
  const std::vector<int> cut = pcm(bundle / "Samples" / "SD_Snare_V127_RR2.wav");
  // Frames 2000 to 6000 of a mono file make 4000 values.
  ASSERT_EQ(cut.size(), 4000u);
  EXPECT_LE(std::abs(cut.front()), 16 * 65536);
  // Three conversions in source order: the 24-bit and float sources and the faded 16-bit span.
  ASSERT_EQ(report["dither"].size(), 3u);
  std::vector<std::string> record_fields;
  for (const auto& [k, v] : report["dither"][0].items()) record_fields.push_back(k);
  EXPECT_EQ(record_fields,
            (std::vector<std::string>{"dither", "policy", "down", "up", "sample_rate", "on_grid", "clipped"}));
  EXPECT_EQ(report["dither"][0]["up"], 3);  // the snare's transposition of 3 semitones
  EXPECT_EQ(report["dither"][0]["sample_rate"], 48000);
  EXPECT_EQ(report["dither"][1]["up"], 0);
  // The second take has no transpose of its own in the regions above. The key has one
  // transposition for all its cells, so the 3 semitones of the first take apply to it as well.
  EXPECT_EQ(report["dither"][2]["up"], 3);
  EXPECT_EQ(report["dither"][2]["sample_rate"], 44100);
  ASSERT_EQ(report["warnings"].size(), 1u) << report["warnings"].dump();
  // The dither summary is handed to the user as a warning. Just its start is fixed, because the
  // names of the dithers used follow in the brackets.
  EXPECT_EQ(report["warnings"][0].get<std::string>().find("3 sample(s) reduced to 16-bit with dither ("), 0u);
  // The unity note of a sample shared by keys 36 and 49 is the lower one.
  EXPECT_NE(
      scratch::sh("sndfile-info " + scratch::q(bundle / "Samples" / "BD_Kick_V63_RR1.wav")).find("Midi Note    : 36"),
      std::string::npos);
  // A transposed key keeps its own note in the sample file: 38, and not 38 shifted by 3.
  EXPECT_NE(
      scratch::sh("sndfile-info " + scratch::q(bundle / "Samples" / "SD_Snare_V127_RR2.wav")).find("Midi Note    : 38"),
      std::string::npos);

  // Reads the bundle back through the reader, which proves that the written paths and ranges can
  // be resolved, not just that files exist.
  const std::optional<Json> read = read_txperf((bundle / "Sox Kit.txperf").string());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["mode"], "drums");
  // Each region is folded into one line of text, so a mismatch shows note, velocity range, take
  // and file together.
  std::vector<std::string> regions;
  for (const Json& r : (*read)["regions"])
    regions.push_back(value_text(r["pitch_keycenter"]) + " " + value_text(r["lovel"]) + "-" + value_text(r["hivel"]) +
                      " RR" + value_text(r["roundRobinIndex"]) + " " +
                      fs::path(r["absolute_path"].get<std::string>()).filename().string());
  EXPECT_EQ(regions,
            (std::vector<std::string>{"36 1-63 RR1 BD_Kick_V63_RR1.wav", "36 64-127 RR1 BD_Kick_V127_RR1.wav",
                                      "38 1-127 RR1 SD_Snare_V127_RR1.wav", "38 1-127 RR2 SD_Snare_V127_RR2.wav",
                                      "42 1-127 RR1 HH_Hat_V127_RR1.wav", "49 1-127 RR1 BD_Kick_V63_RR1.wav"}));
}

TEST_F(TxperfExport, UnsafeSourcesAreRefusedBeforeAnyWrite) {
  // Each source breaks a different rule: the rate, the number of channels and the container.
  Json regions =
      Json::array({region(36, tone("hi.wav", "-b 16 -c 1", 96000)),
                   region(37, tone("three.wav", "-b 16 -c 3 -t wavpcm")), region(38, tone("a.aif", "-b 16 -c 1"))});
  const Json model = kit_model("Kit", regions, {{"36", "kick"}, {"37", "kick"}, {"38", "kick"}});
  try {
    // Validation is switched off, yet the sources are still checked. This check guards the files
    // that will be written and does not hang on the flag.
    export_txperf_drum_kit(model, out().string(), true, false);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    // The files are listed by name, a, hi, three, and not in the order of their keys.
    EXPECT_EQ(std::string(error.what()),
              "These samples are not TX16Wx-safe as they are \u2014 " + std::string(TXPERF_WAV_FORMAT_ADVICE) +
                  ": a.aif: format AIFF is not plain RIFF/WAVE; hi.wav: 96000Hz is not 44.1kHz or 48kHz; three.wav: 3 "
                  "channels is not mono or stereo");
  }
  // Not even the output folder was made, so the check comes before the first change on disk.
  EXPECT_FALSE(fs::exists(out()));

  // One more than the message lists: r0 to r5 are named and an ellipsis stands for r6.
  Json seven = Json::array();
  for (int i = 0; i < 7; ++i)
    seven.push_back(region(36 + i, tone("r" + std::to_string(i) + ".wav", "-b 16 -c 1", 22050, 100)));
  try {
    export_txperf_drum_kit(kit_model("Kit", seven), out().string(), true, false);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("r5.wav: 22050Hz is not 44.1kHz or 48kHz\u2026"), std::string::npos) << text;
    EXPECT_EQ(text.find("r6.wav"), std::string::npos);
  }
  // Validation errors, joined by line ends, when the export validates.
  try {
    // Relies on the default flags, under which the export validates.
    export_txperf_drum_kit(kit_model("", Json::array()), out().string());
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Kit name is missing.\nThe drum kit contains no active drum keys.");
  }
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(TxperfExport, EmptyKitsFlatLayoutsAndSkippedValidation) {
  // An empty object has neither a name nor keys. With validation off, the name falls back to "Drum
  // Kit" and the bundle is still complete, with both folders present and empty.
  const Json report = export_txperf_drum_kit(Json::object(), out().string(), true, false);
  const fs::path bundle = out() / "Drum Kit";
  EXPECT_TRUE(fs::is_directory(bundle / "Samples"));
  EXPECT_TRUE(fs::is_directory(bundle / "Matrices"));
  EXPECT_TRUE(fs::exists(bundle / "Drum Kit.txprog"));
  EXPECT_TRUE(fs::exists(bundle / "Drum Kit.txperf"));
  EXPECT_EQ(report["sample_count"], 0);
  EXPECT_EQ(report["dither"], Json::array());
  EXPECT_EQ(report["warnings"], Json::array());
  // The field stays in the report as null when no manifest is asked for, so a reader of the report
  // can count on it being there.
  EXPECT_TRUE(report["manifest_path"].is_null());
  EXPECT_FALSE(fs::exists(bundle / "manifest.txt"));

  // A key without an integer note: no matrix, not counted; flat matrices.
  Json model = plain_kit(2, "Flat");
  // The note as text would be refused by validation, so the export below runs with that off.
  model["keys"][1]["midiNote"] = "37";
  const Json flat = export_txperf_drum_kit(model, out().string(), true, false, false);
  EXPECT_EQ(flat["key_count"], 1);
  // In the flat layout the matrix lies directly in the bundle folder.
  EXPECT_EQ(flat["matrix_paths"], Json::array({(out() / "Flat" / "B_Kick.txmatrix").string()}));
  EXPECT_FALSE(fs::exists(out() / "Flat" / "Matrices"));
}

TEST_F(TxperfExport, FailuresLeaveTheBundleAsItWas) {
  const Json model = plain_kit(3);
  const fs::path bundle = out() / "Kit";
  // The first key gets the plain name; the others add their note, velocity and take, since all
  // three would otherwise be BD_Kick_V127_RR1.wav.
  const std::vector<std::string> targets = {"BD_Kick_V127_RR1.wav", "BD_Kick_V127_RR1_N37_V127_RR1.wav",
                                            "BD_Kick_V127_RR1_N38_V127_RR1.wav"};
  fs::create_directories(out());
  {
    // A folder where the third sample goes.
    fs::create_directories(bundle / "Samples" / targets[2] / "x");
    EXPECT_ANY_THROW(export_txperf_drum_kit(model, out().string()));
    // Nothing but the planted folder is left: neither the samples of the first two keys nor a
    // Matrices folder nor a temporary.
    EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{"Kit", "<dir>"},
                                                               {"Kit/Samples", "<dir>"},
                                                               {"Kit/Samples/" + targets[2], "<dir>"},
                                                               {"Kit/Samples/" + targets[2] + "/x", "<dir>"}}));
    fs::remove_all(bundle);
  }
  // An earlier export stands; later failures bring every file of it back.
  export_txperf_drum_kit(model, out().string(), true, true, true, true);
  // A snapshot of names and bytes, so a file put back with other content would be noticed too.
  const auto before = tree(bundle);
  Json louder = model;
  // All keys now read a different, 24-bit source, so the next exports would really change the
  // samples. Without this a missing rollback could go unseen.
  for (Json& key : louder["keys"])
    key["velocityLayers"][0]["roundRobins"][0]["sourcePath"] = tone("x.wav", "-b 24 -c 1 -t wavpcm").string();
  struct Fault {
    std::string what;
    // `plant` puts the obstacle into the finished bundle and `clear` takes it away again.
    std::function<void()> plant, clear;
  };
  const std::vector<Fault> faults = {
      {"program path is a folder",
       [&] {
         fs::remove(bundle / "Kit.txprog");
         fs::create_directories(bundle / "Kit.txprog" / "d");
       },
       [&] { fs::remove_all(bundle / "Kit.txprog"); }},
      {"matrices is a file",
       [&] {
         fs::remove_all(bundle / "Matrices");
         scratch::spit(bundle / "Matrices", "f");
       },
       [&] { fs::remove(bundle / "Matrices"); }},
  };
  for (const Fault& fault : faults) {
    const auto clean = tree(bundle);
    fault.plant();
    const auto planted = tree(bundle);
    EXPECT_ANY_THROW(export_txperf_drum_kit(louder, out().string(), true, true, true, true)) << fault.what;
    // Compared with the state after planting, not the clean one: the exporter has to restore what
    // it found, obstacle included.
    EXPECT_EQ(tree(bundle), planted) << fault.what;
    EXPECT_FALSE(has_part(out())) << fault.what;
    fault.clear();
    // Put the clean bundle back for the next fault.
    fs::remove_all(bundle);
    for (const auto& [rel, bytes] : clean) {
      // Folders are made in a pass of their own, so that each file in the second pass has a place
      // to go.
      if (bytes == "<dir>") fs::create_directories(bundle / rel);
    }
    for (const auto& [rel, bytes] : clean)
      if (bytes != "<dir>") scratch::spit(bundle / rel, bytes);
  }
  EXPECT_EQ(tree(bundle), before);
  // A sample name too long for the file system.
  Json long_name = model;
  // File names are limited to 255 bytes on common file systems, so 300 letters cannot be created.
  // Validation is off, which leaves the failure to the file system.
  long_name["keys"][0]["name"] = std::string(300, 'k');
  EXPECT_ANY_THROW(export_txperf_drum_kit(long_name, out().string(), true, false));
  EXPECT_EQ(tree(bundle), before);
}

// Several samples are made at once: the bundle holds what one copy after
// another gives, the reports come in the samples' order, and a sample that
// fails among them leaves neither its neighbours' temporaries nor a changed
// bundle.
TEST_F(TxperfExport, SamplesMadeSideBySideMatchOneAtATimeAndAFailureAmongThemLeavesNothing) {
  constexpr int KEYS = 12;
  Json regions = Json::array();
  Json icons = Json::object();
  std::vector<fs::path> sources;
  for (int i = 0; i < KEYS; ++i) {
    // Deep sources at two rates (so the reports tell their order) between
    // 16-bit ones; every source of its own length.
    const std::string options = i % 3 == 2 ? "-b 16 -c 2" : "-b 24 -c 2 -t wavpcm";
    // The number is padded to two digits so that the names sort in key order. The lengths grow by
    // 97 frames, from 3000 to 3000 + 97 * 11 = 4067, so no two sources can give the same audio.
    sources.push_back(tone("k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".wav", options,
                           i % 3 == 0 ? 44100 : 48000, 3000 + 97 * i));
    regions.push_back(region(36 + i, sources.back(), {{"regionName", "Hit"}}));
    icons[std::to_string(36 + i)] = "kick";
  }
  const Json model = kit_model("Side", regions, icons);
  const Json report = export_txperf_drum_kit(model, out().string());
  const fs::path bundle = out() / "Side";

  // Maps the audio of a file to how often it occurs. Comparing by content avoids any reliance on
  // the names the exporter chooses.
  std::map<std::vector<int>, int> expected;
  Json expected_dither = Json::array();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path alone = dir / ("alone" + std::to_string(i) + ".wav");
    // The reference: each source is converted alone, one after another. The comparison below also
    // needs the dither to come out the same on each run for the same source.
    const Json one = copy_drum_sample(sources[i].string(), alone.string(), nullptr, nullptr, {0, 0});
    ++expected[pcm(alone)];
    // Every third source is 16-bit and is copied without a report, so it must be absent from the
    // export's list as well. That leaves 8 records of 12 samples.
    if (one.is_null()) continue;
    Json record = Json::object();
    // The report is cut down to the fields the export passes on, in the order it lists them.
    for (const char* field : {"dither", "policy", "down", "up", "sample_rate", "on_grid", "clipped"})
      record[field] = one[field];
    expected_dither.push_back(record);
  }
  std::map<std::vector<int>, int> written;
  for (const auto& e : fs::directory_iterator(bundle / "Samples")) ++written[pcm(e.path())];
  EXPECT_EQ(written, expected);
  // The order counts here: samples that finish early must not move ahead in the list.
  EXPECT_EQ(report["dither"], expected_dither);

  // A float source holding a NaN passes the format check and fails when its
  // turn to be reduced comes, with later samples already under way.
  const auto before = tree(out());
  // Replaces the source of the sixth of twelve keys, so there is work both before and after the
  // one that fails.
  const fs::path bad = src("k05.wav");
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(bad.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(2 * 4000, 0.25f);
    // With two channels, position 301 is the right channel of frame 150, since 2 * 150 + 1 = 301.
    // A single such value must be enough to fail the sample.
    frames[301] = std::nanf("");
    sf_writef_float(f, frames.data(), 4000);
    sf_close(f);
  }
  EXPECT_THROW(export_txperf_drum_kit(kit_model("Side", regions, icons), out().string()), ValueError);
  // The snapshot was taken after the first export, so this shows that the earlier bundle survives
  // in full, samples included.
  EXPECT_EQ(tree(out()), before);
  EXPECT_FALSE(has_part(out()));
}

TEST_F(TxperfExport, ReexportIntoTheFolderOfItsOwnSamples) {
  // The first export's samples become the project's sources.
  export_txperf_drum_kit(plain_kit(2), out().string());
  const fs::path samples = out() / "Kit" / "Samples";
  const fs::path a = samples / "BD_Kick_V127_RR1.wav";
  const fs::path b = samples / "BD_Kick_V127_RR1_N37_V127_RR1.wav";
  const std::vector<int> a_pcm = pcm(a);
  const std::vector<int> b_pcm = pcm(b);
  // Each key now reads exactly the file it will be written to, which is allowed because the audio
  // stays the same.
  const Json again =
      kit_model("Kit", Json::array({region(36, a, {{"regionName", "Kick"}}), region(37, b, {{"regionName", "Kick"}})}),
                {{"36", "kick"}, {"37", "kick"}});
  const Json report = export_txperf_drum_kit(again, out().string());
  EXPECT_EQ(report["sample_count"], 2);
  // The source and target are one file here, so an export that emptied the target before reading
  // would lose the audio.
  EXPECT_EQ(pcm(a), a_pcm);
  EXPECT_EQ(pcm(b), b_pcm);
  // Stage folders carry the tag of the process that made them. None with this process's tag may
  // remain in the system's temporary folder once the export is done.
  for (const auto& e : fs::directory_iterator(system_temp_dir()))
    EXPECT_NE(e.path().filename().string().rfind("txperf_stage_" + process_stamp_tag(current_process_stamp()), 0), 0u);

  // Targets that are other cells' files would get other audio: refused.
  const fs::path fresh = tone("fresh.wav");
  const std::string refusal =
      "The folder \"Kit\" here holds the kit's own samples \u2014 the open project plays them from there \u2014 "
      "and this export would write different audio into ";
  // The region's file is `fresh`, but export_source_path names `a`, which ties the project to the
  // very file this key would be written to.
  const Json linked =
      kit_model("Kit", Json::array({region(36, fresh, {{"regionName", "Kick"}, {"export_source_path", a.string()}})}),
                {{"36", "kick"}});
  // The two keys trade files, so each target is the source of the other key, and both names are in
  // the refusal.
  const Json swapped =
      kit_model("Kit", Json::array({region(36, b, {{"regionName", "Kick"}}), region(37, a, {{"regionName", "Kick"}})}),
                {{"36", "kick"}, {"37", "kick"}});
  const std::vector<std::pair<Json, std::string>> cases = {
      {linked, "BD_Kick_V127_RR1.wav"},
      {swapped, "BD_Kick_V127_RR1.wav, BD_Kick_V127_RR1_N37_V127_RR1.wav"},
  };
  for (const auto& [model, names] : cases) {
    const auto before = tree(out());
    try {
      export_txperf_drum_kit(model, out().string());
      ADD_FAILURE();
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), refusal + names + ". Export to another folder or under another kit name.");
    }
    // The refusal comes before any change, so the project's own samples are still intact.
    EXPECT_EQ(tree(out()), before);
  }
}

TEST_F(TxperfExport, AKilledExportsDebrisIsSettled) {
  // A child that ends at once provides a process id that is real but no longer in use. Waiting for
  // it matters: until then the ended child still holds its id.
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers the child shares with
  // the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = process_stamp_tag(ProcessStamp{child, 4242});
  const fs::path samples = out() / "Kit" / "Samples";
  fs::create_directories(samples);
  const fs::path part = samples / (".qm-txperf-" + dead + "-BD_Kick_V127_RR1.wav.part");
  // Carries the stamp of this running process, so it looks like the work of an export still under
  // way and has to be left alone.
  const fs::path live = samples / (".qm-txperf-" + process_stamp_tag(current_process_stamp()) + "-other.wav.part");
  scratch::spit(part, "half");
  scratch::spit(live, "busy");
  // A stage folder lies in the system's temporary folder, outside the bundle and outside this
  // test's scratch folder.
  const fs::path stage = fs::path(system_temp_dir()) / ("txperf_stage_" + dead + "_abcdef");
  fs::create_directories(stage);
  scratch::spit(stage / "0_kick.wav", "only copy");
  testing::internal::CaptureStdout();
  export_txperf_drum_kit(plain_kit(1), out().string());
  const std::string log = testing::internal::GetCapturedStdout();
  // The dead export's temporary is half a file and can go. The stage folder may hold the last copy
  // of a sample, so it is kept and named in the log.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(stage / "0_kick.wav"));
  EXPECT_NE(log.find("[TXPERF DRUM EXPORT] an interrupted export left the stage folder " + stage.string()),
            std::string::npos)
      << log;
  // The scratch folder does not cover this place, so the test has to clear it away itself.
  fs::remove_all(stage);
}

TEST_F(TxperfExport, ExportsIntoOneFolderTakeTurns) {
  const Json model = plain_kit(4);
  std::vector<std::thread> threads;
  // Counted from several threads at once, hence atomic.
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole program. It is caught here,
      // and a failed export shows up as a count below 4.
      try {
        export_txperf_drum_kit(model, out().string());
        ++done;
      } catch (...) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(has_part(out()));
  // All four exports wrote the same four keys, so four files means that no run gave its samples
  // new names because of another's.
  EXPECT_EQ(std::distance(fs::directory_iterator(out() / "Kit" / "Samples"), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace qm::formats::tx16wx

namespace qm::formats::tx16wx {
namespace {

// A kit whose keys each lose the same thing says it once, with the count
// and the first keys: a General MIDI kit's many far roots and release
// takes read as two lines, not one a key.
TEST_F(TxperfExport, KeysOfOneLossAreSaidInOneLine) {
  Json regions = Json::array();
  for (int key = 40; key < 50; ++key) {
    // The root lies 25 semitones above the key, which is more than a kit key can shift, so each of
    // the ten keys loses pitch in the same way.
    regions.push_back(region(key, tone("far" + std::to_string(key) + ".wav"),
                             {{"regionName", "Far " + std::to_string(key)}, {"pitch_keycenter", key + 25}}));
    // A release take on the same key, the second kind of loss. Ten keys with two losses each make
    // twenty, which have to come out as two lines.
    regions.push_back(region(key, tone("ring" + std::to_string(key) + ".wav"),
                             {{"regionName", "Ring " + std::to_string(key)}, {"trigger", "release"}}));
  }
  const Json kit = build_txperf_drum_model(
      {{"kitName", "GM"}, {"layers", Json::array({Json{{"name", "Standard"}, {"regions", regions}}})}});
  const Json& warnings = kit[std::string(qm::model::KIT_BUILD_WARNINGS)];
  // The later lines index both entries, so the test stops here if the count is off.
  ASSERT_EQ(warnings.size(), 2u) << warnings.dump(1);
  // Three of the ten places are named and 7 counted. The sentence of the first key follows in full
  // as the example for all.
  EXPECT_EQ(warnings[0], "10 key(s) alike (drum \"Standard\", MIDI key 40; drum \"Standard\", MIDI key 41; drum "
                         "\"Standard\", MIDI key 42 and 7 more), the first: 'Ring 40' was left out: it is a release "
                         "take, and a TXPERF kit key plays on note-on only.");
  EXPECT_EQ(warnings[1].get<std::string>().rfind("10 key(s) alike (drum \"Standard\", MIDI key 40;", 0), 0u)
      << warnings[1];
  // 25 semitones down are 2500 cents.
  EXPECT_NE(warnings[1].get<std::string>().find("the first: plays -2500 cents"), std::string::npos) << warnings[1];
}

// A General MIDI kit as its bank's reader gives it, sent as one layer:
// layers from velocity 0, two zones stacked on key 34, hi-hats in one
// exclusive class, a drum whose root lies far from its key. The kit is
// written, says what it changed and left out, and reads back playing each
// drum at its own pitch with its choke group.
TEST_F(TxperfExport, AGeneralMidiKitKeepsItsChokesAndPitchesAndNamesWhatItLeavesOut) {
  // Each region covers velocity 0 to 127 unless `extra` says otherwise, and the drum's name also
  // names its file.
  const auto gm = [&](int key, const std::string& name, Json extra) {
    Json r = region(key, tone(name + ".wav"), {{"regionName", name}, {"lovel", 0}, {"hivel", 127}});
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  const Json layer = {
      {"name", "Standard"},
      {"regions", Json::array({gm(27, "High Q", {{"pitch_keycenter", 36}, {"fine_tune", -65}}),
                               gm(35, "Far", {{"pitch_keycenter", 60}}), gm(34, "Met Click", {{"pitch_keycenter", 34}}),
                               gm(34, "Carillon C6", {{"pitch_keycenter", 84}}),
                               gm(42, "Closed Hat", {{"pitch_keycenter", 42}, {"chokeGroup", 1}}),
                               gm(46, "Open Hat", {{"pitch_keycenter", 46}, {"chokeGroup", 1}}),
                               gm(46, "Hat Ring", {{"pitch_keycenter", 46}, {"trigger", "release"}}),
                               gm(49, "Crash(L)", {{"pitch_keycenter", 49}, {"pan", -100.0}}),
                               gm(49, "Crash(R)", {{"pitch_keycenter", 49}, {"pan", 100.0}})})}};
  const Json model = build_txperf_drum_model(
      {{"kitName", "GM"}, {"keyIcons", {{"42", "hihat"}, {"46", "hihat"}}}, {"layers", Json::array({layer})}});
  const Json report = export_txperf_drum_kit(model, out().string(), true, true, true, false);
  const Json& warnings = report["warnings"];
  // At least five, because exactly the first five are read below; further warnings, such as the
  // dither summary, may follow.
  ASSERT_GE(warnings.size(), 5u) << warnings.dump();
  EXPECT_EQ(warnings[0], "drum \"Standard\", MIDI key 34: 'Carillon C6' was left out: it plays the same key and "
                         "velocities as 'Met Click' and is no round-robin take of it, and one kit key holds one drum.");
  // From root 60 down to key 35 is 25 semitones or 2500 cents. The key can take 12 of them, so
  // 2500 - 1200 = 1300 cents remain.
  EXPECT_EQ(warnings[1], "drum \"Standard\", MIDI key 35: plays -2500 cents from its sample's pitch; a kit key shifts "
                         "at most 12 semitones, so it plays -1300 cents off.");
  // A key's cells are takes: a release take would play on the hit, and the
  // right half of a stereo pair as another take (the export route merges
  // pairs into one stereo sample before the model).
  EXPECT_EQ(warnings[2], "drum \"Standard\", MIDI key 46: 'Hat Ring' was left out: it is a release take, and a "
                         "TXPERF kit key plays on note-on only.");
  EXPECT_EQ(warnings[3], "drum \"Standard\", MIDI key 49: 'Crash(R)' was left out: it is the right half of the "
                         "stereo drum 'Crash(L)', and a kit key plays one sample a take.");
  // Nine regions start at velocity 0, but 'Carillon C6', 'Hat Ring' and 'Crash(R)' were left out
  // before, which leaves six.
  EXPECT_EQ(warnings[4], "6 region(s) start at velocity 0 and were written from velocity 1: velocity 0 is a note-off.");

  const std::optional<Json> read = read_txperf((out() / "GM" / "GM.txperf").string());
  ASSERT_TRUE(read);
  // Each key must come back with one drum, so one entry per key is enough to hold its pitch and
  // choke group.
  std::map<std::int64_t, std::pair<double, std::int64_t>> by_key;  // key -> (cents from the key, choke)
  for (const Json& r : (*read)["regions"]) {
    const std::int64_t key = r["lokey"].get<std::int64_t>();
    // The distance between key and root in semitones, times 100, plus the coarse and fine tuning:
    // how far the drum sounds from its sample's own pitch.
    const double cents = 100.0 * static_cast<double>(key - r["pitch_keycenter"].get<std::int64_t>()) +
                         100.0 * r.value("coarse_tune", 0.0) + r.value("fine_tune", 0.0);
    by_key[key] = {cents, r.value("chokeGroup", std::int64_t{0})};
    // The lower bound was moved from 0 to 1 in the file itself, not just mentioned in the warning.
    EXPECT_EQ(r["lovel"], 1);
  }
  // Key 27 has its root at 36, so 9 semitones down and 65 cents of fine tuning give -900 - 65 =
  // -965. Key 35 stops at the limit of -1200. The two hi-hats keep choke group 1 and the other
  // drums have none.
  const std::map<std::int64_t, std::pair<double, std::int64_t>> want = {
      {27, {-965.0, 0}}, {34, {0.0, 0}}, {35, {-1200.0, 0}}, {42, {0.0, 1}}, {46, {0.0, 1}}, {49, {0.0, 0}}};
  EXPECT_EQ(by_key, want);
}

}  // namespace
}  // namespace qm::formats::tx16wx
