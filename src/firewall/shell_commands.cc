/*
 * Puts the filter, nat, mangle and address-list menus of /ip firewall into the command shell and
 * turns their verbs into FirewallManager calls. AddShellCommands builds each row with TableRow
 * from a TableSpec and callbacks. Adding a rule decodes the typed parameters through the record's
 * JSON fields, gives the rule an id, saves it and then asks whether the host took it. Rule
 * listings join the stored rules with the manager's reasons and host words by id. The callbacks
 * keep a plain pointer to the manager, so it must outlive the executor's table and suppliers.
 */
#include "firewall/shell_commands.h"

#include <type_traits>

#include "cli/args.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/strings.h"
#include "firewall/firewall_manager.h"
#include "firewall/forms.h"

namespace quenzo::firewall {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;
using cli::YellowLine;

// Values to offer for protocol. RuleFromArgs does not compare with this list; it passes the typed
// text on to decoding and saving.
const cli::Values kProtocols{.fixed = {"icmp", "tcp", "udp"}};
const cli::Values kInterfaces{.supplier = "interfaces"};

// What the four menus differ in.
struct TableSpec {
  const char* word;       // "filter"
  const char* denied;     // the viewer check's line
  const char* usage;      // an unknown verb
  const char* add_usage;  // add without its two required parameters
  // This and the next two are core::Sprintf formats that take exactly one %s, the id.
  const char* removed;    // "Filter rule %s removed."
  const char* enabled;    // "Filter rule %s enabled."
  // Null, like enabled, in the tables that pass no set_state to TableRow; StateChanged is then
  // never reached, so the null is not read.
  const char* disabled;
  int help_order;
  const char* help;
  // Must equal the name AddShellCommands gives to SetSupplier for this table, or Tab finds no ids.
  const char* id_supplier;    // the ids Tab offers
  // Last and with a default, so that kAddressList can leave it out.
  bool print_detail = false;  // "print detail" shows every field
};

// A blank rather than an empty string keeps "!" in the second place: "X!" is disabled and not
// applied, " !" is only not applied.
std::string Flag(bool disabled) { return disabled ? "X" : " "; }

// A stored rule the host does not have (it fails its check, the host
// refused it, or its interface list gives no interface) is flagged "!" and
// the reason follows the table, as the API listing gives it, so the table
// never shows a rule as working that is not.
template <class Rule>
std::string RuleFlags(const Rule& r, const FirewallManager::Reasons& not_applied) {
  return Flag(r.disabled) + (not_applied.contains(r.id) ? "!" : "");
}
// Walks the rules, not the reasons, so the lines come in table order and reasons that belong to
// other rule kinds are left out.
template <class Rule>
std::string NotApplied(const std::vector<Rule>& rules, const FirewallManager::Reasons& not_applied) {
  std::string out;
  for (const Rule& r : rules) {
    if (auto it = not_applied.find(r.id); it != not_applied.end()) {
      out += core::Sprintf("! %s is not applied: %s\n", Printable(r.id), Printable(it->second));
    }
  }
  return out;
}

// The keys an add takes: every field of the record but those the manager
// keeps itself, written with "-" for "_" (dst-port for dst_port).
enum class FieldType { kText, kList, kInt, kBool };
// The key views a string literal made by the macro below, so these static vectors never point at
// text that has gone.
struct AddField {
  std::string_view key;  // the record's key
  FieldType type;
};
// Whatever is not a list, bool or text counts as a number. A field of a new type added to a table
// would compile here and be parsed with ParseInt, so give it its own branch.
template <class T>
constexpr FieldType TypeOf() {
  if constexpr (std::is_same_v<T, TextList>) {
    return FieldType::kList;
  } else if constexpr (std::is_same_v<T, bool>) {
    return FieldType::kBool;
  } else if constexpr (std::is_same_v<T, Text>) {
    return FieldType::kText;
  } else {
    return FieldType::kInt;
  }
}
// Only key and type are used, but the field tables call the macro with four arguments, so all four
// must stay in the list.
#define QUENZO_FIREWALL_ADD_FIELD(key, type, flags, form) AddField{#key, TypeOf<type>()},
const std::vector<AddField> kFilterFields = {QUENZO_FIREWALL_FILTER_RULE_FIELDS(QUENZO_FIREWALL_ADD_FIELD)};
const std::vector<AddField> kNATFields = {QUENZO_FIREWALL_NAT_RULE_FIELDS(QUENZO_FIREWALL_ADD_FIELD)};
const std::vector<AddField> kMangleFields = {QUENZO_FIREWALL_MANGLE_RULE_FIELDS(QUENZO_FIREWALL_ADD_FIELD)};
#undef QUENZO_FIREWALL_ADD_FIELD

// Takes the record's spelling, not the dashed one. A key named here is both refused by
// RuleFromArgs as unknown and kept out of what AddParams offers.
bool Settable(std::string_view key) {
  return key != "id" && key != "order" && key != "packets" && key != "bytes" && key != "disabled";
}

// Works one way only. Callers compare dashed forms instead of turning a typed name back into a
// key, and RuleDetails prints the same names that add takes.
std::string DashName(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    c = c == '_' ? '-' : c;
  }
  return out;
}

