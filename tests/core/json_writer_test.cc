// The writer against the value tree: every record is encoded both ways
// (ToValue, then DumpBody / DumpSettings, as the codec did before it had a
// writer) and the bytes must be the same.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "json_declared.h"

namespace writer_test {

using quenzo::core::Time;
using quenzo::core::json::Value;

// Compares the bytes Writer streams with those of dumping a Value tree built from the same data.
// ExpectSameBytes does this in the body form, the settings form and the answer form, where whole
// floats become integers. Full supplies a record with a broad mix of member kinds, HardTexts and
// HardDoubles the awkward scalars, and further tests cover depth, random strings and output taken
// in pieces. The codecs for the enum and for Pair stand before Everything, which uses them.
enum class Level : std::int8_t { kLow = -1, kMid = 0, kHigh = 7 };
// kMid has no name although it is the default of both Level members of Everything, so encoding a
// value outside the table is covered as well.
inline constexpr std::array<quenzo::core::json::EnumName<Level>, 2> kLevelNames{
    {{Level::kLow, "low"}, {Level::kHigh, "high"}}};

// A type with a codec that has no Write: written through its Value.
struct Pair {
  int a = 0;
  double b = 0;
};

}  // namespace writer_test

template <>
struct quenzo::core::json::Codec<writer_test::Level>
    : quenzo::core::json::EnumTextCodec<writer_test::Level, writer_test::kLevelNames> {};

template <>
struct quenzo::core::json::Codec<writer_test::Pair> {
  // b enters the tree as a plain JSON float, outside the rule for a record's double members, so
  // NormalizeFloats has to reach it for the answer form.
  static void Encode(const writer_test::Pair& p, Value& out) { out = Value::array({p.a, p.b}); }
  static quenzo::core::Result<void> Decode(const Value&, writer_test::Pair&) { return {}; }
};

namespace writer_test {

struct Texts {
  std::string s;
  // Keys are escaped and repaired too, so the hard texts are used as keys as well as values.
  std::map<std::string, std::string> by_key;
};
QUENZO_JSON_FIELDS(Texts, F("s", &Texts::s), F("by_key", &Texts::by_key));

// As deep as it is built: an object in a list in an object..., each list
// going on after its nested member.
struct Nest {
  int n = 0;
  std::vector<Nest> inner;
};
QUENZO_JSON_FIELDS(Nest, F("n", &Nest::n), F("inner", &Nest::inner));

struct Ints {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  // long long is a type of its own even where std::int64_t is long, so it is checked separately.
  long long ll = 0;
};
QUENZO_JSON_FIELDS(Ints, F("i8", &Ints::i8), F("u8", &Ints::u8), F("i16", &Ints::i16), F("u16", &Ints::u16),
                   F("i32", &Ints::i32), F("u32", &Ints::u32), F("i64", &Ints::i64), F("u64", &Ints::u64),
                   F("ll", &Ints::ll));

struct Floats {
  double d = 0;
  float f = 0;
  std::vector<double> more;
};
QUENZO_JSON_FIELDS(Floats, F("d", &Floats::d), F("f", &Floats::f, kOmitEmpty), F("more", &Floats::more, kOmitEmpty));

struct Base {
  std::string id;
  bool dynamic = false;
};
QUENZO_JSON_FIELDS(Base, F(".id", &Base::id), F("dynamic", &Base::dynamic, kOmitEmpty));

struct Inner {
  std::string name;
  std::optional<int> port;
};
QUENZO_JSON_FIELDS(Inner, F("name", &Inner::name), F("port", &Inner::port));

struct Everything {
  Base base;
  bool on = false;
  // Marked kOmitEmpty, so the default true is written where false would be dropped.
  bool off = true;
  // Unset without the mark gives null; omitted below, with the mark, gives no key.
  std::optional<std::string> absent;
  std::optional<std::string> omitted;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::vector<std::vector<int>> grid;
  std::vector<bool> flags;
  std::map<std::string, Inner> named;
  std::map<std::string, std::vector<std::string>> tags;
  Level level = Level::kMid;
  Level unnamed = Level::kMid;
  Pair pair;
  Value raw;
  Value raw_omitted;
  Time when;
  std::vector<declared_test::Listing> declared;
};
QUENZO_JSON_FIELDS(Everything, F("base", &Everything::base, kInline), F("on", &Everything::on),
                   F("off", &Everything::off, kOmitEmpty), F("absent", &Everything::absent),
                   F("omitted", &Everything::omitted, kOmitEmpty), F("inner", &Everything::inner),
                   F("inners", &Everything::inners), F("grid", &Everything::grid), F("flags", &Everything::flags),
                   F("named", &Everything::named), F("tags", &Everything::tags, kOmitEmpty),
                   F("level", &Everything::level), F("unnamed", &Everything::unnamed, kOmitEmpty),
                   F("pair", &Everything::pair), F("raw", &Everything::raw),
                   F("raw_omitted", &Everything::raw_omitted, kOmitEmpty), F("when", &Everything::when),
                   F("declared", &Everything::declared, kOmitEmpty));

}  // namespace writer_test

