// Normalisation of raw regions into canonical records and the
// compatibility invariants every normalised record keeps.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <string>
#include <vector>

#include "model/region_schema.hpp"

namespace qm::model {
namespace {

// Runs raw regions, written as JSON text or built in code, through the normaliser and checks the
// canonical records that come back. Defaults, aliases and loop rules come first, then the probe
// that fills the decode fields, then non-finite numbers, and last the shortcuts that must give the
// same record as the plain way. Options carry what the record cannot: a resolved path, a
// reference, a mapping source, a probe or a lookup of held answers, and a list that collects
// warnings. The compatibility check is used on normalised records and is tested by itself at the
// end.
Json norm(const char* raw, NormalizeOptions options = {}) { return normalize_region(Json::parse(raw), options); }

TEST(RegionNormalize, EmptyRegionGetsEveryDefault) {
  const Json r = norm("{}");
  const Json expected = Json::parse(R"({
    "absolute_path": null, "resolvedAudioPath": null, "originalSampleReference": "", "sample": "",
    "is_linked": true, "lokey": 60, "hikey": 60, "pitch_keycenter": 60, "lovel": 1, "hivel": 127,
    "volume": 0.0, "pan": 0.0, "tune": 0.0, "loop_mode": "loop_off", "loop_start": null, "loop_end": null,
    "mapping_source": "fallback", "resolution_status": "missing", "sourceAudioPath": null,
    "playableAudioPath": null, "decode_status": "not_tested", "decode_error": null, "playable": false})");
  EXPECT_EQ(r, expected);
  // Fields whose default is null must still be there as keys, so presence is checked apart from
  // value.
  for (std::string_view field : CANONICAL_FIELDS) EXPECT_NE(find_key(r, field), nullptr) << field;
  // JSON comparison takes 0 and 0.0 as equal, so the kind of number needs its own check: levels
  // are real, keys are integers.
  EXPECT_TRUE(r["volume"].is_number_float());
  EXPECT_TRUE(r["lokey"].is_number_integer());
}

TEST(RegionNormalize, KeysVelocitiesAndAliases) {
  struct Case {
    const char* raw;
    const char* expected;  // subset of the result
  };
  // A lone root key also becomes both ends of the key range, and reversed ranges are swapped: 70
  // to 50 reads 50 to 70. Halves round to the even key, 60.5 to 60 but 61.5 to 62. The canonical
  // name beats an alias unless it is null. Keys are clamped to 0-127, while a pan of 150 passes as
  // it is. An empty tune is built from the other two fields, 2 + 50/100 = 2.5, but a tune that is
  // given wins over them.
  const Case cases[] = {
      {R"({"pitch_keycenter": 64})", R"({"lokey": 64, "hikey": 64, "pitch_keycenter": 64})"},
      {R"({"lokey": 70, "hikey": 50})", R"({"lokey": 50, "hikey": 70})"},
      {R"({"lovel": 100, "hivel": 20})", R"({"lovel": 20, "hivel": 100})"},
      {R"({"pitch_keycenter": 200})", R"({"pitch_keycenter": 127})"},
      {R"({"pitch_keycenter": -3})", R"({"pitch_keycenter": 0})"},
      {R"({"pitch_keycenter": "C4"})", R"({"pitch_keycenter": 60})"},
      {R"({"pitch_keycenter": 60.5})", R"({"pitch_keycenter": 60})"},
      {R"({"pitch_keycenter": 61.5})", R"({"pitch_keycenter": 62})"},
      {R"({"lokey": 40, "loKey": 50})", R"({"lokey": 40})"},
      {R"({"lokey": null, "low_key": 45})", R"({"lokey": 45})"},
      {R"({"keyRangeStart": 30, "keyRangeEnd": 40, "loVel": 5, "high_vel": 90})",
       R"({"lokey": 30, "hikey": 40, "lovel": 5, "hivel": 90})"},
      {R"({"volume": "abc", "pan": ""})", R"({"volume": 0.0, "pan": 0.0})"},
      {R"({"volume": "-6", "pan": 150})", R"({"volume": -6.0, "pan": 150.0})"},
      {R"({"tune": "", "coarse_tune": 2, "fine_tune": 50})", R"({"tune": 2.5, "coarse_tune": 2, "fine_tune": 50})"},
      {R"({"tune": 0.25, "coarse_tune": 7, "fine_tune": 3})", R"({"tune": 0.25})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const Json r = norm(c.raw);
    const Json expected = Json::parse(c.expected);
    // Just the fields a case lists are compared, so a row can stay short and leave the defaults
    // out.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(r[key], value) << key;
      // Tells -6 from -6.0, which the comparison above takes as equal.
      EXPECT_EQ(r[key].is_number_float(), value.is_number_float()) << key;
    }
  }
}

TEST(RegionNormalize, AliasesAreDroppedAndMirrorsFollow) {
  const Json raw = Json::parse(R"({"rootKey": 48, "sample_path": "/s/a.wav", "unity_note": 50, "loKey": 40,
                                   "hiVel": 100, "custom": [1, 2]})");
  const Json r = normalize_region(raw);
  // With no pitch_keycenter, rootKey (48) is taken before unity_note (50). The unity_note is then
  // rewritten to 48, because a mirror that kept 50 would contradict the root.
  EXPECT_EQ(r["pitch_keycenter"], 48);
  EXPECT_EQ(r["unity_note"], 48);
  EXPECT_EQ(r["absolute_path"], "/s/a.wav");
  EXPECT_EQ(r["filePath"], "/s/a.wav");
  EXPECT_EQ(r["samplePath"], "/s/a.wav");
  // A key the normaliser does not know passes through with its value.
  EXPECT_EQ(r["custom"], Json::parse("[1, 2]"));
  for (std::string_view key : DROPPED_AFTER_NORMALIZE) EXPECT_EQ(find_key(r, key), nullptr) << key;
  // The input is never changed.
  EXPECT_EQ(raw["rootKey"], 48);
  EXPECT_EQ(raw.size(), 6u);

