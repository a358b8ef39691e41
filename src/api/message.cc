#include "api/message.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/strings.h"

namespace quenzo::api {

void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) {
    // A request or an answer carries a handful of fields: one allocation
    // for them rather than one per doubling.
    fields_.reserve(8);
  }
  fields_.emplace_back(name, value);
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->first.assign(name);
  it->second.assign(value);
  // Later values of the name go; the first keeps its place.
  fields_.erase(
      std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return core::EqualFoldASCII(f.first, name); }),
      fields_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, name)) {
      return v;
    }
  }
  return {};
}

std::size_t Headers::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(),
                                                [&](const Field& f) { return core::EqualFoldASCII(f.first, name); }));
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, name)) {
      out.emplace_back(v);
    }
  }
  return out;
}

std::string_view Values::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

bool Values::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == name; });
}

void Values::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : items_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::move(value));
}

void RequestContext::ClientGone() {
  gone_.request_stop();
  stop_.request_stop();
}

void RequestContext::Cancel() { stop_.request_stop(); }

std::optional<SessionInfo> getSessionFromContext(const RequestContext& ctx) { return ctx.session(); }

namespace {}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || core::HexDigitValue(s[i + 1]) < 0 || core::HexDigitValue(s[i + 2]) < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2])));
    i += 2;
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto k = PercentDecode(key);
    auto v = PercentDecode(value);
    if (k && v) {
      out.Add(std::move(*k), std::move(*v));
    }
  }
  return out;
}

Request::Request(std::string method_, std::string target_, Headers headers_, std::string body_,
                 std::shared_ptr<RequestContext> ctx_)
    : method(std::move(method_)),
      target(std::move(target_)),
      headers(std::move(headers_)),
      body(std::move(body_)),
      ctx(ctx_ ? std::move(ctx_) : std::make_shared<RequestContext>()) {
  std::string_view t = target;
  std::string_view raw_path = t.substr(0, t.find('?'));
  if (raw_path.size() < t.size()) {
    query = ParseQuery(t.substr(raw_path.size() + 1));
  }
  auto decoded = PercentDecode(raw_path);
  path = decoded ? std::move(*decoded) : std::string(raw_path);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (auto v = CookieView(name)) {
    return std::string(*v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::CookieView(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = core::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || core::TrimSpace(part.substr(0, eq)) != name) {
        continue;
      }
      std::string_view v = core::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return std::nullopt;
}

namespace {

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

}  // namespace

LineBody::~LineBody() {
  if (fd >= 0) {
    ::close(fd);
  }
}

namespace {

// A line body read to its end on the calling thread.
bool CollectLines(Response& w) {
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

}  // namespace

bool CollectBody(Response& w) {
  if (w.body.empty() && w.body_owner) {
    w.body.assign(w.fixed_body);  // a shared body, as the listener sends it
  }
  if (w.lines) {
    return CollectLines(w);
  }
  if (!w.producer) {
    return true;
  }
  BodyProducer producer = std::move(w.producer);
  w.producer = nullptr;
  StringSink sink(w.body);
  return producer(sink);
}

}  // namespace quenzo::api
