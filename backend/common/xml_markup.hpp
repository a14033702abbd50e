#pragma once
// What an XML document from outside would cost as a tree, counted on its
// bytes before any tree is built. The XML readers build a node of some 64
// bytes for every element, text and comment and some 40 bytes for every
// attribute, so a document of "<a/>" over and over (4 bytes an element)
// would cost sixteen times its size; a reader asks here first and refuses
// what its size cannot pay for.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

struct XmlMarkupCount {
  std::size_t nodes = 0;       // elements, texts, comments, CDATA, declarations
  std::size_t attributes = 0;  // every "=" inside a tag, outside its quoted values
};

// Counts on the raw bytes (any of the encodings a reader takes: the markup
// characters are single bytes in UTF-8 and Latin-1 and one of each pair in
// UTF-16). `blank_text_kept`: the reader keeps texts of white space alone as
// nodes; otherwise only texts holding other characters are counted.
XmlMarkupCount count_xml_markup(std::string_view bytes, bool blank_text_kept);

// The tree's bytes for a count, at the readers' node and attribute sizes.
std::size_t xml_tree_bytes(const XmlMarkupCount& count);

// A tree may cost `per_byte` times its document's size plus `floor`: the
// documents written by the programs that make them cost 2-3.5 times, and a
// document of a few hundred kilobytes is never refused for its markup (a
// program of its format's most zones, each a bare element, still reads).
struct XmlTreeBudget {
  std::size_t per_byte = 5;
  std::size_t floor = std::size_t{4} << 20;
};

// Empty when the document's tree fits the budget; otherwise the reason, as
// "the document holds 8388608 elements, texts and attributes, more markup
// than a document of 33554432 bytes may hold".
std::string xml_tree_over_budget(std::string_view bytes, bool blank_text_kept, const XmlTreeBudget& budget = {});

}  // namespace qm
