// Layer mixing of native sessions on real per-slot renders: the sums, the
// common headroom gain, the silent-slot rules and a failing rewrite.
#include <cmath>

#include <gmock/gmock.h>

#include "native_support.hpp"
#include "sampling/native/native_mix.hpp"

namespace qm::sampling::test {
namespace {

// Builds small layered sessions, writes one WAV per item and slot into the session's render folder
// and drives mix_item and then finalize_mix over them. mix_item sums an item's slot files into
// that item's main file and records it in the session's mixed and mix_peak. finalize_mix needs the
// items mixed first; it scales them by one shared factor and stores mix_report, after which
// mixed_render_path hands out paths. The tests read the files back with read_frames and compare
// samples with sums worked out in the test itself.
std::vector<float> read_frames(const fs::path& p, int* channels = nullptr, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << p;
  // EXPECT_NE only records the failure, and an ASSERT cannot be used in a function that returns a
  // value, so this return keeps the null handle away from the reads below.
  if (f == nullptr) return {};
  // Samples are interleaved, so the buffer holds frames times channels, while sf_readf_float
  // counts in frames.
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  if (channels) *channels = info.channels;
  if (rate) *rate = info.samplerate;
  return data;
}

class NativeMix : public NativeRootTest {
 protected:
  void SetUp() override {
    NativeRootTest::SetUp();
    session_ = open_session(48000, 2);
    dir_ = session_->render_dir;
  }
  // A layered plan of `items` notes with the given slot list.
  void plan(int items, const char* slots) {
    session_->slots = normalize_slots(Json::parse(slots));
    for (int i = 0; i < items; ++i) {
      // Item 0 becomes r10000_item.wav, and its slot 2 render r10000_item_s2.wav.
      session_->item_files[i] = "r" + std::to_string(10000 + i) + "_item.wav";
      session_->item_keys[i] = {60 + i, 100, 1};
    }
  }
  // Slot 1 maps to the item's main file itself, so the mix later lands on the same path that held
  // slot 1's input. An item that was not planned makes at() throw.
  fs::path slot_file(int item, int slot) { return dir_ / slot_ticket(session_->item_files.at(item), slot); }
  // Both channels hold the same value; the default 4800 frames are 0.1 s at 48 kHz.
  void constant(int item, int slot, float value, int frames = 4800) {
    write_float_wav(slot_file(item, slot), 48000, 2, std::vector<float>(static_cast<std::size_t>(frames) * 2, value));
  }
  // Returns an empty string when the call is accepted, so comparing with a message also fails if
  // nothing was thrown. An exception of another type passes through and fails the test.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const SamplingSessionError& e) {
      return e.what();
    }
    return "";
  }
  std::shared_ptr<SamplingSession> session_;
  fs::path dir_;
};

