# nlohmann-json's json.hpp defines its two user-defined literals ("..."_json
# and "..."_json_pointer) as inline functions that parse into nlohmann::json.
# GCC instantiates what the inline functions of a header use at the end of
# every translation unit that includes it, whether anything calls them or
# not, and a precompiled header keeps the list of those instantiations, not
# their result. So every compile of the tree instantiated the whole parser of
# nlohmann::json (its lexer, its parser, its DOM builder) for two literals the
# tree never uses: an empty source with the tests' precompiled header took
# 2.5 s of CPU, 1.5 s without them.
#
# The tree therefore includes a copy of the installed json.hpp, made here at
# configure time, in which the two literals are declared but not defined.
# Everything else is the installed header, byte for byte, and the other
# headers it includes are the installed ones. A source that uses either
# literal fails to link (an undefined reference to the literal operator); use
# ordered_json::parse.
# An installed header whose literals read differently is used as it is.
#
# Sets QUENZO_JSON_HEADER_DIR to the folder holding the copy, or leaves it
# empty when the installed header is used.
set(QUENZO_JSON_HEADER_DIR "")
find_file(_quenzo_json_hpp nlohmann/json.hpp NO_CACHE)
if(_quenzo_json_hpp)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_quenzo_json_hpp})
  file(READ ${_quenzo_json_hpp} _json)
  set(_json_literal "inline nlohmann::json operator \"\" _json(const char* s, std::size_t n)")
  set(_pointer_literal "inline nlohmann::json::json_pointer operator \"\" _json_pointer(const char* s, std::size_t n)")
  set(_json_body "\n{\n    return nlohmann::json::parse(s, s + n);\n}\n")
  set(_pointer_body "\n{\n    return nlohmann::json::json_pointer(std::string(s, n));\n}\n")
  string(FIND "${_json}" "${_json_literal}${_json_body}" _at_json)
  string(FIND "${_json}" "${_pointer_literal}${_pointer_body}" _at_pointer)
  if(_at_json GREATER -1 AND _at_pointer GREATER -1)
    string(REPLACE "${_json_literal}${_json_body}" "${_json_literal};\n" _json "${_json}")
    string(REPLACE "${_pointer_literal}${_pointer_body}" "${_pointer_literal};\n" _json "${_json}")
    set(QUENZO_JSON_HEADER_DIR ${PROJECT_BINARY_DIR}/json-header)
    # Written only when it changed, so a reconfigure does not rebuild the tree.
    set(_copy ${QUENZO_JSON_HEADER_DIR}/nlohmann/json.hpp)
    set(_old "")
    if(EXISTS ${_copy})
      file(READ ${_copy} _old)
    endif()
    if(NOT _old STREQUAL _json)
      file(WRITE ${_copy} "${_json}")
    endif()
    message(STATUS "nlohmann/json.hpp: a copy without the bodies of its literals (${QUENZO_JSON_HEADER_DIR})")
  else()
    message(STATUS "nlohmann/json.hpp: used as installed (its literals read differently)")
  endif()
endif()
