/*
 * Looks for a session token in the Authorization header, then the cookie, then the query, and
 * returns a trimmed view or an owned copy.
 */
#include "api/gate.h"

#include <string_view>

#include "core/strings.h"

namespace quenzo::api {

std::string_view ExtractTokenView(const Request& r) {
  if (r.headers.Has("Authorization")) {
    std::string_view auth = r.headers.Get("Authorization");
    // Another scheme, such as Basic, falls through to the cookie.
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

std::string ExtractToken(const Request& r) { return std::string(ExtractTokenView(r)); }

}  // namespace quenzo::api
