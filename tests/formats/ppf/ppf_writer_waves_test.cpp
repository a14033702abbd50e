// Sample files made by sox become 16-bit YTWV waves: exact for 16- and
// 8-bit sources, dithered by the transposition otherwise, trimmed where the
// region ends early, one per channel, named by their SHA-1 and converted once
// per wave key. Each stream, patched to AIFF, is read back by sox and
// sndfile-info.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../scratch_support.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_waves.hpp"
#include "formats/ppf/ppf_ytwv.hpp"
#include "model/audio_convert.hpp"
#include "model/dither.hpp"

namespace ppf = qm::formats::ppf;
namespace sc = qm::formats::scratch;
using qm::Json;

namespace {

// Sox's synth hands its tones to the channels in turn, so the first channel gets 440 Hz, the
// second 660 and the third 880; channels that were swapped or mixed would not compare equal. At
// 44100 Hz the default 0.1 seconds makes 4410 frames. The exit code is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string make_source(const sc::ScratchDir& dir, const std::string& name, const std::string& format, int channels,
                        double seconds = 0.1, const std::string& gain = "-6") {
  const auto path = dir / name;
  int rc = -1;
  const std::string out = sc::sh("sox -n -r 44100 " + format + " -c " + std::to_string(channels) + " " + sc::q(path) +
                                     " synth " + std::to_string(seconds) + " sine 440 sine 660 sine 880 gain " + gain,
                                 &rc);
  EXPECT_EQ(rc, 0) << out;
  return path.string();
}

// The FBIN of a wave entry: the stream after its four chunks' headers.
std::string fbin_of(const std::string& entry) {
  // Adding 8 skips the four-letter tag and the four-byte size. All that follows is taken as the
  // stream, which holds only while FBIN is the last chunk of the entry.
  const auto at = entry.find("FBIN");
  EXPECT_NE(at, std::string::npos);
  return entry.substr(at + 8);
}

// Reads only the low two bytes of the chunk's big-endian size, which is enough for titles cut to
// 20 characters. The casts matter: a plain char of 0x80 or more could be negative and spoil the
// sum.
std::string title_of(const std::string& entry) {
  const auto at = entry.find("ETIT");
  const auto size = (static_cast<unsigned char>(entry[at + 6]) << 8) | static_cast<unsigned char>(entry[at + 7]);
  return entry.substr(at + 8, size);
}

std::vector<std::int16_t> pcm_of(const std::string& entry) { return ppf::_decode_pcm(ppf::parse_ytwv(fbin_of(entry))); }

Json mapping(const Json& region) { return ppf::region_mapping(region); }

// A record's (EUID, entry) pairs, read back from its stage where it was set aside.
std::vector<std::pair<std::string, std::string>> entries_of(const ppf::WaveRecord& record) {
  // A record whose cache has a stage leaves `entry` empty and keeps its bytes in the stage, so
  // both kinds come out here in the same form and can be compared directly.
  std::vector<std::pair<std::string, std::string>> out;
  for (const ppf::PackWave& blob : record.blobs)
    out.emplace_back(blob.euid, blob.stage != nullptr ? blob.stage->read(blob.staged) : blob.entry);
  return out;
}

}  // namespace

TEST(PpfWaves, ExactSourcesKeepTheirSamples) {
  sc::ScratchDir dir("ppf-waves-exact");
  struct Case {
    const char* name;
    const char* format;
    int channels;
    // An 8-bit sample read as 16 bits is shifted up by eight, so every value must be a multiple of
    // 256.
    int scale;
  };
  const std::vector<Case> cases = {{"mono16.wav", "-b 16", 1, 1},
                                   {"stereo16.wav", "-b 16", 2, 1},
                                   {"unsigned8.wav", "-e unsigned-integer -b 8", 1, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_source(dir, c.name, c.format, c.channels);
    ppf::WaveCache cache;
    std::vector<std::string> warnings;
    const Json info = mapping({{"path", path}});
    // The record is a reference into `cache`, so the cache has to live as long as `w` is read.
    const ppf::WaveRecord& w = ppf::_wave_blobs_for(path, info, cache, warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(w.dither.has_value());
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.frames, 4410);
    ASSERT_EQ(w.euids.size(), static_cast<std::size_t>(c.channels));
    // The source through libsndfile's 16-bit reading, channel by channel.
    const auto [src, rate] = qm::model::read_int_pcm<std::int16_t>(path, {0, -1, true});
    for (int ch = 0; ch < c.channels; ++ch) {
      const auto got = pcm_of(w.blobs[static_cast<std::size_t>(ch)].entry);
      ASSERT_EQ(got.size(), 4410U);
      for (std::size_t f = 0; f < got.size(); ++f) {
        // The source is interleaved while each wave holds one channel: frame 3 of the right
        // channel in a stereo file is src.data[3 * 2 + 1], item 7.
        ASSERT_EQ(got[f], src.data[f * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)]);
        if (c.scale != 1) {
          ASSERT_EQ(got[f] % c.scale, 0);
        }
      }
      EXPECT_EQ(w.blobs[static_cast<std::size_t>(ch)].euid, w.euids[static_cast<std::size_t>(ch)]);
      // The EUID is the SHA-1 of the stream alone; the entry's title and other chunks do not enter
      // it.
      EXPECT_EQ(qm::sha1_hex(fbin_of(w.blobs[static_cast<std::size_t>(ch)].entry)),
                w.euids[static_cast<std::size_t>(ch)]);
    }
  }
}

