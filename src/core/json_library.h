// The parts of the JSON library that the value type's members reach (its
// text parser, the binary formats, JSON pointers, the serializer), each
// compiled once in a source of its own (json_library_*.cc) and declared
// here so that json_value.cc, which compiles the value type's members, does
// not compile them all again. Only core's sources include this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenzo::core::json::library {

using Json = nlohmann::ordered_json;
// What the value type's parse, accept and from_* members read from.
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
extern template class nlohmann::detail::binary_reader<
    quenzo::core::json::library::Json, quenzo::core::json::library::SpanInput, quenzo::core::json::library::DomParser>;
extern template class nlohmann::detail::binary_writer<quenzo::core::json::library::Json, std::uint8_t>;
extern template class nlohmann::detail::binary_writer<quenzo::core::json::library::Json, char>;
extern template class nlohmann::json_pointer<std::string>;
