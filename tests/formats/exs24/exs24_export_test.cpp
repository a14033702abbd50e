/*
 * Checks the EXS24 exporter by writing real instruments and samples into scratch folders and
 * reading them back with the parser and the importer. The naming helpers come first, tested on
 * hand-made JSON and small files, and then whole exports built from the tones that Fixture
 * creates. Many checks concern which sample files an export may reuse, replace or must leave
 * alone, so several tests export repeatedly into one folder and depend on what the earlier step
 * left there. File times matter as much as contents, because they take part in the reuse decision.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_constants.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/exs24/exs24_parser.hpp"

namespace qm::formats::exs24 {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using scratch::make_tone;
using scratch::slurp;
using scratch::spit;

// Pushing the items one at a time yields an array in every case, whereas a braced JSON initialiser
// may turn a list of key and value pairs into an object.
qm::Json list(std::initializer_list<qm::Json> items) {
  qm::Json out = qm::Json::array();
  for (const qm::Json& item : items) out.push_back(item);
  return out;
}

// A negative hikey means a single key: region(p, 36) covers only 36, and region(p, 60, 64) covers
// 60 to 64. The low key is also the pitch centre.
qm::Json region(const fs::path& source, int lokey, int hikey = -1) {
  return {{"absolute_path", source.string()},
          {"lokey", lokey},
          {"hikey", hikey < 0 ? lokey : hikey},
          {"pitch_keycenter", lokey}};
}

// Only export errors are turned into text. Another exception escapes, so a refusal of the wrong
// type cannot pass as the expected one.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const EXS24ExportError& e) {
    return e.what();
  }
  return "(no EXS24ExportError)";
}

std::vector<std::int64_t> block_types(const EXSDocument& doc) {
  std::vector<std::int64_t> out;
  for (const EXSBlock& b : doc.blocks) out.push_back(b.block_type);
  return out;
}

// Sets access and modification time to a whole second, so tests can compare seconds alone. A
// failed assertion leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

time_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// ---- Naming ----

TEST(Exs24ExportNaming, GroupNameAndChoke) {
  // The three regions differ in how they spell the index: 1 and 1.0 count as the same layer, while
  // the text "1" is a layer of its own.
  const qm::Json a = {{"layerIndex", 1}, {"layerName", ""}};
  const qm::Json b = {{"layerIndex", 1.0}, {"layerName", std::string(70, 'x')}};
  const qm::Json c = {{"layerIndex", "1"}, {"layerName", 5}};
  const qm::Json none = {{"layerName", "Loose"}};
  // The empty name of the first region is passed over, and the 70 characters of the second are cut
  // to 63. Where no region of the layer has a usable name, the fallback is the position plus one,
  // so 11 gives "Group 12". The number 5 is accepted as a name and turned into text.
  EXPECT_EQ(group_name({&a, &b}, qm::Json(1), 0), std::string(63, 'x'));
  EXPECT_EQ(group_name({&a, &b, &c}, qm::Json("1"), 3), "5");
  EXPECT_EQ(group_name({&a}, qm::Json(1), 11), "Group 12");
  EXPECT_EQ(group_name({&none, &a}, std::nullopt, 0), "Loose");
  EXPECT_EQ(group_name({&c}, qm::Json(1), 0), "Group 1");

  std::vector<qm::Json> rows;
  for (const qm::Json& v :
       {qm::Json(nullptr), qm::Json("abc"), qm::Json(300), qm::Json(0), qm::Json(-2), qm::Json("7"), qm::Json(3)}) {
    rows.push_back({{"chokeGroup", v}});
  }
  rows.insert(rows.begin(), qm::Json::object());
  // Pointers are taken only after the last insert, because a growing vector may move its elements
  // and leave them dangling.
  std::vector<const qm::Json*> ptrs;
  for (const qm::Json& r : rows) ptrs.push_back(&r);
  // The missing key, null, "abc", 300, 0 and -2 are all passed over. The text "7" is the first
  // usable value and wins over the later 3.
  EXPECT_EQ(group_choke(ptrs), 7);
  // Bounds for a single region: 255 is the largest class kept, 12.9 is cut to 12, and 256,
  // infinity or a text with a fraction count as no choke.
  const struct {
    qm::Json value;
    std::int64_t choke;
  } singles[] = {{255, 255}, {256, 0}, {12.9, 12}, {std::numeric_limits<double>::infinity(), 0}, {"3.5", 0}};
  for (const auto& s : singles) {
    const qm::Json r = {{"chokeGroup", s.value}};
    EXPECT_EQ(group_choke({&r}), s.choke) << s.value.dump();
  }
  EXPECT_EQ(group_choke({}), 0);
}

TEST(Exs24ExportNaming, SameBytesComparesWholeFilesInChunks) {
  ScratchDir dir("exs24-same");
  spit(dir / "e1", "");
  spit(dir / "e2", "");
  spit(dir / "a", "abcdef");
  spit(dir / "longer", "abcdefg");
  std::string big(3000, 'q');
  spit(dir / "big1", big);
  spit(dir / "big2", big);
  // With chunks of 1024 bytes, 3000 bytes make two full chunks and a rest of 952. The changed byte
  // lies in that rest, so a comparison that ignored the short last chunk would miss it.
  big[2999] = 'r';
  spit(dir / "big3", big);
  EXPECT_TRUE(same_bytes((dir / "e1").string(), (dir / "e2").string()));
  EXPECT_FALSE(same_bytes((dir / "a").string(), (dir / "longer").string()));
  // A file that cannot be opened counts as different instead of raising an error.
  EXPECT_FALSE(same_bytes((dir / "a").string(), (dir / "missing").string()));
  EXPECT_TRUE(same_bytes((dir / "big1").string(), (dir / "big2").string(), 1024));
  EXPECT_FALSE(same_bytes((dir / "big1").string(), (dir / "big3").string(), 1024));
  EXPECT_TRUE(same_bytes((dir / "a").string(), (dir / "a").string()));
}

TEST(Exs24ExportNaming, PickSampleNameFollowsTheClaims) {
  ScratchDir dir("exs24-pick");
  const fs::path samples = dir / "Samples";
  fs::create_directories(samples);
  spit(dir / "Kick.wav", "source bytes");
  // A fixed time is set because the copy's modification time, not only its bytes, decides below
  // whether it can be reused.
  set_mtime(dir / "Kick.wav", 1'600'000'000);
  const std::string src = (dir / "Kick.wav").string();
  const model::FileKeys sources = model::file_keys(src);
  const std::string key = model::name_key("Kick.wav");
  const std::set<std::string> none;
  const std::optional<std::set<std::string>> no_others = std::set<std::string>{};
  // Varies only the claims: names already taken in this export, names the old instrument uses, and
  // names used by other instruments, where no value means that those claims are unknown. The
  // result pairs the chosen name with whether the file already there can stay.
  const auto pick = [&](const std::set<std::string>& taken, const std::set<std::string>& own,
                        const std::optional<std::set<std::string>>& others) {
    return pick_sample_name(samples.string(), "Kick.wav", src, taken, own, others, sources);
  };
  using Pick = std::pair<std::string, bool>;
  EXPECT_EQ(pick(none, none, no_others), Pick("Kick.wav", false));
  // The taken name differs only in case yet still clashes, so two samples cannot collide on a file
  // system that ignores case.
  EXPECT_EQ(pick({model::name_key("kick.WAV")}, none, no_others), Pick("Kick__02.wav", false));

  spit(samples / "Kick.wav", "other content");
  EXPECT_EQ(pick(none, none, no_others), Pick("Kick__02.wav", false));
  // A file with other content may be replaced only if the old instrument claims it and the others
  // are known not to. With the others unknown, or also claiming it, the number 02 is used instead.
  EXPECT_EQ(pick(none, {key}, no_others), Pick("Kick.wav", false));
  EXPECT_EQ(pick(none, {key}, std::nullopt), Pick("Kick__02.wav", false));
  EXPECT_EQ(pick(none, {key}, std::set<std::string>{key}), Pick("Kick__02.wav", false));

  spit(samples / "Kick.wav", "source bytes");
  set_mtime(samples / "Kick.wav", 1'600'000'000);
  EXPECT_EQ(pick(none, none, no_others), Pick("Kick.wav", true));
  // The new content has the length and time of the source, so only reading the bytes can tell the
  // two apart.
  spit(samples / "Kick.wav", "SOURCE BYTES");
  set_mtime(samples / "Kick.wav", 1'600'000'000);
  EXPECT_EQ(pick(none, {key}, no_others), Pick("Kick.wav", true));  // claimed: no bytes compared
  EXPECT_EQ(pick(none, none, no_others), Pick("Kick__02.wav", false));
  spit(samples / "Kick.wav", "source bytes");
  // The bytes match again but the time is 100 seconds later, and for an unclaimed file that is
  // enough to rule out reuse.
  set_mtime(samples / "Kick.wav", 1'600'000'100);
  EXPECT_EQ(pick(none, none, no_others), Pick("Kick__02.wav", false));

  // Another source of the export is never replaced; the source itself is used.
  model::FileKeys both = sources;
  const model::FileKeys there = model::file_keys((samples / "Kick.wav").string());
  both.insert(there.begin(), there.end());
  EXPECT_EQ(pick_sample_name(samples.string(), "Kick.wav", src, none, {key}, no_others, both),
            Pick("Kick__02.wav", false));
  EXPECT_EQ(pick_sample_name(samples.string(), "Kick.wav", (samples / "Kick.wav").string(), none, {key}, no_others,
                             both),
            Pick("Kick.wav", true));
  // Numbers run past two digits; names without an extension keep none.
  std::set<std::string> taken = {key};
  // Takes 02 to 99, with the leading zero below 10, so that the next free number is 100.
  for (int n = 2; n < 100; ++n)
    taken.insert(model::name_key("Kick__" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".wav"));
  EXPECT_EQ(pick(taken, none, no_others), Pick("Kick__100.wav", false));
  // A name that is only a dot and letters counts as a stem without an extension, so the number
  // goes at the end.
  EXPECT_EQ(pick_sample_name(samples.string(), ".wav", src, {model::name_key(".wav")}, none, no_others, sources).first,
            ".wav__02");
}

// ---- Export ----

struct Fixture {
  // Declared as a member so that the folder exists before the constructor body runs and lasts as
  // long as the fixture.
  ScratchDir dir{"exs24-export"};
  fs::path src() const { return dir / "src"; }
  // The tones differ in length, so no two are byte-equal and a mixed-up copy shows. The symlink
  // gives Kick.wav a second path, and the fixed time on Kick.wav makes it possible to see whether
  // a copy keeps it.
  Fixture() {
    fs::create_directories(src());
    make_tone(src() / "Kick.wav", 2000, "-b 24 -c 2");
    make_tone(src() / "rr1.wav", 1500);
    make_tone(src() / "rr2.wav", 1600);
    make_tone(src() / "rel.wav", 900);
    make_tone(src() / "leg.wav", 800);
    fs::create_symlink(src() / "Kick.wav", src() / "link.wav");
    set_mtime(src() / "Kick.wav", 1'600'000'000);
  }
  // Seven regions, of which five can become zones: one is a legato region and one names a file
  // that does not exist. Only the first round-robin take carries the choke, and the release region
  // shares the layer of the two takes.
  qm::Json regions() const {
    qm::Json kick = region(src() / "Kick.wav", 36);
    kick["regionName"] = "Kick A";
    qm::Json kick2 = region(src() / "link.wav", 37);
    qm::Json r1 = region(src() / "rr1.wav", 60, 64), r2 = region(src() / "rr2.wav", 60, 64);
    r1.update({{"roundRobinIndex", 1}, {"layerIndex", 0}, {"layerName", "Piano"}, {"chokeGroup", 4}});
    r2.update({{"roundRobinIndex", 2}, {"layerIndex", 0}, {"layerName", "Piano"}});
    qm::Json rel = region(src() / "rel.wav", 60, 64);
    rel.update({{"trigger", "release"}, {"layerIndex", 0}, {"layerName", "Piano"}});
    qm::Json leg = region(src() / "leg.wav", 70);
    leg["type"] = "legato_down";
    return list({kick, kick2, r1, r2, rel, leg, {{"absolute_path", (src() / "missing.wav").string()}}});
  }
};

TEST(Exs24Export, WritesGroupsZonesAndCopiedSamples) {
  Fixture f;
  const fs::path out = f.dir / "out" / "Drums.exs";
  const qm::Json result = export_exs24(f.regions(), out.string());
  std::vector<std::string> keys;
  // The list is compared in order, so this fixes the order of the result's keys as well as their
  // names.
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "instrument_name", "samples_dir", "size_bytes", "zones", "groups",
                                            "samples", "regions_exported", "regions_skipped", "samples_copied",
                                            "samples_reused", "link_only", "release_groups", "round_robin_groups",
                                            "legato_regions_skipped", "warnings", "hardware_verified"}));
  EXPECT_EQ(result["path"], out.string());
  EXPECT_EQ(result["instrument_name"], "Drums");
  EXPECT_EQ(result["samples_dir"], (f.dir / "out" / "Samples").string());
  EXPECT_EQ(result["zones"], 5);
  // One group holds both Kick zones. The Piano layer splits into three, one for each round-robin
  // take and one for the release region, because these are settings of a whole group.
  EXPECT_EQ(result["groups"], 4);
  // The symlink resolves to Kick.wav, so two zones share one sample and five zones need only four.
  EXPECT_EQ(result["samples"], 4);
  // Counts only the region without audio; the legato region is reported under its own key.
  EXPECT_EQ(result["regions_skipped"], 1);
  EXPECT_EQ(result["samples_copied"], 4);
  EXPECT_EQ(result["release_groups"], 1);
  EXPECT_EQ(result["round_robin_groups"], 2);
  EXPECT_EQ(result["legato_regions_skipped"], 1);
  EXPECT_EQ(result["size_bytes"], static_cast<std::int64_t>(fs::file_size(out)));
  EXPECT_EQ(result["warnings"],
            list({"1 region(s) had no resolved audio file and were skipped.",
                  "1 legato region(s) were left out: EXS24 as written here has no legato trigger, so they would sound "
                  "on every note."}));
  EXPECT_EQ(result["hardware_verified"], false);

  const EXSDocument doc = parse_exs24(out, true);
  // Blocks are written by type: the instrument, then 4 groups, 5 zones and 4 samples, 14 in all.
  EXPECT_EQ(block_types(doc), (std::vector<std::int64_t>{0, 2, 2, 2, 2, 1, 1, 1, 1, 1, 3, 3, 3, 3}));
  std::vector<std::string> group_names;
  for (const auto& [i, g] : doc.groups) group_names.push_back(g->name);
  EXPECT_EQ(group_names, (std::vector<std::string>{"Group 1", "Piano RR1", "Piano RR2", "Piano"}));
  for (const EXSBlock& b : doc.blocks) {
    if (b.block_type == 2) {
      EXPECT_EQ(b.payload_size, 96);
    }
  }
  const auto& groups = doc.groups;
  // The first take has no take before it and so no position. It is group 1, which is the number
  // the second take stores.
  EXPECT_FALSE(groups.at(1)->round_robin_position.has_value());
  EXPECT_EQ(groups.at(2)->round_robin_position, 1);  // the position of the take before it
  EXPECT_EQ(groups.at(1)->exclusive_group, 4);
  EXPECT_TRUE(groups.at(3)->release_trigger);
  EXPECT_FALSE(groups.at(0)->release_trigger);

  std::vector<std::pair<std::int64_t, std::int64_t>> refs;
  // Each pair holds a zone's group and sample number. The first two zones are both 0, 0 because
  // they play the same file from one group.
  for (const auto& [i, z] : doc.zones) refs.push_back({z->group_index, z->sample_index});
  EXPECT_EQ(refs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(doc.zones.at(0)->name, "Kick A");
  // Without a regionName the zone takes the stem of the path it was given, here the link and not
  // the file it points to.
  EXPECT_EQ(doc.zones.at(1)->name, "link");

  const fs::path samples = f.dir / "out" / "Samples";
  std::vector<std::string> files;
  for (const auto& [i, s] : doc.samples) files.push_back(s->file_name);
  EXPECT_EQ(files, (std::vector<std::string>{"Kick.wav", "rr1.wav", "rr2.wav", "rel.wav"}));
  EXPECT_EQ(slurp(samples / "Kick.wav"), slurp(f.src() / "Kick.wav"));
  // The copy keeps the time of its source; a later export relies on that to recognise the copy and
  // reuse it.
  EXPECT_EQ(mtime_of(samples / "Kick.wav"), 1'600'000'000);
  // A region left out of the instrument must not leave its audio behind either.
  EXPECT_FALSE(fs::exists(samples / "leg.wav"));
  // Bit depth, encoding, rate, channels and frame count all match the source, so the copy was not
  // converted.
  EXPECT_EQ(scratch::soxi(samples / "Kick.wav"), "24|Signed Integer PCM|44100|2|2000");
}

TEST(Exs24Export, ReexportReusesReplacesAndNumbersCopies) {
  Fixture f;
  // All steps below export to this one folder, so each depends on the files and claims left by the
  // step before and they cannot be reordered.
  const fs::path out_dir = f.dir / "out";
  const fs::path out = out_dir / "Drums.exs";
  const qm::Json two = list({region(f.src() / "Kick.wav", 36), region(f.src() / "rr1.wav", 60)});
  export_exs24(two, out.string());
  const qm::Json again = export_exs24(two, out.string());
  EXPECT_EQ(again["samples_reused"], 2);
  EXPECT_EQ(again["samples_copied"], 0);

  // A changed source whose old copy only this instrument claims replaces it.
  make_tone(f.src() / "rr1.wav", 1700);
  const qm::Json changed = export_exs24(two, out.string());
  EXPECT_EQ(changed["samples_copied"], 1);
  EXPECT_EQ(slurp(out_dir / "Samples" / "rr1.wav"), slurp(f.src() / "rr1.wav"));

  // Another instrument in the folder claims Kick.wav: a changed Kick goes to
  // a numbered name and the other instrument keeps its sample.
  fs::copy_file(out, out_dir / "Other.exs");
  make_tone(f.src() / "Kick.wav", 2100, "-b 24 -c 2");
  // Read before the next export, so the check can show that the file the other instrument uses was
  // not touched.
  const std::string other_kick = slurp(out_dir / "Samples" / "Kick.wav");
  const qm::Json numbered = export_exs24(two, out.string());
  EXPECT_EQ(slurp(out_dir / "Samples" / "Kick.wav"), other_kick);
  EXPECT_EQ(slurp(out_dir / "Samples" / "Kick__02.wav"), slurp(f.src() / "Kick.wav"));
  EXPECT_EQ(parse_exs24(out).samples.at(0)->file_name, "Kick__02.wav");

  // An unreadable other instrument makes every clash numbered.
  spit(out_dir / "Broken.exs", "not an instrument");
  make_tone(f.src() / "rr1.wav", 1800);
  export_exs24(two, out.string());
  EXPECT_EQ(parse_exs24(out).samples.at(1)->file_name, "rr1__02.wav");

  // A non-audio source is refused and the instrument stays as it was.
  spit(f.src() / "notes.txt", "text");
  const std::string before = slurp(out);
  EXPECT_EQ(message_of([&] { export_exs24(list({region(f.src() / "notes.txt", 40)}), out.string()); }),
            "Could not copy notes.txt: Refusing to copy a non-audio file as a sample");
  EXPECT_EQ(slurp(out), before);
  // Both folders are scanned after the refusal, because the instrument and its samples are written
  // in different places and either could leave a temporary behind.
  for (const fs::path& folder : {out_dir, out_dir / "Samples"}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_FALSE(qm::is_atomic_temporary_name(e.path().filename().string())) << e.path();
      EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
  }
  // A source already lying in the samples folder is never written over.
  const qm::Json in_place = list({region(out_dir / "Samples" / "Kick.wav", 36), region(f.src() / "Kick.wav", 37)});
  export_exs24(in_place, out.string());
  EXPECT_EQ(slurp(out_dir / "Samples" / "Kick.wav"), other_kick);
}

// A re-export that fails part-way replaces none of the samples the old
// instrument names: copies still waiting for their sync are dropped, so the
// old instrument keeps both its bytes and the samples they describe. So
// too for a zone refused while the instrument is written, after every
// sample was copied.
TEST(Exs24Export, AFailedReexportLeavesTheOldSamplesInPlace) {
  // The third region is built by a function because its path depends on the fixture, which is
  // created anew for each case.
  struct Case {
    const char* name;
    std::function<qm::Json(const Fixture&)> third;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a sample that cannot be copied", [](const Fixture& f) { return region(f.src() / "notes.txt", 61); },
       "Could not copy notes.txt: Refusing to copy a non-audio file as a sample"},
      {"a zone that cannot be written",
       [](const Fixture& f) {
         qm::Json r = region(f.src() / "rel.wav", 61);
         // An infinite tune does not stop the sample from being copied; it is refused only when
         // the zone is written, which places this failure later than the one above.
         r["tune"] = std::numeric_limits<double>::infinity();
         return r;
       },
       "the zone's tune inf is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path out_dir = f.dir / "out";
    const fs::path out = out_dir / "Drums.exs";
    export_exs24(list({region(f.src() / "Kick.wav", 36), region(f.src() / "rr1.wav", 60)}), out.string());
    const std::string old_instrument = slurp(out);
    const std::string old_kick = slurp(out_dir / "Samples" / "Kick.wav");
    const std::string old_rr1 = slurp(out_dir / "Samples" / "rr1.wav");

    // Both sources change after the first export, so a successful second one would have to replace
    // both copies. With unchanged sources the old samples would survive anyway and the checks
    // would prove nothing.
    make_tone(f.src() / "Kick.wav", 2500, "-b 24 -c 2");
    make_tone(f.src() / "rr1.wav", 1900);
    spit(f.src() / "notes.txt", "text");
    std::string message = "(no refusal)";
    try {
      export_exs24(list({region(f.src() / "Kick.wav", 36), region(f.src() / "rr1.wav", 60), c.third(f)}), out.string());
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(slurp(out), old_instrument);
    EXPECT_EQ(slurp(out_dir / "Samples" / "Kick.wav"), old_kick);
    EXPECT_EQ(slurp(out_dir / "Samples" / "rr1.wav"), old_rr1);
    // In the zone case this file is a new sample rather than a replacement, and it must not appear
    // either.
    EXPECT_FALSE(fs::exists(out_dir / "Samples" / "rel.wav"));
    for (const fs::path& folder : {out_dir, out_dir / "Samples"}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_FALSE(qm::is_atomic_temporary_name(e.path().filename().string())) << e.path();
      }
    }
  }
}

TEST(Exs24Export, LinkedSamplesRefusalsAndBakedFiles) {
  Fixture f;
  fs::create_directories(f.dir / "baked" / "deep");
  // The name begins with the same letters as the baked folder but lies outside it. A comparison of
  // bare text prefixes would wrongly copy b.wav.
  fs::create_directories(f.dir / "baked-sibling");
  make_tone(f.dir / "baked" / "deep" / "a.wav", 300);
  make_tone(f.dir / "baked-sibling" / "b.wav", 300);
  // The content is WAV data under an .MP3 name, so the warning expected below follows from the
  // extension alone.
  make_tone(f.src() / "Pad.MP3", 300, "-t wav");
  ExportOptions linked;
  linked.copy_samples = false;
  linked.must_copy_under = (f.dir / "baked").string();
  const fs::path out = f.dir / "out" / "Linked.exs";
  const qm::Json result =
      export_exs24(list({region(f.src() / "Pad.MP3", 40), region(f.dir / "baked" / "deep" / "a.wav", 41),
                         region(f.dir / "baked-sibling" / "b.wav", 42)}),
                   out.string(), linked);
  EXPECT_EQ(result["warnings"],
            list({"Pad.MP3: EXS24 references audio in place; Logic may not read .MP3.",
                  "a.wav: linked export cannot point at a baked loop crossfade (the temp file is deleted after export) "
                  "\u2014 copied instead."}));
  // Of the three regions only a.wav lies under the folder that forces a copy; the other two stay
  // linked.
  EXPECT_EQ(result["samples_copied"], 1);
  EXPECT_EQ(result["link_only"], true);
  EXPECT_EQ(result["samples_dir"], (f.dir / "out" / "Samples").string());
  const EXSDocument doc = parse_exs24(out);
  EXPECT_EQ(doc.samples.at(0)->file_name, "Pad.MP3");
  EXPECT_EQ(doc.samples.at(1)->file_name, "a.wav");
  EXPECT_EQ(doc.samples.at(2)->file_name, "b.wav");
  EXPECT_TRUE(fs::exists(f.dir / "out" / "Samples" / "a.wav"));
  EXPECT_FALSE(fs::exists(f.dir / "out" / "Samples" / "b.wav"));

  ExportOptions bad;
  // None of these is a plain name of one folder: they are empty, climb up, stay in place, nest or
  // are absolute.
  for (const char* name : {"", "..", ".", "a/b", "/tmp"}) {
    bad.samples_dir_name = name;
    EXPECT_EQ(message_of([&] { export_exs24(f.regions(), (f.dir / "none" / "x.exs").string(), bad); }),
              "Invalid samples folder name: " + qm::quoted(name));
  }
  // A null region list is treated like one without any audio and gets the same refusal.
  EXPECT_EQ(message_of([&] { export_exs24(nullptr, (f.dir / "none" / "x.exs").string()); }),
            "No region has a resolved audio file to export");
  qm::Json leg = region(f.src() / "leg.wav", 70);
  leg["type"] = "legato_up";
  EXPECT_EQ(message_of([&] { export_exs24(list({leg}), (f.dir / "none" / "x.exs").string()); }),
            "Only legato regions have audio, and EXS24 as written here has no legato trigger");
  // Every refusal above targeted this folder, so its absence shows that the input is checked
  // before anything is created on disk.
  EXPECT_FALSE(fs::exists(f.dir / "none"));
}

TEST(Exs24Export, RoundTripThroughTheReader) {
  Fixture f;
  // Three regions with different traits make the trip: a velocity-limited loop with trimmed ends,
  // a one-shot and a release region. None of the numbers of the first is a default, so a lost
  // field would show.
  qm::Json looped = region(f.src() / "rr1.wav", 48, 52);
  looped.update({{"lovel", 20},
                 {"hivel", 100},
                 {"loop_mode", "loop_forward"},
                 {"loop_start", 100},
                 {"loop_end", 1200},
                 {"start", 10},
                 {"end", 1400}});
  qm::Json shot = region(f.src() / "rr2.wav", 55);
  shot["oneShot"] = true;
  qm::Json rel = region(f.src() / "rel.wav", 60);
  rel["trigger"] = "release";
  const fs::path out = f.dir / "Trip.exs";
  export_exs24(list({looped, shot, rel}), out.string());
  const qm::Json read = read_exs24(out.string());
  const qm::Json& regions = read["regions"];
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0]["lokey"], 48);
  EXPECT_EQ(regions[0]["hikey"], 52);
  EXPECT_EQ(regions[0]["pitch_keycenter"], 48);
  EXPECT_EQ(regions[0]["lovel"], 20);
  EXPECT_EQ(regions[0]["hivel"], 100);
  EXPECT_EQ(regions[0]["loop_start"], 100);
  // Writer and reader have to agree on whether an end point is included, or this value and the
  // region's end would come back off by one.
  EXPECT_EQ(regions[0]["loop_end"], 1200);
  EXPECT_EQ(regions[0]["start"], 10);
  EXPECT_EQ(regions[0]["end"], 1400);
  EXPECT_EQ(regions[1]["oneShot"], true);
  EXPECT_EQ(regions[2]["trigger"], "release");
  // The path read back is that of the copy beside the instrument, not the source the region named.
  EXPECT_EQ(regions[0]["absolute_path"], (f.dir / "Samples" / "rr1.wav").string());
  // An outside tool counts the frames in the file itself, while the next check looks at the length
  // stored in the instrument; both must be 1500.
  const std::string info = scratch::sh("sndfile-info " + scratch::q(f.dir / "Samples" / "rr1.wav"));
  EXPECT_NE(info.find("Frames      : 1500"), std::string::npos);
  EXPECT_EQ(parse_exs24(out).samples.at(0)->length_frames, 1500);
}

TEST(Exs24Export, ChokesOfOneLayerKeepTheirOwnGroups) {
  Fixture f;
  // One layer: closed and open hats that choke each other, and a kick (the
  // first region) that chokes nothing, with round-robin snares beside them.
  const auto in_kit = [](qm::Json r) {
    // The region arrives by value, so adding the layer changes a copy and the result is handed
    // back.
    r.update({{"layerIndex", 0}, {"layerName", "Kit"}});
    return r;
  };
  qm::Json kick = in_kit(region(f.src() / "Kick.wav", 36));
  qm::Json closed = in_kit(region(f.src() / "rr1.wav", 42)), open = in_kit(region(f.src() / "rr2.wav", 46));
  closed["chokeGroup"] = 1;
  open["chokeGroup"] = 1;
  // The release and legato tones serve here as ordinary audio. What a region does comes from its
  // fields, not from its file name.
  qm::Json snare1 = in_kit(region(f.src() / "rel.wav", 38)), snare2 = in_kit(region(f.src() / "leg.wav", 38));
  snare1["roundRobinIndex"] = 1;
  snare2["roundRobinIndex"] = 2;
  const fs::path out = f.dir / "Kit.exs";
  export_exs24(list({kick, closed, open, snare1, snare2}), out.string());

  const qm::Json read = read_exs24(out.string());
  // Keyed by file name, as each region uses its own file; this keeps the check independent of the
  // order in which the reader returns the regions.
  std::map<std::string, qm::Json> choke_of;
  for (const qm::Json& r : read["regions"])
    choke_of[fs::path(r["absolute_path"].get<std::string>()).filename().string()] = r["chokeGroup"];
  const std::map<std::string, qm::Json> want = {
      {"Kick.wav", nullptr}, {"rr1.wav", 1}, {"rr2.wav", 1}, {"rel.wav", nullptr}, {"leg.wav", nullptr}};
  EXPECT_EQ(choke_of, want);
  // Every group's exclusive class is the one all its zones asked for.
  const EXSDocument doc = parse_exs24(out, true);
  for (const auto& [i, z] : doc.zones) {
    // Keys 42 and 46 are the two hats. If the layer shared one exclusive class, either the kick
    // and snares would get class 1 or the hats would lose it.
    const std::int64_t want_class = z->key_low == 42 || z->key_low == 46 ? 1 : 0;
    EXPECT_EQ(doc.groups.at(z->group_index)->exclusive_group, want_class) << "zone at key " << z->key_low;
  }
}

}  // namespace
}  // namespace qm::formats::exs24

namespace qm::formats::exs24 {
namespace {

TEST(Exs24Export, TemporariesOfAKilledExportAreSwept) {
  Fixture f;
  const fs::path out_dir = f.dir / "out";
  fs::create_directories(out_dir / "Samples");
  // Leftovers are planted in both folders an export writes to, named as a dot, the target name,
  // .tmp- and twelve hex digits.
  const fs::path stale_exs = out_dir / ".Kit.exs.tmp-0123456789ab";
  const fs::path stale_wav = out_dir / "Samples" / ".Kick.wav.tmp-0123456789ab";
  for (const fs::path& p : {stale_exs, stale_wav}) {
    spit(p, "partial");
    // Moving the time back an hour makes the files look left over from an earlier run instead of
    // belonging to one still in progress.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // An ordinary export does the sweeping; no separate clean-up call is made.
  export_exs24(list({region(f.src() / "Kick.wav", 36)}), (out_dir / "Kit.exs").string());
  EXPECT_FALSE(fs::exists(stale_exs));
  EXPECT_FALSE(fs::exists(stale_wav));
}

}  // namespace
}  // namespace qm::formats::exs24
