// One table over the instrument writers: every writer is a row, every
// property of an instrument a column. A fixture instrument built here
// carries each property; each writer writes it and our reader of the same
// format reads it back. A cell says "kept" (what comes back plays as what
// went in) or "named" (the export's warnings name the loss, with its count).
// A writer or a property without its cell fails the table, and so does a
// loss a cell does not allow, a named loss the warnings keep quiet about, or
// a cell that says "named" where the writer now keeps the property.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "../../app/storage/storage_support.hpp"
#include "../x7l/x7l_builder.hpp"
#include "api/export/frame/source_preset_parts.hpp"
#include "api/export/kits/export_sfz_drumkit_route.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "api/export/kits/txperf_drumkit_route.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "api/import/sample_import_routes.hpp"
#include "api/export/sample_sets/sfz_project_export.hpp"
#include "api/import/sfz_import.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/gig/gig_importer.hpp"
#include "formats/kontakt/kontakt_v3.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/korg/korg_import.hpp"
#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/http_export.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "formats/medeli/medeli_voi_writer.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/nord/nsmpproj_reader.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "formats/x7l/x7l_export.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "model/kit_drums.hpp"
#include "model/sample_metadata.hpp"
#include "model/region_schema.hpp"
#include "roads_writers.hpp"

namespace qm::formats::roads {
namespace {

// ---- Fixtures and what each property reads back as -------------------------

// The samples of the fixtures, made once per run.
class Sources {
 public:
  // Only stores the path: the directory has to exist before the first `tone` or `over` call, not
  // before construction. The test relies on this, since it creates `src` after building the
  // object.
  explicit Sources(const fs::path& dir) : dir_(dir) {}
  // A 16-bit mono tone of `frames` frames.
  std::string tone(double hz, int frames = 8000, int channels = 1) {
    // `tone` and `over` draw on the same counter, so each call writes a new file, even for a pitch
    // already used.
    const fs::path p = dir_ / ("tone" + std::to_string(n_++) + ".wav");
    // The `s` after the length makes sox count samples instead of seconds, so the default is 8000
    // frames, about 0.18 s at 44.1 kHz, which is longer than any loop end set on these tones. With
    // more than one channel, each carries the same sine.
    sh("sox -n -r 44100 -b 16 -c " + std::to_string(channels) + " " + q(p) + " synth " + std::to_string(frames) +
       "s sine " + std::to_string(hz) + " vol 0.5");
    return p.string();
  }
  // A 32-bit float tone peaking at +6 dBFS (sox would clip it).
  std::string over(double hz) {
    const fs::path p = dir_ / ("over" + std::to_string(n_++) + ".wav");
    // libsndfile needs the rate, the channel count and the format filled in before it opens a file
    // for writing.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::vector<float> pcm(8000);
    // Amplitude 2.0 is 20 * log10(2), about 6 dB above full scale. A float file stores such values
    // as they are, where a 16-bit one could hold nothing above 1.0.
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<float>(2.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 44100.0));
    // The call counts frames, not values; the vector's size serves because the file has one
    // channel.
    sf_writef_float(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    // Closing completes the header, so the file has to be closed before its path goes to a writer.
    sf_close(f);
    return p.string();
  }

