/*
 * Keeps a role, description and address list for each interface, plus the role tags, in memory and
 * in one JSON file. Readers take mu_ shared and return copies; writers take it exclusively, check
 * their input and pass an edit to CommitLocked, which hands it to the record store and moves the
 * version. Edits that can alter an interface's role go through CommitRoles, which also calls the
 * registered listeners once the lock is released. ReadInterfaceRoles stands apart: it reads roles
 * straight from a file, with no manager.
 */
#include "network/metadata.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/json.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/record_store_impl.h"
#include "logging/log_store.h"

namespace quenzo::network {

QUENZO_JSON_DEFINE(InterfaceMetadata, F("role", &InterfaceMetadata::role),
                   F("description", &InterfaceMetadata::description),
                   F("ip_addresses", &InterfaceMetadata::ip_addresses, kOmitEmpty),
                   F("auto_up", &InterfaceMetadata::auto_up, kOmitEmpty));

QUENZO_JSON_DEFINE(RoleTag, F("id", &RoleTag::id), F("name", &RoleTag::name), F("color", &RoleTag::color),
                   F("description", &RoleTag::description), F("builtin", &RoleTag::builtin, kOmitEmpty));

QUENZO_JSON_DEFINE(RoleTagWithUsage, F("tag", &RoleTagWithUsage::tag, kInline),
                   F("assigned_count", &RoleTagWithUsage::assigned_count),
                   F("interfaces", &RoleTagWithUsage::interfaces));

QUENZO_JSON_DEFINE(MetadataStore, F("interfaces", &MetadataStore::interfaces),
                   F("roles", &MetadataStore::roles, kOmitEmpty));

namespace {

// An interface may hold a tag's name or its id, in either case: for a tag with id "guest" and name
// "Visitors", both "GUEST" and "visitors" refer to it.
bool RefersTo(std::string_view role, const RoleTag& tag) {
  return core::EqualFoldASCII(role, tag.name) || core::EqualFoldASCII(role, tag.id);
}

}  // namespace

// Built once on first use and kept until the program ends, so callers may hold the reference.
const std::vector<RoleTag>& DefaultRoles() {
  static const std::vector<RoleTag> roles = {
      {"wan", "WAN", "amber", "Public internet uplink interfaces", true},
      {"lan", "LAN", "blue", "Local area network", true},
      {"dmz", "DMZ", "purple", "Demilitarized zone / Public services", true},
      {"guest", "GUEST", "cyan", "Isolated guest network", true},
      {"iot", "IOT", "emerald", "Smart devices & sensors", true},
      {"mgmt", "MGMT", "rose", "Management & OOB network", true},
  };
  return roles;
}

// file_ is opened with path_, not the parameter, which may be empty or already moved from by then.
MetadataManager::MetadataManager(std::string path)
    : path_(path.empty() ? std::string(kDefaultMetadataPath) : std::move(path)),
      file_(path_, {.mode = 0644,
                    .dir_mode = 0755,
                    .source = "[Metadata] ",
                    // What decodes is kept: a hand-edited file with one bad
                    // member loses only that member.
                    .on_damage = host::DamagePolicy::kKeepDecoded,
                    .limits = kMetadataLimits}) {
  Load();
}

void MetadataManager::Load() {
  std::unique_lock lock(mu_);
  file_.Load(store_);
  // A file without roles, including one whose last tag was deleted, gets the default tags at
  // start. If they cannot be written the manager still runs with them in memory.
  if (store_.roles.empty()) {
    store_.roles = DefaultRoles();
    if (auto r = file_.Save(store_); !r) {
      logging::Printf("[Metadata] Cannot write %s: %v", path_, r.error());
    }
  }
}

// The caller must hold mu_ exclusively: store_ is edited and the version moved under that one
// lock. The version moves even when the commit fails, which costs readers no more than a needless
// rebuild.
template <class F>
auto MetadataManager::CommitLocked(F&& change) -> std::invoke_result_t<F, MetadataStore&> {
  auto r = file_.Commit(store_, std::forward<F>(change));
  // Readers keep what they derived from the store while this stays the same.
  version_.fetch_add(1);
  return r;
}

namespace {

// Interface name -> role, for the interfaces that have one.
std::map<std::string, std::string, std::less<>> RolesOf(const MetadataStore& store) {
  // Interfaces with an empty role are left out, so gaining or losing a record without a role
  // doesn't count as a role change in CommitRoles.
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, meta] : store.interfaces) {
    if (!meta.role.empty()) {
      out.emplace(name, meta.role);
    }
  }
  return out;
}

}  // namespace

