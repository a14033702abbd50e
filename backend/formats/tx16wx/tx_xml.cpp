/*
 * Turns TX16Wx XML files into trees or element events, and attribute texts into numbers. Two ways
 * lead in: load_tx_xml screens the raw bytes, lets pugixml build a tree and has WellFormedness
 * refuse what pugixml lets pass, while stream_tx_xml hands elements to a handler as blocks arrive
 * and returns false for anything outside a narrow dialect. Both share decode_text, since
 * references are left undecoded in the tree. read_tx_xml wraps the load, logs a failure and leaves
 * its reason in a per-thread text. The closing part reads levels, times, notes and key or velocity
 * bounds.
 */
#include "formats/tx16wx/tx_xml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/paths.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/log.hpp"
#include "common/xml_markup.hpp"

namespace qm::formats::tx16wx {

namespace {

// XML binds the prefix "xml" without a declaration, so resolve_prefix answers it from this
// constant.
constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";

void log_line(std::string_view label, const std::string& message) { qm::log_line(label, message); }

bool ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool ascii_word(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

// Only the document's side is upper-cased, so `word` must be given in capitals. A word running
// past the end of the text is no match.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if (std::toupper(c) != word[i]) return false;
  }
  return true;
}

// The qualified name split at its colon: (prefix, local).
std::pair<std::string_view, std::string_view> split_qname(std::string_view name) {
  // Splits at the first colon only: "a:b:c" gives "a" and "b:c". name_ok relies on this to notice
  // a second colon, and on ":b" giving an empty prefix.
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

bool is_declaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// --- Character data: references, UTF-8 and the characters XML 1.0 allows ---

bool xml_char(char32_t cp) {
  // Below a blank only tab, line feed and carriage return are allowed; surrogate halves are
  // refused next because they are not characters on their own.
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// Decodes the references of raw character data (pugixml leaves them as
// written) and checks what XML 1.0 refuses: an unknown entity, a bare "&",
// a reference to a character XML cannot carry, invalid UTF-8, control
// characters and, in attribute values, "<". An empty `error` means success.
std::string decode_text(std::string_view raw, bool attribute, std::string& error) {
  // The whole text is validated first, so the loop below can work byte by byte and copy multi-byte
  // characters through unchanged.
  if (!is_valid_utf8(raw)) {
    error = "not well-formed (invalid token)";
    return {};
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      error = "not well-formed (invalid token)";
      return {};
    }
    // EF BF BE and EF BF BF encode U+FFFE and U+FFFF, which are valid UTF-8 but no XML characters.
    // The third byte needs only a lower limit, since valid UTF-8 ends it at BF.
    if (c == 0xEF && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0xBF &&
        static_cast<unsigned char>(raw[i + 2]) >= 0xBE) {
      error = "not well-formed (invalid token)";
      return {};
    }
    if (c == '<' && attribute) {
      error = "not well-formed (invalid token)";
      return {};
    }
    if (c != '&') {
      out += static_cast<char>(c);
      continue;
    }
    // The search runs to the end of the text, so "a & b; c" yields the name " b" and fails as an
    // undefined entity, while "&;" and an "&" with no semicolon fail here.
    const auto semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos || semi == i + 1) {
      error = "not well-formed (invalid token)";
      return {};
    }
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name[0] == '#') {
      // Only a lower-case "x" marks a hexadecimal reference. In "&#X41;" the digits become "X41",
      // which do not parse as decimal, so it is refused.
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Digits must be consumed to the last one, so "&#12z;" fails; a number too large for 32 bits
      // fails through `ec`, and "&#0;" through xml_char.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !xml_char(cp)) {
        error = "reference to invalid character number";
        return {};
      }
      out += utf8_encode(static_cast<char32_t>(cp));
    } else {
      error = "undefined entity &" + std::string(name) + ";";
      return {};
    }
    // Jumps to the semicolon and the loop steps past it. Decoded output is not scanned again, so
    // "&amp;lt;" becomes the text "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// The namespace a prefix stands for at `node` ("" prefix: the default
// namespace of elements); nullopt when it is not bound.
std::optional<std::string> resolve_prefix(pugi::xml_node node, std::string_view prefix) {
  if (prefix == "xml") return std::string(XML_NS);
  const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // Walks from the element outwards, so the nearest declaration wins and an inner one hides an
  // outer one. The document node is no element and ends the walk.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    for (const auto& a : n.attributes()) {
      if (wanted == a.name()) {
        std::string error;
        // A decoding error is dropped here and the name becomes empty. During the check, the
        // faulty declaration is reported when element() decodes the attributes of the element
        // carrying it.
        return decode_text(a.value(), true, error);
      }
    }
  }
  // Without a default declaration an unprefixed element is in no namespace, which is valid; only a
  // real prefix can be unbound.
  if (prefix.empty()) return std::string();
  return std::nullopt;
}

// Writes "{uri}local". A missing and an empty namespace both give the bare local name, so callers
// may pass either.
std::string expanded(const std::optional<std::string>& uri, std::string_view local) {
  if (!uri || uri->empty()) return std::string(local);
  return "{" + *uri + "}" + std::string(local);
}

