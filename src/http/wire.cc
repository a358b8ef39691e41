/*
 * Turns the framing rules of HTTP/1.x into text and checks: it judges the framing headers of a
 * request and builds the bytes sent around an answer's body. The session loop calls FramingProblem
 * once a header has been read and refuses the request with 400 on any result. For an answer it
 * then has WriteResponseHead lay out the status line and headers, with HeadOptions deciding
 * framing and connection reuse. Chunked bodies follow through AppendChunk. Nothing here keeps
 * state between calls.
 */
#include "http/wire.h"

#include <array>
#include <charconv>

#include "core/strings.h"

namespace quenzo::http {

// Returns the reason to refuse, or nullopt when the body's length can be told in just one way. A
// request with neither header passes.
std::optional<std::string> FramingProblem(const api::Headers& headers) {
  const std::size_t lengths = headers.Count("Content-Length");
  if (lengths > 1) {
    return "repeated Content-Length";
  }
  if (lengths == 1) {
    std::string_view v = headers.Get("Content-Length");
    // Digits only: "+5", "5, 5" and an empty value are all refused.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
      return "malformed Content-Length";
    }
  }
  if (headers.Has("Transfer-Encoding")) {
    if (lengths > 0) {
      return "both Transfer-Encoding and Content-Length";
    }
    // Just one coding is taken, in any letter case and with spaces around it: " Chunked " passes,
    // "gzip, chunked" does not.
    if (headers.Count("Transfer-Encoding") != 1 ||
        !core::EqualFoldASCII(core::TrimSpace(headers.Get("Transfer-Encoding")), "chunked")) {
      return "unsupported Transfer-Encoding";
    }
  }
  return std::nullopt;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, well within the buffer.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

namespace {

// Headers the writer sets itself from HeadOptions; a handler's own copy would contradict or repeat
// them.
bool ListenerOwned(std::string_view name) {
  return core::EqualFoldASCII(name, "Content-Length") || core::EqualFoldASCII(name, "Transfer-Encoding") ||
         core::EqualFoldASCII(name, "Connection") || core::EqualFoldASCII(name, "Date");
}

void AppendNumber(std::string& out, std::size_t n, int base = 10) {
  // A 64-bit number takes at most 20 decimal digits, so the conversion cannot run out of room and
  // ec needs no look.
  std::array<char, 24> buf{};
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n, base);
  out.append(buf.data(), p);
}

}  // namespace

std::string ResponseHead(const api::Response& w, const HeadOptions& o) {
  std::string out;
  WriteResponseHead(out, w, o);
  return out;
}

void WriteResponseHead(std::string& out, const api::Response& w, const HeadOptions& o) {
  // Clearing keeps the capacity, so a session that passes the same string for each answer seldom
  // allocates.
  out.clear();
  out.reserve(256);
  out.append(o.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(out, static_cast<std::size_t>(w.status));
  out.push_back(' ');
  out.append(ReasonPhrase(w.status));
  out.append("\r\n");
  std::string_view connection;
  for (const auto& [k, v] : w.headers) {
    if (core::EqualFoldASCII(k, "Connection")) {
      connection = v;
    }
    if (ListenerOwned(k)) {
      continue;
    }
    // A header value never breaks the header block.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    out.append(k).append(": ").append(v).append("\r\n");
  }
  // Appended as it stands, past the checks above: it must be whole lines, each with its CRLF.
  out.append(w.fixed_head);
  // These statuses carry no body by definition, so no framing header is written whatever o.framing
  // says.
  const bool bodiless = (w.status >= 100 && w.status < 200) || w.status == 204 || w.status == 304;
  if (!bodiless) {
    switch (o.framing) {
      case Framing::kLength:
        out.append("Content-Length: ");
        AppendNumber(out, o.content_length);
        out.append("\r\n");
        break;
      case Framing::kChunked:
        out.append("Transfer-Encoding: chunked\r\n");
        break;
      case Framing::kUntilClose:
        break;
    }
  }
  if (!o.date.empty()) {
    out.append("Date: ").append(o.date).append("\r\n");
  }
  // Closing wins over what the handler asked for. HTTP/1.0 closes by default, so reuse must be
  // spelled out there.
  if (o.close) {
    out.append("Connection: close\r\n");
  } else if (o.version == 10 && o.keep_alive_1_0) {
    out.append("Connection: keep-alive\r\n");
  } else if (!connection.empty() && !core::EqualFoldASCII(connection, "close")) {
    out.append("Connection: ").append(connection).append("\r\n");
  }
  out.append("\r\n");
}

// The size goes out in hexadecimal: 26 bytes start with "1a". Empty data would give "0" and two
// line ends, which is the body's end mark, so RunLines tests for it first.
void AppendChunk(std::string& out, std::string_view data) {
  AppendNumber(out, data.size(), 16);
  out.append("\r\n").append(data).append("\r\n");
}

}  // namespace quenzo::http
