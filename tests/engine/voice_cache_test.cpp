// The voice sample cache in process, with a host whose decodes the test
// releases one at a time, and the play-voice request text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/service_instrument.hpp"
#include "engine/voice_cache.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using voice::VoiceRequest;

// Drives the voice sample cache through a fake host whose decodes block until the test lets them
// go, so requests can be queued, cancelled or evicted at a known moment. A test plays requests,
// waits for the decode to begin, releases it, and waits for the reports. Starts and reports are
// both recorded as the same triple and compared whole. Two last tests check the parsing of the
// request text and the conversion of positions, without a cache.
struct Outcome {
  std::uint64_t id;
  bool ok;
  std::string detail;
  bool operator==(const Outcome&) const = default;
};

// One mutex and one condition variable serve both directions: decodes wait for releases, and the
// test waits for decodes and reports. Because of that every change wakes all waiters, and each
// rechecks its own condition.
class GatedHost : public voice::VoiceHost {
 public:
  bool load_voice_sample(const std::string& path, rt::SampleData& data, std::string& error) override {
    std::unique_lock lock(mutex_);
    ++decodes_;
    cv_.notify_all();
    // The wait gives up the mutex, so the test can go on calling the host meanwhile. Releases are
    // counted, so one given early is not lost. There is no timeout: each decode that starts needs
    // its own release_decode.
    cv_.wait(lock, [&] { return released_ > 0; });
    --released_;
    if (path.find("broken") != std::string::npos) {
      error = "Unsupported audio format.";
      return false;
    }
    // 1000 floats of 4 bytes are the 4000 bytes the cache tests count with.
    data.samples.assign(samples_per_decode, 0.0f);
    return true;
  }
  bool start_voice(const rt::SampleData& data, const VoiceRequest& request, bool released) override {
    std::lock_guard lock(mutex_);
    // Here the ok field holds the released flag, not success.
    starts.push_back({request.request_id, released, ""});
    // Keeps the address, not a copy, so it is valid only while the cache holds the sample; the
    // next start overwrites it.
    last_sample = &data;
    return true;
  }
  void report_voice(std::uint64_t id, bool ok, const std::string& detail) override {
    std::lock_guard lock(mutex_);
    reports.push_back({id, ok, detail});
    cv_.notify_all();
  }
  void release_decode() {
    std::lock_guard lock(mutex_);
    ++released_;
    cv_.notify_all();
  }
  // n is the total since the host was made, not the number of new decodes. After ten seconds it
  // returns quietly, and the expectations that follow show the shortfall.
  void wait_decodes(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return decodes_ >= n; });
  }
  // Counts all reports so far, including those of cancelled and failed requests.
  void wait_reports(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= n; });
  }
  std::vector<Outcome> reports_copy() {
    std::lock_guard lock(mutex_);
    return reports;
  }
  std::vector<Outcome> starts;  // id, released
  std::vector<Outcome> reports;
  const rt::SampleData* last_sample = nullptr;
  std::size_t samples_per_decode = 1000;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int decodes_ = 0;
  int released_ = 0;
};

class VoiceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must exist, since a missing one is refused before any decode. Their content does
    // not matter: the host never reads it.
    for (const char* name : {"a.wav", "b.wav", "broken.wav"}) std::ofstream(root / name) << "x";
  }
  VoiceRequest request(std::uint64_t id, const std::string& name, int note = 60) {
    VoiceRequest r;
    r.request_id = id;
    r.note = note;
    r.path = (root / name).string();
    return r;
  }
  qm::test::TempDir scratch{"qm-voices"};
  // Initialised from scratch, so it has to be declared after it.
  fs::path root = scratch.path();
  GatedHost host;
};

