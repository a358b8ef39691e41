// The reference side of the codec benchmarks: nlohmann::json, the sorted-map
// kind no code of the daemon uses, parsed in plain_json.cc. Its parser is
// compiled there once instead of beside the codec's templates.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace codec_bench {

nlohmann::json ParsePlainJson(const std::string& text);

}  // namespace codec_bench
