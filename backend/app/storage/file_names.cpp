/*
 * Turns text supplied by a user into names that a disk and a download header can hold, and finds
 * free paths for them. A name is split into stem and extension, cleaned of separators, quotes and
 * control characters, cut by bytes without halving a UTF-8 character, and given defaults where
 * nothing is left. The path functions then try a name and its numbered variants in one folder,
 * either just looking or claiming the first free one. No state is kept between calls.
 */
#include "app/storage/file_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/storage/storage_paths.hpp"
#include "common/errors.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "model/region_schema.hpp"

namespace qm::app {

namespace {

// The parameter is unsigned so that UTF-8 bytes from 0x80 up count as high values; as a signed
// char they would be negative, fall below 0x20 and be replaced.
bool is_unsafe(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*': return true;
    default: return false;
  }
}

// Each maximal run of unsafe characters replaced by `replacement`.
std::string replace_unsafe_runs(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  // Limits a run to one replacement: "a<>b" becomes "a_b" with "_" and "ab" with an empty
  // replacement.
  bool in_run = false;
  for (unsigned char c : text) {
    if (is_unsafe(c)) {
      if (!in_run) out.append(replacement);
      in_run = true;
    } else {
      out.push_back(static_cast<char>(c));
      in_run = false;
    }
  }
  return out;
}

std::string trim_chars(std::string_view text, std::string_view chars) {
  std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

constexpr std::string_view TRIMMED = " ._";

void refuse_folder_part(std::string_view filename) {
  if (filename.find('/') != std::string_view::npos || filename == "..") {
    throw ValueError("file name must not name another folder: " + qm::quoted(filename));
  }
}

}  // namespace

std::pair<std::string, std::string> split_extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "kit.v2/snare" has no extension, while
  // "kit/snare.tar.gz" splits into "kit/snare.tar" and ".gz".
  if (dot == std::string_view::npos || dot < name_start) return {std::string(path), {}};
  std::string_view name = path.substr(name_start, dot - name_start);
  // With nothing but dots before the last one, the whole name is stem: ".hidden" and "..x" have no
  // extension.
  if (name.find_first_not_of('.') == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

std::string cut_name_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The return above guarantees that text[end] exists. With a limit of 2, "aé" (bytes 61 C3 A9)
  // has a continuation byte at index 2, so end drops to 1 and "a" is kept.
  std::size_t end = max_bytes;
  // Never half a character: back up to the start of the one that is cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const std::string_view kept = text.substr(0, end);
  const std::size_t last = kept.find_last_not_of(TRIMMED);
  // Trimming may leave nothing, so callers must cope with an empty result.
  return last == std::string_view::npos ? std::string() : std::string(kept.substr(0, last + 1));
}

void refuse_overlong_file_name(std::string_view name, std::string_view given_by, int status) {
  // Exactly 255 bytes still passes. The message quotes at most 40 bytes of the name, so it does
  // not grow with the input.
  if (name.size() <= FILE_NAME_MAX_BYTES) return;
  throw http::HttpError(status, "The file name made from " + std::string(given_by) + " would be " +
                                    std::to_string(name.size()) + " bytes long ('" + cut_name_text(name, 40) +
                                    "...'), and a file name holds at most " + std::to_string(FILE_NAME_MAX_BYTES) +
                                    " bytes. Send a shorter " + std::string(given_by) + ".");
}

std::string safe_filename(std::optional<std::string_view> filename) {
  std::string base = last_component(filename && !filename->empty() ? *filename : std::string_view("sample"));
  auto [stem, ext] = split_extension(base);
  // The stem is trimmed after the replacement, so underscores made from unsafe characters at its
  // ends go too: " Kick?*01 .WAV" gives "Kick_01.wav".
  std::string name = cut_name_text(trim_chars(replace_unsafe_runs(stem, "_"), TRIMMED));
  std::string clean_ext = cut_name_text(to_lower(replace_unsafe_runs(ext, "")), NAME_EXTENSION_MAX_BYTES);
  // At most 200 bytes of stem and 16 of extension make 216, which leaves 39 of the 255 for numbers
  // and tails added later.
  return (name.empty() ? std::string("sample") : name) + (clean_ext.empty() ? std::string(".audio") : clean_ext);
}

std::string safe_stem(std::optional<std::string_view> name) {
  // A null name, or one such as "..." that is trimmed away entirely, comes back empty; the caller
  // has to supply a default.
  return cut_name_text(trim_chars(replace_unsafe_runs(name ? *name : std::string_view(), "_"), TRIMMED));
}

std::string ppf_filename(std::optional<std::string_view> name) {
  std::string stem = name && !name->empty() ? std::string(*name) : std::string("Quillmere_Export");
  std::string lowered = to_lower(stem);
  // The test runs on the lowered copy but the cut on the original, which keeps its case:
  // "Kick.AUDIO" becomes "Kick.ppf". Other dots stay, so "v1.2" becomes "v1.2.ppf".
  if (lowered.size() >= 6 && lowered.compare(lowered.size() - 6, 6, ".audio") == 0) stem.resize(stem.size() - 6);
  return safe_filename(stem + ".ppf");
}

namespace {

// Both forms share the common numbering rule, so a free name and a claimed
// name never disagree about what already stands in the folder.
std::string numbered_in(std::string_view directory, std::string_view filename, bool reserve) {
  // Must come before the name is joined to the directory, since a separator in it would lead the
  // result elsewhere.
  refuse_folder_part(filename);
  auto [stem, ext] = split_extension(filename);
  NumberedNames rule;
  rule.first_number = 2;
  rule.reserve = reserve;
  return numbered_unique_path(fs::path(std::string(directory)), stem, ext, rule).string();
}

}  // namespace

std::string unique_path(std::string_view directory, std::string_view filename) {
  // Creates nothing, so the answer holds only for the moment of the look; a caller that must own
  // the name uses reserve_unique_path.
  return numbered_in(directory, filename, false);
}

std::string reserve_unique_path(std::string_view directory, std::string_view filename) {
  return numbered_in(directory, filename, true);
}

std::int64_t sfz_key_value(const Json& value) {
  // Tests whether a key was parsed, not its value, so key 0 is accepted.
  if (auto key = model::sfz_key_number(value)) return *key;
  throw ValueError("unparseable SFZ key value " + value_repr(value));
}

std::string content_disposition_attachment(std::string_view whole) {
  std::string_view stem = whole;
  std::string_view ext;
  // Unlike split_extension, a leading dot starts an extension here: ".ppf" has an empty stem and
  // gets the fallback "export.ppf".
  if (std::size_t dot = whole.rfind('.'); dot != std::string_view::npos) {
    stem = whole.substr(0, dot);
    ext = whole.substr(dot + 1);
  }
  // A name is offered as a file's name, which the disk takes up to 255
  // bytes of: a longer project name (a request may send 64 KiB of one) is
  // cut at a character there, so the header, three times its bytes once
  // encoded, stays within what a client and a proxy read.
  constexpr std::size_t NAME_LIMIT = 255;
  std::string filename(whole);
  if (whole.size() > NAME_LIMIT) {
    if (ext.size() > 16) ext = {};
    // A kept extension pays for itself and its dot: "ppf" takes 4 bytes and leaves 251 for the
    // stem, while a dropped one leaves all 255.
    std::size_t room = NAME_LIMIT - (ext.empty() ? 0 : ext.size() + 1);
    while (room > 0 && room < stem.size() && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
    stem = stem.substr(0, std::min(room, stem.size()));
    filename = ext.empty() ? std::string(stem) : std::string(stem) + "." + std::string(ext);
  }
  // Only printable ASCII reaches the quoted fallback: a control character
  // there would split or forge header lines.
  auto printable_ascii = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (c >= 0x20 && c <= 0x7E) out.push_back(static_cast<char>(c));
    }
    return out;
  };
  std::string ascii_stem = trim_chars(printable_ascii(stem), " ");
  if (ascii_stem.empty()) ascii_stem = "export";
  std::string ascii_ext = printable_ascii(ext);
  std::string fallback = ascii_ext.empty() ? ascii_stem : ascii_stem + "." + ascii_ext;
  // Either character would end or escape the quoted string that the fallback is placed in.
  for (char& c : fallback) {
    if (c == '\\' || c == '"') c = '_';
  }
  static const char* HEX = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : filename) {
    // Works byte by byte, so "é" becomes %C3%A9; a space becomes %20.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~';
    if (unreserved) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(HEX[c >> 4]);
      encoded.push_back(HEX[c & 0xF]);
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace qm::app