// The rule an add names, through the record's own decoding, so that the
// shell takes exactly the fields the API takes and the manager refuses the
// same ones. A list takes its values separated by commas.
template <class Rule>
core::Result<Rule> RuleFromArgs(const Args& args, const std::vector<AddField>& fields, Rule rule) {
  // Holds only the keys that were typed. The rule passed in supplies the starting values that
  // FromValue decodes onto.
  core::json::Value body = core::json::Value::object();
  for (const auto& [name, value] : args.params) {
    const AddField* field = nullptr;
    for (const AddField& f : fields) {
      // Compares the dashed spelling exactly: dst-port finds dst_port, while a typed dst_port
      // matches nothing.
      if (Settable(f.key) && DashName(f.key) == name) {
        field = &f;
      }
    }
    // A mistyped key, or one the manager keeps such as packets, ends the add before anything is
    // saved instead of being dropped silently.
    if (field == nullptr) {
      return core::Fail(core::Invalid("unknown parameter %q", name));
    }
    // The body needs the record's own key, since the JSON fields are named from the field table,
    // not from the typed name.
    const std::string key(field->key);
    switch (field->type) {
      case FieldType::kText:
        body[key] = value;
        break;
      case FieldType::kBool:
        body[key] = cli::IsYes(value);
        break;
      // Parsed here because the body must hold a JSON number; this way the error can also quote
      // the text as typed.
      case FieldType::kInt: {
        auto n = cli::ParseInt(value);
        if (!n) {
          return core::Fail(core::Invalid("invalid %s %q: want a number", key, value));
        }
        body[key] = *n;
        break;
      }
      case FieldType::kList: {
        // Made an array before the loop, so that an empty value yields an empty list rather than a
        // missing key.
        body[key] = core::json::Value::array();
        std::string_view rest = value;
        // For "a, b" the first pass pushes a and leaves " b", which is trimmed to b. The last
        // piece has no comma, and substr with npos runs to the end. "a,,b" keeps an empty middle
        // value, while "a," gives just a, because nothing is left after the comma.
        while (!rest.empty()) {
          const auto comma = rest.find(',');
          body[key].push_back(std::string(core::TrimSpace(rest.substr(0, comma))));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        break;
      }
    }
  }
  // Type and field errors of the record surface here. On failure the rule, perhaps partly filled,
  // is discarded and only the error goes back.
  if (auto r = core::json::FromValue(body, rule); !r) {
    return core::Fail(r.error());
  }
  return rule;
}

// What Tab offers after add: every key the add takes.
std::vector<cli::Param> AddParams(const std::vector<AddField>& fields, std::vector<cli::Param> offered) {
  // The hand-written entries come first because they carry value lists; the remaining settable
  // fields follow in table order by name alone. The comparison uses dashed names, so an entry
  // written as src_address would not be recognised and src-address would be offered as well.
  for (const AddField& f : fields) {
    const std::string name = DashName(f.key);
    bool known = !Settable(f.key);
    for (const auto& p : offered) {
      known = known || p.key == name;
    }
    if (!known) {
      offered.push_back({.key = name});
    }
  }
  return offered;
}

// The success line is built only after the manager has agreed; otherwise its error is the whole
// output.
CommandOutput Removed(const TableSpec& tab, const std::string& id,
                      const std::function<core::Result<void>(const std::string&)>& call) {
  if (auto r = call(id); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf(tab.removed, Printable(id)))};
}

