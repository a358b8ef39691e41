// A listener on a loopback port of its own, serving one handler, for tests
// that speak HTTP on a real socket.
#pragma once

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "api/message.h"
#include "http/limits.h"
#include "http/listener.h"
#include "http/runtime.h"

namespace quenzo::http::testing {

class TestServer {
 public:
  explicit TestServer(api::Service handler, Limits limits = SmallLimits())
      : runtime_(std::make_unique<Runtime>(limits)),
        listener_(std::make_unique<Listener>(*runtime_, std::move(handler))) {
    auto bound = listener_->Bind("127.0.0.1:0");
    EXPECT_TRUE(bound.has_value()) << bound.error().Message();
    listener_->Start();
  }
  ~TestServer() {
    listener_.reset();
    runtime_.reset();
  }

  int port() const { return listener_->Port(); }
  Listener& listener() { return *listener_; }
  Runtime& runtime() { return *runtime_; }

  // Two I/O threads and four workers: enough for the tests, cheap to start.
  static Limits SmallLimits() {
    Limits l;
    l.io_threads = 2;
    l.workers = 4;
    return l;
  }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace quenzo::http::testing
