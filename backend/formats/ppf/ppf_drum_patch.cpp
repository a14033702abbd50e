/*
 * Turns a list of drums into a new waveform section for a voice XML. The pugixml helpers read the
 * template's voice elements to learn which key plays which waveform number, while the template's
 * own waveforms are read separately as XmlElement trees that supply the keybank and sample to
 * copy. patch_uvf_drums joins the two: it builds one waveform for each drum it can place, holds
 * them by waveform number, then writes the section in the template's order and splices it on.
 * Waves are found by the address of a region's JSON value, so the regions must stay where they
 * were when the map was built, and round robins have to be dropped before that.
 */
#include "formats/ppf/ppf_drum_patch.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <pugixml.hpp>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_element_props.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_mapping.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_xml_edit.hpp"
#include "model/kit_drums.hpp"

namespace qm::formats::ppf {

namespace {

const qm::Json kNull = nullptr;

bool named(pugi::xml_node n, std::string_view name) {
  return n.type() == pugi::node_element && local_tag(n.name()) == name;
}

// Answers an empty node when no child matches; it tests false, which text_of relies on.
pugi::xml_node child_named(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c : parent.children())
    if (named(c, name)) return c;
  return {};
}

// The text of the first child `name`, as stored; none without one.
std::optional<std::string> text_of(pugi::xml_node parent, std::string_view name) {
  if (!parent) return std::nullopt;
  const pugi::xml_node n = child_named(parent, name);
  if (!n) return std::nullopt;
  std::string data;
  bool any = false;
  // Only text before the first child element is gathered; comments are passed over and CDATA parts
  // are joined on.
  for (pugi::xml_node c = n.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      data += c.value();
      any = true;
    }
  }
  // Keeps "no text at all" apart from an empty CDATA section, which yields an empty string.
  if (!any) return std::nullopt;
  return data;
}

