// Muting and widening on builder templates: the warnings word for word, and
// the patched DPFM payloads byte by byte against the template's.
#include <set>

#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "formats/x7l/x7l_mute.hpp"
#include "x7l_builder.hpp"

namespace qm::formats::x7l {
namespace {

using scratch::ScratchDir;

// Bank 1 with number n refers to the library waveform whose program id is 0x10000 + n, so el(1)
// plays the replaced Grand Piano and el(2) the Strings. The default XA mode 0 sounds on a plain
// key press.
x7ltest::Element el(std::uint16_t number, std::uint8_t xa = 0, std::uint8_t bank = 1, std::uint8_t pan = 64) {
  x7ltest::Element e;
  e.waveform_number = number;
  e.xa_mode = xa;
  e.wave_bank = bank;
  e.pan = pan;
  return e;
}
// Bank 0 means a wave in the instrument's ROM, so the number never matches a library waveform,
// even when it equals the target's.
x7ltest::Element preset(std::uint16_t number, std::uint8_t pan = 64) { return el(number, 0, 0, pan); }

x7ltest::Part part(std::vector<x7ltest::Element> elements, std::uint8_t part_switch = 1) {
  x7ltest::Part p;
  p.elements = std::move(elements);
  p.part_switch = part_switch;
  return p;
}

// A part of a kind whose elements the reader does not decode: type 1 is reported as a drum part
// and type 2 as FM-X. The single one-byte element is enough, since its contents are not parsed.
x7ltest::Part other_part(std::uint32_t type, std::uint8_t part_switch = 1) {
  x7ltest::Part p;
  p.type = type;
  p.raw_elements = {"x"};
  p.part_switch = part_switch;
  return p;
}

// Sets the limits of the part only. The elements inside keep their own ranges, and a note has to
// pass both, so a test that needs a narrow element must narrow it separately.
x7ltest::Part limited(std::vector<x7ltest::Element> elements, std::uint8_t note_low, std::uint8_t note_high,
                      std::uint8_t vel_low = 1, std::uint8_t vel_high = 127) {
  x7ltest::Part p = part(std::move(elements));
  p.note_low = note_low;
  p.note_high = note_high;
  p.velocity_low = vel_low;
  p.velocity_high = vel_high;
  return p;
}

// Everything a test compares after one run. An empty result means that no patched payloads were
// produced, which can happen with or without a warning.
struct Outcome {
  std::optional<MuteResult> result;
  std::vector<std::string> warnings;
  std::vector<std::string> template_items;
  qm::Json performance;  // as the reader parsed the template
};

class X7LMute : public ::testing::Test {
 protected:
  // Must stay declared before the path, because members are initialised in declaration order and
  // the path is built from this directory.
  ScratchDir dir{"x7l-mute"};
  std::string path = (dir / "t.X7L").string();

