// The words of the daemon's errors for an HTTPS exchange that failed below
// HTTP (connecting, TLS, reading), shared by every HTTPS client of the daemon
// (certificates from the ACME server, GeoIP zones).
#pragma once

#include <string>

// The HTTP client library's error codes; declared here so that this header
// does not pull the library's header into every includer.
namespace httplib {
enum class Error;
}

namespace quenzo::host {

// "could not connect", "TLS handshake failed", "server certificate not
// trusted", ...; the library's own text for the rarer codes.
std::string HttpsErrorText(httplib::Error err);

}  // namespace quenzo::host
