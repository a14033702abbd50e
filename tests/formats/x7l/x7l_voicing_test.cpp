// The voicing notes of kept template elements, as a table over builder
// templates.
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "formats/x7l/x7l_voicing.hpp"
#include "x7l_builder.hpp"

namespace qm::formats::x7l {
namespace {

using scratch::ScratchDir;

// The defaults are neutral: level 127 is 0 dB, 64 is the centre of both tunings, and the range is
// the whole keyboard. The cases fill the fields by position, so their order matters.
struct Spec {
  std::uint8_t level = 127, coarse = 64, fine = 64, note_low = 0, note_high = 127;
};

// Writes a library with one waveform and one part, then asks for the notes on that waveform.
// Elements are numbered from 1 in the order of specs.
std::vector<std::string> voicing(const std::vector<Spec>& specs, const qm::Json& choice = nullptr) {
  const ScratchDir dir("x7l-voicing");
  x7ltest::Library lib;
  x7ltest::Waveform w;
  w.program_id = 0x10001;
  w.name = "0001:Wave";
  w.keybanks = {x7ltest::KeyBank{}};
  w.blobs = {x7ltest::pcm_ramp(8)};
  lib.waveforms = {w};
  x7ltest::Part part;
  for (const Spec& s : specs) {
    x7ltest::Element e;
    e.waveform_number = 1;
    e.level = s.level;
    e.coarse = s.coarse;
    e.fine = s.fine;
    e.note_low = s.note_low;
    e.note_high = s.note_high;
    part.elements.push_back(e);
  }
  // Its level and coarse tuning are both off, so it would show up in the lists if it were counted.
  // It is added last to leave the numbers of the elements under test unchanged.
  x7ltest::Element other;  // another wave, never a kept element
  other.waveform_number = 2;
  other.level = 1;
  other.coarse = 70;
  part.elements.push_back(other);
  x7ltest::Performance perf;
  perf.parts = {part};
  lib.performances = {perf};
  const std::string path = (dir / "t.X7L").string();
  x7ltest::write_library(path, lib);
  const X7LFile x7l(path);
  return kept_element_voicing(x7l, choice, x7l.waveforms[0]);
}

std::string level_note(const std::string& list) {
  return "The template's elements playing your samples have different levels (" + list +
         "): the instrument adds each one's level to your samples' own, so a layer that crosses their key or velocity "
         "split changes level there. Set them to one level on the instrument if your samples carry their own "
         "dynamics.";
}
std::string tuning_note(const std::string& list) {
  return "The template transposes or detunes element(s) playing your samples (" + list +
         "): the instrument adds that to your samples' own tuning, so they play off pitch there unless it is reset on "
         "the instrument.";
}

// Semitones are reported when no element in a key zone is untransposed, so a plain layer beside an
// octave layer silences the note. Cents need every element off in the same direction by more than
// a limit between 9.375 and 10.9375; one fine step is 1.5625 cents, so 72 is +12.5. Semitones and
// cents are judged apart: +1 semitone with -100 cents is still reported although the two cancel
// out.
TEST(X7LVoicing, LevelAndTuningNotes) {
  struct Case {
    const char* label;
    std::vector<Spec> specs;
    std::vector<std::string> notes;
  };
  // Covers keys 0 to 59; the cases pair it with an element from 60 up to get two zones.
  const Spec low{127, 64, 64, 0, 59};
  // Levels matter only between zones, so 100 layered with 127 over the same keys gives no note.
  // The limit lies near 1 dB: 113 is 20 * log10(113 / 127) = -1.01 dB and is reported, 114 is
  // -0.94 dB and is not. Once the note is due, it lists every element of the waveform, also those
  // at 0.0 dB.
  const std::vector<Case> cases = {
      {"one zone, two levels", {{100}, {127}}, {}},
      {"127 and 113 in two zones",
       {low, {113, 64, 64, 60, 127}},
       {level_note("part 1 element 1 0.0 dB, part 1 element 2 -1.0 dB")}},
      {"127 and 114 in two zones", {low, {114, 64, 64, 60, 127}}, {}},
      {"every element listed",
       {low, {100, 64, 64, 0, 59}, {113, 64, 64, 60, 127}},
       {level_note("part 1 element 1 0.0 dB, part 1 element 2 -2.1 dB, part 1 element 3 -1.0 dB")}},
      {"+12 semitones", {{127, 76}}, {tuning_note("part 1 element 1 +12 semitones")}},
      {"an octave layer beside a plain one", {{127, 76}, {127, 64}}, {}},
      {"+12.5 and -12.5 cents", {{127, 64, 72}, {127, 64, 56}}, {}},
      {"+12.5 and +10.9375 cents",
       {{127, 64, 72}, {127, 64, 71}},
       {tuning_note("part 1 element 1 +12.5 cents, part 1 element 2 +10.9375 cents")}},
      {"+9.375 cents", {{127, 64, 70}}, {}},
      {"-10.9375 cents", {{127, 64, 57}}, {tuning_note("part 1 element 1 -10.9375 cents")}},
      {"+1 semitone -100 cents",
       {{127, 65, 0}, {127, 66, 64}},
       {tuning_note("part 1 element 1 +1 semitones -100 cents, part 1 element 2 +2 semitones")}},
      {"untransposed at -100 cents beside a semitone", {{127, 64, 0}, {127, 65, 64}}, {}},
      {"both notes, level first",
       {{127, 76, 64, 0, 59}, {90, 64, 64, 60, 127}},
       {level_note("part 1 element 1 0.0 dB, part 1 element 2 -3.0 dB"),
        tuning_note("part 1 element 1 +12 semitones")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares whole texts and their order, so a change in the wording of a note has to be
    // repeated in the two helpers above.
    EXPECT_EQ(voicing(c.specs), c.notes);
  }
}

TEST(X7LVoicing, AChoiceThatFitsNothingGivesNoNotes) {
  const std::vector<Spec> specs = {{127, 76}};
  // A performance index or name that is not found yields no notes and does not throw.
  EXPECT_TRUE(voicing(specs, 4).empty());
  EXPECT_TRUE(voicing(specs, "missing").empty());
  // The same elements with a valid choice do give a note, so the empty results above come from the
  // choice.
  EXPECT_EQ(voicing(specs, 0).size(), 1u);
}

}  // namespace
}  // namespace qm::formats::x7l