 private:
  fs::path dir_;
  int n_ = 0;
};

// Works on a copy of the region, so one region can be tagged for several presets. Regions given
// the same index, bank and program belong to one preset, as the two equal regions of the `Stacked`
// column do.
Json preset(Json r, int index, int bank, int program, const char* name) {
  r["sf2PresetIndex"] = index;
  r["sf2PresetBank"] = bank;
  r["sf2PresetProgram"] = program;
  r["sf2PresetName"] = name;
  return r;
}

// Matches the exact key range, not an overlap; a region without one of the fields reads as -1 and
// is not found. The pointers lead into `back`, which has to outlive them unchanged. Callers check
// how many they get, so a zone that was split, moved or dropped shows up as a wrong count.
std::vector<const Json*> on_keys(const Json& back, std::int64_t lokey, std::int64_t hikey) {
  std::vector<const Json*> out;
  for (const Json& r : back)
    if (int_field(r, {"lokey"}, -1) == lokey && int_field(r, {"hikey"}, -1) == hikey) out.push_back(&r);
  return out;
}

// The source's frames a region plays, its sample read where it lies.
std::int64_t played_frames(const Json& r) {
  const Json* path = find_key(r, "absolute_path");
  // -1 equals no length a column expects, so a region without a readable sample counts as not
  // kept.
  if (path == nullptr || !path->is_string()) return -1;
  SF_INFO info{};
  SNDFILE* f = sf_open(path->get<std::string>().c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  // Only the length in the header is needed, to resolve the trim against it. Comparing lengths
  // lets a writer cut the sample: frames 8000 to 15000 of the source and frames 0 to 7000 of a cut
  // file both give 7000.
  const auto [start, end] = model::region_trim(r, info.frames);
  return end - start;
}

// The zeros stay when the sample cannot be opened, and fail both the peak check and the channel
// check that use them.
struct SampleLook {
  int channels = 0;
  double peak = 0.0;
};
SampleLook look_at(const Json& r) {
  SampleLook look;
  const Json* path = find_key(r, "absolute_path");
  if (path == nullptr || !path->is_string()) return look;
  SF_INFO info{};
  SNDFILE* f = sf_open(path->get<std::string>().c_str(), SFM_READ, &info);
  if (f == nullptr) return look;
  // Integer samples then arrive scaled to a full scale of 1.0, while float files keep their overs.
  // One peak threshold therefore serves whatever sample format a writer chose.
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  // The samples are interleaved, so the buffer needs frames times channels, while the read below
  // counts frames.
  std::vector<double> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, all.data(), info.frames);
  sf_close(f);
  look.channels = info.channels;
  // The peak is the largest over all channels together.
  for (double v : all) look.peak = std::max(look.peak, std::fabs(v));
  return look;
}

// Pairs a fixture with the test that judges it. `kept` sees only what was read back, so the values
// it expects are written out again in it and have to change along with `regions`.
struct Column {
  Json regions;
  // Whether the regions read back hold the property.
  std::function<bool(const Json& back)> kept;
};

// Writes every sample and builds every fixture once; all writers then get the same regions. The
// caller compares the map's size with `Property::Count`, so a new enumerator needs an entry here.
std::map<Property, Column> columns(Sources& s) {
  std::map<Property, Column> c;
  // Long enough for both zones of `OffsetZones`, the later of which ends at frame 15000.
  const std::string shared = s.tone(300, 20000);
  // The first two presets cover the same keys on purpose: only the preset tells them apart, so a
  // writer that merges presets cannot pass on key ranges alone.
  c[Property::Presets] = {
      Json::array(
          {preset(region(s.tone(310), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}}), 0, 0, 65, "Alto Sax"),
           preset(region(s.tone(320), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}}), 1, 8, 4, "Detuned EP"),
           preset(region(s.tone(330), {{"lokey", 36}, {"hikey", 36}, {"pitch_keycenter", 36}}), 2, 128, 0,
                  "Standard")}),
      [](const Json& back) {
        std::set<std::string> got;
        for (const Json& r : back)
          if (r.contains("presetKey")) got.insert(r["presetKey"].get<std::string>());
        // Keys read "bank:program", so bank 8, program 4 is "8:4". The sets have to be equal: an
        // extra preset fails as much as a missing one.
        return got == std::set<std::string>{"0:65", "8:4", "128:0"};
      }};
  // Both regions lie on keys 48 to 60 and differ, apart from their samples, only in `sw_last`, the
  // switch that selects them.
  c[Property::KeySwitches] = {Json::array({region(s.tone(340), {{"lokey", 48},
                                                                {"hikey", 60},
                                                                {"pitch_keycenter", 54},
                                                                {"sw_lokey", 36},
                                                                {"sw_hikey", 37},
                                                                {"sw_last", 36}}),
                                           region(s.tone(350), {{"lokey", 48},
                                                                {"hikey", 60},
                                                                {"pitch_keycenter", 54},
                                                                {"sw_lokey", 36},
                                                                {"sw_hikey", 37},
                                                                {"sw_last", 37}})}),
                              [](const Json& back) {
                                std::set<std::string> labels;
                                for (const Json* r : on_keys(back, 48, 60)) labels.insert(model::keyswitch_label(*r));
                                // Two different labels that are not empty are enough; their
                                // wording is left open. If the switches are lost, both regions
                                // give the same label and the set shrinks to one.
                                return labels.size() == 2 && !labels.count("");
                              }};
  // At 50 cents per key, the drum on key 55 with its root at 59 plays 4 * 50 = 200 cents low, and
  // its fine tune of 10 brings that to -190. The wide zone spans 12 keys, so its ends lie 600
  // cents apart instead of 1200.
  c[Property::KeyTracking] = {
      Json::array(
          {region(s.tone(360),
                  {{"lokey", 55}, {"hikey", 55}, {"pitch_keycenter", 59}, {"pitch_keytrack", 50}, {"fine_tune", 10}}),
           region(s.tone(370), {{"lokey", 60}, {"hikey", 72}, {"pitch_keycenter", 60}, {"pitch_keytrack", 50}})}),
      [](const Json& back) {
        const auto drum = on_keys(back, 55, 55);
        const auto wide = on_keys(back, 60, 72);
        // Judged by the pitch that sounds, not by the tracking field, so a writer may fold the
        // drum's tracking into its root and tune. The wide zone cannot be matched that way, as the
        // distance between two keys depends on the tracking.
        return drum.size() == 1 && wide.size() == 1 && std::fabs(played_cents(*drum[0], 55) + 190.0) <= 1.0 &&
               std::fabs(played_cents(*wide[0], 72) - played_cents(*wide[0], 60) - 600.0) <= 1.0;
      }};
  c[Property::Envelope] = {Json::array({region(s.tone(380), {{"lokey", 48},
                                                             {"hikey", 72},
                                                             {"pitch_keycenter", 60},
                                                             {"ampeg_attack", 0.02},
                                                             {"ampeg_decay", 4.0},
                                                             {"ampeg_sustain", 79.0},
                                                             {"ampeg_release", 0.3}})}),
                           [](const Json& back) {
                             const auto found = on_keys(back, 48, 72);
                             if (found.size() != 1) return false;
                             // A region read back without an envelope counts as lost.
                             const auto e = envelope_of(*found[0]);
                             return e && same_envelope({0.02, 4.0, 79.0, 0.3}, *e);
                           }};
  // Builds the column for one loop mode; the two loop properties differ in nothing else. The check
  // copies `mode` into a string of its own because it runs after this function has returned.
  const auto loop_column = [&](const char* mode) {
    return Column{Json::array({region(s.tone(390), {{"lokey", 40},
                                                    {"hikey", 60},
                                                    {"pitch_keycenter", 50},
                                                    {"loop_mode", mode},
                                                    {"loop_start", 200},
                                                    {"loop_end", 3800}})}),
                  [mode = std::string(mode)](const Json& back) {
                    const auto found = on_keys(back, 40, 60);
                    if (found.size() != 1) return false;
                    const Json& r = *found[0];
                    // The mode is brought to its canonical name first, so a reader may spell it
                    // differently. The loop points have to match to the frame, and a ping-pong
                    // loop that comes back as a forward one fails even with the right points.
                    return model::canonical_loop_mode(r.value("loop_mode", Json("")), r.value("loop_start", Json()),
                                                      r.value("loop_end", Json())) == mode &&
                           int_field(r, {"loop_start"}, -1) == 200 && int_field(r, {"loop_end"}, -1) == 3800;
                  }};
  };
  c[Property::ForwardLoop] = loop_column("loop_forward");
  c[Property::PingPongLoop] = loop_column("loop_bidi");
  c[Property::FloatOvers] = {
      Json::array({region(s.over(400), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}})}),
      [](const Json& back) {
        const auto found = on_keys(back, 40, 60);
        // The tone went in with a peak of 2.0. Clipping or scaling it to full scale leaves about
        // 1.0, so 1.5 separates the two cases with room for rounding.
        return found.size() == 1 && look_at(*found[0]).peak > 1.5;
      }};
  c[Property::RoundRobins] = {
      Json::array(
          {region(s.tone(410),
                  {{"lokey", 50}, {"hikey", 60}, {"pitch_keycenter", 55}, {"roundRobinIndex", 1}, {"seq_length", 2}}),
           region(s.tone(420),
                  {{"lokey", 50}, {"hikey", 60}, {"pitch_keycenter", 55}, {"roundRobinIndex", 2}, {"seq_length", 2}})}),
      [](const Json& back) {
        std::set<std::int64_t> places;
        // The place may come under either field name. A region with neither counts as place 1, so
        // two takes that came back as plain layers give the set {1} and fail.
        for (const Json* r : on_keys(back, 50, 60))
          places.insert(int_field(*r, {"roundRobinIndex", "seq_position"}, 1));
        return places == std::set<std::int64_t>{1, 2};
      }};
  c[Property::Choke] = {
      Json::array({region(s.tone(430), {{"lokey", 42}, {"hikey", 42}, {"pitch_keycenter", 42}, {"chokeGroup", 2}}),
                   region(s.tone(440), {{"lokey", 46}, {"hikey", 46}, {"pitch_keycenter", 46}, {"chokeGroup", 2}})}),
      [](const Json& back) {
        const auto a = on_keys(back, 42, 42), b = on_keys(back, 46, 46);
        if (a.size() != 1 || b.size() != 1) return false;
        // The group may be renumbered, so only equality counts. 0 stands for no group, and without
        // that check two regions that both lost their group would look alike.
        const std::int64_t x = int_field(*a[0], {"chokeGroup"}, 0), y = int_field(*b[0], {"chokeGroup"}, 0);
        return x != 0 && x == y;
      }};
  c[Property::Pan] = {
      Json::array({region(s.tone(450), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}, {"pan", -30}})}),
      [](const Json& back) {
        const auto found = on_keys(back, 40, 60);
        // Allows for formats that store pan in coarse steps: -30 may come back as anything from
        // -32 to -28.
        return found.size() == 1 && std::fabs(real_field(*found[0], "pan") + 30.0) <= 2.0;
      }};
  c[Property::Cents] = {
      Json::array({region(s.tone(460), {{"lokey", 40}, {"hikey", 50}, {"pitch_keycenter", 45}, {"fine_tune", -47}}),
                   region(s.tone(470), {{"lokey", 51}, {"hikey", 60}, {"pitch_keycenter", 55}, {"fine_tune", 30}})}),
      [](const Json& back) {
        const auto a = on_keys(back, 40, 50), b = on_keys(back, 51, 60);
        // Measured as the pitch heard on the original root key, since a writer may move the root
        // and adjust the tune: a root of 46 with +53 cents still plays key 45 at -47.
        return a.size() == 1 && b.size() == 1 && std::fabs(played_cents(*a[0], 45) + 47.0) <= 1.0 &&
               std::fabs(played_cents(*b[0], 55) - 30.0) <= 1.0;
      }};
  {
    const Json bass =
        preset(region(s.tone(480), {{"lokey", 28}, {"hikey", 52}, {"pitch_keycenter", 40}}), 0, 0, 39, "Synth Bass 2");
    // The same region twice, down to its sample: a writer or reader that drops duplicates returns
    // one and fails.
    c[Property::Stacked] = {Json::array({bass, bass}),
                            [](const Json& back) { return on_keys(back, 28, 52).size() == 2; }};
  }
  // Two zones cut from one file. A writer that shares a sample between regions by its path alone,
  // without looking at the trim, would give both the same frames.
  c[Property::OffsetZones] = {
      Json::array(
          {region(shared,
                  {{"lokey", 40}, {"hikey", 50}, {"pitch_keycenter", 45}, {"sampleStart", 0}, {"sampleEnd", 6000}}),
           region(
               shared,
               {{"lokey", 51}, {"hikey", 60}, {"pitch_keycenter", 55}, {"sampleStart", 8000}, {"sampleEnd", 15000}})}),
      [](const Json& back) {
        const auto a = on_keys(back, 40, 50), b = on_keys(back, 51, 60);
        return a.size() == 1 && b.size() == 1 && played_frames(*a[0]) == 6000 && played_frames(*b[0]) == 7000;
      }};
  c[Property::SixChannels] = {
      Json::array({region(s.tone(490, 8000, 6), {{"lokey", 40}, {"hikey", 60}, {"pitch_keycenter", 50}})}),
      [](const Json& back) {
        // The stereo pair the import linked (its first two channels), as
        // every reader plays it.
        const auto found = on_keys(back, 40, 60);
        // Guards the access to the first region below.
        if (found.empty()) return false;
        const int channels = look_at(*found[0]).channels;
        // Either one stereo sample or two mono regions on the same keys will do. A single mono
        // region means the second channel was lost, and six channels read back are not accepted
        // either.
        return channels == 2 || (channels == 1 && found.size() == 2);
      }};
  return c;
}

