#include "analysis/loop_search_worker.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <cerrno>
#include <optional>

#include "analysis/loop_search_job.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace qm::analysis {

namespace {

Json failure(const Json& id, int status, const std::string& detail) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = false;
  reply["status"] = status;
  reply["detail"] = detail;
  return reply;
}

// "payload" absent or empty gives a record without fields; an object is the
// record; anything else cannot become one.
Json payload_record(const Json& request) {
  const Json* payload = find_key(request, "payload");
  if (payload == nullptr || !truthy(*payload)) return Json::object();
  if (!payload->is_object()) throw TypeError("payload must be a JSON object, not " + value_repr(*payload));
  return *payload;
}

}  // namespace

std::optional<Json> answer_loop_search_line(std::string_view raw) {
  const std::string line = strip(raw);
  if (line.empty()) return std::nullopt;
  Json id = nullptr;
  try {
    const Json request = parse_json(line);
    if (!request.is_object()) throw TypeError("a request line must hold a JSON object");
    id = value_default(request, "id", nullptr);
    Json result = run_auto_loop(payload_record(request));
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = true;
    reply["result"] = std::move(result);
    return reply;
  } catch (const AutoLoopError& e) {
    return failure(id, e.status_code, e.detail);
  } catch (const FieldValueError& e) {
    // A value of the request this file cannot hold is the request's.
    return failure(id, 422, e.what());
  } catch (const std::exception& e) {
    log_line("LOOP SEARCH WORKER", std::string("request failed: ") + e.what(), LogStream::Err);
    // A file that is no audio the reader takes is the request's, as the
    // single route answers it; the routes have found the file before.
    const auto* sound = dynamic_cast<const SoundFileError*>(&e);
    const bool no_audio = dynamic_cast<const FileRefusal*>(&e) != nullptr ||
                          (sound != nullptr && sound->fault() == SoundFault::Content);
    const int status = no_audio ? 400 : 500;
    return failure(id, status, e.what());
  }
}

int loop_search_worker_main(const std::vector<std::string>&) {
  // The reply channel is a private copy of standard output; descriptor 1
  // itself points at standard error from here on, so whatever the engine
  // prints (C++ streams or C stdio) can never reach the channel.
  std::cout.flush();
  std::fflush(stdout);
  const int channel = ::dup(1);
  if (channel < 0) throw OSError("cannot duplicate the reply channel", errno);
  if (::dup2(2, 1) < 0) throw OSError("cannot divert standard output", errno);
  JsonLinesWriter replies(channel);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<Json> reply = answer_loop_search_line(line);
    if (!reply) continue;
    std::cout.flush();
    std::fflush(stdout);
    // Encoded whole before anything is written: a reply that cannot be
    // encoded is never written in part.
    const std::string text = to_json_text(*reply, JsonStyle::Protocol);
    if (!replies.write_raw_line(text)) throw OSError("the loop search reply channel is closed", EPIPE);
  }
  ::close(channel);
  return 0;
}

}  // namespace qm::analysis
