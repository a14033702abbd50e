// Every route of the route table, with generated wrong input.
#include <gtest/gtest.h>

#include "route_fuzz_support.hpp"

namespace qm::app::route_fuzz {
namespace {

TEST_F(RouteFuzz, NoRouteAnswers500OrHoldsARequestForWrongInput) {
  const Corpus& corpus = corpus_;
  const std::uint16_t port = port_;
  std::vector<const RouteRow*> rows;
  for (const RouteRow& row : route_table())
    if (!skipped(row)) rows.push_back(&row);

  // The backend works in this test's working folder: a relative path a
  // route takes lands there, outside the data folder and every output the request may
  // make. What appears there is a finding, named with the request that was
  // answered last (QM_ROUTE_FUZZ_THREADS=1 names the very one).
  const fs::path working = fs::current_path();
  const auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  };
  const std::set<std::string> working_before = names_in(working);
  std::mutex working_mu;
  // The description the answers are held to, as a browser reads it: without
  // the token.
  const Answer described = send(port, "GET", "/openapi.json", {{"Authorization", ""}}, "");
  ASSERT_EQ(described.status, 200) << described.body;
  const Json api = parse_json(described.body);

  // Outside CI the run may go on for QM_ROUTE_FUZZ_SECONDS, a round of
  // fresh seeds at a time; the first round is always the fixed one.
  const char* budget_env = std::getenv("QM_ROUTE_FUZZ_SECONDS");
  const double budget = budget_env != nullptr ? std::atof(budget_env) : 0.0;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> sent{0};
  std::vector<std::string> findings;
  int rounds = 0;

  // Outside CI, QM_ROUTE_FUZZ_LARGE_CLIENTS clients send large bodies beside
  // the fuzz for as long as it runs (free-form lists of about
  // QM_ROUTE_FUZZ_LARGE_MIB each to the routes that take them): each is
  // answered 200, a 4xx or 503 with its reason, and none ends the backend.
  const char* large_env = std::getenv("QM_ROUTE_FUZZ_LARGE_CLIENTS");
  const int large_clients = large_env != nullptr ? std::atoi(large_env) : 0;
  const char* large_mib_env = std::getenv("QM_ROUTE_FUZZ_LARGE_MIB");
  const std::size_t large_bytes = static_cast<std::size_t>(large_mib_env != nullptr ? std::atoi(large_mib_env) : 30)
                                  << 20;
  std::atomic<bool> fuzzing{true};
  std::atomic<int> large_sent{0};
  std::mutex large_mu;
  std::map<int, int> large_statuses;
  std::vector<std::string> large_findings;
  std::vector<std::thread> large;
  const std::string allowed_folder = (base_ / "allowed").string();
  for (int client = 0; client < large_clients; ++client) {
    large.emplace_back([&, client] {
      for (int n = 0; fuzzing.load(); ++n) {
        const FreeFormBody body = free_form_body(client + n, large_bytes,
                                                 allowed_folder + "/large" + std::to_string(client) + ".qmp",
                                                 "s" + std::to_string(client), allowed_folder + "/missing/take.wav",
                                                 7919, static_cast<std::size_t>(n));
        const char* route = body.route;
        const std::string& text = body.text;
        const Answer a =
            send(port, "POST", route, {{"Content-Type", "application/json"}}, text, std::chrono::seconds{120});
        ++large_sent;
        std::lock_guard lock(large_mu);
        ++large_statuses[a.status];
        const bool reasoned = a.body.find("detail") != std::string::npos;
        if (a.status == 0 || (a.status >= 500 && a.status != 503) || (a.status >= 400 && !reasoned))
          large_findings.push_back(std::string("large body to ") + route + " -> " +
                                   (a.status == 0 ? std::string("no answer") : std::to_string(a.status)) + ": " +
                                   a.body.substr(0, 300));
      }
    });
  }
  // The clients stop with the fuzz, on every way out of the test.
  class JoinLarge {
   public:
    JoinLarge(std::atomic<bool>& fuzzing, std::vector<std::thread>& threads) : fuzzing_(fuzzing), threads_(threads) {}
    JoinLarge(const JoinLarge&) = delete;
    JoinLarge& operator=(const JoinLarge&) = delete;
    ~JoinLarge() {
      fuzzing_ = false;
      for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    }

   private:
    std::atomic<bool>& fuzzing_;
    std::vector<std::thread>& threads_;
  };
  std::optional<JoinLarge> join_large;
  join_large.emplace(fuzzing, large);

