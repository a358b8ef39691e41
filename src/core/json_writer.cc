// Writer: JSON text appended straight to a string, byte for byte what
// DumpBody and DumpSettings give for the same value.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_internal.h"

namespace quenzo::core::json {

using internal::EscapeHtml;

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
    open_.MarkBack();
  }
  if (form_ == Form::kSettings) {
    out_.push_back('\n');
    out_.append(open_.size() * 2, ' ');
  }
}

void Writer::Open(char c) {
  Next();
  out_.push_back(c);
  open_.Push();
}

void Writer::Close(char c) {
  const bool had_members = open_.back();
  open_.Pop();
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
    open_.MarkBack();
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

}  // namespace quenzo::core::json
