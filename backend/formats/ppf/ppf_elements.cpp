/*
 * Turns a template voice's XML into an owned element tree and works out which waveform each group
 * of an instrument lands on. Parsing, numbering and placement run in that order:
 * _template_waveforms gives the list, _waveform_numbers extends it with new numbers, and
 * _group_positions hands out positions in that extended list. waveform_numbers and
 * reimport_order_warning each parse and place from scratch, so they agree only when given the same
 * template, groups and slot count.
 */
#include "formats/ppf/ppf_elements.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <pugixml.hpp>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_mapping.hpp"

namespace qm::formats::ppf {

// --- The element tree ---

void XmlElement::set_attribute(std::string_view name, std::string value) {
  for (auto& [n, v] : attributes) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(name), std::move(value));
}

const std::string* XmlElement::attribute(std::string_view name) const {
  for (const auto& [n, v] : attributes)
    if (n == name) return &v;
  return nullptr;
}

// Tags are compared whole, prefix included, so a prefixed child is found by its plain name only
// after strip_tags. Adding to children can move the element the pointer refers to.
XmlElement* XmlElement::child(std::string_view name) {
  for (auto& c : children)
    if (c.tag == name) return &c;
  return nullptr;
}

const XmlElement* XmlElement::child(std::string_view name) const {
  for (const auto& c : children)
    if (c.tag == name) return &c;
  return nullptr;
}

namespace {

std::string line_and_column(std::string_view text, std::ptrdiff_t offset) {
  std::size_t line = 1, column = 0;
  const auto end =
      static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size())));
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The element's name, attributes and the character data before its first
// child element; its children are filled by the caller.
XmlElement shallow(pugi::xml_node node) {
  XmlElement e;
  e.tag = node.name();
  for (pugi::xml_attribute a : node.attributes()) e.attributes.emplace_back(a.name(), a.value());
  std::string data;
  // Tells an element without character data, whose text stays none, from one with an empty CDATA
  // section, whose text is an empty string.
  bool any = false;
  for (pugi::xml_node c = node.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      data += c.value();
      any = true;
    }
  }
  if (any) e.text = std::move(data);
  return e;
}

// Only tags lose their prefix; attribute names keep theirs. The children vectors do not change
// here, so the stacked pointers stay valid, and the explicit stack keeps deep nesting off the call
// stack.
void strip_tags(XmlElement& top) {
  std::vector<XmlElement*> stack = {&top};
  while (!stack.empty()) {
    XmlElement* e = stack.back();
    stack.pop_back();
    e->tag = std::string(local_tag(e->tag));
    for (auto& c : e->children) stack.push_back(&c);
  }
}

// The subtree below `node`, built without recursion.
XmlElement convert(pugi::xml_node node) {
  XmlElement top = shallow(node);
  struct Frame {
    pugi::xml_node source;
    XmlElement* target;
  };
  std::vector<Frame> stack = {{node, &top}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    std::size_t count = 0;
    for (pugi::xml_node c : f.source.children())
      if (c.type() == pugi::node_element) ++count;
    f.target->children.reserve(count);
    for (pugi::xml_node c : f.source.children()) {
      if (c.type() != pugi::node_element) continue;
      f.target->children.push_back(shallow(c));
    }
    // The children vector is final now, so pointers into it stay valid.
    std::size_t i = 0;
    for (pugi::xml_node c : f.source.children()) {
      if (c.type() != pugi::node_element) continue;
      stack.push_back({c, &f.target->children[i++]});
    }
  }
  return top;
}

std::string layer_text(const qm::Json& group) {
  if (!group.is_array() || group.empty()) return {};
  static const qm::Json null = nullptr;
  const qm::Json& v = _first(group.front(), {"layerName"}, null);
  return qm::truthy(v) ? qm::value_text(v) : std::string();
}

std::int64_t group_count(const qm::Json& groups) {
  return groups.is_array() ? static_cast<std::int64_t>(groups.size()) : 0;
}

}  // namespace

std::string_view local_tag(std::string_view tag) {
  const auto colon = tag.find(':');
  return colon == std::string_view::npos ? tag : tag.substr(colon + 1);
}

