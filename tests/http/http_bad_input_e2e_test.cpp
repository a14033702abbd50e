// Everyday mistakes with files, through the real backend program: a wrong
// file, a missing or out-of-range value, or a platform that lacks a service
// each answer a 4xx or 5xx that says why, never "check the server log".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_backend_process.hpp"
#include "http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// Sends faulty requests over HTTP to a real backend process and checks the status and reason it
// answers. The fixture starts a new backend for each test, with the work folder as its only
// allowed root, and the sample files are written there. The helpers build WAV files byte by byte,
// store them and post JSON with the token, returning the status and the parsed reply. Several
// tests also look at the work folder or the planted pipe afterwards, to see what a refused request
// left behind.
constexpr const char* kToken = "bad-input-e2e-token";

// Lowest byte first, whatever the byte order of the machine: 44100 is 0xAC44 and gives 44 AC 00
// 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// The low half comes first in the four bytes, so the first two are the 16-bit value.
std::string le16(std::uint16_t v) { return le32(v).substr(0, 2); }

// A mono WAV of 32-bit float samples (format 3), or 16-bit PCM.
std::string wav(const std::vector<float>& samples, bool floating) {
  const std::uint16_t bits = floating ? 32 : 16;
  std::string data;
  for (float s : samples) {
    if (floating) {
      // The bit pattern is copied, not converted, so NaN and infinity reach the file exactly as
      // given.
      std::uint32_t raw;
      std::memcpy(&raw, &s, 4);
      data += le32(raw);
    } else {
      // Scales 0.5 to 6000 and -0.5 to -6000, which is stored as 59536, bytes 90 E8. Samples must
      // be finite and below about 2.7 in magnitude, or the product no longer fits 16 bits and the
      // conversion is undefined.
      data += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 12000.0f)));
    }
  }
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. Four 16-bit samples add 8 bytes, giving 44.
  std::string out = "RIFF" + le32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16);
  // With one channel, the byte rate is the sample rate times the sample size: 88200 for 16 bits
  // and 176400 for float, with block sizes of 2 and 4.
  out += le16(floating ? 3 : 1) + le16(1) + le32(44100) + le32(44100 * bits / 8) + le16(bits / 8) + le16(bits);
  return out + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
}

