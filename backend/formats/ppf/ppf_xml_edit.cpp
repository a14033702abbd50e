/*
 * Builds the XML of a patched voice from donor elements and from raw text. For new sections, a
 * donor keybank or sample is copied whole, its fields are overwritten from a mapping record and a
 * wave's figures, and a recursive serialiser appends the result to one output string. For the
 * rest, a cached regular expression finds one field in the raw text and the bytes around it are
 * stitched back unchanged. A figure the record lacks falls back to a default, while an unknown
 * wave rate or length leaves the donor's own value standing.
 */
#include "formats/ppf/ppf_xml_edit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_notes.hpp"

namespace qm::formats::ppf {

namespace {

// Field edits repeat the same few patterns thousands of times per export.
const qm::Regex& byte_pattern(const std::string& pattern) {
  // Each thread has its own cache, so no lock is needed. The returned reference points into it and
  // lasts until a later call on the same thread misses with 256 patterns stored and clears them
  // all, so use it at once and do not keep it.
  thread_local std::map<std::string, std::unique_ptr<qm::Regex>> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    if (cache.size() >= 256) cache.clear();
    it = cache.emplace(pattern, std::make_unique<qm::Regex>(pattern, qm::Regex::Bytes | qm::Regex::DotAll)).first;
  }
  return *it->second;
}

// Escaping makes a regex character in a tag, such as a dot, match only itself.
std::string ascii_name(std::string_view tag) {
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (static_cast<unsigned char>(tag[i]) >= 0x80) {
      throw qm::ValueError("'ascii' codec can't encode the tag " + qm::quoted(tag) + " (position " + std::to_string(i) +
                           "): ordinal not in range(128)");
    }
  }
  return qm::regex_escape(tag);
}

void write_attributes(std::string& out, const XmlElement& node) {
  for (const auto& [name, value] : node.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    out += xml_escape(value, _XML_ATTR());
    out += '"';
  }
}

void serialise(std::string& out, const XmlElement& node, int indent) {
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  out += pad;
  out += '<';
  out += node.tag;
  write_attributes(out, node);
  if (!node.children.empty()) {
    out += ">\n";
    for (const auto& c : node.children) serialise(out, c, indent + 1);
    out += pad;
    out += "</";
    out += node.tag;
    out += ">\n";
    return;
  }
  // Text that is blank after trimming counts as no text, so an element holding just spaces is
  // closed with "/>".
  const std::string text = node.text ? qm::strip(*node.text) : std::string();
  if (text.empty()) {
    out += "/>\n";
    return;
  }
  out += '>';
  out += xml_escape(text, _XML_TEXT());
  out += "</";
  out += node.tag;
  out += ">\n";
}

// A missing key and an explicit null both give the fallback; other values have to pass the strict
// conversion.
double real_of(const qm::Json& info, std::string_view key, double fallback) {
  const qm::Json* v = qm::find_key(info, key);
  if (v == nullptr || v->is_null()) return fallback;
  return qm::strict_real(*v);
}

std::int64_t int_of(const qm::Json& info, std::string_view key, std::int64_t fallback) {
  const qm::Json* v = qm::find_key(info, key);
  if (v == nullptr || v->is_null()) return fallback;
  return qm::strict_int(*v);
}

bool flag_of(const qm::Json& info, std::string_view key) { return qm::truthy(qm::find_key(info, key)); }

// The keybank's pan: kb_pan / 100 within -1..1; the donor's text is kept
// when it already reads as the same number.
void set_pan(XmlElement& kb, const qm::Json& info) {
  double pan = real_of(info, "kb_pan", 0.0);
  // std::clamp would hand a NaN through, since its comparisons are both false, and the pan would
  // be written as "nan".
  if (std::isnan(pan)) pan = 0.0;
  const std::string text = _fmt6(std::clamp(pan / 100.0, -1.0, 1.0));
  if (const XmlElement* current = kb.child("pan"); current && current->text) {
    const auto now = qm::parse_real(*current->text);
    // With kb_pan 50 the new text is "0.500000"; a donor that says "0.5" holds the same number and
    // keeps its spelling.
    if (now && *now == *qm::parse_real(text)) return;
  }
  _set_text(kb, "pan", text);
}

}  // namespace

std::string _fmt6(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double prints as 309 digits before the point, so with a sign, the point and six
  // decimals 400 bytes are enough.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return buf;
}

std::string _yamaha_xml(const XmlElement& node, int indent) {
  std::string out;
  serialise(out, node, indent);
  return out;
}

void _yamaha_xml_into(std::string& out, const XmlElement& node, int indent,
                      const std::function<void(std::string&, int)>& more) {
  // `more` runs only for a node that already has a child; for a childless node it is ignored.
  if (node.children.empty() || !more) {
    serialise(out, node, indent);
    return;
  }
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  out += pad;
  out += '<';
  out += node.tag;
  write_attributes(out, node);
  out += ">\n";
  for (const auto& c : node.children) serialise(out, c, indent + 1);
  more(out, indent + 1);
  out += pad;
  out += "</";
  out += node.tag;
  out += ">\n";
}

