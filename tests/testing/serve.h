// Serving an HTTP(S) server of the tests on a thread of its own.
//
//   httplib::Server http;
//   int port = http.bind_to_any_port("127.0.0.1");
//   std::thread serving = testutil::Serve(http);   // returns once it serves
//   ...
//   http.stop();
//   serving.join();
//
// The server library ignores a stop() that comes before its loop began, and
// the join then waits forever; on a busy machine a short test gets there
// first. Serve returns only once the server runs, so a stop is never lost.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "testing/wait.h"

namespace quenzo::testutil {

inline std::thread Serve(httplib::Server& server) {
  std::thread serving([&server] { server.listen_after_bind(); });
  // A server that cannot listen ends its thread at once: the join then
  // returns, so the wait has a limit.
  testutil::Eventually([&server] { return server.is_running(); }, std::chrono::minutes(1));
  return serving;
}

}  // namespace quenzo::testutil
