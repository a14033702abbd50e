// Instrument capture save, pitch detection, levelling and pitch-shift
// synthesis over HTTP, on files made by sox and read back by sox, soxi and
// sndfile-info.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>

#include "analysis/pitch_fine_tune.hpp"
#include "api/processing/capture_pitch_synthesis_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "../../common/sample_bytes.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;
using test::q;
using test::run;

// A folder that does not exist answers the same empty list as an empty one, since
// directory_iterator would throw on it. The names are sorted because the iterator gives them in no
// fixed order, so two lists can be compared directly.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The cases fix these rules: what stands before the last slash is dropped, characters such as ?, :
// and a backslash become underscores, and spaces, dots and underscores are trimmed from the ends.
// A .wav ending in any case is kept as typed, while another ending gets .wav added after it, so
// "Bass?.aif" becomes "Bass_.aif.wav". A name with nothing left, such as " ._. " or "dir/", falls
// back to Instrument_capture.wav.
TEST(CaptureSave, FileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Take 1.wav", "Take 1.wav"}, {"takes/Take.WAV", "Take.WAV"},     {"Bass?.aif", "Bass_.aif.wav"},
      {"a\\b:c", "a_b_c.wav"},      {"", "Instrument_capture.wav"},     {" ._. ", "Instrument_capture.wav"},
      {"__x__", "x.wav"},           {"dir/", "Instrument_capture.wav"}, {"x.Wav", "x.Wav"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capture_file_name(in), out) << in;
}

class CaptureRoute : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees the server or the
  // captures of another.
  ProcessingServer server;
  // This names the folder without making it: a test that needs something in it beforehand has to
  // create it first, as the staging link test does.
  fs::path folder() const { return server.work() / "captures"; }
  // Posts one capture into folder(). The base64 text goes out as given, so a caller can send a
  // broken payload, and the region defaults to an empty object for tests that look only at the
  // file.
  ProcessingServer::Reply save(const std::string& filename, const std::string& b64,
                               Json region = Json::object()) const {
    return server.post(
        "/api/instrument-capture/save",
        {{"output_dir", folder().string()}, {"filename", filename}, {"wav_base64", b64}, {"region", region}});
  }
};

TEST_F(CaptureRoute, StoresTheBytesUnderANewName) {
  const fs::path take = server.root() / "take.wav";
  // A quarter second at 44100 Hz is 11025 frames, the number expected below for sampleEnd and end.
  // The -D switch keeps sox from adding dither.
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(take) + " synth 0.25 sine 330 vol 0.5");
  const std::string bytes = qm::test::read_bytes(take);
  // The region carries two values the route has to replace, sample "old" and sampleRate 1, and one
  // it has to leave alone, lokey 48.
  auto reply = save("Take.wav", base64_encode(bytes), {{"sample", "old"}, {"lokey", 48}, {"sampleRate", 1}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path stored = folder() / "Take.wav";
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["sample_path"], stored.string());
  EXPECT_TRUE(reply.body["sfz_path"].is_null());
  EXPECT_EQ(qm::test::read_bytes(stored), bytes);
  // Both sides are compared as text, which is stricter than comparing the values: an answer of
  // 44100.0 equals 44100 as a Json number but would fail here.
  EXPECT_EQ(reply.body["region"].dump(), Json({{"sample", "Take.wav"},
                                               {"lokey", 48},
                                               {"sampleRate", 44100},
                                               {"samplePath", stored.string()},
                                               {"absolute_path", stored.string()},
                                               {"channels", 1},
                                               {"channel_count", 1},
                                               {"sampleEnd", 11025},
                                               {"end", 11025}})
                                             .dump());

  // The same name again: a numbered file, the first untouched; a present
  // sampleEnd (even null) is kept and copied to end.
  auto second = save("Take.wav", base64_encode(bytes), {{"sampleEnd", nullptr}});
  ASSERT_EQ(second.status, 200) << second.body;
  // The suffix goes between stem and extension, so the second file still ends in .wav. Comparing
  // the first file's bytes once more, at the end, shows that the second save did not write over
  // it.
  EXPECT_EQ(second.body["sample_path"], (folder() / "Take__01.wav").string());
  EXPECT_TRUE(second.body["region"]["sampleEnd"].is_null());
  EXPECT_TRUE(second.body["region"]["end"].is_null());
  EXPECT_EQ(qm::test::read_bytes(stored), bytes);
}

