// The JSON library's text parser for the value type (declared in
// core/json_library.h): the lexers of both inputs the value type reads and
// the builders of its own parse members.
#include "core/json_library.h"

template class nlohmann::detail::lexer<quenzo::core::json::library::Json, quenzo::core::json::library::SpanInput>;
template class nlohmann::detail::lexer<quenzo::core::json::library::Json, quenzo::core::json::library::VectorInput>;
template class nlohmann::detail::parser<quenzo::core::json::library::Json, quenzo::core::json::library::SpanInput>;
template class nlohmann::detail::json_sax_dom_parser<quenzo::core::json::library::Json>;
template class nlohmann::detail::json_sax_dom_callback_parser<quenzo::core::json::library::Json>;
