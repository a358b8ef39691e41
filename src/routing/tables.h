// Routing tables: the table-name file /etc/iproute2/rt_tables, through which
// `ip` understands table names in route and rule commands, the number-name
// map built from it and the custom tables, and the checks of a new table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "routing/records.h"

namespace quenzo::routing {

inline constexpr std::uint32_t kTableDefault = 253;
inline constexpr std::uint32_t kTableMain = 254;
inline constexpr std::uint32_t kTableLocal = 255;

// The table the gateway health checks keep their probe paths in (routes to
// the probe targets through each checked route's own gateway, looked up by
// probes bound to that route's interface only). Hidden from the listings and
// refused to administrators.
inline constexpr std::uint32_t kProbeTable = 4294967040U;  // 0xffffff00
// The preference of the rules that send those probes to kProbeTable: right
// before the main table's rule, whose routes a withdrawn route has left.
inline constexpr std::uint32_t kProbeRulePref = 32765;

// A decimal table number 0-4294967295 (digits only); nullopt otherwise.
std::optional<std::uint32_t> ParseTableNumber(std::string_view text);

// Table numbers and names: the three built-in ones, the lines of the
// table-name file (a later line overrides), then the custom tables.
class TableMap {
 public:
  TableMap();
  void Set(std::uint32_t id, std::string name);

  // The name of a number; empty when it has none.
  std::string_view NameOf(std::uint32_t id) const;
  // The listing's text of a table: its name, else "main" for 254 and 0,
  // else the number.
  std::string Text(std::uint32_t id) const;
  // The number of a table as stored with a route: "", "main", "default",
  // "local"; a name (without regard to case); a decimal number; else main.
  std::uint32_t IdByName(std::string_view name) const;
  // Whether the name is a table's name (without regard to case).
  bool Known(std::string_view name) const;

 private:
  void Reindex();
  std::unordered_map<std::uint32_t, std::string> names_;
  std::unordered_map<std::string, std::uint32_t> ids_;  // lower-case name
};

// The map read from the table-name file, read again only when the file
// changed (its size, time or inode) or the custom tables did. Thread-safe.
class TableNames {
 public:
  explicit TableNames(std::filesystem::path rt_tables);

  void SetCustom(std::vector<RoutingTableItem> custom);
  std::shared_ptr<const TableMap> Get();

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
  std::vector<RoutingTableItem> custom_;
  std::shared_ptr<const TableMap> map_;
  struct Signature {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const Signature&, const Signature&) = default;
  } signature_;
};

// Creates the table-name file when it is missing: a copy of the shipped one,
// or the reserved lines. An existing file is left alone; errors are logged.
void InitTableNameFile(const std::filesystem::path& rt_tables, const std::filesystem::path& shipped);

// Appends "ID\tNAME" for every custom table whose name stands on no line of
// the file yet; nothing else is changed. Written atomically, mode 0644.
core::Result<void> RegisterTables(const std::filesystem::path& rt_tables, const std::vector<RoutingTableItem>& custom);

// A new table's name: one word of letters, digits, '.', '_' and '-', not a
// built-in table's name.
core::Result<void> CheckTableName(std::string_view name);
// A new table's number: 1-4294967295 but 253-255 and the probe table.
core::Result<void> CheckTableID(std::int64_t id);

}  // namespace quenzo::routing
