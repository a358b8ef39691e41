// An answer's whole body for tests that call handlers without a listener:
// what the listener would send, gathered on the calling thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "api/message.h"

namespace quenzo::api {

namespace collect_detail {

class StringSink final : public BodySink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool Write(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }
  std::stop_token StopToken() const override { return {}; }

 private:
  std::string& out_;
};

// A line body read to its end, as the listener's event loop reads it.
inline bool CollectLines(Response& w) {
  std::shared_ptr<LineBody> lines = std::exchange(w.lines, nullptr);
  const int fd = std::exchange(lines->fd, -1);
  std::string pending;
  bool ok = true;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    char buf[16 * 1024];
    const ssize_t n = ready < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines->line(std::string_view(pending).substr(start, nl - start), w.body);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    lines->line(pending, w.body);
  }
  ::close(fd);
  lines->end(LineBody::End::kEndOfInput, w.body);
  return ok;
}

}  // namespace collect_detail

// Runs the answer's producer (if any) to its end and puts what it wrote
// into body, or reads a line body to its end (waiting on its descriptor),
// or copies a shared body (body_owner) there. False when the producer
// reported its body incomplete.
inline bool CollectBody(Response& w) {
  if (w.body.empty() && w.body_owner) {
    w.body.assign(w.fixed_body);  // a shared body, as the listener sends it
  }
  if (w.lines) {
    return collect_detail::CollectLines(w);
  }
  if (!w.producer) {
    return true;
  }
  BodyProducer producer = std::move(w.producer);
  w.producer = nullptr;
  collect_detail::StringSink sink(w.body);
  return producer(sink);
}

}  // namespace quenzo::api
