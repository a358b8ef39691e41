// The web interface's static files, answered from the embedded table. This is
// the transport-neutral core: it maps a method and a path to a status, the
// headers and a view of the body, and the listener's adapter (web/handler.h)
// hands the answer's kept header lines and body to its own answer type
// without a copy.
//
// Every answer, the 404 included, carries the three headers that keep the
// browser from caching a stale page or script: Cache-Control "no-cache,
// no-store, must-revalidate", Pragma "no-cache" and Expires "0".
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "web/static_files.h"

namespace quenzo::web {

struct StaticAnswer {
  int status = 200;
  std::span<const std::pair<std::string_view, std::string_view>> headers;
  // The same fields as header lines ("Name: value\r\n" each). Each answer
  // Lookup can give is made once, the first time one is asked for, and kept
  // for the program's life: headers and head stay valid.
  std::string_view head;
  // For HEAD the body GET would carry, so that its length is announced; the
  // listener sends no body for HEAD.
  std::string_view body;
};

// The file named by a site path ("/" is "/index.html"), or null. Only exact
// names of the table match: no folder walk, so "/../x" or "/static/app.js"
// name nothing.
const StaticFile* Find(std::string_view path);

// Whether an Accept-Encoding value allows gzip (a "gzip" or "*" token whose
// q-value is not 0).
bool AcceptsGzip(std::string_view accept_encoding);

// The answer to a request. path is the decoded request path; anything from
// the first "?" on is a query and ignored. GET and HEAD answer the file (the
// gzip copy when accept_gzip and the file has one); another method answers
// 405 for a file and 404 otherwise; an unknown path answers 404 with the
// plain text "404 page not found".
StaticAnswer Lookup(std::string_view method, std::string_view path, bool accept_gzip = false);

}  // namespace quenzo::web
