#pragma once
// Where an instrument's groups go in a template voice: the template's
// waveforms, their numbers (new ones above the highest when the template has
// fewer than the slots), the placement of each group on a waveform, and the
// warning for a placement that a later re-import would list in another
// order. Also the small element tree that the voice patchers copy keybanks
// and samples in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::ppf {

// An element as the patchers handle it: tag, attributes in order, the text
// before its first child, and its child elements. Comments, processing
// instructions and the text after an element are not kept.
struct XmlElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::optional<std::string> text;
  std::vector<XmlElement> children;

  // An existing attribute changes in place; a new one is added last.
  void set_attribute(std::string_view name, std::string value);
  const std::string* attribute(std::string_view name) const;
  // The first direct child of that tag, or null.
  XmlElement* child(std::string_view name);
  const XmlElement* child(std::string_view name) const;
};

// The root's direct children whose tag is exactly "waveform", in document
// order, never empty. PpfExportError "cached voice XML does not parse: ..."
// or "cached voice XML declares no <waveform> to model on".
std::vector<XmlElement> _template_waveforms(std::string_view template_xml);

// The same for a drum template: tags compared and kept without their
// namespace prefix. A document that does not parse fails with ValueError
// carrying the parser's description.
std::vector<XmlElement> _local_waveforms(std::string_view template_xml);
// A tag without its namespace prefix.
std::string_view local_tag(std::string_view tag);

// The first direct child `name` (appended last when missing) gets the text.
void _set_text(XmlElement& parent, std::string_view name, std::string value);
void _set_text(XmlElement& parent, std::string_view name, std::int64_t value);
// A waveform with an empty name, maxSampleCount 1 and useStereoCh OFF.
XmlElement _empty_waveform(std::int64_t number);
// Whether a template waveform holds a keybank with a sample.
bool _occupied(const XmlElement& waveform);

// One number per template waveform (its number attribute, else its
// position), then new numbers above the highest up to `slot_count`.
std::vector<std::int64_t> _waveform_numbers(const std::vector<XmlElement>& existing, std::int64_t slot_count = 8);
// The position a group asks for by its first region's layerName
// ("Element N" asks for N - 1), or none.
std::optional<std::int64_t> _element_position(const qm::Json& regions);
// One waveform position per slot: groups named after an occupied element
// go back to it, the others fill the occupied positions, then the free ones
// after the last occupied, then those before it.
std::vector<std::int64_t> _group_positions(const std::vector<XmlElement>& existing, std::int64_t slot_count = 8,
                                           const qm::Json& groups = nullptr);

// The waveform number of each slot: entry i for group i.
std::vector<std::int64_t> waveform_numbers(std::string_view template_xml, std::int64_t slot_count = 8,
                                           const qm::Json& groups = nullptr);
// "<name> / <label>: written ahead of <label>, and a re-import lists groups
// in element order, so it comes back first." for the first group placed
// before the element of a group listed earlier; none otherwise.
std::optional<std::string> reimport_order_warning(std::string_view template_xml, const qm::Json& groups,
                                                  std::string_view name, std::int64_t slot_count = 8);

}  // namespace qm::formats::ppf
