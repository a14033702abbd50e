// The target waveform of an export on builder templates whose performances
// are made for each path of the choice.
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "formats/x7l/x7l_target.hpp"
#include "x7l_builder.hpp"

namespace qm::formats::x7l {
namespace {

using scratch::ScratchDir;

// The four fixture waves carry numbers 1 to 4 in storage order, so an element with number n is
// expected to resolve to index n - 1.
x7ltest::Waveform wave(std::uint32_t number, const std::string& name) {
  x7ltest::Waveform w;
  w.program_id = 0x10000 + number;
  w.name = name;
  w.keybanks = {x7ltest::KeyBank{}};
  w.blobs = {x7ltest::pcm_ramp(20, static_cast<int>(number))};
  return w;
}

// With the defaults this is an element that counts as a key press: mode 0, a library bank and
// active. Bank 0 marks a preset waveform and active 0 a disabled element, and the target choice
// ignores both.
x7ltest::Element el(std::uint16_t number, std::uint8_t xa = 0, std::uint8_t bank = 1, std::uint8_t active = 1) {
  x7ltest::Element e;
  e.waveform_number = number;
  e.xa_mode = xa;
  e.wave_bank = bank;
  e.active = active;
  return e;
}

x7ltest::Part part(std::vector<x7ltest::Element> elements, std::uint8_t part_switch = 1) {
  x7ltest::Part p;
  p.elements = std::move(elements);
  p.part_switch = part_switch;
  return p;
}

x7ltest::Performance performance(std::vector<x7ltest::Part> parts, const std::string& name = "0001:Perf") {
  x7ltest::Performance p;
  p.name = name;
  // A name without a colon is kept whole, because npos + 1 wraps to 0; "0001:Perf" gives "Perf".
  p.common_name = name.substr(name.find(':') + 1);
  p.parts = std::move(parts);
  return p;
}

// Both helpers rewrite the same file and replace the performances in lib, while changes to
// lib.waveforms last for the rest of a test.
class X7LTarget : public ::testing::Test {
 protected:
  ScratchDir dir{"x7l-target"};
  // Built from dir, so it must stay declared after it.
  std::string path = (dir / "t.X7L").string();
  x7ltest::Library lib;
  X7LTarget() {
    // Wave 3 has a digit for its name, and waves 2 and 4 share one, for the lookups by name.
    lib.waveforms = {wave(1, "0001:Grand Piano"), wave(2, "0002:Strings"), wave(3, "0003:0"), wave(4, "0004:Strings")};
  }
  std::size_t choose(const x7ltest::Performance& perf, const qm::Json& choice = nullptr,
                     const qm::Json& waveform = nullptr) {
    lib.performances = {perf};
    x7ltest::write_library(path, lib);
    const X7LFile x7l(path);
    return target_waveform_index(x7l, choice, waveform);
  }
  // A null perf writes a library without performances. Writing and opening stay outside the try,
  // so a failure there fails the test instead of passing for a refusal.
  std::string refusal(const x7ltest::Performance* perf, const qm::Json& choice, const qm::Json& waveform) {
    lib.performances.clear();
    if (perf != nullptr) lib.performances = {*perf};
    x7ltest::write_library(path, lib);
    const X7LFile x7l(path);
    try {
      (void)target_waveform_index(x7l, choice, waveform);
    } catch (const X7LExportError& e) {
      return e.what();
    }
    return "no refusal";
  }
};

TEST_F(X7LTarget, ByIndexAndByNameWhateverThePerformanceChoice) {
  const auto perf = performance({part({el(1)})});
  // Choice 99 would be refused if it were looked up, as there is one performance; a given waveform
  // means it never is.
  EXPECT_EQ(choose(perf, 99, 1), 1u);
  // Names match without their numeric prefix, outer spaces or letter case.
  EXPECT_EQ(choose(perf, "nothing", "  GRAND piano "), 0u);
  EXPECT_EQ(choose(perf, 99, "strings"), 1u);  // the first of two of that name
  EXPECT_EQ(choose(perf, nullptr, "0"), 2u);   // digits are a name, not a position
  EXPECT_EQ(refusal(&perf, nullptr, 4), "Template waveform index 4 out of range (0..3)");
  EXPECT_EQ(refusal(&perf, nullptr, -1), "Template waveform index -1 out of range (0..3)");
  EXPECT_EQ(refusal(&perf, nullptr, "1"), "Template has no waveform named '1'");
  // A name holding an apostrophe is quoted with double quotes, and its spaces are reported as
  // given.
  EXPECT_EQ(refusal(&perf, nullptr, " it's "), "Template has no waveform named \" it's \"");
  lib.waveforms.clear();
  // The upper bound is the count minus one, hence -1 for an empty library.
  EXPECT_EQ(refusal(&perf, nullptr, 0), "Template waveform index 0 out of range (0..-1)");
}

TEST_F(X7LTarget, FromThePerformance) {
  struct Case {
    const char* label;
    x7ltest::Performance perf;
    std::size_t index;
  };
  // The most used waveform wins, counted in the first group that is not empty: key-press elements,
  // then whatever is not Key Off, then all. In the first case wave 1 has three elements, but one
  // is Key Off and two sit in a switched-off part, so the single key press of wave 2 gives index
  // 1. In the legato case the one mode 7 element of wave 3 beats two elements of wave 2 in modes 1
  // and 5.
  const std::vector<Case> cases = {
      {"key press beats Key Off and switched-off parts",
       performance({part({el(2, 3), el(1, 2)}), part({el(1), el(1)}, 0)}), 1},
      {"switched-off parts: what is not Key Off", performance({part({el(1, 2), el(2, 0), el(2, 1)}, 0)}), 1},
      {"only Key Off: all", performance({part({el(1, 2), el(3, 2), el(3, 2)})}), 2},
      {"a tie goes to the first met", performance({part({el(3), el(1), el(1), el(3)})}), 2},
      {"legato and AF modes are no key press", performance({part({el(2, 1), el(2, 5), el(1, 6), el(3, 7)})}), 2},
      {"preset and inactive elements do not count",
       performance({part({el(1, 0, 0), el(1, 0, 0), el(2, 0, 1, 0), el(4)})}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(choose(c.perf), c.index);
  }
}

TEST_F(X7LTarget, RefusalsFromThePerformance) {
  // One element is preset and the other inactive, so nothing is left to count.
  const auto preset = performance({part({el(5, 0, 0), el(2, 0, 1, 0)})});
  EXPECT_EQ(refusal(&preset, nullptr, nullptr),
            "That performance references no library waveform to replace (it plays preset ROM or FM-X only).");
  // Number 9 does count as a library waveform, but no fixture wave has it, so the refusal differs
  // from the one above.
  const auto missing = performance({part({el(9)})});
  EXPECT_EQ(refusal(&missing, nullptr, nullptr), "Could not locate the performance's waveform in the template");
  EXPECT_EQ(refusal(nullptr, nullptr, nullptr),
            "The template has no performance to take the waveform from; choose a library that has one, or name the "
            "waveform.");
  const auto plain = performance({part({el(1)})});
  // Errors in picking the performance come through with "Template: " in front.
  EXPECT_EQ(refusal(&plain, 5, nullptr), "Template: Performance index 5 out of range (0..0)");
  EXPECT_EQ(refusal(&plain, "Other", nullptr), "Template: Performance 'Other' not found");
}

TEST_F(X7LTarget, TheSelectorsErrorIsKeptAsTheCause) {
  lib.performances = {performance({part({el(1)})})};
  x7ltest::write_library(path, lib);
  // The refusal helper returns just the text, and this test needs the exception object with its
  // nested cause.
  const X7LFile x7l(path);
  try {
    (void)target_waveform_index(x7l, 3, nullptr);
    FAIL() << "no refusal";
  } catch (const X7LExportError& e) {
    // rethrow_if_nested does nothing when there is no cause, so a lost cause fails here too.
    EXPECT_THROW(std::rethrow_if_nested(e), qm::ValueError);
  }
}

TEST(X7LKeyPress, ModesAndPartSwitches) {
  // Part 1 is off, part 2 on, and part 3 has no switch entry. Part 8, used below, is not in the
  // map at all; a missing switch or part counts as on.
  const std::map<std::int64_t, qm::Json> parts = {{1, qm::Json::parse(R"({"part_switch": 0})")},
                                                  {2, qm::Json::parse(R"({"part_switch": 1})")},
                                                  {3, qm::Json::object()}};
  for (const std::int64_t mode : {0, 3, 4, 7}) {
    EXPECT_TRUE(plays_on_key_press({{"xa_mode", mode}, {"part_index", 2}}, parts)) << mode;
    EXPECT_TRUE(plays_on_key_press({{"xa_mode", mode}, {"part_index", 3}}, parts)) << mode;
    EXPECT_TRUE(plays_on_key_press({{"xa_mode", mode}, {"part_index", 8}}, parts)) << mode;
    EXPECT_FALSE(plays_on_key_press({{"xa_mode", mode}, {"part_index", 1}}, parts)) << mode;
  }
  // Mode 8 has no meaning of its own and is treated like the modes that do not sound on a key
  // press.
  for (const std::int64_t mode : {1, 2, 5, 6, 8}) {
    EXPECT_FALSE(plays_on_key_press({{"xa_mode", mode}, {"part_index", 2}}, parts)) << mode;
  }
  // An element without xa_mode is not taken for mode 0.
  EXPECT_FALSE(plays_on_key_press({{"part_index", 2}}, parts));
  // When two parts share an index, the later one replaces the earlier.
  const qm::Json perf = qm::Json::parse(R"({"parts": [{"part_index": 1, "part_switch": 1},
                                                     {"part_index": 1, "part_switch": 0}]})");
  EXPECT_EQ(part_map(perf).at(1)["part_switch"], 0);
  EXPECT_TRUE(part_map(qm::Json::object()).empty());
}

}  // namespace
}  // namespace qm::formats::x7l
