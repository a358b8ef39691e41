// The content type of a web interface file, chosen by its extension.
#pragma once

#include <string_view>

namespace quenzo::web {

// "text/html; charset=utf-8" for ".html", "image/svg+xml" for ".svg", ...;
// "application/octet-stream" for an extension the interface does not use.
// The extension is compared without case.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace quenzo::web