bool screen_hit(const char* text) { return has_forbidden_xml_declaration(text); }

// What XML 1.0 with namespaces calls ill-formed but pugixml lets pass.
class WellFormedness {
 public:
  // The flag belongs to the caller and outlives the checker; it lets the caller tell a forbidden
  // declaration from an ordinary syntax error, as both come back as text.
  explicit WellFormedness(bool& forbidden) : forbidden_(forbidden) {}

  // Returns the first fault as text, or an empty string for an acceptable document. The top level
  // is judged first, because document_element() below needs exactly one root to be meaningful.
  std::string check(const pugi::xml_document& doc) {
    int elements = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
      switch (n.type()) {
        case pugi::node_element: ++elements; break;
        // Text outside the root appears here because of parse_fragment. White space alone does
        // not, as pugixml drops it under these flags, so line ends around the root are harmless.
        case pugi::node_pcdata:
        case pugi::node_cdata: return "junk after document element";
        case pugi::node_doctype: forbidden_ = true; return "forbidden declaration";
        default:
          if (!misc(n)) return error_;
          break;
      }
    }
    if (elements == 0) return "no element found";
    if (elements > 1) return "junk after document element";
    // Depth-first over the elements without recursion: a hostile document
    // may nest as deep as its size allows.
    std::vector<pugi::xml_node> stack = {doc.document_element()};
    while (!stack.empty()) {
      const pugi::xml_node node = stack.back();
      stack.pop_back();
      if (!element(node)) return error_;
      // Children are pushed last to first so that elements are popped in document order. An
      // element is therefore checked after its ancestors, whose declarations its prefixes may use.
      for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) {
        if (child.type() == pugi::node_element) {
          stack.push_back(child);
        } else if (!misc(child)) {
          return error_;
        }
      }
    }
    return {};
  }

 private:
  // Returns false so that a check can store its reason and stop in one statement.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Text, comments, instructions: references and characters checked; a
  // declaration that only the decoded text shows (UTF-16) is refused.
  bool misc(pugi::xml_node n) {
    std::string error;
    switch (n.type()) {
      case pugi::node_pcdata: decode_text(n.value(), false, error); return error.empty() || fail(error);
      case pugi::node_cdata:
        // The literal content of a CDATA section is screened like markup, so a section merely
        // quoting a DOCTYPE declaration is refused too.
        if (screen_hit(n.value())) {
          forbidden_ = true;
          return fail("forbidden declaration");
        }
        if (!is_valid_utf8(n.value())) return fail("not well-formed (invalid token)");
        return true;
      case pugi::node_doctype: forbidden_ = true; return fail("forbidden declaration");
      case pugi::node_comment:
      case pugi::node_pi:
        if (screen_hit(n.value()) || screen_hit(n.name())) {
          forbidden_ = true;
          return fail("forbidden declaration");
        }
        return true;
      default: return true;
    }
  }

  // Accepts "a" and "p:a". It refuses "p:" for its empty local part, "a:b:c" for the colon left in
  // it, and ":a" for its empty prefix.
  bool name_ok(std::string_view name) {
    const auto [prefix, local] = split_qname(name);
    if (local.empty() || local.find(':') != std::string_view::npos) return false;
    if (name.find(':') != std::string_view::npos && prefix.empty()) return false;
    return is_valid_utf8(name);
  }

  bool element(pugi::xml_node node) {
    const std::string_view name = node.name();
    if (!name_ok(name)) return fail("not well-formed (invalid token)");
    const auto [prefix, local] = split_qname(name);
    // The lookup starts at the element itself, so a prefix declared on the same tag counts as
    // bound. "xmlns" is reserved and cannot prefix an element.
    if (prefix == "xmlns" || (!prefix.empty() && !resolve_prefix(node, prefix))) return fail("unbound prefix");
    std::vector<std::string> names;
    // Holds expanded names, not written ones: p:a and q:a are duplicates when both prefixes stand
    // for the same namespace, which comparing the written names would miss.
    std::unordered_set<std::string> seen;
    for (const auto& a : node.attributes()) {
      const std::string_view aname = a.name();
      if (!name_ok(aname)) return fail("not well-formed (invalid token)");
      if (screen_hit(a.value())) {
        forbidden_ = true;
        return fail("forbidden declaration");
      }
      std::string error;
      decode_text(a.value(), true, error);
      if (!error.empty()) return fail(error);
      std::string key;
      if (is_declaration(aname)) {
        key = "\x01" + std::string(aname);  // declarations can repeat only as the same name
      } else {
        const auto [aprefix, alocal] = split_qname(aname);
        // Stays empty for an unprefixed attribute, since the default namespace applies to elements
        // and not to attributes.
        std::optional<std::string> uri;
        if (!aprefix.empty()) {
          uri = resolve_prefix(node, aprefix);
          if (!uri) return fail("unbound prefix");
        }
        key = expanded(uri, alocal);
      }
      if (!seen.insert(std::move(key)).second) return fail("duplicate attribute");
    }
    return true;
  }

  bool& forbidden_;
  std::string error_;
};