// Every element named `name` in document order, without recursion.
std::vector<pugi::xml_node> all_named(pugi::xml_node root, std::string_view name) {
  std::vector<pugi::xml_node> out;
  std::vector<pugi::xml_node> stack = {root};
  while (!stack.empty()) {
    const pugi::xml_node n = stack.back();
    stack.pop_back();
    if (named(n, name)) out.push_back(n);
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node c : n.children())
      if (c.type() == pugi::node_element) kids.push_back(c);
    // Children are pushed last to first so that the first is popped next; this is what makes the
    // result come out in document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// The first oscillatorBlock found decides, even when it holds no waveformNum: the answer is then
// none and later blocks are not searched.
std::optional<std::string> waveform_num_of(pugi::xml_node element) {
  for (pugi::xml_node bc : element.children()) {
    if (!named(bc, "blockComposition")) continue;
    for (pugi::xml_node osc : bc.children()) {
      if (!named(osc, "oscillatorBlock")) continue;
      return text_of(osc, "waveformNum");
    }
  }
  return std::nullopt;
}

std::int64_t python_int(const std::string& text) {
  if (const auto v = qm::parse_int(text)) return *v;
  throw qm::ValueError("invalid literal for int() with base 10: " + qm::quoted(text));
}

// The 1-based take of a region. A missing field, a null or a value that strict_int refuses counts
// as 1, so such a region is kept by drop_round_robins.
std::int64_t round_robin_position(const qm::Json& region) {
  const qm::Json& v = _first(region, {"roundRobinIndex", "round_robin", "roundRobin", "seq_position"}, kNull);
  if (v.is_null()) return 1;
  try {
    // Text must spell a whole number; a number is cut toward zero. NaN and
    // infinity have no integer reading and count as the first take.
    return qm::strict_int(v);
  } catch (const qm::Error&) {
    return 1;
  }
}

std::string drum_name(const qm::Json& drum) {
  const qm::Json& name = _first(drum, {"name"}, kNull);
  if (!qm::truthy(name)) return "drum";
  return name.is_string() ? name.get<std::string>() : qm::value_text(name);
}

// The template parts that drums are copied from. The pointers reach into the vector given to
// find_drum_donor, which must outlive the Donor and stay unchanged.
struct Donor {
  const XmlElement* keybank;
  const XmlElement* sample;
  std::string path_field;
};

// The first waveform that has a keybank supplies the model, and the sample must come from that
// same keybank. The path field follows the name that sample uses, so the copies refer to their
// waves the way the template does.
Donor find_drum_donor(const std::vector<XmlElement>& waveforms) {
  if (waveforms.empty()) throw PpfExportError("template voice declares no <waveform>");
  const XmlElement* kb = nullptr;
  for (const auto& w : waveforms) {
    if ((kb = w.child("keybank")) != nullptr) break;
  }
  if (kb == nullptr) throw PpfExportError("template voice has no <keybank> to model a drum on");
  const XmlElement* sample = kb->child("sample");
  if (sample == nullptr) throw PpfExportError("template voice has no <sample> to model on");
  return {kb, sample, sample->child("waveFilePath") != nullptr ? "waveFilePath" : "waveFile"};
}

// A lookup by address: a copy of a region, however equal, is not found. An absent entry, a null
// record and a record without EUIDs all count as no wave.
const WaveRecord* wave_of(const WaveMap& waves_for, const qm::Json& region) {
  const auto it = waves_for.find(&region);
  if (it == waves_for.end() || it->second == nullptr || it->second->euids.empty()) return nullptr;
  return it->second;
}

// Builds one waveform with a keybank per kept region, from the softest velocity upward. `kept`
// must hold only indices for which wave_of answers a record, since the results are dereferenced
// unchecked.
XmlElement drum_waveform(std::int64_t number, const qm::Json& regions, const std::vector<std::size_t>& kept,
                         const WaveMap& waves_for, const Donor& donor) {
  bool stereo = false;
  // One stereo wave makes the whole waveform stereo, even if its other layers are mono.
  for (std::size_t i : kept) stereo = stereo || wave_of(waves_for, regions[i])->euids.size() == 2;
  XmlElement wf{"waveform", {{"number", std::to_string(number)}}, std::nullopt, {}};
  wf.children.push_back(XmlElement{"name", {}, std::nullopt, {}});
  _set_text(wf, "maxSampleCount", stereo ? "2" : "1");
  _set_text(wf, "useStereoCh", stereo ? "ON" : "OFF");
  // Worked out over all regions, not just the kept ones, so that the original region index fits
  // below.
  const std::vector<double> pans = keybank_pans(regions);
  std::vector<std::pair<qm::Json, std::size_t>> layers;  // (mapping, region index)
  for (std::size_t i : kept) layers.emplace_back(region_mapping(regions[i]), i);
  // Stable, so regions with the same low velocity stay in their given order.
  std::stable_sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) {
    return a.first.at("lovel").template get<std::int64_t>() < b.first.at("lovel").template get<std::int64_t>();
  });
  for (std::size_t layer = 0; layer < layers.size(); ++layer) {
    auto& [info, i] = layers[layer];
    const WaveRecord& wave = *wave_of(waves_for, regions[i]);
    // Every layer plays at its wave's own pitch on the drum's key: a region
    // whose root lies away from its key carries the distance in its tune.
    const double shift = static_cast<double>(info.at("low").get<std::int64_t>() - info.at("root").get<std::int64_t>()) *
                         qm::model::key_tracking_cents(regions[i]) / 100.0;
    info["tune"] = info.value("tune", 0.0) + shift;
    // The shift had to be taken first, as low and root lose the region's values here. With low 36,
    // root 60 and a tracking of 100 cents, the shift is -24. The keybank can span all keys because
    // the voice element playing it is limited to a single note.
    info["low"] = 0;
    info["high"] = 127;
    info["root"] = 60;
    info["center_note"] = 60;
    info["loops"] = false;
    info["one_shot"] = true;
    info["kb_pan"] = pans[i];
    XmlElement kb = _copy_keybank(*donor.keybank, static_cast<std::int64_t>(layer), info, wave);
    _set_text(kb, "noteLimitLo", "C-2");
    _set_text(kb, "noteLimitHi", "G8");
    _set_text(kb, "centerNote", "C3");
    _set_text(kb, "fixedPitch", qm::truthy(_first(regions[i], {"fixed_pitch"}, kNull)) ? "ON" : "OFF");
    _set_text(kb, "oneShot", "ON");
    static const std::vector<std::string> mono = {"MONO"}, pair = {"LEFT", "RIGHT"};
    // One EUID gives a single MONO sample; two give LEFT, then RIGHT, in the record's order.
    const auto& positions = wave.euids.size() == 1 ? mono : pair;
    for (std::size_t k = 0; k < std::min(positions.size(), wave.euids.size()); ++k)
      kb.children.push_back(_copy_sample(*donor.sample, positions[k], wave.euids[k], donor.path_field, info, wave));
    wf.children.push_back(std::move(kb));
  }
  return wf;
}

}  // namespace

std::map<std::int64_t, std::int64_t> drum_key_slots(std::string_view template_xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer(template_xml.data(), template_xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result)
    throw qm::ValueError(std::string(result.description()) + " (at byte " + std::to_string(result.offset) + ")");
  std::map<std::int64_t, std::int64_t> slots;
  std::int64_t index = 0;
  for (pugi::xml_node common : all_named(doc, "voiceCommon")) {
    for (pugi::xml_node element : common.children()) {
      if (!named(element, "voiceElement")) continue;
      // Counted before the tests below, so skipped elements use up a number too, and the count
      // runs on across voiceCommon blocks. An element without a waveformNum falls back to this
      // index: the third element overall gets waveform 2.
      const std::int64_t here = index++;
      const auto lo = text_of(element, "noteLimitLo"), hi = text_of(element, "noteLimitHi");
      // The limits are compared as text, so one note spelled in two ways does not count as a
      // single key.
      if (!lo || lo->empty() || lo != hi) continue;
      const auto num = waveform_num_of(element);
      const std::int64_t waveform = num ? python_int(*num) : here;
      slots[note_name_to_midi(*lo)] = waveform;
    }
  }
  return slots;
}

