// The checks of render files delivered by an outside renderer, on real files
// in a real session's render folder.
#include <cmath>

#include <gmock/gmock.h>

#include "native_support.hpp"

namespace qm::sampling::test {
namespace {

using ::testing::StartsWith;

// Puts good and bad render files into a session's folder and checks what the file checks return or
// refuse. A name is first resolved to a path inside the folder, then the file must exist, be
// readable, and match in rate, then channels, and hold frames. checked_render_audio returns all
// samples, open_checked_render allows a scan for the peak only, and checked_ambience compares a
// second take with its dry render. Refusals arrive as SamplingSessionError, whose text the tests
// compare.
class NativeRenderChecks : public NativeRootTest {
 protected:
  void SetUp() override {
    NativeRootTest::SetUp();
    session_ = open_session(48000, 2, 1);
    dir_ = session_->render_dir;
  }
  // The note, velocity and round robin passed here (60, 100, 2) show up in the "Missing render"
  // messages. An accepted file gives an empty string.
  std::string refusal(const Json& item, std::int64_t rate = 48000, std::int64_t channels = 2) {
    try {
      checked_render_audio(*session_, item, rate, channels, 60, 100, 2);
    } catch (const SamplingSessionError& e) {
      return e.what();
    }
    return "";
  }
  std::shared_ptr<SamplingSession> session_;
  fs::path dir_;
};

TEST_F(NativeRenderChecks, NamesAreConfinedToTheRenderFolder) {
  // One character over the limit; 180 characters are accepted further down.
  const std::string too_long(181, 'x');
  // The second value is how the message shows the name, in Python's notation: null as None, text
  // in single quotes, or in double quotes if it contains an apostrophe, and a newline escaped.
  // Non-string values are refused, not converted.
  const std::vector<std::pair<Json, std::string>> refused{{nullptr, "None"},
                                                          {5, "5"},
                                                          {true, "True"},
                                                          {"", "''"},
                                                          {".", "'.'"},
                                                          {"..", "'..'"},
                                                          {"a/b.wav", "'a/b.wav'"},
                                                          {"../x.wav", "'../x.wav'"},
                                                          {"a b.wav", "'a b.wav'"},
                                                          {"it's.wav", "\"it's.wav\""},
                                                          {"x.wav\n", "'x.wav\\n'"},
                                                          {too_long, "'" + too_long + "'"}};
  for (const auto& [name, shown] : refused) {
    try {
      resolved_path(*session_, name);
      // Reached only if the name was accepted; it records the failure and lets the remaining names
      // run.
      ADD_FAILURE() << name.dump();
    } catch (const SamplingSessionError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid render file name: " + shown);
    }
  }
  // Missing files are fine here: only the name is checked.
  for (const std::string& name : {std::string(180, 'x'), std::string("..."), std::string(".hidden")}) {
    // Only "." and ".." are special: three dots or a leading dot make an ordinary name.
    EXPECT_EQ(resolved_path(*session_, name), (dir_ / name).string());
  }
}

TEST_F(NativeRenderChecks, LinksOutOfTheFolderAreRefusedLinksInsideFollowed) {
  sox_render(root_ / "outside.wav", 48000, 2, 0.1);
  // The name out.wav is valid in itself; the refusal has to come from where the link leads.
  fs::create_symlink(root_ / "outside.wav", dir_ / "out.wav");
  sox_render(dir_ / "real.wav", 48000, 2, 0.1);
  fs::create_symlink(dir_ / "real.wav", dir_ / "in.wav");
  EXPECT_EQ(refusal(Json{{"file", "out.wav"}}), "Invalid render file name: 'out.wav'");
  // The returned path is the link's target, not the link.
  EXPECT_EQ(resolved_path(*session_, "in.wav"), (dir_ / "real.wav").string());
  EXPECT_EQ(checked_render_audio(*session_, Json{{"file", "in.wav"}}, 48000, 2, 60, 100, 0).frames(), 4800u);
  // A link inside the folder to a folder outside.
  fs::create_directories(root_ / "elsewhere");
  sox_render(root_ / "elsewhere" / "x.wav", 48000, 2, 0.1);
  // Here the name itself is a link to a directory, so checking the characters of the name is not
  // enough. A path such as sub/x.wav would already fail on its slash.
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "sub");
  EXPECT_THROW(resolved_path(*session_, "sub"), SamplingSessionError);
}

TEST_F(NativeRenderChecks, FormatRefusalsInCheckOrder) {
  sox_render(dir_ / "r44.wav", 44100, 2, 0.1);
  sox_render(dir_ / "mono.wav", 48000, 1, 0.1);
  // Wrong in both rate and channels, to show which is reported: the rate.
  sox_render(dir_ / "mono44.wav", 44100, 1, 0.1);
  // A valid header with no samples after it, unlike zero.wav, which has no header and is
  // unreadable.
  write_float_wav(dir_ / "empty.wav", 48000, 2, {});
  write_text(dir_ / "text.wav", "this is no audio file, only text\n");
  write_text(dir_ / "zero.wav", "");
  fs::create_directories(dir_ / "folder.wav");
  struct Case {
    Json item;
    std::string message;
  };
  // An absent "file" key is treated like null, and a directory counts as a missing render.
  for (const Case& c : std::vector<Case>{
           {Json::object(), "Invalid render file name: None"},
           {Json{{"file", nullptr}}, "Invalid render file name: None"},
           {Json{{"file", "nothing.wav"}}, "Missing render for note 60 velocity 100 round robin 2."},
           {Json{{"file", "folder.wav"}}, "Missing render for note 60 velocity 100 round robin 2."},
           {Json{{"file", "r44.wav"}}, "Render 'r44.wav' has sample rate 44100, expected 48000."},
           {Json{{"file", "mono44.wav"}}, "Render 'mono44.wav' has sample rate 44100, expected 48000."},
           {Json{{"file", "mono.wav"}}, "Render 'mono.wav' has 1 channel(s), expected 2."},
           {Json{{"file", "empty.wav"}}, "Render 'empty.wav' contains no frames."},
       }) {
    EXPECT_EQ(refusal(c.item), c.message) << c.item.dump();
  }
  for (const char* name : {"text.wav", "zero.wav"}) {
    const std::string text = refusal(Json{{"file", name}});
    // Only the prefix is fixed, since the reason after it comes from reading the file.
    EXPECT_THAT(text, StartsWith(std::string("Unreadable render '") + name + "': ")) << text;
    // The 3 counts the closing quote, the colon and the space, so a longer text means a reason
    // follows.
    EXPECT_GT(text.size(), std::string("Unreadable render '").size() + std::strlen(name) + 3);
  }
}

TEST_F(NativeRenderChecks, ReturnsEveryFrameFrameFirstAndTakesOtherContainers) {
  // Left channel a ramp, right its negative: the layout shows in the values.
  std::vector<float> frames;
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(static_cast<float>(i) / 1000.0f);
    frames.push_back(-static_cast<float>(i) / 1000.0f);
  }
  write_float_wav(dir_ / "ramp.wav", 48000, 2, frames);
  const auto audio = checked_render_audio(*session_, Json{{"file", "ramp.wav"}, {"note", 1}}, 48000, 2, 1, 1, 0);
  // Frames come first in the shape. With the data laid out channel by channel, the comparison
  // below would fail, since the right channel is negative.
  ASSERT_EQ(audio.shape, (std::vector<std::size_t>{1000, 2}));
  // Float samples survive the WAV round trip unchanged, so exact equality is possible.
  EXPECT_EQ(audio.data, frames);
  // Over two read blocks of the reader, and AIFF data under a ".wav" name.
  sox_render(dir_ / "aiff.wav", 48000, 2, 3.0, "sine 440", "aiff");
  // The container is recognised by content, not by extension. 3 s at 48 kHz are 144000 frames, so
  // a reader that stopped after a block would show in the count.
  const auto aiff = checked_render_audio(*session_, Json{{"file", "aiff.wav"}}, 48000, 2, 1, 1, 0);
  EXPECT_EQ(aiff.frames(), 144000u);
  EXPECT_NEAR(render_peak(aiff), 1.0, 1e-3);
}

