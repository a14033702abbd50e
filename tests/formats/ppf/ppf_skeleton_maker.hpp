/*
 * Builds two complete voice documents as XML text, one melodic and one drum kit, from a small
 * in-memory tree. Helpers make nodes from ordered lists of names and values, larger functions join
 * those into elements, common data, information, settings, effects and waveforms, and a recursive
 * writer turns the finished root into a string. Child order in the tree is the order in the
 * output, so the sequence of push_back calls is part of the format. Elements and waveforms are
 * tied together by number alone: element n names waveform n, so both loops of a voice must cover
 * the same range. No state is shared, and equal inputs give equal text.
 */
#pragma once
// The generators of the shipped template voices: the built-in UNIVERSAL
// voice skeleton and the drum-kit skeleton, written from the field lists of
// the voice layout by our own code (no vendor voice data). The layout: the
// XML declaration on the first line, line feeds, one space per level, empty
// fields as an opening and a closing tag, a waveform's name self-closed, and
// one final line feed.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_standalone_template.hpp"

namespace qm::formats::ppf::skeleton {

// One XML element. Attributes and children are vectors of pairs or nodes, not maps, because the
// order must survive into the output and names such as voiceElement repeat. The writer takes the
// first form that applies: self_closed drops both text and children, and children drop the text,
// so a node should carry either text or children.
struct Node {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<Node> children;
  bool self_closed = false;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// With no text this gives an opening and a closing tag side by side, the layout's form for an
// empty field. It also serves as the start of a container whose children are added afterwards,
// since the form is chosen only when the node is written.
inline Node leaf(std::string tag, std::string text = {}) { return {std::move(tag), {}, std::move(text), {}, false}; }

// Turns each pair into a leaf child in list order. An empty type leaves out the xsi:type attribute
// altogether, and because the type is added first, a number attribute that a caller appends later
// follows it.
inline Node block(std::string tag, std::string type, const Fields& fields) {
  Node n{std::move(tag), {}, {}, {}, false};
  if (!type.empty()) n.attributes.emplace_back("xsi:type", std::move(type));
  for (const auto& [k, v] : fields) n.children.push_back(leaf(k, v));
  return n;
}

// Appends the node and everything below it to out. Names, values and text are copied as they
// stand, without escaping, so they must hold no characters special to XML. The depth is the count
// of leading spaces and must not be negative, since it is cast to an unsigned length. Example:
// voiceData is at depth 0, voiceCommon at 1, voiceElement at 2 and its mute leaf at 3, so mute is
// indented by three spaces.
inline void write(std::string& out, const Node& n, int depth) {
  const std::string pad(static_cast<std::size_t>(depth), ' ');
  out += pad + "<" + n.tag;
  for (const auto& [k, v] : n.attributes) out += " " + k + "=\"" + v + "\"";
  if (n.self_closed) {
    out += "/>\n";
    return;
  }
  // A childless node stays on one line, so no line feed or padding can slip into its text.
  if (n.children.empty()) {
    out += ">" + n.text + "</" + n.tag + ">\n";
    return;
  }
  out += ">\n";
  // Each level adds one space, and the closing tag below reuses this node's own pad, so both tags
  // of a container line up.
  for (const auto& c : n.children) write(out, c, depth + 1);
  out += pad + "</" + n.tag + ">\n";
}

// The writer ends each node with a line feed, so closing the root already yields the single final
// one and nothing may be appended here.
inline std::string document(const Node& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  write(out, root, 0);
  return out;
}

// Declares both prefixes used further down: xsi for the type attributes that block adds, and uvf
// for the root tag and the type values. Without these declarations the prefixed names would be
// unbound for a namespace-aware parser.
inline Node root_element() {
  return {"uvf:voiceData",
          {{"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
           {"xmlns:uvf", std::string(UVF_NAMESPACE_URI)},
           {"version", "1.13"}},
          {},
          {},
          false};
}

// An untyped block whose only attribute is number, fixed at 0. The idNumber that callers pass
// among the fields is a separate child element.
inline Node numbered_table(std::string tag, const Fields& fields) {
  Node n = block(std::move(tag), "", fields);
  n.attributes.emplace_back("number", "0");
  return n;
}

// The seven blocks of a UNIVERSAL element; `late` gives the values of
// elements 2 and up.
inline Node block_composition(std::int64_t waveform, bool late) {
  // One string feeds the envelope times that change together in the amplitude, filter and pitch
  // blocks: 0.000000 for early elements, 0.800000 for late ones. Values are kept as text so that
  // the six decimals come out exactly as written.
  const std::string eg = late ? "0.800000" : "0.000000";
  std::string table;
  // Gives 128 entries of four characters each, 512 in all, including a space after the last entry.
  for (int i = 0; i < 128; ++i) table += "127 ";
  // Here the late flag changes both decay times, the release time and decay1Level, while
  // attackTime stays at zero. The filter and pitch blocks differ in this: their attackTime follows
  // eg.
  Node amplitude = block("amplitudeBlock", "uvf:AMPLITUDE_BLOCK_UNIVERSAL",
                         {{"level", "0.000000"},
                          {"egTimeVelSens", "0"},
                          {"egTimeVelSensSegment", "0"},
                          {"levelVelSens", "50"},
                          {"levelVelSensOffset", "0"},
                          {"levelVelSensCurve", "3"},
                          {"attackTime", "0.000000"},
                          {"decay1Time", eg},
                          {"decay2Time", eg},
                          {"releaseTime", late ? "0.500000" : "0.300000"},
                          {"halfDamperTime", "0.300000"},
                          {"initialLevel", "-96.000000"},
                          {"attackLevel", "0.000000"},
                          {"decay1Level", late ? "0.000000" : "-0.375000"},
                          {"decay2Level", "0.000000"},
                          {"levelScalingSens", "0"},
                          {"levelScalingSensCenterNote", "C3"},
                          {"egTimeScalingSens", "0"},
                          {"egTimeScalingSensCenterNote", "C3"},
                          {"egTimeScalingSensRlsAdj", "0"}});
  // The table has an attribute and children of its own, so it can't be one of the plain name and
  // value fields. Appending it afterwards makes it the block's last child.
  amplitude.children.push_back(
      numbered_table("levelScalingTable", {{"name", ""}, {"table", table}, {"idNumber", "0"}}));
  Node filter = block("filterBlock", "uvf:FILTER_BLOCK_UNIVERSAL",
                      {{"filterType", "LPF"},
                       {"gain", "0.000000"},
                       {"cutoffFrequency", "14000.000000"},
                       {"resonance", "0.000000"},
                       {"egTimeVelSens", "0"},
                       {"egTimeVelSensSegment", "0"},
                       {"egDepthVelSens", "0"},
                       {"egDepthVelSensCurve", "0"},
                       {"cutoffVelSens", "0"},
                       {"resonanceVelSens", "0"},
                       {"holdTime", "0.000000"},
                       {"attackTime", eg},
                       {"decay1Time", eg},
                       {"decay2Time", eg},
                       {"releaseTime", eg},
                       {"holdLevel", "0.000000"},
                       {"attackLevel", "0.000000"},
                       {"decay1Level", "0.000000"},
                       {"decay2Level", "0.000000"},
                       {"releaseLevel", "0.000000"},
                       {"egDepth", "100"},
                       {"cutoffScalingSens", "0"},
                       {"cutoffScalingCenterKey", "C3"},
                       {"egTimeScalingSens", "0"},
                       {"egTimeScalingSensCenterKey", "C3"}});
  // Unlike the amplitude table, this one carries a presetTable of -1 in place of a written-out
  // list of values.
  filter.children.push_back(
      numbered_table("cutoffScalingTable", {{"name", ""}, {"presetTable", "-1"}, {"idNumber", "0"}}));
  Node bc = leaf("blockComposition");
  // The list order is the output order. Amplitude and filter are built beforehand because each
  // needs a table appended, and they are placed here as the last two blocks. The waveformNum
  // written in the oscillator block must match the number attribute of a waveform in the same
  // voice.
  bc.children = {
      block("oscillatorBlock", "uvf:OSCILLATOR_BLOCK_UNIVERSAL",
            {{"waveformFilePath", ""}, {"waveformNum", std::to_string(waveform)}, {"releaseOnlyAEG", "ON"}}),
      block("triggerBlock", "uvf:TRIGGER_BLOCK_UNIVERSAL",
            {{"keyOnDelayTime", "0"},
             {"keyOffSound", "OFF"},
             {"legato", "OFF"},
             {"waveCycle", "OFF"},
             {"waveRandom", "OFF"},
             {"controller1On", "OFF"},
             {"controller2On", "OFF"}}),
      block("panBlock", "uvf:PAN_BLOCK_UNIVERSAL",
            {{"pan", "0.000000"}, {"alternatePan", "0.000000"}, {"randomPan", "0"}, {"scalingPan", "0"}}),
      block("lfoBlock", "uvf:LFO_BLOCK_UNIVERSAL",
            {{"waveType", "TRI"},
             {"frequency", late ? "5.000000" : "5.001041"},
             {"keyOnReset", "ON"},
             {"delayTime", "0"},
             {"fadeInTime", "0"},
             {"pitchModulationDepth", "0.000000"},
             {"filterModulationDepth", "0.000000"},
             {"amplitudeModulationDepth", "0.000000"}}),
      block("pitchBlock", "uvf:PITCH_BLOCK_UNIVERSAL",
            {{"tuneFine", "0.000000"},
             {"tuneCoarse", "0"},
             {"tuneFineScalingSens", "0"},
             {"egTimeVelSens", "0"},
             {"egTimeVelSensSegment", "0"},
             {"egDepthVelSens", "0"},
             {"egDepthVelCurve", "0"},
             {"pitchVelSens", "0"},
             {"holdTime", "0.000000"},
             {"attackTime", eg},
             {"decay1Time", eg},
             {"decay2Time", eg},
             {"releaseTime", eg},
             {"holdLevel", "0.000000"},
             {"attackLevel", "0.000000"},
             {"decay1Level", "0.000000"},
             {"decay2Level", "0.000000"},
             {"releaseLevel", "0.000000"},
             {"egDepth", "100"},
             {"pitchScalingSens", "100"},
             {"pitchScalingSensCenterNote", "C3"},
             {"egTimeScalingSens", "0"},
             {"egTimeScalingSensCenterNote", "C3"}}),
      std::move(amplitude),
      std::move(filter),
  };
  return bc;
}

// One element over all keys (melodic) or on one key with its drum setup.
inline Node voice_element(std::int64_t number, const std::string& lo, const std::string& hi, bool late, bool drum) {
  // Equal lo and hi confine the element to a single key, as the drum kit does, while C-2 and G8
  // span the whole range. The high limit is written before the low one, so take care not to swap
  // the arguments when editing.
  Node e = block("voiceElement", "uvf:VOICE_ELEMENT_UNIVERSAL",
                 {{"noteShift", "0"},
                  {"noteLimitHi", hi},
                  {"noteLimitLo", lo},
                  {"velocityLimitHi", "127"},
                  {"velocityLimitLo", "1"}});
  // The same number goes into this attribute and, through block_composition, into waveformNum,
  // which is what pairs an element with its waveform.
  e.attributes.emplace_back("number", std::to_string(number));
  e.children.push_back(block_composition(number, late));
  e.children.push_back(leaf("mute", "OFF"));
  e.children.push_back(leaf("velocityXfade", "0"));
  e.children.push_back(leaf("elementGroup", "0"));
  if (drum) {
    // Written exactly "<drumSetup>": the element editor finds it so.
    Node setup = leaf("drumSetup");
    // This child turns the setup into a multi-line container, so its opening tag stands alone on
    // its line.
    setup.children.push_back(leaf("alternateGroup", "0"));
    e.children.push_back(std::move(setup));
  }
  return e;
}

// Takes the elements by value so that they can be moved into the tree rather than copied. They sit
// between chipCompatibility and sustainMode, in the order given.
inline Node voice_common(std::vector<Node> elements) {
  Node c = block("voiceCommon", "uvf:VOICE_COMMON_UNIVERSAL", {{"volume", "0.000000"}});
  c.children.push_back(
      numbered_table("velocityConvertTable", {{"name", ""}, {"presetTable", "-1"}, {"idNumber", "0"}}));
  c.children.push_back(leaf("chipCompatibility", "NO_RESTRICTION"));
  for (auto& e : elements) c.children.push_back(std::move(e));
  c.children.push_back(leaf("sustainMode", "NOTE_OFF_PENDED"));
  c.children.push_back(leaf("portamentoFingered", "OFF"));
  return c;
}

// Built in three steps because the nested voiceInformationText block belongs between
// lastEditedDate and icon, and block can only make plain leaves. The creator and date fields stay
// empty, so the text does not vary from one run to the next.
inline Node information(const std::string& voice_name, const std::string& icon) {
  Node info = block("information", "",
                    {{"modelName", ""},
                     {"voiceID", "0"},
                     {"voiceName", voice_name},
                     {"voiceMsb", "63"},
                     {"voiceLsb", "27"},
                     {"voicePcNum", "75"},
                     {"status", ""},
                     {"midiFormat", ""},
                     {"voiceCategory", ""},
                     {"creator", ""},
                     {"createdDate", ""},
                     {"lastEditor", ""},
                     {"lastEditedDate", ""}});
  info.children.push_back(
      block("voiceInformationText", "", {{"en", ""}, {"fr", ""}, {"es", ""}, {"it", ""}, {"de", ""}, {"jp", ""}}));
  // The temporary list lives until the loop ends, because the range-based for binds it directly.
  for (const auto& [k, v] : Fields{{"icon", icon},
                                   {"voiceDemo", ""},
                                   {"voicePrefixID", "0"},
                                   {"displayOrder", "0"},
                                   {"createdOnYt", "ON"},
                                   {"originalFormat", "SoundFont"}})
    info.children.push_back(leaf(k, v));
  return info;
}

// Fixed settings with no parameters, used unchanged by both the melodic voice and the drum kit, so
// an edit here alters both documents.
inline Node voice_set() {
  return block("voiceSet", "",
               {{"volume", "100"},
                {"touchSensDepth", "64"},
                {"touchSensOffset", "64"},
                {"partOctaveLeft", "1"},
                {"partOctaveRight", "0"},
                {"monoPoly", "1"},
                {"monoLegato", "0"},
                {"portamentoSw", "OFF"},
                {"portamentoTime", "0"},
                {"portamentoTimeMode", "0"},
                {"velocityToPortamentoTimeSens", "64"},
                {"velocityToPortamentoTimeReferenceVelocity", "64"},
                {"portamentoVelocityOverride", "0"},
                {"portamentoMinimumTimeLimiter", "0"},
                {"portamentoTrillThreshold", "0"},
                {"portamentoTrillTime", "0"},
                {"inputVelocityLimiterLo", "1"},
                {"inputVelocityLimiterHi", "127"},
                {"inputVelocityLimiterForDynamicsLo", "1"},
                {"inputVelocityLimiterForDynamicsHi", "127"},
                {"inputVelocityLimiterForPortamentoTimeLo", "1"},
                {"inputVelocityLimiterForPortamentoTimeHi", "127"},
                {"mwLpfControl", "64"},
                {"mwAmpControl", "64"},
                {"mwPmodDepth", "10"},
                {"mwFmodDepth", "0"},
                {"mwAmodDepth", "0"},
                {"catLpfControl", "64"},
                {"catAmpControl", "64"},
                {"catPmodDepth", "0"},
                {"catFmodDepth", "0"},
                {"catAmodDepth", "0"},
                {"ac1LpfControl", "64"},
                {"ac1AmpControl", "64"},
                {"ac1PmodDepth", "0"},
                {"ac1FmodDepth", "0"},
                {"ac1AmodDepth", "0"},
                {"panelSustain", "100"},
                {"eqLowFreq", "12"},
                {"eqLowGain", "64"},
                {"eqHiFreq", "54"},
                {"eqHiGain", "64"},
                {"brightness", "64"},
                {"resonance", "64"},
                {"egAttack", "64"},
                {"egDecay", "64"},
                {"egRelease", "64"},
                {"vibratoDepth", "64"},
                {"vibratoSpeed", "64"},
                {"vibratoDelay", "64"},
                {"harmonyMsb", "0"},
                {"harmonyLsb", "0"},
                {"harmonyType", "0"},
                {"harmonyVolume", "100"},
                {"harmonyAssignPart", "0"},
                {"harmonyChordNote", "0"},
                {"harmonyTouchLimit", "0"},
                {"fmVoiceUnisonMode", "0"},
                {"fmVoiceDetune", "0"},
                {"fmVoiceSpread", "0"}});
}

inline Node effect_set() {
  Node e = block("effectSet", "",
                 {{"reverbSend", "0"},
                  {"chorusSend", "0"},
                  {"dspOnOff", "OFF"},
                  {"dspCategory", "0"},
                  {"dspType", "0"},
                  {"dspDepth", "1"},
                  {"dspVariationOnOff", "OFF"},
                  {"dspVariationParameter", "0"},
                  {"dspDryLevel", "0"},
                  {"dspMsb", "0"},
                  {"dspLsb", "0"},
                  {"specList", ""}});
  Fields prm = {{"typeMsb", "1"}, {"typeLsb", "0"}};
  // The bounds are inclusive and count from one, giving prm1 to prm16 after the two type fields.
  for (int i = 1; i <= 16; ++i) prm.emplace_back("prm" + std::to_string(i), "0.000000");
  e.children.push_back(block("insertionEffect", "", prm));
  return e;
}

// A waveform; the first one holds the model keybank with its MONO sample.
inline Node waveform(std::int64_t number, bool model, const std::string& note_hi, const std::string& center) {
  Node w = leaf("waveform");
  w.attributes.emplace_back("number", std::to_string(number));
  Node name = leaf("name");
  // Only this flag yields the short form; a plain empty leaf would be written as a pair of tags.
  name.self_closed = true;
  w.children = {name, leaf("maxSampleCount", "1"), leaf("useStereoCh", "OFF")};
  // Waveforms without the model stop here with three children and no keybank, yet still exist so
  // that the waveformNum of their element has a target.
  if (!model) return w;
  Node kb = block("keybank", "",
                  {{"noteLimitHi", note_hi},
                   {"noteLimitLo", "C-2"},
                   {"velocityLimitHi", "127"},
                   {"velocityLimitLo", "1"},
                   {"volume", "0.000000"},
                   {"pan", "0.000000"},
                   {"centerNote", center},
                   {"tuneCoarse", "0"},
                   {"tuneFine", "0.000000"},
                   {"tuneLoop", "0"},
                   {"samplingFrequency", "48000.000000"},
                   {"fixedPitch", "OFF"},
                   {"oneShot", "OFF"}});
  kb.attributes.emplace_back("number", "0");
  // The model numbers must stay in order when edited: startPoint 0, loopStartPoint 14312,
  // loopEndPoint 17248, sampleSize 17252, so that the loop ends within the sample.
  Node s = block("sample", "",
                 {{"waveFilePath", std::string(40, '0')},
                  {"waveType", "LINEAR16"},
                  {"waveStartAddress", "0"},
                  {"sampleSize", "17252"},
                  {"startPoint", "0"},
                  {"loopStartPoint", "14312"},
                  {"loopEndPoint", "17248"},
                  {"wavePlacement", "ABSOLUTE_ADDRESS"},
                  {"waveStartFrame", "0"},
                  {"startFrame", "0"},
                  {"loopStartFrame", "0"},
                  {"loopEndFrame", "0"},
                  {"lpcCoef", "0"},
                  {"pitchUpLimit", "0"},
                  {"beginLoopIndex", "0"},
                  {"beginLoopAddress", "0"},
                  {"z1", "0"},
                  {"z2", "0"},
                  {"z3", "0"},
                  {"coef1", "0"},
                  {"coef2", "0"},
                  {"coef3", "0"},
                  {"loopStartData", "0"},
                  {"preloadIndex", "0"}});
  s.attributes.emplace_back("position", "MONO");
  kb.children.push_back(std::move(s));
  w.children.push_back(std::move(kb));
  return w;
}

// The built-in UNIVERSAL voice: eight elements over all keys, eight
// waveforms, the first holding the model keybank.
inline std::string universal_voice() {
  Node root = root_element();
  root.children.push_back(leaf("voiceType", "UNIVERSAL"));
  std::vector<Node> elements;
  // Elements 0 and 1 get the early values and 2 to 7 the late ones, since the flag is n >= 2.
  for (std::int64_t n = 0; n < 8; ++n) elements.push_back(voice_element(n, "C-2", "G8", n >= 2, false));
  root.children.push_back(voice_common(std::move(elements)));
  root.children.push_back(information("Quillmere", "T010"));
  root.children.push_back(voice_set());
  root.children.push_back(effect_set());
  // Must run over the same numbers as the element loop. Only waveform 0 gets the keybank, reaching
  // from C-2 to C#1 around the centre note C1.
  for (std::int64_t n = 0; n < 8; ++n) root.children.push_back(waveform(n, n == 0, "C#1", "C1"));
  return document(root);
}

// The shipped drum-kit skeleton: a DRUM_KIT voice with one element per key
// 27..87 (D#0 to D#5), each on the waveform of its own index, and one
// waveform per element, the first holding the model keybank.
inline constexpr std::int64_t DRUM_KEY_LOW = 27, DRUM_KEY_HIGH = 87;

inline std::string drumkit_voice() {
  Node root = root_element();
  root.children.push_back(leaf("voiceType", "DRUM_KIT"));
  std::vector<Node> elements;
  // Both ends are included, so 87 - 27 + 1 gives 61 elements.
  for (std::int64_t key = DRUM_KEY_LOW; key <= DRUM_KEY_HIGH; ++key) {
    const std::string note = midi_to_note_name(qm::Json(key));
    // Subtracting the lowest key makes numbering start at zero: key 27 becomes element 0 and key
    // 87 element 60. The one note name serves as both limits, and all drum elements use the early
    // values.
    elements.push_back(voice_element(key - DRUM_KEY_LOW, note, note, false, true));
  }
  root.children.push_back(voice_common(std::move(elements)));
  root.children.push_back(information("Quillmere Kit", "T009"));
  root.children.push_back(voice_set());
  root.children.push_back(effect_set());
  // The upper bound is 60 and inclusive, which gives the same 61 numbers as the element loop. The
  // model keybank here covers C-2 to G8 around C3.
  for (std::int64_t n = 0; n <= DRUM_KEY_HIGH - DRUM_KEY_LOW; ++n)
    root.children.push_back(waveform(n, n == 0, "G8", "C3"));
  return document(root);
}

}  // namespace qm::formats::ppf::skeleton
