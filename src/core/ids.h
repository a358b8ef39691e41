// Record identifiers: a prefix, a hyphen and the Unix time in nanoseconds (or
// milliseconds), strictly increasing within the process so that two records
// made in one clock tick never share an id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenzo::core {

// The current Unix time in nanoseconds, never equal to or below an earlier result.
std::int64_t UniqueUnixNanos();
// The current Unix time in milliseconds, never equal to or below an earlier result.
std::int64_t UniqueUnixMillis();

// "PREFIX-<nanoseconds>", e.g. UnixNanoID("route") == "route-1765700000123456789".
std::string UnixNanoID(std::string_view prefix);

}  // namespace quenzo::core
