// The stream operations of plain HTTP connections (http/session_io.h).
#include "http/session_io.h"

namespace quenzo::http::detail {

template asio::awaitable<std::size_t> Session<PlainStream>::ReadSome(asio::mutable_buffer, error_code&);
template asio::awaitable<std::size_t> Session<PlainStream>::ReadHeader(Parser&, error_code&);
template asio::awaitable<std::size_t> Session<PlainStream>::ReadRest(Parser&, error_code&);

}  // namespace quenzo::http::detail
