// The request loop of HTTPS connections (http/session_read.h).
#include "http/session_read.h"

namespace quenzo::http::detail {

template asio::awaitable<bool> Session<TlsStream>::WaitForRequest(bool);
template asio::awaitable<void> Session<TlsStream>::Run();

}  // namespace quenzo::http::detail
