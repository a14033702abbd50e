/*
 * Writes finished preview renders to a folder on disk under names derived from what shaped them,
 * and prunes that folder by size. store_render_in_cache drives the rest: it builds a key record,
 * hashes its text into a file name, then either refreshes the time of a file already there or
 * writes a new one and prunes. The served set is shared state, filled before pruning runs and read
 * by it to decide what to spare. Exceptions on the way become a log line and an empty answer.
 */
#include "api/playback/render_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <tuple>
#include <vector>

#include "app/app_state.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/real_path.hpp"
#include "common/unique_fd.hpp"
#include "model/decode_probe.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

// An absent value becomes JSON null, so the key record keeps one shape and "not given" stays
// distinct from 0.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fractional seconds on the same epoch as wall_seconds, so subtracting the two gives a file's age.
double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// One write call may take only part of the data, so each pass drops the bytes already accepted. An
// interrupted call is repeated; any other error throws.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path render_cache_dir() { return fs::path(runtime::app_data_root()) / std::string(RENDER_CACHE_FOLDER); }

Json render_cache_key(const std::string& source_path, const AudioRequest& r, bool use_fx, const Json& rack_record,
                      std::int64_t editor_generation) {
  // Links are resolved first, so a file reached by two paths gets one key and the stat describes
  // that same file.
  const std::string real = real_path(source_path);
  // The source's content stamp: a sample rewritten in place must never get
  // the name of a render of its old content.
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) throw_os_error(errno, real);
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  Json key = Json::object();
  key["path"] = real;
  key["source_mtime_ns"] = mtime_ns;
  key["source_size"] = static_cast<std::int64_t>(st.st_size);
  key["start"] = optional_json(r.start);
  key["end"] = optional_json(r.end);
  key["loop_start"] = optional_json(r.loop_start);
  key["loop_end"] = optional_json(r.loop_end);
  // Entries here are told apart by position alone: adding or reordering one changes the digest of
  // every render.
  key["xfade"] =
      Json::array({optional_json(r.loop_crossfade_samples), optional_json(r.loop_crossfade),
                   optional_json(r.loop_crossfade_ms), optional_json(r.crossfade_type), optional_json(r.curve_amount),
                   optional_json(r.filter_frequency), optional_json(r.loop_processed)});
  key["group"] = optional_json(r.fx_group_id);
  key["fx"] = use_fx;
  key["rack"] = rack_record;
  key["gen"] = editor_generation;
  return key;
}

std::string render_cache_key_text(const Json& key) {
  JsonFormat format = json_format(JsonStyle::Protocol);
  format.sort_keys = true;
  return to_json_text(key, format);
}

