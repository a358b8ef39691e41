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

namespace quenzo::testutil {

inline std::thread Serve(httplib::Server& server) {
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return serving;
}

}  // namespace quenzo::testutil