  // Here the canonical field is present, so it beats unity_note, which again follows it.
  const Json pk = norm(R"({"unity_note": 50, "pitch_keycenter": 62})");
  EXPECT_EQ(pk["pitch_keycenter"], 62);
  EXPECT_EQ(pk["unity_note"], 62);
  // A null unity_note is left alone; an absent one is never added.
  EXPECT_TRUE(norm(R"({"unity_note": null})")["unity_note"].is_null());
  EXPECT_EQ(find_key(norm("{}"), "unity_note"), nullptr);
}

TEST(RegionNormalize, PathReferenceAndSample) {
  // An empty absolute_path stops the alias search.
  const Json empty_path = norm(R"({"absolute_path": "", "sample_path": "/x.wav", "filePath": "/y.wav"})");
  EXPECT_TRUE(empty_path["absolute_path"].is_null());
  // The filePath of the input is removed, not kept: without a resolved path it would have nothing
  // to mirror, and the compatibility check reports such a record.
  EXPECT_EQ(find_key(empty_path, "filePath"), nullptr);
  EXPECT_EQ(find_key(empty_path, "samplePath"), nullptr);
  EXPECT_EQ(empty_path["resolution_status"], "missing");

  NormalizeOptions explicit_path;
  explicit_path.resolved_path = "/b.wav";
  // The path in the options outranks the one in the record, and every path field moves with it.
  // One left at /a.wav would point at a different file than the rest.
  const Json moved = norm(R"({"absolute_path": "/a.wav", "filePath": "/a.wav"})", explicit_path);
  for (const char* key : {"absolute_path", "resolvedAudioPath", "sourceAudioPath", "filePath", "samplePath",
                          "playableAudioPath", "sample"})
    EXPECT_EQ(moved[key], "/b.wav") << key;

  // An empty reference counts as given: it is written as it is, and neither the old reference nor
  // the name takes its place.
  NormalizeOptions empty_ref;
  empty_ref.original_reference = "";
  EXPECT_EQ(norm(R"({"originalSampleReference": "old.wav", "name": "n"})", empty_ref)["originalSampleReference"], "");

  // An empty sample_id is passed over and the name serves as reference and sample. A numeric id is
  // used, but as text: 17 becomes "17".
  const Json by_name = norm(R"({"sample_id": "", "name": "Piano C4"})");
  EXPECT_EQ(by_name["originalSampleReference"], "Piano C4");
  EXPECT_EQ(by_name["sample"], "Piano C4");
  const Json by_id = norm(R"({"sample_id": 17})");
  EXPECT_EQ(by_id["originalSampleReference"], "17");
  EXPECT_EQ(by_id["sample"], "17");
  // With neither a name nor an id, the path itself becomes the reference.
  const Json ref_from_path = norm(R"({"absolute_path": "/s/x.wav"})");
  EXPECT_EQ(ref_from_path["originalSampleReference"], "/s/x.wav");

  // A playableAudioPath already there is kept, even null.
  EXPECT_TRUE(norm(R"({"absolute_path": "/a.ncw", "playableAudioPath": null})")["playableAudioPath"].is_null());
  EXPECT_EQ(norm(R"({"absolute_path": "/a.ncw", "playableAudioPath": "/c/a.wav"})")["playableAudioPath"], "/c/a.wav");
}

