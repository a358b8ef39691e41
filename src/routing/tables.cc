/*
 * Keeps table numbers and names in step between the rt_tables file, the administrator's custom
 * tables and the rest of the routing code. ParseLine is the one reader of the file's lines, used
 * both to build the lookup map and to see which names the file already has. TableNames hands out a
 * shared, finished map and rebuilds it when the file or the custom list changes, with its mutex
 * guarding both. On a missing file InitTableNameFile has to run before RegisterTables, which would
 * otherwise create the file without the reserved lines.
 */
#include "routing/tables.h"

#include <sys/stat.h>

#include <charconv>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::routing {
namespace {

// Number, tab, name: the same form that RegisterTables appends and ParseLine reads.
constexpr std::string_view kReservedLines = "# reserved values\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n";

// The (number, name) of a table-name line, or nullopt for comments and
// lines that are not one.
std::optional<std::pair<std::uint32_t, std::string_view>> ParseLine(std::string_view raw) {
  const std::string_view line = core::TrimSpace(raw);
  if (line.empty() || line.front() == '#') {
    return std::nullopt;
  }
  const auto words = core::SplitFields(line);
  // Words after the second are ignored, so "100 vpn extra" gives (100, vpn).
  if (words.size() < 2) {
    return std::nullopt;
  }
  auto id = ParseTableNumber(words[0]);
  if (!id) {
    return std::nullopt;
  }
  // The name is a view, not a copy: callers store or compare it before the line's text goes away.
  return std::make_pair(*id, words[1]);
}

}  // namespace

std::optional<std::uint32_t> ParseTableNumber(std::string_view text) {
  // The largest number, 4294967295, has ten digits. Stopping there keeps the sum below 10^10,
  // which cannot overflow 64 bits before the range check; it also refuses longer forms with
  // leading zeros.
  if (text.empty() || text.size() > 10) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffULL) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// ---------------------------------------------------------------------------
// TableMap

TableMap::TableMap() {
  names_[kTableMain] = "main";
  names_[kTableDefault] = "default";
  names_[kTableLocal] = "local";
  // One rebuild after the three direct writes, where three calls of Set would rebuild three times.
  Reindex();
}

void TableMap::Set(std::uint32_t id, std::string name) {
  names_[id] = std::move(name);
  // The index is rebuilt whole because a number may be renamed: after Set(100, "a") and Set(100,
  // "b") the name "a" must no longer lead to 100.
  Reindex();
}

void TableMap::Reindex() {
  ids_.clear();
  for (const auto& [id, name] : names_) {
    ids_.emplace(core::ToLowerASCII(name), id);
  }
}

// The view points into the map's own string, so it is good only while the map lives and that
// number is not renamed.
std::string_view TableMap::NameOf(std::uint32_t id) const {
  auto it = names_.find(id);
  return it == names_.end() ? std::string_view() : std::string_view(it->second);
}

std::string TableMap::Text(std::uint32_t id) const {
  if (std::string_view n = NameOf(id); !n.empty()) {
    return std::string(n);
  }
  // Number 0 gets here only when nothing named it; with the reserved lines loaded, Text(0) is
  // "unspec".
  if (id == kTableMain || id == 0) {
    return "main";
  }
  return std::to_string(id);
}

std::uint32_t TableMap::IdByName(std::string_view name) const {
  const std::string_view n = core::TrimSpace(name);
  // The three built-in names are answered before the index, so a file line that gives "main" to
  // another number cannot redirect them.
  if (n.empty() || n == "main") {
    return kTableMain;
  }
  if (n == "default") {
    return kTableDefault;
  }
  if (n == "local") {
    return kTableLocal;
  }
  if (auto it = ids_.find(core::ToLowerASCII(n)); it != ids_.end()) {
    return it->second;
  }
  // Names go before numbers: a file line that names some table "100" wins over reading "100" as a
  // number.
  if (auto id = ParseTableNumber(n)) {
    return *id;
  }
  // An unknown name falls back to main without an error; Known tells such a name apart.
  return kTableMain;
}

bool TableMap::Known(std::string_view name) const { return ids_.contains(core::ToLowerASCII(name)); }

// ---------------------------------------------------------------------------
// TableNames

TableNames::TableNames(std::filesystem::path rt_tables) : path_(std::move(rt_tables)) {}

void TableNames::SetCustom(std::vector<RoutingTableItem> custom) {
  std::lock_guard lock(mu_);
  custom_ = std::move(custom);
  // Dropping the map makes the next Get rebuild even if the file is unchanged. Callers that hold
  // the old map keep it intact.
  map_.reset();
}