// Takes the state in the manager's sense, where true means disabled. TableRow inverts the verb's
// flag before it calls this.
CommandOutput StateChanged(const TableSpec& tab, const std::string& id, bool disabled,
                           const std::function<core::Result<void>(const std::string&, bool)>& call) {
  if (auto r = call(id, disabled); !r) {
    return {ErrorLine("Error: ", r.error())};
  }
  return {GreenLine(core::Sprintf(disabled ? tab.disabled : tab.enabled, Printable(id)))};
}

// The row of one table: print, add, remove, and enable and disable where
// the table takes them.
cli::CommandRow TableRow(const TableSpec& tab, std::function<CommandOutput(const CommandRequest&)> print, cli::Verb add,
                         std::function<core::Result<void>(const std::string&)> remove,
                         std::function<core::Result<void>(const std::string&, bool)> set_state) {
  const cli::Values ids{.supplier = tab.id_supplier};
  // Starts with add; the verbs that act on an existing id are appended below.
  std::vector<cli::Verb> verbs = {std::move(add)};
  std::function<CommandOutput(const std::string&, bool)> set_enabled;
  // Stays empty when the table has no set_state. RecordStateVerbs receives it either way, and an
  // empty function stands for a table without enable and disable.
  if (set_state) {
    // Captures copies, since the verb is run long after this call has returned. The verb says
    // enabled and the manager wants disabled, hence the negation: enable arrives as true and is
    // passed on as false.
    set_enabled = [tab, set_state](const std::string& id, bool enabled) {
      return StateChanged(tab, id, !enabled, set_state);
    };
  }
  // set_enabled is moved away in this call and must not be used afterwards.
  for (cli::Verb& v : cli::RecordStateVerbs(
           core::Sprintf("/ip firewall %s", tab.word), "<id>", ids,
           [tab, remove](const std::string& id) { return Removed(tab, id, remove); }, std::move(set_enabled))) {
    verbs.push_back(std::move(v));
  }
  std::vector<cli::Word> print_words;
  // Only offers the word. Detail looks for the same literal in the request, so the two spellings
  // must change together.
  if (tab.print_detail) {
    print_words.push_back({.word = "detail"});
  }
  return cli::MenuRow({{"ip"}, {"firewall"}, {tab.word}}, {.print = std::move(print),
                                                           .print_words = std::move(print_words),
                                                           .verbs = std::move(verbs),
                                                           .usage = tab.usage,
                                                           .access = cli::Access::kNotRead,
                                                           .denied = tab.denied,
                                                           .help = {{.order = tab.help_order,
                                                                     .level = 3,
                                                                     .path = core::Sprintf("/ip firewall %s", tab.word),
                                                                     .description = tab.help}}});
}

// The members are given by position and nearly all are const char*, so two swapped strings would
// still compile and merely show the wrong message.
const TableSpec kFilter{"filter",
                        "Permission denied: viewer role cannot modify firewall",
                        "Usage: /ip firewall filter [print|add|remove|enable|disable]",
                        "Usage: /ip firewall filter add chain=<input|forward|output> action=<accept|drop|reject> "
                        "[protocol=...] [dst-port=...]",
                        "Filter rule %s removed.",
                        "Filter rule %s enabled.",
                        "Filter rule %s disabled.",
                        2061,
                        "Traffic filtering rules (print, add, remove)",
                        "firewall-filter",
                        true};
const TableSpec kNAT{"nat",
                     "Permission denied: viewer role cannot modify firewall",
                     "Usage: /ip firewall nat [print|add|remove|enable|disable]",
                     "Usage: /ip firewall nat add chain=<srcnat|dstnat> action=<masquerade|dst-nat|src-nat> "
                     "[out-interface=...] [to-addresses=...]",
                     "NAT rule %s removed.",
                     "NAT rule %s enabled.",
                     "NAT rule %s disabled.",
                     2062,
                     "Source & destination NAT rules (print, add, remove)",
                     "firewall-nat",
                     true};
