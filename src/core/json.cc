#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "core/strings.h"

// What core/json.h declares extern: the one copy of the value type's and the
// serializer's members.
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace quenzo::core::json {
namespace {

// nlohmann never escapes these; in JSON text they occur only inside strings.
// Most texts have none: three memchr scans are much faster than one
// find_first_of pass.
void EscapeHtml(std::string& s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  if (std::memchr(data, '<', n) == nullptr && std::memchr(data, '>', n) == nullptr &&
      std::memchr(data, '&', n) == nullptr) {
    return;
  }
  std::string out;
  out.reserve(n + 64);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  s = std::move(out);
}

std::string_view JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// "string", "number 1.5", ...
std::string Described(const Value& v) {
  std::string s(JsonTypeName(v));
  if (v.is_number()) {
    s += ' ';
    s += v.dump();
  }
  return s;
}

// nlohmann's what() is "[json.exception.parse_error.101] parse error at ...".
std::string_view StripExceptionId(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (std::size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return what;
}

}  // namespace

std::string DumpSettings(const Value& v) {
  std::string s = v.dump(2, ' ', false, Value::error_handler_t::replace);
  EscapeHtml(s);
  return s;
}

std::string DumpBody(const Value& v) {
  std::string s = v.dump(-1, ' ', false, Value::error_handler_t::replace);
  EscapeHtml(s);
  s.push_back('\n');
  return s;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// What a byte needs inside a JSON string: 0 nothing (copied as is), 1 an
// escape, 2 the start of a multi-byte UTF-8 sequence (or an invalid byte).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    t[c] = 1;
  }
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (std::size_t c = 0x80; c < 0x100; ++c) {
    t[c] = 2;
  }
  return t;
}();

// The length of the well-formed UTF-8 sequence at p (n bytes there, the
// first at least 0x80), or 0 when there is none: overlong forms, surrogates
// and code points above U+10FFFF are not well formed. This is exactly what
// the JSON library's decoder accepts.
std::size_t UTF8Length(const unsigned char* p, std::size_t n) {
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(1) ? 2 : 0;
  }
  if (c == 0xE0) {
    return cont(1, 0xA0) && cont(2) ? 3 : 0;
  }
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c == 0xED) {
    return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  }
  if (c == 0xF0) {
    return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  }
  if (c >= 0xF1 && c <= 0xF3) {
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  if (c == 0xF4) {
    return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The escape of an ASCII byte of class 1, as the JSON library writes it
// (control characters in lower-case hex) and then EscapeHtml.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4U], kHex[c & 0xFU]};
      out.append(esc, sizeof esc);
    }
  }
}

// Whether s goes into a JSON string as it is (printable ASCII, none of the
// escaped characters).
bool IsPlain(std::string_view s) {
  for (char c : s) {
    if (kByteClass[static_cast<unsigned char>(c)] != 0) {
      return false;
    }
  }
  return true;
}

// Appends pre, s in quotes and post in one step (s plain): the common case
// of keys and texts, which would otherwise take five appends.
void AppendQuotedPlain(std::string& out, std::string_view pre, std::string_view s, std::string_view post) {
  const std::size_t at = out.size();
  const std::size_t len = pre.size() + s.size() + 2 + post.size();
  out.resize_and_overwrite(at + len, [&](char* p, std::size_t) {
    char* q = std::copy(pre.begin(), pre.end(), p + at);
    *q++ = '"';
    q = std::copy(s.begin(), s.end(), q);
    *q++ = '"';
    std::copy(post.begin(), post.end(), q);
    return at + len;
  });
}

}  // namespace

void Writer::Next() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) {
    return;
  }
  if (open_.back()) {
    out_.push_back(',');
  } else {
    open_.back() = true;
  }
  if (form_ == Form::kSettings) {
    out_.push_back('\n');
    out_.append(open_.size() * 2, ' ');
  }
}

void Writer::Open(char c) {
  Next();
  out_.push_back(c);
  open_.push_back(false);
}

