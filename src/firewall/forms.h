// The forms of the values that reach the ruleset, the address sets and the
// connection-tracking tool, and the checks of whole records built on them.
//
// Every value that becomes a word of an iptables-restore line, an ipset
// payload or a conntrack argument is checked against its form before it is
// stored, and again when the ruleset is compiled (a record read from a file
// that fails is left out): a value can thus never add or cut a line or a
// word, escape a quote, read as an option or make a tool look a name up.
//
// A refusal is an ErrorKind::kInvalid error that names the key and the value:
//   invalid src_address "10.0.0.1/40": want an IPv4 address or network, optionally after "!"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "firewall/numbers.h"
#include "firewall/rules.h"

namespace quenzo::firewall {

// The ids of rules sit inside the comment of each of their lines, which the
// kernel keeps to 255 bytes together with "id:".
inline constexpr std::size_t kMaxRuleIDLength = 252;
// The kernel's log prefix holds 29 bytes; the compiler adds ": ".
inline constexpr std::size_t kMaxLogPrefixLength = 27;
// Chain names: the kernel's 29 bytes less the terminating zero.
inline constexpr std::size_t kMaxChainNameLength = 28;
// Set names hold 31 bytes; address lists get the prefix "nv_".
inline constexpr std::size_t kMaxListNameLength = 28;

// The forms, one by one. Each returns the reason a value does not fit
// ("want ..."), or an empty text when it fits. Empty values are the
// caller's concern: the record checks skip them.
std::string FormProblem(Form form, std::string_view value);

// Single forms shared with the other checks (numbers.h has the numbers and
// port lists).
bool IsIPv4Address(std::string_view text);
// An IPv4 address or network ADDRESS/BITS with 0 <= BITS <= 32.
bool IsIPv4AddressOrNetwork(std::string_view text);
// A chain name: 1-28 of letters, digits, '_' and '-', not beginning with '-'.
bool IsChainName(std::string_view name);
// An address-list name: 1-28 of letters, digits, '_', '-', '.' and blanks,
// not beginning with '-', "geo:" or "geo_".
bool IsAddressListName(std::string_view name);
// A country code of the country table or a preset word, any case.
bool IsCountryOrPreset(std::string_view text);

// The longest time an address set keeps an entry (ipset's limit).
inline constexpr std::int64_t kMaxListTimeoutSeconds = 2147483;
// An address-list timeout in seconds: 0 for "none" (the address stays),
// nullopt when the text is none of "none", a number of seconds, counts with
// units ("1d2h", "90s"; w, d, h, m, s), a clock "HH:MM:SS" or days and a
// clock ("1d 00:00:00"), or the time is 0 or over kMaxListTimeoutSeconds.
std::optional<std::int64_t> ListTimeoutSeconds(std::string_view text);

// The whole record, key by key in table order, then the rules that join
// keys: a chain and an action are required on every table, and every
// condition must compile (conditions.h). The first problem is returned.
core::Result<void> CheckFilterRule(const FilterRule& rule);
core::Result<void> CheckNATRule(const NATRule& rule);
core::Result<void> CheckMangleRule(const MangleRule& rule);
// The three by their record kind, for code written once for all three.
core::Result<void> CheckRule(const FilterRule& rule);
core::Result<void> CheckRule(const NATRule& rule);
core::Result<void> CheckRule(const MangleRule& rule);

// A rule against the list it is saved into (before: the list as stored,
// after: with the rule in it): a rule in a chain of the administrator's own
// needs a rule that jumps there, and in the nat table a source rewrite is
// never reached from dstnat (nor a destination rewrite from srcnat) through
// jumps. Only what the save brings in is refused, naming the saved rule's
// field.
core::Result<void> CheckInList(const std::vector<FilterRule>& before, const std::vector<FilterRule>& after,
                               const FilterRule& saved);
core::Result<void> CheckInList(const std::vector<NATRule>& before, const std::vector<NATRule>& after,
                               const NATRule& saved);
core::Result<void> CheckInList(const std::vector<MangleRule>& before, const std::vector<MangleRule>& after,
                               const MangleRule& saved);

// An address-list entry: its name and an IPv4 address or network (IPv6 is
// refused with its own message: the sets hold IPv4 only).
core::Result<void> CheckAddressListEntry(const AddressListEntry& entry);
// Why a stored entry never reaches its set (one read from a file edited by
// hand that fails its check): "" when it does, or when it is disabled. The
// listings show it, as they show rules that are not applied.
std::string EntryNotApplied(const AddressListEntry& entry);

// Actions each table compiles; filter "fasttrack-connection" stays accepted
// as it is (it accepts). A mangle action outside the compiled ones is
// refused with the reason this router cannot carry it out.
bool IsFilterAction(std::string_view action_lower);
bool IsNATAction(std::string_view action_lower);
bool IsMangleAction(std::string_view action_lower);

}  // namespace quenzo::firewall
