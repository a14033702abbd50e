// The four text documents of a TX16Wx drum-kit bundle: golden texts, the
// names and orders a parser sees, hostile kit names, and a bundle read back
// through the TX16Wx reader.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/txperf_documents.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"

namespace qm::formats::tx16wx {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// Makes one round-robin cell with neutral values. Entries of `extra` overwrite a default of the
// same name or are added, so a test spells out only the field it is about. `audibleId` starts as
// null, which makes the manifest fall back on the stem of the wave's file name.
Json cell(int rr, Json extra = Json::object()) {
  Json c = {{"rrIndex", rr}, {"pan", 0.0}, {"attenuationDb", 0.0}, {"audibleId", nullptr}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// The velocities are inclusive at both ends: layer(1, 63, ...) and layer(64, 127, ...) meet
// without a gap.
Json layer(int low, int high, Json cells) {
  return {{"lowVelocity", low}, {"highVelocity", high}, {"roundRobins", std::move(cells)}};
}

// Makes one key record with the same twelve fields, in the same order, that
// build_txperf_drum_model writes, so the serializers can be tested without the model builder.
// `note` is a Json rather than an int because some tests pass a text such as "46", which the
// documents must not treat as a playable note.
Json key(Json note, const std::string& name, const std::string& family, Json layers, Json extra = Json::object()) {
  Json k = {{"midiNote", std::move(note)},
            {"name", name},
            {"iconId", nullptr},
            {"drumFamily", family},
            {"familyDefaulted", false},
            {"chokeGroup", 0},
            {"pan", 0.0},
            {"transpose", 0},
            {"tune", 0},
            {"attenuationDb", 0.0},
            {"envelope", nullptr},
            {"velocityLayers", std::move(layers)}};
  // Runs after the defaults are in place, so {"chokeGroup", 2} replaces the 0 set above.
  for (const auto& [kk, v] : extra.items()) k[kk] = v;
  return k;
}

// Reduces a region's path to its file name, because the scratch directory in front of it differs
// from run to run. A path that is not a string gives "?", so the comparison fails with a readable
// difference instead of a JSON type exception.
std::string last_file(const Json& region) {
  const Json& path = region["absolute_path"];
  return path.is_string() ? fs::path(path.get<std::string>()).filename().string() : std::string("?");
}

// Ends in a newline because the root element starts on the next line. The golden XML texts of all
// three kinds of document are built on it.
const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";

// The attributes that open each root element. The kind appears twice, once in the namespace
// address and once at the end of the schema location, so root_of("program") differs from
// root_of("wavematrix") in just those two places. The texts are compared byte for byte, so the
// attribute order here is part of the expectation.
std::string root_of(const std::string& kind) {
  return "xmlns:tx=\"http://www.tx16wx.com/3.0/" + kind +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"http://www.tx16wx.com/3.0/ " +
         kind + "\" tx:created-by=\"30700\"";
}

// Note 36 is listed before note 35 on purpose. Names are handed out by ascending note and not by
// list position, so 35 gets the plain "B_Kick" and 36 has to take the suffixed form.
TEST(TxperfDocuments, MatrixNames) {
  const Json model = {{"keys", Json::array({key(36, "Kick", "B", Json::array()), key(35, "Kick", "B", Json::array()),
                                            key(38, "", "S", Json::array()), key(40, "H_HiHat", "H", Json::array()),
                                            key(41, "B_S_Tom", "T", Json::array()),
                                            key(42, "b_kick", "B", Json::array()), key(43, "B_", "B", Json::array()),
                                            key(44, "???", "S", Json::array()), key(45, "Kick", "B", Json::array()),
                                            key("46", "X", "B", Json::array()), key(47, "kick", "B", Json::array())})}};
  // A family prefix already in the name is not doubled ("H_HiHat"), and several in a row are
  // removed before the key's own is added ("B_S_Tom" in family T gives "T_Tom"). Only capital
  // letters count as a prefix, so "b_kick" keeps its "b_". An empty name becomes "Note 38", and
  // one with no usable character becomes "Unnamed". The key with the text note "46" gets no entry.
  // Names are compared with case, so "B_kick" needs no suffix beside "B_Kick".
  EXPECT_EQ(matrix_names(model), (MatrixNames{{35, "B_Kick"},
                                              {36, "B_Kick_N36"},
                                              {38, "S_Note 38"},
                                              {40, "H_HiHat"},
                                              {41, "T_Tom"},
                                              {42, "B_b_kick"},
                                              {43, "B_B"},
                                              {44, "S_Unnamed"},
                                              {45, "B_Kick_N45"},
                                              {47, "B_kick"}}));
  // A suffixed name already taken gets a further "_2".
  const Json clash = {
      {"keys", Json::array({key(36, "Kick", "B", Json::array()), key(37, "Kick_N38", "B", Json::array()),
                            key(38, "Kick", "B", Json::array())})}};
  // Note 36 takes "B_Kick" and note 37 takes "B_Kick_N38" as its own name. Note 38 then finds both
  // its plain name and its "_N38" form in use, which leaves "B_Kick_N38_2". The names become file
  // names in the bundle, so two keys must not end up with the same one.
  EXPECT_EQ(matrix_names(clash), (MatrixNames{{36, "B_Kick"}, {37, "B_Kick_N38"}, {38, "B_Kick_N38_2"}}));
  // A model without "keys" counts as a kit without keys and is not an error.
  EXPECT_TRUE(matrix_names(Json::object()).empty());
  try {
    // The family has to be a capital letter by the time it gets here. The model builder takes care
    // of that: it trims and raises " b " to "B" when it reads the project state.
    matrix_names({{"keys", Json::array({key(36, "Kick", "b", Json::array())})}});
    ADD_FAILURE();
  } catch (const ValueError& error) {
    // The message quotes the letter as it was given, so the user can find the entry to correct.
    EXPECT_EQ(std::string(error.what()), "Unknown drum family: 'b'");
  }
}

// Both functions share one way of printing numbers and differ only in the unit, so each case
// checks the pair. Null and false print as 0, and a numeric text is read as its number. Numbers
// carry at most six significant digits, as with printf's %g: -6.020599913 becomes -6.0206 and
// 1500000 becomes 1.5e+06.
TEST(TxperfDocuments, LevelAndPercentTexts) {
  struct Case {
    Json value;
    std::string db, pct;
  };
  // Values next to zero are the delicate ones. Negative zero must not print as "-0", and 5e-10 is
  // rounding noise that prints as 0, while 0.00001 is still a value of its own and prints as
  // 1e-05.
  const std::vector<Case> cases = {
      {nullptr, "0 dB", "0%"},
      {0, "0 dB", "0%"},
      {-0.0, "0 dB", "0%"},
      {5e-10, "0 dB", "0%"},
      {false, "0 dB", "0%"},
      {-3, "-3 dB", "-3%"},
      {1.5, "1.5 dB", "1.5%"},
      {"-25.5", "-25.5 dB", "-25.5%"},
      {-6.020599913, "-6.0206 dB", "-6.0206%"},
      {100, "100 dB", "100%"},
      {0.00001, "1e-05 dB", "1e-05%"},
      {1.5e6, "1.5e+06 dB", "1.5e+06%"},
  };
  for (const auto& c : cases) {
    // The dumped value in the failure message tells which row of the table failed.
    EXPECT_EQ(db(c.value), c.db) << c.value.dump();
    EXPECT_EQ(pct(c.value), c.pct) << c.value.dump();
  }
  // A text that is no number is refused rather than printed as 0, which would hide a damaged
  // setting.
  EXPECT_THROW(db(Json("loud")), ValueError);
}

// Two velocity layers with two round robins each is the smallest kit that shows both axes. The pan
// and the attenuation sit on different cells, so a swap of rows and columns would show in the
// text.
TEST(TxperfDocuments, WaveMatrixGolden) {
  const Json k =
      key(36, "Kick", "B",
          Json::array({layer(1, 63, Json::array({cell(1), cell(2)})),
                       layer(64, 127, Json::array({cell(1, {{"pan", -100}}), cell(2, {{"attenuationDb", -0.5}})}))}));
  // Paths are looked up by {layer index, cell index}, both from 0. The last path holds the
  // characters that matter in XML: &, <, > and the double quote are escaped, while the apostrophe
  // stays as it is because attribute values stand in double quotes.
  const CellPaths paths = {{{0, 0}, "p1"}, {{0, 1}, "p2"}, {{1, 0}, "p3"}, {{1, 1}, "a&b'<\"c\">"}};
  // Wave ids count up row by row, and each cell refers to its wave by that id. The row values 0
  // and 63 are one below the layers' low velocities 1 and 64. Two cells share the range 0 to 127
  // with one boundary between them, at 128 / 2 - 1 = 63, which is the single column value.
  const std::string want = DECL + "<tx:wavematrix " + root_of("wavematrix") + " tx:name=\"B_Kick\">\n" +
                           "   <tx:wave tx:id=\"0\" tx:path=\"p1\"/>\n"
                           "   <tx:wave tx:id=\"1\" tx:path=\"p2\"/>\n"
                           "   <tx:wave tx:id=\"2\" tx:path=\"p3\"/>\n"
                           "   <tx:wave tx:id=\"3\" tx:path=\"a&amp;b'&lt;&quot;c&quot;&gt;\"/>\n"
                           "   <tx:xaxis tx:source=\"--\">\n"
                           "      <tx:curve tx:shape=\"Linear\" tx:smooth=\"true\"/>\n"
                           "   </tx:xaxis>\n"
                           "   <tx:yaxis tx:source=\"Vel\">\n"
                           "      <tx:curve tx:shape=\"Linear\" tx:smooth=\"true\"/>\n"
                           "   </tx:yaxis>\n"
                           "   <tx:column tx:value=\"63\"/>\n"
                           "   <tx:row tx:value=\"0\">\n"
                           "      <tx:cell tx:pan=\"0%\" tx:attenuation=\"0 dB\" tx:mode=\"DFD\" tx:wave=\"0\"/>\n"
                           "      <tx:cell tx:pan=\"0%\" tx:attenuation=\"0 dB\" tx:mode=\"DFD\" tx:wave=\"1\"/>\n"
                           "   </tx:row>\n"
                           "   <tx:row tx:value=\"63\">\n"
                           "      <tx:cell tx:pan=\"-100%\" tx:attenuation=\"0 dB\" tx:mode=\"DFD\" tx:wave=\"2\"/>\n"
                           "      <tx:cell tx:pan=\"0%\" tx:attenuation=\"-0.5 dB\" tx:mode=\"DFD\" tx:wave=\"3\"/>\n"
                           "   </tx:row>\n"
                           "</tx:wavematrix>\n";
  EXPECT_EQ(serialize_txmatrix(k, "B_Kick", paths), want);
}

// Checks how the matrix grows and shrinks with its layers: rows of different length, no layers at
// all, layers without cells, and a cell without a path.
TEST(TxperfDocuments, WaveMatrixShapes) {
  // Returns the matching lines without their indentation, so these checks do not depend on the
  // layout that the golden text already fixes.
  const auto lines_with = [](const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    for (const auto& line : splitlines(text))
      if (line.find(what) != std::string::npos) out.push_back(strip(line));
    return out;
  };
  // Holds twelve paths, one for each place of a three by four grid, although the kit below has
  // only ten cells. The two spare ones, {2, 2} and {2, 3}, must not turn into waves.
  CellPaths ten;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) ten[{i, j}] = "w";
  // The last layer has two cells where the others have four. The columns must follow the longest
  // layer, and the short row must not be filled up with empty cells.
  const Json wide = key(36, "K", "B",
                        Json::array({layer(1, 40, Json::array({cell(1), cell(2), cell(3), cell(4)})),
                                     layer(41, 80, Json::array({cell(1), cell(2), cell(3), cell(4)})),
                                     layer(81, 127, Json::array({cell(1), cell(2)}))}));
  const std::string text = serialize_txmatrix(wide, "B_K", ten);
  // Four cells in the longest layer need three boundaries, at 128 * k / 4 - 1 for k = 1, 2, 3,
  // which gives 31, 63 and 95.
  EXPECT_EQ(lines_with(text, "tx:column"),
            (std::vector<std::string>{"<tx:column tx:value=\"31\"/>", "<tx:column tx:value=\"63\"/>",
                                      "<tx:column tx:value=\"95\"/>"}));
  // The space after "wave" keeps the root element "<tx:wavematrix" out of the count.
  EXPECT_EQ(lines_with(text, "<tx:wave ").size(), 10u);
  // Ids run on without a gap across layers of different length: 4 + 4 + 2 cells end at id 9.
  EXPECT_EQ(lines_with(text, "<tx:wave ").back(), "<tx:wave tx:id=\"9\" tx:path=\"w\"/>");
  EXPECT_EQ(lines_with(text, "<tx:cell ").size(), 10u);

  const std::string bare = serialize_txmatrix(key(36, "K", "B", Json::array()), "B_K", {});
  // Declaration, opening root, three lines for each of the two axes and the closing root: 1 + 1 +
  // 3 + 3 + 1 = 9.
  EXPECT_EQ(scratch::line_count(bare), 9u);
  EXPECT_TRUE(lines_with(bare, "tx:column").empty());
  const std::string hollow = serialize_txmatrix(
      key(36, "K", "B", Json::array({layer(1, 63, Json::array()), layer(64, 127, Json::array())})), "B_K", {});
  EXPECT_TRUE(lines_with(hollow, "tx:column").empty());
  EXPECT_TRUE(lines_with(hollow, "<tx:wave ").empty());
  // Each of the two empty layers still writes an opening and a closing row line. The search text
  // "tx:row" matches both of them, hence 4.
  EXPECT_EQ(lines_with(hollow, "tx:row").size(), 4u);
  // Line ends are a bare "\n", so the bytes of the document are the same on each platform.
  EXPECT_EQ(hollow.find('\r'), std::string::npos);
  // A cell without an entry in the path map has to stop the export, because its wave element would
  // have no file to point to.
  EXPECT_THROW(serialize_txmatrix(key(36, "K", "B", Json::array({layer(1, 127, Json::array({cell(1)}))})), "B_K", {}),
               KeyError);
}

// Times come in as seconds and leave as milliseconds, and sustain comes in as a percentage and
// leaves as decibels. Each conversion has limits at its ends, which the cases below reach one by
// one.
TEST(TxperfDocuments, DrumEnvelopes) {
  // Null means that the key has no envelope of its own and gets the constant one. An empty record
  // is something else: it is an envelope in which each value takes its default.
  EXPECT_EQ(drum_aeg(nullptr), std::string(CONSTANT_AEG));
  // An attack of 45 s is cut to 30000ms and a release of 1 ms is raised to 5ms. A sustain of 50 %
  // is 20 * log10(0.5) = -6.02, printed with one decimal as "-6.0 dB", and the same text goes into
  // level2.
  EXPECT_EQ(drum_aeg(Json{{"attack", 45.0}, {"decay", 0.2}, {"sustain", 50.0}, {"release", 0.001}}),
            "      <tx:aeg tx:level2=\"-6.0 dB\" tx:level1=\"0 dB\" tx:release-shape=\"-50%\" tx:release=\"5ms\" "
            "tx:decay2-shape=\"-50%\" tx:sustain=\"-6.0 dB\" tx:decay2=\"30000ms\" tx:decay1-shape=\"-50%\" "
            "tx:decay1=\"200ms\" tx:attack-shape=\"-50%\" tx:attack=\"30000ms\"/>");
  // The defaults are attack 0, decay 0, full sustain (0 dB) and a release of 45ms.
  EXPECT_EQ(drum_aeg(Json::object()),
            "      <tx:aeg tx:level2=\"0 dB\" tx:level1=\"0 dB\" tx:release-shape=\"-50%\" tx:release=\"45ms\" "
            "tx:decay2-shape=\"-50%\" tx:sustain=\"0 dB\" tx:decay2=\"30000ms\" tx:decay1-shape=\"-50%\" "
            "tx:decay1=\"0ms\" tx:attack-shape=\"-50%\" tx:attack=\"0ms\"/>");
  // A NaN attack reads as 0 and a null release as its default of 0.045 s. A sustain of 0 is a real
  // value and must not be mistaken for a missing one, which would turn a decaying drum into a held
  // one.
  const PlaybackEnvelope low = playback_envelope(Json{{"attack", NAN}, {"sustain", 0.0}, {"release", nullptr}});
  EXPECT_EQ(low.attack, 0.0);
  EXPECT_EQ(low.sustain, 0.0);
  EXPECT_EQ(low.release, 0.045);
  // Sustain is limited to 100 %, so the written level cannot rise above 0 dB.
  EXPECT_EQ(playback_envelope(Json{{"sustain", 250.0}}).sustain, 100.0);
  // The logarithm of 0 has no finite value, so silence is written as the floor of -96 dB.
  EXPECT_NE(drum_aeg(Json{{"sustain", 0.0}}).find("tx:level2=\"-96 dB\""), std::string::npos);
}

// A kit without keys still gives a complete program with the bounds and the default sound shape,
// but with no matrices and no groups. CONSTANT_AEG is put in by name, so this golden text follows
// the constant if it changes.
TEST(TxperfDocuments, ProgramWithoutKeys) {
  const std::string want =
      DECL + "<tx:program " + root_of("program") + " tx:quality=\"Default\" tx:name=\"Drum Kit\">\n" +
      "   <tx:bounds tx:high-vel=\"127\" tx:high-key=\"G9\" tx:low-vel=\"0\" tx:low-key=\"C-1\"/>\n"
      "   <tx:soundshape tx:unison-cyclic-spread=\"false\" tx:unison-spread=\"0Ct\" tx:unison-depth=\"100%\" "
      "tx:unison-pan=\"100%\" tx:glide-mode=\"Held\" tx:pwm=\"0%\" tx:volume=\"0 dB\" "
      "tx:id=\"5a1b0c00-0000-4000-8000-000000000001\" tx:unison-start=\"0ms\" tx:name=\"New Sound\" tx:unison=\"1\" "
      "tx:pan=\"0%\">\n" +
      std::string(CONSTANT_AEG) + "\n" +
      "      <tx:send tx:level=\"0 dB\"/>\n"
      "      <tx:send tx:level=\"0 dB\"/>\n"
      "      <tx:send tx:level=\"0 dB\"/>\n"
      "      <tx:modulation/>\n"
      "   </tx:soundshape>\n"
      "</tx:program>\n";
  EXPECT_EQ(serialize_txprog(Json::object(), {}), want);
  // An empty kit name and an empty key list must give the same bytes as a record that has neither.
  EXPECT_EQ(serialize_txprog(Json{{"kitName", ""}, {"keys", Json::array()}}, {}), want);
}

// Keys fall into one group when family, choke group and envelope agree. The keys are listed out of
// order, and one of them has a text note, to show that matrices, groups and regions all follow the
// ascending note numbers.
TEST(TxperfDocuments, ProgramGroupsShapesAndRegions) {
  const Json env = {{"attack", 0.01}, {"decay", 0.2}, {"sustain", 50.0}, {"release", 0.3}};
  Json keys = Json::array({
      key(38, "Snare", "S", Json::array(), {{"pan", -25.5}, {"attenuationDb", -6}, {"transpose", -12}, {"tune", 7}}),
      key(36, "Kick", "B", Json::array()),
      key(35, "Kick 2", "B", Json::array()),
      key(40, "Snare 2", "S", Json::array(), {{"chokeGroup", 2}, {"envelope", env}}),
      key("41", "Ignored", "S", Json::array()),
  });
  // The ten toms get the choke groups 0 to 8 and then 0 again. Notes 50 and 59 therefore share a
  // group although eight others lie between them, and there are more groups than colors.
  for (int n = 0; n < 10; ++n) keys.push_back(key(50 + n, "Tom", "T", Json::array(), {{"chokeGroup", n % 9}}));
  // Has the same envelope as note 40 in another family, so the two must share one sound shape but
  // not one group.
  keys.push_back(key(127, "FX", "X", Json::array(), {{"envelope", env}}));
  keys.push_back(key(0, "Low", "Q", Json::array()));
  const Json model = {{"kitName", "A/B & \"Kit\""}, {"keys", keys}};
  // The names are made separately from the model, with other key names and, for note 0, another
  // family. This shows that the program takes matrix names from the map it is given and does not
  // work them out again.
  const MatrixNames names = matrix_names(
      Json{{"keys", Json::array({key(35, "a", "B", {}), key(36, "b", "B", {}), key(38, "c", "S", {}),
                                 key(40, "d&e", "S", {}), key(127, "f", "X", {}), key(0, "g", "B", {})})}});
  MatrixNames all = names;
  for (int n = 0; n < 10; ++n) all[50 + n] = "T_Tom" + std::to_string(n);
  const std::string text = serialize_txprog(model, all);

  pugi::xml_document doc;
  // Parsing must succeed before anything is looked up, since pugixml answers lookups in an empty
  // document with empty nodes and the later failures would say little. The whole text is printed
  // on failure.
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const pugi::xml_node root = doc.child("tx:program");
  // The parser undoes the escaping, so the name must come back exactly as it went in.
  EXPECT_STREQ(root.attribute("tx:name").value(), "A/B & \"Kit\"");
  std::vector<std::string> matrices;
  for (const auto& m : root.children("tx:wavematrix"))
    matrices.push_back(std::string(m.attribute("tx:path").value()) + "#" + m.attribute("tx:id").value());
  // Six single notes and ten toms make 16. The key with the text note "41" has no matrix.
  EXPECT_EQ(matrices.size(), 16u);
  // Ids count from 0 in note order: the notes 0, 35, 36, 38 and 40 get the ids 0 to 4. Regions
  // refer to their matrix by this number.
  EXPECT_EQ(matrices[0], "Matrices/B_g.txmatrix#0");
  EXPECT_EQ(matrices[4], "Matrices/S_d&e.txmatrix#4");
  // One shape is the default and the other belongs to the envelope that notes 40 and 127 have in
  // common.
  EXPECT_EQ(std::distance(root.children("tx:soundshape").begin(), root.children("tx:soundshape").end()), 2);
  EXPECT_STREQ(root.find_child_by_attribute("tx:soundshape", "tx:name", "New Sound 2").attribute("tx:id").value(),
               "5a1b0c00-0000-4000-8000-000000000002");
  // Packs each group into one line of name, choke group, color, shape and low keys, so that one
  // comparison covers the order as well as the contents.
  std::vector<std::string> groups;
  for (const auto& g : root.children("tx:group")) {
    std::string regions;
    for (const auto& r : g.children("tx:region"))
      regions += std::string(" ") + r.child("tx:bounds").attribute("tx:low-key").value();
    // A shape id has 36 characters, so substr(33) leaves the last three digits, which are the part
    // that tells the two shapes apart.
    groups.push_back(std::string(g.attribute("tx:name").value()) + "/" + g.attribute("tx:choke-group").value() + "/" +
                     g.attribute("tx:color").value() + "/" +
                     std::string(g.attribute("tx:soundshape").value()).substr(33) + regions);
  }
  // Order of first appearance by note: Q(0) B(35, 36) S(38) S+choke 2+envelope(40) T(50..) X(127).
  EXPECT_EQ(groups, (std::vector<std::string>{
                        "Q_Drums/0/aliceblue/001 C-1", "B_Kick/0/antiquewhite/001 B1 C2", "S_Snare/0/aqua/001 D2",
                        "S_Snare/2/aquamarine/002 E2", "T_Toms/0/azure/001 D3 B3", "T_Toms/1/beige/001 D#3",
                        "T_Toms/2/bisque/001 E3", "T_Toms/3/blanchedalmond/001 F3", "T_Toms/4/blueviolet/001 F#3",
                        "T_Toms/5/burlywood/001 G3", "T_Toms/6/aliceblue/001 G#3", "T_Toms/7/antiquewhite/001 A3",
                        "T_Toms/8/aqua/001 A#3", "X_SFX/0/aquamarine/002 G9"}));
  // Region attributes in order, tx:shift only when non-zero.
  EXPECT_NE(text.find(
                "      <tx:region tx:fine=\"7\" tx:shift=\"-12\" tx:root=\"\" tx:matrix=\"3\" tx:pan=\"-25.5%\" "
                "tx:attenuation=\"-6 dB\" tx:mode=\"--\">\n"
                "         <tx:bounds tx:high-vel=\"127\" tx:high-key=\"D2\" tx:low-vel=\"0\" tx:low-key=\"D2\"/>\n"
                "      </tx:region>\n"),
            std::string::npos)
      << text;
  // The shift of 0 for note 35 leaves no tx:shift between tx:fine and tx:root.
  EXPECT_NE(text.find("<tx:region tx:fine=\"0\" tx:root=\"\" tx:matrix=\"1\" tx:pan=\"0%\" tx:attenuation=\"0 dB\""),
            std::string::npos);
  // The choke group is written on the group and not on its regions, so keys with different choke
  // groups cannot share a group.
  EXPECT_NE(text.find("tx:playmode=\"Oneshot\" tx:fine=\"0\" tx:coarse=\"0\" tx:choke-group=\"2\" tx:pan=\"0%\" "
                      "tx:volume=\"0 dB\" tx:name=\"S_Snare\">"),
            std::string::npos);

  // With false as the last argument the matrix paths lose their "Matrices/" folder, for a layout
  // where the matrices lie beside the program.
  const std::string flat = serialize_txprog(model, all, false);
  EXPECT_NE(flat.find("tx:path=\"B_g.txmatrix\""), std::string::npos);
  MatrixNames missing = all;
  missing.erase(36);
  // A key whose note has no matrix name stops the export instead of leaving a region that points
  // nowhere.
  EXPECT_THROW(serialize_txprog(model, missing), KeyError);
}

// The performance is a single slot that names the program file. Its text depends on the kit name
// and on the program file name, not on the keys.
TEST(TxperfDocuments, PerformanceGolden) {
  const std::string want = DECL + "<tx:performance " + root_of("performance") + " tx:name=\"Rock &amp; Roll\">\n" +
                           "   <tx:slot tx:channel=\"1\" tx:program=\"Rock &amp; Roll.txprog\" tx:color=\"blue\" "
                           "tx:output=\"Out 1\" tx:name=\"Ch01\">\n"
                           "      <tx:volume tx:value=\"0 dB\"/>\n"
                           "      <tx:pan tx:value=\"0%\"/>\n"
                           "      <tx:transpose tx:value=\"0\"/>\n"
                           "      <tx:detune tx:value=\"0\"/>\n"
                           "      <tx:send>\n"
                           "         <tx:level tx:value=\"0 dB\"/>\n"
                           "      </tx:send>\n"
                           "      <tx:send>\n"
                           "         <tx:level tx:value=\"0 dB\"/>\n"
                           "      </tx:send>\n"
                           "      <tx:send>\n"
                           "         <tx:level tx:value=\"0 dB\"/>\n"
                           "      </tx:send>\n"
                           "   </tx:slot>\n"
                           "</tx:performance>\n";
  const Json model = {{"kitName", "Rock & Roll"}, {"keys", Json::array({key(36, "Kick", "B", {})})}};
  EXPECT_EQ(serialize_txperf(model, "Rock & Roll.txprog"), want);
  EXPECT_EQ(scratch::line_count(want), 18u);
  // Leaving the keys out changes nothing in the text.
  EXPECT_EQ(serialize_txperf(Json{{"kitName", "Rock & Roll"}}, "Rock & Roll.txprog"), want);
  // Without a kit name the title falls back on "Drum Kit", the same default as in the program.
  EXPECT_NE(serialize_txperf(Json::object(), "x.txprog").find("tx:name=\"Drum Kit\">"), std::string::npos);
}

// Puts one awkward name everywhere a user's text can reach: kit name, key name, sample path and
// program file name. Besides the characters that need escaping it holds the control character
// U+0001, which XML 1.0 does not allow even as a character reference, so it has to be dropped.
TEST(TxperfDocuments, HostileKitNamesStayWellFormed) {
  const std::string name = std::string("A & \"B\" ") + '\x01' + " <C>";
  const Json model = {{"kitName", name},
                      {"keys",
                       Json::array({key(36, name, "B", Json::array({layer(1, 127, Json::array({cell(1)}))}))})}};
  const MatrixNames names = matrix_names(model);
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"tx:wavematrix", serialize_txmatrix(model["keys"][0], names.at(36), {{{0, 0}, "../Samples/" + name + ".wav"}})},
      {"tx:program", serialize_txprog(model, names)},
      {"tx:performance", serialize_txperf(model, name + ".txprog")},
  };
  for (const auto& [root, text] : documents) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    ASSERT_TRUE(parsed) << parsed.description() << "\n" << text;
    EXPECT_STREQ(doc.document_element().name(), root.c_str());
    // The matrix carries the name that matrix_names made from the key, so only the other two
    // documents are compared with the kit name.
    if (root != "tx:wavematrix") {
      // The two spaces before "<C>" are the ones that stood on either side of the dropped control
      // character.
      EXPECT_STREQ(doc.document_element().attribute("tx:name").value(), "A & \"B\"  <C>");
    }
  }
}

