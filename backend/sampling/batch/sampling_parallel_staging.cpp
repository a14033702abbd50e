#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/value.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/batch/sampling_parallel_rounds.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling::shard_detail {

namespace {

// The companion part of a take's release file name.
constexpr std::string_view RELEASE_PART = "_rel";

}  // namespace

void promote_staging(const fs::path& staging, const std::string& output_dir, bool replace_existing,
                     std::vector<Json>& regions, Json& ambience_files, Json& failed_jobs, std::set<fs::path>* unsynced,
                     const TakeNotices& notices) {
  fs::path out(output_dir);
  std::map<std::string, std::string> renamed;  // relative path -> new relative path
  std::map<std::string, std::string> renamed_bare;
  std::set<fs::path> target_dirs;
  std::vector<fs::path> made_dirs;
  std::string staging_prefix = staging.string() + "/";
  std::string out_prefix = output_dir;
  if (out_prefix.empty() || out_prefix.back() != '/') out_prefix += "/";
  auto rewrite = [&](Json& record) {
    if (!record.is_object()) return;
    for (auto& [key, value] : record.items()) {
      if (!value.is_string()) continue;
      std::string s = value.get<std::string>();
      if (s.rfind(staging_prefix, 0) == 0) {
        std::string rel = s.substr(staging_prefix.size());
        auto it = renamed.find(rel);
        value = out_prefix + (it == renamed.end() ? rel : it->second);
      } else if (auto it = renamed.find(s); it != renamed.end()) {
        value = it->second;
      } else if (key == "fileName") {
        if (auto b = renamed_bare.find(s); b != renamed_bare.end()) value = b->second;
      }
    }
  };
  // In the order of the regions, which is the jobs' order: a take numbers
  // against the takes before it as its claim in a serial run would. Files no
  // region names follow by name.
  std::map<fs::path, std::size_t> region_order;
  // A take's main file with the name it asked for (see STAGED_REQUEST_KEY).
  std::map<fs::path, std::string> requested;
  // The regions by the staged file each names, and whether each points at
  // its new place already.
  std::map<fs::path, std::vector<std::size_t>> regions_of;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    Json& region = regions[i];
    const Json* path = find_key(region, "absolute_path");
    if (path == nullptr || !path->is_string()) continue;
    const fs::path file = path->get<std::string>();
    region_order.emplace(file, region_order.size());
    regions_of[file].push_back(i);
    if (const Json* asked = find_key(region, STAGED_REQUEST_KEY); asked != nullptr && asked->is_string()) {
      requested[file] = asked->get<std::string>();
      region.erase(std::string(STAGED_REQUEST_KEY));
    }
  }
  std::vector<bool> placed(regions.size(), false);
  // The caller hears of regions at their new places.
  auto tell = [&](const std::vector<Json>& moved) {
    if (moved.empty()) return;
    if (notices.told) (void)notices.told(moved, {});
    if (notices.moved) notices.moved(moved);
  };
  // A take's regions follow its files at once, and the caller hears of
  // them together there: a kill between the two steps would leave a take
  // under its name that the run's record does not know of, and a rerun would
  // number around it instead of keeping it.
  auto place = [&](const std::vector<fs::path>& sources) {
    std::vector<Json> moved;
    for (const fs::path& source : sources) {
      auto it = regions_of.find(source);
      if (it == regions_of.end()) continue;
      for (std::size_t i : it->second) {
        if (placed[i]) continue;
        rewrite(regions[i]);
        placed[i] = true;
        if (notices.told || notices.moved) moved.push_back(regions[i]);
      }
    }
    tell(moved);
  };
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  auto rank = [&](const fs::path& file) {
    auto it = region_order.find(file);
    return it == region_order.end() ? region_order.size() : it->second;
  };
  std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
    const std::size_t ra = rank(a);
    const std::size_t rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  std::set<fs::path> pending(files.begin(), files.end());
  for (const fs::path& file : files) {
    if (!pending.count(file)) continue;  // promoted with its take
    const auto [stem, ext] = split_stem_extension(file.filename().string());
    const auto asked = requested.find(file);
    // A release part whose sustained take is here goes with that take.
    if (asked == requested.end() && stem.size() > RELEASE_PART.size() && stem.ends_with(RELEASE_PART) &&
        pending.count(file.parent_path() / (stem.substr(0, stem.size() - RELEASE_PART.size()) + ext))) {
      continue;
    }
    std::vector<fs::path> sources = {file};
    std::vector<std::string> companions = {""};
    fs::path release = file.parent_path() / (stem + std::string(RELEASE_PART) + ext);
    if (pending.count(release) && !requested.count(release)) {
      sources.push_back(release);
      companions.push_back(std::string(RELEASE_PART));
    }
    fs::path rel_dir = file.parent_path().lexically_relative(staging);
    fs::path target_dir = out / rel_dir;
    // Every take moves on its own, even into a folder the output folder
    // does not have yet: a folder moved in whole would bring all its takes
    // in before the first of them is told of.
    if (target_dirs.insert(target_dir).second) {
      for (fs::path dir = target_dir; !dir.empty() && dir != out && !fs::exists(dir); dir = dir.parent_path())
        made_dirs.push_back(dir);
      fs::create_directories(target_dir);
    }
    // An exclusive rename takes a free name and fills it in one step, where
    // a claim creates a placeholder and its marker first; both number alike.
    const std::string wanted = asked != requested.end() ? asked->second : file.filename().string();
    // The take's regions are told of under the names it is about to take,
    // before it moves, and taken back if it does not move under them: a kill
    // at any point leaves no file under its name that the caller did not
    // hear of.
    std::vector<std::string> told_names;
    std::vector<std::pair<std::size_t, Json>> told_regions;
    MoveNotice notice;
    if (notices.told && notices.not_moved) {
      notice.before = [&](const std::vector<std::string>& names) -> std::optional<std::int64_t> {
        told_names.clear();
        told_regions.clear();
        std::vector<std::pair<std::string, std::string>> added;
        for (std::size_t i = 0; i < sources.size(); ++i) {
          if (names[i] == sources[i].filename().string()) continue;
          const std::string from = (rel_dir / sources[i].filename()).lexically_normal().generic_string();
          if (renamed.emplace(from, (rel_dir / names[i]).lexically_normal().generic_string()).second)
            added.emplace_back(from, sources[i].filename().string());
          renamed_bare[sources[i].filename().string()] = names[i];
        }
        std::vector<Json> coming;
        std::vector<std::int64_t> sizes;
        for (const fs::path& source : sources) {
          auto it = regions_of.find(source);
          if (it == regions_of.end()) continue;
          std::error_code ec;
          const auto size = static_cast<std::int64_t>(fs::file_size(source, ec));
          for (std::size_t i : it->second) {
            if (placed[i]) continue;
            Json region = regions[i];
            rewrite(region);
            coming.push_back(region);
            sizes.push_back(ec ? 0 : size);
            told_regions.emplace_back(i, std::move(region));
          }
        }
        for (const auto& [from, bare] : added) {
          renamed.erase(from);
          renamed_bare.erase(bare);
        }
        const std::optional<std::int64_t> mark = coming.empty() ? std::nullopt : notices.told(coming, sizes);
        if (mark) told_names = names;
        return mark;
      };
      notice.withdrawn = [&](std::int64_t mark) {
        notices.not_moved(mark);
        told_names.clear();
        told_regions.clear();
      };
    }
    std::optional<std::vector<std::string>> linked =
        move_under_free_names(target_dir, wanted, companions, sources, replace_existing, notice);
    const std::vector<std::string> names =
        linked ? std::move(*linked) : reserve_sample_names(target_dir, wanted, companions, replace_existing);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (!linked) {
        const fs::path target = target_dir / names[i];
        fs::rename(sources[i], target);
        release_claim_marker(target);
      }
      pending.erase(sources[i]);
      if (names[i] != sources[i].filename().string()) {
        renamed[(rel_dir / sources[i].filename()).lexically_normal().generic_string()] =
            (rel_dir / names[i]).lexically_normal().generic_string();
        renamed_bare[sources[i].filename().string()] = names[i];
      }
    }
    if (linked && !told_names.empty() && told_names == names) {
      std::vector<Json> moved;
      for (auto& [i, region] : told_regions) {
        regions[i] = std::move(region);
        placed[i] = true;
        if (notices.moved) moved.push_back(regions[i]);
      }
      if (!moved.empty()) notices.moved(moved);
    } else {
      place(sources);
    }
  }
  // The shard synced the takes' data; their new names last once their
  // folders are synced, and a folder made here once the one it is in is.
  for (const fs::path& dir : made_dirs) target_dirs.insert(dir.parent_path());
  if (unsynced != nullptr) {
    unsynced->insert(target_dirs.begin(), target_dirs.end());
  } else {
    for (const fs::path& dir : target_dirs) fsync_dir(dir);
  }
  // A region whose file was not among the staged ones (none of its own, or
  // lost) is told of last; the record checks its file before it keeps it.
  std::vector<Json> unplaced;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (placed[i]) continue;
    rewrite(regions[i]);
    if (notices.told || notices.moved) unplaced.push_back(regions[i]);
  }
  tell(unplaced);
  if (ambience_files.is_array()) {
    for (Json& a : ambience_files) rewrite(a);
  }
  if (failed_jobs.is_array()) {
    for (Json& f : failed_jobs) rewrite(f);
  }
}

}  // namespace qm::sampling::shard_detail
