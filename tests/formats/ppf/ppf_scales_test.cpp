// The envelope scales and the note names of PPF voices, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/errors.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_scales.hpp"

namespace ppf = qm::formats::ppf;
using qm::Json;

namespace {

// Parses the text and reads the envelope from its root element, whatever that element is called. A
// parse failure is recorded but does not stop the call. The document lives only until the return,
// so a result must not hold nodes of it.
std::optional<Json> adsr_of(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  return ppf::adsr_from_uvf(doc.document_element());
}

// Runs the call and hands back the message of a PpfError, so that a table can compare exact
// wording. Any other exception type escapes and fails the test. If nothing is thrown, the
// placeholder text matches no expected message.
std::string ppf_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ppf::PpfError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(PpfScales, UiConversionsAgreeWithTheirTables) {
  // Halves round to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. Values are
  // held to 0..100, and a string holding a number is accepted with blanks around it.
  const std::vector<std::pair<Json, std::int64_t>> clamp = {{-5, 0},     {0.5, 0},   {1.5, 2},   {2.5, 2},  {3.5, 4},
                                                            {99.5, 100}, {150, 100}, {"42", 42}, {" 7 ", 7}};
  for (const auto& [in, out] : clamp) EXPECT_EQ(ppf::_clamp_ui(in), out) << in.dump();
  // A rate runs against the UI scale: the value is (1 - rate) * 100, so 0.25 gives 75. Rates
  // outside 0..1 stop at the ends, 1.2 at 0 and -0.3 at 100.
  const std::vector<std::pair<double, std::int64_t>> rate = {{0, 100}, {0.25, 75}, {0.5, 50},
                                                             {1.0, 0}, {1.2, 0},   {-0.3, 100}};
  for (const auto& [in, out] : rate) EXPECT_EQ(ppf::rate_to_ui(in), out) << in;
  const std::vector<std::pair<Json, double>> to_rate = {{0, 1.0},   {1, 0.99},  {50, 0.5}, {99, 0.01},
                                                        {100, 0.0}, {120, 0.0}, {-4, 1.0}, {33.3, 0.67}};
  for (const auto& [in, out] : to_rate) EXPECT_EQ(ppf::ui_to_rate(in), out) << in.dump();
  // The table follows 100 * 10^(dB / 40), a divisor of 40 and not the usual 20: -40 dB gives 10
  // and -12.04 dB gives 50. Levels above 0 dB stay at 100.
  const std::vector<std::pair<double, std::int64_t>> level = {{-120, 0}, {-96, 0},  {-95.9, 0}, {-80, 1},
                                                              {-60, 3},  {-40, 10}, {-20, 32},  {-12.04, 50},
                                                              {-6, 71},  {-3, 84},  {0, 100},   {6, 100}};
  for (const auto& [in, out] : level) EXPECT_EQ(ppf::level_db_to_ui(in), out) << in;
  EXPECT_EQ(ppf::level_db_to_ui(-std::numeric_limits<double>::infinity()), 0);
  // The inverse is 40 * log10(ui / 100) to two decimals, so 25 gives -24.08. The logarithm has no
  // value at 0, which takes the floor of -96 instead.
  const std::vector<std::pair<Json, double>> to_db = {{0, -96.0},  {1, -80.0},   {2, -67.96},  {5, -52.04},
                                                      {10, -40.0}, {25, -24.08}, {50, -12.04}, {71, -5.95},
                                                      {90, -1.83}, {99, -0.17},  {100, 0.0},   {200, 0.0}};
  for (const auto& [in, out] : to_db) EXPECT_EQ(ppf::ui_to_level_db(in), out) << in.dump();
  // Every whole UI value must survive both round trips, although the intermediate value is rounded
  // to two decimals. The steps are tightest near the top, where 99 is only 0.17 dB below 100.
  for (int u = 0; u <= 100; ++u) {
    EXPECT_EQ(ppf::level_db_to_ui(ppf::ui_to_level_db(u)), u);
    EXPECT_EQ(ppf::rate_to_ui(ppf::ui_to_rate(u)), u);
  }
  // Not finite, unreadable: value errors, never a UI value.
  for (const Json& bad : {Json(std::nan("")), Json(INFINITY), Json("inf"), Json("loud"), Json(1e308)}) {
    // 1e308 is finite itself, but scaling it by 100 overflows a double, so it must be refused like
    // an infinity.
    EXPECT_THROW((void)ppf::rate_to_ui(bad), qm::ValueError) << bad.dump();
    // Clamping does no such scaling, so 1e308 is swapped for a real infinity here. The is_number
    // test comes first because the strings in the list cannot be read as a double.
    EXPECT_THROW((void)ppf::_clamp_ui(bad.is_number() && bad.get<double>() == 1e308 ? Json(INFINITY) : bad),
                 qm::ValueError);
  }
  // 20000 / 40 asks for 10^500, beyond the range of a double. This is an error, unlike 6 dB, which
  // is merely clamped to 100.
  EXPECT_THROW((void)ppf::level_db_to_ui(20000.0), qm::ValueError);
  EXPECT_THROW((void)ppf::level_db_to_ui("nan"), qm::ValueError);
  EXPECT_THROW((void)ppf::ui_to_level_db("x"), qm::ValueError);
}

TEST(PpfScales, EnvelopesFromBlocks) {
  // In a rate block the three rates are inverted, so releaseRate 0.75 becomes release 25, while
  // levels go through the dB scale.
  const Json rates = {{"attack", 50},      {"decay1Time", 0},  {"decay1Level", 50},
                      {"decay2Time", 100}, {"decay2Level", 0}, {"release", 25}};
  EXPECT_EQ(adsr_of("<a><attackRate>0.5</attackRate><decay1Rate>1</decay1Rate><decay1Level>-12.04</decay1Level>"
                    "<decay2Rate>0</decay2Rate><decay2Level>-96</decay2Level><releaseRate>0.75</releaseRate></a>"),
            rates);
  // Time elements are scaled directly instead: releaseTime 0.75 becomes 75. It also stands first
  // in the block, so the order of the elements must not matter.
  const Json times = {{"attack", 50},    {"decay1Time", 100}, {"decay1Level", 50},
                      {"decay2Time", 0}, {"decay2Level", 0},  {"release", 75}};
  EXPECT_EQ(adsr_of("<a><releaseTime>0.75</releaseTime><attackTime>0.5</attackTime><decay1Time>1</decay1Time>"
                    "<decay1Level>-12.04</decay1Level><decay2Time>0</decay2Time><decay2Level>-96</decay2Level></a>"),
            times);
  const std::string full_times = "<attackTime>0.5</attackTime><decay1Time>1</decay1Time><decay1Level>0</decay1Level>"
                                 "<decay2Time>0</decay2Time><decay2Level>0</decay2Level><releaseTime>0</releaseTime>";
  // One missing or unusable field discards the whole envelope. In the fourth case attackRate alone
  // commits the block to the rate names: the complete set of times beside it is not used as a
  // fallback. The last case has a finite level, 20000, that overflows on conversion.
  for (
      const std::string& absent : std::vector<std::string>{
          // No releaseRate; an empty or unreadable level; a rate block that lacks decay1Rate.
          "<a><attackRate>0.5</attackRate><decay1Rate>1</decay1Rate><decay1Level>0</decay1Level><decay2Rate>0</decay2Rate><decay2Level>0</decay2Level></a>",
          "<a><attackRate>0.5</attackRate><decay1Rate>1</decay1Rate><decay1Level>0</decay1Level><decay2Rate>0</decay2Rate><decay2Level></decay2Level><releaseRate>0</releaseRate></a>",
          "<a><attackRate>0.5</attackRate><decay1Rate>1</decay1Rate><decay1Level>0</decay1Level><decay2Rate>0</decay2Rate><decay2Level>abc</decay2Level><releaseRate>0</releaseRate></a>",
          "<a><attackRate>0.5</attackRate>" + full_times + "</a>",
          // Values that are not finite give no envelope rather than a failed voice.
          "<a><attackTime>nan</attackTime><decay1Time>1</decay1Time><decay1Level>0</decay1Level><decay2Time>0</decay2Time><decay2Level>0</decay2Level><releaseTime>0</releaseTime></a>",
          "<a><attackTime>inf</attackTime><decay1Time>1</decay1Time><decay1Level>0</decay1Level><decay2Time>0</decay2Time><decay2Level>0</decay2Level><releaseTime>0</releaseTime></a>",
          "<a><attackTime>0</attackTime><decay1Time>1</decay1Time><decay1Level>20000</decay1Level><decay2Time>0</decay2Time><decay2Level>0</decay2Level><releaseTime>0</releaseTime></a>",
      }) {
    EXPECT_EQ(adsr_of(absent), std::nullopt) << absent;
  }
  // A default-constructed node is pugixml's empty handle, as a failed child lookup returns, and it
  // gives no envelope.
  EXPECT_EQ(ppf::adsr_from_uvf(pugi::xml_node()), std::nullopt);
  // Minus infinity in a level is silence.
  const auto silent =
      adsr_of("<a><attackTime>0</attackTime><decay1Time>0</decay1Time><decay1Level>-inf</decay1Level>"
              "<decay2Time>0</decay2Time><decay2Level>-Infinity</decay2Level><releaseTime> 1e-2 </releaseTime></a>");
  // Must be an ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(silent);
  EXPECT_EQ((*silent)["decay1Level"], 0);
  // Blanks and exponent notation are both accepted: 1e-2 scaled by 100 is 1.
  EXPECT_EQ((*silent)["release"], 1);
}

TEST(PpfScales, RegionFieldsAndVoiceFormatTexts) {
  // Times are divided by 100 into 0..1, but levels stay on the 0..100 scale, so 71 becomes 71.0.
  // Comparing the dumped text also fixes the key order and the floating-point spelling.
  const Json fields = ppf::region_envelope_fields({{"attack", 50},
                                                   {"decay1Time", 25},
                                                   {"decay1Level", 71},
                                                   {"decay2Time", 0},
                                                   {"decay2Level", 0},
                                                   {"release", 100}});
  EXPECT_EQ(
      fields.dump(),
      R"({"ampeg_attack":0.5,"ampeg_decay":0.25,"ampeg_sustain":71.0,"ampeg_release":1.0,"drum_decay2":0.0,"drum_decay2_level":0.0})");
  // Absent times default to 0 and absent levels to 100, full level.
  EXPECT_EQ(
      ppf::region_envelope_fields(Json::object()).dump(),
      R"({"ampeg_attack":0.0,"ampeg_decay":0.0,"ampeg_sustain":100.0,"ampeg_release":0.0,"drum_decay2":0.0,"drum_decay2_level":100.0})");
  // Goes back to inverted rates, written with six decimals: 33 becomes 0.670000. Fields that were
  // not given are left out, not defaulted.
  EXPECT_EQ(ppf::adsr_to_uvf({{"attack", 33}, {"decay1Level", 50}}).dump(),
            R"({"attackRate":"0.670000","decay1Level":"-12.040000"})");
  // The output has its own fixed order, whatever the input order, and a null counts as absent.
  EXPECT_EQ(ppf::adsr_to_uvf({{"decay2Level", 0}, {"attack", 0}, {"release", 100}, {"decay1Time", nullptr}}).dump(),
            R"({"attackRate":"1.000000","decay2Level":"-96.000000","releaseRate":"0.000000"})");
  EXPECT_THROW((void)ppf::adsr_to_uvf({{"attack", "soft"}}), qm::ValueError);
}

TEST(PpfNotes, NamesAndNumbers) {
  // The number is (octave + 2) * 12 plus the semitone, so C3 is 5 * 12 = 60 and A#-1 is 12 + 10 =
  // 22.
  const std::vector<std::pair<Json, std::int64_t>> names = {{"C3", 60},  {"C-2", 0},     {"G8", 127}, {"A#-1", 22},
                                                            {"F#3", 66}, {" C3 \t", 60}, {"C03", 60}, {"C3\n", 60}};
  for (const auto& [in, out] : names) EXPECT_EQ(ppf::note_name_to_midi(in), out) << in.dump();
  // A name that parses but falls out of range reports the exact number, even where it exceeds 64
  // bits, so the octave arithmetic must not wrap. A name that does not parse is quoted as given,
  // blanks included.
  const std::vector<std::pair<Json, std::string>> refused = {
      {"G#8", "note 'G#8' maps to MIDI 128, outside 0..127"},
      {"B-3", "note 'B-3' maps to MIDI -1, outside 0..127"},
      {"C99999999999999999999", "note 'C99999999999999999999' maps to MIDI 1200000000000000000012, outside 0..127"},
      {"D-99999999999999999999", "note 'D-99999999999999999999' maps to MIDI -1199999999999999999962, outside 0..127"},
      {"h3", "unparseable note name 'h3'"},
      {"c3", "unparseable note name 'c3'"},
      {"Db3", "unparseable note name 'Db3'"},
      {"C", "unparseable note name 'C'"},
      {"3", "unparseable note name '3'"},
      {"", "unparseable note name ''"},
      {nullptr, "unparseable note name None"},
      {" X1 ", "unparseable note name ' X1 '"},
      // E# and B# pass the pattern but name no semitone.
      {"E#3", "unparseable note name 'E#3'"},
      {"B#-1", "unparseable note name 'B#-1'"},
  };
  for (const auto& [in, message] : refused)
    EXPECT_EQ(ppf_error([&] { (void)ppf::note_name_to_midi(in); }), message) << in.dump();
  // The way back is lenient: numbers outside 0..127 are clamped, so 300 gives G8, and fractions
  // are cut off, so 61.9 is still 61.
  const std::vector<std::pair<Json, std::string>> out = {{60, "C3"},  {61, "C#3"},   {-5, "C-2"},
                                                         {300, "G8"}, {61.9, "C#3"}, {"36", "C1"}};
  for (const auto& [in, name] : out) EXPECT_EQ(ppf::midi_to_note_name(in), name) << in.dump();
  for (int n = 0; n <= 127; ++n) EXPECT_EQ(ppf::note_name_to_midi(ppf::midi_to_note_name(n)), n);
}

TEST(PpfNotes, TuningSplitAndLayers) {
  // The coarse part is the floor, not the nearest or truncated value, so the cents are never
  // negative: -0.25 splits into -1 and 75. Cents that round up to 100 are not carried over, as
  // 1.9999999 shows with 1 and 100.
  const std::vector<std::tuple<Json, std::int64_t, double>> tunes = {{-0.25, -1, 75.0},     {1.5, 1, 50.0},
                                                                     {2.0, 2, 0.0},         {2.3, 2, 30.0},
                                                                     {3, 3, 0.0},           {2.5, 2, 50.0},
                                                                     {1.9999999, 1, 100.0}, {"-0.5", -1, 50.0}};
  for (const auto& [tune, coarse, fine] : tunes) {
    EXPECT_EQ(ppf::_coarse_semitones(tune), coarse) << tune.dump();
    EXPECT_EQ(ppf::_fine_cents(tune), fine) << tune.dump();
  }
  EXPECT_THROW((void)ppf::_coarse_semitones(std::nan("")), qm::ValueError);
  EXPECT_THROW((void)ppf::_fine_cents("x"), qm::ValueError);

  // With a drum map the layer is looked up by drum_key, and a null or unknown key gives layer 0.
  // With an empty drum map the element number decides.
  const std::map<std::int64_t, std::int64_t> none, drums = {{36, 0}, {38, 1}}, elements = {{1, 0}, {2, 1}};
  EXPECT_EQ(ppf::_layer_index_for({{"drum_key", 38}, {"element", 2}}, elements, drums), 1);
  EXPECT_EQ(ppf::_layer_index_for({{"drum_key", nullptr}}, elements, drums), 0);
  EXPECT_EQ(ppf::_layer_index_for({{"drum_key", 40}}, elements, drums), 0);
  EXPECT_EQ(ppf::_layer_index_for({{"element", 2}}, elements, none), 1);
  EXPECT_EQ(ppf::_layer_index_for(Json::object(), elements, none), 0);
  // Element 0 is looked up as element 1, hence 4 here. An element the map lacks, such as 5 below,
  // falls back to layer 0.
  EXPECT_EQ(ppf::_layer_index_for({{"element", 0}}, {{1, 4}}, none), 4);
  EXPECT_EQ(ppf::_layer_index_for({{"element", 5}}, elements, none), 0);
}
