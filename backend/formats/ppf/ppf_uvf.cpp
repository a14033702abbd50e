// Parsing UVF voice XML. The document is refused before parsing when it
// declares a DOCTYPE or ENTITY (no DTD is ever read, no entity beyond the
// predefined ones expanded); namespaces are reduced to local names, and an
// element or attribute prefix without a declaration in scope is a parse
// error. Every walk of the tree is iterative.
#include "formats/ppf/ppf_uvf.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "common/xml_markup.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_scales.hpp"

namespace qm::formats::ppf {

namespace {

// Compiled on first use and searched over the raw bytes, so a match inside a comment or CDATA
// section refuses the document as well.
const qm::Regex& forbidden_decl() {
  static const qm::Regex re(R"(<!\s*(?:DOCTYPE|ENTITY)\b)", qm::Regex::Bytes | qm::Regex::IgnoreCase);
  return re;
}

[[noreturn]] void not_parsed(const std::string& reason) { throw PpfError("voice XML does not parse: " + reason); }

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Empty for a name without a colon, which check_and_strip takes as nothing to look up.
std::string_view prefix_of(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// Pre-order walk of the elements below (not including) `root`.
template <typename Fn>
void for_each_below(pugi::xml_node root, Fn&& fn) {
  // Moves by child, sibling and parent links alone, so depth costs no memory. A true result from
  // fn ends the walk at that element.
  pugi::xml_node node = root.first_child();
  while (node && node != root) {
    if (node.type() == pugi::node_element && fn(node)) return;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    // The climb ended at the root itself; going on would walk the root's own siblings.
    if (node == root) break;
    node = node.next_sibling();
  }
}

// First match in document order, or a null node. Names compare without prefixes, so the tree must
// have been through check_and_strip.
pugi::xml_node first_below(pugi::xml_node root, std::string_view name) {
  pugi::xml_node found;
  for_each_below(root, [&](pugi::xml_node n) {
    if (n.name() == name) {
      found = n;
      return true;
    }
    return false;
  });
  return found;
}

// The callback returns false even on a match, so matches nested inside other matches are collected
// too, in document order.
std::vector<pugi::xml_node> all_below(pugi::xml_node root, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for_each_below(root, [&](pugi::xml_node n) {
    if (n.name() == name) out.push_back(n);
    return false;
  });
  return out;
}

// Tries each child named first until one holds second, so an earlier block without it does not
// hide a later one. A null parent or no match gives a null node.
pugi::xml_node child_path(pugi::xml_node parent, const char* first, const char* second) {
  for (pugi::xml_node a : parent.children(first))
    if (pugi::xml_node b = a.child(second)) return b;
  return {};
}

// Checks the shape pugixml leaves to its callers (one document element,
// bound prefixes, no repeated attribute, the depth limit), then strips every
// element name to its local name.
void check_and_strip(pugi::xml_document& doc) {
  int roots = 0;
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_element) ++roots;
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      if (!qm::strip(n.value()).empty()) not_parsed("text outside the document element");
    }
  }
  if (roots != 1) not_parsed(roots == 0 ? "no document element" : "junk after document element");
  // Each stack entry: the element and the number of prefixes it declared.
  std::vector<std::string> bound = {"xml", "xmlns"};
  struct Frame {
    pugi::xml_node node;
    std::size_t declared;
  };
  std::vector<Frame> stack;
  auto enter = [&](pugi::xml_node n) {
    // The stack holds the ancestors only at this point, so 256 nested elements pass and the 257th
    // is refused.
    if (static_cast<int>(stack.size()) >= MAX_UVF_DEPTH) not_parsed("elements nested deeper than 256 levels");
    const std::size_t before = bound.size();
    // Declarations are gathered in a pass of their own, because an element's own name and any of
    // its attributes may use a prefix declared later in the same tag.
    for (pugi::xml_attribute a : n.attributes()) {
      const std::string_view name = a.name();
      if (name.substr(0, 6) == "xmlns:") bound.emplace_back(name.substr(6));
    }
    std::vector<std::string_view> seen;
    for (pugi::xml_attribute a : n.attributes()) {
      const std::string_view name = a.name();
      for (std::string_view s : seen)
        if (s == name) not_parsed("duplicate attribute " + std::string(name));
      seen.push_back(name);
      const std::string_view p = prefix_of(name);
      if (!p.empty() && std::find(bound.begin(), bound.end(), p) == bound.end())
        not_parsed("unbound prefix " + std::string(p));
    }
    const std::string_view p = prefix_of(n.name());
    if (!p.empty() && std::find(bound.begin(), bound.end(), p) == bound.end())
      not_parsed("unbound prefix " + std::string(p));
    stack.push_back({n, bound.size() - before});
    // Renaming comes last, since p is a view into the old name. The local part is copied to a
    // string first because it too lies in the name being replaced.
    if (!p.empty()) n.set_name(std::string(local_name(n.name())).c_str());
  };
  // Undoes enter: drops the prefixes this element declared, so that they do not stay bound for its
  // siblings. If a root declares uvf, the list grows from two entries to three and returns to two
  // when the root is left.
  auto leave = [&] {
    bound.resize(bound.size() - stack.back().declared);
    stack.pop_back();
  };
  // Iterative pre-order with explicit enter and leave.
  pugi::xml_node node = doc.document_element();
  enter(node);
  while (!stack.empty()) {
    pugi::xml_node next;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) {
        next = c;
        break;
      }
    if (next) {
      enter(next);
      node = next;
      continue;
    }
    // No child element is left to enter, so finished elements are popped until one has a following
    // element sibling. The sibling is entered only after the pop, which keeps the stack equal to
    // its ancestors. An empty stack means the root is done.
    for (;;) {
      pugi::xml_node done = stack.back().node;
      leave();
      if (stack.empty()) return;
      pugi::xml_node sib = done.next_sibling();
      while (sib && sib.type() != pugi::node_element) sib = sib.next_sibling();
      if (sib) {
        enter(sib);
        node = sib;
        break;
      }
    }
  }
}

