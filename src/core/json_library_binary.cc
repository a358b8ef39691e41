// The JSON library's binary format writers and JSON pointers for the value
// type (declared in core/json_library.h). Nothing here uses them, but the
// value type's members (json_value.cc) call them.
#include "core/json_library.h"

template class nlohmann::detail::binary_writer<quenzo::core::json::library::Json, std::uint8_t>;
template class nlohmann::detail::binary_writer<quenzo::core::json::library::Json, char>;
template class nlohmann::json_pointer<std::string>;
