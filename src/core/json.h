// The JSON codec of the whole system, on nlohmann::ordered_json.
//
// A record's fields are listed once, and that one list drives encoding and
// decoding. A record of a module is declared in its header and defined in
// the module's source (see core/json_decl.h), so the field tables are
// compiled once:
//
//   // header, after the struct, in its namespace
//   struct Service { std::string name; int port = 0; bool disabled = false; std::string comment; };
//   QUENZO_JSON_DECLARE(Service);
//   // source, in the same namespace
//   QUENZO_JSON_DEFINE(Service, F("name", &Service::name), F("port", &Service::port),
//                      F("disabled", &Service::disabled), F("comment", &Service::comment, kOmitEmpty));
//
// A record used by one source alone (a request body of one handler file, a
// test's record) lists its fields with QUENZO_JSON_FIELDS instead, right
// after the struct; the same list then compiles in every file that sees it.
//
// Flags: kOmitEmpty leaves the member out when it is empty ("" / 0 / false /
// empty list or map / nullopt / null Value; a Time and a record are never
// empty); kInline flattens a member record's fields into the parent object
// (for records that extend another; the member's fields must be listed in the
// same file, before the parent's); kMultiline lets a text member (or the
// texts of a list member) hold line breaks and tabs: a PEM text, a routing
// filter's program. Flags combine with '|'. Field names must be unique once
// inline records are flattened (checked at compile time).
//
// Member types: std::string, bool, integers, floating point, core::Time (RFC
// 3339 text), std::vector<T>, std::map<std::string, T>, std::optional<T>,
// records, Value (raw JSON, stored as is, null included) and any T with a
// Codec<T> specialisation (which takes precedence over the built-in forms).
//
// Encoding (ToValue then DumpBody or DumpSettings, or a Writer, which gives
// the same bytes without building the Value): declared member order; map
// keys in std::map order (ascending bytes); '<' '>' '&' as \u003c \u003e
// \u0026; whole-number doubles without a fraction (as integers in the int64
// range), others in shortest round-trip form; NaN and infinities as null;
// invalid UTF-8 replaced by U+FFFD.
//
// Decoding: one JSON value is read and trailing bytes are ignored; unknown
// keys are ignored, missing keys leave members as they are; a key matches a
// field by exact name, else without regard to ASCII case (the last such key
// in the object wins). Keys are found through a per-record index (a binary
// search over the field names), so decoding a record costs time in
// proportion to its input whatever keys it holds. null leaves a member unchanged, except that it resets
// an optional, clears a list or a map and is stored into a Value. A JSON value
// of the wrong type (1.0 into an integer included) or out of range is an
// ErrorKind::kInvalid error naming the key path and the expected type, e.g.
//   json: cannot decode string into "port" (integer)
//   json: cannot decode number 70000 into "services[2].port" (uint16)
// Decoding goes on with the other members and returns the first error; the
// mistyped member keeps its value. A list or map that is decoded is replaced
// as a whole. nlohmann exceptions never escape.
//
// No text decoded into a record (a string member, an entry of a list of
// texts, a map's key) may hold a control character (a byte below 0x20, or
// DEL), except the line feeds, carriage returns and tabs of a kMultiline
// member: a value that reaches a command, a configuration file or a payload
// line could otherwise cut it (a NUL) or add lines to it. Every request body
// and settings file is decoded into records, so no area has to remember the
// check. What happens to such a text is the decoding's ControlTexts rule:
// refused with an ErrorKind::kInvalid error naming the member
//   comment must not contain control characters
// (the default, and request bodies'), or, for a settings file, the record
// holding it left out and reported (DecodeStored).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_decl.h"
#include "core/time.h"

// The JSON library's value type and its serializer are compiled once, in
// core/json_value.cc, core/json_value_read.cc (the members the system uses)
// and core/json.cc, not in every file including this.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace quenzo::core::json {

struct Flags {
  unsigned bits = 0;
  friend constexpr Flags operator|(Flags a, Flags b) { return Flags{a.bits | b.bits}; }
  constexpr bool Has(Flags f) const { return (bits & f.bits) == f.bits; }
};
inline constexpr Flags kOmitEmpty{1U};
inline constexpr Flags kInline{2U};
inline constexpr Flags kMultiline{4U};

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  Flags flags;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view name, M R::*member, Flags flags = {}) {
  return Field<R, M>{name, member, flags};
}

