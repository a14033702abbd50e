/*
 * Pins down how a region's sample reaches the Samples folder: copy_plan decides and copy_sample
 * acts on the decision. An empty plan means the source is copied byte for byte; a filled one names
 * the span, the source encoding and the fades of a cut that is written as PCM WAV. copy_sample
 * gives back a region with its loop moved, or nullopt when the caller's own region still fits the
 * file. The tests make their tones in scratch folders and read the results back with slurp, soxi
 * and sndfile-info.
 */
#include "formats/kontakt/kontakt_v3_copy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kontakt_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using scratch::make_tone;
using scratch::slurp;

std::string s(const fs::path& p) { return p.string(); }

TEST(KontaktV3Copy, WholeWavFilesAreCopiedByteForByte) {
  ScratchDir dir("kontakt-copy-whole");
  make_tone(dir / "a.wav", 8000, "-b 24 -c 2");
  // Loop fields trim nothing by themselves, so the looped region must get an empty plan just like
  // the region without fields.
  const qm::Json looped = {{"loop_mode", "loop_forward"}, {"loop_start", 100}, {"loop_end", 7000}};
  for (const qm::Json& region : {qm::Json::object(), looped}) {
    ASSERT_FALSE(copy_plan(s(dir / "a.wav"), region).has_value()) << region.dump();
    EXPECT_EQ(copy_sample(s(dir / "a.wav"), s(dir / "out.wav"), region, std::nullopt), std::nullopt);
    EXPECT_EQ(slurp(dir / "out.wav"), slurp(dir / "a.wav"));
  }
  // An upper-case extension counts as ".wav".
  fs::copy_file(dir / "a.wav", dir / "B.WAV");
  EXPECT_FALSE(copy_plan(s(dir / "B.WAV"), qm::Json::object()).has_value());
  // A link to the destination: nothing is written, the region comes back.
  fs::create_symlink(dir / "a.wav", dir / "link.wav");
  // Source and destination hold the same bytes, so comparing contents could not reveal a rewrite;
  // the modification time can.
  const auto before = fs::last_write_time(dir / "a.wav");
  EXPECT_EQ(copy_sample(s(dir / "link.wav"), s(dir / "a.wav"), looped, std::nullopt), std::nullopt);
  EXPECT_EQ(fs::last_write_time(dir / "a.wav"), before);
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
}

TEST(KontaktV3Copy, OtherContainersNamesAndEncodingsAreCut) {
  ScratchDir dir("kontakt-copy-cut");
  make_tone(dir / "a.aiff", 4000, "-b 16 -c 1");
  make_tone(dir / "f.flac", 4000, "-b 24 -c 2");
  make_tone(dir / "w.wave", 4000, "-t wav -b 16 -c 1");
  // Name and container are right here, but the data is u-law and not PCM, which is enough to ask
  // for a cut.
  make_tone(dir / "u.wav", 4000, "-e u-law -c 1");
  make_tone(dir / "fake.aiff", 4000, "-b 16 -c 1");
  // Made as AIFF and then renamed, so the name says .wav while the data does not: the plan has to
  // go by the contents.
  fs::rename(dir / "fake.aiff", dir / "aiff-inside.wav");
  const struct {
    const char* name;
    const char* subtype;
    const char* written;
  } cases[] = {{"a.aiff", "PCM_16", "16-bit"},
               {"f.flac", "PCM_24", "24-bit"},
               {"w.wave", "PCM_16", "16-bit"},
               {"u.wav", "ULAW", "24-bit"},
               {"aiff-inside.wav", "PCM_16", "16-bit"}};
  for (const auto& c : cases) {
    const std::optional<CopyPlan> plan = copy_plan(s(dir / c.name), qm::Json::object());
    ASSERT_TRUE(plan.has_value()) << c.name;
    EXPECT_EQ(plan->subtype, c.subtype);
    // With no trim in the region the span is the whole tone, frames 0 to 4000, and nothing is
    // faded.
    EXPECT_EQ(plan->start, 0);
    EXPECT_EQ(plan->end, 4000);
    EXPECT_EQ(plan->fades, model::FadeLengths(0, 0));
    const fs::path out = dir / (std::string("cut-") + c.name + ".wav");
    copy_sample(s(dir / c.name), s(out), qm::Json::object(), plan);
    const std::string info = scratch::sh("sndfile-info " + scratch::q(out));
    EXPECT_NE(info.find("Frames      : 4000"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("WAVE_FORMAT_PCM")), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("Bit Width     : ") + (std::string(c.written) == "16-bit" ? "16" : "24")),
              std::string::npos)
        << info;
  }
}