void Writer::Close(char c) {
  const bool had_members = open_.back();
  open_.pop_back();
  if (had_members && form_ == Form::kSettings) {
    out_.push_back('\n');
    out_.append(open_.size() * 2, ' ');
  }
  out_.push_back(c);
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view k) {
  if (form_ == Form::kCompact && !after_key_ && !open_.empty() && IsPlain(k)) {
    const bool comma = open_.back();
    open_.back() = true;
    AppendQuotedPlain(out_, comma ? "," : "", k, ":");
    after_key_ = true;
    return;
  }
  Next();
  Quoted(k);
  out_.push_back(':');
  if (form_ == Form::kSettings) {
    out_.push_back(' ');
  }
  after_key_ = true;
}

void Writer::Null() {
  Next();
  out_.append("null");
}

void Writer::Bool(bool b) {
  Next();
  out_.append(b ? "true" : "false");
}

void Writer::Int(std::int64_t i) {
  Next();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::Uint(std::uint64_t u) {
  Next();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
}

void Writer::Double(double d) {
  // EncodeDouble's rule: 2.0 is written "2".
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
    Int(static_cast<std::int64_t>(d));
    return;
  }
  Next();
  FloatText(d);
}

void Writer::Float(float f) {
  if (!std::isfinite(f)) {
    Next();
    FloatText(static_cast<double>(f));
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = static_cast<double>(f);
  std::from_chars(buf, res.ptr, d);
  Double(d);
}

void Writer::FloatText(double d) {
  // The JSON library's own float form, so that a number reads the same
  // whichever way it was written.
  if (!std::isfinite(d)) {
    out_.append("null");
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, end);
}

void Writer::String(std::string_view s) {
  if (after_key_ && IsPlain(s)) {
    after_key_ = false;
    AppendQuotedPlain(out_, {}, s, {});
    return;
  }
  Next();
  Quoted(s);
}

void Writer::Quoted(std::string_view s) {
  const std::size_t start = out_.size();
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t copied = 0;  // bytes of s already in out_
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t k = kByteClass[p[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 2) {
      const std::size_t len = UTF8Length(p + i, n - i);
      if (len == 0) {
        // Invalid UTF-8: rare enough to leave to the JSON library, whose
        // replacement of each bad sequence by U+FFFD is the reference.
        out_.resize(start);
        std::string text = Value(std::string(s)).dump(-1, ' ', false, Value::error_handler_t::replace);
        EscapeHtml(text);
        out_.append(text);
        return;
      }
      i += len;
      continue;
    }
    out_.append(s.data() + copied, i - copied);
    AppendEscape(out_, p[i]);
    ++i;
    copied = i;
  }
  out_.append(s.data() + copied, n - copied);
  out_.push_back('"');
}

void Writer::Raw(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      Null();
      return;
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      Int(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      Uint(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      if (whole_floats_) {
        Double(v.get<double>());
      } else {
        Next();
        FloatText(v.get<double>());
      }
      return;
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      BeginArray();
      for (const Value& e : v.get_ref<const Value::array_t&>()) {
        Raw(e);
      }
      EndArray();
      return;
    case Value::value_t::object:
      BeginObject();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        Key(k);
        Raw(e);
      }
      EndObject();
      return;
    default: {
      // Binary and discarded values, which the codec never makes: the JSON
      // library's own text at this depth.
      Next();
      std::string text;
      nlohmann::detail::serializer<Value> dump(nlohmann::detail::output_adapter<char>(text), ' ',
                                               Value::error_handler_t::replace);
      dump.dump(v, form_ == Form::kSettings, false, 2, static_cast<unsigned int>(open_.size() * 2));
      EscapeHtml(text);
      out_.append(text);
    }
  }
}

namespace {

// Objects up to this size find a repeated key by scanning their members;
// larger ones keep an ordered index of their keys.
constexpr std::size_t kScanMembers = 16;

// Builds the Value from the parser's events within Limits.
//
// nlohmann's own builder inserts each member with the object's operator[],
// which for an insertion-ordered object scans every key already there: a
// body of n distinct keys cost n*n/2 string comparisons. Here an object that
// grows past kScanMembers gets an index of its keys, ordered by comparison
// (not hashed, so no choice of keys makes lookups slow), and every value is
// counted, so a document beyond a bound stops the parse at the bound.
class LimitedBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  LimitedBuilder(Value& root, const Limits& limits) : root_(root), limits_(limits) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(number_integer_t v) { return Put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(Value(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return Put(Value(v)); }
  bool string(string_t& s) {
    if (s.size() > limits_.max_text_bytes) {
      return Refuse(core::Sprintf("json: a text of %d bytes, more than %d", s.size(), limits_.max_text_bytes));
    }
    return Put(Value(std::move(s)));
  }
  bool binary(binary_t& b) { return Put(Value::binary(std::move(b))); }

  bool start_object(std::size_t /*unknown for text*/) { return Open(Value::value_t::object); }
  bool start_array(std::size_t /*unknown for text*/) { return Open(Value::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& k) {
    ++work_.members;
    if (k.size() > limits_.max_text_bytes) {
      return Refuse(core::Sprintf("json: a key of %d bytes, more than %d", k.size(), limits_.max_text_bytes));
    }
    Frame& f = frames_.back();
    Members& members = *f.members;
    // A repeated key keeps its first place and takes the later value.
    if (std::optional<std::size_t> at = Find(f, k)) {
      element_ = &members[*at].second;
      return true;
    }
    if (members.size() >= limits_.max_members) {
      return Refuse(core::Sprintf("json: object with more than %d members", limits_.max_members));
    }
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)), std::forward_as_tuple());
    const std::size_t at = members.size() - 1;
    if (f.index) {
      f.index->insert(static_cast<std::uint32_t>(at));
    } else if (members.size() > kScanMembers) {
      f.index = std::make_unique<KeyIndex>(KeyLess{&members});
      for (std::size_t i = 0; i < members.size(); ++i) {
        f.index->insert(static_cast<std::uint32_t>(i));
      }
    }
    element_ = &members[at].second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    if (!error_) {
      error_ = Invalid("json: %s", StripExceptionId(ex.what()));
    }
    return false;
  }

  // Why the parse stopped; set whenever it returned false.
  std::optional<Error>& error() { return error_; }
  const ParseWork& work() const { return work_; }

 private:
  using Members = Value::object_t::Container;

  // Orders member positions by their keys; also compares a key with a
  // position, so that a key is found without being copied.
  struct KeyLess {
    using is_transparent = void;
    const Members* members;
    std::string_view At(std::uint32_t i) const { return (*members)[i].first; }
    bool operator()(std::uint32_t a, std::uint32_t b) const { return At(a) < At(b); }
    bool operator()(std::uint32_t a, std::string_view k) const { return At(a) < k; }
    bool operator()(std::string_view k, std::uint32_t b) const { return k < At(b); }
  };
  using KeyIndex = std::set<std::uint32_t, KeyLess>;

  struct Frame {
    Value* value;
    Members* members;  // objects only
    std::unique_ptr<KeyIndex> index;
  };

  static std::optional<std::size_t> Find(const Frame& f, std::string_view k) {
    if (f.index) {
      if (auto it = f.index->find(k); it != f.index->end()) {
        return *it;
      }
      return std::nullopt;
    }
    const Members& members = *f.members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == k) {
        return i;
      }
    }
    return std::nullopt;
  }

  bool Refuse(std::string message) {
    error_ = Error(std::move(message), ErrorKind::kInvalid);
    return false;
  }

  bool Count() {
    if (++work_.values > limits_.max_values) {
      return Refuse(core::Sprintf("json: more than %d values", limits_.max_values));
    }
    return true;
  }

  // Stores a value where the parser is: the root, the end of the open
  // array, or the member whose key came last.
  Value* Place(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = frames_.back().value;
    if (top->is_array()) {
      auto& arr = top->get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *element_ = std::move(v);
    return element_;
  }

  bool Put(Value&& v) {
    if (!Count()) {
      return false;
    }
    Place(std::move(v));
    return true;
  }

  bool Open(Value::value_t type) {
    if (!Count()) {
      return false;
    }
    if (frames_.size() >= limits_.max_depth) {
      return Refuse(core::Sprintf("json: nesting deeper than %d levels", limits_.max_depth));
    }
    // Pointers into the parent stay valid: nothing is added to a container
    // while one of its children is open.
    Value* v = Place(Value(type));
    Members* members =
        type == Value::value_t::object ? &static_cast<Members&>(v->get_ref<Value::object_t&>()) : nullptr;
    frames_.push_back(Frame{v, members, nullptr});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  Value& root_;
  const Limits& limits_;
  std::vector<Frame> frames_;
  Value* element_ = nullptr;
  ParseWork work_;
  std::optional<Error> error_;
};

thread_local ParseWork t_last_work;

Result<Value> ParseValue(std::string_view text, bool whole, const Limits& limits) {
  Value result;
  LimitedBuilder builder(result, limits);
  bool ok = false;
  try {
    // strict=false reads one value and leaves whatever follows it; strict=true
    // also refuses anything but white space after it.
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &builder, nlohmann::detail::input_format_t::json,
                          whole);
  } catch (const nlohmann::detail::exception& e) {
    builder.error() = Invalid("json: %s", StripExceptionId(e.what()));
  } catch (const std::bad_alloc&) {
    builder.error() = Invalid("json: out of memory");
  }
  t_last_work = builder.work();
  if (!ok) {
    if (builder.error()) {
      return Fail(std::move(*builder.error()));
    }
    return Fail(Invalid("json: invalid JSON"));
  }
  return result;
}

}  // namespace