TEST(RegionNormalize, LoopRules) {
  struct Case {
    const char* raw;
    const char* expected;
  };
  // A loop needs an end after its start: 5 to 5, or an end of null, turns it off, and turning it
  // off clears both points. Of the two legacy flags loopEnabled is heard first, so "false" there
  // beats a true loop_enabled. A flag that is on beats the mode "off", and the mode
  // loop_continuous beats a flag that is off. Flags that are present are rewritten to agree with
  // the outcome, except that a null one stays null. Points that are kept stay as written, 10.5 and
  // "20" included.
  const Case cases[] = {
      {R"({"loop_enabled": true, "loop_start": 100, "loop_end": 2000})",
       R"({"loop_mode": "loop_forward", "loop_start": 100, "loop_end": 2000, "loop_enabled": true})"},
      {R"({"loop_enabled": true, "loopEnabled": "false", "loop_start": 100, "loop_end": 2000})",
       R"({"loop_mode": "loop_off", "loop_start": null, "loop_end": null, "loop_enabled": false,
           "loopEnabled": false})"},
      {R"({"loop_mode": "loop_forward", "loop_start": 5, "loop_end": 5})",
       R"({"loop_mode": "loop_off", "loop_start": null, "loop_end": null})"},
      {R"({"loop_mode": "loop_forward", "loop_start": 5, "loop_end": null})",
       R"({"loop_mode": "loop_off", "loop_start": null, "loop_end": null})"},
      {R"({"loop_mode": "one_shot", "loop_start": 5, "loop_end": 50})",
       R"({"loop_mode": "loop_off", "loop_start": null, "loop_end": null})"},
      {R"({"loop_mode": "forward", "loop_start": "100", "loop_end": "2000.0"})",
       R"({"loop_mode": "loop_off", "loop_start": null, "loop_end": null})"},
      {R"({"loop_mode": "loop_continuous", "loop_start": 10.5, "loop_end": "20", "loopEnabled": false})",
       R"({"loop_mode": "loop_forward", "loop_start": 10.5, "loop_end": "20", "loopEnabled": true})"},
      {R"({"loopEnabled": "on", "loop_enabled": null, "loop_mode": "off", "loop_start": 0, "loop_end": 9})",
       R"({"loop_mode": "loop_forward", "loopEnabled": true, "loop_enabled": null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const Json r = norm(c.raw);
    const Json expected = Json::parse(c.expected);
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(r[key], value) << key;
      EXPECT_EQ(r[key].is_number_float(), value.is_number_float()) << key;
    }
  }
}

