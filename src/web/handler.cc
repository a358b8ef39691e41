#include "web/handler.h"

#include <httplib.h>

#include "api/answer.h"
#include "api/context.h"
#include "web/lookup.h"

namespace quenzo::web {

api::Handler Handler() {
  return [](api::Request& r, httplib::Response& w) {
    const bool gzip = AcceptsGzip(r.http().get_header_value("Accept-Encoding"));
    StaticAnswer a = Lookup(r.Method(), r.Path(), gzip);
    w.status = a.status;
    for (const auto& [name, value] : a.headers) {
      api::SetHeader(w, name, value);
    }
    w.body.assign(a.body);
  };
}

}  // namespace quenzo::web
