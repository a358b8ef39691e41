/*
 * Parses one complete JSON text; malformed input throws nlohmann::json::parse_error.
 */
#include "plain_json.h"

namespace codec_bench {

nlohmann::json ParsePlainJson(const std::string& text) { return nlohmann::json::parse(text); }

}  // namespace codec_bench
