// Decoding: the decoder's key path and errors, the lookup of a record's
// fields by key, and the members of scalar types.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/json.h"
#include "core/json_internal.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace quenzo::core::json {
namespace {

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
    // Binary and discarded values, the kinds not listed above, end up here.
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

}  // namespace

namespace detail {

// The error is moved out while first_ stays engaged, so call this once, after all decoding is
// done; a second call would return a moved-from error.
Result<void> Decoder::Finish() {
  if (first_.has_value()) {
    return core::Fail(std::move(*first_));
  }
  return {};
}

// Decoding goes on after a failure: each error raises the count, but only the first is kept to be
// returned. DecodeFloat compares the count to learn whether a nested decode failed.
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
      // The dot only separates a key from what precedes it: segments "a", 0, "b" give "a[0].b",
      // and a lone index gives "[0]".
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
  // Counting comes first and the message second, so later errors skip the cost of Path and of
  // dumping the value.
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
  // get_ref throws for any other type, so v must hold a string; DecodeTime checks that before it
  // calls this.
  first_ = Invalid("json: cannot decode string %q into %q (RFC 3339 time)", v.get_ref<const std::string&>(), Path());
}

void Decoder::CodecError(const Value& v, const Error& cause) {
  ++errors_;
  if (first_.has_value()) {
    return;
  }
  first_ = Invalid("json: cannot decode %s into %q: %w", Described(v), Path(), cause);
}

namespace {

bool ControlAllowed(unsigned char c, bool lines) { return lines && (c == '\n' || c == '\r' || c == '\t'); }

std::string ShownPath(const std::string& path) { return internal::ShownPath(path, "a text"); }

}  // namespace

// False means the caller must leave its member unchanged. Only kRefuse also records an error; in
// the other cases decoding continues as if nothing had failed.
bool Decoder::TextAllowed(std::string_view text) {
  if (texts_ == ControlTexts::kKeep) {
    return true;
  }
  bool clean = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t len = ControlAt(text, i);
    // Only a one-byte control can be exempted, and only where lines are allowed: "a\tb" passes
    // then, while a longer control sequence never does.
    if (len != 0 && !(len == 1 && ControlAllowed(static_cast<unsigned char>(text[i]), lines_allowed_))) {
      clean = false;
      break;
    }
  }
  if (clean) {
    return true;
  }
  std::string why = Sprintf("%s must not contain control characters", ShownPath(Path()));
  if (texts_ == ControlTexts::kRefuse) {
    Fail(Invalid("%s", why));
  } else if (entry_depth_ > 0) {
    // The first reason in an entry is kept until EndEntry closes the outermost one, which reports
    // it.
    if (!leave_out_) {
      leave_out_ = std::move(why);
    }
  } else if (left_out_ != nullptr) {
    left_out_->push_back(Invalid("%s: the stored value is not taken", why));
  }
  return false;
}

// Returns true when the entry just closed must be left out. With a refused text two entries deep,
// the inner call lowers the depth to 1 and returns false, then the outer one reaches 0 and returns
// true. Path() must still point at the entry here, because the report names it.
bool Decoder::EndEntry(const Value& entry) {
  --entry_depth_;
  if (!leave_out_ || entry_depth_ > 0) {
    return false;  // an inner entry goes with the outermost one
  }
  if (left_out_ != nullptr) {
    std::string which = ShownPath(Path());
    // The entry's own name, when it has one, says which record it was.
    for (const char* key : {"id", "name"}) {
      if (entry.is_object()) {
        // Only a string identifies the record: {"id":7,"name":"x"} is reported by its name.
        if (auto it = entry.find(key); it != entry.end() && it->is_string()) {
          which += Sprintf(" (%s %q)", key, it->get_ref<const std::string&>());
          break;
        }
      }
    }
    left_out_->push_back(Invalid("%s is left out: %s", which, *leave_out_));
  }
  // Cleared so that the next entry is not left out for this one's reason.
  leave_out_.reset();
  return true;
}

const FieldEntry* FindField(std::span<const FieldEntry> table, std::span<const std::uint16_t> order,
                            std::string_view key, std::size_t& hint) {
  // Keys that arrive in declared order match here without a search, each hit moving hint one
  // further. A key found nowhere leaves hint as it was.
  if (hint < table.size() && table[hint].name == key) {
    return &table[hint++];
  }
  // Requires order to hold table positions sorted by CompareFoldASCII; otherwise the search can
  // miss a field.
  auto it = std::lower_bound(order.begin(), order.end(), key, [&](std::uint16_t i, std::string_view k) {
    return CompareFoldASCII(table[i].name, k) < 0;
  });
  // The run of names equal to key without regard to case, in declared order.
  const FieldEntry* folded = nullptr;
  for (; it != order.end() && CompareFoldASCII(table[*it].name, key) == 0; ++it) {
    // An exact match wins over an earlier folded one: with fields "Id" and "id", key "id" takes
    // the second, while "ID" falls back to the first in the run.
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
    // The cast is defined only within the tested range. The upper bound is strict because 2^63
    // itself does not fit; NaN and infinities fail the test and stay doubles.
    out = static_cast<std::int64_t>(d);
  } else {
    out = d;
  }
}

void EncodeFloat(float f, Value& out) {
  // The double nearest to the float's shortest text, so that 0.1f is written
  // "0.1" and not "0.10000000149011612".
  if (!std::isfinite(f)) {
    // Infinities and NaN have no decimal digits to round-trip, so they skip the text step.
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
      // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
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
  // DecodeDouble returns nothing, so a changed count is the only sign that x was not set.
  const std::size_t before = d.ErrorCount();
  DecodeDouble(d, v, x);
  if (d.ErrorCount() != before) {
    return;
  }
  // A finite value such as 1e39 must be refused before the cast, which would be undefined for it.
  // Tiny values are not refused and may become 0.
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
    // A refused text leaves out with its earlier value.
    if (d.TextAllowed(*s)) {
      out = *s;
    }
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
  // Parsed non-negative numbers arrive as unsigned, so both branches are needed. For a range of
  // -128 to 127, -129 fails here and 200 fails below.
  if (v.type() == Value::value_t::number_integer) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) {
      d.TypeError(v, type);
      return;
    }
    out = i;
  } else if (v.type() == Value::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    // Only max is checked, which relies on min being at most 0 and max not being negative, since a
    // negative max would turn huge in the cast.
    if (u > static_cast<std::uint64_t>(max)) {
      d.TypeError(v, type);
      return;
    }
    out = static_cast<std::int64_t>(u);
  } else {
    // Floats are refused even when whole, so 2.0 is an error here.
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
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass when max
    // is the full 64-bit range.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      d.TypeError(v, type);
      return;
    }
    out = static_cast<std::uint64_t>(i);
  } else {
    d.TypeError(v, "integer");
  }
}

}  // namespace detail
}  // namespace quenzo::core::json
