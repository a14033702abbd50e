/*
 * Writes each audio payload of the table to its own file in a first pass, then checks all those
 * files on disk in a second. File names depend only on the table and its order, and the folder on
 * the content, so importing the same bytes again finds the same paths and can reuse them. Written
 * and reused are counted in the first pass and verified in the second, while both add to the
 * failed list; a sample that fails only the second check is therefore in both the sample and the
 * failed list.
 */
#include "formats/kontakt/nki_monolith_extract.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <unordered_set>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/kontakt/nki_monolith_toc.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::formats::kontakt {

namespace {

// Serves only names that have no extension of their own; a kind other than "aiff" and "ncw" gets
// ".wav".
std::string extension_for(const std::string& kind) {
  if (kind == "aiff") return ".aif";
  if (kind == "ncw") return ".ncw";
  return ".wav";
}

std::string four_digits(std::uint64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 4 ? std::string(4 - s.size(), '0') + s : s;
}

Json failure(const Json& name, const std::string& error) {
  Json f = Json::object();
  f["name"] = name;
  f["error"] = error;
  return f;
}

// Follows symbolic links and gives nullopt for a directory or other special file as well as for an
// absent one.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// A failure while hashing, naming or creating the folder becomes nullopt, on which the importer
// gives up the file.
std::optional<std::string> mono_extract_dir(std::string_view data) {
  try {
    const std::string identity = runtime::materialization_identity(sha256_hex(data));
    return runtime::get_materialized_audio_dir("NKI", identity);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json extract_monolith_samples(std::string_view data, const Json& toc, const std::string& dest_dir) {
  Json samples = Json::array();
  Json failed = Json::array();
  std::int64_t written = 0, reused = 0, verified = 0;
  std::unordered_set<std::string> used;
  const Json entries = toc.is_object() ? toc.value("entries", Json::array()) : Json::array();
  for (const Json& entry : entries) {
    // Entries without a known audio kind, and empty ones just below, are passed over without a
    // failure record.
    if (!entry.contains("kind") || !entry["kind"].is_string()) continue;
    const std::uint64_t size = entry.value("size", std::uint64_t{0});
    if (size == 0) continue;
    const std::string kind = entry["kind"].get<std::string>();
    const std::uint64_t index = entry.value("index", std::uint64_t{0});
    const std::uint64_t offset = entry.value("abs_offset", std::uint64_t{0});
    const Json toc_name = entry.value("name", Json(""));

    std::string name = mono_safe_name(toc_name);
    // Splits at the last dot, so "Piano.C3.wav" gives "Piano.C3" and ".wav". The cleaned name has
    // no dot at either end, so neither part is empty. An extension already there is kept even if
    // the payload is of another kind.
    const std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? extension_for(kind) : name.substr(dot);
    name = stem + ext;
    // Compared in lower case, so that two names differing only in case do not overwrite each other
    // on a file system that ignores case.
    std::string key = to_lower(name);
    // A clash takes the entry's own number; should that name be taken too
    // (the table itself holds such a name), the next free number.
    for (std::uint64_t n = index + 1; used.count(key) != 0; ++n) {
      // A second "a.wav" at index 4 becomes "a__0005.wav".
      name = stem + "__" + four_digits(n) + ext;
      key = to_lower(name);
    }
    // Reserved before the payload is checked or written, so a failure here does not change the
    // names of later samples.
    used.insert(key);

    const std::string path = path_join(dest_dir, name);
    // Compares by subtraction, as offset + size could wrap around and seem to fit.
    if (offset > data.size() || size > data.size() - offset) {
      failed.push_back(failure(toc_name, "payload lies outside the file"));
      continue;
    }
    const std::string_view payload = data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    try {
      // An absent file has no size and so compares unequal. Equal size is enough for reuse because
      // the folder belongs to this exact content.
      if (file_size(path) == payload.size()) {
        ++reused;
      } else {
        atomic_write(path, payload);
        ++written;
      }
    } catch (const std::exception& e) {
      // The sample is left out of the list and the remaining ones are still extracted.
      failed.push_back(failure(toc_name, e.what()));
      continue;
    }
    Json item = Json::object();
    item["index"] = index;
    item["toc_name"] = toc_name;
    item["file_name"] = name;
    item["path"] = path;
    item["size"] = size;
    item["kind"] = kind;
    samples.push_back(std::move(item));
  }

  // Reused files are checked here as well as new ones, and a failure leaves the sample in the
  // list.
  for (const Json& item : samples) {
    const std::string path = item["path"].get<std::string>();
    const auto on_disk = file_size(path);
    if (!on_disk) {
      failed.push_back(failure(item["toc_name"], "cannot read " + path));
      continue;
    }
    if (*on_disk != item["size"].get<std::uint64_t>()) {
      failed.push_back(failure(item["toc_name"], "size mismatch"));
      continue;
    }
    if (item["kind"] == "wav") {
      std::ifstream in(path, std::ios::binary);
      char head[12] = {};
      in.read(head, sizeof head);
      // A file shorter than 12 bytes also puts the stream in a failed state, but with end of file
      // set; it is let through here and reported as a bad header below.
      if (!in && !in.eof()) {
        failed.push_back(failure(item["toc_name"], "cannot read " + path));
        continue;
      }
      const std::string_view got(head, static_cast<std::size_t>(in.gcount()));
      if (got.size() < 12 || got.substr(0, 4) != "RIFF" || got.substr(8, 4) != "WAVE") {
        failed.push_back(failure(item["toc_name"], "bad RIFF header"));
        continue;
      }
    }
    ++verified;
  }

  Json out = Json::object();
  out["samples"] = std::move(samples);
  out["written"] = written;
  out["reused"] = reused;
  out["verified"] = verified;
  out["failed"] = std::move(failed);
  return out;
}

}  // namespace qm::formats::kontakt