// Gives each test its own folder tree and running backend. The "bin" folder stays empty and serves
// as the backend's whole PATH, so no helper program can be found through it.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_bad_input_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"data", "bin", "work"}) fs::create_directories(root_ / d);
    // Resolved only after the folders exist, since canonical fails on a missing path. From here on
    // the paths the tests send are free of symbolic links, like the allowed root written on the
    // next line.
    root_ = fs::canonical(root_);
    qm::testing::write_allowed_roots(root_ / "data", work());
    // A PATH with no desktop opener on it, and no desktop session.
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"PATH", (root_ / "bin").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}},
        free_port());
    // A fatal failure here skips the test body, so no test talks to a backend that never came up;
    // its error output goes into the message.
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    // The backend is killed and reaped before its folders go, so it cannot write into a tree that
    // is being removed. Resetting again is harmless after a test that already dropped the backend.
    backend_.reset();
    fs::remove_all(root_);
  }
  fs::path work() const { return root_ / "work"; }
  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before its path is handed out. An existing file of that name is overwritten.
  fs::path put(const std::string& name, const std::string& bytes) const {
    std::ofstream(work() / name, std::ios::binary) << bytes;
    return work() / name;
  }
  // For routes that answer JSON. A body that is not JSON fails in the parser, so a route that
  // returns a file has to be called through http_request directly.
  std::pair<int, Json> post(const std::string& route, const Json& body) const {
    auto r = http_request(backend_->port(), "POST", route,
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          qm::to_json_text(body, qm::JsonStyle::Http));
    // An empty body becomes a null value instead of a parse error, so the caller can still check
    // the status.
    return {r.status, r.body.empty() ? Json() : parse_json(r.body)};
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(BadInput, EachMistakeAnswersItsStatusAndReason) {
  const std::vector<float> tone{0.1f, 0.5f, -0.5f, 0.25f};
  // The same valid WAV bytes are stored below under several instrument extensions, so the refusals
  // have to come from the content and not from the name.
  const std::string take = wav(tone, false);
  const fs::path text_sf2 = put("notes.sf2", "just some words\n");
  const fs::path wav_sf2 = put("take.sf2", take);
  const fs::path wav_gig = put("take.gig", take);
  const fs::path wav_qmp = put("take.qmp", take);
  const fs::path text_wav = put("notes.wav", "not audio at all\n");
  // Written as float because 16-bit PCM has no way to hold NaN or infinity. Ordinary samples
  // surround the bad one, so looking at the first sample alone would miss it.
  const fs::path nan_wav = put("nan.wav", wav({0.1f, std::nanf(""), 0.2f}, true));
  const fs::path inf_wav = put("inf.wav", wav({0.1f, HUGE_VALF, 0.2f}, true));
  const fs::path good_wav = put("good.wav", take);
  std::string noise(2000, '\0');
  std::uint32_t state = 11;
  // A fixed seed makes the noise the same on every run. The unsigned arithmetic wraps at 32 bits,
  // and the top byte of each state is used: the first state is 3548745448, which gives the byte
  // 0xD3.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const fs::path noise_nki = put("noise.nki", noise);

  // The plug-in path names nothing that exists, so the range messages expected below can only come
  // from checks made before the plug-in is needed. No notes are given here, which lets one case
  // set start_note 100 alone and meet the default end_note of 84.
  const Json sample_body = {{"path", "/nowhere/Synth.vst3"}, {"output_dir", work().string()}, {"project_name", "Keys"},
                            {"sustain_time", 1.0},           {"release_time", 0.5},           {"sample_rate", 44100},
                            {"trim_silence", false},         {"trim_threshold", -60.0}};
  // Takes the body by value, so the shared request stays unchanged from case to case. Keys in the
  // extra part replace those of the same name and add the others.
  const auto with = [](Json body, const Json& extra) {
    for (const auto& [k, v] : extra.items()) body[k] = v;
    return body;
  };
  struct Case {
    const char* what;
    const char* route;
    Json body;
    int status;
    std::string detail;  // the whole text, or its start when it ends in "*"
  };
  // The status tells the kinds of mistake apart: 400 for a file of the wrong format and for the
  // sample rate, 422 for broken samples, bad note or velocity ranges and empty or missing fields,
  // 501 for what the platform lacks, and 503 for the missing desktop session.
  const std::vector<Case> cases{
      // Wrong-format files.
      {"SF2 load of a text file",
       "/api/sf2/load",
       {{"sf2_path", text_sf2.string()}},
       400,
       "Failed to parse SF2 file: *"},
      {"SF2 load of a WAV",
       "/api/sf2/load",
       {{"sf2_path", wav_sf2.string()}},
       400,
       "Failed to parse SF2 file: not a SoundFont 2 bank (no RIFF sfbk header)."},
      {"GIG load of a WAV",
       "/api/gig/load",
       {{"gig_path", wav_gig.string()}},
       400,
       "Failed to parse GIG file: the file is not a GigaSampler (.gig) file."},
      {"package of a WAV",
       "/api/project/load-package",
       {{"package_path", wav_qmp.string()}},
       400,
       "This project package cannot be opened: it is not a zip archive."},
      {"normalise of a text file",
       "/api/process/normalize",
       {{"sample_path", text_wav.string()}},
       400,
       "Cannot normalise notes.wav: *"},
      {"Kontakt load of random bytes",
       "/api/nki/load",
       {{"nki_path", noise_nki.string()}},
       400,
       "This file is not a Kontakt instrument: it holds no Kontakt program, monolith or patch data."},
      // Broken audio.
      {"normalise of NaN",
       "/api/process/normalize",
       {{"sample_path", nan_wav.string()}},
       422,
       "Cannot normalise nan.wav: it holds NaN or infinite samples."},
      {"normalise of infinity in place",
       "/api/process/normalize",
       {{"sample_path", inf_wav.string()}, {"copy_on_write", false}},
       422,
       "Cannot normalise inf.wav: it holds NaN or infinite samples."},
      // Bounds.
      {"rate with a stray digit",
       "/api/process/convert-format",
       {{"output_dir", work().string()},
        {"items", {{{"sample_path", good_wav.string()}}}},
        {"target_sample_rate", 12345678}},
       400,
       "target_sample_rate must be between 8000 and 384000 Hz, got 12345678."},
      {"notes the wrong way round", "/api/sample", with(sample_body, {{"start_note", 72}, {"end_note", 60}}), 422,
       "start_note (72) is above end_note (60): no note would be sampled."},
      {"a start above the default end", "/api/sample", with(sample_body, {{"start_note", 100}}), 422,
       "start_note (100) is above end_note (84): no note would be sampled."},
      {"velocity 200", "/api/sample", with(sample_body, {{"velocities", {64, 200}}}), 422,
       "velocities must lie between 1 and 127, got 200."},
      {"velocity 0", "/api/sample", with(sample_body, {{"velocities", {0}}}), 422,
       "velocities must lie between 1 and 127, got 0."},
      {"trim of an empty path",
       "/api/process/trim",
       {{"sample_path", ""}},
       422,
       "sample_path is empty: name the sample file to process."},
      {"normalise of a blank path",
       "/api/process/normalize",
       {{"sample_path", "  "}},
       422,
       "sample_path is empty: name the sample file to process."},
      {"discard naming its folder once",
       "/api/session/discard-unsaved",
       {{"session_id", "take_one"}},
       422,
       "expected_folder_name is required."},
      // Platform answers.
      {"calibration without the automation",
       "/api/kontakt/save-calibration",
       {{"loop_start", {{"x", 1}, {"y", 2}}}, {"loop_end", {{"x", 3}, {"y", 4}}}, {"crossfade", {{"x", 5}, {"y", 6}}}},
       501,
       "Kontakt UI automation is not available on this platform, so there is no calibration to save."},
      {"mouse capture without a window server", "/api/kontakt/capture-mouse-position", Json::object(), 501,
       "Mouse position capture is not available on this platform."},
      {"open-folder without a desktop session",
       "/api/project/open-folder",
       {{"path", work().string()}},
       503,
       "No desktop session to open the folder in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One backend answers all the cases in turn, so it also has to survive each mistake to answer
    // the next.
    const auto [status, reply] = post(c.route, c.body);
    EXPECT_EQ(status, c.status) << reply;
    // Fatal, because the next line reads the field as a string. A reply without a reason therefore
    // ends the test at that case.
    ASSERT_TRUE(reply.contains("detail") && reply["detail"].is_string()) << reply;
    const std::string detail = reply["detail"].get<std::string>();
    if (!c.detail.empty() && c.detail.back() == '*') {
      // Drops the star and asks whether the rest stands at position 0: "Cannot normalise
      // notes.wav: *" accepts any reason after the colon and blank.
      EXPECT_EQ(detail.rfind(c.detail.substr(0, c.detail.size() - 1), 0), 0u) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    // Matters most for the starred cases, where the end of the text is not compared otherwise.
    EXPECT_EQ(detail.find("server log"), std::string::npos) << detail;
  }
  // Nothing was written beside the refused files.
  for (const char* name : {"nan_normalized__01.wav", "notes_normalized__01.wav", "inf.wav.bak"})
    EXPECT_FALSE(fs::exists(work() / name)) << name;
}

// A named pipe planted where a sample should be is refused at once by every
// route that opens audio: opening it for reading would wait for a writer
// that never comes, holding a request thread for good.
TEST_F(BadInput, ANamedPipeNeverHoldsAThread) {
  const fs::path pipe = work() / "pipe.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path good = put("good.wav", wav({0.1f, 0.5f, -0.5f, 0.25f}, false));
  // A writer opening the pipe without waiting finds a reader only while a
  // request thread still has it open or waits in its open: what the routes
  // did to the pipe, whatever other threads the backend runs meanwhile.
  const auto pipe_has_a_reader = [&pipe] {
    // Without O_NONBLOCK this open would itself wait for a reader. The probe also affects what it
    // finds: a reader stuck in its open is let go by it and meets end of file once the descriptor
    // is closed.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // ENXIO: nobody reads
    ::close(fd);
    return true;
  };
  const auto wave = [](const fs::path& path) { return Json{{"sample_path", path.string()}}; };
  struct Case {
    const char* route;
    Json body;
  };
  // The pipe takes each place a merge can name a file, as target, as single source and inside the
  // list of sources, and then the single path of the other two routes.
  const std::vector<Case> cases = {
      {"/api/process/merge-waves",
       {{"output_dir", (work() / "out").string()}, {"target", wave(pipe)}, {"source", wave(good)}}},
      {"/api/process/merge-waves",
       {{"output_dir", (work() / "out").string()}, {"target", wave(good)}, {"source", wave(pipe)}}},
      {"/api/process/merge-waves",
       {{"output_dir", (work() / "out").string()}, {"target", wave(good)}, {"sources", Json::array({wave(pipe)})}}},
      {"/api/process/normalize", {{"sample_path", pipe.string()}}},
      {"/api/process/trim", {{"sample_path", pipe.string()}}},
  };
  // Eight rounds of five requests make 40, so threads lost one at a time would add up and show as
  // a request that gets no answer.
  for (int round = 0; round < 8; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.route + std::string(" ") + c.body.dump());
      // Posted from another thread so that this one can stop waiting after ten seconds. The
      // future's destructor waits for that thread, so on a timeout the backend has to be ended
      // first, or the return would hang as well.
      auto answer = std::async(std::launch::async, [&] { return post(c.route, c.body); });
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 10 s";
        backend_.reset();  // closes the connection the request waits on
        return;
      }
      const auto [status, reply] = answer.get();
      // Any 4xx will do, since the routes word their refusals differently; what counts is a prompt
      // answer that blames the request.
      EXPECT_GE(status, 400) << reply;
      EXPECT_LT(status, 500) << reply;
      EXPECT_FALSE(pipe_has_a_reader()) << "a request thread still holds the pipe after its answer";
    }
  }
}