// The customisation point. A specialisation has
//   static void Encode(const T&, Value&);
//   static core::Result<void> Decode(const Value&, T&);  // not called for null
//   static bool IsEmpty(const T&);                      // optional; else never empty
//   static void Write(const T&, Writer&);               // optional; else Encode, then Raw
// It must be declared before the first use of T with this codec. Decode errors
// are reported as `json: cannot decode <type> into "<path>": <message>`.
template <class T>
struct Codec;

// A Codec for an enum stored as text, from a table of names:
//   inline constexpr std::array<json::EnumName<Proto>, 2> kProtoNames{{{Proto::kTcp, "tcp"}, {Proto::kUdp, "udp"}}};
//   template <> struct quenzo::core::json::Codec<Proto> : json::EnumTextCodec<Proto, kProtoNames> {};
// A value missing from the table is written as its number; a number is read
// back as is. The value-initialised enum is the empty one.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// Appends JSON text straight to a string, with no Value built on the way:
// Write(writer, record) gives exactly the bytes that DumpBody or DumpSettings
// of ToValue(record) give (member order, escaping, number forms, U+FFFD for
// invalid UTF-8), in time and memory in proportion to the text. The calls
// below build any other object or list in the same forms; the caller keeps
// keys unique and calls them in a valid order. The string may be emptied
// between two values (to send what is written so far): the writer keeps its
// place in the document, not in the string.
class Writer {
 public:
  enum class Form : std::uint8_t {
    kCompact,   // API bodies (DumpBody without its newline)
    kSettings,  // settings files (DumpSettings)
  };
  explicit Writer(std::string& out, Form form = Form::kCompact) : out_(out), form_(form) {}

  // Floats held in Value members written as records' doubles are (whole
  // numbers as integers), as API answers write every number.
  void WholeFloatsAsIntegers(bool on) { whole_floats_ = on; }

  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  // Whole numbers in the int64 range as integers, others in shortest
  // round-trip form, NaN and infinities as null.
  void Double(double d);
  // The double nearest the float's shortest text, then as Double.
  void Float(float f);
  void String(std::string_view s);
  void BeginObject();
  // The key of the member whose value comes next.
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // A Value as DumpBody / DumpSettings write it.
  void Raw(const Value& v);

 private:
  void Next();
  void Open(char c);
  void Close(char c);
  void Quoted(std::string_view s);
  void FloatText(double d);

  std::string& out_;
  Form form_;
  bool whole_floats_ = false;
  bool after_key_ = false;
  // Per open object or list: whether it holds a member already. The first
  // 64 levels are bits of one word, so a usual document costs the writer no
  // memory of its own; deeper ones go to a list.
  class Levels {
   public:
    bool empty() const { return depth_ == 0; }
    std::size_t size() const { return depth_; }
    bool back() const { return depth_ <= kInWord ? ((word_ >> (depth_ - 1)) & 1U) != 0 : deeper_.back(); }
    void MarkBack() {
      if (depth_ <= kInWord) {
        word_ |= std::uint64_t{1} << (depth_ - 1);
      } else {
        deeper_.back() = true;
      }
    }
    void Push() {
      if (depth_ < kInWord) {
        word_ &= ~(std::uint64_t{1} << depth_);
      } else {
        deeper_.push_back(false);
      }
      ++depth_;
    }
    void Pop() {
      --depth_;
      if (depth_ >= kInWord) {
        deeper_.pop_back();
      }
    }

   private:
    static constexpr std::size_t kInWord = 64;
    std::uint64_t word_ = 0;
    std::size_t depth_ = 0;
    std::vector<bool> deeper_;
  };
  Levels open_;
};

// ---------------------------------------------------------------------------
// API

template <class T>
Value ToValue(const T& v);
template <class T>
Result<void> FromValue(const Value& v, T& out);
// FromValue under a ControlTexts rule; with kLeaveOut every entry left out
// is appended to left_out ("[3] (id \"r1\") is left out: [3].comment must not
// contain control characters").
template <class T>
Result<void> FromValue(const Value& v, T& out, ControlTexts texts, std::vector<Error>* left_out = nullptr);
// Appends v to w, as ToValue(v) dumped in w's form.
template <class T>
void Write(Writer& w, const T& v);