namespace quenzo::core::json {
namespace {

using writer_test::Everything;

// Texts that need every kind of care: escapes, the HTML characters, control
// characters, valid UTF-8 of every length and invalid UTF-8 of every kind.
std::vector<std::string> HardTexts() {
  // The explicit length of 12 keeps the NUL and what follows it; without it the string would end
  // after "nul ". In \xc3\xc3\xa9 a cut sequence is followed by a whole one, which tells a writer
  // that skips the second byte from one that reads it afresh.
  std::vector<std::string> t = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "html <a href=\"x\">&amp;</a>",
      std::string("nul \0 inside", 12),
      "\b\t\n\f\r",
      "\x01\x02\x1e\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // 2, 3, 4 bytes, U+10FFFF
      "\xef\xbb\xbf bom, \xe2\x80\xa8 line separator",
      "bad \xff byte",
      "\x80 lone continuation",
      "cut at the end \xe2\x82",
      "cut \xe2\x82x in the middle",
      "\xf0\x9f\x98 cut four",
      "overlong \xc0\x80 and \xc1\xbf",
      "overlong three \xe0\x80\x80, four \xf0\x80\x80\x80",
      "surrogate \xed\xa0\x80 \xed\xbf\xbf",
      "beyond \xf4\x90\x80\x80 \xf5\x80\x80\x80",
      "\xc3",
      "\xc3\xc3\xa9",
      "mixed \xff<\xfe>&\x01\xe2\x82\xac\xe2",
      "\xe2\x82\xe2\x82\xac",
  };
  return t;
}

std::vector<double> HardDoubles() {
  // Some literals are rounded: 9007199254740993.0 is 2^53 + 1 and becomes 2^53, and
  // 4611686018427387904.5 becomes 2^62, so both are whole. -2^63 is the lowest int64, while
  // positive 2^63 lies just outside. 5e-324 gives the smallest double above zero.
  return {0.0,
          -0.0,
          2.0,
          -3.0,
          0.1,
          1.0 / 3,
          1e20,
          -1e20,
          1e300,
          -1e-300,
          5e-324,
          1.7976931348623157e308,
          9007199254740993.0,
          9223372036854775807.0,  // 2^63: not in the int64 range
          -9223372036854775808.0,
          4611686018427387904.5,
          123456.789,
          std::numeric_limits<double>::quiet_NaN(),
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()};
}

// The API's old answer form: EncodeJSON's copy of the tree with every float
// turned by the record rule, then dumped.
void NormalizeFloats(Value& v) {
  if (v.is_number_float()) {
    // get returns a copy of the number, so v can be overwritten in the same call.
    detail::EncodeDouble(v.get<double>(), v);
  } else if (v.is_structured()) {
    // Iterating an object yields its values, so nested members are reached and keys are left
    // alone.
    for (auto& e : v) {
      NormalizeFloats(e);
    }
  }
}

template <class T>
void ExpectSameBytes(const T& v) {
  const Value tree = ToValue(v);
  EXPECT_EQ(EncodeBody(v), DumpBody(tree));
  EXPECT_EQ(EncodeSettings(v), DumpSettings(tree));
  Value normalized = tree;
  NormalizeFloats(normalized);
  std::string answer;
  Writer w(answer);
  // Has to precede Write: it makes a raw 2.0 come out as 2, which is what NormalizeFloats does in
  // the tree.
  w.WholeFloatsAsIntegers(true);
  Write(w, v);
  // DumpBody ends its text with a newline and the writer does not add one.
  answer.push_back('\n');
  EXPECT_EQ(answer, DumpBody(normalized));
}

Everything Full() {
  Everything e;
  e.base = {"*1 <x>", true};
  e.on = true;
  e.off = true;
  e.inner = writer_test::Inner{"in\"ner", 8080};
  e.inners = {{"a", std::nullopt}, {"b", -1}};
  // An empty row followed by others checks the comma after an empty list.
  e.grid = {{}, {1, 2}, {3}};
  e.flags = {true, false, true};
  e.named = {{"z", {"last", 1}}, {"A", {"first", std::nullopt}}, {"\xc3\xa9", {"e", 2}}};
  e.tags = {{"empty", {}}, {"two", {"x", "y<"}}};
  e.level = writer_test::Level::kLow;
  // Level has a fixed underlying type, so the cast from 42 is well defined even though no
  // enumerator has that value.
  e.unnamed = static_cast<writer_test::Level>(42);
  e.pair = {3, 2.0};
  // 2.0 and -0.0 are floats nested in a raw value, where the answer form must turn them too. u is
  // the largest uint64, beyond the int64 range.
  e.raw = Value::parse(R"({"b":[1,2.0,2.5,-0.0,1e300,{},[]],"a":{"x":null,"y":"s<"},"u":18446744073709551615})");
  e.when = Time::FromCivil(CivilTime{2024, 3, 1, 12, 30, 45, 120000000}, 7200);
  declared_test::Listing l;
  l.ports = {{"http", 80}, {"none", 0}};
  l.primary = declared_test::Port{"ssh", 22};
  l.by_name = {{"dns", {{"dns", 53}, "udp & tcp"}}};
  e.declared = {l, declared_test::Listing{}};
  return e;
}

TEST(JsonWriter, SameBytesAsTheTree) {
  SCOPED_TRACE("records of every member kind");
  ExpectSameBytes(Everything{});
  ExpectSameBytes(Full());
  // The default record between two full ones shows whether state from one element leaks into the
  // next.
  ExpectSameBytes(std::vector<Everything>{Full(), Everything{}, Full()});
  ExpectSameBytes(std::vector<Everything>{});
  ExpectSameBytes(std::map<std::string, Everything>{{"k", Full()}});
  ExpectSameBytes(std::optional<Everything>{});

  for (const std::string& s : HardTexts()) {
    SCOPED_TRACE(testing::PrintToString(s));
    ExpectSameBytes(writer_test::Texts{s, {{s, s}, {"k", s}}});
    ExpectSameBytes(Value(s));
  }

  // Filled by position, signed and unsigned in turn; 0 is the unsigned minimum.
  const writer_test::Ints lows{std::numeric_limits<std::int8_t>::min(),  0, std::numeric_limits<std::int16_t>::min(), 0,
                               std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int64_t>::min(), 0,
                               std::numeric_limits<long long>::min()};
  const writer_test::Ints highs{std::numeric_limits<std::int8_t>::max(),  std::numeric_limits<std::uint8_t>::max(),
                                std::numeric_limits<std::int16_t>::max(), std::numeric_limits<std::uint16_t>::max(),
                                std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
                                std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                                std::numeric_limits<long long>::max()};
  ExpectSameBytes(lows);
  ExpectSameBytes(highs);

  for (double d : HardDoubles()) {
    SCOPED_TRACE(d);
    const auto f = static_cast<float>(d);
    ExpectSameBytes(writer_test::Floats{d, f, {d, -d}});
    Value raw = d;
    ExpectSameBytes(raw);
  }
  // 16777217 is 2^24 + 1, which a float cannot hold, so it becomes 16777216. 1e-45F gives the
  // smallest float above zero.
  for (float f : {0.1F, 16777217.0F, 3.4e38F, 1e-45F, -2.5F, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(f);
    ExpectSameBytes(writer_test::Floats{0, f, {}});
  }
}

// The writer keeps its first levels apart from deeper ones: documents on
// both sides of the boundary, and far past it, come out as the library
// writes them (commas after a nested member, the settings form's indents).
TEST(JsonWriter, NestingDeeperThanItsFirstLevels) {
  // One Nest level opens an object and a list, so depth 32 means 64 nested containers. The depths
  // thus lie on both sides of 32 and of 64, whether records or containers are counted.
  for (int depth : {31, 32, 33, 63, 64, 65, 66, 140}) {
    SCOPED_TRACE(depth);
    writer_test::Nest root{depth, {}};
    writer_test::Nest* at = &root;
    for (int n = depth - 1; n > 0; --n) {
      // Depth 3 gives 3, then 2 and -2, then 1 and -1 under the 2. The sibling -n follows the
      // nested record, so each list needs a comma after the writer has come back up.
      at->inner = {writer_test::Nest{n, {}}, writer_test::Nest{-n, {}}};
      // The pointer stays valid because a parent's list is not assigned again once the walk has
      // gone down.
      at = &at->inner.front();
    }
    ExpectSameBytes(root);
  }
}

// Random strings made of the bytes that matter: every way of breaking UTF-8
// the list above misses, against the JSON library's own replacement.
TEST(JsonWriter, RandomTextsMatchTheLibrary) {
  // Holds the limits of UTF-8's second byte: it starts at 0xa0 after 0xe0 and at 0x90 after 0xf0,
  // and ends at 0x9f after 0xed and at 0x8f after 0xf4.
  constexpr std::array<unsigned char, 24> kBytes = {'a',  '"',  '\\', '<',  '>',  '&',  0x00, 0x1f,
                                                    0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                                    0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  // The fixed seed repeats the same strings on each run; another standard library may map the
  // engine's output to other picks.
  std::mt19937 rng(26);
  std::uniform_int_distribution<std::size_t> pick(0, kBytes.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) {
      s.push_back(static_cast<char>(kBytes[pick(rng)]));
    }
    std::string out;
    Writer w(out);
    w.String(s);
    out.push_back('\n');
    ASSERT_EQ(out, DumpBody(Value(s))) << testing::PrintToString(s);
  }
}

// A producer empties the string between records and sends what it holds:
// the pieces joined are the whole text.
TEST(JsonWriter, PiecesJoinToTheWhole) {
  const std::vector<Everything> list{Full(), Everything{}, Full()};
  for (Writer::Form form : {Writer::Form::kCompact, Writer::Form::kSettings}) {
    std::string piece;
    std::string joined;
    Writer w(piece, form);
    w.BeginArray();
    for (const Everything& e : list) {
      Write(w, e);
      joined += piece;
      // Clearing takes away the text already written, so commas and indents have to come from the
      // writer's own state.
      piece.clear();
    }
    w.EndArray();
    // The closing bracket is written after the last clear and still has to be added.
    joined += piece;
    // DumpBody ends with a newline and DumpSettings does not.
    EXPECT_EQ(form == Writer::Form::kCompact ? joined + "\n" : joined,
              form == Writer::Form::kCompact ? DumpBody(ToValue(list)) : DumpSettings(ToValue(list)));
  }
}

}  // namespace
}  // namespace quenzo::core::json
