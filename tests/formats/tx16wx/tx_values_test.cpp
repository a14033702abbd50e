/*
 * Checks how loosely typed JSON region records become the text of a TX16Wx program, mostly with
 * tables of an input and its wanted result. Small readers turn a region into a start offset, root,
 * loop, velocity band and group key. Sound values take a longer path: region_sound_settings reads
 * them, resolve_group_settings fills gaps from a template's defaults and formats them, and
 * render_soundshape puts the texts into an XML template that pugixml then parses back. The tests
 * don't depend on one another's order; the last write error is the one state that outlives a call,
 * and the test that sets it also resets it.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_values.hpp"

namespace qm::formats::tx16wx {
namespace {

// NaN compares unequal even to itself, so these tests check the text, empty result or exception it
// leads to, never the value.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

TEST(TxNamespaces, ProgramAddresses) {
  EXPECT_EQ(tx_namespace("program"), "http://www.tx16wx.com/3.0/program");
  // The space before the last word is part of the expected text and is the one difference from the
  // namespace above.
  EXPECT_EQ(tx_schema_location("program"), "http://www.tx16wx.com/3.0/ program");
}

TEST(TxNoteNames, NameToMidiTable) {
  struct Case {
    Json name;
    // Empty means the input is not a note name.
    std::optional<std::int64_t> want;
  };
  // The number is (octave + 1) * 12 plus the semitone, so B#9 is 120 + 11 + 1 = 132 and C-2 is
  // -12: results are not limited to the MIDI range 0 to 127. Spaces around the name are dropped
  // but "C 4" is refused, as are flats, double sharps, bare numbers and an octave too large for 64
  // bits.
  const Case cases[] = {
      {"C4", 60},    {"c#4", 61},
      {"  A-1 ", 9}, {"C-1", 0},
      {"G9", 127},   {"B#9", 132},
      {"B#3", 60},   {"E#4", 65},
      {"C10", 132},  {"C#-1", 1},
      {" A0 ", 21},  {"C-2", -12},
      {"Bb3", {}},   {"H2", {}},
      {"C", {}},     {"C 4", {}},
      {"C#b4", {}},  {"C+4", {}},
      {"Db4", {}},   {"60", {}},
      {60, {}},      {nullptr, {}},
      {"", {}},      {"C##4", {}},
      {"C-", {}},    {"C99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(note_name_to_midi(c.name), c.want) << value_repr(c.name);
}

TEST(TxNoteNames, MidiToNameClampsAndRoundTrips) {
  struct Case {
    Json midi;
    std::string want;
  };
  // Unlike the parser, this direction clamps: 200 becomes 127, which is 10 * 12 + 7 and so G9. The
  // fraction of 61.9 is cut off, and input that gives no number falls back to 60, C4.
  const Case cases[] = {{60, "C4"},  {61, "C#4"},   {0, "C-1"},    {127, "G9"}, {-5, "C-1"},
                        {200, "G9"}, {"61", "C#4"}, {61.9, "C#4"}, {"x", "C4"}, {nullptr, "C4"}};
  for (const auto& c : cases) EXPECT_EQ(tx_note_name(c.midi), c.want) << value_repr(c.midi);
  // The round trip holds because names are written with sharps; a flat such as Db4 would not parse
  // back.
  for (int n = 0; n <= 127; ++n) EXPECT_EQ(note_name_to_midi(tx_note_name(n)), n);
}

TEST(TxXmlAttr, EscapesFourCharactersAndDropsWhatXmlCannotCarry) {
  // The ampersands produced by the other escapes must not be escaped again, or < would end up as
  // &amp;lt;.
  EXPECT_EQ(xml_attr(Json("a&b<c\"d>e")), "a&amp;b&lt;c&quot;d&gt;e");
  // Input counts as raw text, so something that already looks like an entity is escaped once more
  // and reads back unchanged.
  EXPECT_EQ(xml_attr(Json("&amp;")), "&amp;amp;");
  // The apostrophe can stay because the value is meant for a double-quoted attribute.
  EXPECT_EQ(xml_attr(Json("it's")), "it's");
  EXPECT_EQ(xml_attr(Json(42)), "42");
  // Tab, line feed and carriage return are the three control characters below 0x20 that XML 1.0
  // permits, so they pass while the others are dropped.
  EXPECT_EQ(xml_attr(Json("tab\there\nline\rend")), "tab\there\nline\rend");
  // The literal is split because E is a hex digit: written in one piece, the escape \x1f would
  // swallow it.
  EXPECT_EQ(xml_attr(Json(std::string("Kit\x01\x08\x0b\x0c\x1f"
                                      "End"))),
            "KitEnd");
  // U+FFFE and U+FFFF are not XML characters and vanish, while their neighbour U+FFFD is valid and
  // stays. The literal is split before b and c, which are hex digits too.
  EXPECT_EQ(xml_attr(Json("a\xef\xbf\xbe"
                          "b\xef\xbf\xbf"
                          "c\xef\xbf\xbd")),
            "abc\xef\xbf\xbd");
  EXPECT_EQ(xml_attr(Json("Caf\xc3\xa9")), "Caf\xc3\xa9");
  // What comes out always parses inside a double-quoted attribute.
  const std::string hostile = std::string("x\x01<&\"'>\x1f\xef\xbf\xbf");
  pugi::xml_document doc;
  const std::string text = "<r a=\"" + xml_attr(Json(hostile)) + "\"/>";
  ASSERT_TRUE(doc.load_string(text.c_str()));
  // Parsing undoes the escapes, so what comes back is the input less 0x01, 0x1f and U+FFFF.
  EXPECT_STREQ(doc.child("r").attribute("a").value(), "x<&\"'>");
}

TEST(TxRegionFields, StartOffsetAndRoot) {
  EXPECT_EQ(region_start_frames({{"sampleStart", 0}, {"trimStart", 500}}), 500);
  // A field that can't be read lets a later one answer. The text "12.5" is not a whole number, so
  // start gives 7, whereas the number 1.9 below is simply cut to 1.
  EXPECT_EQ(region_start_frames({{"sampleStart", "12.5"}, {"start", 7}}), 7);
  EXPECT_EQ(region_start_frames({{"sampleStart", 1.9}}), 1);
  // A negative offset counts as absent; it is not raised to 0.
  EXPECT_EQ(region_start_frames({{"sampleStart", -3}}), std::nullopt);
  EXPECT_EQ(region_start_frames(Json::object()), std::nullopt);
  EXPECT_EQ(region_start_frames({{"sampleStart", Inf}, {"start", 9}}), 9);
  // Integer text may have spaces around it and underscores between its digits.
  EXPECT_EQ(region_start_frames({{"sampleStart", " 1_000 "}}), 1000);

  EXPECT_EQ(region_root(Json::object()), 60);
  EXPECT_EQ(region_root({{"pitch_keycenter", "64"}}), 64);
  EXPECT_EQ(region_root({{"pitch_keycenter", "C4"}}), 60);
  EXPECT_EQ(region_root({{"pitch_keycenter", 61.7}}), 61);
  // The root is not clamped to 127, so callers can receive a value outside the MIDI range.
  EXPECT_EQ(region_root({{"pitch_keycenter", 300}}), 300);
  EXPECT_EQ(region_root({{"pitch_keycenter", -Inf}}), 60);
}

TEST(TxRegionFields, LoopTable) {
  const Json base = {{"loop_mode", "loop_forward"}, {"loop_start", 100}, {"loop_end", 2000}};
  const Json record = {{"name", "1"}, {"start", 100}, {"end", 2000}, {"mode", "Forward"}};
  // Copies base and then overwrites or adds the given keys, so one case can't affect the next.
  const auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = base;
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  struct Case {
    const char* what;
    Json region;
    // Null means the region gets no loop.
    Json want;
  };
  // The switch goes by truth value: false and 0 turn the loop off, null passes the question on to
  // loopEnabled, and the text "false" still counts as on. The mode is compared without case or
  // outer spaces. The end must lie above the start, so 100 to 100 gives no loop, while a start of
  // -10 is kept as it is.
  const Case cases[] = {
      {"forward, no switch", base, record},
      {"switched off", with({{"loop_enabled", false}}), nullptr},
      {"null switch, camel on", with({{"loop_enabled", nullptr}, {"loopEnabled", true}}), record},
      {"switch text 'false'", with({{"loop_enabled", "false"}}), record},
      {"camel switch 0", with({{"loopEnabled", 0}}), nullptr},
      {"mode null", with({{"loop_mode", nullptr}}), nullptr},
      {"mode missing", Json{{"loop_start", 100}, {"loop_end", 2000}}, nullptr},
      {"mode off", with({{"loop_mode", " OFF "}}), nullptr},
      {"continuous", with({{"loop_mode", "loop_continuous"}}), nullptr},
      {"ping-pong", with({{"loop_mode", "loop_bidi"}}), nullptr},
      {"upper case", with({{"loop_mode", "  LOOP_FORWARD "}}), record},
      {"plain forward", with({{"loop_mode", "forward"}}), record},
      {"end equal", with({{"loop_end", 100}}), nullptr},
      {"end before", with({{"loop_end", 50}}), nullptr},
      {"start no integer", with({{"loop_start", "abc"}}), nullptr},
      {"start float", with({{"loop_start", 100.9}}), record},
      {"end missing", Json{{"loop_mode", "loop_forward"}, {"loop_start", 100}}, nullptr},
      {"negative start", with({{"loop_start", -10}}),
       Json{{"name", "1"}, {"start", -10}, {"end", 2000}, {"mode", "Forward"}}},
  };
  for (const auto& c : cases) {
    const Json got = region_tx_loop(c.region);
    EXPECT_EQ(got, c.want) << c.what;
    if (!got.is_null()) {
      // The dumped text depends on key order as well as values, so name, start, end and mode must
      // come in exactly this sequence.
      EXPECT_EQ(got.dump(), c.want.dump()) << c.what << ": key order";
    }
  }
}

TEST(TxRegionFields, VelocityBandAndGroupName) {
  using Band = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(region_velocity_band(Json::object()), Band(1, 127));
  // An explicit 0 is kept, although the default for a missing or unreadable low velocity is 1.
  EXPECT_EQ(region_velocity_band({{"lovel", 0}}), Band(0, 127));
  EXPECT_EQ(region_velocity_band({{"lovel", "x"}, {"hivel", nullptr}}), Band(1, 127));
  // A reversed band is returned as given, neither swapped nor widened.
  EXPECT_EQ(region_velocity_band({{"lovel", 64}, {"hivel", 32}}), Band(64, 32));

  EXPECT_EQ(region_group_name(Json::object()), "Sustain");
  EXPECT_EQ(region_group_name({{"type", "legato_up"}}), "LegatoUp");
  EXPECT_EQ(region_group_name({{"layerName", "Legato Down"}}), "LegatoDown");
  // The round-robin suffix needs a seq_length above 1; with a length of 1, as in the next case,
  // the index 2 is ignored.
  EXPECT_EQ(region_group_name({{"trigger", "release"}, {"seq_length", 3}, {"roundRobinIndex", 2}}), "Release_RR2");
  EXPECT_EQ(region_group_name({{"seq_length", 1}, {"roundRobinIndex", 2}}), "Sustain");
}

TEST(TxRegionFields, GroupKeys) {
  const TxGroupKey a = region_group_key({{"lokey", 10}, {"hikey", 20}, {"lovel", 1}});
  // The key range is not part of the group key, so regions on different keys share a group, while
  // a different low velocity separates them.
  EXPECT_EQ(a, region_group_key({{"lokey", 30}, {"hikey", 40}, {"lovel", 1}}));
  EXPECT_NE(a, region_group_key({{"lovel", 2}}));
  // layerIndex 2, "2" and 2.7 are one layer; the text "x2" is another.
  const TxGroupKey two = region_group_key({{"layerIndex", 2}});
  // The layer holds either an integer or a text, and which of the two it is counts in comparisons.
  // Input that reads as a number becomes the integer.
  EXPECT_EQ(two.layer, TxLayer(std::int64_t{2}));
  EXPECT_EQ(region_group_key({{"layerIndex", "2"}}), two);
  EXPECT_EQ(region_group_key({{"layerIndex", 2.7}}), two);
  EXPECT_EQ(region_group_key({{"layerIndex", "x2"}}).layer, TxLayer(std::string("x2")));
  // The integer 1 and the layer name "1" never share a group.
  const TxGroupKey int_one = region_group_key({{"layerIndex", 1}});
  const TxGroupKey text_one = region_group_key({{"layerName", "1"}});
  EXPECT_EQ(text_one.layer, TxLayer(std::string("1")));
  EXPECT_NE(int_one, text_one);
  // Equal hashes for unequal keys would be legal in a hash table; this line demands more, namely
  // that the kind of layer also affects the hash.
  EXPECT_NE(TxGroupKeyHash{}(int_one), TxGroupKeyHash{}(text_one));
  // Runs of spaces inside a layer name shrink to one, so names that differ in spacing alone fall
  // into the same group.
  EXPECT_EQ(region_group_key({{"layerName", "Soft  Pad"}}).layer, TxLayer(std::string("Soft Pad")));
  EXPECT_EQ(region_group_key(Json::object()).layer, TxLayer());
  // layerIndex wins over layerName for the layer; the name still names the articulation.
  const TxGroupKey legato = region_group_key({{"layerIndex", 3}, {"layerName", "Legato Up"}});
  EXPECT_EQ(legato.layer, TxLayer(std::int64_t{3}));
  EXPECT_EQ(legato.articulation, "legato_up");
  const TxGroupKey rr = region_group_key({{"seq_length", 4}, {"seq_position", 3}, {"lovel", 5}, {"hivel", 9}});
  EXPECT_EQ(rr.round_robin, 3);
  EXPECT_EQ(rr.low_vel, 5);
  EXPECT_EQ(rr.high_vel, 9);
  // Without seq_length the position is ignored, so the region is not treated as part of a round
  // robin.
  EXPECT_EQ(region_group_key({{"seq_position", 3}}).round_robin, std::nullopt);
}

TEST(TxRegionFields, SplitKeepsEveryRegionAndTheLastErrorIsPerThread) {
  Json none = Json::array();
  auto [empty, skipped0] = split_exportable_regions(none);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(skipped0.empty());
  Json regions = Json::array({{{"sample", "a"}}, {{"sample", "b"}, {"trigger", "release"}}});
  // The entries point into regions rather than holding copies, so regions must outlive them.
  auto [exportable, skipped] = split_exportable_regions(regions);
  ASSERT_EQ(exportable.size(), 2u);
  EXPECT_TRUE(skipped.empty());
  (*exportable[1])["_mark"] = 1;
  EXPECT_EQ(regions[1]["_mark"], 1);  // the caller's record itself

  set_last_txprog_write_error(std::string(NO_EXPORTABLE_REGIONS));
  // Starting from a text proves that the new thread really stored an empty result.
  std::optional<std::string> other = "untouched";
  // Joining at once makes the captured reference valid for the thread's whole life and orders its
  // write before the read below.
  std::thread([&] { other = get_last_txprog_write_error(); }).join();
  EXPECT_EQ(other, std::nullopt);
  EXPECT_EQ(get_last_txprog_write_error(), "No exportable regions (Sustain/Legato) found.");
  EXPECT_EQ(get_last_txprog_write_error(), "No exportable regions (Sustain/Legato) found.");  // not cleared
  // Other tests may run on this same thread, so the error is reset before leaving.
  set_last_txprog_write_error(std::nullopt);
}

TEST(TxSoundSettings, ReadsEightFields) {
  const TxSoundSettings none = region_sound_settings(Json::object());
  EXPECT_EQ(none, TxSoundSettings{});
  // Numeric text is accepted, true counts as 1, and a release of 0 is a present value, not a
  // missing one. The extra tune of 5 leaves both tunings unchanged.
  const TxSoundSettings s = region_sound_settings({{"ampeg_attack", 0.01},
                                                   {"ampeg_decay", "0.5"},
                                                   {"ampeg_sustain", "75"},
                                                   {"ampeg_release", 0},
                                                   {"volume", -3},
                                                   {"pan", true},
                                                   {"fine_tune", 7.5},
                                                   {"coarse_tune", "-12"},
                                                   {"tune", 5}});
  EXPECT_EQ(s.attack, 0.01);
  EXPECT_EQ(s.decay, 0.5);
  EXPECT_EQ(s.sustain, 75.0);
  EXPECT_EQ(s.release, 0.0);
  EXPECT_EQ(s.volume, -3.0);
  EXPECT_EQ(s.pan, 1.0);
  EXPECT_EQ(s.fine_tune, 8);
  EXPECT_EQ(s.coarse_tune, -12);
  // Halves round to the even neighbour: 6.5 gives 6, while 7.5 above gives 8.
  EXPECT_EQ(region_sound_settings({{"fine_tune", 6.5}}).fine_tune, 6);
  EXPECT_EQ(region_sound_settings({{"ampeg_sustain", "loud"}}).sustain, std::nullopt);
  EXPECT_EQ(region_sound_settings({{"ampeg_sustain", Json::array({50})}}).sustain, std::nullopt);
  // Non-finite levels and times count as absent; a non-finite tuning cannot be rounded.
  const TxSoundSettings odd = region_sound_settings({{"volume", "nan"}, {"pan", "-inf"}, {"ampeg_release", Inf}});
  EXPECT_EQ(odd.volume, std::nullopt);
  EXPECT_EQ(odd.pan, std::nullopt);
  EXPECT_EQ(odd.release, std::nullopt);
  EXPECT_THROW(region_sound_settings({{"fine_tune", "inf"}}), ValueError);
  EXPECT_THROW(region_sound_settings({{"coarse_tune", NaN}}), ValueError);
}

TEST(TxSoundSettings, TemplateDefaultsWithoutValues) {
  struct Case {
    std::string_view key;
    TxFormattedSettings want;
  };
  // minimal differs from full in one text, 500ms for 0ms. korg_strict differs in two, 300ms for
  // 50ms and -6 dB for 0 dB.
  const Case cases[] = {
      {"full", {"0ms", "0ms", "0 dB", "50ms", "0 dB", "0%", "0", "0"}},
      {"minimal", {"0ms", "500ms", "0 dB", "50ms", "0 dB", "0%", "0", "0"}},
      {"korg_strict", {"0ms", "0ms", "0 dB", "300ms", "-6 dB", "0%", "0", "0"}},
  };
  for (const auto& c : cases) {
    const auto [formatted, resolved] = resolve_group_settings(TxSoundSettings{}, c.key);
    EXPECT_EQ(formatted, c.want) << c.key;
    // With no values set, the resolved numbers must equal the template's own defaults, so text and
    // numbers can't drift apart.
    EXPECT_EQ(resolved, template_default_settings(c.key)) << c.key;
  }
  // The key must match exactly. An unknown one throws here, whereas choose_soundshape_template
  // turns an unknown choice into full.
  EXPECT_THROW(resolve_group_settings({}, "Full"), ValueError);
  // An explicit zero stays under every template.
  TxSoundSettings zero_release;
  // A set optional holding 0.0 differs from an empty one; testing the number for truth instead
  // would bring the template's default back.
  zero_release.release = 0.0;
  for (const auto& c : cases) EXPECT_EQ(resolve_group_settings(zero_release, c.key).first.release, "0ms");
  const auto [f, r] = resolve_group_settings(region_sound_settings({{"fine_tune", 7.5}, {"pan", -50}}), "full");
  EXPECT_EQ(f.fine, "8");
  EXPECT_EQ(f.coarse, "0");
  EXPECT_EQ(f.pan, "-50%");
  // The resolved settings carry the rounded tuning, matching the formatted text "8".
  EXPECT_EQ(r.fine_tune, 8);
}

TEST(TxFormatters, FormatMs) {
  // Seconds become milliseconds with one decimal, and a trailing .0 is dropped: 1.23456 is 1234.56
  // and gives 1234.6ms, while 0.29999 is 299.99 and gives 300ms. Negative input, including minus
  // infinity, and NaN give 0ms.
  const std::pair<Json, const char*> cases[] = {
      {-1, "0ms"},      {0.0123, "12.3ms"}, {0.29999, "300ms"}, {1.23456, "1234.6ms"},
      {0.00004, "0ms"}, {0.00005, "0.1ms"}, {NaN, "0ms"},       {10, "10000ms"},
      {"0.5", "500ms"}, {-Inf, "0ms"},      {0.30004, "300ms"}, {0.0125, "12.5ms"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_ms(v), want) << value_repr(v);
  // Plus infinity has no such fallback and throws, as do null and text that is no number.
  EXPECT_THROW(format_ms(Inf), ValueError);
  EXPECT_THROW(format_ms(nullptr), ValueError);
  EXPECT_THROW(format_ms("soon"), ValueError);
}

TEST(TxFormatters, SustainGainPanTune) {
  // A percentage becomes 20 * log10(p / 100) with one decimal, so 50 gives -6.02 and prints -6.0
  // dB. From 100 upwards the text is a fixed "0 dB", and -5 gives a fixed "-96 dB". That is not a
  // floor for computed values: 0.001 comes to -100.0 dB. The tiny loss at 99.99 keeps its minus
  // sign.
  const std::pair<Json, const char*> sustain[] = {
      {150, "0 dB"},         {-5, "-96 dB"}, {50, "-6.0 dB"},      {10, "-20.0 dB"}, {99.99, "-0.0 dB"},
      {0.00158, "-96.0 dB"}, {NaN, "0 dB"},  {0.001, "-100.0 dB"}, {100, "0 dB"},    {"25", "-12.0 dB"},
  };
  for (const auto& [v, want] : sustain) EXPECT_EQ(format_sustain_db(v), want) << value_repr(v);
  // Gain has six significant digits and no trailing zeros, switching to an exponent for very large
  // or small values: 1234567 becomes 1.23457e+06. Negative zero keeps its sign, but a NaN loses
  // it, since printing the sign bit could yield -nan.
  const std::pair<Json, const char*> gain[] = {
      {-6.0, "-6 dB"},
      {-6.02, "-6.02 dB"},
      {12.345678, "12.3457 dB"},
      {100000, "100000 dB"},
      {1234567, "1.23457e+06 dB"},
      {0.00001, "1e-05 dB"},
      {NaN, "nan dB"},
      {-NaN, "nan dB"},
      {Inf, "inf dB"},
      {-Inf, "-inf dB"},
      {-0.0, "-0 dB"},
      {1.5, "1.5 dB"},
  };
  for (const auto& [v, want] : gain) EXPECT_EQ(format_gain_db(v), want) << value_repr(v);
  // Pan rounds halves to even, so 12.5 gives 12 and 13.5 gives 14. A result of negative zero
  // prints without its sign, and 250 is not limited to 100.
  const std::pair<Json, const char*> pan[] = {{12.5, "12%"}, {13.5, "14%"}, {-0.4, "0%"}, {-0.5, "0%"},
                                              {-50, "-50%"}, {250, "250%"}, {"7.5", "8%"}};
  for (const auto& [v, want] : pan) EXPECT_EQ(format_pan_percent(v), want) << value_repr(v);
  EXPECT_THROW(format_pan_percent(NaN), ValueError);
  EXPECT_THROW(format_pan_percent(Inf), ValueError);
  const std::pair<Json, const char*> tune[] = {{-2.5, "-2"}, {3.49, "3"}, {7.5, "8"}, {-12, "-12"}, {"6.5", "6"}};
  for (const auto& [v, want] : tune) EXPECT_EQ(format_tune(v), want) << value_repr(v);
  EXPECT_THROW(format_tune(-Inf), ValueError);
  EXPECT_THROW(format_tune(Json::array()), ValueError);
}

TEST(TxSoundShapes, TemplateChoiceAndTexts) {
  // The sizes pin the templates byte for byte in length, so even a whitespace edit that adds or
  // removes a character must update these numbers.
  EXPECT_EQ(FULL_SOUNDSHAPE_TEMPLATE.size(), 1681u);
  EXPECT_EQ(MINIMAL_SOUNDSHAPE_TEMPLATE.size(), 662u);
  EXPECT_EQ(KORG_STRICT_SOUNDSHAPE_TEMPLATE.size(), 1675u);
  // The strict flag wins over the choice. Without it "minimal" must match in exact case, and even
  // the text "korg_strict" leads to full.
  const struct {
    bool strict;
    std::string_view choice;
    std::string_view key;
  } cases[] = {{true, "minimal", "korg_strict"}, {false, "minimal", "minimal"}, {false, "Minimal", "full"},
               {false, "korg_strict", "full"},   {false, "", "full"},           {false, "full", "full"}};
  for (const auto& c : cases) EXPECT_EQ(choose_soundshape_template(c.strict, c.choice).second, c.key) << c.choice;
  for (const auto tmpl : {FULL_SOUNDSHAPE_TEMPLATE, MINIMAL_SOUNDSHAPE_TEMPLATE, KORG_STRICT_SOUNDSHAPE_TEMPLATE}) {
    EXPECT_TRUE(tmpl.starts_with("  <tx:soundshape "));
    EXPECT_TRUE(tmpl.ends_with("</tx:soundshape>"));
    // No template line may end in a space.
    EXPECT_EQ(tmpl.find(" \n"), std::string_view::npos);
    for (const char* p : {"{id}", "{name}", "{volume}", "{pan}", "{attack}", "{decay1}", "{sustain}", "{release}"}) {
      const auto at = tmpl.find(p);
      // This has to stop the test: npos + 1 wraps to 0, so the next search would start over from
      // the beginning and tell nothing about duplicates.
      ASSERT_NE(at, std::string_view::npos) << p;
      EXPECT_EQ(tmpl.find(p, at + 1), std::string_view::npos) << p;
    }
  }
  // Only the minimal template has an empty modulation and a 500ms decay2 with -50% shapes.
  EXPECT_NE(MINIMAL_SOUNDSHAPE_TEMPLATE.find("<tx:modulation/>"), std::string_view::npos);
  EXPECT_EQ(MINIMAL_SOUNDSHAPE_TEMPLATE.find("tx:lfo1"), std::string_view::npos);
  EXPECT_NE(KORG_STRICT_SOUNDSHAPE_TEMPLATE.find("tx:attack-shape=\"0%\" tx:attack=\"{attack}\"/>"),
            std::string_view::npos);
  EXPECT_NE(FULL_SOUNDSHAPE_TEMPLATE.find("tx:decay2=\"0ms\""), std::string_view::npos);
}

// The rendered element, in a root that binds tx, with its attributes in order.
std::vector<std::string> soundshape_attribute_names(const std::string& rendered) {
  const std::string doc_text = "<r xmlns:tx=\"" + tx_namespace("program") + "\">\n" + rendered + "\n</r>";
  pugi::xml_document doc;
  const auto result = doc.load_string(doc_text.c_str());
  EXPECT_TRUE(result) << result.description();
  std::vector<std::string> names;
  // pugixml does not resolve namespaces; the prefix is simply part of the name, in lookups and in
  // the names returned.
  for (const auto& a : doc.child("r").child("tx:soundshape").attributes()) names.emplace_back(a.name());
  return names;
}

TEST(TxSoundShapes, RenderedTemplatesParseWithTheirAttributeOrder) {
  const std::vector<std::string> order = {
      "tx:unison-cyclic-spread", "tx:unison-spread", "tx:unison-depth", "tx:unison-pan",
      "tx:glide-mode",           "tx:pwm",           "tx:volume",       "tx:id",
      "tx:unison-start",         "tx:name",          "tx:unison",       "tx:pan"};
  TxSoundSettings raw;
  raw.sustain = 50.0;
  raw.pan = 12.0;
  // The same formatted texts go into the three templates, so differences can come from the
  // templates alone.
  const TxFormattedSettings f = resolve_group_settings(raw, "full").first;
  // The name contains a placeholder on purpose. Replacing placeholders one after another over the
  // growing text could put the id inside the name; the inserted value must stay literal.
  const std::string name = "Pads & {id} <\"x\">";
  for (const auto tmpl : {FULL_SOUNDSHAPE_TEMPLATE, MINIMAL_SOUNDSHAPE_TEMPLATE, KORG_STRICT_SOUNDSHAPE_TEMPLATE}) {
    const std::string text = render_soundshape(tmpl, "0f0e0d0c-0000-4000-8000-000000000001", name, f);
    EXPECT_EQ(soundshape_attribute_names(text), order);
    pugi::xml_document doc;
    const std::string doc_text = "<r xmlns:tx=\"" + tx_namespace("program") + "\">" + text + "</r>";
    ASSERT_TRUE(doc.load_string(doc_text.c_str()));
    const auto shape = doc.child("r").child("tx:soundshape");
    EXPECT_STREQ(shape.attribute("tx:name").value(), "Pads & {id} <\"x\">");
    EXPECT_STREQ(shape.attribute("tx:id").value(), "0f0e0d0c-0000-4000-8000-000000000001");
    EXPECT_STREQ(shape.attribute("tx:pan").value(), "12%");
    EXPECT_STREQ(shape.child("tx:aeg").attribute("tx:sustain").value(), "-6.0 dB");
    std::vector<std::string> aeg;
    for (const auto& a : shape.child("tx:aeg").attributes()) aeg.emplace_back(a.name());
    // The envelope attributes must keep this order in every template, just like those of the outer
    // element.
    EXPECT_EQ(aeg, (std::vector<std::string>{"tx:level2", "tx:level1", "tx:release-shape", "tx:release",
                                             "tx:decay2-shape", "tx:sustain", "tx:decay2", "tx:decay1-shape",
                                             "tx:decay1", "tx:attack-shape", "tx:attack"}));
    // Checks the raw text as well, because a parser also accepts a bare > in an attribute and the
    // parsed value would hide a missing escape.
    EXPECT_NE(text.find("tx:name=\"Pads &amp; {id} &lt;&quot;x&quot;&gt;\""), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::formats::tx16wx
