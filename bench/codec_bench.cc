// The json codec against plain nlohmann ordered_json on the same data: a
// settings file of 1,000 records of ten members each. "ours" encodes the
// records with EncodeSettings (building the Value, dumping, escaping) and
// decodes with Decode<T> (parsing, matching keys, converting); "reference"
// only dumps an already built ordered_json with dump(2) and only parses the
// same text with ordered_json::parse. bench_main.cc prints the ratios.
//
// Decoding at scale and under attack, against plain nlohmann::json (a sorted
// map, no insertion order) parsing the same bytes:
// - an 8 MiB settings document of such records, decoded into the records
//   (ours) against parsing alone (reference);
// - the hostile login body of 640,000 distinct keys (7.2 MiB), which ours
//   refuses at the bound of members per object;
// - objects of 80,000 to 640,000 distinct keys decoded with the bound
//   raised, so that ours builds them whole: "ns_per_key" shows the cost
//   growing with the size, not with its square.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "core/time.h"
#include "plain_json.h"

namespace codec_bench {

using quenzo::core::Time;

struct Address {
  std::string id;
  std::string address;
  std::string interface;
  std::string network;
  std::string comment;
  std::int32_t mtu = 0;
  std::uint16_t port = 0;
  bool disabled = false;
  bool dynamic = false;
  std::vector<std::string> tags;
  Time created;
};
// PlainValue writes these same names in the same order by hand, and leaves out comment and dynamic
// where they are empty or false. A member added, renamed or moved here must change there too, or
// the two encoders no longer work on the same data.
QUENZO_JSON_FIELDS(Address, F(".id", &Address::id), F("address", &Address::address),
                   F("interface", &Address::interface), F("network", &Address::network),
                   F("comment", &Address::comment, kOmitEmpty), F("mtu", &Address::mtu), F("port", &Address::port),
                   F("disabled", &Address::disabled), F("dynamic", &Address::dynamic, kOmitEmpty),
                   F("tags", &Address::tags, kOmitEmpty), F("created", &Address::created));

struct Settings {
  std::string version;
  std::vector<Address> addresses;
};
QUENZO_JSON_FIELDS(Settings, F("version", &Settings::version), F("addresses", &Settings::addresses));

}  // namespace codec_bench