// Unlike in _template_waveforms, finding no waveform is no error here and gives an empty list. The
// pugixml nodes belong to doc and end with it, so each match is copied into an XmlElement before
// returning.
std::vector<XmlElement> _local_waveforms(std::string_view template_xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer(template_xml.data(), template_xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result)
    throw qm::ValueError(std::string(result.description()) + ": " + line_and_column(template_xml, result.offset));
  std::vector<XmlElement> out;
  for (pugi::xml_node w : doc.document_element().children()) {
    if (w.type() != pugi::node_element || local_tag(w.name()) != "waveform") continue;
    out.push_back(convert(w));
    strip_tags(out.back());
  }
  return out;
}

std::vector<XmlElement> _template_waveforms(std::string_view template_xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer(template_xml.data(), template_xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw PpfExportError("cached voice XML does not parse: " + std::string(result.description()) + ": " +
                         line_and_column(template_xml, result.offset));
  }
  std::vector<XmlElement> out;
  for (pugi::xml_node w : doc.document_element().children("waveform")) out.push_back(convert(w));
  if (out.empty()) throw PpfExportError("cached voice XML declares no <waveform> to model on");
  return out;
}

void _set_text(XmlElement& parent, std::string_view name, std::string value) {
  XmlElement* c = parent.child(name);
  if (c == nullptr) {
    // The append may move parent's other children, so pointers a caller got from child() before
    // this call may no longer hold.
    parent.children.push_back(XmlElement{std::string(name), {}, std::nullopt, {}});
    c = &parent.children.back();
  }
  c->text = std::move(value);
}

void _set_text(XmlElement& parent, std::string_view name, std::int64_t value) {
  _set_text(parent, name, std::to_string(value));
}

XmlElement _empty_waveform(std::int64_t number) {
  XmlElement w{"waveform", {{"number", std::to_string(number)}}, std::nullopt, {}};
  w.children.push_back(XmlElement{"name", {}, std::nullopt, {}});
  _set_text(w, "maxSampleCount", "1");
  _set_text(w, "useStereoCh", "OFF");
  return w;
}

bool _occupied(const XmlElement& waveform) {
  for (const auto& kb : waveform.children)
    if (kb.tag == "keybank" && kb.child("sample") != nullptr) return true;
  return false;
}

// With numbers 0, 1, 5 and a slot_count of 5 the result is 0, 1, 5, 6, 7: gaps are not filled. A
// template with more waveforms than slots keeps them all, so the result can be longer than
// slot_count.
std::vector<std::int64_t> _waveform_numbers(const std::vector<XmlElement>& existing, std::int64_t slot_count) {
  std::vector<std::int64_t> numbers;
  numbers.reserve(
      std::max<std::size_t>(existing.size(), static_cast<std::size_t>(std::max<std::int64_t>(slot_count, 0))));
  for (std::size_t p = 0; p < existing.size(); ++p) {
    const std::string* attr = existing[p].attribute("number");
    const auto v = attr ? qm::parse_int(*attr) : std::nullopt;
    numbers.push_back(v ? *v : static_cast<std::int64_t>(p));
  }
  std::int64_t spare = numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()) + 1;
  while (static_cast<std::int64_t>(numbers.size()) < slot_count) numbers.push_back(spare++);
  return numbers;
}

// A layer named Element 3 gives 2. The result is not checked against the template, so callers look
// it up among the occupied positions before using it.
std::optional<std::int64_t> _element_position(const qm::Json& regions) {
  const std::string text = layer_text(regions);
  const auto m = _ELEMENT_NAME().match(text);
  if (!m) return std::nullopt;
  // A number past the 64-bit range names no template element either.
  const auto n = qm::parse_int(m->group_or(1));
  if (!n) return std::nullopt;
  return *n - 1;
}