// Where the bytes' encoding is UTF-8 (no BOM of another form, no Latin-1
// declaration), they must be valid UTF-8, as an XML parser requires.
bool must_be_utf8(std::string_view b) {
  // A UTF-16 byte order mark, or a zero among the first two bytes as in UTF-16 without a mark,
  // exempts the document from the UTF-8 check.
  if (b.size() >= 2 && ((b[0] == '\xFE' && b[1] == '\xFF') || (b[0] == '\xFF' && b[1] == '\xFE'))) return false;
  if (b.size() >= 2 && (b[0] == '\0' || b[1] == '\0')) return false;
  // The encoding is looked for only within the first 200 bytes, and only when the document opens
  // with an XML declaration. If its end is not found there, the whole head is searched.
  const std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 200));
  if (head.substr(0, 5) == "<?xml" || head.substr(0, 8) == "\xEF\xBB\xBF<?xml") {
    const auto close = head.find("?>");
    const std::string decl = qm::to_lower(std::string(head.substr(0, close)));
    if (decl.find("iso-8859-1") != std::string::npos || decl.find("latin1") != std::string::npos) return false;
  }
  return true;
}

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

// Fills doc or throws PpfError. The checks on the raw bytes run before the parser, so a refused
// document costs no tree; check_and_strip comes last, and the lookups by local name depend on it.
void load(pugi::xml_document& doc, std::string_view xml) {
  if (forbidden_decl().search(xml)) not_parsed("forbidden DOCTYPE/ENTITY declaration");
  if (xml.size() > MAX_UVF_BYTES) not_parsed("the document is larger than 64 MiB");
  if (must_be_utf8(xml) && !qm::is_valid_utf8(xml)) not_parsed("not well-formed (invalid token)");
  // Counted before the tree is built (texts of white space alone are kept
  // as nodes here): a document of tiny elements would cost many times its
  // size.
  if (std::string over = qm::xml_tree_over_budget(xml, true); !over.empty()) not_parsed(over);
  // Text of white space alone is kept, so an element holding one space reads as " " rather than as
  // absent.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
  if (!result) not_parsed(std::string(result.description()) + ": " + line_and_column(xml, result.offset));
  check_and_strip(doc);
}