TEST(RegionNormalize, ResolutionAndDecodeFromTheProbe) {
  NormalizeOptions ncw;
  // The capital extension shows that the container is recognised whatever the case of its letters.
  // No probe is set, so the decode status here follows from the path alone.
  ncw.resolved_path = "/lib/Piano.NCW";
  const Json unsupported = norm("{}", ncw);
  EXPECT_EQ(unsupported["resolution_status"], "unsupported_container");
  EXPECT_EQ(unsupported["decode_status"], "unsupported_codec");
  EXPECT_EQ(unsupported["playable"], false);

  // Counts the calls, since a probe may have to open the file: one record must ask once.
  int calls = 0;
  NormalizeOptions probed;
  probed.resolved_path = "/s/a.wav";
  probed.mapping_source = "native";
  probed.probe = [&](const std::string& path) {
    ++calls;
    EXPECT_EQ(path, "/s/a.wav");
    return Json::parse(R"({"decode_status": "decoded", "decode_error": null, "sample_rate": 44100,
                           "channels": 2, "frames": 0, "format": "WAV"})");
  };
  const Json r = norm(R"({"mapping_source": "fallback", "sample_length": 7})", probed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r["playable"], true);
  // Rate and channel count are each written under two names, and both have to carry the value of
  // the probe.
  EXPECT_EQ(r["sample_rate"], 44100);
  EXPECT_EQ(r["sampleRate"], 44100);
  EXPECT_EQ(r["channels"], 2);
  EXPECT_EQ(r["channel_count"], 2);
  EXPECT_EQ(r["sample_length"], 7);  // a frame count of 0 writes nothing
  // Other keys of the answer do not leak into the record.
  EXPECT_EQ(find_key(r, "format"), nullptr);
  // A mapping source given in the options replaces the one in the record.
  EXPECT_EQ(r["mapping_source"], "native");

  NormalizeOptions failing;
  failing.resolved_path = "/s/b.flac";
  // A failure the probe reports is data: status and error text are copied into the record and
  // playable turns false.
  failing.probe = [](const std::string&) { return Json{{"decode_status", "decode_failed"}, {"decode_error", "bad"}}; };
  const Json f = norm("{}", failing);
  EXPECT_EQ(f["decode_status"], "decode_failed");
  EXPECT_EQ(f["decode_error"], "bad");
  EXPECT_EQ(f["playable"], false);

  // An answer of null, and below it an answer without a status, both leave the file untested;
  // neither is read as a failure.
  NormalizeOptions silent;
  silent.resolved_path = "/s/c.wav";
  silent.probe = [](const std::string&) { return Json(nullptr); };
  EXPECT_EQ(norm("{}", silent)["decode_status"], "not_tested");
  NormalizeOptions statusless;
  statusless.resolved_path = "/s/c.wav";
  statusless.probe = [](const std::string&) { return Json{{"sample_rate", 0}}; };
  EXPECT_EQ(norm("{}", statusless)["decode_status"], "not_tested");

  // No path: the probe is not asked.
  NormalizeOptions no_path;
  no_path.probe = [&](const std::string&) -> Json {
    ADD_FAILURE() << "probe called without a path";
    return nullptr;
  };
  EXPECT_EQ(norm("{}", no_path)["resolution_status"], "missing");

  // An error thrown by the probe is not turned into a decode status. It goes through to the
  // caller, so a probe has to return the failures it wants recorded.
  NormalizeOptions throwing;
  throwing.resolved_path = "/s/d.wav";
  throwing.probe = [](const std::string&) -> Json { throw RuntimeError("probe broke"); };
  EXPECT_THROW(norm("{}", throwing), RuntimeError);
}

TEST(RegionNormalize, RealProbeOnMissingAndUnsupportedFiles) {
  NormalizeOptions options;
  options.probe = [](const std::string& path) { return probe_audio(path); };
  options.resolved_path = "/definitely/not/here.wav";
  const Json missing = norm("{}", options);
  EXPECT_EQ(missing["resolution_status"], "resolved");  // resolution never looks at the disk
  // The real probe reports an absent file through its status and does not throw, so the record
  // still comes back whole.
  EXPECT_EQ(missing["decode_status"], "decode_failed");
  EXPECT_EQ(missing["playable"], false);
}

// Writes a real stereo file of 300 frames and follows it through the real probe into the record.
TEST(RegionNormalize, RealProbeOnADecodableFile) {
  const std::string path = ::testing::TempDir() + "region-normalize-probe.wav";
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // The write below counts in frames, and a frame holds one value per channel: 300 frames of 2
  // channels read 600 shorts. A buffer of 300 would be read past its end.
  const std::vector<short> silence(2 * 300, 0);
  sf_writef_short(f, silence.data(), 300);
  // Closing completes the file, so it has to come before the probe opens the same path.
  sf_close(f);

  NormalizeOptions options;
  options.probe = [](const std::string& p) { return probe_audio(p); };
  options.resolved_path = path;
  // The backslash must survive: a reference is kept as the source wrote it and is not turned into
  // a path of this platform.
  options.original_reference = "Samples\\take.wav";
  const Json r = norm(R"({"rootKey": 50})", options);
  // The record holds all that is checked below, so the file can go before the expectations run.
  std::remove(path.c_str());
  EXPECT_EQ(r["decode_status"], "decoded");
  EXPECT_EQ(r["playable"], true);
  EXPECT_EQ(r["sampleRate"], 22050);
  EXPECT_EQ(r["channel_count"], 2);
  // The length is in frames, 300, not in values over both channels, 600.
  EXPECT_EQ(r["sample_length"], 300);
  EXPECT_EQ(r["originalSampleReference"], "Samples\\take.wav");
  EXPECT_TRUE(compat_field_violations(r).empty());
}