TEST_F(VoiceCacheTest, OneDecodeServesEveryWaitingRequestInOrder) {
  voice::VoiceSampleCache cache(host, 1u << 30);
  cache.play(request(1, "a.wav"));
  cache.play(request(2, "a.wav"));
  // The second request for the same path joins the decode under way instead of starting another.
  EXPECT_EQ(cache.decodes_started(), 1u);
  EXPECT_EQ(cache.waiting_starts(), 2u);
  host.wait_decodes(1);
  host.release_decode();
  host.wait_reports(2);
  EXPECT_EQ(host.reports_copy(), (std::vector<Outcome>{{1, true, ""}, {2, true, ""}}));
  EXPECT_EQ(cache.resident_bytes(), 4000u);
  // Resident now: the report comes before play returns.
  cache.play(request(3, "a.wav"));
  EXPECT_EQ(host.reports_copy().back(), (Outcome{3, true, ""}));
  EXPECT_EQ(cache.decodes_started(), 1u);

  // A rewritten file decodes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(root / "a.wav") << "longer";
  cache.play(request(4, "a.wav"));
  EXPECT_EQ(cache.decodes_started(), 2u);
  host.wait_decodes(2);
  host.release_decode();
  host.wait_reports(4);
}

TEST_F(VoiceCacheTest, CancellationsReachWaitingStarts) {
  voice::VoiceSampleCache cache(host, 1u << 30);
  // Shares note 60 with request 1, so the note-off below meets an ordinary and a one-shot request
  // on the same key.
  VoiceRequest shot = request(2, "a.wav", 60);
  shot.one_shot = true;
  VoiceRequest tokened = request(3, "a.wav", 61);
  tokened.voice_token = 77;
  cache.play(request(1, "a.wav", 60));
  cache.play(shot);
  cache.play(tokened);
  cache.play(request(4, "a.wav", 62));
  cache.stop_voice(0);  // token 0 names nothing
  cache.note_off(60);
  cache.stop_voice(77);
  // The decode is still blocked here, so cancelled requests are reported at once and not when
  // their sample arrives.
  EXPECT_EQ(host.reports_copy(),
            (std::vector<Outcome>{{1, false, "cancelled: released before its sample was decoded"},
                                  {3, false, "cancelled: voice stopped before its sample was decoded"}}));
  EXPECT_EQ(cache.waiting_starts(), 2u);
  host.wait_decodes(1);
  host.release_decode();
  // Two cancellations plus two starts make the four reports.
  host.wait_reports(4);
  // The one-shot sounds, released; the other waiting note starts normally.
  ASSERT_EQ(host.starts.size(), 2u);
  EXPECT_EQ(host.starts[0], (Outcome{2, true, ""}));
  EXPECT_EQ(host.starts[1], (Outcome{4, false, ""}));

  cache.play(request(5, "b.wav"));
  cache.all_notes_off();
  EXPECT_EQ(host.reports_copy().back(), (Outcome{5, false, "cancelled: all notes off"}));
  host.wait_decodes(2);
  host.release_decode();
  // The only request for b.wav was cancelled, so no report marks the end of this decode; the loop
  // polls for up to a second instead.
  for (int i = 0; i < 200 && cache.resident_files() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.resident_files(), 2u);  // the decode still lands
}

TEST_F(VoiceCacheTest, FailuresLeaveNoEntryAndEvictionSkipsSamplesInUse) {
  voice::VoiceSampleCache cache(host, 6000);  // room for one 4000-byte sample
  cache.play(request(1, "missing.wav"));
  EXPECT_EQ(host.reports_copy().back(), (Outcome{1, false, "Cannot open audio file."}));
  EXPECT_EQ(cache.decodes_started(), 0u);
  cache.play(request(2, "broken.wav"));
  host.wait_decodes(1);
  host.release_decode();
  host.wait_reports(2);
  EXPECT_EQ(host.reports_copy().back(), (Outcome{2, false, "Unsupported audio format."}));
  // A failed decode is not remembered: the same path starts a second one.
  cache.play(request(3, "broken.wav"));  // tried again
  EXPECT_EQ(cache.decodes_started(), 2u);
  host.wait_decodes(2);
  host.release_decode();
  host.wait_reports(3);

  cache.play(request(4, "a.wav"));
  host.wait_decodes(3);
  host.release_decode();
  host.wait_reports(4);
  // Must be taken before request 5 starts, because that start replaces last_sample.
  auto* a_sample = const_cast<rt::SampleData*>(host.last_sample);
  a_sample->users = 1;  // a voice still plays it
  // Both samples would make 8000 bytes against a budget of 6000. a.wav is in use, so b.wav is
  // dropped once it has been served.
  cache.play(request(5, "b.wav"));
  host.wait_decodes(4);
  host.release_decode();
  host.wait_reports(5);
  // Over budget: the sample in use stays, the idle one goes.
  EXPECT_EQ(cache.resident_files(), 1u);
  EXPECT_EQ(cache.resident_bytes(), 4000u);
  a_sample->users = 0;
  // b.wav has to be decoded again, the fifth decode, and this time a.wav can go. The a_sample
  // pointer must not be used from here on.
  cache.play(request(6, "b.wav"));
  host.wait_decodes(5);
  host.release_decode();
  host.wait_reports(6);
  // Now a.wav is idle and the least recently used: it makes room.
  EXPECT_EQ(cache.resident_files(), 1u);
  // Answered at once with the decode count still at 5, which shows that the one resident file is
  // b.wav.
  cache.play(request(7, "b.wav"));
  EXPECT_EQ(host.reports_copy().back(), (Outcome{7, true, ""}));
  EXPECT_EQ(cache.decodes_started(), 5u);
}