TEST_F(NativeMix, SumsOffsetAndScaledSlotsThenLowersAllByOneFactor) {
  plan(2, R"([{"slot": 1}, {"slot": 2, "offset_ms": 10, "gain_db": -6}])");
  for (int i = 0; i < 2; ++i) {
    // Item 0 has two 0.5 s layers, so the delayed one ends last. In item 1 slot 2 covers 480 +
    // 14400 = 14880 frames, inside slot 1's 24000.
    sox_render(slot_file(i, 1), 48000, 2, 0.5, i == 0 ? "sine 440 vol 0.9" : "sine 220 vol 0.4");
    sox_render(slot_file(i, 2), 48000, 2, i == 0 ? 0.5 : 0.3, "square 330 vol 0.8");
  }
  std::vector<std::vector<double>> expected(2);
  // -6 dB is a factor of about 0.501.
  const double gain = std::pow(10.0, -6.0 / 20.0);
  double loudest = 0.0;
  for (int i = 0; i < 2; ++i) {
    // Both inputs must be read before mix_item runs: it overwrites slot 1's file and removes slot
    // 2's.
    const auto one = read_frames(slot_file(i, 1));
    const auto two = read_frames(slot_file(i, 2));
    const std::size_t offset = 480;  // 10 ms at 48 kHz
    auto& sum = expected[i];
    // Offsets count frames but the vector counts samples: 480 stereo frames are 960 entries. The
    // sum is as long as the layer that ends last.
    sum.assign(std::max(one.size(), offset * 2 + two.size()), 0.0);
    for (std::size_t k = 0; k < one.size(); ++k) sum[k] += one[k];
    for (std::size_t k = 0; k < two.size(); ++k) sum[offset * 2 + k] += static_cast<double>(two[k]) * gain;
    double peak = 0.0;
    for (double v : sum) peak = std::max(peak, std::fabs(v));
    const Json reply = mix_item(*session_, i);
    EXPECT_DOUBLE_EQ(reply["peak"].get<double>(), peak);
    EXPECT_EQ(reply["silent_slots"], Json::array());
    loudest = std::max(loudest, peak);
    EXPECT_FALSE(fs::exists(slot_file(i, 2)));
    const auto mixed = read_frames(dir_ / session_->item_files.at(i));
    ASSERT_EQ(mixed.size(), sum.size());
    // Exact equality holds only if the mixer sums in double and rounds to float once, when it
    // writes.
    for (std::size_t k = 0; k < sum.size(); ++k) ASSERT_EQ(mixed[k], static_cast<float>(sum[k])) << k;
  }
  // The later layer runs past the first; a short one ends inside it.
  EXPECT_EQ(read_frames(dir_ / session_->item_files.at(0)).size(), (24000u + 480u) * 2);
  EXPECT_EQ(read_frames(dir_ / session_->item_files.at(1)).size(), 24000u * 2);
  // mix_peak is the maximum over both items, not the peak of the last one mixed.
  EXPECT_DOUBLE_EQ(session_->mix_peak, loudest);
  // Below the ceiling the factor would be 1.0 and the scaling checks that follow would prove
  // nothing.
  ASSERT_GT(loudest, headroom_ceiling());

  const Json report = finalize_mix(*session_);
  const double factor = headroom_ceiling() / loudest;
  EXPECT_DOUBLE_EQ(report["headroom_factor"].get<double>(), factor);
  EXPECT_EQ(report["slot_silence"], Json::array());
  for (int i = 0; i < 2; ++i) {
    const auto levelled = read_frames(dir_ / session_->item_files.at(i));
    for (std::size_t k = 0; k < levelled.size(); ++k) {
      // The mix was already stored as float, so the expected value is rounded to float, multiplied
      // in double and rounded again. Scaling the unrounded sum could differ in the last bit.
      ASSERT_EQ(levelled[k], static_cast<float>(static_cast<double>(static_cast<float>(expected[i][k])) * factor));
    }
  }
  // Nothing is left beside the renders.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::EndsWith(".tmp")));
  }
}

TEST_F(NativeMix, PeakAboveTheCeilingIsLoweredOnceAndNeverRaised) {
  plan(1, R"([{"slot": 1}, {"slot": 3}])");
  constant(0, 1, 0.9f);
  constant(0, 3, 0.45f);
  // 0.9 + 0.45 = 1.35; the tolerance covers the rounding of both float constants. A factor of
  // about 0.732 then brings it to 0.98855.
  EXPECT_NEAR(mix_item(*session_, 0)["peak"].get<double>(), 1.35, 1e-7);
  const Json report = finalize_mix(*session_);
  const fs::path main = dir_ / session_->item_files.at(0);
  EXPECT_NEAR(read_frames(main)[0], 0.98855, 1e-5);
  const std::string bytes = read_whole(main);
  // Ageing the file by an hour makes a rewrite visible even if it produced the same bytes.
  set_age(main, 3600);
  // The second call must return the stored report; applying the factor again would take 0.98855
  // down to about 0.724.
  EXPECT_EQ(finalize_mix(*session_), report);
  EXPECT_EQ(read_whole(main), bytes);
  EXPECT_GT(age_of(main), 3000);  // not rewritten

  // A quiet session keeps its level: factor 1.0, nothing raised.
  auto quiet = open_session(48000, 2);
  // Slot 2 alone still counts as layered, unlike slot 1 alone. Its render is q_s2.wav, and the mix
  // creates q.wav, which no slot wrote.
  quiet->slots = normalize_slots(Json::parse(R"([{"slot": 2}])"));
  quiet->item_files[0] = "q.wav";
  quiet->item_keys[0] = {60, 100, 0};
  write_float_wav(fs::path(quiet->render_dir) / "q_s2.wav", 48000, 2, std::vector<float>(200, 0.25f));
  mix_item(*quiet, 0);
  EXPECT_EQ(finalize_mix(*quiet)["headroom_factor"], 1.0);
  EXPECT_EQ(read_frames(fs::path(quiet->render_dir) / "q.wav")[0], 0.25f);
}