TEST(RegionNormalize, IsIdempotentAndKeepsEveryInvariant) {
  // Inputs that contradict themselves: reversed ranges, a unity_note apart from the root, a
  // filePath that names another file, and a record that claims to be decoded although its
  // container is not supported.
  const char* raws[] = {
      "{}",
      R"({"rootKey": 48, "sample_path": "/s/a.wav", "unity_note": 50, "loop_enabled": 1, "loop_start": 0,
          "loop_end": 10, "hikey": 10, "lokey": 20, "hivel": 3, "lovel": 90})",
      R"({"absolute_path": "/s/b.ncw", "filePath": "/other.wav", "playable": true, "decode_status": "decoded"})",
      R"({"name": "n", "high_key": "x", "low_vel": 1e3, "volume": [1], "loop_mode": "forward"})",
  };
  NormalizeOptions probed;
  // Says decoded for any path. A record without a path stays unplayable even so, because the probe
  // is not asked.
  probed.probe = [](const std::string&) { return Json{{"decode_status", "decoded"}, {"sample_rate", 48000}}; };
  for (const char* raw : raws) {
    for (const NormalizeOptions& options : {NormalizeOptions{}, probed}) {
      SCOPED_TRACE(raw);
      const Json once = norm(raw, options);
      EXPECT_TRUE(compat_field_violations(once).empty());
      EXPECT_LE(once["lokey"].get<int>(), once["hikey"].get<int>());
      EXPECT_LE(once["lovel"].get<int>(), once["hivel"].get<int>());
      // Both claims of the input are worked out afresh, so playable and the decode status cannot
      // drift apart.
      EXPECT_EQ(once["playable"], once["decode_status"] == "decoded");
      EXPECT_EQ(once["resolution_status"] == "missing", once["absolute_path"].is_null());
      if (once["loop_mode"] == "loop_off") {
        EXPECT_TRUE(once["loop_start"].is_null());
        EXPECT_TRUE(once["loop_end"].is_null());
      }
      // The second pass reads what the first one wrote, such as the path from absolute_path and
      // the loop from loop_mode. A rule that misread its own output would change the record here.
      EXPECT_EQ(normalize_region(once, options), once);
    }
  }
}

TEST(RegionNormalize, RefusesARecordThatIsNoRecord) {
  // A value that is not an object gets TypeError, which keeps a wrong kind of argument apart from
  // a record with unusable numbers, refused with UnusableRegionError.
  EXPECT_THROW(normalize_region(Json::array()), TypeError);
  EXPECT_THROW(normalize_region(Json("a.wav")), TypeError);
}

TEST(RegionNormalize, ListsWithoutProbing) {
  const Json raw = Json::parse(R"([{"mapping_source": "native", "playable": true, "decode_status": "decoded",
                                    "absolute_path": "/a.wav"}, {"absolute_path": "/b.NCW"}])");
  // The mapping source passed for a list is a default: it fills the second record and leaves the
  // "native" of the first.
  const Json out = normalize_regions(raw, "fallback");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["mapping_source"], "native");
  // With no probe run, the decoded and playable claims of the input are not carried over. An
  // unsupported container is still named, since that needs just the path.
  EXPECT_EQ(out[0]["decode_status"], "not_tested");
  EXPECT_EQ(out[0]["playable"], false);
  EXPECT_EQ(out[1]["mapping_source"], "fallback");
  EXPECT_EQ(out[1]["decode_status"], "unsupported_codec");
  // Null stands for no regions and gives an empty list, not an error.
  EXPECT_EQ(normalize_regions(nullptr), Json::array());
  EXPECT_EQ(normalize_regions(Json::array()), Json::array());
}

