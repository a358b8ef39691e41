#include "web/handler.h"

#include "api/answer.h"
#include "web/lookup.h"

namespace quenzo::web {

api::Handler Handler() {
  return [](api::Request& r, api::Response& w) {
    const bool gzip = AcceptsGzip(r.Header("Accept-Encoding"));
    StaticAnswer a = Lookup(r.method, r.path, gzip);
    w.status = a.status;
    // The answer's header lines, made once for all requests: none of its
    // fields is copied.
    w.fixed_head = a.head;
    // Served from the embedded table without a copy.
    w.body.clear();
    w.fixed_body = a.body;
  };
}

}  // namespace quenzo::web