// Settings-file form: two-space indent, one member per line, {} and [] when
// empty, no newline after the last brace.
std::string DumpSettings(const Value& v);
// API body form: compact, then one "\n".
std::string DumpBody(const Value& v);

// DumpSettings(ToValue(v)) and DumpBody(ToValue(v)), written straight.
template <class T>
std::string EncodeSettings(const T& v) {
  std::string s;
  Writer w(s, Writer::Form::kSettings);
  Write(w, v);
  return s;
}
template <class T>
std::string EncodeBody(const T& v) {
  std::string s;
  Writer w(s);
  Write(w, v);
  s.push_back('\n');
  return s;
}

// Limits, kDefaultLimits and kBodyLimits (the parser's bounds): core/json_decl.h.

// What a parse built before it ended (also when it refused the document).
struct ParseWork {
  std::size_t values = 0;
  std::size_t members = 0;  // object members read, duplicate keys included
};
// The work of the last Parse or ParseDocument on the calling thread.
ParseWork LastParseWork();

// Reads one JSON value; bytes after it are ignored. Errors (ErrorKind::
// kInvalid) read "json: parse error at line 1, column 5: syntax error ...",
// "json: object with more than 10000 members", "json: more than 1000000
// values" or "json: nesting deeper than 1000 levels". Of two members with
// one key the later value is kept, at the place of the first.
Result<Value> Parse(std::string_view text, const Limits& limits = kDefaultLimits);

// Reads a whole document: one JSON value with nothing but white space after
// it. Settings files are read this way, so a file with bytes after its value
// counts as damaged instead of being cut at the next save.
Result<Value> ParseDocument(std::string_view text, const Limits& limits = kDefaultLimits);

// Decodes into an existing value: keys present overwrite, missing keys leave
// members as they are.
template <class T>
Result<void> DecodeInto(std::string_view text, T& out, const Limits& limits = kDefaultLimits) {
  Result<Value> v = Parse(text, limits);
  if (!v) {
    return Fail(std::move(v).error());
  }
  return FromValue(*v, out);
}

// Reads a request body: exactly one JSON value, white space around it
// allowed, and not null. A body with bytes after its value, or "null",
// which would otherwise decode as an empty record, is refused:
// "json: request body is null", or Parse's errors.
Result<Value> ParseBody(std::string_view text, const Limits& limits = kBodyLimits);

// Whether a refusal of Parse, ParseBody or the decoding names a member of
// the document (its type, a control character, its length), rather than
// the document's own form (a syntax error, null, a bound on its size).
bool NamesAMember(const Error& e);

// DecodeInto over a request body (ParseBody): what a client sent is taken
// whole or refused.
template <class T>
Result<void> DecodeBodyInto(std::string_view text, T& out, const Limits& limits = kBodyLimits) {
  Result<Value> v = ParseBody(text, limits);
  if (!v) {
    return Fail(std::move(v).error());
  }
  return FromValue(*v, out);
}

// DecodeBodyInto into a value-initialised T.
template <class T>
Result<T> DecodeBody(std::string_view text, const Limits& limits = kBodyLimits) {
  T out{};
  if (Result<void> r = DecodeBodyInto(text, out, limits); !r) {
    return Fail(std::move(r).error());
  }
  return out;
}

