/*
 * Turns one region record into the text of one zone element, ready to be spliced into the
 * instrument's zone list. zone_xml drives the rest: it fits keys and velocities to range, takes
 * the level texts from zone_levels, asks zone_loops whether a loop is written, and passes the
 * sample's folder and name through file_ex2 and then xml_escape. No state is shared between calls;
 * index and group come from the caller. Unreadable levels fall back to neutral values, while
 * unreadable keys, velocities and loop points throw.
 */
#include "formats/kontakt/kontakt_v3_zones.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "model/midi_range.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::kontakt {

namespace {

// file_ex2 writes each length in three digits, so a longer name could not be encoded.
constexpr std::size_t MAX_ENCODED_NAME = 999;

// The width is a minimum, not a limit: 7 at width 3 gives "007", but 1000 would take four digits
// and shift the text after it, which is why file_ex2 checks lengths first.
std::string padded(std::int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  return buf;
}

// Loop mode as text: missing or empty values read as "".
std::string loop_mode_text(const qm::Json& region) {
  const qm::Json* mode = qm::find_key(region, "loop_mode");
  if (mode == nullptr || !qm::truthy(*mode)) return "";
  return qm::value_text(*mode);
}

double number_or_zero(const qm::Json& region, std::string_view key) {
  const qm::Json* value = qm::find_key(region, key);
  if (value == nullptr || !qm::truthy(*value)) return 0.0;
  try {
    const double x = qm::strict_real(*value);
    return std::isfinite(x) ? x : 0.0;
  } catch (const qm::Error&) {
    return 0.0;
  }
}

// Only an absent key takes the fallback; a value that is present goes through strict_int, whose
// error is not caught here and so ends zone_xml.
std::int64_t int_or(const qm::Json& region, std::string_view key, std::int64_t fallback) {
  const qm::Json* value = qm::find_key(region, key);
  return value == nullptr ? fallback : qm::strict_int(*value);
}

void line(std::string& out, int spaces, std::string_view text) {
  out.append(static_cast<std::size_t>(spaces), ' ');
  out += text;
  out += "\r\n";
}

// Name and value are written as they are, so free text must be escaped beforehand, as zone_xml
// does with the sample path.
void param(std::string& out, int spaces, std::string_view name, std::string_view value) {
  out.append(static_cast<std::size_t>(spaces), ' ');
  out += "<V name=\"";
  out += name;
  out += "\" value=\"";
  out += value;
  out += "\"/>\r\n";
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A single pass, so the ampersands brought in by the replacements are not escaped a second time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string file_ex2(const std::string& folder, const std::string& file) {
  const std::size_t folder_len = qm::utf8_decode(folder).size();
  const std::size_t file_len = qm::utf8_decode(file).size();
  if (folder_len > MAX_ENCODED_NAME || file_len > MAX_ENCODED_NAME) {
    throw KontaktV3ExportError("Samples folder or sample name too long for v3's path encoding");
  }
  // Folder "Piano" and file "C3.wav" give "@d005PianoF-0001006000C3.wav": 5 as three digits, then
  // 6 x 1000 as six.
  return "@d" + padded(static_cast<std::int64_t>(folder_len), 3) + folder + "F-0001" +
         padded(static_cast<std::int64_t>(file_len) * 1000, 6) + file;
}

std::string zone_value(double value) {
  // Negative zero also equals 0.0, so it is written "0" and not "-0".
  if (value == 0.0) return "0";
  if (value == 1.0) return "1";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", value);
  return buf;
}

ZoneLevelTexts zone_levels(const qm::Json& region) {
  // Decibels to linear gain: 0 dB gives 1, -6 dB about 0.501, 20 dB gives 10.
  const double volume = std::pow(10.0, number_or_zero(region, "volume") / 20.0);
  // Percent to -1 .. 1, clamped first: -25 gives -0.25 and 150 gives 1.
  const double pan = std::max(-100.0, std::min(100.0, number_or_zero(region, "pan"))) / 100.0;
  double tune = model::tune_semitones(region);
  if (!std::isfinite(tune)) tune = 0.0;
  return {zone_value(volume), zone_value(pan), zone_value(std::pow(2.0, tune / 12.0))};
}

bool zone_loops(const qm::Json& region) {
  const std::string mode = qm::to_lower(qm::strip(loop_mode_text(region)));
  if (std::find(model::NO_LOOP.begin(), model::NO_LOOP.end(), mode) != model::NO_LOOP.end()) return false;
  const qm::Json* start = qm::find_key(region, "loop_start");
  const qm::Json* end = qm::find_key(region, "loop_end");
  return start != nullptr && !start->is_null() && end != nullptr && !end->is_null();
}

std::string zone_xml(std::int64_t index, const qm::Json& region, const std::string& samples_folder_name,
                     const std::string& sample_filename, std::int64_t group_idx) {
  // A zone's keys and velocities are 0-127: a region's past them is held
  // at the nearest, and the export names the fields it moved.
  const auto midi = [&](std::string_view key, std::int64_t fallback) {
    return model::fit_to_midi_range(static_cast<double>(int_or(region, key, fallback)));
  };
  // The low key comes first because the high and root keys default to its fitted value: a region
  // with only lokey 60 becomes the single key 60 with root 60.
  const std::int64_t lokey = midi("lokey", 0);
  const std::int64_t hikey = midi("hikey", lokey);
  const std::int64_t root = midi("pitch_keycenter", lokey);
  const std::int64_t lovel = midi("lovel", 0);
  const std::int64_t hivel = midi("hivel", 127);
  const ZoneLevelTexts levels = zone_levels(region);

  std::string loop_block;
  if (zone_loops(region)) {
    // zone_loops has found both points present and not null, so at() finds its keys.
    const std::int64_t start = qm::strict_int(region.at("loop_start"));
    // Points 1000 and 5000 give length 4000; an end before the start gives 0, not a negative
    // length.
    const std::int64_t length = std::max<std::int64_t>(0, qm::strict_int(region.at("loop_end")) - start);
    line(loop_block, 10, "<Loops>");
    line(loop_block, 12, "<Loop  index=\"0\" version=\"0.60\">");
    param(loop_block, 14, "loopStart", std::to_string(start));
    param(loop_block, 14, "loopLength", std::to_string(length));
    param(loop_block, 14, "loopCount", "0");
    param(loop_block, 14, "mode", "until_end");
    param(loop_block, 14, "alternatingLoop", "no");
    param(loop_block, 14, "loopTuning", "1");
    param(loop_block, 14, "xfadeLength", "0");
    line(loop_block, 12, "</Loop >");
    line(loop_block, 10, "</Loops>");
  } else {
    line(loop_block, 10, "<Loops/>");
  }
  // Escaping comes after encoding, so the lengths count the real characters of the names: an
  // ampersand counts as one, not as its longer escaped form.
  const std::string encoded = xml_escape(file_ex2(samples_folder_name, sample_filename));

  std::string out;
  out.reserve(2048 + encoded.size());
  line(out, 8,
       "<K2_Zone index=\"" + std::to_string(index) + "\" groupIdx=\"" + std::to_string(group_idx) +
           "\" version=\"0.80\">");
  line(out, 10, "<Parameters>");
  param(out, 12, "sampleStart", "0");
  param(out, 12, "sampleEnd", "0");
  param(out, 12, "lowVelocity", std::to_string(lovel));
  param(out, 12, "highVelocity", std::to_string(hivel));
  param(out, 12, "lowKey", std::to_string(lokey));
  param(out, 12, "highKey", std::to_string(hikey));
  param(out, 12, "fadeLowVelo", "0");
  param(out, 12, "fadeHighVelo", "0");
  param(out, 12, "fadeLowKey", "0");
  param(out, 12, "fadeHighKey", "0");
  param(out, 12, "rootKey", std::to_string(root));
  param(out, 12, "zoneVolume", levels.volume);
  param(out, 12, "zonePan", levels.pan);
  param(out, 12, "zoneTune", levels.tune);
  param(out, 12, "slicerSens", "0");
  // The zone with index 0 alone is marked as the reference, so the caller's numbering decides
  // which zone that is.
  param(out, 12, "isReferenceZone", index == 0 ? "yes" : "no");
  param(out, 12, "selected", "no");
  param(out, 12, "zoomScaleX", "1");
  param(out, 12, "zoomScaleY", "1");
  param(out, 12, "selectedLoopIdx", "0");
  param(out, 12, "curEditorTab", "0");
  line(out, 10, "</Parameters>");
  out += loop_block;
  line(out, 10, "<Sample>");
  param(out, 12, "file_ex2", encoded);
  line(out, 10, "</Sample>");
  line(out, 10, "<Slices/>");
  line(out, 8, "</K2_Zone>");
  return out;
}

}  // namespace qm::formats::kontakt