TEST_F(NativeMix, RefusalsOfMixItem) {
  auto single = open_session(48000, 2);
  EXPECT_EQ(refusal([&] { mix_item(*single, 0); }), "This session does not layer several plug-ins.");
  // Finalizing a session without slots is no error: it gives an empty report, whereas mix_item
  // refuses.
  EXPECT_EQ(finalize_mix(*single), Json::object());

  plan(2, R"([{"slot": 1}, {"slot": 2}])");
  EXPECT_EQ(refusal([&] { mix_item(*session_, 5); }), "Unknown render item: 5");
  // A string is not taken for the integer index 0, although item 0 exists.
  EXPECT_EQ(refusal([&] { mix_item(*session_, "0"); }), "Unknown render item: 0");
  // Slots are checked in ascending order, so with both files absent slot 1 is named first.
  EXPECT_EQ(refusal([&] { mix_item(*session_, 0); }), "Slot 1: Missing render for note 60 velocity 100 round robin 1.");
  constant(0, 1, 0.5f);
  EXPECT_EQ(refusal([&] { mix_item(*session_, 0); }), "Slot 2: Missing render for note 60 velocity 100 round robin 1.");
  write_float_wav(slot_file(0, 2), 44100, 2, std::vector<float>(200, 0.5f));
  EXPECT_EQ(refusal([&] { mix_item(*session_, 0); }),
            "Slot 2: Render 'r10000_item_s2.wav' has sample rate 44100, expected 48000.");
  EXPECT_TRUE(session_->mixed.empty());  // a refused mix records nothing
  constant(0, 2, 0.5f);
  mix_item(*session_, 0);
  // Slot 1's path now holds the sum, so mixing again would add layers to a finished mix; the
  // record in mixed prevents that.
  EXPECT_EQ(refusal([&] { mix_item(*session_, 0); }), "Render item 0 was already mixed.");
  EXPECT_EQ(refusal([&] { finalize_mix(*session_); }),
            "1 render item(s) were not mixed from their plug-in slots (first: item 1).");
  // An item not yet mixed and an item mixed but not finalized get different messages.
  EXPECT_EQ(refusal([&] { mixed_render_path(*session_, 1); }), "That render is not available.");
  EXPECT_EQ(refusal([&] { mixed_render_path(*session_, 0); }), "Finalize the session before listening to it.");
  constant(1, 1, 0.5f);
  constant(1, 2, 0.5f);
  mix_item(*session_, 1);
  finalize_mix(*session_);
  EXPECT_EQ(mixed_render_path(*session_, 0), (dir_ / session_->item_files.at(0)).string());
  EXPECT_EQ(refusal([&] { mixed_render_path(*session_, 9); }), "That render is not available.");
}

TEST_F(NativeMix, SilentSlots) {
  plan(10, R"([{"slot": 1}, {"slot": 2}, {"slot": 4}])");
  for (int i = 0; i < 10; ++i) {
    constant(i, 1, 0.5f);
    constant(i, 2, 0.0f);                       // silent everywhere
    // 0.000001 is -120 dB, under the -100 dB limit, so a slot can count as silent without being
    // exactly zero.
    constant(i, 4, i == 3 ? 0.2f : 0.000001f);  // silent in 9 of 10
    const Json reply = mix_item(*session_, i);
    EXPECT_EQ(reply["silent_slots"], i == 3 ? Json::parse("[2]") : Json::parse("[2, 4]"));
  }
  // Slot 2 is silent in all ten items while slot 1 sounds, which refuses the whole session. Slot 4
  // sounds once, in item 3, and is not named.
  EXPECT_EQ(refusal([&] { finalize_mix(*session_); }),
            "Slot 2 produced no sound in any note. Mute it or check its patch, then run again.");
  EXPECT_FALSE(session_->mix_report.has_value());

  // Slot 2 sounding once: the report lists slot 4's silence.
  auto other = open_session(48000, 2);
  other->slots = session_->slots;
  for (int i = 0; i < 10; ++i) {
    other->item_files[i] = "o" + std::to_string(i) + ".wav";
    other->item_keys[i] = {60 + i, 100, 0};
    const fs::path d = other->render_dir;
    write_float_wav(d / other->item_files[i], 48000, 2, std::vector<float>(200, 0.5f));
    // Slot 2 sounds only in item 0 and slot 4 only in item 3, so both are silent in 9 of 10 and
    // both appear in the report. Slot 1 sounds everywhere and has no entry.
    write_float_wav(d / slot_ticket(other->item_files[i], 2), 48000, 2, std::vector<float>(200, i == 0 ? 0.1f : 0.0f));
    write_float_wav(d / slot_ticket(other->item_files[i], 4), 48000, 2, std::vector<float>(200, i == 3 ? 0.1f : 0.0f));
    mix_item(*other, i);
  }
  EXPECT_EQ(finalize_mix(*other)["slot_silence"], Json::parse(R"([{"slot": 2, "silent_items": 9, "total_items": 10},
                            {"slot": 4, "silent_items": 9, "total_items": 10}])"));
}