// Decodes into a value-initialised T.
template <class T>
Result<T> Decode(std::string_view text, const Limits& limits = kDefaultLimits) {
  T out{};
  if (Result<void> r = DecodeInto(text, out, limits); !r) {
    return Fail(std::move(r).error());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Implementation

namespace detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

// Fields listed in this file (QUENZO_JSON_FIELDS, or QUENZO_JSON_DEFINE in
// the record's own source).
template <class T>
concept IsRecord = requires {
  JsonFields(std::type_identity<T>{});
};

// Declared with QUENZO_JSON_DECLARE: encoded and decoded out of line, by the
// functions that QUENZO_JSON_DEFINE defines in the record's source. Every
// file takes this path for a declared record, its own source included, so
// the codec's templates mean the same thing in every file.
template <class T>
concept IsDeclared = requires(const T& c, T& m, Value& out, Writer& w, const Value& in, Decoder& d) {
  JsonDeclared(std::type_identity<T>{});
  JsonEncode(c, out);
  JsonWrite(c, w);
  JsonDecode(d, in, m);
};

template <class T>
concept HasCodec = requires(const T& c, T& m, Value& out, const Value& in) {
  Codec<T>::Encode(c, out);
  { Codec<T>::Decode(in, m) } -> std::same_as<Result<void>>;
};

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class T, class A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMapT : std::false_type {};
template <class T, class C, class A>
struct IsStringMapT<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsOptional = IsOptionalT<T>::value;
template <class T>
inline constexpr bool kIsVector = IsVectorT<T>::value;
template <class T>
inline constexpr bool kIsStringMap = IsStringMapT<T>::value;

// The integer types by the name used in range errors ("int32", "uint16").
template <class I>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

// Collects the key path while descending and the first error.
class Decoder {
 public:
  Decoder() = default;
  Decoder(ControlTexts texts, std::vector<Error>* left_out) : texts_(texts), left_out_(left_out) {}

  void PushKey(std::string_view key) { path_.push_back(Segment{key, 0, false}); }
  void PushIndex(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
  void Pop() { path_.pop_back(); }

  std::size_t ErrorCount() const { return errors_; }
  Result<void> Finish();

  // "cannot decode <json type> into <path> (<expected>)".
  void TypeError(const Value& v, std::string_view expected);
  void TimeError(const Value& v);
  void CodecError(const Value& v, const Error& cause);
  void Fail(Error e);
  // The path as text: services[2].port; empty at the top.
  std::string Path() const;

  // The texts of the member being decoded may hold line breaks and tabs
  // (kMultiline); returns what was allowed before.
  bool AllowLines(bool allowed) { return std::exchange(lines_allowed_, allowed); }
  // False, after the rule's answer, when the text (at the current path)
  // holds a control character the member may not hold.
  bool TextAllowed(std::string_view text);
  // Around each entry of a list or map: EndEntry is true when the entry
  // must be left out (kLeaveOut), and reports it when it is an outermost one.
  void BeginEntry() { ++entry_depth_; }
  bool EndEntry(const Value& entry);

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> path_;
  std::size_t errors_ = 0;
  std::optional<Error> first_;
  ControlTexts texts_ = ControlTexts::kRefuse;
  std::vector<Error>* left_out_ = nullptr;
  bool lines_allowed_ = false;
  std::size_t entry_depth_ = 0;
  // Why the outermost entry being decoded is left out, once known.
  std::optional<std::string> leave_out_;
};

// One decodable key of a record (inline records flattened).
using DecodeFn = void (*)(Decoder&, const Value&, void*);
struct FieldEntry {
  std::string_view name;
  DecodeFn decode = nullptr;
};

// Compares two names byte by byte with the ASCII capitals read as small
// letters: below, equal to or above zero.
constexpr int CompareFoldASCII(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto fold = [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    };
    const unsigned char x = fold(a[i]);
    const unsigned char y = fold(b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The entry for key: *hint first (the entry after the last match: records
// are mostly written in declared order), else a binary search of `order`
// (the table's positions sorted by folded name, then position): the entry of
// exactly that name, else the first declared one equal without regard to
// ASCII case; null when none.
const FieldEntry* FindField(std::span<const FieldEntry> table, std::span<const std::uint16_t> order,
                            std::string_view key, std::size_t& hint);

void EncodeDouble(double d, Value& out);
void EncodeFloat(float f, Value& out);
void DecodeDouble(Decoder& d, const Value& v, double& out);
void DecodeFloat(Decoder& d, const Value& v, float& out);
void DecodeTime(Decoder& d, const Value& v, Time& out);
void DecodeString(Decoder& d, const Value& v, std::string& out);
void DecodeBool(Decoder& d, const Value& v, bool& out);
void DecodeSigned(Decoder& d, const Value& v, std::int64_t min, std::int64_t max, std::string_view type,
                  std::int64_t& out);
void DecodeUnsigned(Decoder& d, const Value& v, std::uint64_t max, std::string_view type, std::uint64_t& out);
Error ExceptionError(const std::exception& e);

// These two are templates (V is always Value) only so that they cost nothing
// in a file that encodes no record: GCC instantiates the templates a plain
// inline function uses, the JSON library's object members here, at the end
// of every file that includes it, whether the function is called or not.
template <class V>
typename V::object_t& MakeObject(V& out, std::size_t reserve) {
  out = V::object();
  auto& obj = out.template get_ref<typename V::object_t&>();
  obj.reserve(reserve);
  return obj;
}

// Appends a member without looking the key up (callers guarantee uniqueness).
template <class Object>
auto& AppendMember(Object& obj, std::string_view key) {
  using Container = typename Object::Container;
  return static_cast<Container&>(obj)
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
      .second;
}

template <class T>
inline constexpr auto kFields = JsonFields(std::type_identity<T>{});
template <class T>
inline constexpr std::size_t kNumFields = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;
template <class T, std::size_t I>
using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, std::remove_cvref_t<decltype(kFields<T>)>>>;

template <class T>
void EncodeValue(const T& v, Value& out);
template <class T>
void DecodeValue(Decoder& d, const Value& v, T& out);
template <class T>
bool IsEmpty(const T& v);

template <class T>
constexpr std::size_t FlatCount();

template <class T, std::size_t I>
constexpr std::size_t FieldFlatCount() {
  using Fd = FieldAt<T, I>;
  static_assert(std::is_base_of_v<typename Fd::Record, T>,
                "QUENZO_JSON_FIELDS: a field's member pointer must belong to the record or a base of it");
  if constexpr (std::get<I>(kFields<T>).flags.Has(kInline)) {
    static_assert(IsRecord<typename Fd::Member>,
                  "kInline is for members that are records whose fields are listed in this file, before the parent's");
    return FlatCount<typename Fd::Member>();
  } else {
    return 1;
  }
}

template <class T>
constexpr std::size_t FlatCount() {
  return []<std::size_t... I>(std::index_sequence<I...>) { return (std::size_t{0} + ... + FieldFlatCount<T, I>()); }
  (std::make_index_sequence<kNumFields<T>>{});
}

template <class T, std::size_t I>
void DecodeFieldEntry(Decoder& d, const Value& v, void* rec) {
  constexpr auto f = std::get<I>(kFields<T>);
  const bool lines = d.AllowLines(f.flags.Has(kMultiline));
  DecodeValue(d, v, static_cast<T*>(rec)->*(f.member));
  d.AllowLines(lines);
}

template <class T>
constexpr auto BuildTable();
template <class T>
inline constexpr auto kTable = BuildTable<T>();

template <class T, std::size_t I, std::size_t J>
void DecodeInlineEntry(Decoder& d, const Value& v, void* rec) {
  constexpr auto f = std::get<I>(kFields<T>);
  using M = typename FieldAt<T, I>::Member;
  kTable<M>[J].decode(d, v, &(static_cast<T*>(rec)->*(f.member)));
}

template <class T, std::size_t I, std::size_t N>
constexpr void AppendEntries(std::array<FieldEntry, N>& out, std::size_t& n) {
  constexpr auto f = std::get<I>(kFields<T>);
  if constexpr (f.flags.Has(kInline)) {
    using M = typename FieldAt<T, I>::Member;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      ((out[n++] = FieldEntry{kTable<M>[J].name, &DecodeInlineEntry<T, I, J>}), ...);
    }
    (std::make_index_sequence<FlatCount<M>()>{});
  } else {
    out[n++] = FieldEntry{f.name, &DecodeFieldEntry<T, I>};
  }
}

template <class T>
constexpr auto BuildTable() {
  std::array<FieldEntry, FlatCount<T>()> out{};
  std::size_t n = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (AppendEntries<T, I>(out, n), ...); }
  (std::make_index_sequence<kNumFields<T>>{});
  return out;
}

// The positions of a record's table sorted by folded name, then position:
// the index FindField searches.
template <class T>
constexpr auto BuildFoldOrder() {
  constexpr const auto& table = kTable<T>;
  static_assert(table.size() <= 0xFFFF, "QUENZO_JSON_FIELDS: too many fields");
  std::array<std::uint16_t, table.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<std::uint16_t>(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    const int c = CompareFoldASCII(table[a].name, table[b].name);
    return c != 0 ? c < 0 : a < b;
  });
  return order;
}
template <class T>
inline constexpr auto kFoldOrder = BuildFoldOrder<T>();

template <class T>
constexpr bool UniqueNames() {
  const auto& t = kTable<T>;
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      if (t[i].name == t[j].name) {
        return false;
      }
    }
  }
  return true;
}

template <class T>
constexpr bool CheckRecord() {
  static_assert(UniqueNames<T>(), "QUENZO_JSON_FIELDS: two fields have the same name (inline records included)");
  return true;
}

template <class T, std::size_t I>
void EncodeField(const T& rec, Value::object_t& obj);

template <class T>
void EncodeFields(const T& rec, Value::object_t& obj) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (EncodeField<T, I>(rec, obj), ...); }
  (std::make_index_sequence<kNumFields<T>>{});
}

