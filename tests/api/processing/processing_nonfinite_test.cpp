// A source holding a sample that is no number (a float file a plug-in or
// another program wrote) through every processing route that rewrites
// audio: none stores it as a number of its own making and answers success;
// each refuses or names it, and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "api/loops/loop_edit_routes.hpp"
#include "app/app_routes.hpp"
#include "processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::ProcessingServer;

// Stereo 32-bit float at 48 kHz: 0.2 s of a 0.5 sine, 0.5 s of silence, the
// sine again; sample `bad` of the left channel is `value`.
void write_spoiled(const fs::path& path, float value, std::size_t bad = 1000) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::size_t tone = 9600, gap = 24000, frames = 2 * tone + gap;
  std::vector<float> data(frames * 2, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    if (i >= tone && i < tone + gap) continue;
    data[2 * i] = data[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * i / 48000.0));
  }
  data[2 * bad] = value;
  ASSERT_EQ(sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
  sf_close(f);
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<fs::path> audio_files_under(const fs::path& root) {
  std::set<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".wav") found.insert(e.path());
  return found;
}

TEST(ProcessingNonFinite, NoRewriteStoresASampleThatIsNoNumber) {
  ProcessingServer server;
  install_loop_edit_routes();
  const fs::path out_dir = server.work() / "out";
  const fs::path clean = server.work() / "clean" / "Clean.wav";
  fs::create_directories(clean.parent_path());
  write_spoiled(clean, 0.0f);
  // How each route that rewrites audio is asked to rewrite a source (some
  // in more than one way); the routes come from the route table.
  const std::map<std::string, std::vector<std::function<Json(const fs::path&)>>> requests{
      {"/api/process/normalize",
       {[](const fs::path& s) {
          return Json{{"sample_path", s.string()}, {"copy_on_write", true}};
        },
        [](const fs::path& s) {
          return Json{{"sample_path", s.string()}, {"copy_on_write", false}};
        }}},
      {"/api/process/swap-stereo-sides", {[&](const fs::path& s) {
         return Json{{"output_dir", out_dir.string()}, {"paths", Json::array({s.string()})}};
       }}},
      {"/api/process/trim", {[](const fs::path& s) {
         return Json{{"sample_path", s.string()}, {"trim_anywhere", true}};
       }}},
      {"/api/process/split-wave", {[](const fs::path& s) {
         return Json{{"sample_path", s.string()}};
       }}},
      {"/api/process/trim/batch", {[](const fs::path& s) {
         return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})}, {"trim_anywhere", true}};
       }}},
      {"/api/process/synthesis", {[&](const fs::path& s) {
         return Json{{"sample_path", s.string()},
                     {"semitones", 12},
                     {"preserve_formants", false},
                     {"output_dir", out_dir.string()}};
       }}},
      // A depth, a rate, and a stereo source's channels merged or split
      // (whose channel difference is measured first).
      {"/api/process/convert-format",
       {[&](const fs::path& s) {
          return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})},
                      {"target_bit_depth", 24},
                      {"output_dir", out_dir.string()}};
        },
        [&](const fs::path& s) {
          return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})},
                      {"target_sample_rate", 44100},
                      {"output_dir", out_dir.string()}};
        },
        [&](const fs::path& s) {
          return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})},
                      {"channel_mode", "merge"},
                      {"output_dir", out_dir.string()}};
        },
        [&](const fs::path& s) {
          return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})},
                      {"channel_mode", "split"},
                      {"only_identical_channels", false},
                      {"output_dir", out_dir.string()}};
        }}},
      {"/api/process/apply-xfade", {[](const fs::path& s) {
         return Json{{"sample_path", s.string()}, {"loop_start", 20000}, {"loop_end", 40000}};
       }}},
      // A merge result of a project beside the case's folder, levelled in
      // place.
      {"/api/process/merge-scale", {[](const fs::path& s) {
         const fs::path project = s.parent_path().parent_path() / (s.parent_path().filename().string() + "_project");
         const fs::path result = project / "Samples" / (s.stem().string() + "__merge__clean__01.wav");
         if (fs::exists(s)) {
           fs::create_directories(result.parent_path());
           fs::copy_file(s, result);
         }
         return Json{{"paths", Json::array({result.string()})}, {"output_dir", project.string()}, {"gain_db", -3.0}};
       }}},
      {"/api/process/merge-waves",
       {[&](const fs::path& s) {
          return Json{{"target", Json{{"sample_path", s.string()}}},
                      {"sources", Json::array({Json{{"sample_path", clean.string()}}})},
                      {"output_dir", out_dir.string()}};
        },
        [&](const fs::path& s) {
          return Json{{"target", Json{{"sample_path", clean.string()}}},
                      {"sources", Json::array({Json{{"sample_path", s.string()}}})},
                      {"output_dir", out_dir.string()}};
        }}},
  };
  struct Route {
    std::string path;
    std::function<Json(const fs::path&)> body;
  };
  std::vector<Route> routes;
  for (const auto* asked : test::rewrite_route_rows(requests, [](const auto& r) { return r.first; }))
    for (const auto& body : asked->second) routes.push_back({asked->first, body});
  int n = 0;
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    for (const Route& r : routes) {
      SCOPED_TRACE(r.path + " " + r.body(fs::path("x")).dump() + (std::isnan(bad) ? " NaN" : " inf"));
      const fs::path folder = server.work() / ("case" + std::to_string(n++));
      fs::create_directories(folder);
      const fs::path source = folder / "Spoiled.wav";
      write_spoiled(source, bad);
      const std::string before = bytes_of(source);
      fs::create_directories(out_dir);
      const auto reply = server.post(r.path, r.body(source));
      const std::string said = reply.body.dump();
      // Refused with a reason that names it (a batch's item by itself),
      // never a success, nor an answer of nothing found in such audio.
      EXPECT_NE(said.find("NaN"), std::string::npos) << reply.status << " " << said;
      bool items_refused = reply.body.contains("results") && !reply.body["results"].empty();
      for (const Json& item : reply.body.value("results", Json::array()))
        items_refused = items_refused && item.value("status", "") == "error";
      EXPECT_TRUE(reply.status >= 400 || items_refused) << said;
      EXPECT_NE(reply.body.value("status", ""), "success") << said;
      EXPECT_LT(reply.status, 500) << said;
      EXPECT_EQ(bytes_of(source), before);
      EXPECT_EQ(audio_files_under(folder), std::set<fs::path>{source});
      EXPECT_EQ(audio_files_under(clean.parent_path()), std::set<fs::path>{clean});
      EXPECT_EQ(audio_files_under(out_dir), std::set<fs::path>{});
      fs::remove_all(out_dir);
    }
  }
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