TEST(VoiceRequestText, ParsesTheRequestLine) {
  // The path is the rest of the line, so it may contain spaces; with no group number given, group
  // is -1.
  auto plain = voice::parse_voice_request("play-voice 7 60 100 60 0 0 0 0 0 0.05 /samples/a b.wav");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->group, -1);
  EXPECT_EQ(plain->path, "/samples/a b.wav");
  // The optional parts come between the fixed numbers and the path: a group, a token, and a region
  // with six numbers, the third of which is the pan.
  auto full = voice::parse_voice_request(
      "play-voice 7 60 100 48 1 10 20 30 40 0.1 3 token 9 region 1 0.5 -0.5 0.01 0.02 0.7 x.wav");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->group, 3);
  EXPECT_TRUE(full->one_shot);
  EXPECT_EQ(full->voice_token, 9u);
  EXPECT_FLOAT_EQ(full->pan, -0.5f);
  EXPECT_EQ(full->path, "x.wav");
  // Two options are read at most, the later token winning; the third is taken as the start of the
  // path.
  auto third = voice::parse_voice_request("play-voice 7 60 100 60 0 0 0 0 0 0.05 token 1 token 2 token 3 y.wav");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->voice_token, 2u);
  EXPECT_EQ(third->path, "token 3 y.wav");
  // Among the refused: token 0, a region one number short, request id 0, notes outside 0 to 127, a
  // missing path and a NaN.
  for (const char* refused :
       {"play-voice 7 60 100 60 0 0 0 0 0 0.05 token 0 a.wav",
        "play-voice 7 60 100 60 0 0 0 0 0 0.05 region 1 2 3 4 5 a.wav", "play-voice 0 60 100 60 0 0 0 0 0 0.05 a.wav",
        "play-voice 7 128 100 60 0 0 0 0 0 0.05 a.wav", "play-voice 7 -1 100 60 0 0 0 0 0 0.05 a.wav",
        "play-voice 7 60 0 60 0 0 0 0 0 0.05 a.wav", "play-voice 7 60 100 60 2 0 0 0 0 0.05 a.wav",
        "play-voice 7 60 100 60 0 0 0 0 0 0.05", "play-voice 7 60 100 60 0 0 0 0 0 nan a.wav", "play-voice "})
    EXPECT_FALSE(voice::parse_voice_request(refused)) << refused;
}

TEST(VoiceRequestText, PositionsMoveFromThe48kTimelineToEngineFrames) {
  EXPECT_EQ(rt::ServiceVoiceHost::engine_position(48000, 1.0, 44100.0), 44100u);
  EXPECT_EQ(rt::ServiceVoiceHost::engine_position(0, 1.0, 44100.0), 0u);
  // The position scales by the engine rate over 48000, so 1 becomes 2 at 96000, and 48000 becomes
  // 44100 at 44100.
  EXPECT_EQ(rt::ServiceVoiceHost::engine_position(1, 1.0, 96000.0), 2u);
  EXPECT_EQ(rt::ServiceVoiceHost::engine_position(48000, -1.0, 48000.0), 48000u);
}

}  // namespace
}  // namespace qm::test