// The manifest is a text table with one row for each cell, in which each column is as wide as its
// longest entry. Layers count from 1, while the matrix column counts from 0. The matrix row is the
// row value of the matrix document, so the layer from velocity 64 shows 63.
TEST(TxperfDocuments, ManifestGolden) {
  const Json model = {{"kitName", "Rock Kit"},
                      {"keys",
                       Json::array({key(36, "Kick", "B", Json::array({layer(1, 127, Json::array({cell(1), cell(2)}))})),
                                    key(38, "Snare", "S",
                                        Json::array({layer(1, 63, Json::array({cell(1)})),
                                                     layer(64, 127, Json::array({cell(1)}))}))})}};
  // The outer key is the note and the inner one {layer index, cell index}. Only the file name of
  // each path reaches the table, and its stem fills the last column because these cells have no
  // audibleId.
  const WavePathsByNote paths = {
      {36, {{{0, 0}, "../Samples/BD_Kick_V127_RR1.wav"}, {{0, 1}, "../Samples/BD_Kick_V127_RR2.wav"}}},
      {38, {{{0, 0}, "../Samples/SD_Snare_V63_RR1.wav"}, {{1, 0}, "../Samples/SD_Snare_V127_RR1.wav"}}}};
  // The second argument is empty in each manifest call of these tests, and the table is complete
  // without it.
  const std::string text = serialize_manifest(model, {}, paths);
  const std::string header =
      "MIDI Note  Layer Index  Velocity Low  Velocity High  RR Index  Matrix Row  Matrix Column  WAV Filename           "
      "Expected Audible Identifier";
  const std::string want =
      "TXPERF Drum Kit Manifest \u2014 Rock Kit\n\nDrum keys : 2\nCells     : 4\n\n"
      "Y axis = Velocity (matrix rows), X axis = Round Robin (matrix columns).\n"
      "Matrix names carry the drum family prefix (B/S/H/T/C/L/E/X).\n\n" +
      header + "\n" +
      "---------  -----------  ------------  -------------  --------  ----------  -------------  ---------------------  "
      "---------------------------\n"
      "36 (C2)    1            1             127            1         0           0              BD_Kick_V127_RR1.wav   "
      "BD_Kick_V127_RR1\n"
      "36 (C2)    1            1             127            2         0           1              BD_Kick_V127_RR2.wav   "
      "BD_Kick_V127_RR2\n"
      "38 (D2)    1            1             63             1         0           0              SD_Snare_V63_RR1.wav   "
      "SD_Snare_V63_RR1\n"
      "38 (D2)    2            64            127            1         63          0              SD_Snare_V127_RR1.wav  "
      "SD_Snare_V127_RR1\n";
  EXPECT_EQ(text, want);
  // Counts characters and not bytes: the dash in the title takes three bytes in UTF-8, so
  // text.size() would be larger.
  EXPECT_EQ(utf8_decode(text).size(), 1003u);
  // The nine columns are 9 + 11 + 12 + 13 + 8 + 10 + 13 + 21 + 27 = 124 wide, and eight gaps of
  // two spaces make 140.
  EXPECT_EQ(header.size(), 140u);
}