// Works on a copy, leaving the caller's array whole. The regions returned are new values at new
// addresses, so a WaveMap has to be built on the result, not on the input.
qm::Json drop_round_robins(const qm::Json& regions, std::vector<std::string>& warnings, std::string_view label) {
  return drop_round_robins(qm::Json(regions), warnings, label);
}

qm::Json drop_round_robins(qm::Json&& regions, std::vector<std::string>& warnings, std::string_view label) {
  qm::Json kept = qm::Json::array();
  std::int64_t dropped = 0;
  // Anything but an array gives an empty array and no warning.
  if (regions.is_array()) {
    for (auto& r : regions) {
      if (round_robin_position(r) > 1) {
        ++dropped;
      } else {
        kept.push_back(std::move(r));
      }
    }
  }
  if (dropped > 0) {
    warnings.push_back(std::string(label) + ": " + std::to_string(dropped) +
                       " round-robin take(s) dropped \u2014 a Genos drum is velocity layers only");
  }
  return kept;
}

std::pair<std::string, std::vector<std::string>> patch_uvf_drums(std::string_view template_xml, const qm::Json& drums,
                                                                 const WaveMap& waves_for) {
  const std::vector<XmlElement> existing = _local_waveforms(template_xml);
  const Donor donor = find_drum_donor(existing);
  const auto slots = drum_key_slots(template_xml);
  std::vector<std::int64_t> numbers;
  for (std::size_t p = 0; p < existing.size(); ++p) {
    const std::string* attr = existing[p].attribute("number");
    const auto v = attr ? qm::parse_int(*attr) : std::nullopt;
    // A waveform whose number is missing or unreadable goes by its position in the template.
    numbers.push_back(v ? *v : static_cast<std::int64_t>(p));
  }
  const std::set<std::int64_t> known(numbers.begin(), numbers.end());

  std::vector<std::string> notes;
  struct Placed {
    XmlElement waveform;
    std::string name;
    std::int64_t key;
  };
  std::map<std::int64_t, Placed> placed;
  const std::size_t count = drums.is_array() ? drums.size() : 0;
  for (std::size_t d = 0; d < count; ++d) {
    const qm::Json& drum = drums[d];
    const std::int64_t key = qm::strict_int(drum.at("key"));
    const auto slot = slots.find(key);
    // A slot may name a waveform that the template does not declare itself; the drum is then
    // refused like one with no slot.
    if (slot == slots.end() || !known.count(slot->second)) {
      notes.push_back(drum_name(drum) + ": key " + std::to_string(key) +
                      " has no element in the template \u2014 not written");
      continue;
    }
    // Must remain a reference: a copy would change the addresses that wave_of looks up.
    const qm::Json& regions = drum.at("regions");
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < regions.size(); ++i)
      if (wave_of(waves_for, regions[i]) != nullptr) kept.push_back(i);
    // Skipped before the slot is touched, so a drum without waves cannot displace an earlier one.
    if (kept.empty()) continue;
    XmlElement wf = drum_waveform(slot->second, regions, kept, waves_for, donor);
    // Keys may share a waveform. If 36 and 38 both lead to waveform 5, the drum on 38 is written
    // and the one on 36 gets the note.
    if (const auto earlier = placed.find(slot->second); earlier != placed.end()) {
      // The later drum is written; the earlier one says why it is not.
      notes.push_back(earlier->second.name + ": key " + std::to_string(earlier->second.key) +
                      " shares its template element with " + drum_name(drum) + " (key " + std::to_string(key) +
                      ") \u2014 not written");
    }
    placed[slot->second] = {std::move(wf), drum_name(drum), key};
  }

  std::string body;
  // Going through the template's numbers, not the placed drums, keeps the waveform order and gives
  // numbers without a drum an empty waveform.
  for (std::int64_t number : numbers) {
    const auto it = placed.find(number);
    body += _yamaha_xml(it != placed.end() ? it->second.waveform : _empty_waveform(number), 1);
  }
  // Everything from the splice point on is replaced, including the root's closing tag, which is
  // why that tag is written again after the body.
  const SplicePoint at = splice_point(template_xml);
  std::string out(template_xml.substr(0, at.offset));
  out += '\n';
  out += body;
  out += "</" + at.root + ">\n";
  return {std::move(out), std::move(notes)};
}

}  // namespace qm::formats::ppf
