// Native sampling sessions over HTTP with the built backend: a session
// opened for a plan, renders written by a small test renderer (sox tones at
// the planned pitches under the planned names), layered slots mixed,
// previewed and finalised, and runs replayed to a finished instrument.
#include <gtest/gtest.h>

#include <optional>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_socket.hpp"
#include "../../http/sse_events.hpp"
#include "common/json_text.hpp"
#include "native_support.hpp"
#include "sampling/engine/pitch_detect.hpp"

namespace qm::sampling::test {
namespace {

using namespace std::chrono_literals;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using qm::testing::sse_events;

// The same string goes into the backend's environment and into the Authorization header of the
// requests below, so both sides agree on it.
const std::string kToken = "native-routes-token";

// Equal temperament around note 69 at 440 Hz, 12 notes to the octave: note 57 gives 440 * 2^-1 =
// 220 Hz.
double hz_of(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Gives each test its own backend process, with a free port and folders under root_. The helpers
// are used in the order open, render, run: render needs the plan and render_dir that open returns,
// and run needs the session id from open and the manifest from render.
class NativeRoutes : public NativeRootTest {
 protected:
  void SetUp() override {
    NativeRootTest::SetUp();
    // The data folder beside the output folder: the backend never writes
    // an output into its own data folder.
    fs::create_directories(root_ / "data");
    be_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    // A fatal failure in SetUp skips the test body, while TearDown still runs. The backend's error
    // output is printed as the reason.
    ASSERT_TRUE(be_->wait_ready()) << be_->err();
  }
  void TearDown() override {
    // be_ is null when a test has already stopped the backend itself and dropped the pointer, as
    // SigtermClosesOpenSessions does.
    if (be_) {
      be_->signal(SIGTERM);
      // The process should be gone before the base class tears down, since its data and output
      // folders lie under root_.
      be_->wait_exit(15s);
    }
    NativeRootTest::TearDown();
  }
  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return http_request(be_->port(), "POST", target,
                        {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
                        to_json_text(body, JsonStyle::Protocol));
  }
  // The defaults plan notes 48, 57 and 66 (steps of 9, end included) at one velocity, so three
  // items. Several tests count on that number.
  Json payload(Json extra = Json::object()) {
    Json p{{"path", "/native/Instrument"},
           {"output_dir", (root_ / "out").string()},
           {"project_name", "Native"},
           {"start_note", 48},
           {"end_note", 66},
           {"step_size", 9},
           {"velocities", {100}},
           {"sample_rate", 48000},
           {"sustain_time", 1.0},
           {"add_release", false},
           {"release_time", 0.2},
           {"trim_silence", false},
           {"trim_threshold", -60},
           {"channels", "Stereo"}};
    // Keys are replaced or added at the top level without merging: an extra "velocities" takes the
    // place of the whole list.
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  Json open(const Json& body) {
    auto r = post("/api/sample/native-session/open", body);
    // ASSERT cannot be used in a function that returns a value, so after a failed status the reply
    // is still parsed and handed to the caller.
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  }
  // The test renderer: a tone at each item's pitch into each file it names.
  Json render(const Json& opened, double amplitude = 0.5) {
    const fs::path dir = opened["render_dir"].get<std::string>();
    Json manifest = Json::array();
    for (const Json& item : opened["plan"]) {
      const int note = item["note"];
      std::vector<std::string> files;
      // A layered item has one file per slot. Each gets the same pitch and amplitude, so the
      // layers add up when they are mixed.
      if (item.contains("slots")) {
        for (const Json& s : item["slots"]) files.push_back(s["file"]);
      } else {
        files.push_back(item["file"]);
      }
      for (const auto& f : files) {
        // Rate and channel count are fixed at 48000 and 2, which suits the sessions that get
        // rendered here. The 44100 Hz mono session in PlainRouteAnswers is opened but never
        // rendered.
        sox_render(dir / f, 48000, 2, 2.0, "sine " + std::to_string(hz_of(note)) + " vol " + std::to_string(amplitude));
      }
      // The entry repeats the plan's own note, velocity, round robin and base file. Slot files are
      // not listed, even for a layered item.
      manifest.push_back(Json{{"note", note},
                              {"velocity", item["velocity"]},
                              {"round_robin", item["round_robin"]},
                              {"file", item["file"]}});
    }
    return manifest;
  }
  std::vector<Json> run(const Json& opened, const Json& manifest, Json extra = Json::object()) {
    // The payload is built anew from the defaults plus extra. A session opened with other plan
    // values needs the same values passed again here.
    Json body = payload(extra);
    body["session_id"] = opened["session_id"];
    body["manifest"] = manifest;
    auto r = post("/api/sample/native-session/run", body);
    // Refusals that arrive as an error event also come with status 200, so callers must look at
    // the last event for the outcome.
    EXPECT_EQ(r.status, 200) << r.body;
    return sse_events(r.body);
  }
  // Checks the finished takes by ear, so to speak: the pitch measured in each sample file must
  // match the key the region is mapped to. It expects the three notes of the default payload.
  void expect_takes_at_their_roots(const Json& complete) {
    ASSERT_EQ(complete["regions"].size(), 3u) << complete.dump();
    for (const Json& region : complete["regions"]) {
      const fs::path take = root_ / "out" / region["sample"].get<std::string>();
      SF_INFO info{};
      SNDFILE* f = sf_open(take.c_str(), SFM_READ, &info);
      // A fatal failure inside this helper returns from the helper alone; the calling test carries
      // on after it.
      ASSERT_NE(f, nullptr) << take;
      std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
      // sf_readf_float counts frames, not single values, so the buffer has to hold frames times
      // channels floats.
      sf_readf_float(f, frames.data(), info.frames);
      sf_close(f);
      AudioBuffer<double> mono(1, static_cast<std::size_t>(info.frames));
      // Samples are interleaved, so index i * channels picks the first channel of frame i. In a
      // stereo file frame 10 starts at index 20.
      for (sf_count_t i = 0; i < info.frames; ++i) mono.at(0, static_cast<std::size_t>(i)) = frames[i * info.channels];
      const auto pitch = detect_pitch(mono, info.samplerate);
      ASSERT_TRUE(pitch.has_value());
      // The detected pitch is compared directly with a key number, so the tolerance is a tenth of
      // a semitone.
      EXPECT_NEAR(*pitch, region["pitch_keycenter"].get<double>(), 0.1) << take;
    }
  }
  std::unique_ptr<BackendProcess> be_;
};

TEST_F(NativeRoutes, OpenRenderRunToACompleteInstrument) {
  const Json opened = open(payload());
  ASSERT_EQ(opened["plan"].size(), 3u);
  EXPECT_EQ(opened["sample_rate"], 48000);
  EXPECT_EQ(opened["channels"], 2);
  EXPECT_EQ(opened["requested_sample_rate"], 48000);
  const fs::path dir = opened["render_dir"].get<std::string>();
  EXPECT_TRUE(fs::exists(dir / ".owner"));
  // The manifest is taken before one file is overwritten with silence. It therefore still covers
  // the full plan, and the run has to discover the silence from the audio.
  Json manifest = render(opened);
  // One note rendered silent: left out and reported.
  write_float_wav(dir / opened["plan"][1]["file"].get<std::string>(), 48000, 2, std::vector<float>(96000, 0.0f));
  const auto events = run(opened, manifest);
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  ASSERT_EQ(last["type"], "complete") << last.dump();
  // plan[1] is the second note, 48 + 9 = 57. The replacement file holds 96000 zeros, which is one
  // second of stereo at 48000 Hz.
  EXPECT_EQ(last["skipped_silent"], Json::parse(R"([{"note": 57, "velocity": 100, "round_robin": 1}])"));
  // The session was opened without slots, so there is no mix to report.
  EXPECT_FALSE(last.contains("stack_mix"));
  // Three planned notes less the silent one.
  ASSERT_EQ(last["regions"].size(), 2u);
  EXPECT_FALSE(fs::exists(dir));  // the run closes its session
  // The same request is sent again unchanged. The session is closed by now, and the refusal comes
  // as an event in the stream rather than as an HTTP error.
  auto again = run(opened, manifest);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), (Json{{"type", "error"}, {"error", "Unknown sampling session."}}));
}

TEST_F(NativeRoutes, AllNotesSoundAtTheirRootsAfterAMismatchedManifestIsRefused) {
  const Json opened = open(payload());
  Json manifest = render(opened);
  Json short_manifest = manifest;
  // Dropping the first entry leaves note 48 without a render, which is the note the message must
  // name.
  short_manifest.erase(0);
  const auto refused = run(opened, short_manifest);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["type"], "error");
  EXPECT_EQ(refused.back()["error"], "The sampling plan was not fully rendered: note 48 velocity 100 rr 1.");

