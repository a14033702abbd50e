#pragma once
// How each route that rewrites audio is asked to rewrite one source, and
// where in its answer the files it wrote are, with where the source's
// frames went in each: the columns of the tables over sources and chunks.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "processing_support.hpp"

namespace qm::api::rewrite {

namespace fs = std::filesystem;

// One file a rewrite wrote: source frame f is its frame round((f - offset)
// * ratio).
struct Written {
  fs::path path;
  std::int64_t offset = 0;
  double ratio = 1.0;
};

// Where a request's files go, and the other files it needs.
struct Place {
  fs::path out_dir;   // a folder of its own, for the routes that take one
  fs::path partner;   // a second clean wave (a merge's source)
  fs::path in_place;  // set by the request of a route that rewrites a copy in place
};

struct Ask {
  const char* what;
  const char* route;
  bool stereo = false;           // the route rewrites the sides of a stereo source
  double shift = 0.0;            // semitones the pitch moves
  bool mix = false;              // a new mix: the source's places are named, never kept
  bool sets_first_loop = false;  // the request's loop (4000 to 10000) takes the first loop's place
  std::function<Json(const fs::path& source, Place& place)> body;
};

inline const std::vector<Ask>& asks() {
  static const std::vector<Ask> all{
      {"swap", "/api/process/swap-stereo-sides", true, 0.0, false, false,
       [](const fs::path& s, Place& p) {
         return Json{{"output_dir", p.out_dir.string()}, {"paths", Json::array({s.string()})}};
       }},
      {"normalize", "/api/process/normalize", false, 0.0, false, false,
       [](const fs::path& s, Place&) {
         return Json{{"sample_path", s.string()}, {"copy_on_write", true}, {"target_db", -3.0}};
       }},
      {"silence trim", "/api/process/trim", false, 0.0, false, false,
       [](const fs::path& s, Place&) {
         return Json{{"sample_path", s.string()}, {"copy_on_write", true}};
       }},
      {"head cut", "/api/process/trim", false, 0.0, false, false,
       [](const fs::path& s, Place&) {
         return Json{{"sample_path", s.string()}, {"copy_on_write", true}, {"start_point", 1600}};
       }},
      {"batch trim", "/api/process/trim/batch", false, 0.0, false, false,
       [](const fs::path& s, Place&) {
         return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})}};
       }},
      {"split", "/api/process/split-wave", false, 0.0, false, false,
       [](const fs::path& s, Place&) {
         return Json{{"sample_path", s.string()}};
       }},
      {"pitch shift", "/api/process/synthesis", false, 3.0, false, false,
       [](const fs::path& s, Place& p) {
         return Json{{"sample_path", s.string()},
                     {"semitones", 3},
                     {"preserve_formants", false},
                     {"output_dir", p.out_dir.string()}};
       }},
      {"resample", "/api/process/convert-format", false, 0.0, false, false,
       [](const fs::path& s, Place& p) {
         return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})},
                     {"target_sample_rate", 32000},
                     {"output_dir", p.out_dir.string()}};
       }},
      {"merge", "/api/process/merge-waves", false, 0.0, true, false,
       [](const fs::path& s, Place& p) {
         return Json{{"target", Json{{"sample_path", s.string()}}},
                     {"sources", Json::array({Json{{"sample_path", p.partner.string()}}})},
                     {"output_dir", p.out_dir.string()}};
       }},
      // The source as a merge result of a project, levelled in place.
      {"merge level", "/api/process/merge-scale", false, 0.0, false, false,
       [](const fs::path& s, Place& p) {
         p.in_place = p.out_dir / "Samples" / (s.stem().string() + "__merge__take__01.wav");
         fs::create_directories(p.in_place.parent_path());
         fs::copy_file(s, p.in_place);
         return Json{
             {"paths", Json::array({p.in_place.string()})}, {"output_dir", p.out_dir.string()}, {"gain_db", -1.0}};
       }},
      {"crossfade", "/api/process/apply-xfade", false, 0.0, false, true,
       [](const fs::path& s, Place&) {
         return Json{{"sample_path", s.string()}, {"loop_start", 4000}, {"loop_end", 10000}};
       }},
  };
  return all;
}

// A case's name for the ask it takes: the ask's words, every character
// that is not a letter or digit made "_".
inline std::string ask_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  for (const char c : std::string(asks().at(info.param).what))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Every ask, once each route the route table marks as rewriting audio is
// asked by one (a marked route asked by none fails the calling test).
inline void expect_every_route_asked() {
  test::rewrite_route_rows(asks(), [](const Ask& a) { return a.route; });
}

inline std::int64_t frames_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  return info.frames;
}

inline int rate_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  sf_close(f);
  return info.samplerate;
}

// The files the answer names, each with where the source's frames went.
inline std::vector<Written> written_by(const Ask& ask, const Json& reply, const fs::path& source, const Place& place) {
  std::vector<Written> out;
  const auto ratio_of = [&](const fs::path& file) {
    if (ask.shift != 0.0) return static_cast<double>(frames_of(file)) / static_cast<double>(frames_of(source));
    return static_cast<double>(rate_of(file)) / static_cast<double>(rate_of(source));
  };
  const auto add = [&](const Json& path, std::int64_t offset) {
    if (!path.is_string()) return;
    out.push_back({path.get<std::string>(), offset, ratio_of(path.get<std::string>())});
  };
  if (!place.in_place.empty()) {
    add(Json(place.in_place.string()), 0);
  } else if (reply.contains("swapped")) {
    for (const Json& s : reply["swapped"]) add(s.value("file_path", Json()), 0);
  } else if (reply.contains("slices")) {
    for (const Json& s : reply["slices"]) add(s.value("file_path", Json()), s.value("start_sample", 0));
  } else if (reply.contains("results")) {
    for (const Json& r : reply["results"])
      add(r.contains("file_path") ? r["file_path"] : r.value("processed_path", Json()), r.value("trimmed_head", 0));
  } else {
    const Json path = reply.contains("absolute_path") ? reply["absolute_path"]
                      : reply.contains("file_path")   ? reply["file_path"]
                                                      : reply.value("processed_path", Json());
    add(path, reply.value("trimmed_head", 0));
  }
  return out;
}

// Every warning of an answer, a batch's items' own too, as one text.
inline std::string warnings_of(const Json& reply) {
  std::string all = reply.value("warnings", Json::array()).dump();
  for (const Json& r : reply.value("results", Json::array()))
    if (r.is_object()) all += r.value("warnings", Json::array()).dump();
  return all;
}

}  // namespace qm::api::rewrite
