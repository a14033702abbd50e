#pragma once
// A served application with the processing routes bound, a sandbox whose
// "work" folder is an allowed root, and sample files made and measured by
// sox, soxi and sndfile-info (readers that are not ours).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "../../http/http_test_client.hpp"
#include "../../http/http_test_server.hpp"
#include "../../app/storage/storage_support.hpp"
#include "api/processing/processing_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_layers.hpp"
#include "common/json_text.hpp"

namespace qm::api::test {

namespace fs = std::filesystem;

// The whole standard output of a shell command; throws when it fails.
inline std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A sine of `amplitude` (linear) made by sox; `format` is sox's output options.
inline fs::path make_sine(const fs::path& path, double amplitude, const std::string& format = "-b 16",
                          int channels = 1) {
  run("sox -D -n -r 48000 -c " + std::to_string(channels) + " " + format + " " + q(path) + " synth 0.05 sine 441 vol " +
      std::to_string(amplitude));
  return path;
}

// Digital silence of the same length.
inline fs::path make_silence(const fs::path& path) {
  run("sox -D -n -r 48000 -c 1 -b 16 " + q(path) + " trim 0 0.05");
  return path;
}

// The largest |sample| sox reads in one channel (1-based) or in all.
inline double sox_peak(const fs::path& path, int channel = 0) {
  const std::string out = run("sox " + q(path) + " -n " +
                              (channel > 0 ? "remix " + std::to_string(channel) + " " : std::string()) + "stat");
  auto field = [&](const std::string& name) {
    const auto at = out.find(name);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + out);
    return std::stod(out.substr(at + name.size()));
  };
  return std::max(std::fabs(field("Maximum amplitude:")), std::fabs(field("Minimum amplitude:")));
}

inline std::string soxi(const fs::path& path, const std::string& flag) {
  std::string out = run("soxi " + flag + " " + q(path));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // soxi may warn first (a float WAV without the extended fmt part): the
  // answer is the last line.
  const auto newline = out.rfind('\n');
  return newline == std::string::npos ? out : out.substr(newline + 1);
}

// A sound file read back with libsndfile: one row of doubles per channel.
struct Wave {
  int rate = 0;
  int channels = 0;
  std::vector<std::vector<double>> ch;
  std::size_t frames() const { return ch.empty() ? 0 : ch[0].size(); }
};

inline Wave read_wave(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::vector<double> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, frames.data(), info.frames);
  sf_close(f);
  Wave w{info.samplerate, info.channels, std::vector<std::vector<double>>(static_cast<std::size_t>(info.channels))};
  for (sf_count_t i = 0; i < info.frames; ++i)
    for (int c = 0; c < info.channels; ++c) w.ch[c].push_back(frames[static_cast<std::size_t>(i * info.channels + c)]);
  return w;
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> file_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The application with the processing routes, the unhandled-error layer and
// every other route of the table, served on a loopback port.
class ProcessingServer {
 public:
  ProcessingServer() {
    install_processing_routes();
    roots_ = std::make_unique<qm::test::StorageSandbox>();
    app::register_allowed_root(work().string());
    auto application = std::make_shared<http::App>();
    app::register_route_table(*application);
    application->add_middleware(app::make_unhandled_error_layer());
    server_ = std::make_unique<qm::testing::TestServer>(application);
  }

  fs::path work() const { return roots_->work(); }
  fs::path root() const { return roots_->root(); }

  struct Reply {
    int status;
    Json body;
  };
  Reply post(const std::string& path, const Json& body) const {
    auto r = qm::testing::http_request(server_->port(), "POST", path, {{"Content-Type", "application/json"}},
                                       qm::to_json_text(body, qm::JsonStyle::Http));
    return {r.status, r.body.empty() ? Json() : qm::parse_json(r.body)};
  }
  // The body as written and the answer as sent, their texts unread.
  qm::testing::ClientResponse post_text(const std::string& path, const std::string& text) const {
    return qm::testing::http_request(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, text);
  }
  // `target` carries the query, already encoded.
  Reply get(const std::string& target) const {
    auto r = qm::testing::http_request(server_->port(), "GET", target, {}, "");
    return {r.status, r.body.empty() ? Json() : qm::parse_json(r.body)};
  }

 private:
  std::unique_ptr<qm::test::StorageSandbox> roots_;
  std::unique_ptr<qm::testing::TestServer> server_;
};

// The rows of a table over the routes that rewrite audio: every route the
// route table marks, in its order, with each of the table's `items` that
// asks it (`route_of` names an item's route). A marked route asked by no
// item fails the calling test, and so does an item for a route the table
// does not mark, so a rewrite route added later is a row with no edit here.
template <typename Items, typename RouteOf>
auto rewrite_route_rows(const Items& items, RouteOf route_of) {
  std::vector<const std::remove_cvref_t<decltype(*std::begin(items))>*> rows;
  std::set<std::string> marked;
  for (const auto& row : app::route_table()) {
    if (!row.rewrites_audio) continue;
    marked.insert(row.path);
    const std::size_t before = rows.size();
    for (const auto& item : items)
      if (std::string(route_of(item)) == row.path) rows.push_back(&item);
    EXPECT_GT(rows.size(), before) << row.path << " rewrites audio: it needs its request here";
  }
  for (const auto& item : items)
    EXPECT_TRUE(marked.count(std::string(route_of(item))) != 0)
        << route_of(item) << " is not marked in the route table as rewriting audio";
  return rows;
}

}  // namespace qm::api::test