TEST(RegionNormalize, NonFiniteLevelsFallBackWithAWarning) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json volume, pan, tune;
    // One warning for each level that was reset, so three bad levels give three.
    std::size_t warnings;
  } cases[] = {
      {"nan", "inf", "-inf", 3},
      {Json(nan), Json(-inf), Json(inf), 3},
      {Json(-6.0), Json(0.5), Json(0.25), 0},
  };
  for (const auto& c : cases) {
    // Built by assignment, because JSON text has no literal for infinity or NaN. The first case
    // covers the same values as words, which are reset as well.
    Json raw = Json::object();
    raw["sample"] = "a.wav";
    raw["volume"] = c.volume;
    raw["pan"] = c.pan;
    raw["tune"] = c.tune;
    std::vector<std::string> warnings;
    NormalizeOptions options;
    options.warnings = &warnings;
    const Json out = normalize_region(raw, options);
    SCOPED_TRACE(raw.dump());
    for (const char* key : {"volume", "pan", "tune"}) EXPECT_TRUE(std::isfinite(out[key].get<double>())) << key;
    EXPECT_EQ(warnings.size(), c.warnings);
    if (c.warnings != 0) {
      EXPECT_EQ(out["volume"], 0.0);
      // Volume is looked at first, so the first warning is about it. It has to name both the
      // sample and the field, or a user could not find the region.
      EXPECT_NE(warnings[0].find("'a.wav'"), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("volume"), std::string::npos) << warnings[0];
    }
  }
  // A tune built from an infinite coarse tune is reset too.
  std::vector<std::string> warnings;
  NormalizeOptions options;
  options.warnings = &warnings;
  // The sum inf + 3/100 is infinite, so the tune falls back to 0.0. The one warning is for the
  // tune, not one for each of its parts.
  EXPECT_EQ(normalize_region(Json{{"coarse_tune", inf}, {"fine_tune", 3}}, options)["tune"], 0.0);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(RegionNormalize, NonFiniteKeyLeavesOnlyThatRegionOut) {
  const double inf = std::numeric_limits<double>::infinity();
  // Levels have a neutral value to fall back to; a key, a velocity or a loop point has none, so
  // the region is refused. The alias root_key is in the list to show that a value is checked
  // whichever name it came under.
  for (const char* field : {"lokey", "hikey", "pitch_keycenter", "root_key", "lovel", "hivel", "loop_start"}) {
    for (const Json& bad : {Json(inf), Json("nan"), Json("-inf")}) {
      SCOPED_TRACE(std::string(field) + " " + bad.dump());
      // The loop is valid from 0 to 10 until one field is replaced, so the replaced field is the
      // sole reason for the refusal.
      Json broken{{"name", "bad.wav"}, {"loop_mode", "loop_forward"}, {"loop_start", 0}, {"loop_end", 10}};
      broken[field] = bad;
      EXPECT_THROW(normalize_region(broken), UnusableRegionError);
      // The broken region lies between two good ones, which shows that the list goes on after it
      // and keeps the order of the rest.
      const Json regions = Json::array({Json{{"name", "good.wav"}}, broken, Json{{"name", "also.wav"}}});
      std::vector<std::string> warnings;
      const Json out = normalize_regions(regions, "fallback", &warnings);
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0]["sample"], "good.wav");
      EXPECT_EQ(out[1]["sample"], "also.wav");
      // For a list the refusal becomes one warning per region left out, and the call itself does
      // not throw.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("'bad.wav' was left out"), std::string::npos) << warnings[0];
    }
  }
}

// A record normalised where it lies reads every input before its first
// write: it must give what a copy gives, warnings and refusals included (the
// labels in them name the input's own sample, not the written one).
// A record's own keys keep their places and new ones follow in the
// normaliser's order; a value is replaced unless it is the same text, so a
// real key number becomes an integer and a numeric "sample" a text.
TEST(RegionNormalize, ExistingKeysKeepTheirPlacesAndTakeTheirNewValues) {
  NormalizeOptions options;
  options.resolved_path = "/x/a.wav";
  const Json r = norm(R"({"lokey": 60.0, "sample": "/x/a.wav", "absolute_path": 7, "loop_mode": "loop_off",
                          "decode_status": 3, "is_linked": "yes", "playable": 1, "name": "n"})",
                      options);
  // Compared as text, since this shows the order of the keys and tells 60 from 60.0. The path from
  // the options replaces the number 7 in its old place, while the mirrors filePath and samplePath
  // come last.
  EXPECT_EQ(r.dump(),
            R"({"lokey":60,"sample":"/x/a.wav","absolute_path":"/x/a.wav","loop_mode":"loop_off",)"
            R"("decode_status":"not_tested","is_linked":true,"playable":false,"name":"n",)"
            R"("resolvedAudioPath":"/x/a.wav","originalSampleReference":"n","hikey":60,"pitch_keycenter":60,)"
            R"("lovel":1,"hivel":127,"volume":0.0,"pan":0.0,"tune":0.0,"loop_start":null,"loop_end":null,)"
            R"("mapping_source":"fallback","resolution_status":"resolved","sourceAudioPath":"/x/a.wav",)"
            R"("playableAudioPath":"/x/a.wav","decode_error":null,"filePath":"/x/a.wav","samplePath":"/x/a.wav"})");
}

