// The JSON text of values (DumpSettings, DumpBody) and the one copy of the
// library's serializer, which core/json.h declares extern.
#include "core/json.h"

#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/json_internal.h"

template class nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace quenzo::core::json {

namespace internal {

std::string ShownPath(const std::string& path, std::string_view when_empty) {
  if (path.empty()) {
    return std::string(when_empty);
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      return Quote(path);
    }
  }
  return path;
}

// nlohmann never escapes these; in JSON text they occur only inside strings.
// Most texts have none: three memchr scans are much faster than one
// find_first_of pass.
void EscapeHtml(std::string& s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  if (std::memchr(data, '<', n) == nullptr && std::memchr(data, '>', n) == nullptr &&
      std::memchr(data, '&', n) == nullptr) {
    return;
  }
  std::string out;
  out.reserve(n + 64);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  s = std::move(out);
}

// nlohmann's what() is "[json.exception.parse_error.101] parse error at ...".
std::string_view StripExceptionId(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (std::size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return what;
}

}  // namespace internal

using internal::EscapeHtml;

std::string DumpSettings(const Value& v) {
  std::string s = v.dump(2, ' ', false, Value::error_handler_t::replace);
  EscapeHtml(s);
  return s;
}

std::string DumpBody(const Value& v) {
  std::string s = v.dump(-1, ' ', false, Value::error_handler_t::replace);
  EscapeHtml(s);
  s.push_back('\n');
  return s;
}

namespace detail {

Error ExceptionError(const std::exception& e) { return Invalid("json: %s", internal::StripExceptionId(e.what())); }

}  // namespace detail
}  // namespace quenzo::core::json