TEST(PpfWaves, OtherSourcesAreReducedWithTheTranspositionsDither) {
  sc::ScratchDir dir("ppf-waves-dither");
  const std::string p24 = make_source(dir, "deep24.wav", "-b 24", 1);
  // The gain of +8 dB drives the sines past full scale, so the reduction to 16 bits has samples to
  // clip.
  const std::string pf = make_source(dir, "float32.wav", "-e floating-point -b 32", 2, 0.1, "+8");
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  const Json info = mapping({{"path", p24}});
  // The pair {7, 3} must be the same one given to reduce_to_int16 below, since the choice of
  // dither depends on it.
  const ppf::WaveRecord& w = ppf::_wave_blobs_for(p24, info, cache, warnings, {7, 3});
  const auto read = qm::model::read_channel_first(p24);
  // The expected samples come from the reduction called directly. Comparing them one for one also
  // requires the dither to be repeatable, with the same noise on every run.
  const auto want = qm::model::reduce_to_int16(read.audio, 44100, 7, 3);
  ASSERT_TRUE(want.report["dither"].is_string());
  EXPECT_EQ(w.dither, want.report["dither"].get<std::string>());
  EXPECT_EQ(pcm_of(w.blobs[0].entry), want.data);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0], "deep24.wav: PCM_24 reduced to 16-bit with dither " + *w.dither + " \u2014 YTWV holds 16-bit");

  // A float file over full scale names its clipped samples.
  const ppf::WaveRecord& f = ppf::_wave_blobs_for(pf, mapping({{"path", pf}}), cache, warnings);
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(f.euids.size(), 2U);
  EXPECT_EQ(warnings[1].rfind("float32.wav: FLOAT reduced to 16-bit with dither ", 0), 0U) << warnings[1];
  EXPECT_NE(warnings[1].find(" sample(s) clipped \u2014 YTWV holds 16-bit"), std::string::npos) << warnings[1];

  // 24-bit samples already on the 16-bit grid need no dither.
  const auto on_grid = dir / "grid24.wav";
  int rc = -1;
  // Going down to 16 bits and back to 24 leaves the low eight bits of each sample zero: the file
  // is still PCM_24, yet nothing is lost when it is reduced.
  sc::sh("sox " + sc::q(dir / "deep24.wav") + " -b 16 " + sc::q(dir / "g16.wav") + " && sox " + sc::q(dir / "g16.wav") +
             " -b 24 " + sc::q(on_grid),
         &rc);
  ASSERT_EQ(rc, 0);
  const ppf::WaveRecord& g =
      ppf::_wave_blobs_for(on_grid.string(), mapping({{"path", on_grid.string()}}), cache, warnings);
  // A deep source is reported even when its reduction is exact; the absent dither and the wording
  // of the warning tell the two cases apart.
  EXPECT_FALSE(g.dither.has_value());
  EXPECT_EQ(warnings.back(),
            "grid24.wav: PCM_24 reduced to 16-bit exactly (already on the 16-bit grid, no dither needed) \u2014 YTWV "
            "holds 16-bit");
}

