// The pieces of the request gate that stand on their own: where a request's
// session token comes from.
#pragma once

#include <string>
#include <string_view>

#include "api/message.h"

namespace quenzo::api {

// The session cookie set at login and cleared at logout.
inline constexpr const char* kSessionCookie = "quenzo_session";

// The session token of a request, possibly empty. The first source present
// decides, even when its token is empty:
//   1. an "Authorization" header (its first value) of the form "Bearer <token>",
//      the scheme word in any case;
//   2. the cookie "quenzo_session" (the first of that name);
//   3. the query parameter "token" (its first value).
// Each is trimmed of white space.
std::string ExtractToken(const Request& r);
// The same as a view into the request (its headers or query), for a check
// that keeps no copy.
std::string_view ExtractTokenView(const Request& r);

}  // namespace quenzo::api
