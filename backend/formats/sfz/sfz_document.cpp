/*
 * Turns drum-kit sections into SFZ text and reads such text back. Opcode values become text when
 * they are set, so the writer only joins strings, and serialize_sfz passes the comments and then
 * each section through an SfzTextWriter that must be finished once, last. Reading goes the other
 * way: the text is decoded to code points, split into lines, and each line is consumed from the
 * left as headers and opcodes. A section stays open across lines until the next header.
 */
#include "formats/sfz/sfz_document.hpp"

#include <cmath>
#include <optional>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::formats::sfz {

namespace {

double number_for_format(const Json& value) {
  if (auto number = real_of_number(value)) return *number;
  switch (value.type()) {
    case Json::value_t::string: {
      const auto parsed = parse_real(value.get_ref<const std::string&>());
      if (!parsed) throw ValueError("could not convert string to float: " + value_repr(value));
      return *parsed;
    }
    default: throw TypeError("a number is needed, not " + value_repr(value));
  }
}

// --- Reader helpers over code points ---

using U32View = std::u32string_view;

// The line breaks of the reader; U+001F is white space but no break.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

bool is_name_char(char32_t cp) {
  return (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
}

U32View trim(U32View s) {
  std::size_t first = 0, last = s.size();
  while (first < last && is_space(s[first])) ++first;
  while (last > first && is_space(s[last - 1])) --last;
  return s.substr(first, last - first);
}

// The views point into `text`, which must outlive them. CR LF counts as one break, an empty line
// in the middle is kept, and a break at the very end adds no further line.
std::vector<U32View> split_lines(U32View text) {
  std::vector<U32View> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i])) continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Length of an opcode name followed at once by "=" at the start of `s`, 0
// when there is none.
std::size_t name_then_equals(U32View s) {
  // "lokey=21" gives 5, while "lokey =21" and "=21" give 0.
  std::size_t n = 0;
  while (n < s.size() && is_name_char(s[n])) ++n;
  return n > 0 && n < s.size() && s[n] == U'=' ? n : 0;
}

// Where a run of white space followed by "name=" starts in `value`, or npos.
std::size_t next_opcode_start(U32View value) {
  std::size_t i = 0;
  while (i < value.size()) {
    if (!is_space(value[i])) {
      ++i;
      continue;
    }
    // In "kick 1.wav key=36" the blank at 4 is passed over because "1" is followed by "." and not
    // "=", and the blank at 10 is the answer.
    std::size_t j = i;
    while (j < value.size() && is_space(value[j])) ++j;
    // A later start inside the same run meets the same name, so one test per run.
    if (name_then_equals(value.substr(j)) > 0) return i;
    i = j;
  }
  return U32View::npos;
}

}  // namespace

std::string format_float(const Json& value) {
  const double x = number_for_format(value);
  std::string text = fixed_trimmed(x, 6);
  // A tiny negative such as -0.0000001 rounds to "-0", which must not reach the file.
  if (text == "-0" || text.empty()) return "0";
  return text;
}

std::string opcode_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
    // Integers skip the trip through double, which would lose digits beyond 2^53.
    case Json::value_t::number_unsigned: return value.dump();
    case Json::value_t::number_float: return format_float(value);
    case Json::value_t::string: return value.get<std::string>();
    default: return value_text(value);
  }
}

SfzSection& SfzSection::set(std::string_view key, const Json& value) {
  if (value.is_null()) return *this;
  opcodes.emplace_back(std::string(key), opcode_value(value));
  return *this;
}

Json SfzSection::get(std::string_view key, const Json& fallback) const {
  // The first match wins here but the last one in as_dict: after key=36 and key=38, this gives
  // "36" and as_dict "38".
  for (const auto& [name, value] : opcodes)
    if (name == key) return value;
  return fallback;
}

Json SfzSection::as_dict() const {
  Json out = Json::object();
  for (const auto& [name, value] : opcodes) out[name] = value;
  return out;
}

SfzSection& SfzDocument::add(SfzSection section) {
  sections_.push_back(std::move(section));
  // A deque keeps references to its elements valid when it grows at the end; a vector would not.
  return sections_.back();
}

std::string serialize_sfz(const SfzDocument& document) {
  SfzTextWriter writer(document.comments);
  for (const auto& section : document.sections()) writer.add(section);
  return writer.finish();
}

SfzTextWriter::SfzTextWriter(const std::vector<std::string>& comments) {
  // Returning before start_block leaves the first section to open the text without blank lines
  // above it.
  if (comments.empty()) return;
  start_block();
  for (std::size_t i = 0; i < comments.size(); ++i) {
    if (i > 0) out_ += '\n';
    out_ += "// ";
    out_ += comments[i];
  }
}

void SfzTextWriter::start_block() {
  // The first "\n" ends the previous block's last line, which add and the constructor leave open,
  // and the second makes the empty line.
  if (!first_block_) out_ += "\n\n";
  first_block_ = false;
}

void SfzTextWriter::add(const SfzSection& section) {
  start_block();
  out_ += '<';
  out_ += section.header;
  out_ += '>';
  for (const auto& [name, value] : section.opcodes) {
    out_ += '\n';
    out_ += name;
    out_ += '=';
    out_ += value;
  }
}

std::string SfzTextWriter::finish() {
  out_ += '\n';
  return std::move(out_);
}

std::vector<SfzSection> parse_sfz(std::string_view text) {
  const std::u32string decoded = utf8_decode(text);
  std::vector<SfzSection> sections;
  // An index, since a pointer into `sections` would dangle when the vector grows. While it is
  // empty, opcodes are read but dropped.
  std::optional<std::size_t> current;
  for (U32View line : split_lines(decoded)) {
    const std::size_t comment = line.find(U"//");
    U32View rest = trim(line.substr(0, comment));
    while (!rest.empty()) {
      if (rest.front() == U'<') {
        const std::size_t close = rest.find(U'>');
        // An unclosed header gives up the rest of its line only; the open section stays current.
        if (close == U32View::npos) break;
        sections.emplace_back(utf8_encode(rest.substr(1, close - 1)));
        current = sections.size() - 1;
        rest = trim(rest.substr(close + 1));
        continue;
      }
      const std::size_t name_length = name_then_equals(rest);
      // Each pass shortens `rest` or leaves the loop, and `rest` is trimmed every time so that its
      // front is the start of a header or name.
      if (name_length == 0) break;
      const U32View name = rest.substr(0, name_length);
      const U32View value_text = rest.substr(name_length + 1);
      U32View value;
      // File names may hold blanks, so the value runs up to the next "name=" or the end of the
      // line.
      if (name == U"sample") {
        const std::size_t next = next_opcode_start(value_text);
        if (next == U32View::npos) {
          value = trim(value_text);
          rest = U32View();
        } else {
          value = trim(value_text.substr(0, next));
          rest = trim(value_text.substr(next));
        }
      } else {
        // Blanks after "=" are skipped, so "key= 36" reads as "36".
        std::size_t i = 0;
        while (i < value_text.size() && is_space(value_text[i])) ++i;
        std::size_t j = i;
        while (j < value_text.size() && !is_space(value_text[j])) ++j;
        value = value_text.substr(i, j - i);
        rest = trim(value_text.substr(j));
      }
      if (current) sections[*current].opcodes.emplace_back(utf8_encode(name), utf8_encode(value));
    }
  }
  return sections;
}

}  // namespace qm::formats::sfz
