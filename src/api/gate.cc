#include "api/gate.h"

#include <string_view>

#include "core/strings.h"

namespace quenzo::api {

std::string_view extractTokenView(const Request& r) {
  if (r.headers.Has("Authorization")) {
    std::string_view auth = r.headers.Get("Authorization");
    if (core::HasPrefixFoldASCII(auth, "bearer ")) {
      return core::TrimSpace(auth.substr(7));
    }
  }
  if (auto cookie = r.CookieView(kSessionCookie)) {
    return core::TrimSpace(*cookie);
  }
  if (r.HasQuery("token")) {
    return core::TrimSpace(r.query.Get("token"));
  }
  return {};
}

std::string extractToken(const Request& r) { return std::string(extractTokenView(r)); }

}  // namespace quenzo::api