// Example: five slots with positions 1 and 3 occupied give the order 1, 3, 4, 0, 2. If group 0 is
// named Element 4 it claims position 3, and the other slots take what is left in order, so the
// result is 3, 1, 4, 0, 2. With slot_count no smaller than the template, as both callers here
// ensure, every position appears exactly once.
std::vector<std::int64_t> _group_positions(const std::vector<XmlElement>& existing, std::int64_t slot_count,
                                           const qm::Json& groups) {
  std::vector<std::int64_t> used;
  for (std::size_t p = 0; p < existing.size(); ++p)
    if (_occupied(existing[p])) used.push_back(static_cast<std::int64_t>(p));
  const std::set<std::int64_t> used_set(used.begin(), used.end());
  std::vector<std::int64_t> after, before;
  for (std::int64_t p = 0; p < slot_count; ++p) {
    if (used_set.count(p)) continue;
    // used was filled in ascending order, so its last entry is the highest occupied position.
    if (used.empty() || p > used.back()) {
      after.push_back(p);
    } else {
      before.push_back(p);
    }
  }
  std::vector<std::int64_t> order = used;
  order.insert(order.end(), after.begin(), after.end());
  order.insert(order.end(), before.begin(), before.end());

  std::map<std::int64_t, std::int64_t> claimed;  // slot -> position
  std::set<std::int64_t> taken;
  const std::int64_t n = std::min(group_count(groups), slot_count);
  for (std::int64_t slot = 0; slot < n; ++slot) {
    const auto want = _element_position(groups[static_cast<std::size_t>(slot)]);
    // When two groups ask for the same element the earlier one gets it; the later one, like a
    // group naming a free or unknown element, is placed from the rest.
    if (want && used_set.count(*want) && !taken.count(*want)) {
      claimed[slot] = *want;
      taken.insert(*want);
    }
  }
  std::vector<std::int64_t> rest;
  for (std::int64_t p : order)
    if (!taken.count(p)) rest.push_back(p);
  std::vector<std::int64_t> out;
  std::size_t next = 0;
  for (std::int64_t slot = 0; slot < slot_count; ++slot) {
    const auto it = claimed.find(slot);
    // rest cannot run out: order covers at least every position below slot_count, and each claim
    // takes one slot and one position away together.
    out.push_back(it != claimed.end() ? it->second : rest.at(next++));
  }
  return out;
}

// Positions index numbers, so the placement is asked for as many slots as there are numbers, not
// for slot_count. A template of 10 waveforms with 8 slots thus gives 10 entries, and entries past
// the last group belong to no group.
std::vector<std::int64_t> waveform_numbers(std::string_view template_xml, std::int64_t slot_count,
                                           const qm::Json& groups) {
  const auto existing = _template_waveforms(template_xml);
  const auto numbers = _waveform_numbers(existing, slot_count);
  const auto placement = _group_positions(existing, static_cast<std::int64_t>(numbers.size()), groups);
  std::vector<std::int64_t> out;
  out.reserve(placement.size());
  for (std::int64_t p : placement) out.push_back(numbers.at(static_cast<std::size_t>(p)));
  return out;
}

// Say group 0 is named Element 4 and group 1 is named B, with positions 1 and 3 occupied. They get
// positions 3 and 1, so B (Element 2) is reported as written ahead of Element 4.
std::optional<std::string> reimport_order_warning(std::string_view template_xml, const qm::Json& groups,
                                                  std::string_view name, std::int64_t slot_count) {
  const auto existing = _template_waveforms(template_xml);
  const auto count = static_cast<std::int64_t>(_waveform_numbers(existing, slot_count).size());
  const auto positions = _group_positions(existing, count, groups);
  std::set<std::int64_t> used;
  for (std::size_t p = 0; p < existing.size(); ++p)
    if (_occupied(existing[p])) used.insert(static_cast<std::int64_t>(p));
  auto label = [&](std::int64_t i) {
    std::string text = layer_text(groups[static_cast<std::size_t>(i)]);
    if (text.empty()) text = "group " + std::to_string(i + 1);
    const std::string element = "Element " + std::to_string(positions[static_cast<std::size_t>(i)] + 1);
    return text == element ? text : text + " (" + element + ")";
  };
  auto empty = [&](std::int64_t i) {
    const qm::Json& g = groups[static_cast<std::size_t>(i)];
    return !g.is_array() || g.empty();
  };
  const std::int64_t n = std::min(group_count(groups), count);
  for (std::int64_t i = 0; i < n; ++i) {
    if (empty(i)) continue;
    const auto want = _element_position(groups[static_cast<std::size_t>(i)]);
    // A group named after an occupied element is not reported, even when its position precedes
    // that of an earlier group.
    if (want && used.count(*want)) continue;
    for (std::int64_t j = 0; j < i; ++j) {
      if (empty(j) || positions[static_cast<std::size_t>(j)] <= positions[static_cast<std::size_t>(i)]) continue;
      return std::string(name) + " / " + label(i) + ": written ahead of " + label(j) +
             ", and a re-import lists groups in element order, so it comes back first.";
    }
  }
  return std::nullopt;
}

}  // namespace qm::formats::ppf
