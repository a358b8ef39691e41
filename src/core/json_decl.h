// What a header needs of the JSON codec: the Value type (declared, not
// defined), the parser's bounds and QUENZO_JSON_DECLARE. A records header
// includes this one, never core/json.h, so that its includers do not compile
// the codec's templates and the field tables of every record again.
//
// Headers declare, sources define:
//
//   // routing/records.h
//   #include "core/json_decl.h"
//   struct RouteItem { std::string id; int distance = 0; };
//   QUENZO_JSON_DECLARE(RouteItem);
//
//   // routing/records.cc (the module's own source)
//   #include "routing/records.h"
//   #include "core/json.h"
//   QUENZO_JSON_DEFINE(RouteItem, F("id", &RouteItem::id), F("distance", &RouteItem::distance, kOmitEmpty));
//
// QUENZO_JSON_DECLARE declares, in the record's namespace, the record's
// encoder and decoder; QUENZO_JSON_DEFINE takes the field list that
// QUENZO_JSON_FIELDS takes (see core/json.h) and defines them, once, in the
// source. Everything of core/json.h works on a declared record wherever its
// header is included (json::ToValue, FromValue, Decode, EncodeBody, lists,
// maps and optionals of it, members of other records): the codec calls the
// out-of-line encoder and decoder instead of compiling the fields again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace quenzo::core::json {

using Value = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in what Parse accepts.
inline constexpr std::size_t kMaxDepth = 1000;

// What one parse may build. A document beyond any bound is refused as soon
// as the parser reaches the bound, so the work spent on it is bounded too,
// whatever its size. Every value counts, containers and members' values
// included: {"a":[1,2]} holds four.
struct Limits {
  std::size_t max_members = 10'000;    // per object
  std::size_t max_values = 1'000'000;  // per document
  std::size_t max_depth = kMaxDepth;   // arrays and objects nested
  // Every string and key, in bytes once unescaped.
  std::size_t max_text_bytes = static_cast<std::size_t>(-1);
};
// The bounds of settings files, unless a file's reader raises them, and of
// what Parse and Decode read.
inline constexpr Limits kDefaultLimits{};
// The bounds of request bodies (DecodeBody, ParseBody): every text a client
// sends within the shared limit of stored texts (256 bytes, the bound of
// core::CheckTextLength). A route whose texts may be longer (certificates,
// routing rule text) passes bounds of its own.
inline constexpr Limits kBodyLimits{.max_text_bytes = 256};

// What decoding does with a text that holds a control character (see core/json.h).
enum class ControlTexts : std::uint8_t {
  // An error naming the member: request bodies, and every decode that names
  // no other rule.
  kRefuse,
  // A settings file: the outermost list entry (or map entry) that holds the
  // text is left out and the reason reported; a member outside every list
  // keeps the value it had. The rest of the file is taken.
  kLeaveOut,
  // Taken as they are: only for a reader that keeps such records and
  // refuses them itself (the firewall shows a stored rule it does not apply).
  kKeep,
};

// Appends JSON text straight to a string (core/json.h).
class Writer;

namespace detail {
// Collects the key path while decoding, and the first error (core/json.h).
class Decoder;
}  // namespace detail

}  // namespace quenzo::core::json

// Declares the JSON encoder, writer and decoder of a record defined in a
// source with QUENZO_JSON_DEFINE; use it in the record's namespace right after
// the struct, followed by ';'. JsonDeclared only marks the record as declared
// (exactly this type: a record derived from a declared one is not declared by
// it).
#define QUENZO_JSON_DECLARE(Type)                                       \
  void JsonDeclared(::std::type_identity<Type>);                        \
  void JsonEncode(const Type& value, ::quenzo::core::json::Value& out); \
  void JsonWrite(const Type& value, ::quenzo::core::json::Writer& out); \
  void JsonDecode(::quenzo::core::json::detail::Decoder& decoder, const ::quenzo::core::json::Value& in, Type& out)
