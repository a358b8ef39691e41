// The JSON library's text parser, which the value type's parse members
// reach: compiled once in a source of its own (json_library_*.cc) and
// declared here so that the sources compiling the value type's members
// (json_value*.cc) and parsing text do not compile it again. Only core's
// sources include this header.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace quenzo::core::json::library {

using Json = nlohmann::ordered_json;
// What the value type's parse and accept members read from.
using SpanInput = nlohmann::detail::iterator_input_adapter<const char*>;
using VectorInput = nlohmann::detail::iterator_input_adapter<std::vector<char>::const_iterator>;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

}  // namespace quenzo::core::json::library

extern template class nlohmann::detail::lexer<quenzo::core::json::library::Json,
                                              quenzo::core::json::library::SpanInput>;
extern template class nlohmann::detail::lexer<quenzo::core::json::library::Json,
                                              quenzo::core::json::library::VectorInput>;
extern template class nlohmann::detail::parser<quenzo::core::json::library::Json,
                                               quenzo::core::json::library::SpanInput>;
extern template class nlohmann::detail::json_sax_dom_parser<quenzo::core::json::library::Json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<quenzo::core::json::library::Json>;
