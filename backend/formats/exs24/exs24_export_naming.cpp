/*
 * Settles the names a new instrument is written with: group titles, choke numbers and the file
 * name each sample gets in the samples folder. Sample names take two stages. First the output
 * folder is scanned and the instruments in it are parsed, which shows the names used by the
 * instrument being replaced and those used by its neighbours. Those two sets then help decide
 * whether a file already on disk is reused, overwritten or avoided with a numbered name. Both
 * stages compare names through model::name_key, so sets and lookups must go on sharing it.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/exs24/exs24_parser.hpp"

namespace qm::formats::exs24 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_CHARS = 63;

std::string first_chars(const std::string& text, std::size_t count) { return qm::utf8_head(text, count); }

std::string text_of(const qm::Json& value) {
  return value.is_string() ? value.get<std::string>() : qm::value_text(value);
}

// Stem and extension: the extension runs from the last dot, unless only dots
// stand before it.
std::pair<std::string, std::string> split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // "a.b.wav" gives "a.b" and ".wav", while ".wav" and "..wav" stay whole as the stem, so a number
  // is added at their end.
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// "kick", ".wav" and 2 give "kick__02.wav"; 12 gives "kick__12.wav".
std::string candidate(const std::string& stem, const std::string& ext, std::int64_t n) {
  std::string number = std::to_string(n);
  if (number.size() < 2) number.insert(0, "0");
  return stem + "__" + number + ext;
}

std::string lexical_absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

}  // namespace

std::string group_name(const std::vector<const qm::Json*>& regions, const std::optional<qm::Json>& key,
                       std::int64_t position) {
  for (const qm::Json* region : regions) {
    const qm::Json* index = qm::find_key(*region, "layerIndex");
    // A null layerIndex counts as absent, so its region belongs to the group that has no key.
    const bool absent = index == nullptr || index->is_null();
    const bool matches = key ? (!absent && *index == *key) : absent;
    if (!matches) continue;
    const qm::Json* name = qm::find_key(*region, "layerName");
    if (name != nullptr && qm::truthy(*name)) return first_chars(text_of(*name), MAX_NAME_CHARS);
  }
  return "Group " + std::to_string(position + 1);
}

std::int64_t group_choke(const std::vector<const qm::Json*>& regions) {
  for (const qm::Json* region : regions) {
    const qm::Json* value = qm::find_key(*region, "chokeGroup");
    if (value == nullptr || !qm::truthy(*value)) continue;
    std::int64_t choke = 0;
    try {
      // An infinite number passes the row over like other unreadable values.
      choke = qm::strict_int(*value);
    } catch (const qm::Error&) {
      continue;
    }
    // A number out of range, such as 300, does not end the search; the next region is tried.
    if (choke >= 1 && choke <= 255) return choke;
  }
  return 0;
}

bool same_bytes(const std::string& a, const std::string& b, std::size_t chunk) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::string block_a(chunk, '\0'), block_b(chunk, '\0');
  for (;;) {
    fa.read(block_a.data(), static_cast<std::streamsize>(chunk));
    const std::streamsize na = fa.gcount();
    if (fa.bad()) return false;
    fb.read(block_b.data(), static_cast<std::streamsize>(chunk));
    const std::streamsize nb = fb.gcount();
    if (fb.bad()) return false;
    if (na != nb ||
        std::char_traits<char>::compare(block_a.data(), block_b.data(), static_cast<std::size_t>(na)) != 0) {
      return false;
    }
    // Both files ended together. A shorter last block passes the comparison first, and the read
    // after it yields zero bytes.
    if (na == 0) return true;
  }
}

std::optional<std::set<std::string>> referenced_sample_names(const std::string& exs_path) {
  EXSDocument doc;
  try {
    doc = parse_exs24(exs_path, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::set<std::string> names;
  for (const auto& [index, sample] : doc.samples) {
    if (!sample) continue;
    const std::string& name = !sample->file_name.empty() ? sample->file_name : sample->name;
    if (!name.empty()) names.insert(model::name_key(name));
  }
  return names;
}

SampleClaims sample_claims(const std::string& out_dir, const std::string& out_path) {
  SampleClaims claims;
  // An empty set means no neighbour claims a name; nullopt means the claims are unknown. The two
  // lead to different choices in pick_sample_name.
  claims.others.emplace();
  std::error_code ec;
  if (fs::is_regular_file(out_path, ec)) {
    if (auto own = referenced_sample_names(out_path)) claims.own = std::move(*own);
  }
  const std::string self = lexical_absolute(out_path);
  fs::directory_iterator it(out_dir, ec);
  if (ec) return claims;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!qm::to_lower(name).ends_with(".exs")) continue;
    const fs::path path = fs::path(out_dir) / name;
    std::error_code kind;
    if (!fs::is_regular_file(path, kind)) continue;
    // The replaced instrument must stay out of `others`, or its own names would look shared and
    // could not be overwritten.
    if (lexical_absolute(path.string()) == self) continue;
    std::optional<std::set<std::string>> names = referenced_sample_names(path.string());
    if (!names) {
      // One unreadable neighbour makes the names gathered so far incomplete, so they are dropped
      // and no differing file is overwritten.
      claims.others.reset();
      return claims;
    }
    claims.others->insert(names->begin(), names->end());
  }
  return claims;
}

std::pair<std::string, bool> pick_sample_name(const std::string& samples_dir, const std::string& base,
                                              const std::string& source, const std::set<std::string>& taken,
                                              const std::set<std::string>& own,
                                              const std::optional<std::set<std::string>>& others,
                                              const model::FileKeys& sources) {
  const auto [stem, ext] = split_name(base);
  for (std::int64_t n = 1;; ++n) {
    const std::string name = n == 1 ? base : candidate(stem, ext, n);
    const std::string key = model::name_key(name);
    // Names in `taken` are passed over before the disk is looked at: with "kick.wav" taken,
    // "kick__02.wav" is tried next.
    if (taken.count(key) != 0) continue;
    const std::string target = (fs::path(samples_dir) / name).string();
    struct stat target_st {};
    if (::stat(target.c_str(), &target_st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {name, false};
      qm::throw_os_error(errno, target);
    }
    const model::FileKeys keys = model::file_keys(target);
    // The target is itself one of the export's sources, so it must not be overwritten. It is used
    // in place for its own region source; any other source moves on to the next number.
    if (std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return sources.count(k) != 0; })) {
      if (model::same_file(source, target)) return {name, true};
      continue;
    }
    struct stat source_st {};
    if (::stat(source.c_str(), &source_st) != 0) qm::throw_os_error(errno, source);
    const bool claimed = own.count(key) != 0;
    // Size and whole-second modification time must agree. For a name the replaced instrument
    // already used that is enough; otherwise the bytes are compared too.
    if (target_st.st_size == source_st.st_size && target_st.st_mtim.tv_sec == source_st.st_mtim.tv_sec &&
        (claimed || same_bytes(target, source))) {
      return {name, true};
    }
    // A differing file is overwritten only when the replaced instrument used it and every
    // neighbour is known not to.
    if (claimed && others && others->count(key) == 0) return {name, false};
  }
}

}  // namespace qm::formats::exs24