std::string position_text(const char* buffer, std::size_t size, std::ptrdiff_t offset) {
  if (offset < 0 || static_cast<std::size_t>(offset) > size) return {};
  std::size_t line = 1, column = 0;
  for (std::ptrdiff_t i = 0; i < offset; ++i) {
    if (buffer[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return ": line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Escapes stay as written so that unknown entities can be refused; text
// outside the root is kept (fragment) so that it can be refused too.
constexpr unsigned PARSE_FLAGS = (pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol |
                                  pugi::parse_comments | pugi::parse_doctype | pugi::parse_pi | pugi::parse_fragment);

// Also serves as a marker: read_tx_xml compares the message with this text to tell an oversized
// file from one whose tree would be too costly, as both carry TooLarge.
constexpr const char* SIZE_LIMIT_TEXT = "XML file exceeds size limit";

}  // namespace

// ---------------------------------------------------------------------------
// Elements

std::string_view TxElement::local_name() const { return split_qname(node_.name()).second; }

// An unbound prefix reads as no namespace here; WellFormedness refuses such a document before a
// parse hands it out.
std::string TxElement::namespace_uri() const {
  return resolve_prefix(node_, split_qname(node_.name()).first).value_or(std::string());
}

std::string TxElement::tag() const { return expanded(namespace_uri(), local_name()); }

// Gives expanded names and decoded values in document order, without the namespace declarations.
// Decoding errors are ignored, because a parsed document has already passed the same decoding in
// WellFormedness.
std::vector<std::pair<std::string, std::string>> TxElement::attributes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : node_.attributes()) {
    const std::string_view name = a.name();
    if (is_declaration(name)) continue;
    const auto [prefix, local] = split_qname(name);
    const std::optional<std::string> uri = prefix.empty() ? std::nullopt : resolve_prefix(node_, prefix);
    std::string error;
    out.emplace_back(expanded(uri, local), decode_text(a.value(), true, error));
  }
  return out;
}

std::vector<TxElement> TxElement::children() const {
  std::vector<TxElement> out;
  for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) out.emplace_back(child);
  return out;
}

// The element itself comes first, then its descendants in document order. An explicit stack keeps
// deep nesting off the call stack, and an empty element gives an empty list.
std::vector<TxElement> TxElement::iter() const {
  std::vector<TxElement> out;
  if (!node_) return out;
  std::vector<pugi::xml_node> stack = {node_};
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    out.emplace_back(node);
    for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling())
      if (child.type() == pugi::node_element) stack.push_back(child);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Documents

TxXmlDocument::TxXmlDocument() = default;
TxXmlDocument::~TxXmlDocument() = default;
// The tree and the buffer it points into both sit on the heap, so a move hands over their pointers
// and nodes already taken from the document keep pointing to the same place.
TxXmlDocument::TxXmlDocument(TxXmlDocument&&) noexcept = default;
TxXmlDocument& TxXmlDocument::operator=(TxXmlDocument&&) noexcept = default;

// A default-constructed document has no tree and answers with an empty element.
TxElement TxXmlDocument::root() const { return doc_ ? TxElement(doc_->document_element()) : TxElement(); }

// Parsing in place writes into its buffer, so the bytes are copied first and the caller's text
// stays as it was. The extra byte keeps the allocation non-empty for empty input.
std::optional<TxXmlDocument> TxXmlDocument::parse(std::string_view bytes, std::string& error, bool& forbidden) {
  auto buffer = std::make_unique<char[]>(bytes.size() + 1);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return parse_owned(std::move(buffer), bytes.size(), error, forbidden);
}

std::optional<TxXmlDocument> TxXmlDocument::parse_owned(std::unique_ptr<char[]> buffer, std::size_t size,
                                                        std::string& error, bool& forbidden) {
  // Cleared before anything can fail, so a flag left from an earlier parse cannot turn a syntax
  // error into a forbidden declaration.
  forbidden = false;
  TxXmlDocument out;
  out.doc_ = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result result =
      out.doc_->load_buffer_inplace(buffer.get(), size, PARSE_FLAGS, pugi::encoding_auto);
  if (!result) {
    error = result.description();
    // The offset can be matched to this buffer only when the input was UTF-8. Other encodings are
    // converted into a separate buffer before parsing, so they get no position.
    if (result.encoding == pugi::encoding_utf8) error += position_text(buffer.get(), size, result.offset);
    return std::nullopt;
  }
  // Names and values of the tree are pointers into this buffer, so the document must own it as
  // long as the tree. Moving the owner does not move the bytes.
  out.buffer_ = std::move(buffer);
  // Also clears the caller's error text on success, because an empty result is what marks a
  // document as accepted.
  error = WellFormedness(forbidden).check(*out.doc_);
  if (!error.empty()) return std::nullopt;
  return out;
}