std::string render_file_name(const std::string& source_path, const Json& key) {
  // The stem only helps a person tell the renders apart; the digest names
  // them. Cut at a character's edge, a long stem keeps the name within what
  // a file name takes and the rendered path's answer header short.
  std::string stem = model::path_stem(source_path);
  if (stem.size() > RENDER_FILE_STEM_BYTES) {
    // A UTF-8 continuation byte starts with the bits 10. With a three-byte character at bytes 63
    // to 65, byte 64 is one, so the cut steps back to 63 and drops that character whole.
    std::size_t cut = RENDER_FILE_STEM_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + "." + sha1_hex(render_cache_key_text(key)).substr(0, 16) + ".wav";
}

void write_render_cache_file(const fs::path& rendered_path, std::string_view data) {
  // The temporary sits beside its target, so the rename stays within one file system and swaps the
  // name in one step. The random part keeps two writers of the same render apart.
  const fs::path tmp = rendered_path.string() + "." + random_name_part() + std::string(RENDER_PART_SUFFIX);
  const int fd = create_exclusive(tmp, 0600);
  try {
    {
      // Closes the descriptor before the rename, and also when the write or the mode change
      // throws.
      UniqueFd closer(fd);
      write_all(fd, data, tmp);
      if (::fchmod(fd, 0644) != 0) throw_os_error(errno, tmp);
    }
    if (::rename(tmp.c_str(), rendered_path.c_str()) != 0) throw_os_error(errno, rendered_path);
  } catch (...) {
    std::error_code ec;
    // The error_code form keeps a failed removal from replacing the exception rethrown below.
    fs::remove(tmp, ec);
    throw;
  }
}

void prune_render_cache(const fs::path& render_dir, std::optional<std::int64_t> max_bytes,
                        const std::optional<std::string>& keep) {
  try {
    const std::int64_t cap = max_bytes.value_or(app::FX_RENDER_CACHE_MAX_BYTES);
    const double now = wall_seconds();
    struct Render {
      double mtime;
      std::int64_t size;
      std::string path;
    };
    std::vector<Render> renders;
    std::error_code ec;
    fs::directory_iterator it(render_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string path = it->path().string();
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string name = it->path().filename().string();
      if (name.ends_with(RENDER_PART_SUFFIX)) {
        // A writer killed between create and rename left it; a live one
        // never takes an hour.
        if (now - mtime_seconds(st) > app::FX_RENDER_CACHE_STALE_PART_SECONDS) ::unlink(path.c_str());
        // Temporaries of any age stay out of the total that is held against the cap.
        continue;
      }
      renders.push_back({mtime_seconds(st), static_cast<std::int64_t>(st.st_size), path});
    }
    std::int64_t total = 0;
    for (const Render& r : renders) total += r.size;
    if (total <= cap) return;

    std::set<std::string> protected_paths;
    // Both sides are compared as real paths, so another spelling of a served file still protects
    // it.
    for (const std::string& p : app::render_cache_served().paths()) protected_paths.insert(real_path(p));
    if (keep && !keep->empty()) protected_paths.insert(real_path(*keep));
    std::sort(renders.begin(), renders.end(), [](const Render& a, const Render& b) {
      return std::tie(a.mtime, a.size, a.path) < std::tie(b.mtime, b.size, b.path);
    });
    for (const Render& r : renders) {
      if (total <= cap) break;
      // A modification time ahead of the clock gives a negative age and so counts as recent.
      if (now - r.mtime < app::FX_RENDER_CACHE_RECENT_SECONDS) continue;
      if (protected_paths.contains(real_path(r.path))) continue;
      // Only a successful unlink lowers the total; otherwise the loop goes on to the next oldest.
      // When the rest is spared, the folder stays above the cap.
      if (::unlink(r.path.c_str()) == 0) total -= r.size;
    }
  } catch (...) {
    // Pruning is housekeeping: nothing it meets may fail a request.
  }
}

std::optional<std::string> store_render_in_cache(const std::string& source_path, const AudioRequest& request,
                                                 bool use_fx, const std::function<Json()>& rack_record,
                                                 std::int64_t editor_generation, std::string_view wav) {
  try {
    // The rack callback runs inside the try because it may throw; an empty callback stands for an
    // empty record.
    const Json key =
        render_cache_key(source_path, request, use_fx, rack_record ? rack_record() : Json::object(), editor_generation);
    const fs::path folder = render_cache_dir();
    fs::create_directories(folder);
    const fs::path rendered = folder / render_file_name(source_path, key);
    const std::string rendered_text = rendered.string();
    struct stat st {};
    // A file of this name came from the same key, so `wav` is dropped, and nothing is pruned
    // because the folder did not grow.
    if (::lstat(rendered.c_str(), &st) == 0) {
      app::render_cache_served().served(rendered_text, wall_seconds());
      // Served again: the age that protects it counts from now. A file
      // deleted meanwhile is still named; the failed touch is ignored.
      ::utimensat(AT_FDCWD, rendered.c_str(), nullptr, 0);
      return rendered_text;
    }
    write_render_cache_file(rendered, wav);
    app::render_cache_served().served(rendered_text, wall_seconds());
    prune_render_cache(folder, std::nullopt, rendered_text);
    return rendered_text;
  } catch (const std::exception& e) {
    log_line("FX RENDER CACHE", std::string("could not write render file: ") + e.what());
    return std::nullopt;
  } catch (...) {
    log_line("FX RENDER CACHE", "could not write render file: unknown failure");
    return std::nullopt;
  }
}

}  // namespace qm::api
