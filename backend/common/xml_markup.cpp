/*
 * Estimates from raw bytes what an XML document would cost as a tree. The budget check has the
 * text scanned once, turns the counts into bytes and compares them with an allowance that grows
 * with the document's size. The scan builds nothing and checks no syntax, so malformed input gets
 * a count too.
 */
#include "common/xml_markup.hpp"

namespace qm {

namespace {

constexpr std::size_t NODE_BYTES = 64;
constexpr std::size_t ATTRIBUTE_BYTES = 40;

// The zero byte counts as blank because it is the other half of each ASCII character in UTF-16.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// The end of a construct closed by `close`, or the end of the text when it
// is never closed (the parser then refuses it, having built nothing more).
std::size_t after(std::string_view bytes, std::size_t from, std::string_view close) {
  const std::size_t at = bytes.find(close, from);
  return at == std::string_view::npos ? bytes.size() : at + close.size();
}

}  // namespace

XmlMarkupCount count_xml_markup(std::string_view bytes, bool blank_text_kept) {
  XmlMarkupCount out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (bytes[i] != '<') {
      const std::size_t next = bytes.find('<', i);
      const std::size_t end = next == std::string_view::npos ? n : next;
      bool counted = blank_text_kept;
      for (std::size_t k = i; k < end && !counted; ++k) counted = !blank(bytes[k]);
      if (counted) ++out.nodes;
      i = end;
      continue;
    }
    const std::string_view rest = bytes.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      ++out.nodes;
      i = after(bytes, i + 4, "-->");
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      ++out.nodes;
      i = after(bytes, i + 9, "]]>");
      continue;
    }
    if (rest.substr(0, 2) != "</") ++out.nodes;
    // A tag: its attributes are the "=" outside its quoted values.
    char quote = 0;
    // `quote` holds the opening mark, so only the same mark closes the value, and a ">" or "="
    // inside it neither ends the tag nor counts.
    for (++i; i < n; ++i) {
      const char c = bytes[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        ++out.attributes;
      } else if (c == '>') {
        break;
      }
    }
    // Steps past the ">"; after an unclosed tag `i` is n + 1, which still ends the loop.
    ++i;
  }
  return out;
}

std::size_t xml_tree_bytes(const XmlMarkupCount& count) {
  return count.nodes * NODE_BYTES + count.attributes * ATTRIBUTE_BYTES;
}

std::string xml_tree_over_budget(std::string_view bytes, bool blank_text_kept, const XmlTreeBudget& budget) {
  const XmlMarkupCount count = count_xml_markup(bytes, blank_text_kept);
  // 8388608 nodes in 33554432 bytes cost 536870912 against an allowance of 171966464, so they are
  // refused.
  if (xml_tree_bytes(count) <= bytes.size() * budget.per_byte + budget.floor) return {};
  return "the document holds " + std::to_string(count.nodes + count.attributes) +
         " elements, texts and attributes, more markup than a document of " + std::to_string(bytes.size()) +
         " bytes may hold";
}

}  // namespace qm
