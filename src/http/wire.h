// The bytes of HTTP/1.1 that the listener writes itself, and the checks of a
// request's framing that the parser leaves to it. No sockets here.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "api/message.h"

namespace quenzo::http {

// Why a request's framing is ambiguous, or nullopt when it is sound. Refused:
// more than one Content-Length field (even with equal values), a value that
// is not plain digits ("+12", "1, 1", " 12 " inside), Transfer-Encoding
// together with Content-Length, and a Transfer-Encoding other than
// "chunked" alone. Such a request is answered with 400 and the connection
// closed: a proxy in front might have framed it otherwise.
std::optional<std::string> FramingProblem(const api::Headers& headers);

// The reason phrase of a status code ("OK", "Not Found"); "" for codes
// without one.
std::string_view ReasonPhrase(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::time_t t);

// How the body of an answer travels.
enum class Framing {
  kLength,      // "Content-Length" of the body (the body itself left out for HEAD)
  kChunked,     // "Transfer-Encoding: chunked" (an event stream on HTTP/1.1)
  kUntilClose,  // neither: the body ends when the connection does (HTTP/1.0 streams)
};

struct HeadOptions {
  int version = 11;  // the request's: 10 or 11
  Framing framing = Framing::kLength;
  std::size_t content_length = 0;  // kLength: the body's size, also for HEAD
  bool close = false;              // the connection closes after this answer
  bool keep_alive_1_0 = false;     // an HTTP/1.0 client asked to keep the connection
  std::string_view date;           // HttpDate of now
};

// The status line and header block of an answer, ending with the blank
// line. The answer's own framing and connection headers are replaced by the
// listener's; statuses without a body (1xx, 204, 304) get no length.
std::string ResponseHead(const api::Response& w, const HeadOptions& options);
// The same written into out (cleared first), whose memory is kept for the
// next answer.
void WriteResponseHead(std::string& out, const api::Response& w, const HeadOptions& options);

// One chunk of a chunked body: size in hex, CRLF, data, CRLF; appended.
void AppendChunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace quenzo::http