// The streaming peak sees every block: a single loud sample placed at the
// first frame, across a block edge and in the last, partial block.
TEST_F(NativeRenderChecks, PeakScanWithoutHoldingTheSamplesFindsEveryFrame) {
  // Frames 8191 and 8192 lie on either side of a block edge; two blocks of 8192 leave a last one
  // of 3616 frames.
  constexpr std::size_t FRAMES = 20000;  // more than two blocks of the scan
  struct Case {
    std::size_t frame;
    int channel;
    float value;
  };
  // std::max(peak, NaN) keeps the old peak, so a plain maximum would lose this sample. Both ways
  // of finding the peak must return NaN.
  const float nan = std::nanf("");
  for (const Case& c : {Case{0, 0, -0.75f}, Case{8191, 1, 0.5f}, Case{8192, 0, -2.0f}, Case{FRAMES - 1, 1, 0.9f},
                        Case{12345, 0, nan}}) {
    SCOPED_TRACE(c.frame);
    // The quiet floor is non-zero but below every test value, so the single changed sample decides
    // the peak.
    std::vector<float> frames(FRAMES * 2, 0.001f);
    frames[c.frame * 2 + static_cast<std::size_t>(c.channel)] = c.value;
    write_float_wav(dir_ / "scan.wav", 48000, 2, frames);
    std::int64_t read_frames = 0;
    const double peak =
        open_checked_render(*session_, Json{{"file", "scan.wav"}}, 48000, 2, 60, 100, 0).scan_peak(&read_frames);
    // The full count is expected for the NaN case too: the scan may not stop at frame 12345.
    EXPECT_EQ(read_frames, static_cast<std::int64_t>(FRAMES));
    // The same answer as the peak of the samples read whole.
    const double whole = render_peak(checked_render_audio(*session_, Json{{"file", "scan.wav"}}, 48000, 2, 60, 100, 0));
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(peak));
      EXPECT_TRUE(std::isnan(whole));
    } else {
      // Widening a float to double is exact, so no tolerance is needed; the absolute value turns
      // -2.0 into 2.0.
      EXPECT_EQ(peak, std::fabs(static_cast<double>(c.value)));
      EXPECT_EQ(whole, peak);
    }
  }
}