// A dead slot is refused only beside one that sounds; here both are silent, so finalizing succeeds
// and reports both.
TEST_F(NativeMix, EverySlotDeadIsNotRefused) {
  plan(1, R"([{"slot": 1}, {"slot": 2}])");
  constant(0, 1, 0.0f);
  constant(0, 2, 0.0f);
  mix_item(*session_, 0);
  EXPECT_EQ(finalize_mix(*session_)["slot_silence"].size(), 2u);
}

TEST_F(NativeMix, AFailedRewriteLeavesEveryFileAsItWasAndARetryLowersOnce) {
  plan(3, R"([{"slot": 1}, {"slot": 2}])");
  for (int i = 0; i < 3; ++i) {
    constant(i, 1, 0.8f);
    constant(i, 2, 0.7f);
    mix_item(*session_, i);
  }
  std::vector<std::string> before;
  for (int i = 0; i < 3; ++i) before.push_back(read_whole(dir_ / session_->item_files.at(i)));
  // The second file's temporary cannot be created.
  const fs::path blocker = dir_ / ("." + session_->item_files.at(1) + ".tmp");
  // A directory under the temporary's name makes creating that file fail, and only for item 1.
  fs::create_directories(blocker);
  EXPECT_THROW(finalize_mix(*session_), OSError);
  // Item 0 must be unchanged too: replacing files one by one would already have lowered it when
  // item 1 fails.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_whole(dir_ / session_->item_files.at(i)), before[i]) << i;
  EXPECT_FALSE(fs::exists(dir_ / ("." + session_->item_files.at(0) + ".tmp")));
  EXPECT_FALSE(session_->mix_report.has_value());
  fs::remove(blocker);
  const Json report = finalize_mix(*session_);
  // 0.8 + 0.7 = 1.5 in each item, so the factor is about 0.659. An item lowered in the failed run
  // as well would end near 0.651 instead of 0.98855.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(read_frames(dir_ / session_->item_files.at(i))[0], headroom_ceiling(), 1e-6);
  EXPECT_NEAR(report["headroom_factor"].get<double>(), headroom_ceiling() / 1.5, 1e-7);
}

TEST_F(NativeMix, MixedFileIsA32BitFloatWavAtTheSessionRate) {
  plan(1, R"([{"slot": 1}, {"slot": 2, "offset_ms": 0.03125}])");  // 1.5 frames: 2
  constant(0, 1, 0.5f, 10);
  constant(0, 2, 0.25f, 10);
  mix_item(*session_, 0);
  int channels = 0, rate = 0;
  const auto mixed = read_frames(dir_ / session_->item_files.at(0), &channels, &rate);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(channels, 2);
  // Slot 2 starts at frame 2 and lasts 10 frames, so the mix has 12, two more than slot 1.
  ASSERT_EQ(mixed.size(), 12u * 2);
  EXPECT_EQ(mixed[2 * 1], 0.5f);    // before slot 2 starts
  EXPECT_EQ(mixed[2 * 2], 0.75f);   // slot 2 from frame 2
  EXPECT_EQ(mixed[2 * 11], 0.25f);  // slot 2 alone at the end
  SF_INFO info{};
  SNDFILE* f = sf_open((dir_ / session_->item_files.at(0)).c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  // Equality with the whole format word also rules out another container or sample type, not just
  // a wrong bit depth.
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

}  // namespace
}  // namespace qm::sampling::test