// Takes the caller's lock, already held, and returns with it released, so the caller must not
// touch store_ afterwards. Listeners are called on this thread before the writer returns.
template <class F>
auto MetadataManager::CommitRoles(std::unique_lock<std::shared_mutex>& lock, F&& change)
    -> std::invoke_result_t<F, MetadataStore&> {
  const auto before = RolesOf(store_);
  auto r = CommitLocked(std::forward<F>(change));
  // Roles are compared as exact text, so an edit of only a description, or a failed commit, calls
  // no listener, while "lan" becoming "LAN" does.
  const bool changed = r && RolesOf(store_) != before;
  // Listeners run without mu_, so they can call Get and the other readers; with it still held
  // exclusively here, that would deadlock.
  lock.unlock();
  if (changed) {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard guard(listeners_mu_);
      // Calling from a copy lets a listener register another one without deadlocking on
      // listeners_mu_; the new one is first called at the next change.
      listeners = role_listeners_;
    }
    for (const auto& listener : listeners) {
      listener();
    }
  }
  return r;
}

void MetadataManager::OnRolesChanged(std::function<void()> listener) {
  std::lock_guard guard(listeners_mu_);
  role_listeners_.push_back(std::move(listener));
}

std::vector<RoleTagWithUsage> MetadataManager::GetRolesWithUsage() const {
  std::shared_lock lock(mu_);
  // Both sides are const lvalues, so this binds without a copy; the shared lock keeps store_.roles
  // in place while it is read.
  const std::vector<RoleTag>& tags = store_.roles.empty() ? DefaultRoles() : store_.roles;
  std::vector<RoleTagWithUsage> out;
  out.reserve(tags.size());
  for (const RoleTag& tag : tags) {
    RoleTagWithUsage u;
    u.tag = tag;
    for (const auto& [name, meta] : store_.interfaces) {
      if (RefersTo(meta.role, tag)) {
        u.interfaces.push_back(name);
      }
    }
    u.assigned_count = static_cast<int>(u.interfaces.size());
    out.push_back(std::move(u));
  }
  return out;
}