TEST(RoadsProperties, EveryWriterKeepsOrNamesEveryProperty) {
  ScratchDir dir("properties");
  Sources sources(dir / "src");
  fs::create_directories(dir / "src");
  test::StorageSandbox sandbox;
  // Appending an empty name leaves a trailing separator, which `parent_path()` strips again, so
  // the root registered is the scratch directory itself. The fixtures and the output folders all
  // lie below it.
  sandbox.roots().register_root(fs::path(dir / "").parent_path().string());
  const std::map<Property, Column> table = columns(sources);
  // Fatal, because the loop below looks up each property with `at()`.
  ASSERT_EQ(table.size(), static_cast<std::size_t>(Property::Count)) << "a property without its fixture";
  for (const Writer& writer : writers()) {
    for (int p = 0; p < static_cast<int>(Property::Count); ++p) {
      const auto property = static_cast<Property>(p);
      SCOPED_TRACE(std::string(writer.name) + " / " + name_of(property));
      const auto cell = writer.cells.find(property);
      // Goes on with the next property, so one run lists all the missing cells.
      if (cell == writer.cells.end()) {
        ADD_FAILURE() << "no cell: say whether the writer keeps the property or names its loss";
        continue;
      }
      // Such a cell satisfies the demand for an entry, but nothing is written or read for it here.
      if (cell->second.kind == Cell::Elsewhere) continue;
      std::string folder = std::string(writer.name) + " " + name_of(property);
      // A slash in a name would nest directories: "WAV/AIFF set" becomes "WAV+AIFF set" and stays
      // one folder below the scratch directory.
      std::replace(folder.begin(), folder.end(), '/', '+');
      const fs::path out = dir / folder;
      fs::create_directories(out);
      Back back;
      try {
        back = writer.round_trip(table.at(property).regions, out);
      } catch (const std::exception& e) {
        // An exception is the expected result only for a `Refused` cell whose words occur in its
        // message; with any other cell it is a failure. Either way nothing was read back, so the
        // remaining checks are skipped.
        if (cell->second.kind != Cell::Refused || std::string(e.what()).find(cell->second.words) == std::string::npos)
          ADD_FAILURE() << "round trip failed: " << e.what();
        continue;
      }
      // Not fatal: the checks below still run and show whether the property was kept or its loss
      // named.
      EXPECT_NE(cell->second.kind, Cell::Refused) << "written now: say what the writer does";
      const bool is_kept = table.at(property).kept(back.regions);
      // Looks for a warning that has both the cell's words and a digit. A warning that is not a
      // plain string is searched in its dumped JSON form. Empty words match nothing, so a cell
      // without words cannot pass as named.
      const auto naming = std::find_if(back.warnings.begin(), back.warnings.end(), [&](const Json& w) {
        const std::string text = w.is_string() ? w.get<std::string>() : w.dump();
        return !cell->second.words.empty() && text.find(cell->second.words) != std::string::npos &&
               std::any_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      });
      // Warnings play no part for a kept property; they are printed only to explain a failure.
      if (cell->second.kind == Cell::Kept) {
        EXPECT_TRUE(is_kept) << "lost: read back " << back.regions.dump() << "\nwarnings " << back.warnings.dump();
      } else if (cell->second.kind == Cell::Open) {
        // An open cell accepts the loss without asking for a warning, and fails once the property
        // comes back, so that the table is brought up to date.
        EXPECT_FALSE(is_kept) << "kept now (" << cell->second.words << "): mark the cell kept";
      } else if (is_kept) {
        ADD_FAILURE() << "kept now: mark the cell kept";
      } else {
        // Reached when the property is lost and the cell is neither kept nor open.
        EXPECT_NE(naming, back.warnings.end())
            << "lost without a counted warning naming it (" << cell->second.words << "): " << back.warnings.dump();
      }
    }
  }
}