TEST(KontaktV3Copy, TrimmedSpansMoveTheLoopWithTheirStart) {
  ScratchDir dir("kontakt-copy-trim");
  make_tone(dir / "t.wav", 10000, "-b 16 -c 1");
  const std::string src = s(dir / "t.wav");
  // start is the expected first frame of the cut; loop_start and loop_end are what the zone must
  // play with afterwards. In the first case the cut begins at 1000, so the loop 3000 to 7000
  // becomes 2000 to 6000. In the last, a trim at 4000 falls back to 3000 and the loop becomes 0 to
  // 4000.
  const struct {
    qm::Json region;
    std::int64_t start;
    qm::Json loop_start, loop_end;
  } cases[] = {
      {{{"sampleStart", 1000}, {"loop_mode", "loop_forward"}, {"loop_start", 3000}, {"loop_end", 7000}},
       1000,
       2000,
       6000},
      // Not looping: the loop fields are left as they are.
      {{{"sampleStart", 1000}, {"loop_mode", "one_shot"}, {"loop_start", 3000}, {"loop_end", 7000}}, 1000, 3000, 7000},
      {{{"sampleStart", 1000}, {"loop_mode", "no_loop"}, {"loop_start", 3000}, {"loop_end", 7000}}, 1000, 3000, 7000},
      {{{"sampleStart", 1000}, {"loop_mode", "none"}, {"loop_start", 3000}, {"loop_end", 7000}}, 1000, 3000, 7000},
      // A loop ending before it starts does not widen the span; moved, it stays at 0.
      {{{"sampleStart", 500}, {"loop_mode", "loop_forward"}, {"loop_start", 100}, {"loop_end", 50}}, 500, 0, 0},
      // The span widens to hold a loop that starts before the trim.
      {{{"sampleStart", 4000}, {"loop_mode", "loop_forward"}, {"loop_start", 3000}, {"loop_end", 7000}}, 3000, 0, 4000},
  };
  for (const auto& c : cases) {
    const std::optional<CopyPlan> plan = copy_plan(src, c.region);
    ASSERT_TRUE(plan.has_value()) << c.region.dump();
    EXPECT_EQ(plan->start, c.start) << c.region.dump();
    // A zone that plays the region as it is gets no copy of it.
    const std::optional<qm::Json> moved = copy_sample(src, s(dir / "cut.wav"), c.region, plan);
    EXPECT_EQ(moved.has_value(), c.loop_start != c.region["loop_start"]) << c.region.dump();
    // No returned region means the fields of the original apply, so the checks below read
    // whichever of the two the zone would use.
    const qm::Json zone = moved.value_or(c.region);
    EXPECT_EQ(zone["loop_start"], c.loop_start) << c.region.dump();
    EXPECT_EQ(zone["loop_end"], c.loop_end) << c.region.dump();
  }
}

TEST(KontaktV3Copy, RefusalsLeaveNothingBehind) {
  ScratchDir dir("kontakt-copy-refuse");
  make_tone(dir / "data.dat", 1000, "-t wav -b 16 -c 1");
  // The plan is made without complaint, as the data is a valid WAV; it is copy_sample that turns
  // the name down.
  const std::optional<CopyPlan> plan = copy_plan(s(dir / "data.dat"), qm::Json::object());
  ASSERT_TRUE(plan.has_value());
  try {
    copy_sample(s(dir / "data.dat"), s(dir / "out.wav"), qm::Json::object(), plan);
    ADD_FAILURE() << "copied a non-audio name";
  } catch (const qm::Error& e) {
    EXPECT_STREQ(e.what(), "Refusing to copy a non-audio file as a sample: data.dat");
  }
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
  // The reverse of data.dat: the extension is fine but the contents cannot be read, and planning
  // already throws.
  scratch::spit(dir / "junk.wav", "not a sound file");
  EXPECT_ANY_THROW(copy_plan(s(dir / "junk.wav"), qm::Json::object()));
  // A cut over its own source is refused.
  make_tone(dir / "self.aiff", 1000, "-b 16 -c 1");
  const std::optional<CopyPlan> self = copy_plan(s(dir / "self.aiff"), qm::Json::object());
  EXPECT_ANY_THROW(copy_sample(s(dir / "self.aiff"), s(dir / "self.aiff"), qm::Json::object(), self));
  // The first soxi field is the bit depth; reading 16 shows that the source is still a sound file
  // after the refusal.
  EXPECT_EQ(scratch::soxi(dir / "self.aiff").substr(0, 2), "16");
}

}  // namespace
}  // namespace qm::formats::kontakt