// A memo of probe answers read in place gives the record the probe gives,
// and a path the memo does not hold is still probed.
TEST(RegionNormalize, AHeldProbeAnswerGivesWhatTheProbeGives) {
  // A success, a failure, an answer without a status and a null answer: the four shapes the probe
  // tests above use.
  const Json answers[] = {
      Json::parse(R"({"decode_status": "decoded", "decode_error": null, "sample_rate": 44100, "channels": 2,
                      "frames": 9, "format": "WAV"})"),
      Json::parse(R"({"decode_status": "decode_failed", "decode_error": "bad", "sample_rate": null})"),
      Json::parse(R"({"sample_rate": 0})"),
      Json(nullptr),
  };
  // The record brings its own channels and sample_length, so both ways also have to agree on what
  // an answer replaces and what it leaves.
  const Json record = Json::parse(R"({"name": "z", "sample": "z.wav", "channels": 1, "sample_length": 3})");
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    NormalizeOptions probed;
    probed.resolved_path = "/s/a.wav";
    probed.probe = [&answer](const std::string&) { return answer; };
    NormalizeOptions held;
    held.resolved_path = "/s/a.wav";
    // The lookup gives a pointer to an answer that is not copied here, so the answer has to
    // outlive the call; the array above does.
    held.probe_lookup = [&answer](const std::string& path) {
      EXPECT_EQ(path, "/s/a.wav");
      return &answer;
    };
    // Must not run, not even for the null answer: the pointer to it is not null, so it counts as
    // held.
    held.probe = [](const std::string&) -> Json {
      ADD_FAILURE() << "probed although the answer is held";
      return nullptr;
    };
    EXPECT_EQ(normalize_region(record, held).dump(), normalize_region(record, probed).dump());
  }
  int probes = 0;
  NormalizeOptions missed;
  missed.resolved_path = "/s/b.wav";
  // A null pointer, unlike a null answer, means that the path is not held, and the normaliser
  // turns to the probe.
  missed.probe_lookup = [](const std::string&) -> const Json* { return nullptr; };
  missed.probe = [&probes](const std::string&) {
    ++probes;
    return Json{{"decode_status", "decoded"}};
  };
  EXPECT_EQ(normalize_region(record, missed)["playable"], true);
  EXPECT_EQ(probes, 1);
}