// Every export route of the API that writes an instrument or a sample set is
// a row of the table: a writer added later fails here until it has its row.
TEST(RoadsProperties, EveryWriterRouteIsARowOfTheTable) {
  // Maps each route to the name of its row, which has to equal the writer's `name` to the letter,
  // since it is looked up among those names below.
  const std::map<std::string, std::string> row_of = {
      {"/api/project/export-sf2", "SoundFont 2"},
      {"/api/project/export-gig", "GIG"},
      {"/api/project/export-exs24", "EXS24"},
      {"/api/project/export-kontakt-v3", "Kontakt v3"},
      {"/api/project/export-kmp", "Korg KMP"},
      {"/api/project/export", "SFZ project"},
      {"/api/project/export-txprog", "TX16Wx program"},
      {"/api/project/export-ppf", "PPF voice"},
      {"/api/project/export-medeli-voi", "MEDELI voice"},
      {"/api/project/export-x7l", "X7L"},
      {"/api/project/export-nsmpproj", "Nord project"},
      {"/api/project/export-sfz-drumkit", "SFZ kit"},
      {"/api/project/export-txperf-drumkit", "TX16Wx kit"},
      {"/api/project/export-medeli-kit", "MEDELI kit"},
      {"/api/project/export-ppf-drumkit", "PPF kit"},
      {"/api/project/export-wave", "WAV/AIFF set"},
  };
  // Export routes that write no instrument of their own.
  const std::map<std::string, std::string> not_writers = {
      {"/api/export/progress", "the progress of the running export"},
      {"/api/export/cancel", "stops the running export"},
      {"/api/fx/export-processed", "audio files through the effect rack, no instrument"},
      {"/api/export/ppf-drum-template", "installs a drum template for the PPF kit"},
      {"/api/project/export-corvane", "a development format, closed unless the development formats are on"},
  };
  std::set<std::string> rows;
  for (const Writer& w : writers()) rows.insert(w.name);
  for (const app::RouteRow& route : app::route_table()) {
    const std::string path = route.path;
    // Routes are picked by the word "export" in their path. One that writes no instrument has to
    // be listed above with its reason, or it is asked for a row.
    if (path.find("export") == std::string::npos || not_writers.count(path)) continue;
    SCOPED_TRACE(path);
    const auto row = row_of.find(path);
    if (row == row_of.end()) {
      ADD_FAILURE() << "an export route without its row in the table";
      continue;
    }
    // Catches an entry whose row was renamed or removed from the writers. The check runs from
    // routes to rows, so a writer without a route is not reported.
    EXPECT_TRUE(rows.count(row->second)) << "no row named " << row->second;
  }
}

}  // namespace
}  // namespace qm::formats::roads
