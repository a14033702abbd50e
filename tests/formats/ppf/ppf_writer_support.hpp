#pragma once
// Small hand-written template voices in the layout of the shipped UNIVERSAL
// skeleton (one space per level, line feeds, the first waveform on its own
// line), with the waveforms, numbers and donor keybank each test needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::ppf::test {

inline const std::string kForty0(40, '0');

// One voice element playing waveform `slot` (no waveformNum when absent).
inline std::string universal_element(std::int64_t number, std::optional<std::int64_t> slot) {
  std::string s = "  <voiceElement xsi:type=\"uvf:VOICE_ELEMENT_UNIVERSAL\" number=\"" + std::to_string(number) +
                  "\">\n   <noteShift>0</noteShift>\n   <noteLimitHi>G8</noteLimitHi>\n"
                  "   <noteLimitLo>C-2</noteLimitLo>\n   <blockComposition>\n"
                  "    <oscillatorBlock xsi:type=\"uvf:OSCILLATOR_BLOCK_UNIVERSAL\">\n"
                  "     <waveformFilePath></waveformFilePath>\n";
  if (slot) s += "     <waveformNum>" + std::to_string(*slot) + "</waveformNum>\n";
  s += "    </oscillatorBlock>\n"
       "    <panBlock xsi:type=\"uvf:PAN_BLOCK_UNIVERSAL\">\n     <pan>0.000000</pan>\n"
       "     <alternatePan>0.000000</alternatePan>\n    </panBlock>\n"
       "    <amplitudeBlock xsi:type=\"uvf:AMPLITUDE_BLOCK_UNIVERSAL\">\n     <level>0.000000</level>\n"
       "     <attackTime>0.000000</attackTime>\n     <decay1Time>0.000000</decay1Time>\n"
       "     <decay2Time>0.000000</decay2Time>\n     <releaseTime>0.300000</releaseTime>\n"
       "     <initialLevel>-96.000000</initialLevel>\n     <decay1Level>-0.375000</decay1Level>\n"
       "     <decay2Level>0.000000</decay2Level>\n    </amplitudeBlock>\n   </blockComposition>\n"
       "   <mute>OFF</mute>\n  </voiceElement>\n";
  return s;
}

inline std::string voice_head(std::int64_t elements = 2, const std::string& name = "Fixture") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<uvf:voiceData xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:uvf=\"urn:quillmere:ppf:uvf\" "
      "version=\"1.13\">\n <voiceType>UNIVERSAL</voiceType>\n"
      " <voiceCommon xsi:type=\"uvf:VOICE_COMMON_UNIVERSAL\">\n  <volume>0.000000</volume>\n";
  for (std::int64_t i = 0; i < elements; ++i) s += universal_element(i, i);
  s += " </voiceCommon>\n <information>\n  <voiceName>" + name +
       "</voiceName>\n  <icon>T010</icon>\n"
       " </information>\n";
  return s;
}

// The donor keybank of the skeleton, with a sample that carries fields the
// copies must keep.
inline std::string donor_keybank(const std::string& pad = "  ", const std::string& path_field = "waveFilePath") {
  const std::string p = pad;
  return p + "<keybank number=\"0\">\n" + p + " <noteLimitHi>C#1</noteLimitHi>\n" + p +
         " <noteLimitLo>C-2</noteLimitLo>\n" + p + " <velocityLimitHi>127</velocityLimitHi>\n" + p +
         " <velocityLimitLo>1</velocityLimitLo>\n" + p + " <volume>0.000000</volume>\n" + p + " <pan>0.000000</pan>\n" +
         p + " <centerNote>C1</centerNote>\n" + p + " <tuneCoarse>0</tuneCoarse>\n" + p +
         " <tuneFine>0.000000</tuneFine>\n" + p + " <tuneLoop>0</tuneLoop>\n" + p +
         " <samplingFrequency>48000.000000</samplingFrequency>\n" + p + " <fixedPitch>OFF</fixedPitch>\n" + p +
         " <oneShot>OFF</oneShot>\n" + p + " <sample position=\"MONO\">\n" + p + "  <" + path_field + ">" + kForty0 +
         "</" + path_field + ">\n" + p + "  <waveType>LINEAR16</waveType>\n" + p +
         "  <waveStartAddress>0</waveStartAddress>\n" + p + "  <sampleSize>17252</sampleSize>\n" + p +
         "  <startPoint>0</startPoint>\n" + p + "  <loopStartPoint>14312</loopStartPoint>\n" + p +
         "  <loopEndPoint>17248</loopEndPoint>\n" + p + "  <wavePlacement>ABSOLUTE_ADDRESS</wavePlacement>\n" + p +
         " </sample>\n" + p + "</keybank>\n";
}

struct WaveformSpec {
  std::optional<std::string> number;  // the number attribute as written; none leaves it out
  bool occupied = false;              // holds the donor keybank with its sample
};

inline std::string waveform_text(const WaveformSpec& w) {
  std::string s = " <waveform";
  if (w.number) s += " number=\"" + *w.number + "\"";
  s += ">\n  <name/>\n  <maxSampleCount>1</maxSampleCount>\n  <useStereoCh>OFF</useStereoCh>\n";
  if (w.occupied) s += donor_keybank();
  s += " </waveform>\n";
  return s;
}

// Waveforms numbered 0..count-1, those in `occupied` holding the donor.
inline std::vector<WaveformSpec> numbered(std::int64_t count, const std::vector<std::int64_t>& occupied = {0}) {
  std::vector<WaveformSpec> out;
  for (std::int64_t i = 0; i < count; ++i) {
    bool occ = false;
    for (auto o : occupied) occ = occ || o == i;
    out.push_back({std::to_string(i), occ});
  }
  return out;
}

inline std::string voice_template(const std::vector<WaveformSpec>& waveforms, std::int64_t elements = 2) {
  std::string s = voice_head(elements);
  for (const auto& w : waveforms) s += waveform_text(w);
  return s + "</uvf:voiceData>\n";
}

// The cut-down skeleton: eight waveforms 0..7, only 0 holding a keybank.
inline std::string small_universal() { return voice_template(numbered(8), 8); }

// A group of regions named by layer (no layerName when empty).
inline qm::Json group(const std::string& layer_name, std::size_t regions = 1) {
  qm::Json g = qm::Json::array();
  for (std::size_t i = 0; i < regions; ++i) {
    qm::Json r = qm::Json::object();
    if (!layer_name.empty()) r["layerName"] = layer_name;
    r["lokey"] = static_cast<std::int64_t>(i);
    g.push_back(r);
  }
  return g;
}

}  // namespace qm::formats::ppf::test