// --- Number fields ---

std::int64_t int_field(const std::optional<std::string>& text, std::string_view name, std::int64_t fallback) {
  // The fallback is for an absent value only; a text that is present but unreadable fails the
  // whole voice.
  if (!text) return fallback;
  if (const auto v = qm::parse_int(*text)) return *v;
  throw PpfError("voice XML value " + std::string(name) + " does not read as an integer: " + qm::quoted(*text));
}

double real_field(const std::optional<std::string>& text, std::string_view name, double fallback) {
  if (!text) return fallback;
  const auto v = qm::parse_real(*text);
  // A text that reads as infinity or NaN is refused like an unreadable one.
  if (v && std::isfinite(*v)) return *v;
  throw PpfError("voice XML value " + std::string(name) + " does not read as a number: " + qm::quoted(*text));
}

// Absent or empty counts as OFF. Case and outer spaces do not matter, so " on " is true, while any
// other word, "1" or "true" included, is false.
bool on_flag(const std::optional<std::string>& text) {
  return qm::to_upper(qm::strip(text && !text->empty() ? *text : "OFF")) == "ON";
}

qm::Json opt_text(const std::optional<std::string>& text) { return text ? qm::Json(*text) : qm::Json(); }

// --- Element slots ---

struct SlotTables {
  // All four maps are keyed by the waveform number an element plays. read_element fills them, and
  // keybank_record looks its waveform's number up in them; a slot without an entry gives null.
  std::map<std::int64_t, std::int64_t> drum_keys;
  std::map<std::int64_t, qm::Json> envelopes;
  std::map<std::int64_t, double> pans;
  std::map<std::int64_t, std::int64_t> chokes;
};

// The element's own pan takes precedence, and the pan block is read only when that is absent. A
// pan of 0 counts as no pan, so an own pan of 0 hides the block's value.
std::optional<double> element_pan(pugi::xml_node element) {
  std::optional<std::string> text = _text(element, "pan");
  if (!text) {
    const pugi::xml_node block = child_path(element, "blockComposition", "panBlock");
    if (!block) return std::nullopt;
    text = _text(block, "pan");
  }
  if (!text) return std::nullopt;
  const auto v = qm::parse_real(*text);
  // Unreadable or not finite: no pan, so no region ever carries a NaN.
  if (!v || !std::isfinite(*v) || *v == 0.0) return std::nullopt;
  return v;
}

// Files one element's settings under the waveform number its oscillator names, or under its own
// index when it names none. When two elements share a slot, the later one replaces only the
// settings it carries.
void read_element(pugi::xml_node element, std::int64_t index, SlotTables& tables) {
  std::int64_t slot = index;
  if (const pugi::xml_node osc = child_path(element, "blockComposition", "oscillatorBlock")) {
    if (auto num = _text(osc, "waveformNum")) slot = int_field(num, "waveformNum", index);
  }
  if (auto env = adsr_from_uvf(child_path(element, "blockComposition", "amplitudeBlock")))
    tables.envelopes[slot] = std::move(*env);
  if (auto pan = element_pan(element)) tables.pans[slot] = *pan;
  if (const pugi::xml_node drum = element.child("drumSetup")) {
    const auto group_text = _text(drum, "alternateGroup");
    // An absent group reads as 0, meaning none. An unreadable one is skipped as well, unlike the
    // fields read with int_field, which would fail the voice.
    const auto group = group_text ? qm::parse_int(*group_text) : std::optional<std::int64_t>(0);
    if (group && *group != 0) tables.chokes[slot] = *group;
  }
  const auto lo = _text(element, "noteLimitLo"), hi = _text(element, "noteLimitHi");
  // Equal limits mean the element plays a single note, which becomes its drum key. The limits are
  // compared as stored text, so two spellings of one note do not match.
  if (lo && !lo->empty() && hi && *lo == *hi) tables.drum_keys[slot] = note_name_to_midi(*lo);
}

