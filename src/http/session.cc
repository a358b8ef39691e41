// The start of a connection: its admission and the session coroutine that
// serves it (see http/session.h).
#include "http/session.h"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <new>

#include "logging/log_store.h"

// What the class itself holds for both kinds of connection (its members
// defined in the class); the other members are compiled in the session's
// sources.
template class quenzo::http::detail::Session<quenzo::http::detail::PlainStream>;
template class quenzo::http::detail::Session<quenzo::http::detail::TlsStream>;

namespace quenzo::http::detail {

// True when the peer has closed its side or the connection failed: the
// event that woke a read wait was no data.
bool PeerHungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1) {
    return false;
  }
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A request the parser refused for its form; not a client that left or
// stopped sending.
bool Malformed(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

void Parser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                             error_code&) {
  // The parser goes on to the fields in this same pass when their end is
  // in the buffer already; otherwise it takes them as more arrives.
  const auto data = buffer_.data();
  const std::string_view have(static_cast<const char*>(data.data()), data.size());
  const std::less_equal<const char*> not_after;
  in_place_ =
      not_after(have.data(), method.data()) && not_after(method.data(), have.data() + have.size()) &&
      have.substr(static_cast<std::size_t>(method.data() - have.data())).find("\r\n\r\n") != std::string_view::npos;
  method_ = std::string_view(method.data(), method.size());
  target_ = std::string_view(target.data(), target.size());
  if (!in_place_) {
    line_copy_.assign(method_).append(target_);
    method_ = std::string_view(line_copy_).substr(0, method.size());
    target_ = std::string_view(line_copy_).substr(method.size());
  }
  version_ = version;
}

void Parser::on_response_impl(int, beast::string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void Parser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code& ec) {
  if (++fields_ > max_fields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  const std::string_view n(name.data(), name.size());
  const std::string_view v(value.data(), value.size());
  if (in_place_) {
    headers_.AddBorrowed(n, v);
  } else {
    headers_.Add(n, v);
  }
}

void Parser::on_header_impl(error_code&) {}

void Parser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) {
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
  }
}

std::size_t Parser::on_body_impl(beast::string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void Parser::on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) {}

std::size_t Parser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void Parser::on_finish_impl(error_code&) {}

namespace {

// "192.0.2.1" and "2001:db8::1"; an IPv4 client of a dual-stack socket
// without its "::ffff:" form.
std::string PeerAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

template <class Stream>
void Launch(const std::shared_ptr<ListenerState>& listener, Stream stream,
            const std::shared_ptr<TrackedConnection>& tracked, int peer_port) {
  auto session = std::make_shared<Session<Stream>>(listener, std::move(stream), tracked, peer_port);
  std::weak_ptr<SessionBase> weak = session;
  tracked->close = [weak] {
    if (auto s = weak.lock()) {
      asio::post(s->Executor(), [s] { s->Abort(); });
    }
  };
  listener->Add(tracked->id, weak);
  auto executor = session->Executor();
  asio::co_spawn(executor, session->Run(), [session](const std::exception_ptr& e) {
    if (!e) {
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      logging::Printf("[HTTP] Connection from %s ended: out of memory", session->Executor() ? "a client" : "");
    } catch (const std::exception& ex) {
      logging::Printf("[HTTP] Connection ended: %s", ex.what());
    } catch (...) {
      logging::Printf("[HTTP] Connection ended by an unknown error");
    }
  });
}

}  // namespace

void StartSession(const std::shared_ptr<ListenerState>& listener, tcp::socket socket) {
  auto& rt = listener->rt;
  error_code ec;
  if (listener->draining.load()) {
    socket.close(ec);  // accepted just before the listener stopped
    return;
  }
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return;  // gone already
  }
  auto tracked = std::make_shared<TrackedConnection>();
  tracked->id = rt.next_id.fetch_add(1, std::memory_order_relaxed);
  tracked->peer = PeerAddress(peer);
  tracked->opened = std::chrono::steady_clock::now();
  if (!rt.table.Admit(tracked)) {
    socket.close(ec);
    return;
  }
  rt.ConnectionOpened();
  if (listener->tls) {
    Launch(listener, asio::ssl::stream<tcp::socket>(std::move(socket), *listener->tls), tracked, peer.port());
  } else {
    Launch(listener, std::move(socket), tracked, peer.port());
  }
}

}  // namespace quenzo::http::detail
