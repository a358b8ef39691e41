/*
 * Picks a content type from the text after the last dot of a path's last segment, by a linear
 * search that ignores ASCII case, with a generic binary type as the fallback.
 */
#include "web/content_type.h"

#include <array>
#include <utility>

namespace quenzo::web {
namespace {

// Only a is lowered, so b must already be in lower case, as the table's extensions are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

// The size must equal the number of rows: a spare empty row would match a path that ends in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain; charset=utf-8"},
    {"woff2", "font/woff2"},
    {"webmanifest", "application/manifest+json"},
}};

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  const auto slash = path.rfind('/');
  // Cutting at the last slash keeps a folder's dot from counting: "/v1.2/readme" has no extension.
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    return "application/octet-stream";
  }
  const std::string_view ext = base.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(ext, e)) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace quenzo::web
