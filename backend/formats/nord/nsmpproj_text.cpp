/*
 * Reduces staged regions to plain zone values and prints those as the project's nested blocks. A
 * document is first filled zone by zone and checked as a whole, so a refusal comes before the
 * first character of text; only then does emit_document walk the zone list, several times, once
 * for each kind of block. The blocks of one zone are tied together by zone_id and file_id, and the
 * declared sizes must agree with the blocks that follow. Lines either gathers the text for
 * build_nsmpproj_text or passes it on for write_nsmpproj_text, so both give the same characters.
 */
#include "formats/nord/nsmpproj_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "formats/nord/nsmpproj_staging.hpp"

namespace qm::formats::nord {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 14> SAMPLIB_ATTRS = {{{"m_decay", "5"},
                                                 {"m_release", "30"},
                                                 {"m_monoMode", "0"},
                                                 {"m_dynamics", "0"},
                                                 {"m_velAmpl", "1"},
                                                 {"m_velTimbre", "1"},
                                                 {"m_octaveShift", "0"},
                                                 {"m_atkVelocityAmount", "0"},
                                                 {"m_ne3SlowAttackMode", "0"},
                                                 {"m_fltSlope", "0"},
                                                 {"m_phaseVar", "0"},
                                                 {"m_rndStart", "0"},
                                                 {"m_fltKBT", "1"},
                                                 {"m_voiceMode", "0"}}};

// Used twice: directly in the instrument block and again in the middle of map_zone_tail, so an
// edit here changes both places.
constexpr std::array<Pair, 10> INSTRUMENT_EQ = {{{"m_eqLowCutFreq", "50.000000"},
                                                 {"m_eqLowCutEnable", "0"},
                                                 {"m_eqMidGain_0", "0.000000"},
                                                 {"m_eqMidGain_1", "0.000000"},
                                                 {"m_eqMidFreq_0", "1000.000000"},
                                                 {"m_eqMidFreq_1", "4000.000000"},
                                                 {"m_eqMidQ_0", "0.500000"},
                                                 {"m_eqMidQ_1", "0.500000"},
                                                 {"m_eqMidEnable_0", "0"},
                                                 {"m_eqMidEnable_1", "0"}}};

constexpr std::array<Pair, 5> MAP_ZONE_IMAGING = {{{"m_ImagingEnable", "0"},
                                                   {"m_ImagingL", "1.000000"},
                                                   {"m_ImagingR2L", "0.000000"},
                                                   {"m_ImagingL2R", "0.000000"},
                                                   {"m_ImagingR", "1.000000"}}};

constexpr std::array<Pair, 29> MAP_ZONE_EQ = {{{"m_eqHiCutFreq", "10000.000000"},
                                               {"m_eqHiCutEnable", "0"},
                                               {"m_eqMidGain_2", "0.000000"},
                                               {"m_eqMidFreq_2", "6000.000000"},
                                               {"m_eqMidQ_2", "0.500000"},
                                               {"m_eqMidEnable_2", "0"},
                                               {"m_eqMidDynGainEn_0", "0"},
                                               {"m_eqMidDynGainEn_1", "0"},
                                               {"m_eqMidDynGainEn_2", "0"},
                                               {"m_eqMidVarGainEn_0", "0"},
                                               {"m_eqMidVarGainEn_1", "0"},
                                               {"m_eqMidVarGainEn_2", "0"},
                                               {"m_eqMidVarGainAtcTime_0", "0.000000"},
                                               {"m_eqMidVarGainAtcTime_1", "0.000000"},
                                               {"m_eqMidVarGainAtcTime_2", "0.000000"},
                                               {"m_eqMidVarGainDcyTime_0", "0.000000"},
                                               {"m_eqMidVarGainDcyTime_1", "0.000000"},
                                               {"m_eqMidVarGainDcyTime_2", "0.000000"},
                                               {"m_eqDynLPEnable", "0"},
                                               {"m_eqDynLPHoldOff", "0.200000"},
                                               {"m_eqDynLPInitialFreqHi", "17000.000000"},
                                               {"m_eqDynLPInitialFreqLo", "10000.000000"},
                                               {"m_eqDynLPFinalFreqHi", "5000.000000"},
                                               {"m_eqDynLPFinalFreqLo", "3000.000000"},
                                               {"m_eqDynLPReleaseFreqHi", "8000.000000"},
                                               {"m_eqDynLPReleaseFreqLo", "3000.000000"},
                                               {"m_eqDynLPFinalFreq2Hi", "3000.000000"},
                                               {"m_eqDynLPFinalFreq2Lo", "2000.000000"},
                                               {"m_eqTrackingMultFactor", "1.000000"}}};

// The 65 pairs every map zone carries, in their fixed order.
const std::vector<std::pair<std::string, std::string>>& map_zone_tail() {
  // Built on the first call and shared by the later ones; the initialisation of a local static is
  // thread-safe. The parts add up to 5 + 10 + 29 + 10 + 1 + 10 = 65 pairs.
  static const std::vector<std::pair<std::string, std::string>> tail = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : MAP_ZONE_IMAGING) out.emplace_back(k, v);
    for (const auto& [k, v] : INSTRUMENT_EQ) out.emplace_back(k, v);
    for (const auto& [k, v] : MAP_ZONE_EQ) out.emplace_back(k, v);
    for (int band = 1; band <= 10; ++band) out.emplace_back("m_eqTrackingGain" + std::to_string(band), "0.000000");
    out.emplace_back("m_eqTrackingEnable", "0");
    for (int band = 1; band <= 10; ++band) out.emplace_back("m_eqTrackingBand" + std::to_string(band) + "Enable", "0");
    return out;
  }();
  return tail;
}

