/*
 * Looks for a sample reference in steps of rising cost and reports which step matched. resolve
 * runs resolve_any and then rejects a match that is not audio. The direct checks need a few file
 * lookups per search root; the name index, which walks whole folder trees, is built by build_index
 * at the first reference they miss and then kept for the resolver's life. Because of that cache,
 * files added later are not seen by the index, and the lookups change the object's state.
 */
#include "formats/kontakt/sample_resolver.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/kontakt/sample_search.hpp"
#include "model/decode_probe.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::kontakt {

namespace {

bool is_file(const std::string& path) { return is_regular_file_follow(path); }

std::string reference_text(const Json& ref) {
  if (ref.is_null()) return {};
  if (ref.is_string()) return ref.get<std::string>();
  return value_text(ref);
}

Json record(const std::string& original, const std::string& normalized, const Json& resolved, std::string_view status,
            const Json& matched_by) {
  Json out = Json::object();
  out["original"] = original;
  out["normalized"] = normalized;
  out["resolved"] = resolved;
  out["status"] = status;
  out["matched_by"] = matched_by;
  return out;
}

}  // namespace

SampleResolver::SampleResolver(std::string nki_path, std::optional<std::string> extract_dir)
    : nki_path_(std::move(nki_path)), nki_dir_(parent_folder(abs_path(nki_path_))) {
  if (nki_dir_.empty()) nki_dir_.push_back('.');
  roots_ = sample_search_roots(nki_path_, extract_dir);
}

Json SampleResolver::resolve_any(const Json& ref) {
  const std::string original = reference_text(ref);
  const std::string normalized = model::normalize_sample_reference(Json(original));
  if (normalized.empty()) return record(original, "", nullptr, "empty-reference", nullptr);
  auto found = [&](const std::string& path, std::string_view how) {
    return record(original, normalized, path, "resolved", how);
  };

  const std::size_t slash = normalized.rfind('/');
  const std::string file_name = slash == std::string::npos ? normalized : normalized.substr(slash + 1);

  if (normalized.front() == '/' && is_file(normalized)) return found(abs_path(normalized), "absolute");
  // Works from the original text rather than the normalized one.
  if (auto native = model::native_absolute_reference(Json(original)); native && !native->empty() && is_file(*native)) {
    return found(*native, "absolute");
  }

  // Dropping leading slashes lets an absolute path from another machine be tried below local
  // folders: "/Samples/a.wav" becomes "Samples/a.wav". For a text of slashes alone the search
  // gives npos, and min turns that into an empty rest.
  const std::string relative = normalized.substr(std::min(normalized.find_first_not_of('/'), normalized.size()));
  if (const std::string joined = abs_path(path_join(nki_dir_, relative)); is_file(joined))
    return found(joined, "relative");

  // Each root is tried with the whole relative path and then with the bare name before the next
  // root has its turn. A bare name in an early root therefore beats a full path match in a later
  // one.
  for (const std::string& root : roots_) {
    if (const std::string by_path = path_join(root, relative); is_file(by_path))
      return found(abs_path(by_path), "sibling");
    if (const std::string by_name = path_join(root, file_name); is_file(by_name))
      return found(abs_path(by_name), "sibling");
  }

  const Index& index = build_index();
  const auto hit = index.find(to_lower(file_name));
  if (hit == index.end() || hit->second.empty()) return record(original, normalized, nullptr, "missing", nullptr);
  // With several files of the same name the first one indexed wins, which follows the order of the
  // roots; the suffix tells the caller that others exist.
  return found(hit->second.front(), hit->second.size() == 1 ? "case-insensitive" : "case-insensitive+ambiguous");
}

Json SampleResolver::resolve(const Json& ref) {
  Json out = resolve_any(ref);
  // The refusal is final: no later step is tried for another file. Its own matched_by value sets
  // it apart from a plain miss, where the field is null.
  if (out["status"] == "resolved" && !model::is_audio_sample_path(out["resolved"].get<std::string>())) {
    out["resolved"] = nullptr;
    out["status"] = "missing";
    out["matched_by"] = "refused-not-audio";
  }
  return out;
}

const SampleResolver::Index& SampleResolver::build_index() {
  if (index_built_) return index_;
  // Set before the walk, so an index cut short by the file limit is kept as it is and not built
  // again.
  index_built_ = true;
  for (const std::string& root : roots_) {
    std::string trimmed = root;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // Depth is the number of slashes beyond the root's own, so a trailing slash has to go first:
    // "/a/b/" would count 3 instead of 2 and allow one level too many.
    const std::size_t base_depth = detail::slash_count(trimmed);
    // No visited set here: nested roots list a file once per walk that
    // reaches it, which is what marks such a match as ambiguous.
    const bool finished = detail::walk_tree(
        root,
        [&](const std::string& dir) {
          return detail::slash_count(dir) - base_depth >= static_cast<std::size_t>(INDEX_DEPTH_LIMIT)
                     ? detail::FolderAction::files_only
                     : detail::FolderAction::enter;
        },
        [&](const std::string& dir, const std::string& name) {
          if (!model::is_audio_sample_path(name)) return true;
          // Checked before counting, so exactly INDEX_FILE_LIMIT audio files fit and the truncated
          // flag means that at least one more was found. Returning false ends this walk and,
          // below, the remaining roots.
          if (scanned_files_ >= INDEX_FILE_LIMIT) {
            index_truncated_ = true;
            return false;
          }
          ++scanned_files_;
          index_[to_lower(name)].push_back(abs_path(path_join(dir, name)));
          return true;
        });
    if (!finished) break;
  }
  return index_;
}

Json apply_app_region_schema(const Json& region, const Json& original_ref, const Json& resolved_path,
                             std::string_view mapping_source) {
  model::NormalizeOptions options;
  options.original_reference = original_ref;
  options.resolved_path = resolved_path;
  options.mapping_source = std::string(mapping_source);
  options.probe = [](const std::string& path) { return model::probe_audio(path); };
  return model::normalize_region(region, options);
}

}  // namespace qm::formats::kontakt