// Works on raw bytes without parsing, so a declaration quoted in a comment also counts. White
// space after "<!" and any letter case are accepted: "<! doctype x" is a hit.
bool has_forbidden_xml_declaration(std::string_view bytes) {
  for (std::size_t at = bytes.find("<!"); at != std::string_view::npos; at = bytes.find("<!", at + 1)) {
    std::size_t i = at + 2;
    while (i < bytes.size() && ascii_space(static_cast<unsigned char>(bytes[i]))) ++i;
    for (const std::string_view word : {std::string_view("DOCTYPE"), std::string_view("ENTITY")}) {
      if (!iequals_at(bytes, i, word)) continue;
      const std::size_t after = i + word.size();
      // The word must end there: "<!ENTITY " and "<!DOCTYPE" at the very end are hits, "<!ENTITYS"
      // is not.
      if (after >= bytes.size() || !ascii_word(static_cast<unsigned char>(bytes[after]))) return true;
    }
  }
  return false;
}

TxXmlLoad load_tx_xml(const std::string& path) {
  using Status = TxXmlLoad::Status;
  TxXmlLoad out;
  // Moves the result out of the enclosing function, so each call must be returned at once; `out`
  // is not to be used afterwards.
  const auto fail = [&out](Status status, std::string message) {
    out.status = status;
    out.message = std::move(message);
    return std::move(out);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Status::OsError, os_error_message(errno, path));
  if (st.st_size > MAX_TXPROG_XML_BYTES) return fail(Status::TooLarge, SIZE_LIMIT_TEXT);
  // A directory can be opened for reading, so without this test it would only fail later, with the
  // less exact "not a regular file".
  if (S_ISDIR(st.st_mode)) return fail(Status::OsError, os_error_message(EISDIR, path));
  // Never block on a FIFO or a device named like a document.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Status::OsError, os_error_message(errno, path));
  // The path may name something else by now, so type and size are taken again from the open
  // descriptor.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return fail(Status::OsError, "not a regular file: '" + path + "'");
  }
  // One byte above the limit, so that reading up to the cap proves a file too large instead of
  // silently cutting it.
  const std::size_t cap = static_cast<std::size_t>(MAX_TXPROG_XML_BYTES) + 1;
  // Asks for one byte more than the measured size: a file of 100 bytes gives 101, and an unchanged
  // file ends the loop at 100. Reaching 101 means it grew.
  const std::size_t want = std::min(cap, static_cast<std::size_t>(opened.st_size) + 1);
  auto buffer = std::make_unique<char[]>(want + 1);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer.get() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno and with it the reason for the message.
      const int err = errno;
      ::close(fd);
      return fail(Status::OsError, os_error_message(err, path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew after it was measured still costs no more than the cap.
  if (got == want && want < cap) {
    char extra;
    // Here `got` becomes a mark for "too long" and no longer a byte count; the buffer holds only
    // `want` bytes. The size comparison below must therefore stay ahead of the view built from
    // `got`.
    if (::read(fd, &extra, 1) > 0) got = cap;
  }
  ::close(fd);
  if (got > static_cast<std::size_t>(MAX_TXPROG_XML_BYTES) ||
      has_forbidden_xml_declaration(std::string_view(buffer.get(), got)))
    return fail(Status::Forbidden, "Forbidden DOCTYPE/ENTITY declaration");
  // Counted before the tree is built: a document of tiny elements would
  // cost many times its size.
  std::string over = xml_tree_over_budget(std::string_view(buffer.get(), got), false);
  if (!over.empty()) return fail(Status::TooLarge, std::move(over));
  std::string error;
  bool forbidden = false;
  out.doc = TxXmlDocument::parse_owned(std::move(buffer), got, error, forbidden);
  if (out.doc) {
    out.status = Status::Loaded;
    return out;
  }
  return fail(forbidden ? Status::Forbidden : Status::ParseError, error);
}

namespace {

// A carriage return is not in the set, so a file with CRLF line ends makes the stream reader
// return false.
bool markup_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Only ASCII names are read; a name with other letters makes the stream reader return false, while
// the whole load has its own rules.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// An ASCII name with at most one colon between two non-empty parts, read
// from `text` at `i`; empty where none starts there.
std::string_view read_name(std::string_view text, std::size_t& i) {
  // On failure `i` returns to this start, as for "tx:" with nothing after the colon. For "a:b:c"
  // the result is "a:b" and `i` stays on the second colon, which open() then refuses.
  const std::size_t from = i;
  for (int part = 0; part < 2; ++part) {
    if (i == text.size() || !name_start(text[i])) {
      i = from;
      return {};
    }
    while (i < text.size() && name_char(text[i])) ++i;
    if (i == text.size() || text[i] != ':' || part == 1) break;
    ++i;
  }
  return text.substr(from, i - from);
}

// The reader behind stream_tx_xml. The text is kept from the start of the
// markup being read; an element's namespace declarations are kept while it
// is open.
class TxStream {
 public:
  // The descriptor is only borrowed; stream_tx_xml closes it after run() returns.
  TxStream(int fd, TxStreamHandler& handler) : fd_(fd), handler_(handler) {}

  // True means the complete document was read. A fault may come late, when the handler has already
  // received elements, so on false the results gathered so far are not a whole document.
  bool run() {
    static constexpr std::string_view DECLARATION = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    while (buf_.size() < DECLARATION.size())
      if (!more()) return false;
    // The declaration must match byte for byte, at the very start. A byte order mark, another
    // encoding or single quotes therefore end the stream at once.
    if (std::string_view(buf_).substr(0, DECLARATION.size()) != DECLARATION) return false;
    pos_ = DECLARATION.size();
    bool closed = false;
    for (;;) {
      // Consumed text is dropped only after a full block of it has gathered, which avoids moving
      // the buffer for every tag. It happens between tags because the views used while reading one
      // point into the buffer.
      if (pos_ >= BLOCK) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      while (pos_ < buf_.size() && markup_space(buf_[pos_])) ++pos_;
      if (pos_ == buf_.size()) {
        if (more()) continue;
        // The end of the file is a success only after the root has closed; an empty body, an
        // element left open or a read error gives false.
        return !failed_ && closed && stack_.empty();
      }
      // Anything but white space between tags ends the stream, so an element with text content is
      // not accepted. Comments and instructions start with "<" but fail in open(), where no name
      // can be read.
      if (buf_[pos_] != '<') return false;
      const std::size_t end = markup_end();
      if (end == std::string::npos) return false;
      // Points into the buffer and holds until the next more() or erase. markup_end() has already
      // loaded the whole tag, so neither open() nor close() needs to read.
      const std::string_view markup(buf_.data() + pos_ + 1, end - pos_ - 1);
      // Once the root has closed, `closed` blocks a second root element.
      const bool ok = markup.starts_with('/') ? close(markup.substr(1)) : !closed && open(markup);
      if (!ok) return false;
      pos_ = end + 1;
      closed = stack_.empty();
    }
  }

 private:
  // These limits bound memory: the size of one read, of a single unfinished tag and of the stack
  // of open elements. With 256 levels the deepest element has depth 255.
  static constexpr std::size_t BLOCK = 64 * 1024;
  static constexpr std::size_t MAX_MARKUP = 1024 * 1024;
  static constexpr std::size_t MAX_DEPTH = 256;

  struct Open {
    // Name and declarations are copies, because the tag they were read from may be erased from the
    // buffer long before the element closes.
    std::string name;
    std::vector<std::pair<std::string, std::string>> declarations;  // (prefix, namespace)
  };

  // One more block of the file; false at its end, past the size a document
  // may have, or on a read error (then the read as a whole fails).
  bool more() {
    if (failed_) return false;
    const std::size_t at = buf_.size();
    buf_.resize(at + BLOCK);
    ssize_t n = 0;
    do {
      n = ::read(fd_, buf_.data() + at, BLOCK);
    } while (n < 0 && errno == EINTR);
    buf_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) read_ += static_cast<std::size_t>(n);
    // A failure sticks: later calls return false at once, and run() uses the flag to tell a broken
    // or oversized file from a normal end.
    if (n < 0 || read_ > static_cast<std::size_t>(MAX_TXPROG_XML_BYTES)) failed_ = true;
    return n > 0 && !failed_;
  }

  // The ">" that closes the markup at pos_, past any quoted value.
  std::size_t markup_end() {
    // A ">" inside quotes does not end the tag, as in <a n="x>y">. Only the quote character that
    // opened a value closes it.
    char quote = 0;
    for (std::size_t i = pos_ + 1;; ++i) {
      // more() only appends, so `i` and `pos_` stay valid after it. The length limit is tested
      // only when the buffer runs out, before more is read for the same tag.
      while (i == buf_.size())
        if (i - pos_ > MAX_MARKUP || !more()) return std::string::npos;
      const char c = buf_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
  }

  // The namespace of a prefix in the open elements, the one being opened
  // first; nothing where it is not bound.
  std::optional<std::string> resolve(std::string_view prefix, const Open& opening) const {
    const auto in = [&](const Open& e) -> const std::string* {
      for (const auto& [p, uri] : e.declarations)
        if (p == prefix) return &uri;
      return nullptr;
    };
    if (const std::string* uri = in(opening)) return *uri;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (const std::string* uri = in(*it)) return *uri;
    // Only an element name asks with an empty prefix; open() skips the lookup for unprefixed
    // attributes.
    if (prefix.empty()) return std::string();
    return std::nullopt;
  }

  bool open(std::string_view text) {
    // A slash inside a value cannot be mistaken for this one, as such a tag ends with the closing
    // quote.
    const bool empty = text.ends_with('/');
    if (empty) text.remove_suffix(1);
    std::size_t i = 0;
    Open opening;
    opening.name = std::string(read_name(text, i));
    if (opening.name.empty() || stack_.size() >= MAX_DEPTH) return false;
    // Attributes wait here until the whole tag is read, because xmlns:p may stand after the p:name
    // that needs it.
    std::vector<std::pair<std::string_view, std::string>> sent;  // (name, value) of the attributes
    for (;;) {
      const std::size_t gap = i;
      while (i < text.size() && markup_space(text[i])) ++i;
      if (i == text.size()) break;
      // No white space since the last item: a="1"b="2" is refused here, and so is whatever
      // read_name left behind the element name.
      if (i == gap) return false;
      const std::string_view name = read_name(text, i);
      // Accepts only name="value", with no blanks around the equals sign and no single quotes.
      if (name.empty() || i + 1 >= text.size() || text[i] != '=' || text[i + 1] != '"') return false;
      i += 2;
      const std::size_t quote = text.find('"', i);
      if (quote == std::string_view::npos) return false;
      const std::string_view raw = text.substr(i, quote - i);
      i = quote + 1;
      // Line breaks and tabs in a value are read as spaces by the whole
      // load; such a value is left to it.
      for (const char c : raw)
        if (static_cast<unsigned char>(c) < 0x20) return false;
      std::string error;
      std::string value = decode_text(raw, true, error);
      if (!error.empty()) return false;
      if (is_declaration(name)) {
        const std::string_view prefix = name == "xmlns" ? std::string_view() : name.substr(6);
        // The reserved prefixes cannot be declared, and a prefix cannot be unbound with an empty
        // value; an empty default namespace is allowed.
        if (prefix == "xml" || prefix == "xmlns" || (!prefix.empty() && value.empty())) return false;
        for (const auto& declared : opening.declarations)
          if (declared.first == prefix) return false;
        opening.declarations.emplace_back(std::string(prefix), std::move(value));
        continue;
      }
      sent.emplace_back(name, std::move(value));
    }
    const auto [prefix, local] = split_qname(opening.name);
    if (prefix == "xml" || prefix == "xmlns") return false;
    const std::optional<std::string> uri = resolve(prefix, opening);
    if (!uri) return false;
    // The number of elements already open, so the root has depth 0. close() reaches the same
    // number after its pop.
    element_.depth = static_cast<int>(stack_.size());
    element_.tag = expanded(uri, local);
    element_.local = std::string(local);
    // One element object is refilled for each start tag, so the previous element's attributes must
    // go first.
    element_.attributes.clear();
    std::unordered_set<std::string> seen;
    for (auto& [name, value] : sent) {
      const auto [aprefix, alocal] = split_qname(name);
      std::optional<std::string> auri;
      if (!aprefix.empty()) {
        if (aprefix == "xml") return false;
        auri = resolve(aprefix, opening);
        if (!auri) return false;
      }
      std::string key = expanded(auri, alocal);
      // Compared after expansion, as in the tree check, so two prefixes for one namespace cannot
      // bring in the same attribute twice.
      if (!seen.insert(key).second) return false;
      element_.attributes.emplace_back(std::move(key), std::move(value));
    }
    // Called after the last check on the tag, so the handler does not see an element that is then
    // refused. An empty element gets its end at once and never enters the stack.
    handler_.start(element_);
    if (empty) handler_.end(element_.depth);
    else stack_.push_back(std::move(opening));
    return true;
  }

  // The closing name must equal the opening one as written, prefix included. A blank before the
  // ">" makes it differ and ends the stream.
  bool close(std::string_view name) {
    if (stack_.empty() || name != stack_.back().name) return false;
    stack_.pop_back();
    handler_.end(static_cast<int>(stack_.size()));
    return true;
  }

  int fd_;
  TxStreamHandler& handler_;
  std::string buf_;
  // An index instead of a pointer, since the buffer reallocates and is trimmed from the front.
  std::size_t pos_ = 0;
  // Counts all bytes read, because the buffer's size says nothing about the total once consumed
  // text has been dropped.
  std::size_t read_ = 0;
  bool failed_ = false;
  std::vector<Open> stack_;
  TxStreamedElement element_;
};

}  // namespace

bool stream_tx_xml(const std::string& path, TxStreamHandler& handler) {
  // Never block on a FIFO or a device named like a document.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Closes the descriptor on each return below and also if the handler throws.
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  struct stat opened {};
  // The size test only saves work on a file already too large; growth during the stream is caught
  // by the count in more().
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size > MAX_TXPROG_XML_BYTES) return false;
  return TxStream(fd, handler).run();
}

