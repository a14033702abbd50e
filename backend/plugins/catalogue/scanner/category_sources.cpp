/*
 * Decides between instrument and effect by reading a plug-in's files, without running its code.
 * There are three separate sources: the property list's first audio component, the classes in
 * moduleinfo.json, and subcategory tokens searched for in the memory-mapped binaries. Each gives
 * nullopt when it cannot decide, which lets the caller turn to another. subcategory_role holds the
 * rule for one subcategory text, and the moduleinfo path adds a looser substring test behind it.
 * Abandon is thrown and caught within that path only.
 */
#include "plugins/catalogue/scanner/category_sources.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/catalogue/scanner/bundle_files.hpp"
#include "plugins/catalogue/scanner/records.hpp"
#include "platform/vst3/class_role.hpp"

namespace qm::plugins {

namespace fs = std::filesystem;

namespace {

// An unusable moduleinfo candidate: abandon it and every role found in it.
struct Abandon {};

// An element that is not a string joins as its JSON text, so 7 becomes "7" and does not spoil the
// file.
std::string element_text(const Json& element) {
  return element.is_string() ? element.get<std::string>() : to_json_text(element, JsonStyle::Protocol);
}

// The subcategory string of one class.
std::string class_subcategories(const Json& cls) {
  if (!cls.is_object()) throw Abandon{};
  const Json* sub = find_key(cls, "Sub Categories");
  // A missing or falsy value such as false or 0 means that the class declares nothing, which is
  // not an error.
  if (sub == nullptr || !truthy(*sub)) return "";
  std::vector<std::string> parts;
  if (sub->is_string()) {
    parts.push_back(sub->get<std::string>());
  } else if (sub->is_array()) {
    for (const auto& e : *sub) parts.push_back(element_text(e));
  } else if (sub->is_object()) {
    // For an object the keys are the subcategories and the values are ignored: {"Fx": 1} gives
    // "Fx".
    for (const auto& [k, v] : sub->items()) parts.push_back(k);
  } else {
    throw Abandon{};  // true or a non-zero number
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "|" : "") + parts[i];
  return joined;
}

// Collects the roles of all classes before choosing. Instrument wins over effect, so a module
// listing one class of each counts as an instrument.
Role moduleinfo_role(const Json& data) {
  if (!data.is_object()) throw Abandon{};
  const Json* classes = find_key(data, "Classes");
  std::set<std::string> roles;
  if (classes != nullptr && truthy(*classes)) {
    if (!classes->is_array()) throw Abandon{};
    for (const auto& cls : *classes) {
      const std::string joined = class_subcategories(cls);
      Role role = subcategory_role(joined);
      if (!role) {
        // Case-sensitive fallback for texts the shared rule leaves open. "Instrument" is tested
        // first, so a text containing both words gives instrument.
        if (joined.find("Instrument") != std::string::npos) {
          role = "instrument";
        } else if (joined.find("Fx") != std::string::npos) {
          role = "effect";
        }
      }
      if (role) roles.insert(*role);
    }
  }
  if (roles.count("instrument")) return "instrument";
  if (roles.count("effect")) return "effect";
  return std::nullopt;
}

// Matches a comma with only whitespace before a closing bracket. The bracket is captured so that
// the replacement can put it back: "[1, ]" becomes "[1]".
const Regex& trailing_comma() {
  static const Regex re(R"(,\s*([}\]]))");
  return re;
}

// Files of `folder` whose names pass `keep` (names starting with "." never).
void add_matches(const fs::path& folder, const std::function<bool(const std::string&)>& keep,
                 std::vector<fs::path>& out) {
  std::error_code ec;
  // The error_code form makes a missing or unreadable folder add nothing instead of throwing,
  // which is normal here as a bundle need not have every platform's folder.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() != '.' && keep(name)) out.push_back(it->path());
  }
}

std::vector<fs::path> binary_candidates(const std::string& plugin_path) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_regular_file(plugin_path, ec)) out.emplace_back(plugin_path);
  const fs::path contents = fs::path(plugin_path) / "Contents";
  add_matches(
      contents / "MacOS", [](const std::string&) { return true; }, out);
  std::vector<fs::path> win, linux_dirs;
  add_matches(
      contents, [](const std::string& n) { return ends_with(n, "-win"); }, win);
  add_matches(
      contents, [](const std::string& n) { return ends_with(n, "-linux"); }, linux_dirs);
  for (const auto& d : win)
    add_matches(
        d, [](const std::string& n) { return ends_with(n, ".vst3"); }, out);
  for (const auto& d : linux_dirs)
    add_matches(
        d, [](const std::string& n) { return ends_with(n, ".so"); }, out);
  return out;
}

