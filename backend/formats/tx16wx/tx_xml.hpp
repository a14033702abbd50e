#pragma once
// The one way TX16Wx documents are read: a guarded loader (size cap, no
// DOCTYPE or ENTITY declarations, XML 1.0 with namespaces well-formedness),
// elements with their expanded names ("{uri}local"), attribute maps by
// local name, and the lenient readers of attribute texts: numbers, times,
// sustain levels, notes and key/velocity bounds.
//
// Names are matched by local name only; namespaces are resolved for the
// validators that check them, never required to read a file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "common/value.hpp"

namespace qm::formats::tx16wx {

inline constexpr std::int64_t MAX_TXPROG_XML_BYTES = 32LL * 1024 * 1024;

// One element of a loaded document. A handle: valid while its document is.
class TxElement {
 public:
  TxElement() = default;
  explicit TxElement(pugi::xml_node node) : node_(node) {}

  explicit operator bool() const { return static_cast<bool>(node_); }
  // "{uri}local" for a name in a namespace, the bare local name otherwise.
  std::string tag() const;
  // The local name (the qualified name without its prefix).
  std::string_view local_name() const;
  // The namespace of the element ("" for none).
  std::string namespace_uri() const;
  // Attributes in document order as (expanded name, text); namespace
  // declarations are not attributes.
  std::vector<std::pair<std::string, std::string>> attributes() const;
  // The direct child elements in document order.
  std::vector<TxElement> children() const;
  // This element and every element below it, in document order.
  std::vector<TxElement> iter() const;

  pugi::xml_node node() const { return node_; }

 private:
  pugi::xml_node node_;
};

// A loaded, well-formed document. Movable; elements are handles into it.
class TxXmlDocument {
 public:
  TxXmlDocument();
  ~TxXmlDocument();
  TxXmlDocument(TxXmlDocument&&) noexcept;
  TxXmlDocument& operator=(TxXmlDocument&&) noexcept;

  TxElement root() const;

  // Parses `bytes` (encoding from BOM or declaration). On failure: nullopt,
  // the parser's description in `error`, and `forbidden` set when the
  // decoded text holds a DOCTYPE or ENTITY declaration.
  static std::optional<TxXmlDocument> parse(std::string_view bytes, std::string& error, bool& forbidden);
  // The same over a buffer the document then owns (no copy of the bytes).
  static std::optional<TxXmlDocument> parse_owned(std::unique_ptr<char[]> buffer, std::size_t size, std::string& error,
                                                  bool& forbidden);

 private:
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<pugi::xml_document> doc_;
};

// What loading a document gave, for callers that word their own messages.
struct TxXmlLoad {
  enum class Status { Loaded, TooLarge, Forbidden, OsError, ParseError };
  std::optional<TxXmlDocument> doc;
  Status status = Status::ParseError;
  std::string message;  // the system's or the parser's description
};
// The guarded load of read_tx_xml, logging nothing.
TxXmlLoad load_tx_xml(const std::string& path);

// Loads a document of at most MAX_TXPROG_XML_BYTES (measured before it is
// opened, read once) that holds no DOCTYPE or ENTITY declaration. Nothing on
// any failure, after one flushed line "[<label>] ..." on standard output.
std::optional<TxXmlDocument> read_tx_xml(const std::string& path, std::string_view label = "TXPROG IMPORTER");

// One element as a streamed read meets it: its depth (the document element
// is 0), its expanded tag and local name, and its attributes as
// TxElement::attributes() gives them.
struct TxStreamedElement {
  int depth = 0;
  std::string tag;
  std::string local;
  std::vector<std::pair<std::string, std::string>> attributes;
};

struct TxStreamHandler {
  virtual ~TxStreamHandler() = default;
  virtual void start(const TxStreamedElement& element) = 0;
  virtual void end(int depth) = 0;
};

// Reads the document at `path` a block at a time and tells `handler` of each
// element and each close in document order, holding no more than the element
// being read: a program of thousands of regions loaded whole costs several
// times its size. It takes on only what load_tx_xml loads as the same
// elements: a UTF-8 declaration, plain elements and attributes, and white
// space between them. For anything else (text, comments, instructions, a
// file too large or unreadable, anything ill-formed) it answers false; what
// it told the handler until then counts for nothing, and the caller loads the
// document whole, which says why.
bool stream_tx_xml(const std::string& path, TxStreamHandler& handler);

// Why the last read of this thread that gave nothing refused its file, in
// one sentence for the user (the file named by its last component); empty
// after a read that loaded.
std::string last_tx_read_refusal();
void set_last_tx_read_refusal(std::string reason);

// Whether raw bytes hold "<!" + ASCII white space + DOCTYPE or ENTITY (any
// ASCII case) not followed by a letter, digit or underscore.
bool has_forbidden_xml_declaration(std::string_view bytes);

// The text after the last "}", or the name itself.
std::string strip_ns(std::string_view tag);
// An element's attributes as a record of local name to text; of two with the
// same local name the later wins.
Json attrs(const TxElement& elem);

// --- Attribute texts ---
// The leading number (blanks, an optional "-", digits, an optional point and
// digits) of the value's text; nullopt without one. Null counts as "".
std::optional<double> opt_num(const Json& value);
double num(const Json& value, double fallback = 0.0);
// Seconds from "50.0ms", "1.5 s" or "2"; `fallback` for null; 0.0 without a
// leading number.
std::optional<double> seconds(const Json& value, std::optional<double> fallback = std::nullopt);
// A level in dB as a percentage of full level: 100 at 0 dB and above (also
// without a leading number), 0 at -96 dB and below and for "-inf dB";
// `fallback` for null.
std::optional<double> sustain_percent(const Json& value, std::optional<double> fallback = std::nullopt);

namespace reader {
// A MIDI note clamped to 0..127 from an integer, a finite float (cut toward
// zero), a text of digits (with an optional "-") or a note name with "#" or
// "b" (C-1 0, Db4 61, bb3 58); nullopt for anything else.
std::optional<std::int64_t> note_name_to_midi(const Json& name);
}  // namespace reader

// Key and velocity bounds of a group or zone.
struct TxBounds {
  std::optional<std::int64_t> low;
  std::optional<std::int64_t> high;
  std::int64_t low_vel = 1;
  std::int64_t high_vel = 127;
  std::optional<std::int64_t> root;
  bool operator==(const TxBounds&) const = default;
};
// Each key field from the first of its names present in `attrs`, else in
// `fallback_attrs` (records of local name to text); a present but unreadable
// text gives nothing and does not fall through.
TxBounds bounds_from(const Json& attrs, const Json& fallback_attrs = nullptr);

}  // namespace qm::formats::tx16wx
