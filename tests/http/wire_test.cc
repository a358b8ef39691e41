/*
 * Table-driven checks of the HTTP/1 helpers: which header sets FramingProblem refuses, the exact
 * text ResponseHead writes, and the output of AppendChunk and HttpDate. Rows carry a label that
 * goes into the failure message, and EXPECT lets the later rows run after one fails. Heads are
 * compared whole, so header order and line endings are fixed along with the values.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenzo::http {
namespace {

// Calls Add once per pair, in order and without merging, because the repeated-field rows depend on
// both entries reaching FramingProblem.
api::Headers Fields(std::vector<std::pair<std::string, std::string>> list) {
  api::Headers h;
  for (auto& [k, v] : list) {
    h.Add(k, v);
  }
  return h;
}

TEST(Wire, FramingProblems) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> fields;
    bool refused;
  };
  // The accepted rows give the body's length in one way at most. Two equal lengths are refused
  // like two different ones, whether as separate fields or as the list "12, 12", and so is a
  // length beside chunked.
  const std::vector<Case> cases = {
      {"no body", {{"Host", "x"}}, false},
      {"one length", {{"Content-Length", "12"}}, false},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, false},
      {"chunked in capitals", {{"transfer-encoding", "Chunked"}}, false},
      {"repeated length, same value", {{"Content-Length", "12"}, {"content-length", "12"}}, true},
      {"repeated length, other value", {{"Content-Length", "12"}, {"Content-Length", "13"}}, true},
      {"a list of lengths", {{"Content-Length", "12, 12"}}, true},
      {"signed length", {{"Content-Length", "+12"}}, true},
      {"negative length", {{"Content-Length", "-1"}}, true},
      {"empty length", {{"Content-Length", ""}}, true},
      {"both framings", {{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}, true},
      {"another coding", {{"Transfer-Encoding", "gzip"}}, true},
      {"a coding before chunked", {{"Transfer-Encoding", "gzip, chunked"}}, true},
      {"repeated chunked", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true},
  };
  for (const auto& c : cases) {
    // Compares only whether a problem was reported, so its wording can change without touching the
    // table.
    EXPECT_EQ(FramingProblem(Fields(c.fields)).has_value(), c.refused) << c.what;
  }
}

TEST(Wire, ResponseHeads) {
  api::Response json;
  json.status = 201;
  json.headers.Add("Content-Type", "application/json");
  json.headers.Add("Content-Length", "999");      // the listener's own
  json.headers.Add("Transfer-Encoding", "gzip");  // the listener's own
  // Written as it is, the CR LF would end this header line and start a Set-Cookie line; the wanted
  // heads hold no part of the field.
  json.headers.Add("X-Bad", "a\r\nSet-Cookie: x=1");
  // Three bytes, matching the content_length of 3 in its rows. The head takes the number from the
  // options: `kept` has an empty body and still wants a length of 2.
  json.body = "{}\n";

  api::Response empty;
  empty.status = 204;

  // An answer's own fields, then its kept lines as they are.
  api::Response kept;
  kept.headers.SetFixed("Access-Control-Allow-Origin", "*");
  kept.fixed_head = "Cache-Control: no-cache\r\nContent-Type: text/css\r\n";

  api::Response stream;
  stream.headers.Add("Content-Type", "text/event-stream");
  // Gives way to HeadOptions: the rows with `close` want a single "Connection: close" and no
  // keep-alive.
  stream.headers.Add("Connection", "keep-alive");

  struct Case {
    std::string what;
    const api::Response* w;
    HeadOptions o;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"length, own framing headers replaced, a broken header dropped", &json,
       HeadOptions{.content_length = 3, .date = "D"},
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 3\r\nDate: D\r\n\r\n"},
      {"closing", &json, HeadOptions{.content_length = 3, .close = true},
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"no body, no length", &empty, HeadOptions{}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"kept lines after the fields", &kept, HeadOptions{.content_length = 2, .date = "D"},
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nContent-Type: text/css\r\n"
       "Content-Length: 2\r\nDate: D\r\n\r\n"},
      {"chunked stream", &stream, HeadOptions{.framing = Framing::kChunked},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"a stream closing anyway", &stream, HeadOptions{.framing = Framing::kChunked, .close = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 stream until close", &stream,
       HeadOptions{.version = 10, .framing = Framing::kUntilClose, .close = true},
       "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept alive", &empty, HeadOptions{.version = 10, .keep_alive_1_0 = true},
       "HTTP/1.0 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResponseHead(*c.w, c.o), c.want) << c.what;
  }
}

TEST(Wire, ChunksAndDates) {
  std::string out;
  AppendChunk(out, "data: {}\n\n");
  AppendChunk(out, std::string(300, 'a'));
  // The first chunk takes 15 bytes: "a" (10 in hex), CR LF, 10 bytes of data, CR LF. The second
  // one's size line therefore starts at offset 15, and 300 is 12c in hex.
  EXPECT_EQ(out.substr(0, 17), "a\r\ndata: {}\n\n\r\n12");
  EXPECT_EQ(out.substr(15, 5), "12c\r\n");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // An afternoon hour and a one-digit day, which show the 24-hour clock and the zero padding.
  EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
}

}  // namespace
}  // namespace quenzo::http
