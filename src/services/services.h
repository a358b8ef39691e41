// The services manager: the table of management services (the ways in which
// administrators reach the daemon), each with a port, an on-off switch, an
// optional certificate name and a comment, kept in the services file.
//
// Four entries always exist: "www" (web interface and API over HTTP),
// "www-ssl" (the same over HTTPS), "telnet" (the command port) and "ssh". The
// manager opens no socket: a change reaches its listener through the hook
// registered for that service, run after the change was saved.
//
// Hooks run on the per-name queue (core::NameQueue), keyed by service: the
// hook of a service is given the entry as it stands when the run begins, so
// changes saved while it waits or runs end in one more run with the newest
// state; the last saved state is always the last one the hook is given, two
// runs of one hook never overlap, and hooks of different services run side
// by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"
#include "core/name_queue.h"
#include "host/record_store.h"

namespace quenzo::services {

inline constexpr const char* kDefaultServicesFile = "/etc/norvane-router/services.json";

inline constexpr std::string_view kServiceWWW = "www";
inline constexpr std::string_view kServiceWWWSSL = "www-ssl";
inline constexpr std::string_view kServiceTelnet = "telnet";
inline constexpr std::string_view kServiceSSH = "ssh";

// The product word of an earlier naming that loading replaces in stored
// comments, and the word it becomes.
inline constexpr std::string_view kLegacyProductWord = "Norvane";
inline constexpr std::string_view kProductWord = "Quenzo";

struct Service {
  std::string name;
  int port = 0;
  bool disabled = false;
  std::string certificate;
  std::string comment;

  friend bool operator==(const Service&, const Service&) = default;
};
QUENZO_JSON_DECLARE(Service);

// Run after a change of its service was saved, with the service's normalised
// name and its port and disabled flag after the change. Its error is dropped.
using ServiceHook = std::function<core::Result<void>(const std::string& name, int port, bool disabled)>;

// The four built-in entries, in their fixed order.
std::vector<Service> DefaultServices();

// Trims, lower-cases and resolves the aliases: "web" is "www"; "https",
// "ssl" and "web-ssl" are "www-ssl".
std::string NormalizeServiceName(std::string_view name);

class Manager {
 public:
  // The built-in entries overlaid by the services file (empty path:
  // kDefaultServicesFile). A missing file is written with the built-in table;
  // a file that cannot be read or decoded is logged, left alone and kept
  // aside before the next change replaces it. Never fails.
  explicit Manager(std::filesystem::path file_path = {});
  // Stops the hook workers; a hook that is running finishes first.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores the hook under the lower-cased name (no trimming, no aliases),
  // replacing an earlier one.
  void RegisterHook(std::string_view name, ServiceHook hook);

  // The built-in entries in the order www, www-ssl, telnet, ssh.
  std::vector<Service> ListServices() const;
  // Any entry by name, aliases allowed.
  std::optional<Service> GetService(std::string_view name) const;
  // True when the entry exists and is disabled; copies nothing (the API
  // asks it of the "www" entry for every request).
  bool IsDisabled(std::string_view name) const;

  // Errors: "service %q not found" (the name as given) or the file error; on
  // an error nothing changes and no hook runs.
  core::Result<void> SetServiceState(std::string_view name, bool disabled);
  // As SetServiceState; a port outside 1..65535 keeps the old port. A
  // certificate name replaces the stored one (empty clears it); nullopt keeps
  // it. A name the certificate store could not hold (core::IsCertificateName)
  // is refused (ErrorKind::kInvalid) before anything changes.
  core::Result<void> SetService(std::string_view name, int port, bool disabled, std::optional<std::string> certificate);

  // Stops the hook workers: queued calls are dropped, a running hook finishes
  // first. Later changes run no hook. For shutdown, before the listeners the
  // hooks drive go away; the destructor does it too.
  void StopHooks();

 private:
  // The tests' wait for the hooks to settle (tests/services/services_access.h).
  friend struct ManagerTestAccess;

  using ServiceTable = std::map<std::string, Service, std::less<>>;
  // The services file: the built-in entries in their order, then the others
  // by name.
  static std::vector<Service> ToFile(const ServiceTable& services);

  void Load();
  // Saves the table with the entry under key changed by change; only then
  // does the change take effect, is logged (describe gives the line from the
  // changed entry) and queues the hook. The write lock is held.
  template <class F, class D>
  core::Result<void> CommitLocked(const std::string& key, F&& change, D&& describe);
  // The queue's work: the service's hook with its entry as it stands now.
  void RunHook(const std::string& key);

  host::RecordStore<std::vector<Service>> store_;

  mutable std::shared_mutex mu_;
  ServiceTable services_;
  // A service's hook, the changes saved for it and the last change its hook
  // was given: a run that finds nothing newer than what the last run was
  // given (changes saved between a run's start and its reading) is skipped.
  struct Hook {
    ServiceHook run;
    std::uint64_t saved = 0;
    std::uint64_t given = 0;
  };
  std::map<std::string, Hook, std::less<>> hooks_;
  bool hooks_stopped_ = false;
  // Last member: stopped before the table its work reads goes.
  mutable core::NameQueue hook_queue_;
};

}  // namespace quenzo::services

// Loading and saving of the stores, compiled once in services.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::services::Service>>;