// An id that matches a stored tag, ignoring case, updates that tag; any other given id adds one.
// Without an id, one is made from the name. The lock is held from the search for a free id to the
// commit, so no other writer can take the id in between.
core::Result<RoleTag> MetadataManager::SaveRole(RoleTag role) {
  std::unique_lock lock(mu_);
  role.name = std::string(core::TrimSpace(role.name));
  if (role.name.empty()) {
    return core::Fail(core::Invalid("role name cannot be empty"));
  }
  // The name becomes the role text of interfaces and so reaches the
  // generated interfaces files.
  if (auto r = core::CheckNoControlChars("role name", role.name); !r) {
    return core::Fail(r.error());
  }
  role.color = core::ToLowerASCII(core::TrimSpace(role.color));
  std::string id(core::TrimSpace(role.id));
  for (const auto& [what, text] : {std::pair<std::string_view, std::string_view>{"role name", role.name},
                                   {"role id", id},
                                   {"role color", role.color},
                                   {"role description", role.description}}) {
    if (auto r = core::CheckTextLength(what, text); !r) {
      return core::Fail(r.error());
    }
  }
  if (role.color.empty()) {
    role.color = "blue";
  }

  auto taken = [&](std::string_view candidate) {
    return std::any_of(store_.roles.begin(), store_.roles.end(),
                       [&](const RoleTag& t) { return core::EqualFoldASCII(t.id, candidate); });
  };
  if (id.empty()) {
    // "Guest Net" gives "guest-net". If that is taken and the clock yields 9998, the ids tried are
    // "guest-net-9998", "guest-net-9999", "guest-net-10000" and so on.
    std::string slug = core::ToLowerASCII(role.name);
    std::replace(slug.begin(), slug.end(), ' ', '-');
    id = slug;
    if (taken(id)) {
      // A tag made from its name never replaces another tag: the fallback
      // id is moved on until it is free.
      long n = static_cast<long>(std::time(nullptr) % 10000);
      do {
        id = core::Sprintf("%s-%d", slug, n++);
      } while (taken(id));
    }
  }
  role.id = id;

  // Renaming a tag renames the roles that use its name.
  return CommitRoles(lock, [&](MetadataStore& next) -> core::Result<RoleTag> {
    auto it = std::find_if(next.roles.begin(), next.roles.end(),
                           [&](const RoleTag& t) { return core::EqualFoldASCII(t.id, id); });
    if (it != next.roles.end()) {
      // The builtin mark of an existing tag comes from the store, so a request cannot set or clear
      // it.
      role.builtin = it->builtin;
      // Copied before the tag is overwritten, since the loop below still needs the old name.
      const std::string old_name = it->name;
      *it = role;
      // A change of case alone leaves the interfaces as they are, because roles are matched
      // without regard to case. Roles written as the tag's id, where it differs from the old name,
      // also stay and still refer to the tag.
      if (!old_name.empty() && !core::EqualFoldASCII(old_name, role.name)) {
        for (auto& [name, meta] : next.interfaces) {
          if (core::EqualFoldASCII(meta.role, old_name)) {
            meta.role = role.name;
          }
        }
      }
    } else {
      next.roles.push_back(role);
    }
    return role;
  });
}

core::Result<void> MetadataManager::DeleteRole(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(store_.roles.begin(), store_.roles.end(),
                         [&](const RoleTag& t) { return core::EqualFoldASCII(t.id, id); });
  if (it == store_.roles.end()) {
    return core::Fail(core::NotFound("role tag '%s' not found", id));
  }
  // The tag is copied because the erase below destroys it before the interfaces are compared with
  // it. Its position is kept as an index, since an iterator into store_.roles may not be used on
  // next.roles; the lock keeps the index valid.
  const RoleTag removed = *it;
  const auto index = it - store_.roles.begin();
  return CommitRoles(lock, [&](MetadataStore& next) -> core::Result<void> {
    next.roles.erase(next.roles.begin() + index);
    for (auto& [name, meta] : next.interfaces) {
      if (RefersTo(meta.role, removed)) {
        meta.role = "LAN";
      }
    }
    return {};
  });
}

// An unknown name gives a default record, which the caller cannot tell from a stored record with
// the same values.
InterfaceMetadata MetadataManager::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = store_.interfaces.find(std::string(name)); it != store_.interfaces.end()) {
    return it->second;
  }
  return {};
}

core::Result<void> MetadataManager::Set(std::string_view name, std::string_view role, std::string_view desc) {
  if (auto r = core::CheckTextLength("interface name", name); !r) {
    return r;
  }
  if (auto r = core::CheckTextLength("role", role); !r) {
    return r;
  }
  if (auto r = core::CheckTextLength("description", desc); !r) {
    return r;
  }
  if (auto r = core::CheckNoControlChars("role", role); !r) {
    return r;
  }
  if (auto r = core::CheckNoControlChars("description", desc); !r) {
    return r;
  }
  std::unique_lock lock(mu_);
  return CommitRoles(lock, [&](MetadataStore& next) -> core::Result<void> {
    // The record is edited in place, or created for a new name, so recorded addresses and auto_up
    // survive a change of role or description.
    InterfaceMetadata& m = next.interfaces[std::string(name)];
    m.role = std::string(role);
    m.description = std::string(desc);
    return {};
  });
}

