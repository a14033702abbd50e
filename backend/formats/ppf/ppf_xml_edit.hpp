#pragma once
// The two ways the PPF writer changes a template voice: new waveform
// sections assembled from copies of the template's keybank and sample and
// written by our own serialiser in the voice files' layout, and byte-level
// edits of single fields that leave every other byte as it was.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/ppf/ppf_elements.hpp"
#include "formats/ppf/ppf_waves.hpp"

namespace qm::formats::ppf {

// C's "%.6f" ("-0.000000" for a negative zero; "nan", "inf", "-inf").
std::string _fmt6(double value);

// One element per line, one space per level, "/>" for an element without
// text or children, trimmed text; only the children of an element that has
// both are written.
std::string _yamaha_xml(const XmlElement& node, int indent);
// The same appended to `out`, for an element that has children: `more` then
// appends further children at their indent before the closing tag, so that
// an element of thousands of children is written a child at a time rather
// than held whole as elements.
void _yamaha_xml_into(std::string& out, const XmlElement& node, int indent,
                      const std::function<void(std::string&, int)>& more = {});

// A copy of the donor keybank numbered `number`, without samples, filled
// from the mapping record `info` (with its kb_pan) and the wave's rate.
XmlElement _copy_keybank(const XmlElement& donor, std::int64_t number, const qm::Json& info, const WaveRecord& wave);
// A copy of the donor sample at `position` playing `euid` through the field
// `path_field`, with its size, start and loop points from `info` and the wave.
XmlElement _copy_sample(const XmlElement& donor, std::string_view position, std::string_view euid,
                        std::string_view path_field, const qm::Json& info, const WaveRecord& wave);

// Edits on raw bytes (byte-mode patterns, dot matching line breaks, the
// replacement inserted literally):
// the first "<tag>...</tag>" gets `value` as its text; unchanged without one.
// ValueError for a tag that is not ASCII.
std::string _set_field(std::string_view span, std::string_view tag, std::string_view value);
// `edits` applied with _set_field, in order, inside the first
// "<container\b...</container>" block; unchanged without one.
std::string _inside(std::string_view span, std::string_view container,
                    const std::vector<std::pair<std::string, std::string>>& edits);
// _set_field on the part before the first "<blockComposition" (the whole
// span without one), so a field of that name inside the blocks is untouched.
std::string _element_direct(std::string_view span, std::string_view tag, std::string_view value);

}  // namespace qm::formats::ppf
