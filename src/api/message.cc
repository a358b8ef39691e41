/*
 * Keeps header fields as pairs of views, decodes a request's target, query and cookies, and
 * signals when a request ends. Header text is either copied into a chain of blocks by Keep or
 * viewed where it lies, and Owns tells the two apart whenever fields are copied or made
 * independent. The Request constructor splits the target and feeds ParseQuery and PercentDecode.
 * RequestContext pairs each atomic flag with a stop source made on demand, both changed under one
 * mutex so that no stop is lost.
 */
#include "api/message.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "core/strings.h"

namespace quenzo::api {

// The header of a single allocation whose text bytes follow directly after it. size counts only
// those text bytes, and the first used of them are taken.
struct Headers::Block {
  Block* older;
  std::size_t size;
  std::size_t used;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

void Headers::FreeBlocks::operator()(Block* newest) const noexcept {
  while (newest != nullptr) {
    Block* older = newest->older;
    newest->~Block();
    ::operator delete(newest);
    newest = older;
  }
}

Headers::Headers(const Headers& other) { *this = other; }

Headers& Headers::operator=(const Headers& other) {
  // Without this, Clear would drop the very fields about to be copied.
  if (this == &other) {
    return *this;
  }
  Clear();
  fields_.reserve(other.fields_.size());
  for (const auto& [k, v] : other.fields_) {
    // Text in the other's blocks must be copied, as it dies with them; a view of anything else is
    // taken over unchanged.
    fields_.emplace_back(other.Owns(k) ? Keep(k) : k, other.Owns(v) ? Keep(v) : v);
  }
  borrowed_ = other.borrowed_;
  return *this;
}

std::string_view Headers::Keep(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  Block* b = blocks_.get();
  // Text is never split between blocks. After 300 bytes in a first block of 512, another 300 do
  // not fit the remaining 212, so a block of max(300, 512, 1024) = 1024 follows and the 212 stay
  // unused.
  if (b == nullptr || b->size - b->used < text.size()) {
    // A request's or an answer's fields fit the first block; a larger one
    // follows when they do not.
    const std::size_t size = std::max({text.size(), std::size_t{512}, b == nullptr ? 0 : 2 * b->size});
    void* memory = ::operator new(sizeof(Block) + size);
    // release passes the old chain to the new block, so the reset below finds a null pointer and
    // frees nothing.
    b = new (memory) Block{blocks_.release(), size, 0};
    blocks_.reset(b);
  }
  char* at = b->data() + b->used;
  std::memcpy(at, text.data(), text.size());
  b->used += text.size();
  return {at, text.size()};
}

bool Headers::Owns(std::string_view text) const {
  // std::less orders pointers into unrelated allocations, which the built-in comparison does not
  // promise.
  const std::less<const char*> before;
  for (Block* b = blocks_.get(); b != nullptr; b = b->older) {
    const char* begin = b->data();
    // Testing the first byte is enough, because Keep puts each text whole into one block.
    if (!before(text.data(), begin) && before(text.data(), begin + b->used)) {
      return true;
    }
  }
  return false;
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) {
    // A request or an answer carries a handful of fields: one allocation
    // for them rather than one per doubling.
    fields_.reserve(8);
  }
  // Keeping the value may start a new block, but existing ones never move, so k stays valid.
  const std::string_view k = Keep(name);
  fields_.emplace_back(k, Keep(value));
}

void Headers::AddBorrowed(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) {
    fields_.reserve(8);
  }
  fields_.emplace_back(name, value);
  borrowed_ = true;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Kept before the fields change: the texts may be views of this very
  // Headers.
  const std::string_view k = Keep(name);
  Replace(name, k, Keep(value));
}

// A Fixed is one view of a literal, as cheap to copy as a pointer pair.
// cppcheck-suppress passedByValue
void Headers::SetFixed(Fixed name, Fixed value) { Replace(name.view(), name.view(), value.view()); }

// Stores the two views as given, so the caller must have made them lasting. Replacing A with 9 in
// A:1, B:2, a:3 leaves A:9, B:2.
void Headers::Replace(std::string_view name, std::string_view kept_name, std::string_view kept_value) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    if (fields_.capacity() == 0) {
      fields_.reserve(8);
    }
    fields_.emplace_back(kept_name, kept_value);
    return;
  }
  *it = Field(kept_name, kept_value);
  // Later values of the name go; the first keeps its place.
  fields_.erase(
      std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return core::EqualFoldASCII(f.first, name); }),
      fields_.end());
}