// --- Keybanks ---

qm::Json sample_record(pugi::xml_node sample) {
  qm::Json s = qm::Json::object();
  const std::string position = sample.attribute("position").value();
  s["position"] = qm::to_upper(qm::strip(position.empty() ? "MONO" : position));
  // waveFilePath stands in only when waveFile is absent or empty. The result is stripped and
  // lower-cased, and is an empty string when neither is there.
  auto wave = _text(sample, "waveFile");
  if (!wave || wave->empty()) wave = _text(sample, "waveFilePath");
  s["waveFile"] = qm::to_lower(qm::strip(wave.value_or("")));
  s["waveType"] = qm::strip(_text(sample, "waveType").value_or(""));
  for (const char* key : {"sampleSize", "startPoint", "loopStartPoint", "loopEndPoint"})
    s[key] = int_field(_text(sample, key), key, 0);
  return s;
}

template <typename Map>
qm::Json slot_value(const Map& map, std::int64_t slot) {
  const auto it = map.find(slot);
  return it == map.end() ? qm::Json() : qm::Json(it->second);
}

// Three numbers meet here: position is the waveform's place counted from 1, wf_number picks the
// element settings, and count, the keybanks already read in the whole voice, stands in for a
// missing number attribute.
qm::Json keybank_record(pugi::xml_node kb, std::int64_t position, std::int64_t wf_number, std::size_t count,
                        const SlotTables& tables) {
  qm::Json r = qm::Json::object();
  const pugi::xml_attribute number = kb.attribute("number");
  const std::string number_text = number.value();
  r["number"] = number_text.empty() ? static_cast<std::int64_t>(count) : int_field(number_text, "number", 0);
  r["element"] = position;
  r["drumKey"] = slot_value(tables.drum_keys, wf_number);
  r["adsr"] = slot_value(tables.envelopes, wf_number);
  r["elementPan"] = slot_value(tables.pans, wf_number);
  r["chokeGroup"] = slot_value(tables.chokes, wf_number);
  r["noteLimitLo"] = opt_text(_text(kb, "noteLimitLo"));
  r["noteLimitHi"] = opt_text(_text(kb, "noteLimitHi"));
  r["velocityLimitLo"] = int_field(_text(kb, "velocityLimitLo"), "velocityLimitLo", 1);
  r["velocityLimitHi"] = int_field(_text(kb, "velocityLimitHi"), "velocityLimitHi", 127);
  r["centerNote"] = opt_text(_text(kb, "centerNote"));
  r["volume"] = real_field(_text(kb, "volume"), "volume", 0.0);
  r["pan"] = real_field(_text(kb, "pan"), "pan", 0.0);
  r["tuneCoarse"] = int_field(_text(kb, "tuneCoarse"), "tuneCoarse", 0);
  r["tuneFine"] = real_field(_text(kb, "tuneFine"), "tuneFine", 0.0);
  r["fixedPitch"] = on_flag(_text(kb, "fixedPitch"));
  r["oneShot"] = on_flag(_text(kb, "oneShot"));
  qm::Json samples = qm::Json::array();
  // Samples are taken from any depth below the keybank; a keybank without samples keeps an empty
  // array.
  for (pugi::xml_node s : all_below(kb, "sample")) samples.push_back(sample_record(s));
  r["samples"] = std::move(samples);
  return r;
}

std::int64_t wf_number(pugi::xml_node waveform, std::int64_t pos) {
  const std::string text = waveform.attribute("number").value();
  // A missing or unreadable number falls back to the zero-based place, in line with the element
  // index: the first waveform gets 0 and so meets the settings of an element with index 0.
  if (const auto v = qm::parse_int(text); v && !text.empty()) return *v;
  return pos - 1;
}

std::string first_text_anywhere(pugi::xml_node root, std::string_view name) {
  const pugi::xml_node n = first_below(root, name);
  if (!n) return {};
  // _text of the element itself: the character data before its first child.
  std::string data;
  for (pugi::xml_node c = n.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) data += c.value();
  return data;
}

