// The request reads of HTTPS connections (http/session_io.h): apart from
// the handshake (session_io_tls.cc), as each read composes its own
// operations over the TLS layer.
#include "http/session_io.h"

namespace quenzo::http::detail {

template asio::awaitable<std::size_t> Session<TlsStream>::ReadHeader(Parser&, error_code&);
template asio::awaitable<std::size_t> Session<TlsStream>::ReadRest(Parser&, error_code&);

}  // namespace quenzo::http::detail