TEST(TxperfDocuments, ManifestEdges) {
  const std::string empty = serialize_manifest(Json::object(), {}, {});
  const std::vector<std::string> lines = splitlines(empty);
  // Title, two counts, two lines of explanation, three blank lines, the header and its rule. The
  // header is written even when no row follows.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "TXPERF Drum Kit Manifest \u2014 Drum Kit");
  EXPECT_EQ(lines[2], "Drum keys : 0");
  EXPECT_EQ(lines[3], "Cells     : 0");
  // With no rows the file name column shrinks from 21 to the 12 characters of its own title, so
  // 140 becomes 131.
  EXPECT_EQ(lines[8].size(), 131u);
  EXPECT_EQ(lines[9].size(), 131u);
  EXPECT_EQ(empty.back(), '\n');

  // The first key has a text note and the second has two cells. The path map below covers only the
  // second of those cells.
  const Json model = {
      {"keys",
       Json::array(
           {key("40", "Text", "B", Json::array({layer(1, 127, Json::array({cell(1)}))})),
            key(36, "Kick", "B",
                Json::array({layer(
                    1, 127, Json::array({cell(1), cell(2, {{"audibleId", "A very long audible identifier"}})}))}))})}};
  const std::vector<std::string> rows =
      splitlines(serialize_manifest(model, {}, {{36, {{{0, 1}, "../Samples/K.wav"}}}}));
  // The key with the text note is still counted as a drum key, but its cell is neither counted nor
  // listed, so the two cells belong to note 36.
  EXPECT_EQ(rows[2], "Drum keys : 2");
  EXPECT_EQ(rows[3], "Cells     : 2");
  // A cell without a path does not throw here, unlike in the matrix. Its file name and identifier
  // stay blank, and the spaces at the end of the row are trimmed.
  EXPECT_EQ(rows[10], "36 (C2)    1            1             127            1         0           0");
  // An audibleId set on the cell wins over the stem "K" of its file.
  EXPECT_EQ(rows[11], "36 (C2)    1            1             127            2         0           1              "
                      "K.wav         A very long audible identifier");
  // The identifier has 30 characters and the title of its column 27. The header must still end
  // with the title, without padding after it.
  EXPECT_EQ(rows[8].substr(rows[8].size() - 27), "Expected Audible Identifier");
  // The layer has no lowVelocity, and the manifest refuses it rather than printing a made-up
  // range.
  EXPECT_THROW(
      serialize_manifest(
          {{"keys",
            Json::array(
                {key(36, "K", "B", Json::array({{{"highVelocity", 127}, {"roundRobins", Json::array({cell(1)})}}}))})}},
          {}, {}),
      KeyError);
}