template <class T, std::size_t I>
void EncodeField(const T& rec, Value::object_t& obj) {
  constexpr auto f = std::get<I>(kFields<T>);
  const auto& m = rec.*(f.member);
  if constexpr (f.flags.Has(kInline)) {
    EncodeFields(m, obj);
  } else {
    if constexpr (f.flags.Has(kOmitEmpty)) {
      if (IsEmpty(m)) {
        return;
      }
    }
    EncodeValue(m, AppendMember(obj, f.name));
  }
}

template <class T>
void WriteValue(const T& v, Writer& w);

template <class T, std::size_t I>
void WriteField(const T& rec, Writer& w);

template <class T>
void WriteFields(const T& rec, Writer& w) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (WriteField<T, I>(rec, w), ...); }
  (std::make_index_sequence<kNumFields<T>>{});
}

template <class T, std::size_t I>
void WriteField(const T& rec, Writer& w) {
  constexpr auto f = std::get<I>(kFields<T>);
  const auto& m = rec.*(f.member);
  if constexpr (f.flags.Has(kInline)) {
    WriteFields(m, w);
  } else {
    if constexpr (f.flags.Has(kOmitEmpty)) {
      if (IsEmpty(m)) {
        return;
      }
    }
    w.Key(f.name);
    WriteValue(m, w);
  }
}