// The two null messages belong with the nullptr set_state in AddShellCommands. Giving this table
// enable and disable means supplying both messages as well as the callback.
const TableSpec kMangle{"mangle",
                        "Permission denied",
                        "Usage: /ip firewall mangle [print|add|remove]",
                        "Usage: /ip firewall mangle add chain=... action=...",
                        "Mangle rule %s removed.",
                        nullptr,
                        nullptr,
                        2063,
                        "Packet marking and QoS (print, add, remove)",
                        "firewall-mangle",
                        true};
// Leaves print_detail at false, as AddressListTable has no detailed form.
const TableSpec kAddressList{"address-list",
                             "Permission denied",
                             "Usage: /ip firewall address-list [print|add|remove]",
                             "Usage: /ip firewall address-list add list=<name> address=<cidr> [comment=...]",
                             "Address list entry %s removed.",
                             nullptr,
                             nullptr,
                             2064,
                             "Dynamic & static address groups (print, add, remove)",
                             "firewall-address-list"};

// Whether the words after the menu ask for "print detail".
bool Detail(const CommandRequest& req) {
  // Skips the first word, so detail counts only in a later place, in any letter case. A request
  // without words never enters the loop and gets the plain table.
  for (std::size_t i = 1; i < req.words.size(); ++i) {
    if (core::EqualFoldASCII(req.words[i], "detail")) {
      return true;
    }
  }
  return false;
}

// What the host holds of a rule, in the words the API listing gives
// ("host"), or "-" for a rule it does not hold.
std::string Summary(const FirewallManager::Reasons& host, const std::string& id) {
  // An entry that is present but empty also gives "-", so the SUMMARY cell is not left blank.
  auto it = host.find(id);
  return it == host.end() || it->second.empty() ? std::string("-") : Printable(it->second);
}

// One value of a field as the shell takes it back: lists joined with
// commas, texts with blanks in double quotes.
std::string FieldValue(const core::json::Value& v) {
  // Each element goes through the same quoting, so the values a and b c print as a,"b c". An empty
  // text prints as a pair of quotes, which keeps out non-empty and the comma test right even when
  // the first element is empty.
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) {
      out += (out.empty() ? "" : ",") + FieldValue(e);
    }
    return out;
  }
  // Numbers and bools print as their JSON text, for example 80 or true.
  if (!v.is_string()) {
    return v.dump();
  }
  const std::string text = Printable(v.get<std::string>());
  return text.empty() || text.find(' ') != std::string::npos ? core::Quote(text) : text;
}

// print detail: every field a rule holds, in the order of its record, then
// what the host holds of it or why it holds nothing.
template <class Rule>
std::string RuleDetails(const std::vector<Rule>& rules, const FirewallManager::Reasons& not_applied,
                        const FirewallManager::Reasons& host) {
  std::string out;
  int n = 0;
  for (const Rule& r : rules) {
    // The number counts from 0 and is only for reading; the verbs take the id. Flags are one or
    // two characters long, so padding to two keeps the fields aligned.
    out += core::Sprintf("%2d %-2s", n++, RuleFlags(r, not_applied));
    // Needs a name of its own: items() only refers to the value, and calling it on a temporary in
    // the loop header would leave the loop reading a destroyed object.
    const core::json::Value fields = core::json::ToValue(r);
    for (const auto& [key, value] : fields.items()) {
      out += " " + DashName(key) + "=" + FieldValue(value);
    }
    out += "\n";
    // A reason takes precedence over host words, so a rule found in both maps shows only why it is
    // not applied. A rule in neither gets no extra line.
    if (auto it = not_applied.find(r.id); it != not_applied.end()) {
      out += "      not applied: " + Printable(it->second) + "\n";
    } else if (auto words = host.find(r.id); words != host.end()) {
      out += "      host: " + Printable(words->second) + "\n";
    }
    out += "\n";
  }
  return out;
}

