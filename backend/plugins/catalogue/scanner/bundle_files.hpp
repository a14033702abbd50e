#pragma once
// Reading a plug-in bundle's metadata files: "moduleinfo.json" at its three
// places and the property list "Contents/Info.plist". Outside files, so each
// read is bounded; every failure is "nothing to read".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::plugins {

// Larger metadata files are not read.
inline constexpr std::uintmax_t MAX_METADATA_BYTES = 16u * 1024u * 1024u;

// "Contents/Resources/moduleinfo.json", "Contents/moduleinfo.json",
// "moduleinfo.json" below the bundle, in this order.
std::vector<std::filesystem::path> moduleinfo_candidates(const std::string& bundle);
// The file as UTF-8 text, bad bytes replaced by U+FFFD; nullopt when it
// cannot be read (a folder, too large, missing).
std::optional<std::string> read_metadata_text(const std::filesystem::path& file);
// Strict JSON: a leading byte-order mark or comments make the text unusable.
std::optional<Json> parse_strict_json(const std::string& text);
// The JSON5 form moduleinfo files are written in: "//" and "/* */" comments
// and trailing commas (outside strings) are dropped before the strict parse.
std::optional<Json> parse_moduleinfo_json(const std::string& text);
// The first moduleinfo candidate that reads and parses (strict, then JSON5).
std::optional<Json> read_moduleinfo(const std::string& bundle);

// One audio module class a moduleinfo lists.
struct ModuleClass {
  std::string id;  // "CID", upper-case hex
  std::string name;
  std::string vendor;         // the class's own "Vendor" (may be empty)
  std::string subcategories;  // joined with "|"
};
// The "Audio Module Class" entries of a moduleinfo's "Classes", in order;
// entries without a 32-digit id or a name are left out.
std::vector<ModuleClass> moduleinfo_audio_classes(const Json& data);

// "Contents/Info.plist" of the bundle, XML or binary, as a JSON value
// (dictionaries as objects, numbers, texts, booleans; data and dates as
// texts); nullopt when missing or not a property list.
std::optional<Json> read_info_plist(const std::string& bundle);

}  // namespace qm::plugins
