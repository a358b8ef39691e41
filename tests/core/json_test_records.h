// The records the codec tests encode and decode, declared as a module's
// header would declare them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

// The records live in a namespace of their own, as a module's would.
namespace codec_test {

using quenzo::core::Time;
using quenzo::core::json::Value;

// Gives the codec tests plain aggregates and ties each to its JSON form. QUENZO_JSON_FIELDS lists
// a record's keys, the members behind them and flags such as kOmitEmpty or kInline, and the order
// of that list is the order in the encoded text. The enum gets its texts through a Codec
// specialization, which stands before the records that hold the enum. Tests fill records by
// position, so the order of the members matters as well.
enum class Proto : std::uint8_t { kTcp, kUdp };
inline constexpr std::array<quenzo::core::json::EnumName<Proto>, 2> kProtoNames{
    {{Proto::kTcp, "tcp"}, {Proto::kUdp, "udp"}}};

}  // namespace codec_test

// A specialization has to be declared in a namespace that encloses the template, so codec_test is
// closed before it and opened again after.
template <>
struct quenzo::core::json::Codec<codec_test::Proto>
    : quenzo::core::json::EnumTextCodec<codec_test::Proto, codec_test::kProtoNames> {};

namespace codec_test {

struct Service {
  std::string name;
  int port = 0;
  bool disabled = false;
  std::string comment;
};
// Only comment can be left out; the others are written even when zero or empty.
QUENZO_JSON_FIELDS(Service, F("name", &Service::name), F("port", &Service::port), F("disabled", &Service::disabled),
                   F("comment", &Service::comment, kOmitEmpty));

struct Numbers {
  double whole = 0;
  double frac = 0;
  double negative = 0;
  double big = 0;
  double third = 0;
  float single = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
};
QUENZO_JSON_FIELDS(Numbers, F("whole", &Numbers::whole), F("frac", &Numbers::frac), F("negative", &Numbers::negative),
                   F("big", &Numbers::big), F("third", &Numbers::third), F("single", &Numbers::single),
                   F("i8", &Numbers::i8), F("u16", &Numbers::u16), F("u64", &Numbers::u64), F("i64", &Numbers::i64));

struct Times {
  Time zero;
  Time nine;
  Time three;
  Time whole;
  Time west;
  Time omitted_never;
};
// omittedNever carries kOmitEmpty, yet a zero Time is still written.
QUENZO_JSON_FIELDS(Times, F("zero", &Times::zero), F("nine", &Times::nine), F("three", &Times::three),
                   F("whole", &Times::whole), F("west", &Times::west),
                   F("omittedNever", &Times::omitted_never, kOmitEmpty));

struct Lists {
  // An optional list can be unset, set to [] or filled. absent and null_list differ in the mark
  // alone, so unset means no key for the one and null for the other.
  std::optional<std::vector<int>> absent;
  std::optional<std::vector<int>> null_list;
  std::optional<std::vector<int>> empty;
  std::vector<int> plain;
  std::vector<int> omitted;
  std::vector<std::string> some;
  std::vector<bool> flags;
};
QUENZO_JSON_FIELDS(Lists, F("absent", &Lists::absent, kOmitEmpty), F("null", &Lists::null_list),
                   F("empty", &Lists::empty, kOmitEmpty), F("plain", &Lists::plain),
                   F("omitted", &Lists::omitted, kOmitEmpty), F("some", &Lists::some), F("flags", &Lists::flags));

struct Maps {
  std::map<std::string, int> counts;
  std::map<std::string, int> empty;
  std::map<std::string, Service> services;
};
QUENZO_JSON_FIELDS(Maps, F("counts", &Maps::counts), F("empty", &Maps::empty),
                   F("services", &Maps::services, kOmitEmpty));

struct Omit {
  std::string s;
  int i = 0;
  bool b = false;
  double d = 0;
  // Empty means unset here; an optional that holds 0 is written.
  std::optional<int> opt;
  std::map<std::string, int> m;
  Value raw;
  Proto proto = Proto::kTcp;
  // Marked like the rest, but a record is written even with all its members zero.
  Service record;
};
QUENZO_JSON_FIELDS(Omit, F("s", &Omit::s, kOmitEmpty), F("i", &Omit::i, kOmitEmpty), F("b", &Omit::b, kOmitEmpty),
                   F("d", &Omit::d, kOmitEmpty), F("opt", &Omit::opt, kOmitEmpty), F("m", &Omit::m, kOmitEmpty),
                   F("raw", &Omit::raw, kOmitEmpty), F("proto", &Omit::proto, kOmitEmpty),
                   F("record", &Omit::record, kOmitEmpty));

// A record that extends another through an inline member.
struct Entry {
  std::string id;
  bool dynamic = false;
};
QUENZO_JSON_FIELDS(Entry, F(".id", &Entry::id), F("dynamic", &Entry::dynamic, kOmitEmpty));

struct Rule {
  // Inlined: its members stand beside those of Rule, in the text and in error paths.
  Entry entry;
  std::string action;
  Proto proto = Proto::kTcp;
  std::optional<int> priority;
  Service target;
  std::vector<Service> extra;
  Value raw;
  Time created;
};
QUENZO_JSON_FIELDS(Rule, F("entry", &Rule::entry, kInline), F("action", &Rule::action), F("proto", &Rule::proto),
                   F("priority", &Rule::priority), F("target", &Rule::target), F("extra", &Rule::extra, kOmitEmpty),
                   F("raw", &Rule::raw, kOmitEmpty), F("created", &Rule::created));

struct Empty {};
QUENZO_JSON_FIELDS(Empty);

struct Twins {
  std::string lower;
  std::string upper;
};
// The names differ in case alone and their order counts: a key such as Id, which matches neither
// exactly, goes to the first.
QUENZO_JSON_FIELDS(Twins, F("id", &Twins::lower), F("ID", &Twins::upper));

struct Tree {
  std::string name;
  // std::vector may be declared with Tree here although the type is still incomplete at this
  // point.
  std::vector<Tree> children;
};
QUENZO_JSON_FIELDS(Tree, F("name", &Tree::name), F("children", &Tree::children, kOmitEmpty));

}  // namespace codec_test
