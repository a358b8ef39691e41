/*
 * Maps the HTTP client library's error code to a short phrase for the daemon's messages, keeping
 * no state.
 */
#include "host/https_error.h"

#include <httplib.h>

namespace quenzo::host {

std::string HttpsErrorText(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "failed reading the answer";
    case httplib::Error::Write:
      return "failed sending the request";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "could not load the CA bundle";
    case httplib::Error::SSLServerVerification:
      return "server certificate not trusted";
    case httplib::Error::Canceled:
      return "request canceled";
    // Codes without a phrase here get the library's text, so an enumerator added to the library
    // still yields a message.
    default:
      return httplib::to_string(err);
  }
}

}  // namespace quenzo::host
