/*
 * Pins down the record a run writes for one take and the way missing round robin lengths are
 * filled in over a list of such records. The first tests build inputs with take(), vary the job,
 * suffix, layer name and format, and compare keys, ids and values with build_take_region_record's
 * result. The later ones build small regions with rr_region() and reduce fill_missing_seq_length's
 * output to its lengths, one entry per region in input order. The expected lists hold the rules:
 * key order, id fallback, and which regions count as one chain.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sampling/engine/region_record.hpp"

namespace qm::sampling {
namespace {

// Builds the inputs for one take; only the suffix, layer name and job vary. The job is taken by
// value, so moving it into the result leaves the shared JOB constant intact for the next call. A
// "rel" suffix gives layer 1 and any other gives layer 0, which the layerIndex check relies on.
TakeInputs take(const std::string& suffix, std::optional<std::string> layer_name, Json job) {
  TakeInputs t;
  t.part_suffix = suffix;
  t.layer_idx = suffix == "rel" ? 1 : 0;
  t.layer_name = std::move(layer_name);
  t.job = std::move(job);
  t.note = 60;
  t.velocity = 100;
  t.label_name = "C4";
  t.current_step = 0;
  t.rr = 2;
  t.rr_count = 3;
  t.peak_db = -6.0;
  t.rms_db = -12.5;
  t.adsr = {{"ampeg_attack", 0.0}, {"ampeg_decay", 2.0}, {"ampeg_sustain", 100.0}, {"ampeg_release", 0.5}};
  t.head_trim_frames = 12;
  return t;
}

// Carries no "id", so ids fall back to a number made from the step. "group" must be present: the
// record builder throws KeyError without it.
const Json JOB = {{"lo_key", 58}, {"hi_key", 63}, {"lo_vel", 0}, {"hi_vel", 127}, {"group", "default"}};
// The last value is the channel count: 2 here reads as "Stereo" in the record, while the release
// file further down passes 1 and reads as "Mono".
const WrittenFile FILE2 = {"a.wav", "Samples/a.wav", "/out/Samples/a.wav", 2};

TEST(TakeRegionRecord, KeysInOrderAndMirrors) {
  const Json r = build_take_region_record(take("on", "note_on", JOB), {48000, "24", true, false}, {}, FILE2);
  const std::vector<std::string> keys = {"id",
                                         "sample",
                                         "absolute_path",
                                         "path",
                                         "fileName",
                                         "filename",
                                         "pitch_keycenter",
                                         "rootKey",
                                         "lokey",
                                         "loKey",
                                         "hikey",
                                         "hiKey",
                                         "lovel",
                                         "loVel",
                                         "hivel",
                                         "hiVel",
                                         "seq_length",
                                         "seq_position",
                                         "roundRobin",
                                         "round_robin",
                                         "loop_start",
                                         "loop_end",
                                         "loop_mode",
                                         "peak_db",
                                         "peakDb",
                                         "rms_db",
                                         "rmsDb",
                                         "clipping",
                                         "clipped",
                                         "layerIndex",
                                         "layerName",
                                         "trigger",
                                         "volume",
                                         "pan",
                                         "fine_tune",
                                         "coarse_tune",
                                         "loop_crossfade",
                                         "loopEnabled",
                                         "loopCreatedBy",
                                         "loopQualityScore",
                                         "loopStatus",
                                         "loopCrossfadeSamples",
                                         "loopSeamScore",
                                         "loopProcessedFile",
                                         "ampeg_attack",
                                         "ampeg_decay",
                                         "ampeg_sustain",
                                         "ampeg_release",
                                         "attack",
                                         "decay",
                                         "sustain",
                                         "release",
                                         "captureVelocity",
                                         "capture_velocity",
                                         "captureHeadTrimFrames",
                                         "sampling_zone_id",
                                         "group",
                                         "numberOfChannels",
                                         "channels",
                                         "channels_str",
                                         "sampleRate",
                                         "bitDepth",
                                         "format",
                                         "key",
                                         "tailCaptured",
                                         "pluginStateCaptured",
                                         "pluginStateRestored"};
  // Guards the expected list itself, so a name dropped from it by mistake is noticed apart from a
  // change in the record.
  ASSERT_EQ(keys.size(), 67u);
  std::vector<std::string> got;
  // Collects the keys in iteration order, so the comparison fails on a moved key as well as on a
  // missing or extra one.
  for (const auto& [k, v] : r.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  // Step 0 is numbered 1, and the suffix is appended because the take has a layer name; the zone
  // id below has the number without the suffix.
  EXPECT_EQ(r["id"], "region_1_on");
  EXPECT_EQ(r["sampling_zone_id"], "zone_1");
  EXPECT_EQ(r["sample"], "Samples/a.wav");
  EXPECT_EQ(r["filename"], "Samples/a.wav");
  EXPECT_EQ(r["fileName"], "a.wav");
  // The depth goes in as the text "24" and comes out as a number.
  EXPECT_EQ(r["bitDepth"], 24);
  EXPECT_EQ(r["channels_str"], "Stereo");
  EXPECT_EQ(r["seq_position"], 2);
  EXPECT_EQ(r["seq_length"], 3);
  // A "note_on" layer leaves the trigger null; only the release take below names one.
  EXPECT_TRUE(r["trigger"].is_null());
  EXPECT_EQ(r["tailCaptured"], false);
  EXPECT_EQ(r["pluginStateCaptured"], true);
  EXPECT_EQ(r["pluginStateRestored"], false);
  EXPECT_EQ(r["loop_mode"], "loop_off");
  EXPECT_TRUE(r["loopProcessedFile"].is_null());
}

TEST(TakeRegionRecord, IdsTriggersAndBitDepths) {
  const Json rel =
      build_take_region_record(take("rel", "release", JOB), {}, {}, {"a_rel.wav", "Samples/a_rel.wav", "/x", 1});
  EXPECT_EQ(rel["id"], "region_1_rel");
  EXPECT_EQ(rel["trigger"], "release");
  EXPECT_EQ(rel["tailCaptured"], true);
  EXPECT_EQ(rel["layerIndex"], 1);
  EXPECT_EQ(rel["channels_str"], "Mono");
  const Json whole = build_take_region_record(take("on", std::nullopt, JOB), {}, {}, FILE2);
  // With no layer name the suffix "on" is left out of the id.
  EXPECT_EQ(whole["id"], "region_1");
  EXPECT_TRUE(whole["layerName"].is_null());
  Json with_id = JOB;
  // An id in the job replaces the numbered one: "kick" becomes the zone id as it is, and
  // "kick_rel" the region id.
  with_id["id"] = "kick";
  const Json zoned = build_take_region_record(take("rel", "release", with_id), {}, {}, FILE2);
  EXPECT_EQ(zoned["id"], "kick_rel");
  EXPECT_EQ(zoned["sampling_zone_id"], "kick");
  // Float depths have no plain number to turn into, so the record keeps their text.
  for (const char* depth : {"32float", "float"}) {
    const Json r = build_take_region_record(take("on", std::nullopt, JOB), {44100, depth, false, false}, {}, FILE2);
    EXPECT_EQ(r["bitDepth"], depth);
  }
  Json missing = JOB;
  missing.erase("group");
  EXPECT_THROW(build_take_region_record(take("on", std::nullopt, missing), {}, {}, FILE2), KeyError);
}

// Makes a region on key 60 over the full velocity range. A null layer leaves "layerIndex" out
// altogether instead of storing null. The extras are written last, so they can replace a default
// such as "lokey" as well as add keys.
Json rr_region(Json pos, Json layer = nullptr, Json extra = Json::object()) {
  Json r = {{"lokey", 60}, {"hikey", 60}, {"lovel", 0}, {"hivel", 127}, {"seq_position", pos}};
  if (!layer.is_null()) r["layerIndex"] = layer;
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Reduces the filled regions to their lengths, with "-" where no length was set, so that an absent
// key can be told from any number.
std::vector<Json> lengths(const std::vector<Json>& regions) {
  std::vector<Json> out;
  for (const auto& r : fill_missing_seq_length(regions))
    out.push_back(r.contains("seq_length") ? r["seq_length"] : Json("-"));
  return out;
}

TEST(FillMissingSeqLength, Chains) {
  EXPECT_TRUE(fill_missing_seq_length({}).empty());
  // A length already present is kept, even though the highest position here is only 2.
  EXPECT_EQ(lengths({rr_region(2, nullptr, {{"seq_length", 4}})}), (std::vector<Json>{4}));
  // A region with a length passes through even without key, velocity or position fields.
  EXPECT_EQ(lengths({Json{{"seq_length", 2}}}), (std::vector<Json>{2}));
  EXPECT_EQ(lengths({rr_region(1), rr_region(2)}), (std::vector<Json>{2, 2}));
  // One region per layer with positions 1, 2, 3: the layers together form one chain of 3.
  EXPECT_EQ(lengths({rr_region(1, 0), rr_region(2, 1), rr_region(3, 2)}), (std::vector<Json>{3, 3, 3}));
  // Both layers repeat positions 1 and 2, so each is a chain of 2 and not part of one of 4.
  EXPECT_EQ(lengths({rr_region(1, 0), rr_region(2, 0), rr_region(1, 1), rr_region(2, 1)}),
            (std::vector<Json>{2, 2, 2, 2}));
  // Layer 0 holds two positions and gets its own highest, 2; the lone region in layer 1 gets 3
  // from its own position.
  EXPECT_EQ(lengths({rr_region(1, 0), rr_region(2, 0), rr_region(3, 1)}), (std::vector<Json>{2, 2, 3}));
  // The length is the highest position, not the number of regions: positions 1 and 3 give 3.
  EXPECT_EQ(lengths({rr_region(1), rr_region(3)}), (std::vector<Json>{3, 3}));
  // A lone region at position 1 shows no round robin, so it gets no length.
  EXPECT_EQ(lengths({rr_region(1)}), (std::vector<Json>{"-"}));
  // A position given as text is read as a number and rounded: "2.6" counts as 3, which becomes the
  // length of both.
  EXPECT_EQ(lengths({rr_region(1), rr_region("2.6")}), (std::vector<Json>{3, 3}));
  // One chain name across layers; the same name in another box is another chain.
  std::vector<Json> chained;
  for (int p = 1; p <= 4; ++p) chained.push_back(rr_region(p, p - 1, {{"roundRobinChain", "A"}}));
  // Same chain name but lokey 61: alone in its box, it gets 2 from its own position and not the 4
  // of the others.
  chained.push_back(rr_region(2, nullptr, {{"roundRobinChain", "A"}, {"lokey", 61}}));
  EXPECT_EQ(lengths(chained), (std::vector<Json>{4, 4, 4, 4, 2}));
  // A text key is another box than the number.
  EXPECT_EQ(lengths({rr_region(1), rr_region(2, nullptr, {{"lokey", "60"}})}), (std::vector<Json>{"-", 2}));
  // Release regions form their own boxes.
  EXPECT_EQ(lengths({rr_region(1), rr_region(2, nullptr, {{"trigger", "release"}})}), (std::vector<Json>{"-", 2}));
}

TEST(FillMissingSeqLength, InputUnchangedAndUnhashableRefused) {
  const std::vector<Json> in = {rr_region(1), rr_region(2)};
  // Copied before the call, so that a change made through the argument would show up in the
  // comparison.
  const auto copy = in;
  (void)fill_missing_seq_length(in);
  EXPECT_EQ(in, copy);
  // An array as "lokey" cannot serve as part of the key that groups regions into boxes, so it is
  // refused with TypeError.
  EXPECT_THROW(fill_missing_seq_length({rr_region(1, nullptr, {{"lokey", {1}}})}), TypeError);
}

}  // namespace
}  // namespace qm::sampling
