// Sample import against the real backend: uploads made by sox (and an MP3
// written by libsndfile) sent with curl, stored as WAV copies with their
// sampler metadata; and the same files linked where they lie.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "../../common/sample_bytes.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using qm::testing::url_encode;

// One value serves both sides: SetUp hands it to the backend in its environment, and upload() and
// link() send it as the bearer token. upload() places it between single quotes in a shell command,
// so it must not contain one.
constexpr const char* kToken = "sample-import-token";

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Splits the arguments at the bar, because sox wants format options before the output file and
// effects after it: "-r 44100 -c 1|synth 0.5 sine 440" runs as sox -n -r 44100 -c 1 'out' synth
// 0.5 sine 440. The bar is required; without one, find gives npos, npos + 1 wraps to 0, and the
// whole text would appear on both sides.
void sox(const std::string& args, const fs::path& out) {
  const std::string cmd = "sox -n " + args.substr(0, args.find('|')) + " " + shell_quote(out.string()) + " " +
                          args.substr(args.find('|') + 1) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A 440 Hz mono MP3 written by libsndfile's own encoder; false when this
// build of libsndfile cannot encode MPEG.
bool write_mp3(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  // A null handle is how libsndfile reports that it cannot open the file in this format. It
  // becomes false, and the caller then leaves the MP3 case out instead of failing.
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  std::vector<float> tone(22050);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 44100.0);
  // The count is in frames, which equals the number of floats only because the file has one
  // channel. 22050 frames at 44100 Hz last half a second.
  sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
  sf_close(f);
  return true;
}

// Size and modification time stand in for "nobody wrote to this file". Two stamps are equal only
// when both fields are.
struct FileStamp {
  std::int64_t size;
  std::int64_t mtime_ns;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The seconds are widened to 64 bits before they are multiplied, so the nanosecond total does
  // not depend on the width of time_t.
  return {st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Gives every test a fresh folder tree, a set of source files and a backend process of its own.
// Requests go over HTTP to that process, while the tests inspect the folders it writes directly on
// disk.
class SampleImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one program
    // share the path one after another, hence the removal first, which also clears what an aborted
    // run may have left.
    root_ = fs::temp_directory_path() / ("qm_sample_import_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "fixtures";
    out_ = root_ / "project";
    tmp_ = root_ / "tmp";
    for (const auto& d : {src_, out_, tmp_, root_ / "data", root_ / "other"}) fs::create_directories(d);
    sox("-r 44100 -c 1 -b 16|synth 0.5 sine 440", src_ / "tone16.wav");
    sox("-r 48000 -c 1 -b 24|synth 0.5 sine 440", src_ / "tone.flac");
    sox("-r 44100 -c 1|synth 0.5 sine 440", src_ / "tone.ogg");
    sox("-r 44100 -c 6 -b 16|synth 0.2 sine 440", src_ / "six.wav");
    // The name says C4 (60) while the 440 Hz tone is A4 (69), so a test can tell which of the two
    // the import followed. The space in the name also exercises the quoting of shell and URL.
    sox("-r 44100 -c 1 -b 16|synth 0.5 sine 440", src_ / "Piano C4.wav");
    sox("-r 44100 -c 1 -b 16|synth 0.5 sine 660", src_ / "other_tone16.wav");
    AudioBuffer<double> loop_audio(1, 4000);
    for (std::size_t i = 0; i < 4000; ++i) loop_audio.at(0, i) = 0.5 * std::sin(2.0 * M_PI * 220.0 * i / 44100.0);
    model::write_audio(src_ / "looped.wav", loop_audio, 44100, "PCM_16");
    // The root 62 disagrees with the 220 Hz tone, which is note 57, so a root of 62 can only come
    // from the sampler chunk. The loop end of 4000 is one past the last of the 4000 frames, the
    // end-exclusive form used for regions.
    ASSERT_TRUE(model::embed_wav_sampler_metadata(src_ / "looped.wav", 62,
                                                  {.loop_start = 100, .loop_end = 4000, .loop_mode = "loop_forward"}));
    std::ofstream(src_ / "notes.wav") << "this is not audio at all\n";
    have_mp3_ = write_mp3(src_ / "tone.mp3");
    // The backend starts last, when its data and temporary folders exist. TMPDIR points into the
    // test's tree, so leftovers of an import can be found and do not mix with other programs'
    // files.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"TMPDIR", tmp_.string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The process goes before its folders do, so that it is not still writing into the tree while
    // it is removed.
    backend_.reset();
    fs::remove_all(root_);
  }

  // POST import-raw with curl --data-binary; (status, reply).
  std::pair<int, Json> upload(const fs::path& file, const std::string& filename, const fs::path& output_dir,
                              const std::string& extra = "") {
    // The reply body goes to a file so that curl's standard output carries nothing but the status
    // code. The file sits directly in the root, outside the output and temporary folders whose
    // contents the tests check.
    const fs::path reply = root_ / "reply.json";
    // The file name and folder are percent-encoded here, but `extra` is appended as it stands: it
    // must begin with & and be encoded already.
    const std::string url = "http://127.0.0.1:" + std::to_string(backend_->port()) +
                            "/api/samples/import-raw?filename=" + url_encode(filename) +
                            "&output_dir=" + url_encode(output_dir.string()) + extra;
    // --data-binary sends the file's bytes untouched; curl's plain --data would strip line breaks
    // when reading from a file and so damage the audio.
    const std::string cmd = "curl -s -o " + shell_quote(reply.string()) + " -w '%{http_code}' -X POST " +
                            "-H 'Authorization: Bearer " + kToken + "' -H 'Content-Type: application/octet-stream' " +
                            "--data-binary @" + shell_quote(file.string()) + " " + shell_quote(url);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string code;
    char buf[64];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) code += buf;
    if (p != nullptr) ::pclose(p);
    return {code.empty() ? 0 : std::stoi(code), Json::parse(qm::testing::read_text(reply))};
  }

