#include "web/lookup.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/strings.h"

namespace quenzo::web {
namespace {

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kNotAllowed = "405 method not allowed\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The blanks around the parts of a header value (RFC 9110 OWS).
constexpr std::string_view kBlanks = " \t";

void NoCache(StaticAnswer& a) {
  a.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  a.headers.emplace_back("Pragma", "no-cache");
  a.headers.emplace_back("Expires", "0");
}

StaticAnswer PlainText(int status, std::string_view body) {
  StaticAnswer a;
  a.status = status;
  NoCache(a);
  a.headers.emplace_back("Content-Type", kPlainText);
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.body = body;
  return a;
}

// The q-value of one Accept-Encoding element's parameters; 1 when absent.
double QValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = core::TrimSpace(params.substr(0, semi), kBlanks);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string v(core::TrimSpace(p.substr(2), kBlanks));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      if (end == v.c_str()) {
        return 0;
      }
      return q;
    }
  }
  return 1;
}

}  // namespace

const StaticFile* Find(std::string_view path) {
  if (path == "/") {
    path = "/index.html";
  }
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const StaticFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semi = element.find(';');
    std::string_view coding = core::TrimSpace(element.substr(0, semi), kBlanks);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    if ((core::EqualFoldASCII(coding, "gzip") || coding == "*") && QValue(params) > 0) {
      return true;
    }
  }
  return false;
}

StaticAnswer Lookup(std::string_view method, std::string_view path, bool accept_gzip) {
  if (auto q = path.find('?'); q != std::string_view::npos) {
    path = path.substr(0, q);
  }
  const StaticFile* file = Find(path);
  if (file == nullptr) {
    return PlainText(404, kNotFound);
  }
  if (method != "GET" && method != "HEAD") {
    StaticAnswer a = PlainText(405, kNotAllowed);
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  StaticAnswer a;
  NoCache(a);
  a.headers.emplace_back("Content-Type", file->content_type);
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (!file->gzip.empty()) {
    // Caches in between must keep the two forms apart.
    a.headers.emplace_back("Vary", "Accept-Encoding");
  }
  if (accept_gzip && !file->gzip.empty()) {
    a.headers.emplace_back("Content-Encoding", "gzip");
    a.body = file->gzip;
  } else {
    a.body = file->body;
  }
  return a;
}

}  // namespace quenzo::web