// Tables of records the verbs name by id: the id is the last column, so
// that what remove, enable and disable take can be read off the listing.
// SUMMARY is what the host holds of the rule, as the API listing gives it.
std::string FilterTable(FirewallManager& fw, bool detail) {
  // Rules, reasons and host words come from three calls and are joined by id. A rule without an
  // entry in either map gets no "!" and a "-" under SUMMARY.
  const auto rules = fw.ListFilterRules();
  const auto not_applied = fw.NotApplied();
  const auto host = fw.HostRuleWords();
  if (detail) {
    return RuleDetails(rules, not_applied, host);
  }
  cli::TableWriter t(
      {"FLAGS", "CHAIN", "ACTION", "PROTO", "SRC-ADDR", "DST-ADDR", "DST-PORT", "SUMMARY", "COMMENT", "ID"});
  for (const auto& r : rules) {
    // Cells are matched to headers by position, so a new column needs its header and its cell in
    // the same place.
    t.AddRow({RuleFlags(r, not_applied), Printable(r.chain), Printable(r.action), Printable(r.protocol),
              Printable(r.src_address), Printable(r.dst_address), Printable(r.dst_port), Summary(host, r.id),
              Printable(r.comment), Printable(r.id)});
  }
  return t.Render() + NotApplied(rules, not_applied);
}

// Reads the same two maps as FilterTable, keyed by id alone. Ids therefore have to differ between
// rule kinds, or a NAT rule would show another rule's reason.
std::string NATTable(FirewallManager& fw, bool detail) {
  const auto rules = fw.ListNATRules();
  const auto not_applied = fw.NotApplied();
  const auto host = fw.HostRuleWords();
  if (detail) {
    return RuleDetails(rules, not_applied, host);
  }
  cli::TableWriter t({"FLAGS", "CHAIN", "ACTION", "OUT-IFACE", "TO-ADDRESSES", "TO-PORTS", "SUMMARY", "COMMENT", "ID"});
  for (const auto& r : rules) {
    t.AddRow({RuleFlags(r, not_applied), Printable(r.chain), Printable(r.action), Printable(r.out_interface),
              Printable(r.to_addresses), Printable(r.to_ports), Summary(host, r.id), Printable(r.comment),
              Printable(r.id)});
  }
  return t.Render() + NotApplied(rules, not_applied);
}

std::string MangleTable(FirewallManager& fw, bool detail) {
  const auto rules = fw.ListMangleRules();
  const auto not_applied = fw.NotApplied();
  const auto host = fw.HostRuleWords();
  if (detail) {
    return RuleDetails(rules, not_applied, host);
  }
  cli::TableWriter t({"FLAGS", "CHAIN", "ACTION", "PASSTHROUGH", "SUMMARY", "COMMENT", "ID"});
  for (const auto& r : rules) {
    // Spelled out as words, which matches how print detail shows the same bool.
    t.AddRow({RuleFlags(r, not_applied), Printable(r.chain), Printable(r.action), r.passthrough ? "true" : "false",
              Summary(host, r.id), Printable(r.comment), Printable(r.id)});
  }
  return t.Render() + NotApplied(rules, not_applied);
}

// An entry that never reaches its set is flagged "!" and why follows the
// table, as for rules.
std::string AddressListTable(FirewallManager& fw) {
  cli::TableWriter t({"FLAGS", "LIST", "ADDRESS", "COMMENT", "ID"});
  std::string reasons;
  for (const auto& e : fw.ListAddressLists()) {
    // The reason is worked out from the entry itself, not looked up in the manager's map, so table
    // and reasons come from one listing in a single pass.
    const std::string why = EntryNotApplied(e);
    t.AddRow({Flag(e.disabled) + (why.empty() ? "" : "!"), Printable(e.name), Printable(e.address),
              Printable(e.comment), Printable(e.id)});
    if (!why.empty()) {
      reasons += core::Sprintf("! %s is not applied: %s\n", Printable(e.id), Printable(why));
    }
  }
  return t.Render() + reasons;
}

// An added rule the host does not have (an interface list no interface
// holds, ...) is said to be stored but not applied, with why.
CommandOutput Added(FirewallManager& fw, const std::string& id, std::string_view done) {
  // Call this only after a successful save. The rule is stored in both cases, so a reason turns
  // the line yellow rather than into an error: "Mangle rule added. It is not applied: ...". An
  // empty reason means there is nothing to report.
  if (std::string why = fw.NotAppliedReason(id); !why.empty()) {
    return {YellowLine(core::Sprintf("%s It is not applied: %s", done, Printable(why)))};
  }
  return {GreenLine(std::string(done))};
}