// Stereo 32-bit float at 48 kHz: 0.2 s of a 0.5 sine, 0.05 s held at full
// scale (+1.0 on the left, -1.0 on the right: a stuck output), the sine
// again.
void write_stuck(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::size_t tone = 9600, stuck = 2400, frames = 2 * tone + stuck;
  std::vector<float> data(frames * 2, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    const bool held = i >= tone && i < tone + stuck;
    const auto v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * i / 48000.0));
    data[2 * i] = held ? 1.0f : v;
    data[2 * i + 1] = held ? -1.0f : v;
  }
  ASSERT_EQ(sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// The samples of a float file at full scale equal to the one before in
// their channel, read by libsndfile.
std::int64_t held_in(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  std::int64_t held = 0;
  const auto ch = static_cast<std::size_t>(info.channels);
  for (std::size_t i = ch; i < data.size(); ++i) held += std::fabs(data[i]) >= 1.0f && data[i] == data[i - ch] ? 1 : 0;
  return held;
}

// Every rewrite of a take holding a stuck full-scale output names, for each
// file it wrote, the samples that file holds at full scale as DC, and says
// nothing of DC for a file that holds none.
TEST(ProcessingNonFinite, EveryRewriteNamesTheFullScaleDcItWrites) {
  ProcessingServer server;
  install_loop_edit_routes();
  const fs::path out_dir = server.work() / "out";
  const fs::path quiet = server.work() / "quiet" / "Quiet.wav";
  fs::create_directories(quiet.parent_path());
  write_spoiled(quiet, 0.0f);
  struct Request {
    std::function<Json(const fs::path&)> body;
    bool keeps_dc;  // the rewrite moves no sample's value
  };
  // How each route that rewrites audio is asked to rewrite the stuck take;
  // the routes come from the route table.
  const std::map<std::string, Request> requests{
      {"/api/process/normalize",
       {[](const fs::path& s) {
          return Json{{"sample_path", s.string()}, {"copy_on_write", true}, {"target_db", -3.0}};
        },
        false}},
      {"/api/process/swap-stereo-sides",
       {[&](const fs::path& s) {
          return Json{{"output_dir", out_dir.string()}, {"paths", Json::array({s.string()})}};
        },
        true}},
      {"/api/process/trim",
       {[](const fs::path& s) {
          return Json{{"sample_path", s.string()}, {"copy_on_write", true}, {"start_point", 100}};
        },
        true}},
      {"/api/process/split-wave",
       {[](const fs::path& s) {
          return Json{{"sample_path", s.string()}};
        },
        true}},
      {"/api/process/trim/batch",
       {[](const fs::path& s) {
          return Json{{"items", Json::array({Json{{"sample_path", s.string()}, {"start_point", 100}}})},
                      {"cut_from_start_point", true}};
        },
        true}},
      {"/api/process/synthesis",
       {[&](const fs::path& s) {
          return Json{{"sample_path", s.string()},
                      {"semitones", 12},
                      {"preserve_formants", false},
                      {"output_dir", out_dir.string()}};
        },
        false}},
      {"/api/process/convert-format",
       {[&](const fs::path& s) {
          return Json{{"items", Json::array({Json{{"sample_path", s.string()}}})},
                      {"target_sample_rate", 44100},
                      {"output_dir", out_dir.string()}};
        },
        false}},
      {"/api/process/apply-xfade",
       {[](const fs::path& s) {
          return Json{{"sample_path", s.string()}, {"loop_start", 14000}, {"loop_end", 21000}};
        },
        true}},
      // A merge result of a project in the case's folder, levelled in place.
      {"/api/process/merge-scale",
       {[](const fs::path& s) {
          const fs::path result = s.parent_path() / "Samples" / (s.stem().string() + "__merge__take__01.wav");
          fs::create_directories(result.parent_path());
          fs::copy_file(s, result);
          return Json{
              {"paths", Json::array({result.string()})}, {"output_dir", s.parent_path().string()}, {"gain_db", 0.0}};
        },
        true}},
      {"/api/process/merge-waves",
       {[&](const fs::path& s) {
          return Json{{"target", Json{{"sample_path", s.string()}}},
                      {"sources", Json::array({Json{{"sample_path", quiet.string()}}})},
                      {"output_dir", out_dir.string()}};
        },
        false}},
  };
  struct Route {
    std::string path;
    std::function<Json(const fs::path&)> body;
    bool keeps_dc;
  };
  std::vector<Route> routes;
  for (const auto* asked : test::rewrite_route_rows(requests, [](const auto& r) { return r.first; }))
    routes.push_back({asked->first, asked->second.body, asked->second.keeps_dc});
  int n = 0;
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    const fs::path folder = server.work() / ("dc" + std::to_string(n++));
    fs::create_directories(folder);
    fs::create_directories(out_dir);
    const fs::path source = folder / "Stuck.wav";
    write_stuck(source);
    ASSERT_EQ(held_in(source), 2 * (2400 - 1)) << "fixture";
    const auto reply = server.post(r.path, r.body(source));
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    // A batch names what each file holds in the entries of its items.
    Json named_all = reply.body.value("warnings", Json::array());
    for (const Json& item : reply.body.value("results", Json::array()))
      if (item.is_object())
        for (const Json& w : item.value("warnings", Json::array())) named_all.push_back(w);
    const std::string warnings = named_all.dump();
    std::set<fs::path> written = audio_files_under(folder);
    written.erase(source);
    for (const fs::path& p : audio_files_under(out_dir)) written.insert(p);
    ASSERT_FALSE(written.empty()) << reply.body.dump();
    std::int64_t total = 0;
    for (const fs::path& p : written) {
      const std::int64_t held = held_in(p);
      total += held;
      const std::string named = p.filename().string() + ": " + std::to_string(held) + " sample(s) held at full scale";
      EXPECT_EQ(warnings.find(named) != std::string::npos, held > 0) << named << " in " << warnings;
    }
    if (r.keeps_dc) {
      EXPECT_GT(total, 0);
    }
    if (total == 0) {
      EXPECT_EQ(warnings.find("(DC)"), std::string::npos) << warnings;
    }
    fs::remove_all(out_dir);
  }
}

}  // namespace
}  // namespace qm::api
