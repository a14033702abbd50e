/*
 * Runs a real backend process on a temporary folder and gives a test the means to make takes, post
 * JSON and read event streams. The constructor lays out the folder and starts the backend; a
 * caller waits on ready() before it posts. Takes come from the sox command line and land in the
 * allowed folder, so routes can open them by path. Replies come through the test HTTP client,
 * except event streams, which curl reads whole and events_of then splits into JSON.
 */
#pragma once
// A backend with one allowed folder, sox-made takes in it, and JSON posts.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/common/tool_output.hpp"
#include "../../http/http_backend_process.hpp"
#include "../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api::test {

namespace fs = std::filesystem;

inline constexpr const char* kToken = "loop-routes-token";

inline int sh(const std::string& command) { return qm::test::tool_status(command); }

// Runs a command and answers its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  // If the command can't be started the answer is an empty string, the same as from a command that
  // prints nothing. The exit status is dropped.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class LoopBackend {
 public:
  LoopBackend() {
    // Process id and counter together keep roots apart, both between test programs run side by
    // side and between two backends in one program.
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("qm_loop_routes_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    samples_ = root_ / "allowed";
    backend_ = qm::testing::backend_with_allowed_root(kToken, root_ / "data", samples_);
  }
  ~LoopBackend() {
    // The backend object must go first: as a member it would otherwise outlive this body, and its
    // folders would vanish under it.
    backend_.reset();
    fs::remove_all(root_);
  }
  bool ready() { return backend_->wait_ready(); }
  qm::testing::BackendProcess& process() { return *backend_; }
  const fs::path& samples() const { return samples_; }

  fs::path sox(const std::string& name, const std::string& format, const std::string& effects) {
    const fs::path file = samples_ / name;
    // The format is given twice, for the null input and for the output, so the tone is synthesised
    // at the rate and channel count the file has.
    if (sh("sox " + format + " -n " + format + " '" + file.string() + "' " + effects + " >/dev/null 2>&1") != 0)
      throw std::runtime_error("sox failed: " + name);
    return file;
  }

  qm::testing::ClientResponse post(const std::string& route, const Json& body) {
    return qm::testing::http_request(backend_->port(), "POST", route,
                                     {{"Authorization", std::string("Bearer ") + kToken},
                                      {"Content-Type", "application/json"}},
                                     to_json_text(body, JsonStyle::Http));
  }

  // The raw event stream as curl -N reads it; extra curl options may limit it.
  std::string stream(const std::string& route, const Json& body, const std::string& curl_options = "") {
    const fs::path body_file = root_ / "stream_body.json";
    // The unnamed stream closes at the end of this statement, so the body is on disk before curl
    // reads it.
    std::ofstream(body_file) << to_json_text(body, JsonStyle::Http);
    return capture("curl -sN " + curl_options + " -X POST -H 'Authorization: Bearer " + kToken +
                   "' -H 'Content-Type: application/json' --data-binary @'" + body_file.string() +
                   "' http://127.0.0.1:" + std::to_string(backend_->port()) + route + " 2>/dev/null");
  }

 private:
  fs::path root_, samples_;
  std::unique_ptr<qm::testing::BackendProcess> backend_;
};

// The JSON objects of the "data: " events, in order; anything else in the
// stream (comments, other fields) is reported as an "unexpected" entry.
inline std::vector<Json> events_of(const std::string& stream) {
  std::vector<Json> out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t end = stream.find("\n\n", pos);
    // A last block with no blank line after it still counts. For example "data: 1", a blank line,
    // then ": ping" gives the number 1 and one "unexpected" entry.
    const std::string block = stream.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? stream.size() : end + 2;
    if (block.rfind("data: ", 0) == 0 && block.find('\n') == std::string::npos)
      out.push_back(parse_json(block.substr(6)));
    else out.push_back(Json{{"unexpected", block}});
  }
  return out;
}

}  // namespace qm::api::test