  // The second attempt opens a new session and renders into its folder; nothing of the refused one
  // is used again.
  const Json second = open(payload());
  const auto events = run(second, render(second));
  ASSERT_EQ(events.back()["type"], "complete") << events.back().dump();
  expect_takes_at_their_roots(events.back());
}

TEST_F(NativeRoutes, LayeredSessionMixedPreviewedAndFinalised) {
  // Two active slots make the session layered, and the preview flag is what lets the render route
  // answer. Without it that route gives 403, as PlainRouteAnswers shows.
  const Json opened =
      open(payload(Json{{"slots", Json::parse(R"([{"slot": 1}, {"slot": 2, "gain_db": -6}])")}, {"preview", true}}));
  const std::string id = opened["session_id"];
  // With slot 2 at -6 dB (a factor of about 0.5), two tones at 0.9 add up to roughly 0.9 + 0.45 =
  // 1.35, above full scale.
  const Json manifest = render(opened, 0.9);
  const auto get_render = [&](int index) {
    return http_request(be_->port(), "GET", "/api/sample/native-session/render/" + id + "/" + std::to_string(index),
                        {{"Authorization", "Bearer " + kToken}});
  };
  for (int i = 0; i < 3; ++i) {
    auto r = post("/api/sample/native-session/mix-item", Json{{"session_id", id}, {"index", i}});
    ASSERT_EQ(r.status, 200) << r.body;
    // A peak above 1.0 shows that mixing an item neither clips nor scales it. Levels are dealt
    // with at finalize.
    EXPECT_GT(parse_json(r.body)["peak"].get<double>(), 1.0);
  }
  // Item 0 is already mixed here, yet it cannot be fetched until the whole session is finalised.
  auto early = get_render(0);
  EXPECT_EQ(early.status, 400);
  EXPECT_NE(early.body.find("Finalize the session before listening to it."), std::string::npos);
  auto fin = post("/api/sample/native-session/finalize", Json{{"session_id", id}});
  ASSERT_EQ(fin.status, 200) << fin.body;
  const Json report = parse_json(fin.body);
  // Since the mixed peaks exceed 1.0, a factor below 1 is needed to bring them back under full
  // scale.
  EXPECT_LT(report["headroom_factor"].get<double>(), 1.0);
  auto wav = get_render(1);
  ASSERT_EQ(wav.status, 200);
  EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
  for (const auto& [k, v] : wav.headers) {
    if (k == "Content-Type" || k == "content-type") {
      EXPECT_EQ(v, "audio/wav");
    }
  }
  // This run sends neither slots nor preview: the session keeps what it was opened with. The
  // manifest names base files only, and the result must still carry the report that finalize
  // returned.
  const auto events = run(opened, manifest);
  ASSERT_EQ(events.back()["type"], "complete") << events.back().dump();
  EXPECT_EQ(events.back()["stack_mix"], report);
  expect_takes_at_their_roots(events.back());
}

// Checks statuses and error texts that need no rendered audio, from refused opens to the rules of
// the render route.
TEST_F(NativeRoutes, PlainRouteAnswers) {
  struct Case {
    std::string target;
    Json body;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/sample/native-session/open", payload(Json{{"ambience_bus", 128}}), 400,
            "Invalid ambience output bus."},
           {"/api/sample/native-session/open", payload(Json{{"ambience_bus", -1}}), 400,
            "Invalid ambience output bus."},
           // The one plan check of every road answers before a session exists.
           {"/api/sample/native-session/open", payload(Json{{"start_note", 70}, {"end_note", 60}}), 422,
            "start_note (70) is above end_note (60): no note would be sampled."},
           {"/api/sample/native-session/finalize", Json::object(), 400, "Invalid sampling session id."},
           {"/api/sample/native-session/mix-item", Json::object(), 400, "Invalid sampling session id."},
           {"/api/sample/native-session/mix-item", Json{{"session_id", std::string(32, 'a')}}, 400,
            "Unknown sampling session."},
       }) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(parse_json(r.body)["detail"], c.detail) << c.target;
  }
  // No session folder was left by a refused open.
  EXPECT_TRUE(!fs::exists(sessions()) || fs::is_empty(sessions()));
  // Close accepts a missing or malformed id and answers ok, while finalize and mix-item refuse the
  // missing id in the table above.
  for (const Json& body : {Json::object(), Json{{"session_id", "nope"}}}) {
    auto r = post("/api/sample/native-session/close", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body), (Json{{"status", "ok"}}));
  }
  // The channel setting is matched despite its spaces and capitals, and mono wins over the two
  // render channels. The session works at the render rate of 44100 while still reporting the
  // requested 48000.
  const Json mono = open(payload(Json{{"channels", " MONO "}, {"render_channels", 2}, {"render_sample_rate", 44100}}));
  EXPECT_EQ(mono["channels"], 1);
  EXPECT_EQ(mono["sample_rate"], 44100);
  EXPECT_EQ(mono["requested_sample_rate"], 48000);
  // Not a preview session: 403 after the id is resolved.
  auto r = http_request(be_->port(), "GET",
                        "/api/sample/native-session/render/" + mono["session_id"].get<std::string>() + "/0",
                        {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(r.status, 403);
  // This id has a valid form but belongs to no session, so the answer is 400 and not the 403 of a
  // session without preview.
  auto unknown = http_request(be_->port(), "GET", "/api/sample/native-session/render/" + std::string(32, 'b') + "/0",
                              {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(unknown.status, 400);
  // No session id is sent, so the project name is checked before the session is looked up. The
  // refusal is a plain HTTP status, which is why the run helper, expecting 200, is not used.
  auto bad_name = post("/api/sample/native-session/run", payload(Json{{"project_name", "../x"}}));
  EXPECT_EQ(bad_name.status, 422);
}

// 48 notes of 2 s: long enough to be stopped in the middle.
Json long_plan() { return Json{{"start_note", 36}, {"end_note", 83}, {"step_size", 1}, {"sustain_time", 2.0}}; }

TEST_F(NativeRoutes, CreateSamplesCancelEndsARunAsPartial) {
  const Json opened = open(payload(long_plan()));
  // Notes 36 to 83 in steps of 1 are 83 - 36 + 1 = 48 items.
  ASSERT_EQ(opened["plan"].size(), 48u);
  const Json manifest = render(opened);
  // Read the stream as it comes and cancel at the first progress event.
  Json body = payload(long_plan());
  body["session_id"] = opened["session_id"];
  body["manifest"] = manifest;
  const std::string text = to_json_text(body, JsonStyle::Protocol);
  boost::asio::io_context ioc;
  auto socket = qm::testing::connect_to(ioc, be_->port());
  // The request is written by hand because the response must be read while it is still arriving.
  // "Connection: close" asks the server to hang up after the response, which is what ends the read
  // loop below.
  boost::asio::write(socket, boost::asio::buffer("POST /api/sample/native-session/run HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Authorization: Bearer " +
                                                 kToken +
                                                 "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                                 "Content-Length: " +
                                                 std::to_string(text.size()) + "\r\n\r\n" + text));
  std::string raw;
  bool cancelled = false;
  char buf[4096];
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    raw.append(buf, n);
    // The search covers everything received so far, because an event can be split across two
    // reads.
    if (!cancelled && raw.find("\"type\": \"progress\"") != std::string::npos) {
      // The cancel request travels over a connection of its own while the run's socket stays open.
      // The flag keeps it to one request.
      auto cancel = post("/api/sample/create/cancel", Json::object());
      EXPECT_EQ(cancel.status, 200) << cancel.body;
      cancelled = true;
    }
  }
  ASSERT_TRUE(cancelled) << raw.substr(0, 500);
  const std::vector<Json> events = sse_events(raw);
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  // A cancelled run still ends with "complete"; the two flags and the smaller number of regions
  // set it apart from a full one.
  ASSERT_EQ(last["type"], "complete") << last.dump();
  EXPECT_EQ(last["cancelled"], true);
  EXPECT_EQ(last["partial"], true);
  EXPECT_LT(last["regions"].size(), 48u);
  // The refused notes are not listed as failures.
  for (const Json& job : last["failed_jobs"]) {
    EXPECT_EQ(job["error"].get<std::string>().find("stopped before this note"), std::string::npos) << job.dump();
  }
  // Cancelling closes the session just as a finished run does.
  EXPECT_FALSE(fs::exists(opened["render_dir"].get<std::string>()));
}

TEST_F(NativeRoutes, AClientLeavingMidRunLeavesNoSessionFolder) {
  const Json opened = open(payload(long_plan()));
  const Json manifest = render(opened);
  Json body = payload(long_plan());
  body["session_id"] = opened["session_id"];
  body["manifest"] = manifest;
  const std::string text = to_json_text(body, JsonStyle::Protocol);
  const std::string request =
      "POST /api/sample/native-session/run HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  {
    // Leave at the first progress event, while the engine still renders.
    boost::asio::io_context ioc;
    auto socket = qm::testing::connect_to(ioc, be_->port());
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string raw;
    char buf[4096];
    while (raw.find("\"type\": \"progress\"") == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      // Stops the test if the stream ends before any progress event; otherwise the loop would go
      // on reading a dead socket.
      ASSERT_FALSE(ec) << raw;
      raw.append(buf, n);
    }
    // Shows that the client leaves before the run has ended, which the rest of the test depends
    // on.
    EXPECT_EQ(raw.find("\"type\": \"complete\""), std::string::npos);
    // With a linger time of zero, closing sends a reset instead of an orderly shutdown. The close
    // itself happens when the socket goes out of scope at the end of this block.
    socket.set_option(boost::asio::socket_base::linger(true, 0));  // a reset, as a killed client sends
  }
  const fs::path dir = opened["render_dir"].get<std::string>();
  // The client cannot tell when the backend notices its departure, so the folder is polled for up
  // to 300 * 100 ms = 30 s.
  for (int i = 0; i < 300 && fs::exists(dir); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir));
  // The backend still answers.
  auto r = post("/api/sample/native-session/close", Json::object());
  EXPECT_EQ(r.status, 200);
}

TEST_F(NativeRoutes, SigtermClosesOpenSessions) {
  const Json a = open(payload());
  const Json b = open(payload());
  ASSERT_TRUE(fs::exists(a["render_dir"].get<std::string>()));
  be_->signal(SIGTERM);
  // The folders are checked after the process has exited, so its shutdown work is finished by
  // then.
  ASSERT_TRUE(be_->wait_exit(15s).has_value());
  EXPECT_FALSE(fs::exists(a["render_dir"].get<std::string>()));
  EXPECT_FALSE(fs::exists(b["render_dir"].get<std::string>()));
  // Tells TearDown that there is no process left to signal or wait for.
  be_.reset();
}

}  // namespace
}  // namespace qm::sampling::test
