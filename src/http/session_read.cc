// The request loop of plain HTTP connections (http/session_read.h).
#include "http/session_read.h"

namespace quenzo::http::detail {

template asio::awaitable<bool> Session<PlainStream>::WaitForRequest(bool);
template asio::awaitable<void> Session<PlainStream>::Run();

}  // namespace quenzo::http::detail
