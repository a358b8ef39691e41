#include "api/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

// Apart from quenzo::api: the other tests of this binary name their own
// Headers there.
namespace quenzo::api_message_test {
namespace {

using api::Clock;
using api::Headers;
using api::RequestContext;
using api::SessionInfo;
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields Copy(const Headers& h) {
  Fields out;
  for (const auto& [k, v] : h) {
    out.emplace_back(k, v);
  }
  return out;
}

// Fields a client sends, long enough that the owned texts fill more than
// one block of a Headers.
Fields Sent() {
  Fields f = {{"Host", "router"}, {"Authorization", "Bearer " + std::string(64, 't')}};
  for (int i = 0; i < 12; ++i) {
    f.emplace_back("X-Field-" + std::to_string(i), std::string(100 + i, static_cast<char>('a' + i)));
  }
  return f;
}

// Each way a request's or an answer's fields are handed on must leave it
// with the texts it was given, after the buffer they were read from (here
// a string) has been overwritten and the Headers they were first put in
// are gone.
TEST(Headers, KeepTheirTextsWhereverTheyCameFrom) {
  struct Case {
    const char* what;
    std::function<Headers(std::string& buffer, const Fields& sent)> build;
  };
  // The fields as views into buffer, one after another.
  auto borrow = [](std::string& buffer, const Fields& sent) {
    buffer.clear();
    for (const auto& [k, v] : sent) {
      buffer += k + v;
    }
    Headers h;
    std::size_t at = 0;
    for (const auto& [k, v] : sent) {
      h.AddBorrowed(std::string_view(buffer).substr(at, k.size()),
                    std::string_view(buffer).substr(at + k.size(), v.size()));
      at += k.size() + v.size();
    }
    return h;
  };
  const std::vector<Case> cases = {
      {"owned, then moved",
       [](std::string&, const Fields& sent) {
         Headers h;
         for (const auto& [k, v] : sent) {
           h.Add(k, v);
         }
         Headers moved(std::move(h));
         return moved;
       }},
      {"owned, copied, the original gone",
       [](std::string&, const Fields& sent) {
         auto original = std::make_unique<Headers>();
         for (const auto& [k, v] : sent) {
           original->Add(k, v);
         }
         Headers copy = *original;
         original.reset();
         return copy;
       }},
      {"borrowed, then owned",
       [&](std::string& buffer, const Fields& sent) {
         Headers h = borrow(buffer, sent);
         h.Own();
         return h;
       }},
      {"borrowed, owned, copied by assignment",
       [&](std::string& buffer, const Fields& sent) {
         Headers h = borrow(buffer, sent);
         h.Own();
         Headers other;
         other.Add("Stale", "value");
         other = h;
         return other;
       }},
      {"set from its own values",
       [](std::string&, const Fields& sent) {
         Headers h;
         for (const auto& [k, v] : sent) {
           h.Add(k, v);
         }
         // Each value set again from a view of itself: the new text is
         // kept before the field it came from changes.
         for (const auto& [k, v] : sent) {
           h.Set(k, h.Get(k));
         }
         return h;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fields sent = Sent();
    std::string buffer;
    Headers h = c.build(buffer, sent);
    std::fill(buffer.begin(), buffer.end(), '#');  // the connection reads its next request
    EXPECT_EQ(Copy(h), sent);
  }
}

TEST(Headers, SetReplacesEveryValueAndClearKeepsNothing) {
  Headers h;
  h.Add("Vary", "a");
  h.SetFixed("Content-Type", "application/json");
  h.Add("vary", "b");
  h.Set("VARY", "c");
  EXPECT_EQ(Copy(h), (Fields{{"VARY", "c"}, {"Content-Type", "application/json"}}));
  h.SetFixed("content-type", "text/plain");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Count("Content-Type"), 1u);
  h.Clear();
  EXPECT_TRUE(h.empty());
  h.Add("After", "clear");
  EXPECT_EQ(Copy(h), (Fields{{"After", "clear"}}));
}

TEST(RequestContext, SignalsReachTokensTakenBeforeAndAfter) {
  RequestContext ctx;
  std::stop_token early = ctx.StopToken();
  bool called = false;
  std::stop_callback cb(early, [&] { called = true; });
  EXPECT_FALSE(ctx.Done());
  ctx.Cancel();
  EXPECT_TRUE(called);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.StopToken().stop_requested()) << "a token taken after the cancel";
  EXPECT_FALSE(ctx.ClientGoneToken().stop_requested()) << "a cancel is no departure";

  RequestContext gone;
  gone.ClientGone();
  EXPECT_TRUE(gone.StopToken().stop_requested());
  EXPECT_TRUE(gone.ClientGoneToken().stop_requested());
  EXPECT_TRUE(gone.WaitFor(std::chrono::hours(1)));
}

TEST(RequestContext, ResetStartsAfreshWithoutTouchingOldTokens) {
  RequestContext ctx;
  ctx.set_session(SessionInfo{"tok", "admin", "full", core::Time()});
  std::stop_token stopped = ctx.StopToken();
  ctx.ClientGone();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  ctx.Reset(deadline);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.session().has_value());
  EXPECT_EQ(ctx.Deadline(), deadline);
  std::stop_token fresh = ctx.StopToken();
  EXPECT_FALSE(fresh.stop_requested());
  EXPECT_FALSE(ctx.ClientGoneToken().stop_requested());
  EXPECT_TRUE(stopped.stop_requested()) << "the last request's token keeps its state";

  // A token of the request before the reset sees nothing of the next one.
  RequestContext reused;
  std::stop_token before = reused.StopToken();
  reused.Reset(Clock::time_point::max());
  reused.Cancel();
  EXPECT_FALSE(before.stop_requested());
  EXPECT_TRUE(reused.StopToken().stop_requested());
}

}  // namespace
}  // namespace quenzo::api_message_test
