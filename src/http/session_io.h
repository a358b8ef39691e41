// The stream operations of a session's request loop (see http/session.h):
// the TLS handshake and the reads. Compiled per kind of connection in
// sources of their own (session_io.cc; session_io_tls.cc and
// session_io_tls_request.cc); nothing else includes this.
#pragma once

#include "http/session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

namespace quenzo::http::detail {

template <class Stream>
asio::awaitable<void> Session<Stream>::Handshake(error_code& ec) requires kTls<Stream> {
  return stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<std::size_t> Session<Stream>::ReadSome(asio::mutable_buffer into, error_code& ec) {
  return stream_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<std::size_t> Session<Stream>::ReadHeader(Parser& parser, error_code& ec) {
  return bhttp::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
}

// The rest of a request whose header has been read: its body.
template <class Stream>
asio::awaitable<std::size_t> Session<Stream>::ReadRest(Parser& parser, error_code& ec) {
  return bhttp::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace quenzo::http::detail