TEST_F(NativeRenderChecks, AmbienceTakesMatchTheirDryRender) {
  sox_render(dir_ / "take.wav", 48000, 2, 0.1);
  const auto dry = checked_render_audio(*session_, Json{{"file", "take.wav"}}, 48000, 2, 60, 100, 0);
  // The ambience name has to be the dry name's stem plus _a: take.wav goes with take_a.wav.
  const Json item{{"file", "take.wav"}, {"ambience_file", "take_a.wav"}};
  const auto ambience_refusal = [&](const Json& it) {
    try {
      checked_ambience(*session_, it, dry, 48000, 2, 60, 100, 0);
    } catch (const SamplingSessionError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(ambience_refusal(Json{{"file", "take.wav"}}),
            "Missing ambience render for note 60 velocity 100 round robin 0.");
  // A name that does not belong to the dry file is reported like an absent one, before any file is
  // looked for.
  EXPECT_EQ(ambience_refusal(Json{{"file", "take.wav"}, {"ambience_file", "other_a.wav"}}),
            "Missing ambience render for note 60 velocity 100 round robin 0.");
  // With the right name but no file, the general check answers, so the text says "render" and not
  // "ambience render".
  EXPECT_EQ(ambience_refusal(item), "Missing render for note 60 velocity 100 round robin 0.");
  sox_render(dir_ / "take_a.wav", 48000, 1, 0.1);
  EXPECT_EQ(ambience_refusal(item), "Render 'take_a.wav' has 1 channel(s), expected 2.");
  // One frame short of the dry render's 4800 is enough to be refused.
  write_float_wav(dir_ / "take_a.wav", 48000, 2, std::vector<float>(2 * 4799, 0.25f));
  EXPECT_EQ(ambience_refusal(item),
            "Ambience render for note 60 velocity 100 round robin 0 has 4799 frames, its dry render 4800.");

  sox_render(dir_ / "take_a.wav", 48000, 2, 0.1, "pinknoise");
  EXPECT_EQ(checked_ambience(*session_, item, dry, 48000, 2, 60, 100, 0),
            (Json{{"ambience_path", (dir_ / "take_a.wav").string()}}));

  write_float_wav(dir_ / "take_a.wav", 48000, 2, std::vector<float>(2 * 4800, 0.0f));
  // A silent ambience take is not an error: the result just has no ambience_path.
  EXPECT_EQ(checked_ambience(*session_, item, dry, 48000, 2, 60, 100, 0), Json::object());
  Json silent = Json::array();
  EXPECT_EQ(checked_ambience(*session_, item, dry, 48000, 2, 60, 100, 0, &silent), Json::object());
  // The same list is passed twice and each call appends to it. The entries come from the
  // arguments, as the item itself carries no note.
  EXPECT_EQ(checked_ambience(*session_, item, dry, 48000, 2, 61, 90, 1, &silent), Json::object());
  EXPECT_EQ(silent, Json::parse("[[60, 100, 0], [61, 90, 1]]"));
}

// The limit is 1e-05, which is 10^(-100/20). The cases sit one float step apart around it, for
// both signs.
TEST_F(NativeRenderChecks, SilenceIsStrictlyBelowMinus100Decibels) {
  const float nearest = 0.00001f;  // the float nearest 1e-05 lies below it
  ASSERT_LT(static_cast<double>(nearest), 1e-05);
  const float above = std::nextafter(nearest, 1.0f);
  ASSERT_GT(static_cast<double>(above), 1e-05);
  struct Case {
    float peak;
    bool silent;
  };
  for (const Case& c : std::vector<Case>{{0.0f, true},
                                         {nearest, true},
                                         {-nearest, true},
                                         {above, false},
                                         {-above, false},
                                         {0.0000099f, true},
                                         {std::nanf(""), false}}) {
    std::vector<float> frames(2 * 100, 0.0f);
    // Index 77 is the right channel of frame 38, so the peak has to cover both channels.
    frames[77] = c.peak;
    write_float_wav(dir_ / "p.wav", 48000, 2, frames);
    const auto audio = checked_render_audio(*session_, Json{{"file", "p.wav"}}, 48000, 2, 1, 1, 0);
    // NaN compares false with any limit and therefore does not count as silent.
    EXPECT_EQ(is_silent_peak(render_peak(audio)), c.silent) << c.peak;
  }
}

TEST(NativeItemKey, ReadsTheThreeIntegers) {
  // Numeric text is converted and a missing round_robin becomes 0.
  EXPECT_EQ(item_key(Json{{"note", 60}, {"velocity", "100"}}), (ItemKey{60, 100, 0}));
  // 60.9 is cut to 60, not rounded to 61, and true counts as 1.
  EXPECT_EQ(item_key(Json{{"note", 60.9}, {"velocity", true}, {"round_robin", 3}}), (ItemKey{60, 1, 3}));
  // A missing note raises KeyError, while text that is no number raises ValueError.
  EXPECT_THROW(item_key(Json{{"velocity", 1}}), KeyError);
  EXPECT_THROW(item_key(Json{{"note", "x"}, {"velocity", 1}}), ValueError);
}

}  // namespace
}  // namespace qm::sampling::test