// Read-only mapping of a whole file; empty when it cannot be mapped.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // An empty file is left unmapped because mmap refuses a length of zero.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        // The mapping outlives the descriptor, which is closed below in either case.
        data_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // A copy would unmap the same memory a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return data_ != nullptr; }
  // Valid only as long as this object lives.
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Covers ASCII only and ignores the locale, so bytes from 0x80 up, common in binaries, never count
// as letters.
bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Role category_from_plist(const std::string& plugin_path, std::string_view platform) {
  if (platform != "darwin") return std::nullopt;
  auto plist = read_info_plist(plugin_path);
  if (!plist || !plist->is_object()) return std::nullopt;
  const Json* comps = find_key(*plist, "AudioComponents");
  if (comps == nullptr || !comps->is_array() || comps->empty()) return std::nullopt;
  // Only the first component decides; further ones are not looked at.
  const Json& first = (*comps)[0];
  if (!first.is_object()) return std::nullopt;
  const Json* type = find_key(first, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string code = type->get<std::string>();
  // The Audio Unit type codes: aumu is a music device, aufx an effect, and aumf an effect that
  // also takes MIDI. Other types stay undecided.
  if (code == "aumu") return "instrument";
  if (code == "aufx" || code == "aumf") return "effect";
  return std::nullopt;
}

Role category_from_moduleinfo(const std::string& plugin_path) {
  for (const auto& file : moduleinfo_candidates(plugin_path)) {
    auto text = read_metadata_text(file);
    if (!text) continue;
    // Each more lenient parse runs only after the one before it failed, so text that is already
    // strict JSON is used unaltered.
    auto data = parse_strict_json(*text);
    if (!data) data = parse_strict_json(trailing_comma().sub("\\1", *text));
    if (!data) data = parse_moduleinfo_json(*text);
    if (!data) continue;
    try {
      // A file without a role and an abandoned one both lead on to the next candidate.
      if (Role role = moduleinfo_role(*data)) return role;
    } catch (const Abandon&) {
    }
  }
  return std::nullopt;
}

Role subcategory_role(const std::optional<std::string>& subcategories) {
  // The hosts take a class by the same rule (FX routes, samplers), so the
  // listing and what each route accepts agree.
  switch (vst3::sub_category_role(subcategories.value_or(""))) {
    case vst3::ClassRole::Instrument: return "instrument";
    case vst3::ClassRole::Effect: return "effect";
    case vst3::ClassRole::Unknown: break;
  }
  return std::nullopt;
}

bool has_vst3_subcategory(std::string_view content, std::string_view token) {
  // "Fx|" brings its own separator, but "Instrument" is an ordinary word that also occurs in other
  // texts of a binary, so what follows it must be checked.
  const bool needs_terminator = token == VST3_INSTRUMENT_TOKEN;
  const std::size_t n = content.size();
  std::size_t pos = 0;
  while (pos <= n) {
    const void* hit = ::memmem(content.data() + pos, n - pos, token.data(), token.size());
    if (hit == nullptr) return false;
    const std::size_t h = static_cast<const char*>(hit) - content.data();
    // Moves on before any of the tests below, so a rejected hit is not found again.
    pos = h + 1;
    // A letter in front means the token is the tail of a longer word, as in "MyInstrument" or
    // "SFx|".
    if (h > 0 && ascii_letter(static_cast<unsigned char>(content[h - 1]))) continue;
    if (!needs_terminator) return true;
    const std::size_t a = h + token.size();
    // Accepts "Instrument|Synth" and a token that ends the content; "Instruments" fails here and
    // at the next test.
    if (a == n || content[a] == '|') return true;
    if (content[a] != '\0') continue;
    // A token closed by a zero byte counts only if the SDK marker follows closely. The window
    // starts at that zero byte and is cut at the end of the content: with n = 100 and a = 60 it
    // holds 40 bytes, not 64.
    const std::string_view window = content.substr(a, std::min(n, a + VST3_SDK_WINDOW) - a);
    if (window.find(VST3_SDK_MARKER) != std::string_view::npos) return true;
  }
  return false;
}

// The two flags add up over all candidate binaries, and a token already found is not searched for
// again.
Role category_from_vst3_binary(const std::string& plugin_path) {
  bool instrument = false;
  bool fx = false;
  for (const auto& candidate : binary_candidates(plugin_path)) {
    std::error_code ec;
    // Drops the directories that the name-based listing let through.
    if (!fs::is_regular_file(candidate, ec)) continue;
    MappedFile file(candidate);
    if (!file.ok()) continue;
    if (!instrument) instrument = has_vst3_subcategory(file.view(), VST3_INSTRUMENT_TOKEN);
    if (!fx) fx = has_vst3_subcategory(file.view(), VST3_FX_TOKEN);
  }
  // Finding both tokens says nothing about which one applies, so this source abstains.
  if (instrument && fx) return std::nullopt;
  if (instrument) return "instrument";
  if (fx) return "effect";
  return std::nullopt;
}

}  // namespace qm::plugins