// A record from its listed fields: what QUENZO_JSON_DEFINE's writer runs.
template <class T>
void WriteRecord(const T& rec, Writer& w) {
  w.BeginObject();
  WriteFields(rec, w);
  w.EndObject();
}

template <class T>
void DecodeRecord(Decoder& d, const Value::object_t& obj, T& rec) {
  constexpr const auto& table = kTable<T>;
  constexpr const auto& order = kFoldOrder<T>;
  std::size_t hint = 0;
  for (const auto& [key, val] : obj) {
    const FieldEntry* e = FindField(std::span<const FieldEntry>(table.data(), table.size()),
                                    std::span<const std::uint16_t>(order.data(), order.size()), key, hint);
    if (e == nullptr) {
      continue;
    }
    d.PushKey(e->name);
    e->decode(d, val, &rec);
    d.Pop();
  }
}

// A record from its listed fields: what QUENZO_JSON_DEFINE's functions run.
template <class T>
void EncodeRecord(const T& rec, Value& out) {
  EncodeFields(rec, MakeObject(out, FlatCount<T>()));
}

template <class T>
void DecodeRecordValue(Decoder& d, const Value& v, T& rec) {
  if (!v.is_object()) {
    d.TypeError(v, "object");
    return;
  }
  DecodeRecord(d, v.get_ref<const Value::object_t&>(), rec);
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires {
                    { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
                  }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (kIsVector<T> || kIsStringMap<T>) {
    return v.empty();
  } else {
    return false;  // Time, records
  }
}

template <class T>
void EncodeValue(const T& v, Value& out) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Encode(v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<std::int64_t>(v);
    } else {
      out = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    EncodeFloat(v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    EncodeDouble(static_cast<double>(v), out);
  } else if constexpr (std::is_same_v<T, Time>) {
    out = v.FormatRFC3339();
  } else if constexpr (kIsOptional<T>) {
    if (v.has_value()) {
      EncodeValue(*v, out);
    } else {
      out = nullptr;
    }
  } else if constexpr (kIsVector<T>) {
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    arr.resize(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      EncodeValue<typename T::value_type>(e, arr[i++]);
    }
  } else if constexpr (kIsStringMap<T>) {
    auto& obj = MakeObject(out, v.size());
    for (const auto& [k, e] : v) {
      EncodeValue(e, AppendMember(obj, k));
    }
  } else if constexpr (IsDeclared<T>) {
    JsonEncode(v, out);
  } else if constexpr (IsRecord<T>) {
    EncodeRecord(v, out);
  } else {
    static_assert(kAlwaysFalse<T>, "json: unsupported member type (add a json::Codec<T> specialisation)");
  }
}

// EncodeValue's forms, written (each branch matches EncodeValue's).
template <class T>
void WriteValue(const T& v, Writer& w) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::Write(v, w); }) {
      Codec<T>::Write(v, w);
    } else {
      Value tmp;
      Codec<T>::Encode(v, tmp);
      w.Raw(tmp);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Raw(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else {
      w.Uint(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    std::array<char, Time::kRFC3339Max> text{};
    w.String(v.FormatRFC3339(text));
  } else if constexpr (kIsOptional<T>) {
    if (v.has_value()) {
      WriteValue(*v, w);
    } else {
      w.Null();
    }
  } else if constexpr (kIsVector<T>) {
    w.BeginArray();
    for (const auto& e : v) {
      WriteValue<typename T::value_type>(e, w);
    }
    w.EndArray();
  } else if constexpr (kIsStringMap<T>) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(e, w);
    }
    w.EndObject();
  } else if constexpr (IsDeclared<T>) {
    JsonWrite(v, w);
  } else if constexpr (IsRecord<T>) {
    WriteRecord(v, w);
  } else {
    static_assert(kAlwaysFalse<T>, "json: unsupported member type (add a json::Codec<T> specialisation)");
  }
}