CommandOutput AddFilter(FirewallManager& fw, const Args& args) {
  auto chain = args.NonEmpty("chain");
  auto action = args.NonEmpty("action");
  // Checks only that both are present, to answer with the usage line. RuleFromArgs reads the
  // values again from args, and decoding and saving judge them.
  if (!chain || !action) {
    return {RedLine(kFilter.add_usage)};
  }
  auto r = RuleFromArgs(args, kFilterFields, FilterRule{});
  if (!r) {
    return {ErrorLine("Error adding filter rule: ", r.error())};
  }
  // Kept as a separate copy because the rule is moved into SaveFilterRule, and Added still needs
  // the id to look up the reason.
  const std::string id = r->id.empty() ? core::UnixNanoID("filter") : r->id;
  r->id = id;
  if (auto saved = fw.SaveFilterRule(std::move(*r)); !saved) {
    return {ErrorLine("Error adding filter rule: ", saved.error())};
  }
  return Added(fw, id, "Firewall filter rule added.");
}

// Follows the same steps as AddFilter: usage, decode, id, save, then the host's answer. The id
// must be set before the save, so that Added asks about the rule just stored.
CommandOutput AddNAT(FirewallManager& fw, const Args& args) {
  auto chain = args.NonEmpty("chain");
  auto action = args.NonEmpty("action");
  if (!chain || !action) {
    return {RedLine(kNAT.add_usage)};
  }
  auto r = RuleFromArgs(args, kNATFields, NATRule{});
  if (!r) {
    return {ErrorLine("Error adding NAT rule: ", r.error())};
  }
  const std::string id = r->id.empty() ? core::UnixNanoID("nat") : r->id;
  r->id = id;
  if (auto saved = fw.SaveNATRule(std::move(*r)); !saved) {
    return {ErrorLine("Error adding NAT rule: ", saved.error())};
  }
  return Added(fw, id, "Firewall NAT rule added.");
}

CommandOutput AddMangle(FirewallManager& fw, const Args& args) {
  auto chain = args.NonEmpty("chain");
  auto action = args.NonEmpty("action");
  if (!chain || !action) {
    return {RedLine(kMangle.add_usage)};
  }
  // The starting value makes passthrough true when the parameter is not typed; passthrough=no
  // overrides it.
  auto r = RuleFromArgs(args, kMangleFields, MangleRule{.passthrough = true});
  if (!r) {
    return {ErrorLine("Error: ", r.error())};
  }
  const std::string id = r->id.empty() ? core::UnixNanoID("mangle") : r->id;
  r->id = id;
  if (auto saved = fw.SaveMangleRule(std::move(*r)); !saved) {
    return {ErrorLine("Error: ", saved.error())};
  }
  return Added(fw, id, "Mangle rule added.");
}

// Reads its parameters by name instead of through RuleFromArgs, because an entry has no field
// table here. What the user types as list is stored as the entry's name.
CommandOutput AddListEntry(FirewallManager& fw, const Args& args) {
  auto list = args.NonEmpty("list");
  auto address = args.NonEmpty("address");
  if (!list || !address) {
    return {RedLine(kAddressList.add_usage)};
  }
  AddressListEntry e;
  // Copied, not moved: the message at the end prints list and address after the entry has been
  // handed over.
  e.name = *list;
  e.address = *address;
  e.comment = args.Get("comment");
  e.disabled = false;
  if (auto saved = fw.SaveAddressListEntry(std::move(e)); !saved) {
    return {ErrorLine("Error: ", saved.error())};
  }
  return {GreenLine(core::Sprintf("Added %s to address list %s.", Printable(*address), Printable(*list)))};
}

// One template serves all four listings through a pointer to member. Each call lists afresh, so
// Tab follows adds and removals. The listing returns its own vector, which is why the ids can be
// moved out of it.
template <class Rule>
cli::SupplierFn Ids(FirewallManager* fw, std::vector<Rule> (FirewallManager::*list)()) {
  return [fw, list]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& r : (fw->*list)()) {
      out.push_back(std::move(r.id));
    }
    return out;
  };
}

}  // namespace