// Exact texts of records that meet the shortcuts of the normaliser's hot
// path: no dropped alias (one pass finds none), aliases dropped from the
// front, middle and end of a record, legacy loop flags in every presence,
// a null first alias, a playableAudioPath present or added, paths that are
// no text, and loop modes kept, rewritten or added. Each text
// was taken from the normaliser before those shortcuts; an error's message
// stands for a refused record.
TEST(RegionNormalize, RecordsKeepTheExactTextsOfTheFullSearches) {
  struct Case {
    const char* raw;
    const char* resolved;  // nullptr: none given
    const char* expected;
  };
  // The rows are included inside these braces, so each has to be an initialiser of Case in the
  // order of its fields: raw, resolved, expected.
  const Case cases[] = {
#include "region_normalize_pinned.inc"
  };
  const Json answer = {{"decode_status", "decoded"},
                       {"decode_error", nullptr},
                       {"sample_rate", 44100},
                       {"channels", 2},
                       {"frames", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    NormalizeOptions options;
    options.mapping_source = "native";
    if (c.resolved != nullptr) options.resolved_path = c.resolved;
    // One path is held and no probe is set, so a record with any other path is normalised without
    // an answer.
    options.probe_lookup = [&answer](const std::string& path) { return path == "/x/a.wav" ? &answer : nullptr; };
    std::string text;
    // Just the refusal of an unusable region is turned into text. Any other error fails the test.
    try {
      text = normalize_region(Json::parse(c.raw), options).dump();
    } catch (const UnusableRegionError& error) {
      text = error.what();
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST(RegionNormalize, InPlaceGivesWhatACopyGives) {
  const double inf = std::numeric_limits<double>::infinity();
  // Many of these hold fields that are both read and overwritten, such as a sample that a warning
  // quotes, so a write made too early would show. An infinite hivel is among them to have refusals
  // compared as well.
  const Json records[] = {
      Json::object(),
      Json{{"name", "only a name"}},
      Json{{"sample_path", "/lib/a.wav"},
           {"root_key", 40},
           {"low_key", 50},
           {"high_key", 30},
           {"loVel", 90},
           {"hiVel", 10},
           {"unity_note", 12}},
      Json{{"absolute_path", "/lib/b.sfark"}, {"sample", "old"}, {"volume", "nan"}, {"pan", inf}, {"coarse_tune", inf}},
      Json{{"name", "n"},
           {"sample", "label.wav"},
           {"volume", -inf},
           {"tune", "inf"},
           {"loopEnabled", "yes"},
           {"loop_start", 5},
           {"loop_end", 50}},
      Json{{"sample_id", "id-7"},
           {"filePath", "/x/c.wav"},
           {"loop_enabled", false},
           {"loop_mode", "forward"},
           {"loop_start", 1},
           {"loop_end", 9},
           {"fine_tune", 30},
           {"coarse_tune", -2}},
      Json{{"sample", "bad.wav"}, {"absolute_path", "/q/bad.wav"}, {"hivel", "-inf"}},
      Json{{"sample", "bad2.wav"}, {"loop_end", inf}},
  };
  const auto probe = [](const std::string& path) -> Json {
    // The frame count is the length of the path, 15 for /resolved/r.wav and 10 for /lib/a.wav, so
    // asking about the wrong path changes the record.
    return Json{{"decode_status", "decoded"}, {"sample_rate", 48000}, {"channels", 2}, {"frames", path.size()}};
  };
  // The options handed over give their reference to the record: a
  // reference that is null, a text, or no text at all.
  for (const Json& record : records) {
    for (const bool probed : {false, true}) {
      for (const Json& resolved : {Json(nullptr), Json("/resolved/r.wav")}) {
        for (const Json& reference : {Json(nullptr), Json("/old/ref.wav"), Json(17)}) {
          SCOPED_TRACE(record.dump() + (probed ? " probed " : " ") + resolved.dump() + " " + reference.dump());
          std::vector<std::string> copy_warnings, in_place_warnings, handed_warnings;
          NormalizeOptions options;
          options.resolved_path = resolved;
          options.original_reference = reference;
          if (probed) options.probe = probe;
          options.warnings = &copy_warnings;
          // The record, or the refusal's message.
          const auto outcome = [](auto&& normalize) -> std::pair<Json, std::string> {
            try {
              return {normalize(), std::string()};
            } catch (const UnusableRegionError& error) {
              return {Json(), error.what()};
            }
          };
          // The record is passed as a constant and has to be copied. This run is the measure for
          // the other two.
          const auto [copied, copy_error] = outcome([&] { return normalize_region(record, options); });
          // Each run writes to its own list; in a shared one the warnings would pile up and could
          // not be compared.
          options.warnings = &in_place_warnings;
          // A temporary is handed over, which the normaliser may change where it lies.
          const auto [in_place, in_place_error] = outcome([&] { return normalize_region(Json(record), options); });
          // A copy of the options, because the call below moves from it and its warnings go to a
          // third list.
          NormalizeOptions handed_over = options;
          handed_over.warnings = &handed_warnings;
          const auto [handed, handed_error] =
              outcome([&] { return normalize_region(Json(record), std::move(handed_over)); });
          // Text is compared so that a key in another place, or an integer that became a real
          // number, counts as a difference.
          EXPECT_EQ(in_place.dump(), copied.dump());
          EXPECT_EQ(in_place_warnings, copy_warnings);
          EXPECT_EQ(in_place_error, copy_error);
          EXPECT_EQ(handed.dump(), copied.dump());
          EXPECT_EQ(handed_warnings, copy_warnings);
          EXPECT_EQ(handed_error, copy_error);
        }
      }
    }
  }
}

TEST(RegionCompatViolations, ReportsEachBreachInOrder) {
  struct Case {
    const char* record;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"absolute_path": "/a.wav"})",
       {"filePath missing while absolute_path is set", "samplePath missing while absolute_path is set",
        "resolvedAudioPath contradicts absolute_path", "sourceAudioPath contradicts absolute_path"}},
      {R"({"filePath": "/a.wav"})", {"filePath is set while there is no resolved audio path"}},
      {R"({"unity_note": 61, "pitch_keycenter": 60})", {"unity_note (61) contradicts pitch_keycenter (60)"}},
      {R"({"unity_note": "60", "pitch_keycenter": 60})", {"unity_note (60) contradicts pitch_keycenter (60)"}},
      {R"({"absolute_path": "/a.wav", "filePath": "/b.wav", "samplePath": "/a.wav", "resolvedAudioPath": "/a.wav",
           "sourceAudioPath": "/a.wav"})",
       {"filePath (/b.wav) contradicts absolute_path (/a.wav)"}},
      {R"({"playable": true, "decode_status": "not_tested"})", {"playable is true without a successful decode"}},
      {R"({"playable": 1})", {"playable is true without a successful decode"}},
      {R"({"playable": false, "unity_note": null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Whole lists are compared, so an extra message or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(compat_field_violations(Json::parse(c.record)), c.expected);
  }
}

}  // namespace
}  // namespace qm::model