XmlElement _copy_keybank(const XmlElement& donor, std::int64_t number, const qm::Json& info, const WaveRecord& wave) {
  XmlElement kb = donor;
  kb.set_attribute("number", std::to_string(number));
  std::erase_if(kb.children, [](const XmlElement& c) { return c.tag == "sample"; });
  // The key limits and the centre note have no default: at() throws when the record lacks one,
  // unlike the velocities below.
  _set_text(kb, "noteLimitLo", midi_to_note_name(info.at("low")));
  _set_text(kb, "noteLimitHi", midi_to_note_name(info.at("high")));
  _set_text(kb, "velocityLimitLo", int_of(info, "lovel", 1));
  _set_text(kb, "velocityLimitHi", int_of(info, "hivel", 127));
  _set_text(kb, "centerNote", midi_to_note_name(info.at("center_note")));
  _set_text(kb, "volume", _fmt6(real_of(info, "volume", 0.0)));
  set_pan(kb, info);
  // The whole part cut toward zero; a tuning that is not finite has none.
  const double tune = real_of(info, "tune", 0.0);
  const std::int64_t coarse = qm::strict_int(qm::Json(tune));
  _set_text(kb, "tuneCoarse", coarse);
  // The remainder is in cents and keeps the sign of the tuning: -1.25 gives coarse -1 and fine
  // -25.000000.
  _set_text(kb, "tuneFine", _fmt6((tune - static_cast<double>(coarse)) * 100.0));
  _set_text(kb, "fixedPitch", flag_of(info, "fixed_pitch") ? "ON" : "OFF");
  _set_text(kb, "oneShot", flag_of(info, "one_shot") ? "ON" : "OFF");
  // A rate of 0 means the wave states none, so the donor's samplingFrequency stays.
  if (wave.rate != 0) _set_text(kb, "samplingFrequency", _fmt6(static_cast<double>(wave.rate)));
  return kb;
}

XmlElement _copy_sample(const XmlElement& donor, std::string_view position, std::string_view euid,
                        std::string_view path_field, const qm::Json& info, const WaveRecord& wave) {
  XmlElement s = donor;
  s.set_attribute("position", std::string(position));
  _set_text(s, path_field, std::string(euid));
  const std::int64_t frames = wave.frames;
  // Zero frames means an unknown length: the donor's sampleSize stays and the points below are not
  // limited by it.
  if (frames != 0) _set_text(s, "sampleSize", frames);
  const std::int64_t start = int_of(info, "sample_start", 0);
  // The start has to be an existing frame: with 1000 frames, a start of 1500 becomes 999.
  _set_text(s, "startPoint",
            frames != 0 ? std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(frames - 1, 0)) : start);
  if (flag_of(info, "loops")) {
    const std::int64_t loop_end = int_of(info, "loop_end", 0);
    // The end may equal the frame count, one past the last frame. With 1000 frames, a loop from
    // 1200 to 1500 ends at 1000 and its start is pulled back to 1000.
    const std::int64_t end = frames != 0 ? std::min(loop_end, frames) : loop_end;
    // The start never lies past the (clamped) end.
    const std::int64_t loop_start = std::max<std::int64_t>(0, std::min(int_of(info, "loop_start", 0), end));
    _set_text(s, "loopStartPoint", loop_start);
    _set_text(s, "loopEndPoint", end);
  } else {
    _set_text(s, "loopStartPoint", std::int64_t{0});
    _set_text(s, "loopEndPoint", frames);
  }
  return s;
}

std::string _set_field(std::string_view span, std::string_view tag, std::string_view value) {
  const std::string name = ascii_name(tag);
  // Only a bare opening tag matches, so an element with attributes or one closed with "/>" is left
  // alone. The value goes in unescaped.
  const qm::Regex& re = byte_pattern("<" + name + ">.*?</" + name + ">");
  const std::string replacement = "<" + std::string(tag) + ">" + std::string(value) + "</" + std::string(tag) + ">";
  return re.sub([&](const qm::RegexMatch&) { return replacement; }, span, 1);
}

std::string _inside(std::string_view span, std::string_view container,
                    const std::vector<std::pair<std::string, std::string>>& edits) {
  const std::string name = ascii_name(container);
  // The word boundary lets the container carry attributes, and the lazy match stops at the first
  // closing tag.
  const auto m = byte_pattern("<" + name + "\\b.*?</" + name + ">").search(span);
  if (!m) return std::string(span);
  std::string block(span.substr(m->start(), m->end() - m->start()));
  // Each edit works on the result of the one before, so a tag listed twice ends with its later
  // value.
  for (const auto& [tag, value] : edits) block = _set_field(block, tag, value);
  std::string out(span.substr(0, m->start()));
  out += block;
  out += span.substr(m->end());
  return out;
}

std::string _element_direct(std::string_view span, std::string_view tag, std::string_view value) {
  const auto at = span.find("<blockComposition");
  if (at == std::string_view::npos) return _set_field(span, tag, value);
  std::string out = _set_field(span.substr(0, at), tag, value);
  out += span.substr(at);
  return out;
}

}  // namespace qm::formats::ppf