ParseWork LastParseWork() { return t_last_work; }

Result<Value> Parse(std::string_view text, const Limits& limits) { return ParseValue(text, false, limits); }

Result<Value> ParseDocument(std::string_view text, const Limits& limits) { return ParseValue(text, true, limits); }

Result<Value> ParseBody(std::string_view text, const Limits& limits) {
  Result<Value> v = ParseValue(text, true, limits);
  if (v && v->is_null()) {
    return Fail(Invalid("json: request body is null"));
  }
  return v;
}

namespace detail {

Result<void> Decoder::Finish() {
  if (first_.has_value()) {
    return core::Fail(std::move(*first_));
  }
  return {};
}

void Decoder::Fail(Error e) {
  ++errors_;
  if (!first_.has_value()) {
    first_ = std::move(e);
  }
}

std::string Decoder::Path() const {
  std::string s;
  for (const Segment& seg : path_) {
    if (seg.is_index) {
      s += '[';
      s += std::to_string(seg.index);
      s += ']';
    } else {
      if (!s.empty()) {
        s += '.';
      }
      s += seg.key;
    }
  }
  return s;
}

void Decoder::TypeError(const Value& v, std::string_view expected) {
  ++errors_;
  if (first_.has_value()) {
    return;
  }
  if (path_.empty()) {
    first_ = Invalid("json: cannot decode %s into value (%s)", Described(v), expected);
  } else {
    first_ = Invalid("json: cannot decode %s into %q (%s)", Described(v), Path(), expected);
  }
}

void Decoder::TimeError(const Value& v) {
  ++errors_;
  if (first_.has_value()) {
    return;
  }
  first_ = Invalid("json: cannot decode string %q into %q (RFC 3339 time)", v.get_ref<const std::string&>(), Path());
}

void Decoder::CodecError(const Value& v, const Error& cause) {
  ++errors_;
  if (first_.has_value()) {
    return;
  }
  first_ = Invalid("json: cannot decode %s into %q: %w", Described(v), Path(), cause);
}

const FieldEntry* FindField(std::span<const FieldEntry> table, std::span<const std::uint16_t> order,
                            std::string_view key, std::size_t& hint) {
  if (hint < table.size() && table[hint].name == key) {
    return &table[hint++];
  }
  auto it = std::lower_bound(order.begin(), order.end(), key, [&](std::uint16_t i, std::string_view k) {
    return CompareFoldASCII(table[i].name, k) < 0;
  });
  // The run of names equal to key without regard to case, in declared order.
  const FieldEntry* folded = nullptr;
  for (; it != order.end() && CompareFoldASCII(table[*it].name, key) == 0; ++it) {
    if (table[*it].name == key) {
      hint = *it + 1U;
      return &table[*it];
    }
    if (folded == nullptr) {
      folded = &table[*it];
      hint = *it + 1U;
    }
  }
  return folded;
}

void EncodeDouble(double d, Value& out) {
  // Whole numbers in the int64 range as integers: 2.0 is written "2".
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
    out = static_cast<std::int64_t>(d);
  } else {
    out = d;
  }
}