std::string fixed6(double x) {
  // glibc's printf rounds the exact binary value correctly.
  char buf[400];
  // The largest finite double has 309 digits before the point; with a sign, the point and six
  // decimals that makes 317 characters, so 400 hold it and the terminator.
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return buf;
}

// Values are written bare: a line break or another control character in a
// name would start a new entry that every reader then takes for real.
const std::string& writable_text(const std::string& value) {
  for (char32_t cp : utf8_decode(value)) {
    if (cp < 0x20 || cp == 0x7F)
      throw NsmpprojExportError(quoted(value) +
                                " cannot be written into a Nord project: it holds a line break or another "
                                "control character");
  }
  return value;
}

// Builds indented text in one buffer. Without a sink the text stays until take; with one, close
// hands it on once a piece has gathered and flush delivers the rest. The caller keeps the depths
// of open and close paired, as nesting is not tracked.
class Lines {
 public:
  Lines() = default;
  // Hands the text to `sink` a piece at a time, where it would gather it
  // whole: a bank's document runs to some 4 KB a zone.
  explicit Lines(const std::function<void(std::string_view)>& sink) : sink_(&sink) { out_.reserve(PIECE * 2); }
  void open(int depth, std::string_view name) {
    indent(depth);
    out_.append(name);
    out_ += " {\n";
  }
  // Only here is the size tested, so pieces handed on in passing end after a complete closing
  // line, and the buffer may run past PIECE by the entries of the block in hand.
  void close(int depth) {
    indent(depth);
    out_ += "}\n";
    if (sink_ != nullptr && out_.size() >= PIECE) flush();
  }
  // The sink sees a view of the buffer, which is cleared right after the call: it must use or copy
  // the text before it returns.
  void flush() {
    if (sink_ == nullptr || out_.empty()) return;
    (*sink_)(out_);
    out_.clear();
  }
  void entry(int depth, std::string_view key, std::string_view value) {
    indent(depth);
    out_.append(key);
    out_ += " = ";
    out_.append(value);
    out_ += '\n';
  }
  void entry(int depth, std::string_view key, std::int64_t value) { entry(depth, key, std::to_string(value)); }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  // Depths are given in blanks, as the format's tables state them.
  void indent(int blanks) { out_.append(static_cast<std::size_t>(blanks), ' '); }
  static constexpr std::size_t PIECE = std::size_t{1} << 20;
  // Borrowed: the function passed to the constructor must outlive this object. Null means gather.
  const std::function<void(std::string_view)>* sink_ = nullptr;
  std::string out_;
};

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// Only a forward slash separates: "drums/kick.wav" gives "kick.wav", while a name without one
// comes back whole.
std::string last_component(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string fmt_real(const Json& value) { return fixed6(strict_real(value)); }

// Settles the key range, then the loop together with the end, then file name and rate. Keys out of
// order or range are swapped and clamped, whereas a value that is no number throws.
NsmpprojZone nsmpproj_zone(const Json& region, std::int64_t index) {
  const Json* root_value = find_key(region, "pitch_keycenter");
  // The default 60 stands in for a missing key only; a value that is present must pass strict_int.
  const std::int64_t root = root_value == nullptr ? 60 : strict_int(*root_value);
  const Json* lo_value = find_key(region, "lokey");
  const Json* hi_value = find_key(region, "hikey");
  std::int64_t lokey = lo_value == nullptr ? root : strict_int(*lo_value);
  std::int64_t hikey = hi_value == nullptr ? root : strict_int(*hi_value);
  // A single given bound can land on the wrong side of the root: root 60 with only lokey 72 gives
  // 72 to 60, which becomes 60 to 72.
  if (hikey < lokey) std::swap(lokey, hikey);

  bool loop_on = is_forward_loop(region);
  const Json* ls_value = find_key(region, "loop_start");
  // A missing or zero start means frame 0. A given start is converted even when the loop is off.
  double loop_start = truthy(ls_value) ? strict_real(*ls_value) : 0.0;
  const Json* frames_value = truthy(find_key(region, "frames")) ? find_key(region, "frames")
                                                                : find_key(region, "total_frames");
  const Json* le_value = find_key(region, "loop_end");
  // A loop end counts only while the loop is on, so a region without a loop keeps its full length
  // whatever loop_end says.
  const bool has_loop_end = loop_on && truthy(le_value);
  double end = 0.0;
  // With a loop, frames 9000 and loop end 5000 give an end of 5000, while frames 4000 and loop end
  // 5000 give 4000. With neither value the end stays 0.
  if (truthy(frames_value)) {
    end = strict_real(*frames_value);
    // A forward loop plays to its loop end, never past the sample's last
    // frame: a staged cut records the loop end as its length, a whole copy
    // keeps its own.
    if (has_loop_end) end = std::min(end, strict_real(*le_value));
  } else if (has_loop_end) {
    // The case describe_copy leaves behind for a looping record without a frame count.
    end = strict_real(*le_value);
  }
  // Clipping the end can leave the loop without length: frames 400 with a loop 500 to 4000 gives
  // an end of 400, before the start. The zone then keeps that end unlooped, and loop_length below
  // is positive whenever the loop is on.
  if (loop_on && loop_start >= end) {
    loop_on = false;
    loop_start = 0.0;
  }

  std::string filename;
  if (const Json* name = first_truthy(region, {"_export_filename", "sample", "original_reference"})) {
    filename = last_component(text_of(*name));
  } else {
    filename = "zone_" + std::to_string(index + 1) + ".wav";
  }
  const Json* rate_value = first_truthy(region, {"sample_rate", "sampleRate"});
  const std::int64_t rate = rate_value == nullptr ? 44100 : strict_int(*rate_value);

  NsmpprojZone zone;
  // Both ids follow from the index alone: index 0 gives zone 129 and file 1, index 1 gives 130 and
  // 2. Regions that share a sample therefore still get separate audio file blocks.
  zone.zone_id = FIRST_ZONE_ID + index;
  zone.file_id = index + 1;
  // Clamping after the swap keeps the bounds in order: -5 to 130 becomes 0 to 127. The root is
  // clamped by itself and may lie outside the range.
  zone.root_key = std::clamp<std::int64_t>(root, 0, 127);
  zone.lokey = std::clamp<std::int64_t>(lokey, 0, 127);
  zone.hikey = std::clamp<std::int64_t>(hikey, 0, 127);
  zone.filename = std::move(filename);
  zone.sample_rate = rate;
  zone.end = end;
  zone.loop_enabled = loop_on;
  zone.loop_start = loop_on ? loop_start : 0.0;
  // The zone carries a length, not a loop end: start 500 and end 4000 give 3500.
  zone.loop_length = loop_on ? end - loop_start : 0.0;
  return zone;
}

Json zone_from_region(const Json& region, std::int64_t index) {
  NsmpprojZone z = nsmpproj_zone(region, index);
  Json zone = Json::object();
  zone["zone_id"] = z.zone_id;
  zone["file_id"] = z.file_id;
  zone["root_key"] = z.root_key;
  zone["lokey"] = z.lokey;
  zone["hikey"] = z.hikey;
  zone["filename"] = std::move(z.filename);
  zone["sample_rate"] = z.sample_rate;
  zone["end"] = z.end;
  zone["loop_enabled"] = z.loop_enabled;
  zone["loop_start"] = z.loop_start;
  zone["loop_length"] = z.loop_length;
  return zone;
}

// A caller that fills doc.zones itself must run this before write_nsmpproj_text, which makes no
// checks of its own. The name is stored before it is tested, so a refused document may already
// hold it.
void check_nsmpproj_document(NsmpprojDocument& doc, std::string_view instrument_name) {
  if (doc.zones.empty()) throw NsmpprojExportError("Nothing to export: the instrument has no regions.");
  doc.name = std::string(instrument_name);
  writable_text(doc.name);
  for (const NsmpprojZone& z : doc.zones) writable_text(z.filename);
}

NsmpprojDocument nsmpproj_document(const Json& regions, std::string_view instrument_name, std::int64_t modify_date) {
  NsmpprojDocument doc;
  doc.modify_date = modify_date;
  // Regions that are no array leave the zone list empty, and the check below then refuses them as
  // nothing to export. Conversion errors come out of the loop, ahead of that check.
  if (regions.is_array()) {
    doc.zones.reserve(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i)
      doc.zones.push_back(nsmpproj_zone(regions[i], static_cast<std::int64_t>(i)));
  }
  check_nsmpproj_document(doc, instrument_name);
  return doc;
}

namespace {

// Needs at least one zone, as check_nsmpproj_document ensures: the note range has no meaning for
// an empty list. Sizes are printed before the blocks they count, so a block added or dropped here
// needs its size entry changed too.
void emit_document(const NsmpprojDocument& doc, Lines& out) {
  const std::vector<NsmpprojZone>& zones = doc.zones;
  const std::string& name = doc.name;
  const std::int64_t modify_date = doc.modify_date;

  // Started at the opposite ends, so the first zone sets both; nsmpproj_zone has already clamped
  // the keys to 0 to 127.
  std::int64_t lo_note = 127, hi_note = 0;
  for (const NsmpprojZone& z : zones) {
    lo_note = std::min(lo_note, z.lokey);
    hi_note = std::max(hi_note, z.hikey);
  }
  const auto zone_count = static_cast<std::int64_t>(zones.size());
  // Keys in a gap count too: zones 36 to 40 and 60 to 72 give 72 - 36 + 1 = 37 notes, the number
  // of note_info blocks printed further down.
  const std::int64_t note_count = hi_note - lo_note + 1;
  const std::string date = std::to_string(modify_date);

  out.open(0, "SMACEditorProject");
  out.entry(2, "m_fileFormatVersion", FILE_FORMAT_VERSION);
  out.entry(2, "m_createdByProdName", PRODUCT_NAME);
  out.entry(2, "m_createdByProdVer", PRODUCT_VERSION);

  out.open(2, "document");
  out.entry(4, "m_zones.size", zone_count);
  out.entry(4, "m_instruments.size", 1);
  out.entry(4, "m_audioFiles.size", zone_count);
  out.entry(4, "m_maxStrength", 0);
  out.entry(4, "m_minStrength", 0);
  out.entry(4, "m_modifyDate", date);
  out.close(2);

  for (const NsmpprojZone& z : zones) {
    out.open(2, "audio_file");
    out.entry(4, "m_id", z.file_id);
    out.entry(4, "m_fullName", z.filename);
    out.entry(4, "m_sampleRate", z.sample_rate);
    out.entry(4, "m_modifyDate", date);
    out.close(2);
  }

  for (const NsmpprojZone& z : zones) {
    const std::string end = fixed6(z.end);
    out.open(2, "common_zone");
    out.entry(4, "m_zoneId", z.zone_id);
    out.entry(4, "m_strokes.size", 1);
    out.entry(4, "m_modifyDate", date);
    out.entry(4, "m_mapTopNote", 0);
    out.open(4, "common_stroke");
    // The stroke's id is the zone's file_id again; instrument_stroke and map_stroke repeat it, so
    // a change to one must reach all three.
    out.entry(6, "m_globalID", z.file_id);
    out.entry(6, "m_fileID", z.file_id);
    out.entry(6, "m_strokeType", 0);
    out.entry(6, "m_strength", 0);
    out.entry(6, "m_shortLoopUsesPitch", 1);
    // The start stays at zero because a trim is made in the audio file itself, and write_trimmed
    // counts the loop points from the cut's first frame.
    out.entry(6, "m_begin", "0.000000");
    out.entry(6, "m_end", end);
    out.entry(6, "m_start", "0.000000");
    out.entry(6, "m_startSecondary", "0.000000");
    out.entry(6, "m_stop", end);
    out.entry(6, "m_loopEnabled", z.loop_enabled ? 1 : 0);
    out.entry(6, "m_shortLoopEnabled", 0);
    out.entry(6, "m_loopLengthShort", "0.000000");
    out.entry(6, "m_loopXFadeShort", 10);
    out.entry(6, "m_loopStart", fixed6(z.loop_start));
    out.entry(6, "m_loopLengthLong", fixed6(z.loop_length));
    out.entry(6, "m_loopDecayEnabled", 0);
    out.entry(6, "m_loopDecay", "20.000000");
    out.entry(6, "m_loopDetune", 0);
    out.entry(6, "m_loopXFadeLengthLong", "0.000000");
    out.entry(6, "m_loopXFModeLong", 0);
    out.entry(6, "m_release", "0.000000");
    out.entry(6, "m_fadeInEnable", 0);
    out.entry(6, "m_fadeInLength", "9600.000000");
    out.entry(6, "m_fadeOutLength", "9600.000000");
    out.entry(6, "m_fadeOutRef", 0);
    out.entry(6, "m_fadeOutMode", 0);
    out.entry(6, "m_fadeOutEnable", 0);
    out.entry(6, "m_modifyDate", date);
    out.close(4);
    out.close(2);
  }

  out.open(2, "instrument");
  out.entry(4, "m_id", 0);
  out.entry(4, "m_type", 0);
  out.entry(4, "m_name", name);
  out.entry(4, "m_crc", 0);
  out.entry(4, "m_crcProj", 0);
  out.entry(4, "m_revision", 0);
  out.entry(4, "m_zones.size", zone_count);
  out.entry(4, "m_maps.size", 1);
  out.entry(4, "m_modifyDate", date);
  out.entry(4, "m_loopDecayEnabled", 0);
  out.entry(4, "m_loopDecayHi", "20.000000");
  out.entry(4, "m_loopDecayLo", "20.000000");
  out.open(4, "default_params");
  out.entry(6, "m_bufferSize", 0);
  out.entry(6, "m_buffer", "");
  out.close(4);
  out.open(4, "samplib_attrs");
  for (const auto& [k, v] : SAMPLIB_ATTRS) out.entry(6, k, v);
  out.close(4);
  out.entry(4, "m_categoryCategory", 15);
  out.entry(4, "m_categorySubCategory", 0);
  out.entry(4, "m_categoryTimbre", 0);
  out.entry(4, "m_categoryEnvelope", 0);
  out.entry(4, "m_categoryMotion", 1);
  out.entry(4, "m_categoryProduction", "Production");
  out.entry(4, "m_categoryOrigin", "Origin");
  out.entry(4, "m_categoryDynamicsEnable", 0);
  for (const auto& [k, v] : INSTRUMENT_EQ) out.entry(4, k, v);

  for (const NsmpprojZone& z : zones) {
    out.open(4, "instrument_zone");
    out.entry(6, "m_zoneId", z.zone_id);
    out.entry(6, "m_strokes.size", 1);
    out.entry(6, "m_modifyDate", date);
    out.open(6, "instrument_stroke");
    out.entry(8, "m_globalID", z.file_id);
    out.entry(8, "m_modifyDate", date);
    out.close(6);
    out.close(4);
  }

  out.open(4, "map_info");
  out.entry(6, "m_id", 0);
  out.entry(6, "m_name", "Map");
  out.entry(6, "m_gain", "1.000000");
  out.entry(6, "m_detune", 0);
  out.entry(6, "m_files.size", zone_count);
  out.entry(6, "m_notes.size", note_count);
  out.entry(6, "m_zones.size", zone_count);
  out.entry(6, "m_modifyDate", date);
  for (int i = 0; i < 8; ++i) out.entry(6, "m_macroSpinCtrlVal[" + std::to_string(i) + "]", "1.000000");
  out.entry(6, "m_normalize", 0);
  out.entry(6, "m_emphasisMode", 0);
  for (const NsmpprojZone& z : zones) {
    out.open(6, "map_audiofile");
    out.entry(8, "m_id", z.file_id);
    out.entry(8, "m_isEnabled", 1);
    out.entry(8, "m_modifyDate", date);
    out.close(6);
  }
  // Both ends are included and gaps are filled, which keeps this in step with note_count.
  for (std::int64_t note = lo_note; note <= hi_note; ++note) {
    out.open(6, "note_info");
    out.entry(8, "m_no", note);
    out.entry(8, "m_gain", "1.000000");
    out.entry(8, "m_detune", 0);
    out.entry(8, "m_modifyDate", date);
    out.close(6);
  }
  const auto& tail = map_zone_tail();
  // The only block that holds the root and the key range, joined to its common_zone by m_zoneId.
  for (const NsmpprojZone& z : zones) {
    out.open(6, "map_zone");
    out.entry(8, "m_zoneId", z.zone_id);
    out.entry(8, "m_rootKey", z.root_key);
    out.entry(8, "m_isEnabled", 1);
    out.entry(8, "m_btmNote", z.lokey);
    out.entry(8, "m_topNote", z.hikey);
    out.entry(8, "m_zoneMode", 0);
    out.entry(8, "m_zonePlayback", 0);
    out.entry(8, "m_isOneShot", 0);
    for (const auto& [k, v] : tail) out.entry(8, k, v);
    out.entry(8, "m_strokes.size", 1);
    out.entry(8, "m_modifyDate", date);
    out.open(8, "map_stroke");
    out.entry(10, "m_globalID", z.file_id);
    out.entry(10, "m_isEnabled", 1);
    out.entry(10, "m_gain", "1.000000");
    out.entry(10, "m_detune", 0);
    out.entry(10, "m_relStrength", 1);
    out.entry(10, "m_relStrengthEdited", 0);
    out.entry(10, "m_relStrengthTop", 16384);
    out.entry(10, "m_relStrengthTopEdited", 0);
    out.entry(10, "m_velocityMin", 0);
    out.entry(10, "m_velocityMax", 127);
    out.entry(10, "m_attackLen", "0.000000");
    out.entry(10, "m_modifyDate", date);
    out.close(8);
    out.close(6);
  }
  // Closes map_info, instrument and the project in turn; the last line's break is the single one
  // that ends the text.
  out.close(4);
  out.close(2);
  out.close(0);
}

}  // namespace

void write_nsmpproj_text(const NsmpprojDocument& doc, const std::function<void(std::string_view)>& sink) {
  Lines out(sink);
  emit_document(doc, out);
  // Delivers what is left below one piece; a small document reaches the sink only here, in one
  // call.
  out.flush();
}

std::string build_nsmpproj_text(const Json& regions, std::string_view instrument_name, std::int64_t modify_date) {
  const NsmpprojDocument doc = nsmpproj_document(regions, instrument_name, modify_date);
  Lines out;
  // An estimate that spares regrowth, not a limit: 10 zones reserve 54096 bytes.
  out.reserve(doc.zones.size() * 5000 + 4096);
  emit_document(doc, out);
  return out.take();
}

}  // namespace qm::formats::nord
