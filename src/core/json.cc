#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/strings.h"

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

namespace {

// The DOM builder with a nesting limit: copying, dumping and destroying a
// Value recurse, so a hostile body must not nest without bound.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit DepthLimitedSax(Value& result) : json_sax_dom_parser(result, /*allow_exceptions=*/true) {}

  bool start_object(std::size_t n) { return Enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

namespace {

Result<Value> ParseValue(std::string_view text, bool whole) {
  Value result;
  try {
    DepthLimitedSax sax(result);
    // strict=false reads one value and leaves whatever follows it; strict=true
    // also refuses anything but white space after it.
    if (!Value::sax_parse(text.data(), text.data() + text.size(), &sax, nlohmann::detail::input_format_t::json,
                          whole)) {
      if (sax.too_deep()) {
        return Fail(Invalid("json: nesting deeper than %d levels", kMaxDepth));
      }
      return Fail(Invalid("json: invalid JSON"));
    }
  } catch (const nlohmann::detail::exception& e) {
    return Fail(Invalid("json: %s", StripExceptionId(e.what())));
  }
  return result;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseValue(text, false); }

Result<Value> ParseDocument(std::string_view text) { return ParseValue(text, true); }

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
  first_ = Invalid("json: cannot decode string %q into %q (RFC 3339 time)", v.get_ref<const std::string&>(),
                   Path());
}

void Decoder::CodecError(const Value& v, const Error& cause) {
  ++errors_;
  if (first_.has_value()) {
    return;
  }
  first_ = Invalid("json: cannot decode %s into %q: %w", Described(v), Path(), cause);
}

const FieldEntry* FindField(std::span<const FieldEntry> table, std::string_view key, std::size_t& hint) {
  const std::size_t n = table.size();
  if (hint < n && table[hint].name == key) {
    return &table[hint++];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (table[i].name == key) {
      hint = i + 1;
      return &table[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (EqualFoldASCII(table[i].name, key)) {
      hint = i + 1;
      return &table[i];
    }
  }
  return nullptr;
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