namespace {
// Kept per thread, so a caller must ask for the reason on the thread that did the reading.
thread_local std::string last_refusal;
}  // namespace

std::string last_tx_read_refusal() { return last_refusal; }
void set_last_tx_read_refusal(std::string reason) { last_refusal = std::move(reason); }

// On failure the log gets the full path and last_refusal a sentence built on the last path
// component; success clears the previous reason, so an old one cannot be shown.
std::optional<TxXmlDocument> read_tx_xml(const std::string& path, std::string_view label) {
  using Status = TxXmlLoad::Status;
  TxXmlLoad load = load_tx_xml(path);
  const std::string name = last_component(path);
  switch (load.status) {
    case Status::Loaded: last_refusal.clear(); return std::move(load.doc);
    case Status::TooLarge:
      log_line(label, load.message + ": " + path);
      last_refusal = load.message == SIZE_LIMIT_TEXT ? name + " is larger than a TX16Wx document may be"
                                                     : name + " cannot be read: " + load.message;
      break;
    case Status::Forbidden:
      log_line(label, "Forbidden DOCTYPE/ENTITY declaration in " + path);
      last_refusal = name + " holds a forbidden DOCTYPE/ENTITY declaration";
      break;
    case Status::OsError:
      log_line(label, "XML parse error in " + path + ": " + load.message);
      last_refusal = name + " cannot be read: " + load.message;
      break;
    default:
      log_line(label, "XML parse error in " + path + ": " + load.message);
      last_refusal = "XML parse error in " + name + ": " + load.message;
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Names and attribute maps

std::string strip_ns(std::string_view tag) {
  // "{uri}group" gives "group"; a tag without a brace comes back unchanged.
  const auto brace = tag.rfind('}');
  return std::string(brace == std::string_view::npos ? tag : tag.substr(brace + 1));
}

// Keyed by local name alone, so two attributes that differ only in their prefix share one key and
// the later one wins. Use TxElement::attributes() where the namespace matters.
Json attrs(const TxElement& elem) {
  Json out = Json::object();
  for (const auto& a : elem.node().attributes()) {
    const std::string_view name = a.name();
    if (is_declaration(name)) continue;
    std::string error;
    out[std::string(split_qname(name).second)] = decode_text(a.value(), true, error);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Attribute texts

namespace {

// Null becomes an empty text, and a string is taken without quotes, so the readers below can treat
// numbers and attribute texts alike.
std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value_text(value);
}

// The length of the white-space code point at `pos`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (ascii_space(c) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
  // The lead byte gives the length of the sequence; one cut off by the end of the text counts as
  // no white space.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (pos + len > text.size()) return 0;
  const std::u32string cp = utf8_decode(text.substr(pos, len));
  return (cp.size() == 1 && is_space(cp[0])) ? len : 0;
}

double read_decimal(std::string_view digits) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports overflow and underflow with the same code and leaves the value unset, so
  // the digits decide. Four hundred nines start with a non-zero digit and give infinity; "0." with
  // 400 zeros and a 1 reaches the point first and gives 0.
  if (ec == std::errc::result_out_of_range) {
    // Only the integer part can overflow here (there is no exponent).
    const bool negative = digits.front() == '-';
    const std::size_t first = digits.find_first_not_of("-0");
    const bool huge = first != std::string_view::npos && digits[first] != '.';
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int64_t clamp_note(std::int64_t n) { return n < 0 ? 0 : n > 127 ? 127 : n; }

// Digits (ASCII) as an integer saturating far outside the note range.
std::int64_t saturating_digits(std::string_view digits) {
  std::int64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
    // Stops long before 64 bits could overflow, and leaves room for the multiplication by 12 that
    // an octave gets later.
    if (v > 1'000'000'000) return 1'000'000'000;
  }
  return v;
}

}  // namespace

// Reads the number a text begins with and ignores the rest: "-6.0 dB" gives -6 and "1e3" gives 1.
// A leading plus sign or point gives nothing, as do null and an empty text.
std::optional<double> opt_num(const Json& value) {
  const std::string text = text_of(value);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  const std::size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == int_start) return std::nullopt;
  // The point belongs to the number only when a digit follows, so "5." reads as 5.
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    i += 2;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  return read_decimal(std::string_view(text).substr(start, i - start));
}

double num(const Json& value, double fallback) { return opt_num(value).value_or(fallback); }

// The fallback serves null only; a text without a number gives 0. "500ms" becomes 0.5, while "2"
// and "2s" are both 2 seconds.
std::optional<double> seconds(const Json& value, std::optional<double> fallback) {
  if (value.is_null()) return fallback;
  const std::string text = to_lower(strip(text_of(value)));
  const double n = num(Json(text), 0.0);
  return text.ends_with("ms") ? n / 1000.0 : n;
}

// Reads a level in dB, not a percentage: "-6 dB" gives 100 * 10^(-6/20), about 50.1. Zero and
// above give 100, and so does a text without a number, which num() turns into 0. The fallback is
// for null only.
std::optional<double> sustain_percent(const Json& value, std::optional<double> fallback) {
  if (value.is_null()) return fallback;
  const std::string text = text_of(value);
  std::string squeezed;
  for (const char c : to_lower(text))
    if (c != ' ' && c != '\t') squeezed += c;
  // A silent sustain written as minus infinity is silence, not full level.
  if (squeezed == "-inf" || squeezed == "-infdb" || squeezed == "-infinity" || squeezed == "-infinitydb") return 0.0;
  const double level = num(Json(text), 0.0);
  if (level >= 0.0) return 100.0;
  // The floor agrees with format_sustain_db, which writes 0 percent as "-96 dB", so silence
  // survives being written and read back.
  if (level <= -96.0) return 0.0;
  const double p = 100.0 * std::pow(10.0, level / 20.0);
  return p < 0.0 ? 0.0 : p > 100.0 ? 100.0 : p;
}

// Unlike the function of the same name in tx_values.hpp, this one accepts flats and plain numbers
// and clamps every result to 0..127.
std::optional<std::int64_t> reader::note_name_to_midi(const Json& name) {
  if (name.is_boolean()) return clamp_note(name.get<bool>() ? 1 : 0);
  if (name.is_number_integer()) return clamp_note(name.get<std::int64_t>());
  if (name.is_number_unsigned()) return 127;
  if (name.is_number_float() && std::isfinite(name.get<double>())) {
    // Fractions are cut towards zero, so 60.9 is 60. The range is tested before the cast, since a
    // large double does not fit the integer.
    const double t = std::trunc(name.get<double>());
    return t < 0.0 ? 0 : t > 127.0 ? 127 : static_cast<std::int64_t>(t);
  }
  const std::string text = strip(text_of(name));
  if (text.empty()) return std::nullopt;
  const std::string_view t = text;
  // A text of digits is a note number already: "60" is 60, and "-5" is clamped to 0.
  const std::string_view body = t.front() == '-' ? t.substr(1) : t;
  if (!body.empty() && std::all_of(body.begin(), body.end(), is_digit)) {
    const std::int64_t v = saturating_digits(body);
    return clamp_note(t.front() == '-' ? -v : v);
  }
  // Semitones above C, indexed from A, because the octave number changes at C and not at A.
  static constexpr int SEMITONE[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  const char letter = t[0];
  int semitone;
  if (letter >= 'A' && letter <= 'G') semitone = SEMITONE[letter - 'A'];
  else if (letter >= 'a' && letter <= 'g') semitone = SEMITONE[letter - 'a'];
  else return std::nullopt;
  std::size_t i = 1;
  if (i < t.size() && t[i] == '#') {
    ++semitone;
    // At most one accidental is read, and only a lower-case "b" is a flat. The first letter is
    // taken already, so "b3" is the note B and "bb3" is B flat.
    ++i;
  } else if (i < t.size() && t[i] == 'b') {
    --semitone;
    ++i;
  }
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  }
  const std::string_view octave_digits = t.substr(i);
  // The octave is required and must reach the end of the text, so "C" and "C4x" are no notes.
  if (octave_digits.empty() || !std::all_of(octave_digits.begin(), octave_digits.end(), is_digit)) return std::nullopt;
  const std::int64_t octave = saturating_digits(octave_digits) * (negative ? -1 : 1);
  // C4 gives 0 + 5 * 12 = 60 and C-1 gives 0. "Cb4" starts from -1 and gives 59, the B below; "A9"
  // would be 129 and is clamped to 127.
  return clamp_note(semitone + (octave + 1) * 12);
}

namespace {

// The first of `names` present in `attrs`, else in `fallback`; null if none.
const Json* bound_text(const Json& attrs, const Json& fallback, std::initializer_list<std::string_view> names) {
  // All names are tried in the element's own attributes before the fallback is asked, so an own
  // "low" wins over an inherited "low-key".
  for (const auto name : names)
    if (const Json* v = find_key(attrs, name)) return v;
  for (const auto name : names)
    if (const Json* v = find_key(fallback, name)) return v;
  return nullptr;
}

std::optional<std::int64_t> key_field(const Json& attrs, const Json& fallback,
                                      std::initializer_list<std::string_view> names) {
  const Json* v = bound_text(attrs, fallback, names);
  // Only an absent attribute moves the search on. One that is present but unreadable gives no key,
  // even if the fallback holds a good value.
  if (v == nullptr) return std::nullopt;
  return reader::note_name_to_midi(*v);
}

std::int64_t velocity_field(const Json& attrs, const Json& fallback, std::string_view name, std::int64_t dflt) {
  const Json* v = bound_text(attrs, fallback, {name});
  // A missing and an unreadable velocity both give the default. The value is not clamped to
  // 0..127, so callers get what the document says.
  const double n = v == nullptr ? static_cast<double>(dflt) : num(*v, static_cast<double>(dflt));
  const double t = std::trunc(n);
  // Saturate what no velocity can be instead of overflowing.
  if (!(t > -1e15)) return -1'000'000'000'000'000LL;
  if (!(t < 1e15)) return 1'000'000'000'000'000LL;
  return static_cast<std::int64_t>(t);
}

}  // namespace

TxBounds bounds_from(const Json& attrs, const Json& fallback_attrs) {
  static const Json EMPTY = Json::object();
  // Anything but a filled object counts as no fallback. The empty object is static because the
  // reference must stay valid for the lookups below.
  const Json& fallback = (fallback_attrs.is_object() && !fallback_attrs.empty()) ? fallback_attrs : EMPTY;
  TxBounds b;
  b.low = key_field(attrs, fallback, {"low-key", "low"});
  b.high = key_field(attrs, fallback, {"high-key", "high"});
  b.low_vel = velocity_field(attrs, fallback, "low-vel", 1);
  b.high_vel = velocity_field(attrs, fallback, "high-vel", 127);
  // "root" is preferred to "key". The bounds are returned as read, without swapping a low that
  // lies above its high.
  b.root = key_field(attrs, fallback, {"root", "key"});
  return b;
}

}  // namespace qm::formats::tx16wx