// Chooses the message by whether the voice names a preset wave product, which tells a voice
// playing built-in waves from an empty template.
[[noreturn]] void no_keybanks(pugi::xml_node root, const std::string& name) {
  const std::string who = "\"" + (name.empty() ? std::string("this voice") : name) + "\"";
  const pugi::xml_node product = first_below(root, "presetWaveformProduct");
  if (!product) throw PpfError("voice XML declares no keybanks: " + who + " holds no samples (an empty template)");
  std::string p = qm::strip(_text(product, "text").value_or(""));
  if (p.empty()) p = "the keyboard's";
  throw PpfError("voice XML declares no keybanks: " + who + " plays " + p +
                 " built-in (preset) waves, which are not stored in the pack, so there are no samples to import");
}

}  // namespace

// Compares exactly, case included: "DRUM_KIT" gives "drums", "drum_kit" gives nothing.
std::optional<std::string_view> known_voice_mode(std::string_view voice_type) {
  for (const auto& [type, mode] : _KNOWN_VOICE_TYPES)
    if (type == voice_type) return mode;
  return std::nullopt;
}

std::optional<std::string> _text(pugi::xml_node parent, std::string_view name) {
  const pugi::xml_node n = parent.child(std::string(name).c_str());
  if (!n) return std::nullopt;
  std::string data;
  // Adjacent text and CDATA pieces are joined, so text "A" followed by CDATA "B" gives "AB". Text
  // after a child element is left out.
  for (pugi::xml_node c = n.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) data += c.value();
  if (data.empty()) return std::nullopt;
  return data;
}

qm::Json parse_uvf_xml(std::string_view xml_bytes) {
  // Every node below is a handle into this document, so it has to outlive them all.
  pugi::xml_document doc;
  load(doc, xml_bytes);
  const pugi::xml_node root = doc.document_element();

  qm::Json voice = qm::Json::object();
  voice["voiceType"] = qm::strip(first_text_anywhere(root, "voiceType"));
  std::string name = first_text_anywhere(root, "voiceName");
  if (name.empty()) name = first_text_anywhere(root, "name");
  voice["name"] = qm::strip(name);

  // The elements are read before any keybank, since keybank_record copies their settings out of
  // these tables. The index runs on across all voiceCommon blocks instead of restarting in each.
  SlotTables tables;
  std::int64_t index = 0;
  for (pugi::xml_node common : all_below(root, "voiceCommon"))
    for (pugi::xml_node element : common.children("voiceElement")) read_element(element, index++, tables);

  std::vector<pugi::xml_node> waveforms;
  for (pugi::xml_node w : root.children("waveform")) waveforms.push_back(w);
  // The deep search is used only when the root has no direct waveform child, so the two kinds are
  // not mixed.
  if (waveforms.empty()) waveforms = all_below(root, "waveform");

  qm::Json keybanks = qm::Json::array();
  auto add = [&](pugi::xml_node kb, std::int64_t pos, std::int64_t number) {
    keybanks.push_back(keybank_record(kb, pos, number, keybanks.size(), tables));
  };
  if (!waveforms.empty()) {
    std::int64_t pos = 0;
    for (pugi::xml_node w : waveforms) {
      ++pos;
      // A third waveform without a number has pos 3 and number 2: its keybanks record element 3
      // and take the settings filed under slot 2.
      const std::int64_t number = wf_number(w, pos);
      for (pugi::xml_node kb : all_below(w, "keybank")) add(kb, pos, number);
    }
  } else {
    // Keybanks outside any waveform count as belonging to the first one: element 1, slot 0.
    for (pugi::xml_node kb : all_below(root, "keybank")) add(kb, 1, 0);
  }
  if (keybanks.empty()) no_keybanks(root, voice["name"].get<std::string>());
  voice["keybanks"] = std::move(keybanks);
  return voice;
}

}  // namespace qm::formats::ppf
