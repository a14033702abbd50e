#pragma once
// The SFZ preprocessor: a document's "#include" lines replaced by the text
// of the files they name and "$NAME" values of "#define" lines put in place,
// so the parser sees the one text a player would. Included files are
// outside input chosen by the document: what they cost is bounded (distinct
// files, depth, text scanned and produced), never how often one file is
// used, a cycle is refused, and a file that cannot be read becomes a warning
// naming it rather than a quietly smaller instrument.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace qm::formats::sfz {

// The document, or the text its includes and definitions make, passes the
// size bound: the request is too large, not a fault of the reader.
class SfzDocumentTooLarge : public ValueError {
 public:
  using ValueError::ValueError;
};

// A file included again is read from memory, so repeats cost only the text
// they scan and produce, which `max_bytes` bounds (a file of includes that
// produce nothing is still scanned each time it is used).
struct SfzIncludeLimits {
  int max_depth = 16;                   // nested includes below the document
  int max_files = 256;                  // distinct files included per load
  std::size_t max_bytes = 64ull << 20;  // text read, scanned (repeats counted) and produced, per load
};

// Why a file an #include names may not be read (its real path given), or
// nullopt when it may. Empty: every regular file may be read.
using SfzIncludeRefusal = std::function<std::optional<std::string>(const std::string& real_path)>;

// Where a run of lines of the expanded text was written: the run starts at
// line `first` of the text (from 0) and holds that file's lines from `line`
// (from 1) on, one for one. A file read straight through is one run however
// many lines it has, so a document of millions of empty lines costs no more
// than its text.
struct SfzLineOrigin {
  std::size_t first = 0;
  std::size_t file = 0;  // an index into `files`
  std::size_t line = 0;
};

struct SfzExpandedDocument {
  std::string text;                   // one line per "\n"; UTF-8, byte-order marks dropped
  std::vector<std::string> warnings;  // includes skipped, definitions refused
  // The document's file name, then every included file read, each once, as
  // warnings name them (below the document's folder, else their real path).
  std::vector<std::string> files;
  std::vector<SfzLineOrigin> origins;  // runs of lines of `text`, in order
  std::size_t lines = 0;               // lines of `text`
  // "<region>" headers in the text of included files that were refused (a
  // bound or a cycle), so a report can count what the instrument lost; a
  // file not found, or one the caller's refusal names, is not read to count.
  std::size_t refused_regions = 0;

  // "<file>:<line>" for the line of `text` at `index` (from 0), "line <n>"
  // when the text has no origins.
  std::string where(std::size_t index) const;
  // The file of that line, or empty when the text has no origins.
  std::string file_of(std::size_t index) const;
  // The line's number in its own file.
  std::size_t line_of(std::size_t index) const;
};

// Reads the document at `path` and every file it includes. "#include "p""
// is looked for beside the including file, then beside the top document;
// "/" and "\" both separate folders. "#define $NAME value" gives the value
// (one word) to every "$NAME" of later text (the longest defined name wins,
// an unknown one stays as written); other lines beginning "#" are kept as
// comments.
// Both are read wherever a player reads them: at the start of a line or
// after headers and opcodes on it ("<master> loprog=0 #include "x.sfz""),
// never inside a value or after "//"; text after an include's closing quote
// and after a definition's value is read on as the rest of the line.
// Throws OSError when the document itself cannot be read and
// SfzDocumentTooLarge when the text read or produced passes `limits.max_bytes`.
SfzExpandedDocument read_sfz_document(const std::string& path, const SfzIncludeRefusal& refusal = {},
                                      const SfzIncludeLimits& limits = {});

}  // namespace qm::formats::sfz