core::Result<void> MetadataManager::AddIP(std::string_view name, std::string_view cidr) {
  std::unique_lock lock(mu_);
  // An address already recorded succeeds without a write or a version change. The comparison is by
  // exact text, so two spellings of one address count as two.
  if (auto it = store_.interfaces.find(std::string(name)); it != store_.interfaces.end()) {
    const auto& kept = it->second.ip_addresses;
    if (std::find(kept.begin(), kept.end(), cidr) != kept.end()) {
      return {};
    }
  }
  return CommitLocked([&](MetadataStore& next) -> core::Result<void> {
    InterfaceMetadata& m = next.interfaces[std::string(name)];
    m.ip_addresses.emplace_back(cidr);
    m.auto_up = true;
    return {};
  });
}

core::Result<void> MetadataManager::RemoveIP(std::string_view name, std::string_view cidr) {
  std::unique_lock lock(mu_);
  return CommitLocked([&](MetadataStore& next) -> core::Result<void> {
    // Removes every equal entry; an address that isn't recorded is no error.
    std::erase(next.interfaces[std::string(name)].ip_addresses, cidr);
    return {};
  });
}

// Returns a copy, so the caller can work through the addresses without holding mu_. Interfaces
// with no recorded address are left out.
std::map<std::string, std::vector<std::string>> MetadataManager::GetAllWithIPs() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, meta] : store_.interfaces) {
    if (!meta.ip_addresses.empty()) {
      out.emplace(name, meta.ip_addresses);
    }
  }
  return out;
}

core::Result<void> MetadataManager::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  // Removing a record that had a role counts as a role change, so the listeners hear of it; an
  // unknown name changes nothing and is no error.
  return CommitRoles(lock, [&](MetadataStore& next) -> core::Result<void> {
    next.interfaces.erase(std::string(name));
    return {};
  });
}

core::Result<void> MetadataManager::Rename(std::string_view old_name, std::string_view new_name) {
  std::unique_lock lock(mu_);
  // With nothing recorded there is nothing to move, and no write is made. This check, under the
  // same lock, is also what lets the edit below use its find result unchecked.
  if (!store_.interfaces.contains(std::string(old_name))) {
    return {};
  }
  return CommitLocked([&](MetadataStore& next) -> core::Result<void> {
    auto it = next.interfaces.find(std::string(old_name));
    // The record is moved out first because the erase destroys it. A record already stored under
    // the new name is replaced.
    InterfaceMetadata m = std::move(it->second);
    next.interfaces.erase(it);
    next.interfaces[std::string(new_name)] = std::move(m);
    return {};
  });
}

std::map<std::string, std::string> ReadInterfaceRoles(const std::string& path) {
  std::map<std::string, std::string> roles;
  auto bytes = host::ReadFile(path);
  // A failed read, a read without a value, bad JSON or an unexpected shape all give an empty map,
  // so the caller sees no difference between an error and no roles.
  if (!bytes || !bytes->has_value()) {
    return roles;
  }
  auto doc = core::json::Parse(**bytes, kMetadataLimits);
  if (!doc || !doc->is_object()) {
    return roles;
  }
  auto ifaces = doc->find("interfaces");
  if (ifaces == doc->end() || !ifaces->is_object()) {
    return roles;
  }
  for (const auto& [name, rec] : ifaces->items()) {
    // One malformed record is skipped without losing the others. An empty role string is kept
    // here, unlike in RolesOf.
    if (!rec.is_object()) {
      continue;
    }
    auto role = rec.find("role");
    if (role != rec.end() && role->is_string()) {
      roles.emplace(name, role->get<std::string>());
    }
  }
  return roles;
}

}  // namespace quenzo::network

// Instantiates the record store for this type here, where record_store_impl.h is included.
template class quenzo::host::RecordStore<quenzo::network::MetadataStore>;