// Takes the whole path from project state to bundle and back: build the model, name the matrices,
// plan the sample files, write waves and documents, then read the performance. It catches
// documents that are each well formed but do not fit together.
TEST(TxperfDocuments, BundleReadsBackThroughTheReader) {
  ScratchDir dir("txperf-docs");
  const fs::path bundle = dir / "Kit";
  fs::create_directories(bundle / "Samples");
  fs::create_directories(bundle / "Matrices");
  // The kick has two velocity layers with two round robins and no envelope. The snare gives no
  // velocities but has an envelope and a choke group, so each of the two checks what the other
  // leaves out.
  const Json state = {
      {"kitName", "Read Kit"},
      {"keyIcons", {{"36", "kick"}, {"38", "snare"}}},
      {"layers",
       Json::array(
           {{{"name", "Kick"},
             {"regions",
              Json::array({{{"lokey", 36}, {"lovel", 1}, {"hivel", 63}, {"rr", 1}, {"sample", "/src/k1.wav"}},
                           {{"lokey", 36}, {"lovel", 1}, {"hivel", 63}, {"rr", 2}, {"sample", "/src/k2.wav"}},
                           {{"lokey", 36}, {"lovel", 64}, {"hivel", 127}, {"rr", 1}, {"sample", "/src/k3.wav"}},
                           {{"lokey", 36}, {"lovel", 64}, {"hivel", 127}, {"rr", 2}, {"sample", "/src/k4.wav"}}})}},
            {{"name", "Snare"},
             {"chokeGroup", 1},
             {"regions", Json::array({{{"lokey", 38},
                                       {"sample", "/src/s1.wav"},
                                       {"ampeg_attack", 0.01},
                                       {"ampeg_decay", 0.25},
                                       {"ampeg_sustain", 50},
                                       {"ampeg_release", 0.3}}})}}})}};
  const Json model = build_txperf_drum_model(state);
  const MatrixNames names = matrix_names(model);
  // The plan needs the matrix names first. It returns the files to create and, for each note, the
  // wave paths the matrices have to mention.
  const SamplePlanResult plan = plan_sample_files(model, names);
  // The sources under /src do not exist, so a generated tone is put at each planned target. The
  // reader then finds a real wave file behind each path.
  for (const auto& [k, target] : plan.sample_plan) scratch::make_tone(bundle / target, 500, "-b 16 -c 1");
  // keys_by_note hands out pointers to the keys, so `model` has to stay alive and unchanged during
  // the loop.
  for (const Json* k : keys_by_note(model)) {
    const std::int64_t note = (*k)["midiNote"].get<std::int64_t>();
    // The file has to be called exactly what serialize_txprog writes as the matrix path:
    // "Matrices/", the matrix name and ".txmatrix".
    scratch::spit(bundle / "Matrices" / (names.at(note) + ".txmatrix"),
                  serialize_txmatrix(*k, names.at(note), plan.wave_paths_by_note.at(note)));
  }
  scratch::spit(bundle / "Read Kit.txprog", serialize_txprog(model, names));
  // The program name given here must match the file written just before, since the slot is the
  // link from the performance to the program.
  scratch::spit(bundle / "Read Kit.txperf", serialize_txperf(model, "Read Kit.txprog"));

  // Only the performance path is passed in, so the program, the matrices and the waves are found
  // through the references written above.
  const std::optional<Json> read = read_txperf((bundle / "Read Kit.txperf").string());
  ASSERT_TRUE(read);
  const Json& res = *read;
  EXPECT_EQ(res["mode"], "drums") << res.dump(1);
  const Json& regions = res["regions"];
  // Has to stop the test on a mismatch, because the checks below index regions up to 4.
  ASSERT_EQ(regions.size(), 5u) << res.dump(1);
  std::vector<std::string> seen;
  for (const Json& r : regions) {
    seen.push_back(value_text(r["pitch_keycenter"]) + ":" + value_text(r["lovel"]) + "-" + value_text(r["hivel"]) +
                   ":RR" + value_text(r["roundRobinIndex"]) + ":" + last_file(r));
  }
  // The velocity ranges have to survive the way through row values: 63 in the matrix comes back as
  // a layer from 64. The snare without velocities comes back as 1-127.
  EXPECT_EQ(seen, (std::vector<std::string>{"36:1-63:RR1:BD_Kick_V63_RR1.wav", "36:1-63:RR2:BD_Kick_V63_RR2.wav",
                                            "36:64-127:RR1:BD_Kick_V127_RR1.wav", "36:64-127:RR2:BD_Kick_V127_RR2.wav",
                                            "38:1-127:RR1:SD_Snare_V127_RR1.wav"}));
  // The kick was written with the constant envelope, which the reader must recognise as no
  // envelope and not return as values of its own.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(regions[i]["ampeg_release"].is_null()) << regions[i].dump();
  EXPECT_EQ(regions[4]["ampeg_attack"], 0.01);
  EXPECT_EQ(regions[4]["ampeg_decay"], 0.25);
  // Printed as "-6.0 dB": read back as that level.
  EXPECT_NEAR(regions[4]["ampeg_sustain"].get<double>(), 100.0 * std::pow(10.0, -6.0 / 20.0), 1e-9);
  EXPECT_EQ(regions[4]["ampeg_release"], 0.3);
  EXPECT_EQ(regions[4]["chokeGroup"], 1);
}

}  // namespace
}  // namespace qm::formats::tx16wx
