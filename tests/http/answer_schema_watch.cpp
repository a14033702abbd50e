// Every test program holds each 200 JSON answer of the backend to the
// backend's own /openapi.json: the answer schemas are written by hand, and
// the tests that drive loaders, exports, the FX rack or a session to success
// are the ones that see those answers at all. A server that serves no
// description (a peer, a mock, an in-process server of a few routes) is not
// checked.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "tests/http/http_test_client.hpp"
#include "tests/tools/json_schema_check.hpp"

namespace {

using qm::Json;
using qm::testing::ClientResponse;

// Long enough for a sanitizer build on a loaded machine to write the
// description; only a server that never answers the path waits it out.
constexpr std::chrono::seconds DESCRIPTION_WAIT{60};

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_template(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// One server's description, with its path templates split once.
class Description {
 public:
  explicit Description(Json doc) : doc_(std::move(doc)), check_(doc_) {
    for (auto it = doc_["paths"].begin(); it != doc_["paths"].end(); ++it)
      paths_.push_back({segments_of(it.key()), &it.value(), it.key()});
  }

  // The operation `method` `path` names, or null when the description has
  // none (a page, the description itself, a method it does not list).
  const Json* operation(const std::string& method, const std::string& path, std::string* templ) const {
    const std::vector<std::string> asked = segments_of(path);
    const Path* best = nullptr;
    int best_literal = -1;
    for (const Path& p : paths_) {
      if (p.segments.size() != asked.size()) continue;
      int literal = 0;
      bool fits = true;
      for (std::size_t i = 0; i < asked.size() && fits; ++i) {
        if (is_template(p.segments[i])) {
          fits = !asked[i].empty();
        } else {
          fits = p.segments[i] == asked[i];
          ++literal;
        }
      }
      // A literal path wins over a template that also takes it.
      if (fits && literal > best_literal) {
        best = &p;
        best_literal = literal;
      }
    }
    if (best == nullptr) return nullptr;
    std::string m = method;
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!best->item->contains(m)) return nullptr;
    *templ = best->text;
    return &(*best->item)[m];
  }

  // What is wrong with `answer` as the 200 JSON answer of `op`, or "".
  std::string fault(const Json& op, const std::string& body) const {
    const Json* described = at(op, {"responses", "200", "content", "application/json", "schema"});
    if (described == nullptr) return "the description gives no JSON answer with 200";
    const Json* plain = described;
    for (int depth = 0; depth < 16 && plain->is_object() && plain->contains("$ref"); ++depth) {
      const Json* target = resolve((*plain)["$ref"].get<std::string>());
      if (target == nullptr) break;
      plain = target;
    }
    if (plain->is_object() && plain->value("type", Json()) == Json("object") &&
        plain->value("properties", Json::object()).empty() &&
        !(plain->contains("additionalProperties") && (*plain)["additionalProperties"].is_object()))
      return "the answer is described as a bare object without its keys: " + described->dump();
    Json value;
    try {
      value = Json::parse(body);
    } catch (const std::exception& e) {
      return std::string("the answer is not JSON: ") + e.what();
    }
    return check_.mismatch(value, *described);
  }

 private:
  struct Path {
    std::vector<std::string> segments;
    const Json* item;
    std::string text;
  };

  static const Json* at(const Json& node, std::initializer_list<const char*> keys) {
    const Json* n = &node;
    for (const char* k : keys) {
      if (!n->is_object() || !n->contains(k)) return nullptr;
      n = &(*n)[k];
    }
    return n;
  }

  const Json* resolve(const std::string& ref) const {
    if (ref.rfind("#/", 0) != 0) return nullptr;
    const Json* node = &doc_;
    for (const std::string& key : segments_of(ref.substr(2))) {
      if (!node->is_object() || !node->contains(key)) return nullptr;
      node = &(*node)[key];
    }
    return node;
  }

  Json doc_;
  qm::test::SchemaCheck check_;
  std::vector<Path> paths_;
};

// What one port serves: fetched the first time a 200 JSON answer comes from
// it, again when an answer does not fit (another server may have taken the
// port since).
struct Port {
  std::mutex lock;
  bool fetched = false;
  std::shared_ptr<const Description> description;  // null: not our backend
};

std::shared_ptr<const Description> fetch(std::uint16_t port, bool* settled) {
  const auto reply = qm::testing::http_get_within(port, "/openapi.json", DESCRIPTION_WAIT);
  // Gone (a server that shut down after its answer): unsettled, asked again.
  *settled = reply.has_value();
  if (!reply || reply->status != 200) return nullptr;
  if (reply->header("Content-Type").value_or("").rfind("application/json", 0) != 0) return nullptr;
  // Every backend of one build serves the same description, and a test may
  // start hundreds of them: one parsed copy serves them all, where a copy
  // per port grew the test process by a gigabyte and slowed every fork.
  static std::mutex shared_lock;
  static std::string shared_text;
  static std::shared_ptr<const Description> shared;
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    if (shared && reply->body == shared_text) return shared;
  }
  try {
    Json doc = Json::parse(reply->body);
    if (!doc.is_object() || !doc.contains("openapi") || !doc.contains("paths") || !doc["paths"].is_object())
      return nullptr;
    auto description = std::make_shared<const Description>(std::move(doc));
    std::lock_guard<std::mutex> hold(shared_lock);
    shared_text = reply->body;
    shared = description;
    return description;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<const Description> description_of(std::uint16_t port, bool again) {
  static std::mutex ports_lock;
  static std::map<std::uint16_t, std::unique_ptr<Port>> ports;
  Port* p = nullptr;
  {
    std::lock_guard<std::mutex> hold(ports_lock);
    auto& slot = ports[port];
    if (!slot) slot = std::make_unique<Port>();
    p = slot.get();
  }
  std::lock_guard<std::mutex> hold(p->lock);
  if (!p->fetched || again) {
    bool settled = false;
    auto fresh = fetch(port, &settled);
    // Gone since: the answer is held to what it served before.
    if (!settled) return p->description;
    p->description = std::move(fresh);
    p->fetched = true;
  }
  return p->description;
}

void hold_to_description(std::uint16_t port, const std::string& method, const std::string& target,
                         const ClientResponse& answer) {
  if (answer.status != 200 || method == "HEAD") return;
  if (answer.header("Content-Type").value_or("").rfind("application/json", 0) != 0) return;
  std::string path = target.substr(0, target.find_first_of("?#"));
  std::string fault;
  std::string name;
  for (bool again : {false, true}) {
    const auto description = description_of(port, again);
    if (!description) return;
    std::string templ;
    const Json* op = description->operation(method, path, &templ);
    if (op == nullptr) return;
    name = method + " " + templ + " (" + op->value("operationId", std::string()) + ")";
    fault = description->fault(*op, answer.body);
    if (fault.empty()) return;
  }
  ADD_FAILURE() << name << " answered " << target << " with what its description does not give: " << fault
                << "\n  the answer: " << answer.body.substr(0, 600);
}

__attribute__((constructor)) void watch_every_answer() { qm::testing::set_answer_watch(&hold_to_description); }

}  // namespace
