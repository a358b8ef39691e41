// Parsing JSON text into a Value within Limits (Parse, ParseDocument,
// ParseBody).
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "core/json_internal.h"
#include "core/json_library.h"

namespace quenzo::core::json {

using internal::StripExceptionId;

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
      return Refuse(
          core::Sprintf("json: %s is a text of %d bytes, more than %d", PathShown(), s.size(), limits_.max_text_bytes));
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
      const std::string where = frames_.size() > 1 ? " in " + PathShown(true) : "";
      return Refuse(core::Sprintf("json: a key of %d bytes%s, more than %d", k.size(), where, limits_.max_text_bytes));
    }
    Frame& f = frames_.back();
    Members& members = *f.members;
    // A repeated key keeps its first place and takes the later value.
    if (std::optional<std::size_t> at = Find(f, k)) {
      element_ = &members[*at].second;
      f.member = *at;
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
    f.member = at;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    if (!error_) {
      error_ = Invalid("%s", Described(StripExceptionId(ex.what())));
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
    std::size_t member = kNoMember;  // the member whose value is being read
  };
  static constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

  // Where the value being read sits ("rules[2].comment"), as a refusal names
  // it; with parent_only, the container it goes into. Only built for a
  // refusal.
  std::string PathShown(bool parent_only = false) const {
    std::string path;
    const std::size_t n = parent_only && !frames_.empty() ? frames_.size() - 1 : frames_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Frame& f = frames_[i];
      if (f.members != nullptr) {
        if (f.member != kNoMember) {
          path += (path.empty() ? "" : ".") + (*f.members)[f.member].first;
        }
      } else {
        // An open child is the array's last element; the value being read
        // goes after the last one.
        const std::size_t size = f.value->size();
        const std::size_t index = i + 1 < frames_.size() ? size - 1 : size;
        path += "[" + std::to_string(index) + "]";
      }
    }
    return internal::ShownPath(path, "the text");
  }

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

  // The parser's refusal; one of a text that is no Unicode (bytes that are
  // no UTF-8, overlong forms included, or an unpaired surrogate escape)
  // names the member or key holding it, as a refusal of its value would,
  // so that the sender learns which field to mend:
  // "json: comment is not valid UTF-8".
  std::string Described(std::string_view what) const {
    constexpr std::string_view kText = "invalid string: ";
    const std::size_t at = what.find(kText);
    const std::string_view reason = at == std::string_view::npos ? "" : what.substr(at + kText.size());
    const bool bytes = reason.starts_with("ill-formed UTF-8");
    if (!bytes && !reason.starts_with("surrogate")) {
      return "json: " + std::string(what);
    }
    // The parser says which it was reading: a key, or a value.
    const bool key = what.find("parsing object key") != std::string_view::npos;
    const std::string where =
        key ? (frames_.size() > 1 ? "a key in " + PathShown(true) : std::string("a key")) : PathShown();
    return core::Sprintf(bytes ? "json: %s is not valid UTF-8" : "json: %s holds an unpaired surrogate", where);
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

bool NamesAMember(const Error& e) {
  // The document's own refusals, as the parser above writes them.
  const std::string& m = e.Message();
  for (std::string_view document :
       {"json: parse error", "json: request body is null", "json: object with more than", "json: more than",
        "json: nesting deeper", "json: invalid JSON", "json: out of memory"}) {
    if (m.starts_with(document)) {
      return false;
    }
  }
  return true;
}

Result<Value> Parse(std::string_view text, const Limits& limits) { return ParseValue(text, false, limits); }

Result<Value> ParseDocument(std::string_view text, const Limits& limits) { return ParseValue(text, true, limits); }

Result<Value> ParseBody(std::string_view text, const Limits& limits) {
  Result<Value> v = ParseValue(text, true, limits);
  if (v && v->is_null()) {
    return Fail(Invalid("json: request body is null"));
  }
  return v;
}

}  // namespace quenzo::core::json