template <class T>
void DecodeValue(Decoder& d, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if (v.is_null()) {
    if constexpr (HasCodec<T>) {
      // A codec's type keeps its value, like any other non-optional member.
    } else if constexpr (kIsOptional<T>) {
      out.reset();
    } else if constexpr (kIsVector<T> || kIsStringMap<T>) {
      out.clear();
    }
  } else if constexpr (HasCodec<T>) {
    if (Result<void> r = Codec<T>::Decode(v, out); !r) {
      d.CodecError(v, r.error());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    DecodeString(d, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    DecodeBool(d, v, out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = out;
      DecodeSigned(d, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), IntTypeName<T>(), x);
      out = static_cast<T>(x);
    } else {
      std::uint64_t x = out;
      DecodeUnsigned(d, v, std::numeric_limits<T>::max(), IntTypeName<T>(), x);
      out = static_cast<T>(x);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    DecodeFloat(d, v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = static_cast<double>(out);
    DecodeDouble(d, v, x);
    out = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, Time>) {
    DecodeTime(d, v, out);
  } else if constexpr (kIsOptional<T>) {
    const bool had = out.has_value();
    if (!had) {
      out.emplace();
    }
    const std::size_t before = d.ErrorCount();
    DecodeValue(d, v, *out);
    if (!had && d.ErrorCount() != before) {
      out.reset();
    }
  } else if constexpr (kIsVector<T>) {
    if (!v.is_array()) {
      d.TypeError(v, "array");
      return;
    }
    const auto& arr = v.get_ref<const Value::array_t&>();
    out.clear();
    out.resize(arr.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      d.PushIndex(i);
      d.BeginEntry();
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        DecodeValue(d, arr[i], b);
        out[kept] = b;
      } else {
        DecodeValue(d, arr[i], out[kept]);
      }
      // Each entry decodes into the first free place: one left out leaves
      // its place to the next, cleared.
      if (!d.EndEntry(arr[i])) {
        ++kept;
      } else if constexpr (!std::is_same_v<typename T::value_type, bool>) {
        out[kept] = typename T::value_type{};
      }
      d.Pop();
    }
    out.resize(kept);
  } else if constexpr (kIsStringMap<T>) {
    if (!v.is_object()) {
      d.TypeError(v, "object");
      return;
    }
    out.clear();
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      d.PushKey(k);
      d.BeginEntry();
      if (d.TextAllowed(k)) {
        auto it = out.try_emplace(k).first;
        DecodeValue(d, e, it->second);
        if (d.EndEntry(e)) {
          out.erase(it);
        }
      } else {
        (void)d.EndEntry(e);
      }
      d.Pop();
    }
  } else if constexpr (IsDeclared<T>) {
    JsonDecode(d, v, out);
  } else if constexpr (IsRecord<T>) {
    DecodeRecordValue(d, v, out);
  } else {
    static_assert(kAlwaysFalse<T>, "json: unsupported member type (add a json::Codec<T> specialisation)");
  }
}

}  // namespace detail