namespace {

using quenzo::core::Sprintf;
using quenzo::core::Time;
using quenzo::core::json::Value;

codec_bench::Settings MakeSettings(int records) {
  codec_bench::Settings s;
  s.version = "7.14";
  for (int i = 0; i < records; ++i) {
    codec_bench::Address a;
    a.id = Sprintf("*%X", i + 1);
    a.address = Sprintf("10.%d.%d.1/24", i / 250, i % 250);
    a.interface = Sprintf("ether%d", i % 16 + 1);
    a.network = Sprintf("10.%d.%d.0", i / 250, i % 250);
    // Only indexes 0, 3, 6 and so on carry a comment, so the encoder meets both the written and
    // the omitted case of an optional member; dynamic does the same with every fifth record.
    a.comment = i % 3 == 0 ? Sprintf("site %d uplink", i) : "";
    a.mtu = 1500;
    a.port = static_cast<std::uint16_t>(8000 + i);
    a.disabled = i % 7 == 0;
    a.dynamic = i % 5 == 0;
    a.tags = {"lan", i % 2 == 0 ? "even" : "odd"};
    a.created = Time::FromUnix(1'700'000'000 + i * 37, (i * 1'234'567) % 1'000'000'000, 7200);
    s.addresses.push_back(std::move(a));
  }
  return s;
}

// Built on the first call and then shared by reference. The benchmarks call it before their loops,
// so building the records is not timed.
const codec_bench::Settings& Data() {
  static const codec_bench::Settings settings = MakeSettings(1000);
  return settings;
}

// The same data as a plain ordered_json, built member by member.
Value PlainValue() {
  const auto& s = Data();
  Value root = Value::object();
  root["version"] = s.version;
  // The reference points into root, whose ordered object keeps its members in a vector. Adding
  // another member to root after this could move them and leave list dangling, so addresses has to
  // stay the last one.
  Value& list = root["addresses"] = Value::array();
  for (const auto& a : s.addresses) {
    Value v = Value::object();
    v[".id"] = a.id;
    v["address"] = a.address;
    v["interface"] = a.interface;
    v["network"] = a.network;
    if (!a.comment.empty()) {
      v["comment"] = a.comment;
    }
    v["mtu"] = a.mtu;
    v["port"] = a.port;
    v["disabled"] = a.disabled;
    if (a.dynamic) {
      v["dynamic"] = a.dynamic;
    }
    // Needs no check for empty, as MakeSettings gives each record two tags.
    v["tags"] = a.tags;
    // The time is turned into text here, ahead of the timed loop, so the reference encoder only
    // copies out a ready string.
    v["created"] = a.created.FormatRFC3339();
    list.push_back(std::move(v));
  }
  return root;
}

void Encode_ours(benchmark::State& state) {
  const auto& data = Data();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = quenzo::core::json::EncodeSettings(data);
    // Sums the length of the text really produced, so the byte rate refers to output, not to the
    // size of the records in memory.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(Encode_ours)->Name("json/encode-settings-1000/ours");

void Encode_reference(benchmark::State& state) {
  // Built once outside the loop, which leaves dump as the only work measured.
  const Value plain = PlainValue();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = plain.dump(2);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(Encode_reference)->Name("json/encode-settings-1000/reference");

void Decode_ours(benchmark::State& state) {
  const std::string text = quenzo::core::json::EncodeSettings(Data());
  for (auto _ : state) {
    auto settings = quenzo::core::json::Decode<codec_bench::Settings>(text);
    // The 1000 must match the count passed in Data(). SkipWithError does not leave the loop by
    // itself, hence the break.
    if (!settings || settings->addresses.size() != 1000) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(settings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Decode_ours)->Name("json/decode-settings-1000/ours");

void Decode_reference(benchmark::State& state) {
  // Parses the same text as Decode_ours, but stops at the generic tree and fills no records.
  const std::string text = quenzo::core::json::EncodeSettings(Data());
  for (auto _ : state) {
    Value v = Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Decode_reference)->Name("json/decode-settings-1000/reference");

// The 8 MiB settings document: as many records as fit.
const std::string& LargeSettingsText() {
  static const std::string text = [] {
    // Estimates the size of a record from a sample of 100, with the text around the list spread
    // over them. If the sample took 30,000 bytes, a record would count as 300 and 8,388,608 / 300
    // would give 27,962 records. Later records have longer ids and addresses, so the result lands
    // near 8 MiB, not exactly on it.
    const std::size_t per_record = quenzo::core::json::EncodeSettings(MakeSettings(100)).size() / 100;
    return quenzo::core::json::EncodeSettings(MakeSettings(static_cast<int>((8u << 20) / per_record)));
  }();
  return text;
}

void DecodeLarge_ours(benchmark::State& state) {
  const std::string& text = LargeSettingsText();
  for (auto _ : state) {
    auto settings = quenzo::core::json::Decode<codec_bench::Settings>(text);
    if (!settings || settings->addresses.empty()) {
      // error() is read only when there is no value; a decode that succeeds with an empty list
      // gets the fixed text instead.
      state.SkipWithError(settings ? "no records" : settings.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(settings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The result inside the loop is gone by now, so one more untimed decode supplies the record
  // count, or 0 if it fails.
  auto once = quenzo::core::json::Decode<codec_bench::Settings>(text);
  state.counters["records"] = once ? static_cast<double>(once->addresses.size()) : 0.0;
}
BENCHMARK(DecodeLarge_ours)->Name("json/decode-settings-8MiB/ours")->Unit(benchmark::kMillisecond);

void DecodeLarge_reference(benchmark::State& state) {
  const std::string& text = LargeSettingsText();
  for (auto _ : state) {
    nlohmann::json v = codec_bench::ParsePlainJson(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeLarge_reference)->Name("json/decode-settings-8MiB/reference")->Unit(benchmark::kMillisecond);

// {"k0":0,"k1":0,...,"username":"admin","password":"x"}
std::string DistinctKeys(int n) {
  std::string s = "{";
  s.reserve(static_cast<std::size_t>(n) * 12 + 64);
  for (int i = 0; i < n; ++i) {
    // Padding to seven digits keeps the keys distinct, equally long and in ascending order for n
    // up to 10,000,000.
    s += Sprintf("\"k%07d\":0,", i);
  }
  // The two login members come last, so a decoder meets them only after all n filler keys. They
  // also follow the comma left by the loop, which keeps the text valid even for n = 0. The object
  // has n + 2 members in total.
  s += "\"username\":\"admin\",\"password\":\"x\"}";
  return s;
}

// Names none of the filler keys. Keys expects such a body to decode under raised limits, so
// unknown members alone do not make Decode refuse it.
struct LoginBody {
  std::string username;
  std::string password;
};
QUENZO_JSON_FIELDS(LoginBody, F("username", &LoginBody::username), F("password", &LoginBody::password));

void Hostile_ours(benchmark::State& state) {
  const std::string text = DistinctKeys(640'000);
  for (auto _ : state) {
    auto body = quenzo::core::json::Decode<LoginBody>(text);
    // Success is the error case here: the benchmark measures the time to a refusal under the
    // default limits.
    if (body) {
      state.SkipWithError("the hostile body was accepted");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  // Counts the whole body for each refusal, however much of it Decode went through.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(Hostile_ours)->Name("json/hostile-640000-keys/ours")->Unit(benchmark::kMillisecond);

void Hostile_reference(benchmark::State& state) {
  const std::string text = DistinctKeys(640'000);
  for (auto _ : state) {
    nlohmann::json v = codec_bench::ParsePlainJson(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Hostile_reference)->Name("json/hostile-640000-keys/reference")->Unit(benchmark::kMillisecond);

// Decodes an object of N distinct keys; "ns_per_key" is the wall time of
// one decode divided by N.
template <int N, bool kOurs>
void Keys(benchmark::State& state) {
  const std::string text = DistinctKeys(N);
  // Both bounds must exceed what the largest N produces: 640,000 gives an object of 640,002
  // members. A larger N may need them raised further, or the decode fails and the run is skipped.
  const quenzo::core::json::Limits raised{.max_members = 1'000'000, .max_values = 2'000'000};
  // Taken after the text is built, so the counter covers the loop only.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if constexpr (kOurs) {
      auto body = quenzo::core::json::Decode<LoginBody>(text, raised);
      // As username follows all N filler keys, finding "admin" shows that the decoder got past
      // them.
      if (!body || body->username != "admin") {
        state.SkipWithError("decode failed");
        break;
      }
      benchmark::DoNotOptimize(body);
    } else {
      // A sorted map finds the place of each key in logarithmic time. An ordered_json would search
      // its members one by one on each insert, and its own cost would grow with the square of N.
      nlohmann::json v = codec_bench::ParsePlainJson(text);
      benchmark::DoNotOptimize(v);
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // Ten iterations taking 80 ms in total with N = 80,000 give 80,000,000 / 10 / 80,000 = 100 ns
  // per key. When N doubles, linear cost leaves this figure about level, while quadratic cost
  // doubles it.
  state.counters["ns_per_key"] = ns / static_cast<double>(state.iterations()) / N;
}

// Each size is twice the one before, so neighbouring results show the growth directly. N appears
// both as the template argument and in the name; change them together, or the result is reported
// under the wrong size.
BENCHMARK(Keys<80000, true>)->Name("json/decode-80000-keys-raised/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<80000, false>)->Name("json/decode-80000-keys-raised/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<160000, true>)->Name("json/decode-160000-keys-raised/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<160000, false>)->Name("json/decode-160000-keys-raised/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<320000, true>)->Name("json/decode-320000-keys-raised/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<320000, false>)->Name("json/decode-320000-keys-raised/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<640000, true>)->Name("json/decode-640000-keys-raised/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Keys<640000, false>)->Name("json/decode-640000-keys-raised/reference")->Unit(benchmark::kMillisecond);

}  // namespace