  // Writes a small library, reads it back and mutes around its first waveform in its second
  // performance. Each call overwrites the same file, so a test may call it several times, but the
  // outcome keeps its own copies of the payloads and the parsed performance.
  Outcome mute(const std::vector<x7ltest::Part>& parts, const std::string& name = "0001:Perf") {
    x7ltest::Library lib;
    for (std::uint32_t n : {1u, 2u}) {
      x7ltest::Waveform w;
      // These ids, 0x10001 and 0x10002, are what bank 1 elements with numbers 1 and 2 resolve to.
      w.program_id = 0x10000 + n;
      w.name = n == 1 ? "0001:Grand Piano" : "0002:Strings";
      w.keybanks = {x7ltest::KeyBank{}};
      w.blobs = {x7ltest::pcm_ramp(16, static_cast<int>(n))};
      lib.waveforms.push_back(w);
    }
    x7ltest::Performance other;
    other.name = "0002:Other";
    // A bystander that plays only the Strings, which are not the target. It sits first so that a
    // patch applied to the wrong performance shows up as a change to item 0.
    other.parts = {part({el(2)})};
    x7ltest::Performance perf;
    perf.name = name;
    perf.parts = parts;
    lib.performances = {other, perf};
    x7ltest::write_library(path, lib);
    const X7LFile x7l(path);
    Outcome out;
    // Collects the untouched payloads in file order, the same order the patched items are expected
    // in, so the two lists can be compared by index.
    for (const Item& item : iter_items(x7l.bytes(), *x7l.block_offset("DPFM"))) {
      out.template_items.push_back(x7l.bytes().read(item.payload_offset, item.payload_length));
    }
    out.performance = x7l.performances[1];
    out.result = mute_other_elements(x7l, 1, x7l.waveforms[0], out.warnings);
    return out;
  }
};

// The offsets at which the chosen item differs from the template's; every
// other item must be the template's bytes.
std::set<std::size_t> changed(const Outcome& o) {
  // Dereferences the result, so callers must first assert that there is one.
  EXPECT_EQ(o.result->dpfm_items.size(), o.template_items.size());
  EXPECT_EQ(o.result->dpfm_items[0], o.template_items[0]);
  const std::string& a = o.template_items[1];
  const std::string& b = o.result->dpfm_items[1];
  // Patching works in place and may not lengthen or shorten a payload. The loop still stops at the
  // shorter of the two, so a size mismatch is reported without reading past the end.
  EXPECT_EQ(a.size(), b.size());
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) out.insert(i);
  }
  return out;
}

// The raw offset is counted from the start of the performance payload, so the sum can be compared
// directly with the positions that changed() returns.
std::size_t at(const qm::Json& record, std::size_t plus) { return record["raw_offset"].get<std::size_t>() + plus; }

// Elements form one flat list across all parts, counted from zero, while the warnings count from
// one within each part. Index 1 can therefore be part 1 element 2 or part 2 element 1, depending
// on the template.
const qm::Json& element(const Outcome& o, std::size_t i) { return o.performance["elements"][i]; }
const qm::Json& part_record(const Outcome& o, std::size_t i) { return o.performance["parts"][i]; }

TEST_F(X7LMute, NothingToSwitchOff) {
  // Both elements play the target, the second in another XA mode. Neither is a foreign wave, so
  // there is no result and nothing to warn about.
  const Outcome o = mute({part({el(1), el(1, 3)})});
  EXPECT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.warnings.empty());
}

TEST_F(X7LMute, PartsOfOtherKindsAreNamedNotSwitchedOff) {
  const std::string opening = "The template performance also has 1 FM-X part(s) (part 3) and 2 drum part(s) (part 5, 7)"
                              " that play on top of your samples; switch them off on the instrument or choose another "
                              "template.";
  // The same template is run with its drum and FM-X parts switched on and then off. Parts that are
  // already off cannot sound over the samples, so they are not mentioned.
  for (const std::uint8_t sw : {1, 0}) {
    const Outcome o = mute({part({el(1), preset(7)}), part({el(1)}), other_part(2, sw), part({el(1)}),
                            other_part(1, sw), part({el(1)}), other_part(1, sw)});
    ASSERT_TRUE(o.result.has_value());
    EXPECT_EQ(o.result->names, std::vector<std::string>{"part 1 element 2 (preset ROM wave 7)"});
    // The note on other kinds of parts comes first and the list of switched-off elements second;
    // with the other parts off, only the list remains.
    ASSERT_EQ(o.warnings.size(), sw == 1 ? 2u : 1u);
    if (sw == 1) {
      EXPECT_EQ(o.warnings[0], opening);
    }
    // Whatever the switch says, the one byte that changes is the on/off byte of the preset
    // element. The drum and FM-X parts are named but not patched.
    EXPECT_EQ(changed(o), std::set<std::size_t>{at(element(o, 1), 0)});
  }
}