std::shared_ptr<const TableMap> TableNames::Get() {
  std::lock_guard lock(mu_);
  // The signature is taken before the file is read. If the file changes in between, the older
  // signature is stored, so the next Get sees a difference and reads again.
  Signature sig;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    sig.exists = true;
    sig.inode = st.st_ino;
    sig.size = st.st_size;
    sig.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  // A missing file has a signature too, the default one, so its absence is cached like any other
  // state.
  if (map_ && sig == signature_) {
    return map_;
  }
  auto map = std::make_shared<TableMap>();
  if (sig.exists) {
    if (auto text = host::ReadFile(path_); text && text->has_value()) {
      core::ForEachLine(**text, [&](std::string_view line) {
        if (line.size() > 64 * 1024) {
          return;
        }
        if (auto entry = ParseLine(line)) {
          map->Set(entry->first, std::string(entry->second));
        }
      });
    }
  }
  for (const RoutingTableItem& t : custom_) {
    // Custom tables come last and override the file's name for a number. The range check precedes
    // the cast, which would turn 4294967396 into 100.
    if (t.table_id >= 0 && t.table_id <= 0xffffffffLL) {
      map->Set(static_cast<std::uint32_t>(t.table_id), t.name);
    }
  }
  map_ = std::move(map);
  signature_ = sig;
  return map_;
}

// ---------------------------------------------------------------------------
// The table-name file

void InitTableNameFile(const std::filesystem::path& rt_tables, const std::filesystem::path& shipped) {
  auto existing = host::ReadFile(rt_tables);
  if (!existing || existing->has_value()) {
    return;  // there, or unreadable: not ours to replace
  }
  std::string content(kReservedLines);
  if (auto copy = host::ReadFile(shipped); copy && copy->has_value()) {
    content = **copy;
  }
  if (auto w = host::WriteFileAtomic(rt_tables, content, 0644); !w) {
    logging::Printf("[RouteManager] Cannot create %s: %v", rt_tables.native(), w.error());
  }
}

core::Result<void> RegisterTables(const std::filesystem::path& rt_tables, const std::vector<RoutingTableItem>& custom) {
  auto read = host::ReadFile(rt_tables);
  std::string text = read && read->has_value() ? **read : std::string();
  // Kept to tell at the end whether any line was added.
  const std::string original = text;
  for (const RoutingTableItem& t : custom) {
    bool present = false;
    // The search runs over the growing text, so a name that occurs twice in custom is added once.
    // Only the name counts, with case: a line that gives it another number is present too.
    core::ForEachLine(text, [&](std::string_view line) {
      if (auto entry = ParseLine(line); entry && entry->second == t.name) {
        present = true;
      }
    });
    if (present) {
      continue;
    }
    // Without this, a last line "254 main" lacking its newline would run together with the first
    // added entry.
    if (!text.empty() && text.back() != '\n') {
      text.push_back('\n');
    }
    text += core::Sprintf("%d\t%s\n", t.table_id, t.name);
  }
  // Skipping the write leaves the file's time alone, so TableNames need not read it again.
  if (text == original && read && read->has_value()) {
    return {};
  }
  return host::WriteFileAtomic(rt_tables, text, 0644);
}

core::Result<void> CheckTableName(std::string_view name) {
  // A name is one word of ip's command line and of rt_tables: one that
  // begins with '-' or '.' would be read as an option or hide a file's
  // meaning, and one of digits alone as a table number.
  if (!name.empty() && (name.front() == '-' || name.front() == '.')) {
    return core::Fail(core::Invalid("invalid table name %q: it must begin with a letter, a digit or '_'", name));
  }
  // This also catches digit runs too long for ParseTableNumber, such as eleven nines.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
    return core::Fail(core::Invalid("invalid table name %q: a name of digits alone reads as a table number", name));
  }
  if (name.empty() || name.size() > 64) {
    return core::Fail(core::Invalid("invalid table name %q: use 1-64 letters, digits, '.', '_' or '-'", name));
  }
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) {
      return core::Fail(core::Invalid("invalid table name %q: use 1-64 letters, digits, '.', '_' or '-'", name));
    }
  }
  if (ParseTableNumber(name)) {
    return core::Fail(core::Invalid("invalid table name %q: a number names the table of that number", name));
  }
  for (std::string_view builtin : {"main", "default", "local", "unspec"}) {
    // Compared without case because the name index is lower-case: "Main" would share a key with
    // the built-in table.
    if (core::EqualFoldASCII(name, builtin)) {
      return core::Fail(core::Invalid("invalid table name %q: a built-in table has that name", name));
    }
  }
  return {};
}

// Takes 64 bits so that negative numbers and 4294967296 are refused before anything narrows them.
core::Result<void> CheckTableID(std::int64_t id) {
  if (id < 1 || id > 0xffffffffLL) {
    return core::Fail(core::Invalid("invalid table ID %d: must be 1-4294967295", id));
  }
  if (id >= kTableDefault && id <= kTableLocal) {
    return core::Fail(core::Invalid("invalid table ID %d: 253-255 are the built-in tables", id));
  }
  if (id == kProbeTable) {
    return core::Fail(core::Invalid("invalid table ID %d: reserved for gateway health checks", id));
  }
  return {};
}

}  // namespace quenzo::routing
