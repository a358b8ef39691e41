// What core/json.h declares extern: the one copy of the value type's
// members, part one, those that build, copy, free and change a value (the
// members that read one are in json_value_read.cc). Only the members the
// system's code calls, or could call once inlining is off (the sanitizer
// build), are listed; the JSON Patch, JSON Pointer and binary format members
// are not, so that machinery is never compiled.
//
// These sources include the JSON library without core/json.h: there every
// member is declared extern, and a member a listed one calls but that is not
// listed itself would then be compiled nowhere. Here it is compiled along.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_library.h"

namespace {

using Json = nlohmann::ordered_json;
using nlohmann::detail::value_t;

}  // namespace

// The storage union: its constructors and the destruction of whatever it
// holds.
template union Json::json_value;

template Json::basic_json(value_t);
template Json::basic_json(std::nullptr_t) noexcept;
template Json::basic_json(Json::initializer_list_t, bool, value_t);
template Json::basic_json(Json::size_type, const Json&);
template Json::basic_json(const Json&);
template Json::basic_json(Json&&) noexcept;
template Json& Json::operator=(Json) noexcept;
template Json::~basic_json() noexcept;

template Json Json::array(Json::initializer_list_t);
template Json Json::object(Json::initializer_list_t);
template Json Json::binary(const Json::binary_t::container_type&);
template Json Json::binary(const Json::binary_t::container_type&, Json::binary_t::subtype_type);
template Json Json::binary(Json::binary_t::container_type&&);
template Json Json::binary(Json::binary_t::container_type&&, Json::binary_t::subtype_type);

template void Json::set_parents();
template Json::iterator Json::set_parents(Json::iterator, Json::iterator::difference_type);
template Json::reference Json::set_parent(Json::reference, std::size_t);

template Json::reference Json::operator[](Json::size_type);
template Json::reference Json::operator[](Json::object_t::key_type);

template void Json::push_back(Json&&);
template void Json::push_back(const Json&);
template void Json::push_back(const Json::object_t::value_type&);
template void Json::push_back(Json::initializer_list_t);
template Json::reference Json::operator+=(Json&&);
template Json::reference Json::operator+=(const Json&);
template Json::reference Json::operator+=(const Json::object_t::value_type&);
template Json::reference Json::operator+=(Json::initializer_list_t);

template Json::iterator Json::insert(Json::const_iterator, const Json&);
template Json::iterator Json::insert(Json::const_iterator, Json&&);
template Json::iterator Json::insert(Json::const_iterator, Json::size_type, const Json&);
template Json::iterator Json::insert(Json::const_iterator, Json::const_iterator, Json::const_iterator);
template Json::iterator Json::insert(Json::const_iterator, Json::initializer_list_t);
template void Json::insert(Json::const_iterator, Json::const_iterator);
template void Json::update(Json::const_reference, bool);
template void Json::update(Json::const_iterator, Json::const_iterator, bool);

template Json::size_type Json::erase(const Json::object_t::key_type&);
template void Json::erase(Json::size_type);
template void Json::clear() noexcept;

template void Json::swap(Json::reference) noexcept;
template void Json::swap(Json::array_t&);
template void Json::swap(Json::object_t&);
template void Json::swap(Json::string_t&);
template void Json::swap(Json::binary_t&);
template void Json::swap(Json::binary_t::container_type&);