void Headers::Remove(std::string_view name) {
  // Only the views go; bytes in the blocks are not reclaimed until Clear.
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

void Headers::Own() {
  if (!borrowed_) {
    return;
  }
  for (auto& [k, v] : fields_) {
    // Owns cannot tell fixed text from borrowed text, so once anything was borrowed, literals are
    // copied as well.
    if (!Owns(k)) {
      k = Keep(k);
    }
    if (!Owns(v)) {
      v = Keep(v);
    }
  }
  borrowed_ = false;
}

void Headers::Clear() {
  fields_.clear();
  borrowed_ = false;
  if (Block* b = blocks_.get()) {
    // The newest block is kept because it is the largest, each being at least twice the one
    // before. Its link is nulled so that it does not point to freed memory. Views handed out
    // earlier are invalid from here on.
    FreeBlocks()(std::exchange(b->older, nullptr));
    b->used = 0;
  }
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
    // Compared exactly, unlike header names: "Token" does not match "token".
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

std::stop_token RequestContext::Token(std::stop_source& source, const std::atomic<bool>& flag) const {
  std::lock_guard lock(signal_mu_);
  if (!source.stop_possible()) {
    source = std::stop_source();
    // A stop that came before anyone asked for a token left only the flag, so the new source must
    // start out stopped. Stop sets the flag under this same lock, so it either finds the source or
    // is seen here.
    if (flag.load(std::memory_order_acquire)) {
      source.request_stop();
    }
  }
  return source.get_token();
}

std::stop_token RequestContext::StopToken() const { return Token(stop_, stopped_); }

std::stop_token RequestContext::ClientGoneToken() const { return Token(gone_, client_gone_); }

void RequestContext::Stop(bool client_gone) {
  // Starting without a stop state avoids an allocation, and stop_possible stays false below if no
  // token was ever asked for.
  std::stop_source stop{std::nostopstate};
  std::stop_source gone{std::nostopstate};
  {
    std::lock_guard lock(signal_mu_);
    stopped_.store(true, std::memory_order_release);
    // Copies share the stop state, so stopping the copy reaches the tokens handed out.
    stop = stop_;
    if (client_gone) {
      client_gone_.store(true, std::memory_order_release);
      gone = gone_;
    }
  }
  // Outside the lock: a stop callback may ask for a token itself.
  if (gone.stop_possible()) {
    gone.request_stop();
  }
  if (stop.stop_possible()) {
    stop.request_stop();
  }
}

void RequestContext::ClientGone() { Stop(true); }

void RequestContext::Cancel() { Stop(false); }

void RequestContext::Reset(Clock::time_point deadline) {
  std::lock_guard lock(signal_mu_);
  deadline_ = deadline;
  // An empty source makes the next Token call build a new one. The flags have to be cleared too,
  // or that new source would start out stopped.
  stop_ = std::stop_source(std::nostopstate);
  gone_ = std::stop_source(std::nostopstate);
  stopped_.store(false, std::memory_order_relaxed);
  client_gone_.store(false, std::memory_order_relaxed);
  session_.reset();
}

std::optional<SessionInfo> GetSessionFromContext(const RequestContext& ctx) { return ctx.session(); }

namespace {}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie within the text: "%4" fails because 0 + 2 >= 2. For "%41" the result is
    // 4 * 16 + 1 = 65, the letter A.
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
    // A pair without "=" is a name with an empty value, so HasQuery finds it.
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Done before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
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
  // Shorter only when a "?" was found. Splitting comes before decoding, so "/a%3Fb" gives the path
  // "/a?b" and no query.
  if (raw_path.size() < t.size()) {
    query = ParseQuery(t.substr(raw_path.size() + 1));
  }
  auto decoded = PercentDecode(raw_path);
  // A path with a malformed escape is kept undecoded instead of being refused.
  path = decoded ? std::move(*decoded) : std::string(raw_path);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (auto v = CookieView(name)) {
    return std::string(*v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::CookieView(std::string_view name) const {
  // The vector is temporary, but its views point at the header text, so the returned view lasts as
  // long as that text does.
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
      // The size check keeps a lone quote from counting as both ends. In a=1; b="x"; b=2 the
      // cookie b yields x, without its quotes.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return std::nullopt;
}

LineBody::~LineBody() {
  // Whoever takes the descriptor must set fd to a negative value, or it is closed a second time
  // here.
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace quenzo::api