TEST(PpfWaves, OneConversionPerWaveKey) {
  sc::ScratchDir dir("ppf-waves-cache");
  // A 24-bit source gives one warning per conversion, so the length of `warnings` counts the
  // conversions made.
  const std::string p = make_source(dir, "once.wav", "-b 24", 1);
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  const Json a = mapping({{"path", p}, {"pitch_keycenter", 60}, {"lokey", 10}});
  // Only `lokey` differs from `a`. The key range is not part of the wave key, so this mapping must
  // find the record already made.
  const Json b = mapping({{"path", p}, {"pitch_keycenter", 60}, {"lokey", 90}});
  const Json other_root = mapping({{"path", p}, {"pitch_keycenter", 61}});
  const Json other_end = mapping({{"path", p}, {"pitch_keycenter", 60}, {"sampleEnd", 100}});
  const ppf::WaveRecord& first = ppf::_wave_blobs_for(p, a, cache, warnings);
  const ppf::WaveRecord& again = ppf::_wave_blobs_for(p, b, cache, warnings);
  // Comparing addresses shows that the record was reused and not rebuilt with equal contents. The
  // checks against `first` further down also need records to stay where they are while the cache
  // grows.
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(warnings.size(), 1U);
  EXPECT_NE(&ppf::_wave_blobs_for(p, other_root, cache, warnings), &first);
  EXPECT_NE(&ppf::_wave_blobs_for(p, other_end, cache, warnings), &first);
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_EQ(warnings.size(), 3U);
  // The key starts with the path, holds the root note in fourth place and ends with the sample
  // end; a change in any of these makes another wave.
  EXPECT_EQ(ppf::_wave_key(p, other_end).dump(), Json::array({p, nullptr, nullptr, 60, false, 100}).dump());

  // Transpositions over three pairs whose first and third share a key.
  const Json r1 = {{"path", p}, {"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 60}};
  const Json r2 = {{"path", p}, {"pitch_keycenter", 61}};
  const Json r3 = {{"path", p}, {"lokey", 60}, {"hikey", 70}, {"pitch_keycenter", 60}};
  const Json m1 = mapping(r1), m2 = mapping(r2), m3 = mapping(r3);
  // The entries are pairs of pointers, so the regions and mappings are named locals that outlive
  // the call.
  const auto tr = ppf::_wave_transpositions({{&r1, &m1}, {&r2, &m2}, {&r3, &m3}});
  EXPECT_EQ(tr.size(), 2U);
  EXPECT_EQ(tr.at(ppf::_wave_key(p, m1)), qm::model::wave_transposition(Json::array({r1, r3})));
  // Together r1 and r3 cover keys 40 to 70 around root 60, which is 20 below and 10 above; the
  // pair is two more on each side. r1 alone ends at its root, so the 12 shows that r3 was counted
  // too.
  EXPECT_EQ(tr.at(ppf::_wave_key(p, m1)), (std::pair<int, int>{22, 12}));
  EXPECT_EQ(tr.at(ppf::_wave_key(p, m2)), qm::model::wave_transposition(Json::array({r2})));
}

TEST(PpfWaves, TrimmingNeverCutsALoopEnd) {
  sc::ScratchDir dir("ppf-waves-trim");
  // 5000 frames at 44100 Hz.
  const std::string p = make_source(dir, "trim.wav", "-b 16", 1, 5000.0 / 44100.0);
  struct Case {
    const char* region;
    std::int64_t frames;
  };
  // The length is the larger of `sampleEnd` and the loop end plus one, never more than the file's
  // 5000 frames. The loop end is the last frame played, so 2999 needs 3000 frames and overrides a
  // sample end of 1000, while a loop end of 500 already fits and leaves 1000.
  const std::vector<Case> cases = {
      {R"({"sampleEnd": 1000})", 1000},
      {R"({"sampleEnd": 6000})", 5000},
      {R"({"sampleEnd": 1000, "loop_mode": "loop_forward", "loop_start": 10, "loop_end": 2999})", 3000},
      {R"({"sampleEnd": 1000, "loop_mode": "loop_forward", "loop_start": 10, "loop_end": 500})", 1000},
      {R"({"sampleEnd": 1000, "loop_mode": "loop_forward", "loop_start": 10, "loop_end": 4999})", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    Json region = Json::parse(c.region);
    region["path"] = p;
    ppf::WaveCache cache;
    std::vector<std::string> warnings;
    const Json info = mapping(region);
    const ppf::WaveRecord& w = ppf::_wave_blobs_for(p, info, cache, warnings);
    EXPECT_EQ(w.frames, c.frames);
    const auto wave = ppf::parse_ytwv(fbin_of(w.blobs[0].entry));
    EXPECT_EQ(wave.comm.frames, c.frames);
    ASSERT_EQ(wave.marks.size(), 2U);
    // The second marker stands at the loop end when the region loops and at the frame count
    // otherwise: 1000 in the first case and 5000 in the second, where the requested end lies past
    // the file.
    EXPECT_EQ(wave.marks[1].position, info["loops"].get<bool>() ? info["loop_end"].get<std::int64_t>() : c.frames);
  }
}

TEST(PpfWaves, StreamsReadBackAsAiffWithTheirRateFramesNoteAndLoop) {
  sc::ScratchDir dir("ppf-waves-aiff");
  // 0.2 seconds make 8820 frames, so the 4000 found below prove the trim. The space in the name
  // also tests the shell quoting and the title.
  const std::string p = make_source(dir, "read back.wav", "-b 16", 2, 0.2);
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  const Json info = mapping({{"path", p},
                             {"pitch_keycenter", 62},
                             {"loop_mode", "loop_forward"},
                             {"loop_start", 100},
                             {"loop_end", 3000},
                             {"sampleEnd", 4000}});
  const ppf::WaveRecord& w = ppf::_wave_blobs_for(p, info, cache, warnings);
  ASSERT_EQ(w.blobs.size(), 2U);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::string aiff = fbin_of(w.blobs[ch].entry);
    const auto raw = dir / ("c" + std::to_string(ch) + ".ytwv");
    sc::spit(raw, aiff);
    // The hash is taken before the form type is changed, because the EUID covers the stream as
    // stored. sha1sum prints 40 hex digits ahead of the file name.
    EXPECT_EQ(sc::sh("sha1sum " + sc::q(raw)).substr(0, 40), w.euids[ch]);
    ASSERT_EQ(aiff.substr(8, 4), "YTWV");
    // The form type follows the FORM tag and its size, at byte 8. The new type is also four
    // letters, so no size or offset in the stream changes.
    aiff.replace(8, 4, "AIFF");
    const auto file = dir / ("c" + std::to_string(ch) + ".aiff");
    sc::spit(file, aiff);
    int rc = -1;
    const std::string soxi = sc::sh("sox --i " + sc::q(file), &rc);
    EXPECT_EQ(rc, 0) << soxi;
    EXPECT_NE(soxi.find("Sample Rate    : 44100"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("4000 samples"), std::string::npos) << soxi;
    const std::string inst = sc::sh("sndfile-info --instrument " + sc::q(file), &rc);
    EXPECT_EQ(rc, 0) << inst;
    EXPECT_NE(inst.find("Base note   : 62"), std::string::npos) << inst;
    EXPECT_NE(inst.find("Mode : fwd     Start :    100   End :   3000"), std::string::npos) << inst;
    EXPECT_EQ(title_of(w.blobs[ch].entry), "read back");
  }
}

TEST(PpfWaves, EqualChannelsGiveOneEuid) {
  sc::ScratchDir dir("ppf-waves-equal");
  const auto path = dir / "same.wav";
  int rc = -1;
  // Widening a mono file to two channels copies it, so both streams are byte for byte equal. The
  // record still lists two EUIDs, one per channel.
  sc::sh("sox -n -r 44100 -b 16 -c 1 " + sc::q(dir / "m.wav") + " synth 0.05 sine 300 && sox " + sc::q(dir / "m.wav") +
             " -c 2 " + sc::q(path),
         &rc);
  ASSERT_EQ(rc, 0);
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  const ppf::WaveRecord& w = ppf::_wave_blobs_for(path.string(), mapping({{"path", path.string()}}), cache, warnings);
  ASSERT_EQ(w.euids.size(), 2U);
  EXPECT_EQ(w.euids[0], w.euids[1]);
}

TEST(PpfWaves, MissingAndThreeChannelSamplesAreRefused) {
  sc::ScratchDir dir("ppf-waves-refused");
  const std::string three = make_source(dir, "three.wav", "-b 16", 3);
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  // The path is taken as Json so that a null can be passed as well as a string.
  auto refusal = [&](const Json& path) {
    try {
      (void)ppf::_wave_blobs_for(path, mapping({{"path", path}}), cache, warnings);
    } catch (const ppf::PpfExportError& e) {
      return std::string(e.what());
    }
    return std::string("(converted)");
  };
  EXPECT_EQ(refusal(three), "three.wav has 3 channels; a Genos keybank holds mono or a LEFT/RIGHT pair");
  EXPECT_EQ(refusal(nullptr), "sample file is missing: None");
  EXPECT_EQ(refusal(""), "sample file is missing: ''");
  // The path is quoted as Python's repr does it: in single quotes, or in double quotes when it
  // contains a single quote itself. A null prints as None.
  EXPECT_EQ(refusal((dir / "it's.wav").string()), "sample file is missing: \"" + (dir / "it's.wav").string() + "\"");
  // A directory exists but is not a sample file, so it is refused with the same words as a missing
  // one.
  EXPECT_EQ(refusal(dir.path().string()), "sample file is missing: '" + dir.path().string() + "'");
  // A refused sample leaves no record behind, not even an empty one that a later call could find.
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_TRUE(warnings.empty());
}

TEST(PpfWaves, TitlesAreTheBaseNameCutTo20Characters) {
  struct Case {
    const char* path;
    const char* title;
  };
  // Leading dots belong to the name, so `.wav` and `..wav` have no extension to drop, while
  // `a..wav` loses only its last part. The cut counts characters, not bytes: the accented title
  // has 3 + 1 + 3 + 1 characters before its digits, so 12 of the 14 digits remain, 28 bytes in
  // all. An empty path falls back to `sample`.
  const std::vector<Case> cases = {
      {"/x/Grand Piano C4 forte layer.wav", "Grand Piano C4 forte"},
      {"/x/a.b.wav", "a.b"},
      {"/x/.wav", ".wav"},
      {"/x/..wav", "..wav"},
      {"/x/a..wav", "a."},
      {"/x/noext", "noext"},
      {"/x/.wav.wav", ".wav"},
      {"/x/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e 12345678901234.wav",
       "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e 123456789012"},
      {"/x/.", "."},
      {"", "sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(ppf::_wave_title(c.path), c.title) << c.path;
}

TEST(PpfWaves, ConversionAheadMatchesOneRegionAfterAnother) {
  sc::ScratchDir dir("ppf-waves-ahead");
  std::vector<Json> regions, mappings;
  for (int i = 0; i < 6; ++i) {
    // Channel counts alternate between one and two, and 24-bit sources make each conversion leave
    // a warning whose order can be checked.
    const std::string p = make_source(dir, "w" + std::to_string(i) + ".wav", "-b 24", 1 + i % 2, 0.05);
    regions.push_back({{"path", p}, {"pitch_keycenter", 60 + i}});
  }
  regions.push_back(regions[0]);  // the same wave again
  const std::string three = make_source(dir, "three.wav", "-b 16", 3, 0.05);
  for (const auto& r : regions) mappings.push_back(mapping(r));
  std::vector<ppf::RegionMapping> entries;
  // The addresses are taken only once both vectors are full; a later push_back could move the
  // elements and leave the entries dangling.
  for (std::size_t i = 0; i < regions.size(); ++i) entries.emplace_back(&regions[i], &mappings[i]);
  const auto tr = ppf::_wave_transpositions(entries);

  // The waves made ahead are set aside on disk by the helpers that made
  // them, side by side; the plain ones stay in memory. Both hold the same.
  const std::unique_ptr<ppf::WaveStage> stage = ppf::WaveStage::open();
  ASSERT_NE(stage, nullptr);
  // The stage is declared before the cache that points to it, so it is destroyed after it.
  ppf::WaveCache ahead(stage.get()), plain;
  std::vector<std::string> w_ahead, w_plain;
  ppf::_convert_ahead(entries, tr, ahead, w_ahead);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json& path = mappings[i]["path"];
    // Each wave is already in `ahead`, so these calls must convert nothing and add no warning;
    // otherwise `w_ahead` would grow longer than `w_plain`.
    const auto& a = ppf::_wave_blobs_for(path, mappings[i], ahead, w_ahead, tr.at(ppf::_wave_key(path, mappings[i])));
    const auto& b = ppf::_wave_blobs_for(path, mappings[i], plain, w_plain, tr.at(ppf::_wave_key(path, mappings[i])));
    for (const ppf::PackWave& blob : a.blobs) EXPECT_TRUE(blob.entry.empty()) << "held in memory beside its stage";
    EXPECT_EQ(entries_of(a), entries_of(b));
    EXPECT_EQ(a.dither, b.dither);
  }
  // Seven regions, but the last repeats the first, which leaves six waves and six warnings.
  EXPECT_EQ(ahead.size(), 6U);
  EXPECT_EQ(w_ahead, w_plain);
  EXPECT_EQ(w_ahead.size(), 6U);

  // A failure in the middle: the warnings before it, then its error.
  Json bad = {{"path", three}};
  Json bad_map = mapping(bad);
  // The bad region is third, so entries 0 and 1 come before the failure and entry 2 after it.
  std::vector<ppf::RegionMapping> with_bad = {entries[0], entries[1], {&bad, &bad_map}, entries[2]};
  ppf::WaveCache cache;
  std::vector<std::string> warnings;
  EXPECT_THROW(ppf::_convert_ahead(with_bad, ppf::_wave_transpositions(with_bad), cache, warnings),
               ppf::PpfExportError);
  EXPECT_EQ(warnings, std::vector<std::string>(w_plain.begin(), w_plain.begin() + 2));
  // Only the two waves ahead of the failure are recorded. The one behind it must not appear in the
  // cache, just as if the regions had been converted one by one.
  EXPECT_EQ(cache.size(), 2U);
}
