#include "web/handler.h"

#include <algorithm>
#include <string>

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
    std::string content_type = "text/plain; charset=utf-8";
    for (const auto& [name, value] : a.headers) {
      if (name == "Content-Type") {
        content_type = value;
      } else {
        api::SetHeader(w, name, value);
      }
    }
    // The body is served from the embedded table without a copy. A sized
    // provider also keeps the listener from compressing the answer again:
    // it packs only plain bodies, and the gzip copy is packed already.
    const std::string_view body = a.body;
    w.set_content_provider(body.size(), content_type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset < body.size()) {
                               sink.write(body.data() + offset, std::min(length, body.size() - offset));
                             }
                             return true;
                           });
  };
}

}  // namespace quenzo::web