// Values a request may carry that no file or session can hold as they are:
// the SoundFont takes a detune at the nearest value its generators hold, and
// an optional legato setting sent as null keeps its default. Neither is a
// failure of the backend.
TEST_F(BadInput, ValuesBeyondAFormatAreNoServerFailure) {
  const fs::path good = put("good.wav", wav({0.1f, 0.5f, -0.5f, 0.25f}, false));
  // All of these lie outside the signed 16 bits of a SoundFont generator amount: 32768 is just one
  // too many, and the last value, 2^53 - 1, does not fit 32 bits either. Each is used for both the
  // coarse and the fine tune.
  for (const std::int64_t tune : {44100LL, -44100LL, 32768LL, 9007199254740991LL}) {
    SCOPED_TRACE(tune);
    Json region = {{"sample", "good.wav"},  {"absolute_path", good.string()},
                   {"pitch_keycenter", 60}, {"lokey", 0},
                   {"hikey", 127},          {"lovel", 1},
                   {"hivel", 127},          {"coarse_tune", tune},
                   {"fine_tune", tune}};
    // The bank itself is the answer.
    const auto answer =
        http_request(backend_->port(), "POST", "/api/project/export-sf2",
                     {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                     qm::to_json_text(Json{{"project_name", "Tuned"},
                                           {"output_dir", (work() / "sf2").string()},
                                           {"regions", Json::array({region})}},
                                      qm::JsonStyle::Http));
    // The body is a binary bank on success, so only its first 300 bytes go into a failure message.
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body.rfind("RIFF", 0), 0u);
  }
  // The plug-in file is never created, so a refusal is a fair answer here. Legato capture is
  // switched on and its three settings are null, and the one demand is that this causes no 5xx.
  const auto [status, reply] =
      post("/api/sample/native-session/open", Json{{"path", (work() / "None.vst3").string()},
                                                   {"project_name", "Legato"},
                                                   {"output_dir", (work() / "legato").string()},
                                                   {"sustain_time", 1.0},
                                                   {"release_time", 0.5},
                                                   {"sample_rate", 48000},
                                                   {"trim_silence", false},
                                                   {"trim_threshold", -60.0},
                                                   {"capture_legato_down", true},
                                                   {"legato_source_velocity", nullptr},
                                                   {"legato_pre_trigger_ms", nullptr},
                                                   {"legato_overlap_ms", nullptr}});
  EXPECT_LT(status, 500) << reply;
}