TEST_F(X7LMute, ATargetNoKeyPressPlays) {
  // Leaves out the verb, because it follows "; choose" when other elements were left on and starts
  // a new sentence as "Choose" when there were none.
  const std::string tail = " a template whose library wave plays when a key is pressed.";
  struct Case {
    std::vector<x7ltest::Part> parts;
    std::string warning;
  };
  // XA mode 2 is Key Off. In the first case another library wave still sounds on a key press, in
  // the second the key-release wave is the only library wave, and the third collects every reason
  // at once without any foreign element.
  const std::vector<Case> cases = {
      {{part({el(1, 2), el(2)})},
       "The template performance 'Perf' plays the waveform 'Grand Piano' your samples replaced only on key release "
       "(Key Off), so a plain key press would not play your samples. Its other elements were left on rather than "
       "switched off; choose" +
           tail},
      {{part({el(1, 2), preset(9)})},
       "The template performance 'Perf' plays the waveform 'Grand Piano' your samples replaced only on key release "
       "(Key Off): the template's only library wave is a key-release wave, so your samples would sound only when a key "
       "is released. Its other elements were left on rather than switched off; choose" +
           tail},
      {{part({el(1, 2), el(1, 2), el(1, 9)}), part({el(1)}, 0)},
       "The template performance 'Perf' plays the waveform 'Grand Piano' your samples replaced only on key release "
       "(Key Off) or in XA mode Unknown(9) or in a part that is switched off, so a plain key press would not play "
       "your samples. Choose" +
           tail},
  };
  for (const Case& c : cases) {
    const Outcome o = mute(c.parts);
    // Switching the other elements off here would leave a template that is silent on a key press,
    // so no patch is produced.
    EXPECT_FALSE(o.result.has_value());
    EXPECT_EQ(o.warnings, std::vector<std::string>{c.warning});
  }
}

TEST_F(X7LMute, APerformanceThatDoesNotPlayTheTarget) {
  // The name has nothing after its colon, and the warning shows '1' where the name would stand.
  const Outcome o = mute({part({el(2), preset(3)})}, "0001:");
  EXPECT_FALSE(o.result.has_value());
  EXPECT_EQ(o.warnings, std::vector<std::string>{"The template performance '1' does not play the waveform 'Grand "
                                                 "Piano' your samples replaced; choose that waveform's performance on "
                                                 "the instrument."});
}

TEST_F(X7LMute, AnOrphanedStereoHalfIsCentred) {
  // Pan 40 is 24 steps left of the centre at 64, hence L24, and the preset at 88 is its mirror
  // image, 24 steps to the right. Once that half is off, the kept one would play from the left
  // alone.
  const Outcome o = mute({part({el(1, 0, 1, 40), preset(7, 88), el(2)})});
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.result->names,
            (std::vector<std::string>{"part 1 element 2 (preset ROM wave 7)", "part 1 element 3 (Strings)"}));
  EXPECT_EQ(o.warnings,
            std::vector<std::string>{
                "2 element(s) of the template performance that played other waves on top of your samples were switched "
                "off: part 1 element 2 (preset ROM wave 7), part 1 element 3 (Strings). The kept half of a stereo pair "
                "whose other half was switched off now sits at the centre, so your samples do not play from one side: "
                "part 1 element 1 (was L24)."});
  // Offset 6 in an element is the pan byte and offset 0 the on/off byte, so exactly three bytes
  // may differ.
  EXPECT_EQ(changed(o), (std::set<std::size_t>{at(element(o, 0), 6), at(element(o, 1), 0), at(element(o, 2), 0)}));
  EXPECT_EQ(parse_performance(o.result->dpfm_items[1])["elements"][0]["pan"], 64);

  // Not centred: a partner still plays the target, the element takes turns,
  // or the switched-off element sits at pan 0 (no side).
  for (const auto& parts : {std::vector<x7ltest::Part>{part({el(1, 0, 1, 40), el(1, 0, 1, 88), preset(7, 88)})},
                            std::vector<x7ltest::Part>{part({el(1, 3, 1, 40), el(7, 3, 0, 88)})},
                            std::vector<x7ltest::Part>{part({el(1, 0, 1, 40), preset(7, 0)})}}) {
    const Outcome kept = mute(parts);
    ASSERT_TRUE(kept.result.has_value());
    // The sentence about centring is part of the switched-off summary, which is the first warning
    // here because these templates have no drum or FM-X parts.
    EXPECT_EQ(kept.warnings[0].find("sits at the centre"), std::string::npos) << kept.warnings[0];
  }
}

