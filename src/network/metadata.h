// Interface metadata and role tags: what the kernel does not know about a
// link (its role, a description, the addresses the system keeps on it) and
// the list of role tags an administrator picks roles from. Everything lives
// in one settings file, loaded once and rewritten whole after every change
// through the record store: a change takes effect only once it is written, so
// a failed write is the operation's error and changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"
#include "host/record_store.h"

namespace quenzo::network {

inline constexpr const char* kDefaultMetadataPath = "/etc/norvane-router/metadata.json";

// What the metadata file may hold. It keeps one record per interface that
// ever had metadata, and a router lawfully has more interfaces than the
// codec's default 10,000 members per object (a few trunks carrying all 4094
// VLANs each); each record is a handful of values.
inline constexpr core::json::Limits kMetadataLimits{.max_members = 200'000, .max_values = 4'000'000};

struct InterfaceMetadata {
  std::string role;
  std::string description;
  std::vector<std::string> ip_addresses;
  bool auto_up = false;
  friend bool operator==(const InterfaceMetadata&, const InterfaceMetadata&) = default;
};
QUENZO_JSON_DECLARE(InterfaceMetadata);

struct RoleTag {
  std::string id;
  std::string name;
  std::string color;
  std::string description;
  bool builtin = false;
  friend bool operator==(const RoleTag&, const RoleTag&) = default;
};
QUENZO_JSON_DECLARE(RoleTag);

struct RoleTagWithUsage {
  RoleTag tag;
  int assigned_count = 0;
  std::vector<std::string> interfaces;
};
QUENZO_JSON_DECLARE(RoleTagWithUsage);

// The whole file.
struct MetadataStore {
  std::map<std::string, InterfaceMetadata> interfaces;
  std::vector<RoleTag> roles;
};
QUENZO_JSON_DECLARE(MetadataStore);

// The six shipped tags: wan, lan, dmz, guest, iot, mgmt.
const std::vector<RoleTag>& DefaultRoles();

class MetadataManager {
 public:
  // The store on path, or on kDefaultMetadataPath when path is empty; loads
  // the file (seeding and writing the built-in tags when none are stored). A
  // damaged file is logged, whatever of it decodes is kept, and the file is
  // kept aside at the next write.
  explicit MetadataManager(std::string path = {});
  MetadataManager(const MetadataManager&) = delete;
  MetadataManager& operator=(const MetadataManager&) = delete;

  // Every stored tag (the built-in ones when none is stored) with the
  // interfaces whose role names it (by name or id, without regard to case).
  std::vector<RoleTagWithUsage> GetRolesWithUsage() const;
  // Creates or updates a tag; returns it as stored.
  core::Result<RoleTag> SaveRole(RoleTag role);
  // Removes the tag; interfaces that referred to it get the role "LAN".
  core::Result<void> DeleteRole(std::string_view id);

  // The interface's record, or an empty one.
  InterfaceMetadata Get(std::string_view name) const;
  // Sets role and description (control characters are refused: both end up
  // in generated host files).
  core::Result<void> Set(std::string_view name, std::string_view role, std::string_view desc);
  core::Result<void> AddIP(std::string_view name, std::string_view cidr);
  core::Result<void> RemoveIP(std::string_view name, std::string_view cidr);
  // Interface name -> its non-empty list of kept addresses.
  std::map<std::string, std::vector<std::string>> GetAllWithIPs() const;
  core::Result<void> Delete(std::string_view name);
  core::Result<void> Rename(std::string_view old_name, std::string_view new_name);

  // Grows with every change: what a reader derived from the store at one
  // version holds for as long as the version stays.
  std::uint64_t Version() const { return version_.load(); }

  // Tells listener after every change that gave an interface another role
  // (Set, SaveRole renaming a tag, DeleteRole, Delete), once it is stored, in the changing task and
  // without the store's lock held: what derives from the roles (the
  // firewall's interface lists) follows at once. A rename is not told here:
  // the interface operations tell their participants of it.
  void OnRolesChanged(std::function<void()> listener);

 private:
  // What the tests observe inside (tests/network/metadata_access.h).
  friend struct MetadataManagerTestAccess;

  void Load();
  // Applies change to a copy of the store, writes it and only then makes it
  // the live store; the caller holds the write lock.
  template <class F>
  auto CommitLocked(F&& change) -> std::invoke_result_t<F, MetadataStore&>;
  // CommitLocked, then the role listeners when a role changed; lock (the
  // write lock, held on entry) is let go before they are told.
  template <class F>
  auto CommitRoles(std::unique_lock<std::shared_mutex>& lock, F&& change) -> std::invoke_result_t<F, MetadataStore&>;

  const std::string path_;
  mutable std::shared_mutex mu_;
  host::RecordStore<MetadataStore> file_;
  MetadataStore store_;
  std::atomic<std::uint64_t> version_{0};
  // Taken alone, never with mu_.
  std::mutex listeners_mu_;
  std::vector<std::function<void()>> role_listeners_;
};

// The interface roles of a metadata file as the firewall reads them: name ->
// role from the "interfaces" object. A missing file or one that does not
// decode gives no roles; entries that are not objects with a text "role"
// are left out.
std::map<std::string, std::string> ReadInterfaceRoles(const std::string& path);

}  // namespace quenzo::network

// Loading and saving of the stores, compiled once in metadata.cc.
extern template class quenzo::host::RecordStore<quenzo::network::MetadataStore>;
