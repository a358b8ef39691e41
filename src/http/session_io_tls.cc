// The handshake and the first reads of HTTPS connections
// (http/session_io.h); their request reads are in session_io_tls_request.cc.
#include "http/session_io.h"

namespace quenzo::http::detail {

template asio::awaitable<void> Session<TlsStream>::Handshake(error_code&);
template asio::awaitable<std::size_t> Session<TlsStream>::ReadSome(asio::mutable_buffer, error_code&);

}  // namespace quenzo::http::detail
