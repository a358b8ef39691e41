// Serving one request straight through the API server, without a listener.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "testing/raw_client.h"

namespace quenzo::api::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
using testutil::BodyOf;
using testutil::HeadOf;
using testutil::RawClient;

inline Response Call(Server& server, std::string method, const std::string& target, Headers headers = {},
                     std::string body = {}) {
  api::Headers h;
  for (auto& [k, v] : headers) {
    h.Add(k, v);
  }
  Request req(std::move(method), target, std::move(h), std::move(body));
  Response w;
  server.ServeHTTP(req, w);
  return w;
}

}  // namespace quenzo::api::testing