  for (std::uint64_t round = 0;; ++round) {
    const auto found = over_routes(rows, [&](const RouteRow& row, std::vector<std::string>& out) {
      // One generator per route: the requests of a route do not depend on
      // which thread took it or on the order routes finish.
      Generator gen(corpus, (kSeed + round * 0x9e3779b97f4a7c15ULL) ^
                                std::hash<std::string>{}(std::string(row.method) + row.path));
      for (int n = 0; n < kRequestsPerRoute; ++n) {
        const double wild = n == 0 ? 0.0 : 0.35;
        std::string target = row.path;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        switch (row.kind) {
          case RequestKind::None: break;
          case RequestKind::Body: {
            Json b = gen.model_body(ModelCatalog::instance(), row.model, 0, wild);
            body = b.dump(-1, ' ', false, Json::error_handler_t::replace);
            headers.emplace_back("Content-Type", "application/json");
            break;
          }
          case RequestKind::Query:
          case RequestKind::QueryAndRawBody: {
            Json q = gen.model_body(route_parameter_catalog(), row.model, 0, wild);
            std::string qs;
            for (auto it = q.begin(); it != q.end(); ++it) {
              if (it->is_null()) continue;
              qs += (qs.empty() ? "?" : "&") + it.key() + "=" + testing::url_encode(query_text(*it));
            }
            target += qs;
            if (row.kind == RequestKind::QueryAndRawBody) body = gen.chance(0.5) ? tiny_wav(100) : "junk";
            break;
          }
          case RequestKind::Path:
            target = fill_path(target, gen.model_body(route_parameter_catalog(), row.model, 0, wild));
            break;
          case RequestKind::Upload: {
            static const std::vector<std::string> names = {"bank.sf2", "", "../../up.sf2", "a\xff.gig", "x.exs"};
            headers.emplace_back("X-Filename", gen.pick(names));
            const std::vector<std::string> bodies = {"", "RIFF\x10\0\0\0sfbk", std::string(5000, '\x01'), tiny_wav(10)};
            body = gen.pick(bodies);
            break;
          }
          case RequestKind::WebSocket: continue;
        }
        const std::string method = std::string(row.method);
        Answer a = send(port, method, target, headers, body);
        ++sent;
        // A system or key folder no request may make, named with the
        // request that made it.
        for (const fs::path& folder : corpus.refused) {
          std::error_code ec;
          if (!fs::exists(folder, ec)) continue;
          // What was made first: a finding's line is read cut short.
          out.push_back(method + " " + target.substr(0, 200) + " made " + folder.string() +
                        " | body=" + body.substr(0, 400));
          fs::remove_all(folder, ec);
        }
        {
          std::lock_guard lock(working_mu);
          for (const std::string& name : names_in(working)) {
            if (working_before.count(name) != 0) continue;
            out.push_back(method + " " + target.substr(0, 200) + " made " + name +
                          " in the backend's working folder | body=" + body.substr(0, 400));
            std::error_code ec;
            fs::remove_all(working / name, ec);
          }
        }
        // 501 is the honest answer of a route whose handler is not there yet,
        // and 503 that of a service the machine lacks (a desktop to show a
        // folder or a picker on, a MIDI output to send a panic to).
        const bool failed = a.status == 0 || (a.status >= 500 && a.status != 501 && a.status != 503);
        // Every answer is one the API description lists, its body of the
        // shape listed for it.
        if (a.status != 0) {
          if (const std::string off = undocumented(api, row, a); !off.empty())
            out.push_back(method + " " + target.substr(0, 200) + " -> " + std::to_string(a.status) + " undocumented: " +
                          off + " | answer=" + a.body.substr(0, 300) + " | body=" + body.substr(0, 300));
        }
        if (failed || a.seconds > static_cast<double>(kRequestBound.count())) {
          // The answer first: a finding's line is read cut short.
          out.push_back(method + " " + target.substr(0, 200) + " -> " +
                        (a.status == 0 ? std::string("no answer") : std::to_string(a.status)) + " in " +
                        std::to_string(a.seconds) + " s: " + a.body.substr(0, 300) + " | body=" + body.substr(0, 600));
        }
      }
    });
    findings.insert(findings.end(), found.begin(), found.end());
    ++rounds;
    // A backend that ended answers nothing more worth reading.
    if (send(port, "GET", "/api/export/progress", {}, "").status != 200) break;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed >= budget) break;
  }
  join_large.reset();
  findings.insert(findings.end(), large_findings.begin(), large_findings.end());
  std::fprintf(stderr, "route fuzz: %d round(s), %d requests in %.0f s, %zu finding(s)\n", rounds, sent.load(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), findings.size());
  if (large_clients > 0) {
    std::string statuses;
    for (const auto& [status, count] : large_statuses)
      statuses += " " + std::to_string(count) + " x " + std::to_string(status);
    std::fprintf(stderr, "route fuzz: %d large bodies from %d client(s):%s\n", large_sent.load(), large_clients,
                 statuses.c_str());
  }
  // The backend's own peaks, for the record of a long run.
  {
    std::ifstream status("/proc/" + std::to_string(be_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmPeak", 0) == 0 || line.rfind("VmHWM", 0) == 0 || line.rfind("VmRSS", 0) == 0)
        std::fprintf(stderr, "route fuzz: backend %s\n", line.c_str());
  }

  // The backend still serves after the whole run.
  Answer alive = send(port, "GET", "/api/export/progress", {}, "");
  // A backend that ended says why on its standard error (a sanitizer's
  // report, say): its last part goes with the failure.
  const std::string err = alive.status == 200 ? std::string() : be_->err();
  EXPECT_EQ(alive.status, 200) << alive.body << "\n" << (err.size() > 20000 ? err.substr(err.size() - 20000) : err);
  EXPECT_TRUE(findings.empty()) << findings.size() << " of " << sent.load() << " requests failed:\n"
                                << joined(findings);
}

}  // namespace
}  // namespace qm::app::route_fuzz