void EncodeFloat(float f, Value& out) {
  // The double nearest to the float's shortest text, so that 0.1f is written
  // "0.1" and not "0.10000000149011612".
  if (!std::isfinite(f)) {
    out = static_cast<double>(f);
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = static_cast<double>(f);
  std::from_chars(buf, res.ptr, d);
  EncodeDouble(d, out);
}

void DecodeDouble(Decoder& d, const Value& v, double& out) {
  switch (v.type()) {
    case Value::value_t::number_float:
      out = v.get<double>();
      break;
    case Value::value_t::number_integer:
      out = static_cast<double>(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out = static_cast<double>(v.get<std::uint64_t>());
      break;
    default:
      d.TypeError(v, "number");
  }
}

void DecodeFloat(Decoder& d, const Value& v, float& out) {
  double x = out;
  const std::size_t before = d.ErrorCount();
  DecodeDouble(d, v, x);
  if (d.ErrorCount() != before) {
    return;
  }
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) {
    d.TypeError(v, "float32");
    return;
  }
  out = static_cast<float>(x);
}

void DecodeTime(Decoder& d, const Value& v, Time& out) {
  const auto* s = v.get_ptr<const Value::string_t*>();
  if (s == nullptr) {
    d.TypeError(v, "time");
    return;
  }
  Result<Time> t = Time::ParseRFC3339(*s);
  if (!t) {
    d.TimeError(v);
    return;
  }
  out = *t;
}

void DecodeString(Decoder& d, const Value& v, std::string& out) {
  if (const auto* s = v.get_ptr<const Value::string_t*>()) {
    out = *s;
  } else {
    d.TypeError(v, "string");
  }
}

void DecodeBool(Decoder& d, const Value& v, bool& out) {
  if (const auto* b = v.get_ptr<const Value::boolean_t*>()) {
    out = *b;
  } else {
    d.TypeError(v, "boolean");
  }
}

// nlohmann's get_ptr<number_integer_t*> answers for unsigned values too, so
// these switch on the type.
void DecodeSigned(Decoder& d, const Value& v, std::int64_t min, std::int64_t max, std::string_view type,
                  std::int64_t& out) {
  if (v.type() == Value::value_t::number_integer) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) {
      d.TypeError(v, type);
      return;
    }
    out = i;
  } else if (v.type() == Value::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) {
      d.TypeError(v, type);
      return;
    }
    out = static_cast<std::int64_t>(u);
  } else {
    d.TypeError(v, "integer");
  }
}

void DecodeUnsigned(Decoder& d, const Value& v, std::uint64_t max, std::string_view type, std::uint64_t& out) {
  if (v.type() == Value::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) {
      d.TypeError(v, type);
      return;
    }
    out = u;
  } else if (v.type() == Value::value_t::number_integer) {
    // Parsing gives number_integer only for negative values; a Value built in
    // code may hold a non-negative one there too.
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      d.TypeError(v, type);
      return;
    }
    out = static_cast<std::uint64_t>(i);
  } else {
    d.TypeError(v, "integer");
  }
}

Error ExceptionError(const std::exception& e) { return Invalid("json: %s", StripExceptionId(e.what())); }

}  // namespace detail
}  // namespace quenzo::core::json
