#pragma once
// The SFZ text of drum kits: a document of leading comments and sections,
// each a header with ordered opcodes whose values are stored as text; its
// writer and a reader for such text. This is the only writer of drum-kit SFZ
// text. (Sampling runs write one region at a time through sampling/sfz_text.)
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sfz {

using SfzOpcode = std::pair<std::string, std::string>;

// The number (bools, integers and numeric texts are read as numbers) with
// six decimals, correctly rounded with ties to even, trailing zeros and point
// removed; "0" for "-0" and "", and "nan", "inf", "-inf". A text that reads
// as no number throws ValueError; null, lists and records throw TypeError.
std::string format_float(const Json& value);
// "1"/"0" for bools, decimal digits for integers, format_float for reals,
// a text unchanged (anything else in its text form).
std::string opcode_value(const Json& value);

class SfzSection {
 public:
  explicit SfzSection(std::string header, std::vector<SfzOpcode> opcodes = {})
      : header(std::move(header)), opcodes(std::move(opcodes)) {}

  // Appends (key, opcode_value(value)), even when `key` is already there;
  // a null value changes nothing.
  SfzSection& set(std::string_view key, const Json& value);
  // The value text of the first opcode named `key`, else `fallback`.
  Json get(std::string_view key, const Json& fallback = nullptr) const;
  // Name -> value text, a repeated name at its first position with its last value.
  Json as_dict() const;

  std::string header;
  std::vector<SfzOpcode> opcodes;
};

class SfzDocument {
 public:
  explicit SfzDocument(std::vector<std::string> comments = {}, const std::vector<SfzSection>& sections = {})
      : comments(std::move(comments)), sections_(sections.begin(), sections.end()) {}

  // Stores the section at the end and returns the stored one; its address
  // stays valid for the document's life, so opcodes set on it afterwards
  // are part of the document.
  SfzSection& add(SfzSection section);
  const std::deque<SfzSection>& sections() const { return sections_; }
  std::deque<SfzSection>& sections() { return sections_; }

  std::vector<std::string> comments;

 private:
  std::deque<SfzSection> sections_;
};

// Comment block ("// " lines), then one block per section ("<header>" and
// "name=value" lines), blocks joined by an empty line, one final "\n".
// Nothing is escaped or checked.
std::string serialize_sfz(const SfzDocument& document);

// The same text made a section at a time, so that a long document's
// sections need not all be held while its text is made: the comments
// first, then each section as it is added, and the final "\n" from finish.
class SfzTextWriter {
 public:
  explicit SfzTextWriter(const std::vector<std::string>& comments);
  void add(const SfzSection& section);
  // The whole text; the writer is spent.
  std::string finish();

 private:
  void start_block();
  std::string out_;
  bool first_block_ = true;
};

// The sections of SFZ text in header order (comments are not kept). What
// cannot be read is skipped; a "sample" value may hold blanks, other values
// end at white space.
std::vector<SfzSection> parse_sfz(std::string_view text);

}  // namespace qm::formats::sfz