TEST_F(CaptureRoute, RefusalsLeaveNoFile) {
  // The detail is held as a prefix, because some refusals end in wording that comes from the
  // decoder or from libsndfile and is not pinned here.
  struct Case {
    const char* what;
    std::string b64;
    int status;
    std::string detail_prefix;
  };
  // Twelve bytes of tags and 31 of filler make 43, one short of the 44 at which a payload gets
  // past the length check. The last case adds a single "x" to reach 44 with the tags intact, so it
  // goes on to libsndfile and fails there with 500, not 400. The WAVX case is 52 bytes long, so
  // its tag alone is what gets it refused.
  const std::string header43 = std::string("RIFF....WAVE") + std::string(31, 'x');
  const std::vector<Case> cases = {
      {"lines in the base64", "UklGRg==\nUklGRg==", 400, "Invalid WAV payload: "},
      {"broken padding", "UklGR", 400, "Invalid WAV payload: "},
      {"43 bytes", base64_encode(header43), 400, "Instrument capture payload is not a WAV file."},
      {"no WAVE tag", base64_encode(std::string("RIFF....WAVX") + std::string(40, 'x')), 400,
       "Instrument capture payload is not a WAV file."},
      {"44 bytes libsndfile cannot open", base64_encode(header43 + "x"), 500, "Could not save WAV file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = save("Take.wav", c.b64);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Calling rfind with position 0 tests the start of the text only: it gives 0 when the detail
    // begins with the prefix and npos otherwise.
    EXPECT_EQ(reply.body["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << reply.body;
    // This runs after each refusal on the same folder, so a staging file left behind by one case
    // would show up at once and under that case's trace.
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{}) << "the folder stays, empty";
  }
  // The payload is empty here as well, yet the answer names the folder, so the folder is judged
  // before the audio.
  auto no_folder = server.post("/api/instrument-capture/save",
                               {{"output_dir", ""}, {"filename", "a"}, {"wav_base64", ""}, {"region", Json::object()}});
  EXPECT_EQ(no_folder.status, 400);
  EXPECT_EQ(no_folder.body["detail"], "Output folder is required.");
}

// The link stands at the name the route stages its bytes under, the final name plus ".part".
// Opening it in the ordinary way would write the capture into victim.txt, so the save has to fail
// with 500, leave the victim's text as it was and put nothing at the final name.
TEST_F(CaptureRoute, APlantedStagingLinkIsNotFollowed) {
  const fs::path take = server.root() / "take.wav";
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(take) + " synth 0.05 sine 330");
  const fs::path victim = server.root() / "victim.txt";
  run("printf keep > " + q(victim));
  // The folder must exist before the link can be made in it; the route has not run yet.
  fs::create_directories(folder());
  // If the staging suffix in the route changes, this name has to change with it, or the test no
  // longer meets the link at all.
  fs::create_symlink(victim, folder() / "Take.wav.part");
  auto reply = save("Take.wav", base64_encode(qm::test::read_bytes(take)));
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(qm::test::read_bytes(victim), "keep");
  EXPECT_FALSE(fs::exists(folder() / "Take.wav"));
}

// Three outcomes are kept apart: a readable file without a pitch is a 200 with success false, a
// full path to no file is a 404, and a relative path is a 400.
TEST(PitchDetectRoute, NamesTheNearestNote) {
  ProcessingServer server;
  struct Case {
    double hz;
    double seconds;
    int midi;
    const char* name;
  };
  // The expected notes follow from 69 + 12 * log2(hz / 440): 261.63 Hz gives 60 and 277.18 Hz
  // gives 61. The second case also fixes that a black key is spelled with a sharp.
  for (const Case& c : std::vector<Case>{{261.63, 1.0, 60, "C4"}, {277.18, 1.0, 61, "C#4"}}) {
    const fs::path f = server.work() / "tone.wav";
    run("sox -D -n -r 44100 -c 1 -b 16 " + q(f) + " synth " + std::to_string(c.seconds) + " sine " +
        std::to_string(c.hz));
    auto reply = server.post("/api/process/pitch-detect", {{"path", f.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body["success"].get<bool>());
    // The exact pitch may be off by 0.05 of a semitone, which is 5 cents, while the nearest note
    // below has to match exactly.
    EXPECT_NEAR(reply.body["pitch_midi"].get<double>(), c.midi, 0.05);
    EXPECT_EQ(reply.body["nearest_midi"], c.midi);
    EXPECT_EQ(reply.body["note_name"], c.name);
  }
  // A hundredth of a second is 441 frames, less than half of one period at 40 Hz (1102 frames), so
  // there is too little sound to measure.
  const fs::path blip = server.work() / "blip.wav";
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(blip) + " synth 0.01 sine 440");
  auto none = server.post("/api/process/pitch-detect", {{"path", blip.string()}});
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, (Json{{"success", false}, {"error", "Pitch could not be detected."}}));
  EXPECT_EQ(server.post("/api/process/pitch-detect", {{"path", (server.work() / "gone.wav").string()}}).status, 404);
  // A relative name is refused before any folder is searched for it, even
  // when one of the program's own folders holds such a file.
  for (const char* relative : {"tone.wav", "Samples/tone.wav", "../tone.wav", "./x.wav"}) {
    SCOPED_TRACE(relative);
    auto refused = server.post("/api/process/pitch-detect", {{"path", relative}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The status alone could come from some other refusal, so the wording is checked too.
    EXPECT_NE(refused.body.dump().find("relative path"), std::string::npos) << refused.body;
  }
}

// A note found at an end of the search range, or in a sound with no clear
// pitch, is answered as found, with a word on how far to trust it; a clear
// tone inside the range gets none.
TEST(PitchDetectRoute, SaysWhenTheNoteIsAtTheRangeEdgeOrTheSoundUnpitched) {
  ProcessingServer server;
  // The two tones lie just outside the range at the bottom, 36.7 Hz against 40, and far outside it
  // at the top, 4698.6 Hz against 2000. Both are expected to carry the same hint.
  const struct {
    const char* what;
    std::string synth;
    const char* hint;  // a word of the warning, or null for none
  } cases[] = {
      {"a clear A4", "sine 440", nullptr},
      {"a violin D8 above the range", "sine 4698.6", "edge of the 40-2000 Hz search range"},
      {"a low D1 below the range", "sine 36.7", "edge of the 40-2000 Hz search range"},
      {"white noise", "whitenoise", "no clear pitch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = server.work() / "take.wav";
    run("sox -D -n -r 44100 -c 1 -b 16 " + q(f) + " synth 1.0 " + c.synth + " gain -6");
    auto reply = server.post("/api/process/pitch-detect", {{"path", f.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The detector may also give up on a doubtful sound, and that passes. The clear A4 has a null
    // hint, so finding no pitch in it is a failure.
    if (reply.body["success"] != true) {
      EXPECT_NE(c.hint, nullptr) << "only a doubtful sound may find no pitch";
      continue;
    }
    // The first four keys are compared in order, so a warning may only be added after them and the
    // plain answer keeps its shape.
    std::vector<std::string> keys;
    for (auto it = reply.body.begin(); it != reply.body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"success", "pitch_midi", "nearest_midi", "note_name"}));
    if (c.hint == nullptr) {
      EXPECT_FALSE(reply.body.contains("warnings")) << reply.body;
      continue;
    }
    ASSERT_TRUE(reply.body.contains("warnings")) << reply.body;
    EXPECT_NE(reply.body["warnings"].dump().find(c.hint), std::string::npos) << reply.body;
  }
}

// Sounds whose strongest autocorrelation period need not be their pitch:
// partials of a stated note (ratio to the fundamental, amplitude), made
// here sample by sample. The route answers the note, or says beside it
// that another note is likely; a wrong note is never answered plainly.
struct Partial {
  // A multiple of the stated note's frequency, not of the lowest partial: the bell below has one
  // at 0.5, an octave under its note.
  double ratio;
  double amplitude;
  double decay = 0.0;  // per second
};
// Writes two seconds of 16-bit mono at 44.1 kHz and returns the path it was given, so the call can
// stand where a path is wanted. The list needs at least one partial with an amplitude above zero,
// because the sum is divided by their total.
fs::path partials_file(const fs::path& path, double hz, const std::vector<Partial>& partials) {
  constexpr int rate = 44100;
  std::vector<std::int16_t> samples;
  double total = 0.0;
  // With decays of zero or more, the partials can never add up to more than this total. Dividing
  // by it keeps samples within 20000 either way, clear of the 16-bit limit of 32767.
  for (const Partial& p : partials) total += p.amplitude;
  for (int f = 0; f < 2 * rate; ++f) {
    const double t = static_cast<double>(f) / rate;
    double v = 0.0;
    // Adding the ratio as a phase starts the partials at different points of their cycles, so
    // their peaks do not all line up at the first frame.
    for (const Partial& p : partials)
      v += p.amplitude * std::exp(-p.decay * t) * std::sin(2.0 * M_PI * hz * p.ratio * t + p.ratio);
    samples.push_back(static_cast<std::int16_t>(std::lround(20000.0 * v / total)));
  }
  fs::create_directories(path.parent_path());
  qm::test::bytes::spit(
      path, qm::test::bytes::riff(qm::test::bytes::fmt_chunk(rate, 1, 16) + qm::test::bytes::data_int16(samples)));
  return path;
}

TEST(PitchDetectRoute, ANoteWithStrongerPartialsIsRightOrDoubted) {
  ProcessingServer server;
  // In each case something besides the fundamental invites another answer. The weak fundamental
  // has a twentieth of the second partial's amplitude, the stiff string's sixth partial lies at
  // 6.0864 instead of 6, about 25 cents sharp, and the bell has a strong partial an octave below
  // its note.
  const struct {
    const char* what;
    double hz;
    int midi;
    std::vector<Partial> partials;
  } cases[] = {
      {"a weak fundamental under strong partials",
       110.0,
       45,
       {{1, 0.05}, {2, 1.0}, {3, 0.9}, {4, 0.8}, {5, 0.7}, {6, 0.6}}},
      {"an organ-like stack of octaves", 98.0, 43, {{1, 0.3}, {2, 1.0}, {4, 0.9}, {8, 0.6}, {16, 0.3}}},
      {"a stiff string whose partials stretch",
       440.0,
       69,
       {{1, 0.4, 2.0},
        {2.0016, 1.0, 2.5},
        {3.0072, 0.9, 3.0},
        {4.0192, 0.7, 3.5},
        {5.04, 0.5, 4.0},
        {6.0864, 0.4, 4.5}}},
      {"a glockenspiel bar with inharmonic partials",
       1046.5,
       84,
       {{1, 1.0, 3.0}, {2.76, 0.6, 6.0}, {5.40, 0.4, 9.0}, {8.93, 0.2, 12.0}}},
      {"a bell with a strong hum a sub-octave down",
       523.25,
       72,
       {{0.5, 0.7, 1.0}, {1, 1.0, 1.5}, {1.183, 0.5, 2.0}, {1.506, 0.5, 2.5}, {2, 0.4, 3.0}, {2.514, 0.2, 4.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is named after the case, so a file from an earlier round is never read in its
    // place.
    const fs::path f = partials_file(server.work() / "src" / (std::string(c.what) + ".wav"), c.hz, c.partials);
    auto reply = server.post("/api/process/pitch-detect", {{"path", f.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (reply.body["success"] != true) continue;  // no note is no wrong note
    // Only the whole note is compared, not the cents. An octave error counts as wrong like any
    // other, unless a warning stands beside it.
    const bool right = reply.body["nearest_midi"] == c.midi;
    const bool doubted = reply.body.contains("warnings") && !reply.body["warnings"].empty();
    EXPECT_TRUE(right || doubted) << "a wrong note answered plainly: " << reply.body;
  }
}

// Two seconds of one note of a GM program on channel 0, as a format-0
// standard MIDI file (480 ticks a beat at 120 beats a minute).
void write_midi_note(const fs::path& path, int program, int note) {
  const auto n = static_cast<char>(note);
  // The string pieces are built with explicit lengths because they hold zero bytes, at which a
  // plain C string would end and cut the track short.
  const std::string track = std::string("\x00\xC0", 2) + static_cast<char>(program) + std::string("\x00\x90", 2) + n +
                            std::string("\x64\x8F\x00\x80", 4) + n + std::string("\x00\x00\xFF\x2F\x00", 5);
  // The track length is written as three zero bytes and one byte of size. The track is 16 bytes
  // long, so one byte is enough; a track of 256 bytes or more would need the other three filled
  // in.
  std::string file = std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0", 14) + "MTrk" + std::string(3, '\0') +
                     static_cast<char>(track.size()) + track;
  qm::test::bytes::spit(path, file);
}

// Notes of GM banks nobody here wrote, rendered by fluidsynth: the route
// names each note a player hears or says beside it that it may be another.
TEST(PitchDetectRoute, GmBankNotesAreRightOrDoubted) {
  ProcessingServer server;
  const struct {
    const char* what;
    int program;
    int note;
  } cases[] = {
      {"church organ", 19, 43}, {"oboe", 68, 82}, {"violin", 40, 86},        {"nylon guitar", 24, 69},
      {"glockenspiel", 9, 84},  {"piano", 0, 60}, {"acoustic bass", 32, 40}, {"flute", 73, 79},
  };
  // Counts the banks found on this machine. A missing bank is passed over, and the test is skipped
  // only when neither is there, so one installed bank is enough for a real run.
  int banks = 0;
  for (const char* bank : {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2"}) {
    if (!fs::exists(bank)) continue;
    ++banks;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(bank) + " " + c.what);
      const fs::path mid = server.work() / "note.mid";
      const fs::path wav = server.work() / (std::string(c.what) + ".wav");
      write_midi_note(mid, c.program, c.note);
      // Reverb and chorus are switched off with -R 0 and -C 0, so the recording holds the note
      // without added effects, and fluidsynth's own output is thrown away.
      run("fluidsynth -ni -R 0 -C 0 -r 44100 -F " + q(wav) + " " + q(bank) + " " + q(mid) + " >/dev/null 2>&1");
      auto reply = server.post("/api/process/pitch-detect", {{"path", wav.string()}});
      ASSERT_EQ(reply.status, 200) << reply.body;
      if (reply.body["success"] != true) continue;
      // A neighbouring semitone is accepted here, unlike in the test with computed partials, since
      // the recorded instruments in a bank need not be tuned exactly.
      const bool right = std::abs(reply.body["nearest_midi"].get<int>() - c.note) <= 1;
      const bool doubted = reply.body.contains("warnings") && !reply.body["warnings"].empty();
      EXPECT_TRUE(right || doubted) << "a wrong note answered plainly: " << reply.body;
    }
  }
  if (banks == 0) GTEST_SKIP() << "no GM bank installed";
}

TEST(LevelingRoute, TiltsVolumesPerOctave) {
  ProcessingServer server;
  const fs::path f = server.work() / "s.wav";
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(f) + " synth 0.05 sine 440");
  // A copy of the same audio under the server's root instead of its work folder. It exists and can
  // be read, yet its region is expected back with the volume unchanged.
  const fs::path outside = server.root() / "o.wav";
  fs::copy_file(f, outside);
  // Lowest key, highest key and root are all the same key, so the tilt has one clear note to work
  // from. The volume is passed as Json so that it can also be null.
  auto region = [&](const fs::path& path, int key, Json volume) {
    return Json{{"sample", "s.wav"},      {"absolute_path", path.string()},
                {"lokey", key},           {"hikey", key},
                {"pitch_keycenter", key}, {"lovel", 1},
                {"hivel", 127},           {"volume", volume}};
  };
  const Json regions =
      Json::array({region(f, 72, -2.0), region(f, 54, 0.0), region(f, 60, 0.123), region(f, 48, nullptr),
                   region(server.work() / "gone.wav", 72, -2.0), region(outside, 72, -2.0)});
  auto reply = server.post(
      "/api/process/leveling",
      {{"regions", regions}, {"anchor_note", 60}, {"tilt_db", 3.0}, {"output_dir", (server.work() / "x").string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json& out = reply.body["regions"];
  ASSERT_EQ(out.size(), 6u);
  // Volume plus tilt times octaves from the anchor, to two decimals. Key 72 gives -2 + 3 * 1 =
  // 1.0, key 54 gives 0 - 1.5, key 60 only rounds 0.123 to 0.12, and key 48 counts its null volume
  // as 0 and gives -3.0. The missing file and the one outside keep their -2.0, where levelling
  // would have made them 1.0.
  const std::vector<Json> volumes = {1.0, -1.5, 0.12, -3.0, -2.0, -2.0};
  for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_EQ(out[i]["volume"], volumes[i]) << i;
  // Every region comes back as the full record, defaults filled in: every
  // field in declaration order, those a bound region leaves out while null
  // included, whether it was levelled or answered back unchanged.
  std::vector<std::string> order;
  // The expected order is read from the model itself, so a field added to SaveSFZRegion is covered
  // here without touching the test.
  for (const auto& f : app::ModelCatalog::instance().get("SaveSFZRegion").fields()) order.push_back(f.name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::vector<std::string> keys;
    for (auto it = out[i].begin(); it != out[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, order) << i;
    EXPECT_TRUE(out[i]["seq_position"].is_null()) << i;
    EXPECT_TRUE(out[i]["loopBlockMinLengthSamples"].is_null()) << i;
    EXPECT_TRUE(out[i]["kontaktGroupName"].is_null()) << i;
  }
  // A tilt that takes a region below silence or past any gain is no
  // levelling: the field is named.
  for (const double tilt : {-200.0, 200.0}) {
    auto steep = server.post("/api/process/leveling",
                             {{"regions", regions}, {"anchor_note", 0}, {"tilt_db", tilt}, {"output_dir", ""}});
    EXPECT_EQ(steep.status, 422) << steep.body;
    EXPECT_EQ(steep.body["detail"][0]["loc"], (Json::array({"body", "tilt_db"}))) << steep.body;
  }
  // An empty list is a success with an empty list, not a refusal.
  auto empty = server.post("/api/process/leveling",
                           {{"regions", Json::array()}, {"anchor_note", 60}, {"tilt_db", 3.0}, {"output_dir", ""}});
  EXPECT_EQ(empty.body, (Json{{"status", "success"}, {"regions", Json::array()}}));
}

// A bank's answer is written a piece at a time: it must still be the one
// compact text of the whole answer, and a region that cannot be levelled,
// however late in the list, must be refused before any of it is sent.
TEST(LevelingRoute, ALongListIsJudgedWholeBeforeItsAnswerIsWritten) {
  ProcessingServer server;
  const fs::path f = server.work() / "s.wav";
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(f) + " synth 0.05 sine 440");
  constexpr std::size_t kRegions = 5000;  // an answer of several megabytes
  // The last region's record holds a number no JSON text carries in a
  // field kept as sent (the reader reads 1e400 as infinity).
  const Json unwritable = Json::array({"body", "regions", kRegions - 1, "medeli", "gain"});
  // The last region, index 4999, has key 36 + 7 = 43, which is 7/12 of an octave above the anchor.
  // A volume of 23.9 therefore becomes 24.48 and is refused, while -1.25 becomes -0.67 and passes.
  // The other regions start at 0.5 and reach 4.42 at most, so the last one alone decides the
  // outcome.
  const struct {
    const char* what;
    double last_volume;
    bool last_unwritable;
    int status;
    Json loc;
  } cases[] = {{"every region levelled", -1.25, false, 200, nullptr},
               {"the last region too loud", 23.9, false, 422, Json::array({"body", "regions", kRegions - 1, "volume"})},
               {"the last region not to be written back", 0.5, true, 422, unwritable}};
  for (const auto& c : cases) {
    Json regions = Json::array();
    for (std::size_t i = 0; i < kRegions; ++i) {
      const int key = 36 + static_cast<int>(i % 48);
      // The name holds a non-ASCII letter, quotes and a backslash, so that an answer written in
      // pieces also has to get its escaping right.
      regions.push_back(Json{{"sample", "Fl\u00f6te \"" + std::to_string(i) + "\"\\.wav"},
                             {"absolute_path", f.string()},
                             {"lokey", key},
                             {"hikey", key},
                             {"pitch_keycenter", key},
                             {"lovel", 1},
                             {"hivel", 127},
                             {"volume", i + 1 == kRegions ? c.last_volume : 0.5}});
    }
    // A double cannot hold 1e400, so the serializer cannot be made to write it. A marker string
    // goes in first and is swapped for the bare number in the finished text.
    if (c.last_unwritable) regions.back()["medeli"] = {{"gain", "NOT-A-NUMBER"}};
    std::string text = qm::to_json_text(
        {{"regions", regions}, {"anchor_note", 36}, {"tilt_db", 1.0}, {"output_dir", server.work().string()}},
        qm::JsonStyle::Http);
    // The count 14 is the marker's 12 characters and its two quotes. The quotes have to go as
    // well, or the reader would see a string instead of a number.
    if (c.last_unwritable) text.replace(text.rfind("\"NOT-A-NUMBER\""), 14, "1e400");
    const auto reply = server.post_text("/api/process/leveling", text);
    // The answer can be megabytes long, so a failure prints only its first 300 characters.
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 300);
    const Json answer = qm::parse_json(reply.body);
    if (c.status != 200) {
      EXPECT_EQ(answer["detail"][0]["loc"], c.loc) << c.what;
      continue;
    }
    // Parsing the answer and writing it again in one go gives the reference text. A stray space,
    // or another number format at a seam between pieces, would parse just as well but differ here.
    EXPECT_EQ(reply.body, qm::to_json_text(answer, qm::JsonStyle::Http)) << c.what;
    ASSERT_EQ(answer["regions"].size(), kRegions) << c.what;
    // The first two, the middle and the last region stand for the whole list. Index 2500 has key
    // 40, a third of an octave up, so its 0.5 becomes 0.83.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, kRegions / 2, kRegions - 1}) {
      const Json& out = answer["regions"][i];
      EXPECT_EQ(out["sample"], regions[i]["sample"]) << i;
      const double octaves = (regions[i]["pitch_keycenter"].get<double>() - 36.0) / 12.0;
      EXPECT_DOUBLE_EQ(out["volume"].get<double>(), qm::round_to(regions[i]["volume"].get<double>() + octaves, 2)) << i;
    }
  }
}

std::string sndfile_info(const fs::path& f) { return run("sndfile-info " + q(f)); }

// Takes the first line that contains the name and returns what follows its colon, stripped of
// blanks, so a line like "Midi Note : 72" gives "72". A name that does not occur gives an empty
// text, which then fails the caller's comparison.
std::string info_field(const std::string& info, const std::string& name) {
  const auto at = info.find(name);
  if (at == std::string::npos) return "";
  const auto colon = info.find(':', at);
  const auto eol = info.find('\n', colon);
  return qm::strip(info.substr(colon + 1, eol - colon - 1));
}

TEST(SynthesisRoute, ShiftsPitchAndRoot) {
  ProcessingServer server;
  const fs::path src = server.work() / "tone.wav";
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(src) + " synth 1 sine 220 vol 0.5");
  // Read before the first shift and compared after the last one, so a write to the source by any
  // of the shifts between them would show.
  const std::string before = qm::test::read_bytes(src);
  const fs::path out_dir = server.work() / "out";
  auto post = [&](double semis, bool formants) {
    return server.post("/api/process/synthesis", {{"sample_path", src.string()},
                                                  {"semitones", semis},
                                                  {"preserve_formants", formants},
                                                  {"output_dir", out_dir.string()}});
  };
  auto octave = post(12.0, false);
  ASSERT_EQ(octave.status, 200) << octave.body;
  // The name is built from the source's stem, the direction and the whole semitones.
  const fs::path up = out_dir / "Samples" / "tone_synth_plus_12st.wav";
  // The root moves with the sound: this source counts as root 60, so an octave up is answered as
  // 72 with no tuning left over.
  EXPECT_EQ(octave.body, (Json{{"status", "success"},
                               {"sample", "Samples/tone_synth_plus_12st.wav"},
                               {"absolute_path", up.string()},
                               {"pitch_keycenter", 72},
                               {"tune", 0}}));
  auto [audio, rate] = model::load_audio_as_channel_first(up);
  // Within 1 Hz of 440 Hz is within 3.9 cents of A4.
  const Json tuning = analysis::measure_fine_tune(audio, rate, 69.0);
  ASSERT_TRUE(tuning["success"].get<bool>()) << tuning;
  EXPECT_LT(std::fabs(tuning["detuneCents"].get<double>()), 3.9);
  const std::string info = sndfile_info(up);
  EXPECT_EQ(info_field(info, "Midi Note"), "72") << info;
  EXPECT_EQ(test::soxi(up, "-b"), "16");

  // A shift of 2.5 puts the root at 62.5. It is answered as key 62 with tune -50, because the
  // exact root is the key minus tune / 100. The file name carries just the whole 2.
  auto half = post(2.5, true);
  ASSERT_EQ(half.status, 200) << half.body;
  EXPECT_EQ(half.body["pitch_keycenter"], 62);
  EXPECT_EQ(half.body["tune"], -50);
  const std::string half_info = sndfile_info(out_dir / "Samples" / "tone_synth_plus_2st.wav");
  // sndfile-info shows the fraction over 2^31: half a semitone is 2^31.
  EXPECT_EQ(info_field(half_info, "Pitch Fract."), "1.000000") << half_info;

  // Another shift of the same whole number never replaces the first file.
  auto again = post(2.7, true);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["sample"], "Samples/tone_synth_plus_2st__01.wav");
  // The whole part of -0.5 is zero, yet the name still says minus, so the direction is taken from
  // the shift itself. The root 59.5 is answered with key 59.
  auto down = post(-0.5, false);
  EXPECT_EQ(down.body["sample"], "Samples/tone_synth_minus_0st.wav");
  EXPECT_EQ(down.body["pitch_keycenter"], 59);
  EXPECT_EQ(qm::test::read_bytes(src), before) << "the source is untouched";

  auto relative = server.post(
      "/api/process/synthesis",
      {{"sample_path", src.string()}, {"semitones", 1.0}, {"preserve_formants", false}, {"output_dir", "out"}});
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body["detail"],
            "Refusing to write to out: an output folder is named by its full path; a relative one would be made "
            "inside the backend's working folder.");
}

// Mono 32-bit float at 48 kHz: a 330 Hz tone of `level` for a second, then
// a second of silence.
void write_float_tone(const fs::path& path, double level) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // The buffer starts as zeros and the loop fills its first half, so the second half is the
  // silence that makes the hard cut.
  std::vector<float> data(96000, 0.0f);
  for (std::size_t i = 0; i < 48000; ++i)
    data[i] = static_cast<float>(level * std::sin(2.0 * M_PI * 330.0 * i / 48000.0));
  ASSERT_EQ(sf_writef_float(f, data.data(), 96000), 96000);
  // Closing completes the file on disk, so it has to happen before the path is posted to the
  // server.
  sf_close(f);
}

// A tone cut to silence at 0.45 shifted two octaves up or four down comes
// back with no burst and nothing to warn of; a float copy that keeps samples
// above full scale names them, as no integer storage clipped them.
TEST(SynthesisRoute, AddsNoBurstAndNamesFloatOversKept) {
  ProcessingServer server;
  const fs::path out_dir = server.work() / "out";
  auto post = [&](const fs::path& src, double semis) {
    return server.post("/api/process/synthesis", {{"sample_path", src.string()},
                                                  {"semitones", semis},
                                                  {"preserve_formants", false},
                                                  {"output_dir", out_dir.string()}});
  };
  const fs::path cut = server.work() / "cut.wav";
  write_float_tone(cut, 0.45);
  for (double semis : {24.0, -48.0}) {
    SCOPED_TRACE(semis);
    const auto answer = post(cut, semis);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_FALSE(answer.body.contains("warnings")) << answer.body;
    auto [audio, rate] = model::load_audio_as_channel_first(answer.body["absolute_path"].get<std::string>());
    double peak = 0.0;
    for (std::size_t i = 0; i < audio.frames(); ++i) peak = std::max(peak, std::fabs(audio.at(0, i)));
    // Less than 1 dB over 0.45 means a peak below about 0.505. Overshoot from the cut would show
    // here even though it stays far from full scale.
    EXPECT_LT(20.0 * std::log10(peak / 0.45), 1.0);
  }
  const fs::path hot = server.work() / "hot.wav";
  write_float_tone(hot, 1.5);
  const auto answer = post(hot, 12.0);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(answer.body.contains("warnings")) << answer.body;
  // Exactly one warning: the overs are named once, and nothing else is reported.
  ASSERT_EQ(answer.body["warnings"].size(), 1u) << answer.body;
  const std::string warning = answer.body["warnings"][0].get<std::string>();
  EXPECT_EQ(warning.rfind("hot_synth_plus_12st.wav: ", 0), 0u) << warning;
  // The source peaks at 1.5, and 20 * log10(1.5) is 3.52 dB, hence the 3.5. The shifted copy thus
  // keeps its level and is not scaled down to fit.
  EXPECT_NE(warning.find(" sample(s) above full scale kept in FLOAT (peak 3.5"), std::string::npos) << warning;
  EXPECT_TRUE(warning.ends_with("dBFS): a player or a copy in integer storage clips them")) << warning;
}

}  // namespace
}  // namespace qm::api