// A name longer than a file system holds, given by the request, is the
// request's fault on every route that makes a file under it: each upload
// route and the trim's output suffix answer 4xx naming what was too long,
// never the file system's "File name too long" as a server failure.
TEST_F(BadInput, AFileNameTooLongForTheFileSystemIsRefusedAsBadInput) {
  // File systems in common use stop at 255 bytes for one name, so 300 is too long even before the
  // extension is added.
  const std::string long_stem(300, 'n');
  // A proper WAV of 4410 samples, a tenth of a second, so that the trim below has only its suffix
  // to object to.
  const fs::path sample = put("short.wav", wav(std::vector<float>(4410, 0.25f), false));
  for (const auto& [route, extension] : std::vector<std::pair<std::string, std::string>>{
           {"/api/sf2/load-upload", ".sf2"},
           {"/api/gig/load-upload", ".gig"},
           {"/api/roland/load-upload", ".svd"},
           {"/api/nsmp3/load-upload", ".nsmp3"},
           {"/api/exs24/load-upload", ".exs"},
       }) {
    SCOPED_TRACE(route);
    const auto answer = http_request(backend_->port(), "POST", route,
                                     {{"Authorization", std::string("Bearer ") + kToken},
                                      {"Content-Type", "application/octet-stream"},
                                      {"X-Filename", long_stem + extension},
                                      {"X-Output-Dir", (work() / "uploads").string()}},
                                     std::string(512, 'x'));
    EXPECT_GE(answer.status, 400) << answer.body;
    EXPECT_LT(answer.status, 500) << answer.body;
    // The error text of the operating system must not leak into the reply, even under a 4xx
    // status.
    EXPECT_EQ(answer.body.find("Errno"), std::string::npos) << answer.body;
  }
  const auto [status, reply] =
      post("/api/process/trim", Json{{"sample_path", sample.string()}, {"output_suffix", std::string(300, 's')}});
  EXPECT_EQ(status, 422) << reply;
  // A reply without a detail yields an empty string and fails the search, instead of throwing.
  EXPECT_NE(reply.value("detail", std::string()).find("output_suffix"), std::string::npos) << reply;
  // Nothing was made beside the sample.
  std::size_t entries = 0;
  // Each comparison adds 1 for a .wav entry and 0 for others. Only the work folder itself is
  // searched, not its subfolders, so the expected 1 is the sample put there above.
  for (const auto& entry : fs::directory_iterator(work())) entries += entry.path().extension() == ".wav";
  EXPECT_EQ(entries, 1u);
}

TEST_F(BadInput, TheDescriptionMarksThePlatformLimits) {
  auto r = http_request(backend_->port(), "GET", "/openapi.json", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(r.status, 200);
  const Json paths = parse_json(r.body)["paths"];
  // A route that cannot work on this platform is described with its 501 and the same sentence the
  // route answers, and with no 200, so a client can tell beforehand that it will not succeed.
  const Json limited = paths["/api/kontakt/capture-mouse-position"]["post"]["responses"];
  EXPECT_EQ(limited["501"]["description"], "Mouse position capture is not available on this platform.");
  EXPECT_FALSE(limited.contains("200")) << limited;
  // The opposite case: a route that does work here lists its 200 and must not carry the platform's
  // 501.
  const Json serving = paths["/api/sf2/load"]["post"]["responses"];
  EXPECT_EQ(serving["200"]["description"], "Successful Response");
  EXPECT_FALSE(serving.contains("501")) << serving;
}

}  // namespace
}  // namespace qm::app
