#pragma once
// An in-process server on a free loopback port for the duration of a test.
#include <memory>
#include <thread>

#include "http/http_core.hpp"

namespace qm::testing {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const http::App> app, http::ServerOptions options = {})
      : server_(std::make_unique<http::Server>(std::move(app), options)) {
    server_->listen("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace qm::testing
