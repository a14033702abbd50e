// The check every test program runs on the backend's 200 JSON answers: a
// server with a description has each answer held to it, a server without
// one is left alone.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/value.hpp"
#include "http/http_core.hpp"
#include "http_test_client.hpp"
#include "http_test_server.hpp"

namespace {

using qm::Json;
using qm::testing::http_request;
using qm::testing::TestServer;
namespace http = qm::http;

Json answer_of(const Json& properties, const Json& required) {
  return Json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

Json operation(const Json& schema) {
  return Json{{"operationId", "op"},
              {"responses", {{"200", {{"content", {{"application/json", {{"schema", schema}}}}}}}}}};
}

// A server whose description gives /api/thing/{id} and /api/thing/list an
// answer of `described`; every route answers the body it is asked to.
std::shared_ptr<http::App> app_with(bool described) {
  auto app = std::make_shared<http::App>();
  const Json thing =
      answer_of(Json{{"name", {{"type", "string"}}}, {"size", {{"type", "integer"}}}}, Json::array({"name"}));
  const Json doc{
      {"openapi", "3.1.0"},
      {"paths",
       {{"/api/thing/{id}", {{"get", operation({{"$ref", "#/components/schemas/Thing"}})}}},
        {"/api/thing/list", {{"get", operation(Json{{"type", "array"}, {"items", {{"type", "string"}}}})}}},
        {"/api/bare", {{"post", operation(Json{{"type", "object"}})}}},
        {"/api/files",
         {{"post",
           {{"operationId", "files"}, {"responses", {{"200", {{"content", {{"audio/wav", Json::object()}}}}}}}}}}}}},
      {"components", {{"schemas", {{"Thing", thing}}}}}};
  if (described) app->add_route("GET", "/openapi.json", [doc](http::Request&) { return http::Response::json(doc); });
  // The answer is the query's `body`, as JSON.
  const auto echo = [](http::Request& r) {
    return http::Response::bytes(r.query("body").value_or("{}"), "application/json");
  };
  for (const char* path : {"/api/thing/{id}", "/api/thing/list", "/api/unlisted"}) app->add_route("GET", path, echo);
  for (const char* path : {"/api/bare", "/api/files"}) app->add_route("POST", path, echo);
  return app;
}

std::string query(const std::string& body) { return "?body=" + qm::testing::url_encode(body); }

TEST(AnswerSchemaWatch, HoldsEveryJsonAnswerOfADescribedServerToItsOperation) {
  TestServer server(app_with(true));
  struct Row {
    const char* method;
    std::string target;
    const char* fault;  // in the failure, or null when the answer fits
  };
  const Row rows[] = {
      {"GET", "/api/thing/7" + query(R"({"name":"a","size":3})"), nullptr},
      {"GET", "/api/thing/7" + query(R"({"size":3})"), "no \"name\""},
      {"GET", "/api/thing/7" + query(R"({"name":"a","size":"3"})"), "$.size"},
      {"GET", "/api/thing/7" + query("{not json"), "not JSON"},
      // The literal path is the operation, not the template that takes it too.
      {"GET", "/api/thing/list" + query(R"(["a","b"])"), nullptr},
      {"GET", "/api/thing/list" + query(R"({"name":"a"})"), "is not of type"},
      {"POST", "/api/bare" + query("{}"), "bare object"},
      {"POST", "/api/files" + query("{}"), "no JSON answer with 200"},
      // No operation of the description: a page or a path of the server's own.
      {"GET", "/api/unlisted" + query(R"({"size":"x"})"), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    if (row.fault == nullptr) {
      EXPECT_EQ(http_request(server.port(), row.method, row.target).status, 200);
    } else {
      EXPECT_NONFATAL_FAILURE(http_request(server.port(), row.method, row.target), row.fault);
    }
  }
}

TEST(AnswerSchemaWatch, LeavesAServerWithoutADescriptionAlone) {
  TestServer server(app_with(false));
  EXPECT_EQ(http_request(server.port(), "GET", "/api/thing/7" + query(R"({"size":"3"})")).status, 200);
  EXPECT_EQ(http_request(server.port(), "POST", "/api/bare" + query("{}")).status, 200);
}

}  // namespace
