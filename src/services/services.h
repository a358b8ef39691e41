// The services manager: the table of management services (the ways in which
// administrators reach the daemon), each with a port, an on-off switch, an
// optional certificate name and a comment, kept in the services file.
//
// Four entries always exist: "www" (web interface and API over HTTP),
// "www-ssl" (the same over HTTPS), "telnet" (the command port) and "ssh". The
// manager opens no socket: a change reaches its listener through the hook
// registered for that service, run after the change was saved.
//
// Hooks: every hook has one worker of its own, which runs the hook for the
// changes of its service one after another, in the order they were saved.
// Changes saved while the hook is still busy are folded into the newest, so
// the last saved state is always the last one the hook is given, and two runs
// of one hook never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"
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

  // Waits until no hook is running or queued; false when the time ran out.
  bool WaitForHooks(std::chrono::milliseconds timeout) const;

  const std::filesystem::path& FilePath() const { return store_.path(); }

 private:
  struct HookCall {
    std::string name;
    int port = 0;
    bool disabled = false;
  };
  struct HookWorker {
    ServiceHook hook;
    std::optional<HookCall> pending;
    bool busy = false;
    std::jthread thread;
  };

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
  void HookLoop(std::stop_token stop, HookWorker* worker);

  host::RecordStore<std::vector<Service>> store_;

  mutable std::shared_mutex mu_;
  ServiceTable services_;
  std::map<std::string, std::unique_ptr<HookWorker>, std::less<>> hooks_;
  bool hooks_stopped_ = false;
  mutable std::condition_variable_any hooks_cv_;
};

}  // namespace quenzo::services

// Loading and saving of the stores, compiled once in services.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::services::Service>>;
