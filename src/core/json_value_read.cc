// What core/json.h declares extern, part two: the value type's members that
// read a value (its type, members and elements, iteration, comparison, its
// text). See json_value.cc for what is listed and why core/json.h is not
// included.
#include <compare>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_library.h"

namespace {

using Json = nlohmann::ordered_json;
using nlohmann::detail::value_t;

}  // namespace

// The serializer behind dump is compiled once, in json.cc.
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;

// Each instantiation below must match a library member's signature, const included, or this source
// does not compile.
template void Json::assert_invariant(bool) const noexcept;
template Json::allocator_type Json::get_allocator();

template value_t Json::type() const noexcept;
// Null and binary values count as primitive; a discarded value is neither primitive nor
// structured.
template bool Json::is_primitive() const noexcept;
template bool Json::is_structured() const noexcept;
template bool Json::is_null() const noexcept;
template bool Json::is_boolean() const noexcept;
template bool Json::is_number() const noexcept;
// True for unsigned numbers too, so code telling the two apart asks is_number_unsigned first: a
// parsed 5 answers true to both, -5 only to this one.
template bool Json::is_number_integer() const noexcept;
template bool Json::is_number_unsigned() const noexcept;
template bool Json::is_number_float() const noexcept;
template bool Json::is_object() const noexcept;
template bool Json::is_array() const noexcept;
template bool Json::is_string() const noexcept;
template bool Json::is_binary() const noexcept;
template bool Json::is_discarded() const noexcept;
template const char* Json::type_name() const noexcept;

// The conversion to the type tag cannot be named in an explicit
// instantiation (the value type's conversion template matches it too);
// taking its address compiles the one copy other sources call. The pointer
// is declared extern so that it, and with it the copy, is kept.
namespace quenzo::core::json::internal {
// A const object at namespace scope has internal linkage unless declared extern first, and an
// unused internal one may be dropped.
extern value_t (Json::*const kTypeConversion)() const noexcept;
value_t (Json::*const kTypeConversion)() const noexcept = &Json::operator value_t;
}  // namespace quenzo::core::json::internal

// The pointer argument only selects the overload; its value is not read. The result points into
// the value's own storage, so it lives no longer than that, and is null when the value holds
// another type.
template Json::object_t* Json::get_impl_ptr(Json::object_t*) noexcept;
template const Json::object_t* Json::get_impl_ptr(const Json::object_t*) const noexcept;
template Json::array_t* Json::get_impl_ptr(Json::array_t*) noexcept;
template const Json::array_t* Json::get_impl_ptr(const Json::array_t*) const noexcept;
template Json::string_t* Json::get_impl_ptr(Json::string_t*) noexcept;
template const Json::string_t* Json::get_impl_ptr(const Json::string_t*) const noexcept;
template Json::boolean_t* Json::get_impl_ptr(Json::boolean_t*) noexcept;
template const Json::boolean_t* Json::get_impl_ptr(const Json::boolean_t*) const noexcept;
template Json::number_integer_t* Json::get_impl_ptr(Json::number_integer_t*) noexcept;
template const Json::number_integer_t* Json::get_impl_ptr(const Json::number_integer_t*) const noexcept;
template Json::number_unsigned_t* Json::get_impl_ptr(Json::number_unsigned_t*) noexcept;
template const Json::number_unsigned_t* Json::get_impl_ptr(const Json::number_unsigned_t*) const noexcept;
template Json::number_float_t* Json::get_impl_ptr(Json::number_float_t*) noexcept;
template const Json::number_float_t* Json::get_impl_ptr(const Json::number_float_t*) const noexcept;
template Json::binary_t* Json::get_impl_ptr(Json::binary_t*) noexcept;
template const Json::binary_t* Json::get_impl_ptr(const Json::binary_t*) const noexcept;
// Returns a copy and throws on another type, having no null to give back.
template Json::boolean_t Json::get_impl(Json::boolean_t*) const;
template Json::binary_t& Json::get_binary();
template const Json::binary_t& Json::get_binary() const;

// The checked access: a wrong type, an index past the end or a missing key throws.
template Json::reference Json::at(Json::size_type);
template Json::const_reference Json::at(Json::size_type) const;
template Json::reference Json::at(const Json::object_t::key_type&);
template Json::const_reference Json::at(const Json::object_t::key_type&) const;
// Unlike at, these do not throw for a missing index or key, and a const value cannot grow to hold
// one, so the caller must know it is there.
template Json::const_reference Json::operator[](Json::size_type) const;
template Json::const_reference Json::operator[](const Json::object_t::key_type&) const;
template Json::reference Json::front();
template Json::const_reference Json::front() const;
template Json::reference Json::back();
template Json::const_reference Json::back() const;
// On a value that is no object, find gives end(), count 0 and contains false, without throwing. An
// ordered_json object keeps its members in a vector, so a lookup scans them: finding the last of
// 50 takes 50 key comparisons.
template Json::iterator Json::find(const Json::object_t::key_type&);
template Json::const_iterator Json::find(const Json::object_t::key_type&) const;
template Json::size_type Json::count(const Json::object_t::key_type&) const;
template bool Json::contains(const Json::object_t::key_type&) const;

// A null value yields nothing, and a number, string or boolean yields itself once.
template Json::iterator Json::begin() noexcept;
template Json::const_iterator Json::begin() const noexcept;
template Json::const_iterator Json::cbegin() const noexcept;
template Json::iterator Json::end() noexcept;
template Json::const_iterator Json::end() const noexcept;
template Json::const_iterator Json::cend() const noexcept;
template Json::reverse_iterator Json::rbegin() noexcept;
template Json::const_reverse_iterator Json::rbegin() const noexcept;
template Json::reverse_iterator Json::rend() noexcept;
template Json::const_reverse_iterator Json::rend() const noexcept;
template Json::const_reverse_iterator Json::crbegin() const noexcept;
template Json::const_reverse_iterator Json::crend() const noexcept;
// The proxy refers to the value, which must outlive the loop; for an array the key is the index as
// text.
template nlohmann::detail::iteration_proxy<Json::iterator> Json::items() noexcept;
template nlohmann::detail::iteration_proxy<Json::const_iterator> Json::items() const noexcept;
template bool Json::empty() const noexcept;
// Counts elements, not characters: null is 0 and a string is 1 whatever its length.
template Json::size_type Json::size() const noexcept;
template Json::size_type Json::max_size() const noexcept;

template bool Json::compares_unordered(Json::const_reference, Json::const_reference, bool) noexcept;
template bool Json::compares_unordered(Json::const_reference, bool) const noexcept;
// Numbers compare by value across kinds, so 1 equals 1.0. Object members compare in stored order,
// so {"a":1,"b":2} differs from {"b":2,"a":1}.
template bool Json::operator==(Json::const_reference) const noexcept;
template bool Json::operator!=(Json::const_reference) const noexcept;
// The ordering is partial because a NaN is unordered against any number.
template std::partial_ordering Json::operator<=>(Json::const_reference) const noexcept;

// A negative indent gives one line; with the strict handler, invalid UTF-8 throws.
template Json::string_t Json::dump(int, char, bool, nlohmann::detail::error_handler_t) const;
