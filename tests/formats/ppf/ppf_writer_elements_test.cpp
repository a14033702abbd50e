// Placement of an instrument's groups on a template voice's waveforms, the
// waveform numbers and the re-import order warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "ppf_writer_support.hpp"

namespace ppf = qm::formats::ppf;
namespace t = qm::formats::ppf::test;
using qm::Json;
using V = std::vector<std::int64_t>;

namespace {

// One group per name, in the order given; the tests rely on that order, since it decides which
// group is placed first.
Json groups_of(const std::vector<std::string>& names) {
  Json g = Json::array();
  for (const auto& n : names) g.push_back(t::group(n));
  return g;
}

// Returns the export error's message, or a fixed text when nothing is thrown, so that a missing
// refusal shows up as a readable mismatch. An exception of another type is not caught and fails
// the test.
std::string refusal(const std::string& xml) {
  try {
    (void)ppf::waveform_numbers(xml);
  } catch (const ppf::PpfExportError& e) {
    return e.what();
  }
  return "(placed)";
}

}  // namespace

TEST(PpfElements, PlacementAndNumbersFollowTheOrderRule) {
  // The placement lists waveform positions in the order the groups take them, and numbers gives
  // the waveform number found at each of those positions.
  struct Case {
    const char* what;
    std::vector<t::WaveformSpec> waveforms;
    std::vector<std::string> groups;
    V placement;
    V numbers;
  };
  // Take positions 0 and 2 occupied and the groups "Element 3" and an unnamed one. The name counts
  // from 1 and claims position 2, the unnamed group gets the remaining occupied position 0, then
  // come the empty positions 3 to 7 and last the gap at 1. A name claims only an occupied
  // position, and only for the first group that bears it. A waveform without a readable number at
  // position 1 is numbered 1, and waveforms added to reach eight go on from the highest number: 5
  // and none are followed by 6, 7 and so on.
  const std::vector<Case> cases = {
      {"skeleton, three unnamed groups",
       t::numbered(8),
       {"", "", ""},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"two occupied waveforms 1 and 2",
       {{"1", true}, {"2", true}},
       {"", ""},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"only position 3 occupied",
       t::numbered(8, {3}),
       {"", "", "", "", "", ""},
       {3, 4, 5, 6, 7, 0, 1, 2},
       {3, 4, 5, 6, 7, 0, 1, 2}},
      {"numbers 5 and none",
       {{"5", true}, {std::nullopt, false}},
       {""},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {5, 1, 6, 7, 8, 9, 10, 11}},
      {"a number with blanks and a sign",
       {{" +4 ", true}, {"x", false}},
       {},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {4, 1, 5, 6, 7, 8, 9, 10}},
      {"Element 3 claims occupied position 2",
       t::numbered(8, {0, 2}),
       {"Element 3", ""},
       {2, 0, 3, 4, 5, 6, 7, 1},
       {2, 0, 3, 4, 5, 6, 7, 1}},
      {"two groups named Element 3",
       t::numbered(8, {0, 2}),
       {"Element 3", "Element 3"},
       {2, 0, 3, 4, 5, 6, 7, 1},
       {2, 0, 3, 4, 5, 6, 7, 1}},
      {"Element 3 on an empty position",
       t::numbered(8, {0}),
       {"Element 3", ""},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"Element 0 never claims",
       t::numbered(8, {0}),
       {"", "Element 0"},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"twelve waveforms keep twelve slots",
       t::numbered(12, {0}),
       {""},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"nine groups on eight waveforms",
       t::numbered(8),
       {"", "", "", "", "", "", "", "", "Element 1"},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"nothing occupied", t::numbered(3, {}), {"", ""}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string xml = t::voice_template(c.waveforms);
    const Json groups = groups_of(c.groups);
    const auto existing = ppf::_template_waveforms(xml);
    const auto numbers = ppf::_waveform_numbers(existing);
    // The slot count comes from the completed list of numbers, not from the template's own
    // waveforms, since a template of two is filled up to eight first.
    EXPECT_EQ(ppf::_group_positions(existing, static_cast<std::int64_t>(numbers.size()), groups), c.placement);
    // The 8 is no upper limit: a template with twelve waveforms still gives twelve numbers.
    EXPECT_EQ(ppf::waveform_numbers(xml, 8, groups), c.numbers);
  }
}

TEST(PpfElements, ElementNamesMatchOnlyTheReaderSpelling) {
  struct Case {
    Json layer;
    std::optional<std::int64_t> want;
  };
  // Names count from 1 and positions from 0. "Element 0" is a proper element name and gives -1,
  // which is not the same as no match; the placement has to rule it out itself. Blanks and tabs
  // around the words are accepted, but another case, a trailing letter or a missing gap is not,
  // and a layer name that is no string gives no position.
  const std::vector<Case> cases = {
      {"Element 3", 2},          {" Element  3 ", 2},         {"Element\t12", 11},
      {"Element 0", -1},         {"element 3", std::nullopt}, {"Element 3b", std::nullopt},
      {"Element", std::nullopt}, {"Element3", std::nullopt},  {"xElement 3", std::nullopt},
      {nullptr, std::nullopt},   {false, std::nullopt},       {3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer.dump());
    const Json g = Json::array({Json{{"layerName", c.layer}}});
    EXPECT_EQ(ppf::_element_position(g), c.want);
  }
}

TEST(PpfElements, ReimportOrderWarningNamesTheFirstGroupWrittenAhead) {
  // Positions 0 and 2 are occupied. "Element 3" takes position 2 and the second group position 0,
  // which is Element 1, so a re-import in element order would list the second group first.
  const std::string xml = t::voice_template(t::numbered(8, {0, 2}));
  EXPECT_EQ(ppf::reimport_order_warning(xml, groups_of({"Element 3", ""}), "Piano").value_or("(none)"),
            "Piano / group 2 (Element 1): written ahead of Element 3, and a re-import lists groups in element "
            "order, so it comes back first.");
  // A named group that lands on its own element labels itself alone, and
  // a layer name that is no element name is shown with its element.
  EXPECT_EQ(ppf::reimport_order_warning(xml, groups_of({"Element 3", "Strings"}), "Pad").value_or("(none)"),
            "Pad / Strings (Element 1): written ahead of Element 3, and a re-import lists groups in element order, "
            "so it comes back first.");
  struct Quiet {
    const char* what;
    std::string xml;
    std::vector<std::string> groups;
  };
  // The second row places its groups on positions 0, 2 and 3, which already rise, so there is
  // nothing to warn about. A ninth group has no waveform to stand on and so cannot be out of
  // order.
  const std::vector<Quiet> quiet = {
      {"skeleton in order", t::small_universal(), {"", "", ""}},
      {"named groups in element order", xml, {"Element 1", "Element 3", ""}},
      {"ninth group never named", t::small_universal(), {"", "", "", "", "", "", "", "", "x"}},
      {"no groups", xml, {}},
  };
  for (const auto& q : quiet) {
    SCOPED_TRACE(q.what);
    EXPECT_FALSE(ppf::reimport_order_warning(q.xml, groups_of(q.groups), "V").has_value());
  }
  // An empty group is skipped on both sides.
  Json with_empty = groups_of({"Element 3"});
  // Without its emptiness this would be the warned case from above, with positions 2 and then 0.
  with_empty.push_back(Json::array());
  EXPECT_FALSE(ppf::reimport_order_warning(xml, with_empty, "V").has_value());
}

TEST(PpfElements, TemplatesWithoutWaveformsOrThatDoNotParseAreRefused) {
  EXPECT_EQ(refusal("<voiceData><voiceType>UNIVERSAL</voiceType></voiceData>"),
            "cached voice XML declares no <waveform> to model on");
  // Only direct children of the root count, and the tag is compared as written.
  EXPECT_EQ(refusal("<voiceData><x><waveform number=\"0\"/></x><uvf:waveform/></voiceData>"),
            "cached voice XML declares no <waveform> to model on");
  // Only the start of the message is compared, because what follows the prefix depends on the
  // detail of the parse failure. An empty text counts as one that does not parse, not as one
  // without waveforms.
  EXPECT_EQ(refusal("<voiceData><waveform></voiceData>").rfind("cached voice XML does not parse: ", 0), 0U);
  EXPECT_EQ(refusal("").rfind("cached voice XML does not parse: ", 0), 0U);
}

TEST(PpfElements, SetTextAndTheEmptyWaveform) {
  ppf::XmlElement parent{"keybank", {}, std::nullopt, {}};
  parent.children.push_back({"pan", {}, std::string("1"), {}});
  parent.children.push_back({"pan", {}, std::string("2"), {}});
  // With two pan children only the first is changed. A tag that is not there yet is appended after
  // the existing children, and a number is stored as its decimal text.
  ppf::_set_text(parent, "pan", "9");
  ppf::_set_text(parent, "volume", std::int64_t{-3});
  // The size is asserted before the children are indexed, since a missing one would otherwise be
  // read past the end of the vector.
  ASSERT_EQ(parent.children.size(), 3U);
  EXPECT_EQ(*parent.children[0].text, "9");
  EXPECT_EQ(*parent.children[1].text, "2");
  EXPECT_EQ(parent.children[2].tag, "volume");
  EXPECT_EQ(*parent.children[2].text, "-3");

  const ppf::XmlElement w = ppf::_empty_waveform(3);
  ASSERT_EQ(w.attributes.size(), 1U);
  EXPECT_EQ(w.attributes[0], (std::pair<std::string, std::string>{"number", "3"}));
  ASSERT_EQ(w.children.size(), 3U);
  EXPECT_EQ(w.children[0].tag, "name");
  // The name is an element without text, which the optional keeps apart from one whose text is an
  // empty string.
  EXPECT_FALSE(w.children[0].text.has_value());
  EXPECT_EQ(w.children[1].tag + "=" + *w.children[1].text, "maxSampleCount=1");
  EXPECT_EQ(w.children[2].tag + "=" + *w.children[2].text, "useStereoCh=OFF");
}
