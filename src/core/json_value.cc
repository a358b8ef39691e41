// What core/json.h declares extern: the one copy of the value type's
// members. The library's parser, binary formats and pointers, which those
// members call, are compiled in the json_library_*.cc sources.
#include "core/json.h"
#include "core/json_library.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