TEST_F(X7LMute, ASilencedNeighbourIsCoveredByTheKeptPartAndElement) {
  x7ltest::Element low = el(1);
  // The element is narrowed along with its part, so both limits have to be widened; widening only
  // one would still leave notes 60 to 127 silent.
  low.note_high = 59;
  const Outcome o = mute({limited({low}, 0, 59), limited({preset(7)}, 60, 127)});
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.warnings,
            std::vector<std::string>{
                "1 element(s) of the template performance that played other waves on top of your samples were switched "
                "off: part 2 element 1 (preset ROM wave 7). The element(s) and part(s) left playing your samples were "
                "widened to the key and velocity range those covered, so none of your layers is cut off by the "
                "template's split: part 1 element 1 now plays notes 0-127, velocity 1-127 (was notes 0-59, velocity "
                "1-127); part 1 now plays notes 0-127, velocity 1-127 (was notes 0-59, velocity 1-127)."});
  const std::set<std::size_t> diff = changed(o);
  // Lists the bytes that may change: the neighbour's switch, and the key and velocity limits of
  // the kept element and part. It is an upper bound, since most of the limits already had their
  // widest value and stay the same.
  std::set<std::size_t> allowed = {at(element(o, 1), 0)};
  for (std::size_t k = 11; k <= 14; ++k) allowed.insert(at(element(o, 0), k));
  for (std::size_t k = 26; k <= 29; ++k) allowed.insert(at(part_record(o, 0), k));
  for (std::size_t d : diff) EXPECT_TRUE(allowed.count(d)) << d;
  // The upper note limits, moved from 59 to 127 in the element and in the part, are the bytes that
  // must have changed.
  EXPECT_TRUE(diff.count(at(element(o, 0), 12)));
  EXPECT_TRUE(diff.count(at(part_record(o, 0), 29)));
  const qm::Json after = parse_performance(o.result->dpfm_items[1]);
  EXPECT_EQ(after["elements"][0]["note_high"], 127);
  EXPECT_EQ(after["parts"][0]["note_high"], 127);
  EXPECT_EQ(after["parts"][0]["velocity_low"], 1);
  EXPECT_EQ(after["elements"][1]["active"], false);
}

TEST_F(X7LMute, WhatNoKeptPartCanTakeIsReported) {
  // The kept parts overlap at notes 60-70, velocity 40-63, and leave two corners open: note 30 at
  // velocity 100 is in neither, nor is note 100 at velocity 20. Stretching either part over its
  // neighbouring corner would also increase the overlap, so both keep their limits.
  const Outcome o = mute({limited({el(1)}, 0, 70, 1, 63), limited({el(1)}, 60, 127, 40, 127), part({preset(7)})});
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.warnings,
            std::vector<std::string>{
                "1 element(s) of the template performance that played other waves on top of your samples were switched "
                "off: part 3 element 1 (preset ROM wave 7). Nothing sounds now at some of notes 0-127, velocity 1-127, "
                "which the switched-off elements played: the parts or elements left playing your samples meet there, "
                "so none of them could be widened over it without layering it on another."});
  // Only the switch byte differs, which confirms that no limit was widened halfway before the
  // attempt was given up.
  EXPECT_EQ(changed(o), std::set<std::size_t>{at(element(o, 2), 0)});
}

}  // namespace
}  // namespace qm::formats::x7l
