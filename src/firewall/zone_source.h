// Where country zones come from: the zone service, over HTTPS.
//
//   HttpsZoneSource source({.base_url = "https://zones.example", .ca_bundle = ""});
//   auto r = source.Fetch("gr", stop);   // GET https://zones.example/ipblocks/data/countries/gr.zone
//
// Downloads stay bounded: https only, the server's certificate verified (the
// system's trusted CAs, or the bundle given), redirects not followed (a 3xx
// is an answer like any other status), the body capped, and the whole
// exchange, body included, within the time-out. The manager keeps the
// answer's body in memory; it becomes a zone file only after it was checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::firewall {

inline constexpr const char* kZonePathFormat = "/ipblocks/data/countries/%s.zone";
inline constexpr const char* kZoneUserAgent = "Norvane-Router/1.0";
// A full zone of 262,144 networks is about 5 MiB.
inline constexpr std::size_t kMaxZoneBody = 16 * 1024 * 1024;

struct ZoneResponse {
  int status = 0;
  std::string body;  // only for status 200
};

class ZoneSource {
 public:
  virtual ~ZoneSource() = default;
  // The zone of a code (two lower-case letters). An error when no answer
  // came (connection, TLS, time-out, a body over the cap, stop requested);
  // otherwise the status, with the body when it is 200.
  virtual core::Result<ZoneResponse> Fetch(std::string_view code, std::stop_token stop) = 0;
};

// https://HOST[:PORT][/PATH] split into the origin and a path prefix without
// a trailing "/". Refused (kInvalid): another scheme, user information, a
// query or fragment, characters outside the URL forms.
struct ServiceURL {
  std::string origin;  // https://host:port
  std::string prefix;  // "" or "/mirror"
};
core::Result<ServiceURL> ParseServiceURL(std::string_view url);

struct HttpsZoneOptions {
  std::string base_url;
  // A PEM file of trusted CAs; empty: the system's store.
  std::string ca_bundle;
  std::chrono::milliseconds timeout{15000};
  std::size_t max_body = kMaxZoneBody;
};

class HttpsZoneSource final : public ZoneSource {
 public:
  explicit HttpsZoneSource(HttpsZoneOptions options);
  core::Result<ZoneResponse> Fetch(std::string_view code, std::stop_token stop) override;

 private:
  const HttpsZoneOptions options_;
  const core::Result<ServiceURL> url_;
};

}  // namespace quenzo::firewall