template <class E, const auto& kNames>
struct EnumTextCodec {
  static void Encode(const E& v, Value& out) {
    for (const auto& n : kNames) {
      if (n.value == v) {
        out = n.name;
        return;
      }
    }
    detail::EncodeValue(static_cast<std::underlying_type_t<E>>(v), out);
  }
  static void Write(const E& v, Writer& w) {
    for (const auto& n : kNames) {
      if (n.value == v) {
        w.String(n.name);
        return;
      }
    }
    detail::WriteValue(static_cast<std::underlying_type_t<E>>(v), w);
  }
  static Result<void> Decode(const Value& in, E& out) {
    if (in.is_string()) {
      const auto& s = in.get_ref<const std::string&>();
      for (const auto& n : kNames) {
        if (n.name == s) {
          out = n.value;
          return {};
        }
      }
      std::string want;
      for (const auto& n : kNames) {
        want += want.empty() ? "" : ", ";
        want += Quote(n.name);
      }
      return Fail(Invalid("unknown value %q (want one of %s)", s, want));
    }
    if (in.is_number_integer()) {
      std::underlying_type_t<E> x{};
      if (Result<void> r = FromValue(in, x); !r) {
        return r;
      }
      out = static_cast<E>(x);
      return {};
    }
    return Fail(Invalid("want a string"));
  }
  static bool IsEmpty(const E& v) { return v == E{}; }
};

template <class T>
Value ToValue(const T& v) {
  Value out;
  detail::EncodeValue(v, out);
  return out;
}

template <class T>
void Write(Writer& w, const T& v) {
  detail::WriteValue(v, w);
}

template <class T>
Result<void> FromValue(const Value& v, T& out) {
  return FromValue(v, out, ControlTexts::kRefuse);
}

template <class T>
Result<void> FromValue(const Value& v, T& out, ControlTexts texts, std::vector<Error>* left_out) {
  detail::Decoder d(texts, left_out);
  try {
    detail::DecodeValue(d, v, out);
  } catch (const nlohmann::detail::exception& e) {
    d.Fail(detail::ExceptionError(e));
  }
  return d.Finish();
}

}  // namespace quenzo::core::json

// Lists the JSON fields of a record that no header declares; use it in the
// record's namespace right after the struct, followed by ';'. Inside, F,
// kOmitEmpty, kInline and kMultiline need no qualification.
#define QUENZO_JSON_FIELDS(Type, ...)                                      \
  [[maybe_unused]] constexpr auto JsonFields(::std::type_identity<Type>) { \
    using ::quenzo::core::json::F;                                         \
    using ::quenzo::core::json::kInline;                                   \
    using ::quenzo::core::json::kMultiline;                                \
    using ::quenzo::core::json::kOmitEmpty;                                \
    return ::std::tuple{__VA_ARGS__};                                      \
  }                                                                        \
  static_assert(::quenzo::core::json::detail::CheckRecord<Type>())

// Defines the encoder and decoder that QUENZO_JSON_DECLARE declared, from the
// record's fields (listed as for QUENZO_JSON_FIELDS); use it once, in the
// record's namespace in the module's source, followed by ';'.
#define QUENZO_JSON_DEFINE(Type, ...)    \
  QUENZO_JSON_FIELDS(Type, __VA_ARGS__); \
  QUENZO_JSON_DEFINE_CODEC(Type)

// The encoder, writer and decoder alone, for a record whose JsonFields is written out
// (a table of fields that drives more than the codec); same place as above.
#define QUENZO_JSON_DEFINE_CODEC(Type)                                                                                \
  void JsonEncode(const Type& value, ::quenzo::core::json::Value& out) {                                              \
    ::quenzo::core::json::detail::EncodeRecord(value, out);                                                           \
  }                                                                                                                   \
  void JsonWrite(const Type& value, ::quenzo::core::json::Writer& out) {                                              \
    ::quenzo::core::json::detail::WriteRecord(value, out);                                                            \
  }                                                                                                                   \
  void JsonDecode(::quenzo::core::json::detail::Decoder& decoder, const ::quenzo::core::json::Value& in, Type& out) { \
    ::quenzo::core::json::detail::DecodeRecordValue(decoder, in, out);                                                \
  }                                                                                                                   \
  static_assert(::quenzo::core::json::detail::IsDeclared<Type>, "QUENZO_JSON_DEFINE: declare " #Type " first")
