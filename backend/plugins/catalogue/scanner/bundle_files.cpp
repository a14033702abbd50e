/*
 * Turns a bundle's metadata files into Json values, reporting unusable input as nullopt. Both
 * kinds of file go through read_bounded. Moduleinfo text is then brought to UTF-8 and parsed
 * strictly, and only if that fails is it parsed again with comments and trailing commas taken out;
 * moduleinfo_audio_classes picks the usable classes from the result. The property list is parsed
 * by libplist, and its node tree is copied into Json before the tree is freed.
 */
#include "plugins/catalogue/scanner/bundle_files.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// The file type and size are checked before any byte is read, so folders and pipes are refused and
// an oversized file is never loaded. A file of exactly MAX_METADATA_BYTES is still accepted.
std::optional<std::string> read_bounded(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > MAX_METADATA_BYTES) return std::nullopt;
  try {
    return read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// libplist hands out an allocated copy that the caller must free. If it sets no value, the result
// is an empty text.
std::string take_string(plist_t node) {
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

Json to_json(plist_t node, int depth) {
  // Bounds the recursion on deeply nested input. The root has depth 0, so a node at depth
  // JSON_MAX_NESTING still passes; one level more throws, and read_info_plist then gives up the
  // whole list.
  if (depth > JSON_MAX_NESTING) throw ValueError("property list nested too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null key is how libplist marks the end of the dictionary.
        if (key == nullptr) break;
        std::string k = key;
        // The key is a copy owned here, whereas value still belongs to the tree and must not be
        // freed.
        std::free(key);
        out[k] = to_json(value, depth + 1);
      }
      std::free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) out.push_back(to_json(plist_array_get_item(node, i), depth + 1));
      return out;
    }
    case PLIST_STRING: return take_string(node);
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The cast keeps the bits, so a stored 2^64-1 comes out as -1.
      return static_cast<std::int64_t>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    default:
      // Data, dates and identifiers are never read as names or types.
      return "<data>";
  }
}

}  // namespace

std::vector<fs::path> moduleinfo_candidates(const std::string& bundle) {
  const fs::path b(bundle);
  return {b / "Contents" / "Resources" / "moduleinfo.json", b / "Contents" / "moduleinfo.json", b / "moduleinfo.json"};
}

std::optional<std::string> read_metadata_text(const fs::path& file) {
  auto bytes = read_bounded(file);
  if (!bytes) return std::nullopt;
  if (is_valid_utf8(*bytes)) return bytes;
  // One bad byte in a vendor name thus costs that character instead of the whole text.
  return utf8_encode(utf8_decode(*bytes));
}

std::optional<Json> parse_strict_json(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // the parser would skip it
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse_moduleinfo_json(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The last comma written while only blanks and comments followed it: it
  // is blanked out when a "}" or "]" comes next (a trailing comma).
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::optional<std::size_t> pending_comma;
  while (i < n) {
    const char c = text[i];
    // Strings are copied whole, so that commas, brackets and "//" inside them (as in a web
    // address) stay untouched.
    if (c == '"') {
      const std::size_t start = i++;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // A backslash as the last character moves i past the end, hence the clamp. An unterminated
      // string is copied as it is and left for the strict parse to refuse.
      i = std::min(i + 1, n);
      out.append(text, start, i - start);
      pending_comma.reset();
      continue;
    }
    // Comments leave pending_comma set, so a comma followed by a comment and then "]" still counts
    // as trailing. The newline is not consumed here and gets copied by the next round.
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      out.push_back(' ');
      continue;
    }
    // For "[1, ]" the comma sits at index 2 of out and is overwritten, giving "[1  ]".
    if ((c == '}' || c == ']') && pending_comma) out[*pending_comma] = ' ';
    if (c == ',') {
      // This is the index the comma receives from the push_back below. In "[1,,]" the second comma
      // replaces the first as pending, so one comma remains and the strict parse fails.
      pending_comma = out.size();
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      pending_comma.reset();
    }
    out.push_back(c);
    ++i;
  }
  return parse_strict_json(out);
}

std::optional<Json> read_moduleinfo(const std::string& bundle) {
  for (const auto& file : moduleinfo_candidates(bundle)) {
    auto text = read_metadata_text(file);
    // A candidate that cannot be read or parsed does not end the search; the next place is tried.
    if (!text) continue;
    auto data = parse_strict_json(*text);
    if (!data) data = parse_moduleinfo_json(*text);
    if (data) return data;
  }
  return std::nullopt;
}

std::vector<ModuleClass> moduleinfo_audio_classes(const Json& data) {
  std::vector<ModuleClass> out;
  if (!data.is_object()) return out;
  const auto classes = data.find("Classes");
  if (classes == data.end() || !classes->is_array()) return out;
  // A member that is missing or not a string reads as empty, so the checks below treat both alike.
  auto text = [](const Json& cls, const char* key) {
    const auto v = cls.find(key);
    return v != cls.end() && v->is_string() ? strip(v->get<std::string>()) : std::string();
  };
  for (const Json& cls : *classes) {
    if (!cls.is_object() || text(cls, "Category") != "Audio Module Class") continue;
    ModuleClass m;
    // Upper-casing first lets the digit check below list capital letters only.
    m.id = to_upper(text(cls, "CID"));
    m.name = text(cls, "Name");
    m.vendor = text(cls, "Vendor");
    if (m.id.size() != 32 || m.id.find_first_not_of("0123456789ABCDEF") != std::string::npos || m.name.empty())
      continue;
    // Subcategories are optional: without them the class is kept with an empty text. An array such
    // as ["Instrument", "Synth"] becomes "Instrument|Synth", and elements that are not strings are
    // passed over.
    const auto sub = cls.find("Sub Categories");
    if (sub != cls.end() && sub->is_string()) {
      m.subcategories = sub->get<std::string>();
    } else if (sub != cls.end() && sub->is_array()) {
      for (const Json& e : *sub)
        if (e.is_string()) m.subcategories += (m.subcategories.empty() ? "" : "|") + e.get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Json> read_info_plist(const std::string& bundle) {
  auto bytes = read_bounded(fs::path(bundle) / "Contents" / "Info.plist");
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t root = nullptr;
  // The narrowing cast loses nothing, as read_bounded caps the size at 16 MiB.
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  if (root == nullptr) return std::nullopt;
  // Frees the tree on both ways out, including when to_json throws; the returned Json holds copies
  // and does not depend on it.
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  try {
    return to_json(root, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qm::plugins