void AddShellCommands(cli::Executor& executor, FirewallManager& firewall) {
  // A pointer, so that the lambdas capture an address; capturing the reference by value would try
  // to copy the manager.
  FirewallManager* fw = &firewall;
  auto& table = executor.table();
  // The parent menu. Its help order, 2060, sits just before the 2061 to 2064 of the four tables.
  table.Add(cli::MenuOfMenus(
      table, {{"ip"}, {"firewall"}}, "Firewall subsystem. Available: ", "Unknown firewall table: ",
      {{.order = 2060, .level = 2, .path = "/ip firewall", .description = "Netfilter / iptables firewall"}}));
  // Entries such as src-address have a key but no values to offer. The state callback passes
  // disabled on unchanged, since the inversion has already happened in TableRow.
  table.Add(TableRow(
      kFilter, [fw](const CommandRequest& req) { return CommandOutput{FilterTable(*fw, Detail(req))}; },
      {.word = {.word = "add",
                .params = AddParams(kFilterFields, {{"chain", {.fixed = {"forward", "input", "output"}}},
                                                    {"action", {.fixed = {"accept", "drop", "reject"}}},
                                                    {"protocol", kProtocols},
                                                    {"src-address"},
                                                    {"dst-address"},
                                                    {"dst-port"},
                                                    {"comment"}})},
       .run = [fw](const CommandRequest&, const Args& args) { return AddFilter(*fw, args); }},
      [fw](const std::string& id) { return fw->DeleteFilterRule(id); },
      [fw](const std::string& id, bool disabled) { return fw->SetFilterRuleState(id, disabled); }));
  // The values for out-interface come from the supplier named in kInterfaces; the other lists are
  // fixed.
  table.Add(TableRow(
      kNAT, [fw](const CommandRequest& req) { return CommandOutput{NATTable(*fw, Detail(req))}; },
      {.word = {.word = "add",
                .params = AddParams(kNATFields,
                                    {{"chain", {.fixed = {"dstnat", "srcnat"}}},
                                     {"action", {.fixed = {"accept", "dst-nat", "masquerade", "redirect", "src-nat"}}},
                                     {"out-interface", kInterfaces},
                                     {"to-addresses"},
                                     {"to-ports"},
                                     {"comment"}})},
       .run = [fw](const CommandRequest&, const Args& args) { return AddNAT(*fw, args); }},
      [fw](const std::string& id) { return fw->DeleteNATRule(id); },
      [fw](const std::string& id, bool disabled) { return fw->SetNATRuleState(id, disabled); }));
  // The closing nullptr becomes an empty set_state, so this menu gets no enable or disable, in
  // line with its usage text.
  table.Add(TableRow(
      kMangle, [fw](const CommandRequest& req) { return CommandOutput{MangleTable(*fw, Detail(req))}; },
      {.word = {.word = "add",
                .params = AddParams(kMangleFields,
                                    {{"chain", {.fixed = {"forward", "input", "output", "postrouting", "prerouting"}}},
                                     {"action", {.fixed = {"accept", "mark-packet", "mark-routing"}}},
                                     {"comment"}})},
       .run = [fw](const CommandRequest&, const Args& args) { return AddMangle(*fw, args); }},
      [fw](const std::string& id) { return fw->DeleteMangleRule(id); }, nullptr));
  // The parameters are written out by hand and must stay the same three that AddListEntry reads.
  // print ignores its request, as there is no detail to ask for.
  table.Add(TableRow(
      kAddressList, [fw](const CommandRequest&) { return CommandOutput{AddressListTable(*fw)}; },
      {.word = {.word = "add", .params = {{"list"}, {"address"}, {"comment"}}},
       .run = [fw](const CommandRequest&, const Args& args) { return AddListEntry(*fw, args); }},
      [fw](const std::string& id) { return fw->DeleteAddressListEntry(id); }, nullptr));
  // The names repeat the id_supplier of each TableSpec. A listing fits Ids only if it takes no
  // arguments, is not const and returns a vector of records with an id.
  executor.SetSupplier("firewall-filter", Ids(fw, &FirewallManager::ListFilterRules));
  executor.SetSupplier("firewall-nat", Ids(fw, &FirewallManager::ListNATRules));
  executor.SetSupplier("firewall-mangle", Ids(fw, &FirewallManager::ListMangleRules));
  executor.SetSupplier("firewall-address-list", Ids(fw, &FirewallManager::ListAddressLists));
}

}  // namespace quenzo::firewall