  // Only paths travel in the body: the backend opens the files itself, which works because it runs
  // on the same machine as the test.
  std::pair<int, Json> link(const Json& body) {
    auto r = http_request(backend_->port(), "POST", "/api/samples/import-linked",
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, Json::parse(r.body)};
  }

  // The underscore at the end of the prefix matters: "qm_import_stale1" counts as staging, while
  // "qm_importer_notes" does not.
  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().rfind("qm_import_", 0) == 0) return true;
    return false;
  }

  // The persisted allowed roots once `expected` shows up in them (written in
  // the background).
  Json roots_containing(const fs::path& expected) {
    const fs::path file = root_ / "data" / ".allowed_roots.json";
    Json roots = Json::array();
    // At most 250 rounds of 20 ms, about five seconds. If the folder never shows up the failure is
    // recorded without stopping the test, and the last list read is returned for the caller's
    // messages.
    for (int i = 0; i < 250; ++i) {
      if (fs::exists(file)) {
        roots = Json::parse(qm::testing::read_text(file));
        for (const auto& r : roots)
          if (r == fs::canonical(expected).string()) return roots;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << expected << " never registered: " << roots.dump();
    return roots;
  }

  fs::path root_, src_, out_, tmp_;
  bool have_mp3_ = false;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(SampleImport, UploadsAreStoredAsWavCopiesInTheirSubtype) {
  // One upload and what its stored copy must look like. The rate has to survive unchanged, and the
  // subtype depends on the source: 16-bit input stays PCM_16, while the 24-bit FLAC and the lossy
  // OGG and MP3 become PCM_24.
  struct Case {
    fs::path file;
    std::string filename;
    std::string stored_subtype;
    std::int64_t sample_rate;
    std::string source_format;
  };
  std::vector<Case> cases = {
      {src_ / "tone16.wav", "tone16.wav", "PCM_16", 44100, "WAV"},
      {src_ / "tone.flac", "tone.flac", "PCM_24", 48000, "FLAC"},
      {src_ / "tone.ogg", "tone.ogg", "PCM_24", 44100, "OGG"},
  };
  if (have_mp3_) cases.push_back({src_ / "tone.mp3", "tone.mp3", "PCM_24", 44100, "MP3"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    // The FLAC, OGG and MP3 all have the stem "tone" and go to the same folder, so they compete
    // for one stored name. The checks below therefore take the name from the reply instead of
    // assuming tone.wav.
    auto [status, reply] = upload(c.file, c.filename, out_);
    ASSERT_EQ(status, 200) << reply.dump();
    const Json& region = reply["region"];
    const fs::path stored = region["absolute_path"].get<std::string>();
    // The reply carries the resolved path, so the expected one is made from the canonical output
    // folder; otherwise a symbolic link in the temporary path would make them differ.
    EXPECT_EQ(stored, fs::canonical(out_) / "Samples" / stored.filename());
    EXPECT_EQ(region["sample"], "Samples/" + stored.filename().string());
    EXPECT_EQ(region["source_format"], c.source_format);
    EXPECT_EQ(region["sampleRate"], c.sample_rate);
    EXPECT_EQ(region["channels_str"], "Mono");
    EXPECT_EQ(reply["warnings"], Json::array());
    const auto info = model::sound_file_info(stored);
    EXPECT_EQ(info.format, "WAV");
    EXPECT_EQ(info.subtype, c.stored_subtype);
    EXPECT_EQ(info.sample_rate, c.sample_rate);
    // Every stored copy names its root key in a smpl chunk.
    const auto meta = model::read_wav_sampler_metadata(stored);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ((*meta)["pitch_keycenter"], region["pitch_keycenter"]);
  }
  // A 16-bit source is copied sample for sample.
  const std::string cmp = "sndfile-cmp " + shell_quote((src_ / "tone16.wav").string()) + " " +
                          shell_quote((out_ / "Samples" / "tone16.wav").string()) + " >/dev/null 2>&1";
  // sndfile-cmp compares the audio and exits with 0 when it is equal, so the sampler chunk added
  // to the stored copy does not count as a difference.
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  // The unnamed 440 Hz tone gets its root from pitch detection.
  auto [status, reply] = upload(src_ / "tone16.wav", "tone16.wav", out_);
  // A 440 Hz tone is MIDI note 69. The source "pitch" also shows that the 16 in "tone16" was not
  // taken for a note.
  EXPECT_EQ(reply["region"]["rootKeySource"], "pitch");
  EXPECT_EQ(reply["region"]["pitch_keycenter"], 69);
  EXPECT_FALSE(staging_left());
}

TEST_F(SampleImport, RootKeysLoopsAndChannelsComeFromTheUpload) {
  auto [loop_status, looped] = upload(src_ / "looped.wav", "looped.wav", out_, "&layer_index=3");
  ASSERT_EQ(loop_status, 200) << looped.dump();
  const Json& region = looped["region"];
  // Walks the region in the order it was answered, so the comparison below pins the order of the
  // keys along with the full set.
  std::vector<std::string> keys;
  for (auto it = region.begin(); it != region.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected_keys = {
      "sample",        "absolute_path", "pitch_keycenter", "rootKeySource",    "lokey",        "hikey",
      "lovel",         "hivel",         "loop_start",      "loop_end",         "loop_mode",    "loop_created_by",
      "volume",        "pan",           "fine_tune",       "coarse_tune",      "ampeg_attack", "ampeg_decay",
      "ampeg_sustain", "ampeg_release", "seq_length",      "seq_position",     "layerIndex",   "source_format",
      "channels",      "channel_count", "channels_str",    "numberOfChannels", "sampleRate"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(region["pitch_keycenter"], 62);
  EXPECT_EQ(region["rootKeySource"], "metadata");
  EXPECT_EQ(region["loop_start"], 100);
  EXPECT_EQ(region["loop_end"], 4000);
  EXPECT_EQ(region["loop_mode"], "loop_forward");
  EXPECT_EQ(region["loop_created_by"], "wav-smpl-import");
  EXPECT_EQ(region["layerIndex"], 3);
  EXPECT_EQ(region["ampeg_decay"], 2.0);
  // Reads the stored file with libsndfile's own tool instead of the project's reader, so a mistake
  // shared by the project's writing and reading code would still show.
  FILE* p = ::popen(("sndfile-info " + shell_quote(region["absolute_path"].get<std::string>())).c_str(), "r");
  std::string info;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) info += buf;
  if (p != nullptr) ::pclose(p);
  EXPECT_NE(info.find("Midi Note    : 62"), std::string::npos) << info;
  EXPECT_NE(info.find("Loop Count   : 1"), std::string::npos) << info;
  // The chunk stores the last frame that plays, the region the frame after it: a loop_end of 4000
  // is therefore 3999 in the file.
  EXPECT_NE(info.find("Start :   100  End :  3999"), std::string::npos) << info;

  auto [piano_status, piano] = upload(src_ / "Piano C4.wav", "Piano C4.wav", out_);
  ASSERT_EQ(piano_status, 200) << piano.dump();
  EXPECT_EQ(piano["region"]["pitch_keycenter"], 60);
  EXPECT_EQ(piano["region"]["rootKeySource"], "filename");
  EXPECT_EQ(piano["region"]["loop_mode"], "loop_off");
  // A file without a loop still has the loop keys, holding null; the key list above does not
  // shrink for it.
  EXPECT_TRUE(piano["region"]["loop_start"].is_null());
  EXPECT_TRUE(piano["region"]["loop_created_by"].is_null());

  auto [six_status, six] = upload(src_ / "six.wav", "six.wav", out_);
  ASSERT_EQ(six_status, 200) << six.dump();
  EXPECT_EQ(six["region"]["channels"], 2);
  EXPECT_EQ(six["region"]["channels_str"], "Stereo");
  EXPECT_EQ(six["warnings"], Json::array({"'six.wav' has 6 channels; imported as its first 2 channels (L/R)."}));
  // The reply's claim of two channels is checked against the stored file, so the cut from six must
  // have happened in the audio and not only in the region.
  EXPECT_EQ(model::sound_file_info(six["region"]["absolute_path"].get<std::string>()).channels, 2);

  // With pitch detection switched off and no note in the name or a sampler chunk, nothing is left
  // but the note given in the query. The name also lacks an extension: the source format becomes
  // AUDIO, and .wav is added to the stored name.
  auto [fallback_status, fallback] =
      upload(src_ / "tone16.wav", "noname", out_, "&detect_pitch_enabled=false&fallback_note=50");
  ASSERT_EQ(fallback_status, 200) << fallback.dump();
  EXPECT_EQ(fallback["region"]["rootKeySource"], "fallback");
  EXPECT_EQ(fallback["region"]["pitch_keycenter"], 50);
  EXPECT_EQ(fallback["region"]["source_format"], "AUDIO");
  EXPECT_EQ(fallback["region"]["sample"], "Samples/noname.wav");
}

TEST_F(SampleImport, SameAudioIsReusedAndDifferentAudioGetsANewName) {
  // Of the name sent, only the last part is used and its extension is written in lower case:
  // "../../x.WAV" is stored as x.wav inside Samples, not two folders up.
  auto [first_status, first] = upload(src_ / "tone16.wav", "../../x.WAV", out_);
  ASSERT_EQ(first_status, 200) << first.dump();
  const fs::path stored = first["region"]["absolute_path"].get<std::string>();
  EXPECT_EQ(stored.filename(), "x.wav");
  const FileStamp before = stamp(stored);
  // Lets the clock move on, so a rewrite with the same bytes would get a later time and show in
  // the stamp even where file times are coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto [again_status, again] = upload(src_ / "tone16.wav", "x.wav", out_);
  ASSERT_EQ(again_status, 200);
  EXPECT_EQ(again["region"]["absolute_path"], stored.string());
  EXPECT_EQ(stamp(stored), before) << "an identical copy is neither rewritten nor re-embedded";

  // This tone has the same length, rate and depth as the stored one and differs only in pitch, so
  // the sizes cannot tell them apart; the audio has to be compared. The newcomer becomes x_2.wav
  // and the existing file stays as it was.
  auto [other_status, other] = upload(src_ / "other_tone16.wav", "x.wav", out_);
  ASSERT_EQ(other_status, 200);
  EXPECT_EQ(other["region"]["sample"], "Samples/x_2.wav");
  EXPECT_EQ(stamp(stored), before);
  std::size_t files = 0;
  // The iterator lists names with a leading dot too, so a hidden temporary file would raise the
  // count above two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out_ / "Samples")) ++files;
  EXPECT_EQ(files, 2u) << "no temporary or placeholder left beside the copies";
}

// The peak resident size of process `pid` in MiB (VmHWM).
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line reads like "VmHWM: 204800 kB": six characters are skipped, stod passes over the
  // blanks and stops at the unit, and dividing by 1024 gives 200 MiB. The figure is a high-water
  // mark, so memory freed between two readings does not hide a peak.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0.0;
}

// A 300 MB upload, stored and then uploaded again (compared with its copy):
// the backend's peak resident size grows by a small part of the upload,
// never by its decoded samples (1.2 GB as doubles).
TEST_F(SampleImport, ALongUploadKeepsTheBackendsMemoryFlat) {
  // Freed blocks held back by the address sanitizer would count as growth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  backend_.reset();
  // The quarantine option is appended after whatever the environment already holds, because the
  // sanitizer lets a later setting override an earlier one. In a build without the sanitizer the
  // variable has no effect.
  backend_ = std::make_unique<BackendProcess>(
      std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                         {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                         {"TMPDIR", tmp_.string()},
                                         {"ASAN_OPTIONS",
                                          std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4"}},
      free_port());
  ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  const fs::path long_wav = root_ / "long.wav";
  // 1700 s x 44100 frames x 2 channels x 2 bytes is 299,880,000 bytes. The size check that follows
  // guards the premise: a shorter file would pass the memory limit without proving anything.
  sox("-r 44100 -c 2 -b 16|synth 1700 sine 440", long_wav);
  ASSERT_GE(fs::file_size(long_wav), 299'000'000u);
  // The import's code and libraries are resident before the measure.
  ASSERT_EQ(upload(src_ / "tone16.wav", "tone16.wav", out_).first, 200);

  const double before = peak_mib(backend_->pid());
  auto [status, reply] = upload(long_wav, "long.wav", out_);
  ASSERT_EQ(status, 200) << reply.dump();
  // The second upload takes another path, comparing itself with the stored copy. Both happen
  // before the second reading, so the limit covers storing and comparing together.
  auto [again_status, again] = upload(long_wav, "long.wav", out_);
  ASSERT_EQ(again_status, 200) << again.dump();
  const double growth = peak_mib(backend_->pid()) - before;
  // The upload is about 286 MiB, so holding its raw bytes in memory even once would already break
  // the limit.
  EXPECT_LT(growth, 150.0) << "peak resident size grew by " << growth << " MiB";

  const fs::path stored = reply["region"]["absolute_path"].get<std::string>();
  EXPECT_EQ(again["region"]["absolute_path"], stored.string()) << "the same audio is reused";
  EXPECT_EQ(reply["region"]["rootKeySource"], "pitch");
  EXPECT_EQ(reply["region"]["pitch_keycenter"], 69);
  const model::SoundFileInfo source = model::sound_file_info(long_wav);
  const model::SoundFileInfo copy = model::sound_file_info(stored);
  EXPECT_EQ(copy.frames, source.frames);
  EXPECT_EQ(copy.channels, 2);
  EXPECT_EQ(copy.subtype, "PCM_16");
  const std::optional<Json> meta = model::read_sampler_metadata(stored.string());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)["pitch_keycenter"], 69);
  EXPECT_EQ(std::system(("sndfile-cmp " + shell_quote(long_wav.string()) + " " + shell_quote(stored.string()) +
                         " >/dev/null 2>&1")
                            .c_str()),
            0)
      << "the stored samples differ from the upload";
}

TEST_F(SampleImport, FailedUploadsLeaveNothingBehind) {
  // An empty body creates nothing, not even the output folder.
  const fs::path empty = root_ / "empty.wav";
  std::ofstream(empty).close();
  auto [empty_status, empty_reply] = upload(empty, "a.wav", root_ / "never");
  EXPECT_EQ(empty_status, 400);
  EXPECT_EQ(empty_reply["detail"], "Uploaded sample is empty.");
  EXPECT_FALSE(fs::exists(root_ / "never"));

  // Text named like audio: the decoder's refusal, the name as sent.
  auto [text_status, text] = upload(src_ / "notes.wav", "../../x.WAV", out_);
  EXPECT_EQ(text_status, 400);
  // rfind with position 0 asks whether the text starts with the prefix. What follows is the
  // decoder's own wording and is left open; the name must appear as it was sent, not as x.wav.
  EXPECT_EQ(text["detail"].get<std::string>().rfind("Could not import audio file '../../x.WAV': ", 0), 0u)
      << text.dump();
  // A name that is nothing but an extension must end in the same plain refusal and not in a server
  // error.
  auto [dot_status, dot] = upload(src_ / "notes.wav", ".wav", out_);
  EXPECT_EQ(dot_status, 400) << dot.dump();

  // A WAV with a header and no frames.
  const fs::path zero = root_ / "zero.wav";
  // This file decodes without fault and simply holds no audio, so it reaches a later check than
  // the text files did and gets a message of its own.
  model::write_audio(zero, AudioBuffer<double>(1, 0), 44100, "PCM_16");
  auto [zero_status, zero_reply] = upload(zero, "zero.wav", out_);
  EXPECT_EQ(zero_status, 400);
  EXPECT_EQ(zero_reply["detail"], "Could not import audio file 'zero.wav': Audio file contains no samples.");

  EXPECT_FALSE(staging_left());
  // The import may or may not have created Samples before it refused; both are accepted so long as
  // nothing is in it.
  if (fs::exists(out_ / "Samples")) {
    EXPECT_TRUE(fs::is_empty(out_ / "Samples"));
  }
  // Broader than staging_left(): whatever is in the temporary folder counts, the body of an upload
  // included, and each leftover is reported by name.
  for (const auto& e : fs::directory_iterator(tmp_)) ADD_FAILURE() << "left in the temporary folder: " << e.path();
}

TEST_F(SampleImport, DebrisOfAKilledImportIsSweptOnceStale) {
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const fs::path stale_dir = tmp_ / "qm_import_stale1";
  const fs::path fresh_dir = tmp_ / "qm_import_fresh1";
  const fs::path stale_body = tmp_ / "tmpAbCdEf12.qmupload";
  // Shares the letters "qm_import" with the staging folders but not the underscore after them. It
  // is made just as old below, so its name alone must protect it.
  const fs::path foreign = tmp_ / "qm_importer_notes";
  for (const auto& d : {stale_dir, fresh_dir, foreign}) {
    fs::create_directories(d);
    std::ofstream(d / "x.wav") << "partial";
  }
  std::ofstream(stale_body) << "partial body";
  // Times are set back only after the files inside are written, because creating an entry renews
  // its folder's modification time and would make the stale folder look fresh. fresh_dir is left
  // out on purpose and keeps the present time.
  fs::last_write_time(stale_dir, old_time);
  fs::last_write_time(foreign, old_time);
  fs::last_write_time(stale_body, old_time);
  fs::create_directories(out_ / "Samples");
  // Half-written copies lie beside the stored samples and not in the temporary folder, so the
  // import has to sweep the output folder as well.
  const fs::path stale_tmp = out_ / "Samples" / ".x.wav.tmp-0123456789ab";
  std::ofstream(stale_tmp) << "half a copy";
  fs::last_write_time(stale_tmp, old_time);

  // An ordinary upload sets off the sweep, and nothing in its name or content is related to the
  // debris.
  auto [status, reply] = upload(src_ / "tone16.wav", "tone16.wav", out_);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_FALSE(fs::exists(stale_dir));
  EXPECT_FALSE(fs::exists(stale_body));
  EXPECT_TRUE(fs::exists(fresh_dir / "x.wav")) << "an import that may still run is left alone";
  EXPECT_TRUE(fs::exists(foreign / "x.wav")) << "only the import's own folders are swept";
  EXPECT_FALSE(fs::exists(stale_tmp)) << "a copy half written by a killed import goes too";
}

// The kind of a file's loop comes with it on both import roads: the region
// says it, and the stored copy of an upload keeps it in its sampler chunk.
TEST_F(SampleImport, LoopKindsComeWithTheLoop) {
  namespace b = qm::test::bytes;
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  const struct {
    const char* name;
    std::uint32_t type;
    const char* mode;
  } cases[] = {{"fwd.wav", 0, "loop_forward"}, {"bidi.wav", 1, "loop_bidi"}, {"back.wav", 2, "loop_back"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = src_ / c.name;
    // The chunk gives the loop as frames 1000 to 6999 inclusive, well inside the 8000 frames of
    // audio; the region below must say 1000 to 7000.
    b::spit(file,
            b::riff(b::fmt_chunk(44100, 1, 16) + b::data_int16(tone) + b::smpl_chunk({64, 0, {{c.type, 1000, 6999}}})));
    auto [status, reply] = link({{"paths", Json::array({file.string()})}, {"output_dir", out_.string()}});
    ASSERT_EQ(status, 200) << reply.dump();
    const Json& region = reply["regions"][0];
    EXPECT_EQ(region["loop_mode"], c.mode);
    EXPECT_EQ(region["loop_start"], 1000);
    EXPECT_EQ(region["loop_end"], 7000);

    auto [up_status, up] = upload(file, c.name, out_);
    ASSERT_EQ(up_status, 200) << up.dump();
    EXPECT_EQ(up["region"]["loop_mode"], c.mode);
    // Reading the chunk back closes the circle: 7000 in the region must return to 6999 in the
    // file, with the same type. Comparing the whole list also shows that exactly one loop was
    // written.
    const auto stored = b::read_smpl(b::slurp(up["region"]["absolute_path"].get<std::string>()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->loops, (std::vector<b::SmplLoop>{{c.type, 1000, 6999}}));
  }
}

// A region plays one loop, of three kinds, inside its audio: a file whose
// loops it cannot hold imports with a word naming each one left, on both
// roads. A loop of type 255 says it is off and goes without a word.
TEST_F(SampleImport, LoopsARegionCannotHoldAreNamed) {
  namespace b = qm::test::bytes;
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  // Builds a WAV around the same 8000 frames for any list of loops, so the cases differ only in
  // their sampler chunk. The last frame a loop can name is 7999, which the 99999 of long.wav
  // oversteps.
  const auto wav = [&](const std::vector<b::SmplLoop>& loops) {
    return b::riff(b::fmt_chunk(44100, 1, 16) + b::data_int16(tone) + b::smpl_chunk({64, 0, loops}));
  };
  // The numbers at the end refer to marks by id: the sustain loop runs from mark 1 to 2, the
  // release loop from 3 to 4. A mark stands before a frame, so marks at 6000 and 7000 give the
  // frames 6000-6999 named in the warning.
  const b::FullInst inst{64, 0, 0, 127, 1, 127, 0, 1, 1, 2, 2, 3, 4};
  const struct {
    // Names both the file on disk and the upload, because the warnings quote it on both roads.
    const char* name;
    std::string file;
    const char* mode;  // of the region
    const char* said;  // nullptr: no warning
  } cases[] = {
      {"three.wav", wav({{0, 1000, 6999}, {1, 2000, 3999}, {2, 4000, 4999}}), "loop_forward",
       "'three.wav': a region holds one loop, so its loops 2 (frames 2000-3999) and 3 (frames 4000-4999) were left "
       "out."},
      {"odd.wav", wav({{7, 1000, 6999}}), "loop_off",
       "'odd.wav': its first loop (frames 1000-6999) is of type 7, which no region plays, and was imported as no "
       "loop."},
      {"long.wav", wav({{0, 1000, 99999}}), "loop_off",
       "'long.wav': its first loop (frames 1000-99999) does not lie inside its 8000 frames and was imported as no "
       "loop."},
      {"off.wav", wav({{255, 0, 7999}}), "loop_off", nullptr},
      {"release.aif",
       b::aiff_file(tone, b::aiff_named_mark_chunk({{1, 1000, "a"}, {2, 5000, "b"}, {3, 6000, "c"}, {4, 7000, "d"}}) +
                              b::aiff_full_inst_chunk(inst)),
       "loop_forward", "'release.aif': a region holds one loop, so its release loop (frames 6000-6999) was left out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = src_ / c.name;
    b::spit(file, c.file);
    auto [status, reply] = link({{"paths", Json::array({file.string()})}, {"output_dir", out_.string()}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["regions"][0]["loop_mode"], c.mode);
    // Linking takes many files at once, so each warning is an object with the path it belongs to;
    // an upload has one file and answers bare strings. A null text expects an empty list, not a
    // missing key.
    EXPECT_EQ(reply["warnings"],
              c.said ? Json::array({Json{{"path", file.string()}, {"message", c.said}}}) : Json::array());
    auto [up_status, up] = upload(file, c.name, out_);
    ASSERT_EQ(up_status, 200) << up.dump();
    EXPECT_EQ(up["region"]["loop_mode"], c.mode);
    EXPECT_EQ(up["warnings"], c.said ? Json::array({c.said}) : Json::array());
  }
}

// A sampler chunk whose root is no MIDI note, or that is cut short before
// its root, names no root: the file's name gives it, and the answer says
// what was passed over, on both roads.
TEST_F(SampleImport, ARootNoMidiNoteIsPassedOverAndNamed) {
  namespace b = qm::test::bytes;
  // A constant level has no pitch to detect, so once the chunk is passed over, the name is the one
  // thing left that can give these files their roots.
  const std::string audio = b::fmt_chunk(44100, 1, 16) + b::data_int16(std::vector<std::int16_t>(4000, 1000));
  // The header of a sampler chunk up to its root key (62), then nothing.
  const std::string up_to_root = b::le32(0) + b::le32(0) + b::le32(22675) + b::le32(62) + b::le32(0);
  const struct {
    const char* name;
    std::string file;
    // The note in the file name, counted with C4 as 60: G2 is 60 - 24 + 7 = 43, A3 is 60 - 12 + 9
    // = 57, E4 is 64.
    std::int64_t root;
    std::string said;
  } cases[] = {
      {"Cello_G2.wav", b::riff(audio + b::smpl_chunk({200, 0, {}})), 43,
       "'Cello_G2.wav' stores root key 200 in its sampler chunk, which is no MIDI note; the root was taken from the "
       "file name instead."},
      // The size says 60 bytes, the file ends 20 bytes in.
      {"Viola_A3.wav", b::riff(audio + "smpl" + b::le32(60) + up_to_root), 57,
       "'Viola_A3.wav' has a sampler chunk cut short (its size says 60 bytes, 20 are there), which holds no root "
       "key; the root was taken from the file name instead."},
      // The size says 8 bytes: a root key past its end belongs to no chunk.
      {"Harp_E4.wav", b::riff(audio + "smpl" + b::le32(8) + up_to_root + std::string(16, '\0')), 64,
       "'Harp_E4.wav' has a sampler chunk cut short (its size says 8 bytes, 8 are there), which holds no root "
       "key; the root was taken from the file name instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = src_ / c.name;
    b::spit(file, c.file);
    auto [status, reply] = link({{"paths", Json::array({file.string()})}, {"output_dir", out_.string()}});
    ASSERT_EQ(status, 200) << reply.dump();
    EXPECT_EQ(reply["regions"][0]["pitch_keycenter"], c.root);
    // The number alone would not say where the root came from; this pins that the name supplied
    // it, as the warning claims.
    EXPECT_EQ(reply["regions"][0]["rootKeySource"], "filename");
    EXPECT_EQ(reply["warnings"], Json::array({Json{{"path", file.string()}, {"message", c.said}}}));
    auto [up_status, up] = upload(file, c.name, out_);
    ASSERT_EQ(up_status, 200) << up.dump();
    EXPECT_EQ(up["region"]["pitch_keycenter"], c.root);
    EXPECT_EQ(up["warnings"], Json::array({c.said}));
  }
}

// A recorder that never came back to patch its header leaves a data size of
// 0 before its audio: both roads read the audio to the end of the file and
// say so, and the stored copy holds every sample as it was.
TEST_F(SampleImport, AudioAfterADataSizeOfZeroIsReadToTheEnd) {
  namespace b = qm::test::bytes;
  // 3001 samples of two bytes each are the 6002 bytes the warning must name.
  std::vector<std::int16_t> tone(3001);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(9000 * std::sin(0.03 * static_cast<double>(i)));
  // Drops the tag and size, eight bytes together, that start a chunk, leaving the bare samples to
  // put behind a header of the test's own.
  const std::string pcm = b::data_int16(tone).substr(8);
  // Assembled by hand because both sizes have to be wrong: the RIFF size and the data size are 0,
  // although the samples follow.
  const std::string file_bytes = "RIFF" + b::le32(0) + "WAVE" + b::fmt_chunk(44100, 1, 16) + "data" + b::le32(0) + pcm;
  const fs::path file = src_ / "unfinished.wav";
  b::spit(file, file_bytes);
  const std::string said = "'unfinished.wav' states 0 bytes of audio in its header (a recording whose header was "
                           "never finished); its 6002 bytes of audio were read to the end of the file.";

  auto [status, reply] = link({{"paths", Json::array({file.string()})}, {"output_dir", out_.string()}});
  ASSERT_EQ(status, 200) << reply.dump();
  ASSERT_EQ(reply["regions"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["warnings"], Json::array({Json{{"path", file.string()}, {"message", said}}}));

  auto [up_status, up] = upload(file, "unfinished.wav", out_);
  ASSERT_EQ(up_status, 200) << up.dump();
  EXPECT_EQ(up["warnings"], Json::array({said}));
  const std::string stored = b::slurp(up["region"]["absolute_path"].get<std::string>());
  const auto data = b::riff_chunk(stored, "data");
  ASSERT_TRUE(data.has_value());
  // The chunk is looked up by its stated size in the stored copy, so equality means the copy has a
  // finished header as well as the same samples.
  EXPECT_EQ(*data, pcm) << "every sample of the recording, as it was";
}

TEST_F(SampleImport, LinkedFilesAreAnalysedInPlace) {
  // Named like audio but holding text: it exists, so it must be refused by decoding and not as a
  // missing file. It lies in a folder of its own, so the roots check can tell whether that folder
  // was opened.
  const fs::path cfg = root_ / "other" / "settings.wav";
  std::ofstream(cfg) << "key = value\n";
  // Audio under a name that is not an audio file's: decoded, never a root.
  const fs::path disguised = root_ / "other" / "data.txt";
  fs::copy_file(src_ / "tone16.wav", disguised);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(src_)) files.push_back(e.path());
  // Stamps every source file before the request; the comparison at the end needs this state to
  // prove that linking only reads.
  std::map<fs::path, FileStamp> before;
  for (const auto& f : files) before[f] = stamp(f);

  const std::string looped = (src_ / "looped.wav").string();
  const std::string unnormalised = (src_ / ".." / "fixtures" / "six.wav").string();
  // Nine entries, good and bad mixed: five give regions and four give errors. Bad ones do not stop
  // the rest, and both lists keep the order of the request, which the indexes below rely on.
  const Json paths = Json::array({looped, "", (root_ / "missing.wav").string(), src_.string(), cfg.string(),
                                  unnormalised, (src_ / "Piano C4.wav").string(), looped, disguised.string()});
  auto [status, reply] =
      link({{"paths", paths}, {"output_dir", out_.string()}, {"layer_index", 2}, {"project_name", "Whatever"}});
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["status"], "success");

  const Json& regions = reply["regions"];
  ASSERT_EQ(regions.size(), 5u) << reply.dump();
  const Json& first = regions[0];
  // The iterator steps through the region in answer order: is_linked has to come third, directly
  // after the two path keys.
  auto it = first.begin();
  EXPECT_EQ((it++).key(), "sample");
  EXPECT_EQ((it++).key(), "absolute_path");
  EXPECT_EQ(it.key(), "is_linked");
  EXPECT_EQ(first["sample"], looped);
  EXPECT_EQ(first["absolute_path"], looped);
  EXPECT_EQ(first["loop_mode"], "loop_forward");
  EXPECT_EQ(first["loop_created_by"], "wav-smpl-import");
  EXPECT_EQ(first["loop_end"], 4000);
  EXPECT_EQ(first["pitch_keycenter"], 62);
  EXPECT_EQ(first["layerIndex"], 2);
  EXPECT_EQ(regions[1]["sample"], unnormalised) << "paths are answered exactly as sent";
  EXPECT_EQ(regions[1]["channels"], 2);
  EXPECT_EQ(regions[1]["channels_str"], "Stereo");
  EXPECT_EQ(regions[2]["rootKeySource"], "filename");
  EXPECT_EQ(regions[3], first) << "a file listed twice gives the same region";
  // The format label follows the extension, not the content: the WAV copied to data.txt is decoded
  // as audio and still reported as TXT.
  EXPECT_EQ(regions[4]["source_format"], "TXT");

  const Json not_found = "File not found.";
  ASSERT_EQ(reply["errors"].size(), 4u) << reply.dump();
  EXPECT_EQ(reply["errors"][0], (Json{{"path", ""}, {"message", not_found}}));
  EXPECT_EQ(reply["errors"][1], (Json{{"path", (root_ / "missing.wav").string()}, {"message", not_found}}));
  EXPECT_EQ(reply["errors"][2], (Json{{"path", src_.string()}, {"message", not_found}}));
  EXPECT_EQ(reply["errors"][3]["path"], cfg.string());
  // The text file gets the decoder's message, whose wording is left open; it must only differ from
  // the one for paths that are no file.
  EXPECT_NE(reply["errors"][3]["message"], not_found);
  EXPECT_EQ(reply["warnings"],
            Json::array({{{"path", unnormalised},
                          {"message", "'six.wav' has 6 channels; linked as its first 2 channels (L/R)."}}}));

  for (const auto& f : files) EXPECT_EQ(stamp(f), before[f]) << f << " was changed";
  // Together with the stamps this covers both ways to touch the folder: no file was changed, and
  // none was put beside the sources.
  for (const auto& e : fs::directory_iterator(src_)) EXPECT_TRUE(before.count(e.path())) << "new file " << e.path();

  // Waits for the source folder first, because the list is saved in the background. Checking that
  // another folder is absent means something only once the registration has been written.
  const Json roots = roots_containing(src_);
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::canonical(out_).string()), roots.end()) << roots.dump();
  EXPECT_EQ(std::find(roots.begin(), roots.end(), fs::canonical(root_ / "other").string()), roots.end())
      << "neither a failed file nor audio under another name opens its folder: " << roots.dump();

  // An empty request is a success and not an error, and it still answers all four keys, so a
  // client can read the lists without testing for them.
  auto [none_status, none] = link({{"paths", Json::array()}, {"output_dir", out_.string()}});
  EXPECT_EQ(none_status, 200);
  EXPECT_EQ(none, (Json{{"status", "success"},
                        {"regions", Json::array()},
                        {"errors", Json::array()},
                        {"warnings", Json::array()}}));
}

}  // namespace
}  // namespace qm::api
