// The JSON library's binary format reader for the value type (declared in
// core/json_library.h). Nothing here reads binary formats, but the value
// type's members (json_value.cc) call it.
#include "core/json_library.h"

template class nlohmann::detail::binary_reader<
    quenzo::core::json::library::Json, quenzo::core::json::library::SpanInput, quenzo::core::json::library::DomParser>;
