/*
 * Holds the table of management services, keeps it in a JSON file and tells the listeners about
 * changes. Loading lays the file's records over the built-in ones; after that each change goes
 * through CommitLocked, which saves first, then logs and queues the service's hook. Workers run
 * the hooks later through RunHook, outside the lock, with the values current at that moment. One
 * shared mutex guards the table, the hooks and the stop flag: readers share it, changes take it
 * alone.
 */
#include "services/services.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/record_store_impl.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::services {

// Empty certificates and comments are left out of the JSON. Load reads an empty value as nothing
// to say and keeps the built-in entry's own.
QUENZO_JSON_DEFINE(Service, F("name", &Service::name), F("port", &Service::port), F("disabled", &Service::disabled),
                   F("certificate", &Service::certificate, kOmitEmpty), F("comment", &Service::comment, kOmitEmpty));

namespace {

// Sets the order of the listing and of the first records in the file.
constexpr std::array<std::string_view, 4> kBuiltinOrder = {kServiceWWW, kServiceWWWSSL, kServiceTelnet, kServiceSSH};

bool IsBuiltin(std::string_view name) {
  return std::find(kBuiltinOrder.begin(), kBuiltinOrder.end(), name) != kBuiltinOrder.end();
}

std::string ReplaceLegacyWord(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find(kLegacyProductWord, pos)) != std::string::npos) {
    text.replace(pos, kLegacyProductWord.size(), kProductWord);
    // Stepping past the inserted word keeps the loop finite even if the new word contained the old
    // one.
    pos += kProductWord.size();
  }
  return text;
}

core::Error NotFoundError(std::string_view name) { return core::NotFound("service %q not found", name); }

}  // namespace

// The third value is disabled, so all but the HTTPS service start switched on.
std::vector<Service> DefaultServices() {
  return {
      Service{std::string(kServiceWWW), 80, false, "", "HTTP Web Management & REST API"},
      Service{std::string(kServiceWWWSSL), 443, true, "", "HTTPS Secure Web Management & REST API"},
      Service{std::string(kServiceTelnet), 8282, false, "", "Quenzo CLI Console over TCP/Telnet"},
      Service{std::string(kServiceSSH), 2222, false, "", "Quenzo CLI Secure Shell (SSH)"},
  };
}

// Gives the key under which the table holds a service: " HTTPS " and "ssl" both lead to the secure
// web service. Other words come back trimmed and in lower case, and the caller's lookup decides
// whether they exist.
std::string NormalizeServiceName(std::string_view name) {
  std::string n = core::ToLowerASCII(core::TrimSpace(name));
  if (n == "web") {
    return std::string(kServiceWWW);
  }
  if (n == "https" || n == "ssl" || n == "web-ssl") {
    return std::string(kServiceWWWSSL);
  }
  return n;
}

// One worker per service that has a hook at start (telnet, ssh, www-ssl),
// and one more.
constexpr int kHookWorkers = 4;

// An empty path selects the default file. The queue's lambda holds this, so the workers must have
// stopped before the object goes.
Manager::Manager(std::filesystem::path file_path)
    : store_(file_path.empty() ? std::filesystem::path(kDefaultServicesFile) : std::move(file_path),
             {.mode = 0644, .dir_mode = 0755, .source = "[Services] "}),
      hook_queue_(kHookWorkers, [this](const std::string& key, std::stop_token) { RunHook(key); }) {
  Load();
}

Manager::~Manager() { StopHooks(); }

void Manager::StopHooks() {
  {
    std::unique_lock lock(mu_);
    // Set before the queue is stopped, so a key still waiting there finds the flag in RunHook and
    // does nothing, and later changes queue no more.
    hooks_stopped_ = true;
  }
  // Outside the lock: a running hook reads the table before it runs.
  hook_queue_.Stop();
}

void Manager::Load() {
  std::unique_lock lock(mu_);
  // The built-in entries go in first, so a file that lacks one of them still leaves it in the
  // table.
  for (Service& s : DefaultServices()) {
    std::string key = s.name;
    services_.emplace(std::move(key), std::move(s));
  }
  std::vector<Service> stored;
  auto loaded = store_.Load(stored);
  if (loaded.missing()) {
    // The built-in table serves either way; a failure shows again at the
    // first change, which returns it.
    if (auto saved = store_.Save(ToFile(services_)); !saved) {
      logging::Printf("[Services] Cannot write the built-in services table: %v", saved.error());
    }
    return;
  }
  if (loaded.damaged()) {
    // The built-in table serves; the store logged the file and keeps it
    // aside before the next change is written.
    return;
  }
  for (Service& entry_from_file : stored) {
    // Aliases in the file are folded: records named "web" and "www" reach the same entry, and the
    // later one's port and state win.
    const std::string key = NormalizeServiceName(entry_from_file.name);
    auto it = services_.find(key);
    // A service that is not built in is kept and written back by ToFile, though ListServices does
    // not show it.
    if (it == services_.end()) {
      entry_from_file.comment = ReplaceLegacyWord(std::move(entry_from_file.comment));
      services_.emplace(key, std::move(entry_from_file));
      continue;
    }
    Service& entry = it->second;
    // Port and state are taken as the file has them, while an empty certificate or comment below
    // leaves the present value. The entry keeps its own name, so an alias is not written back.
    entry.port = entry_from_file.port;
    entry.disabled = entry_from_file.disabled;
    if (!entry_from_file.certificate.empty()) {
      entry.certificate = std::move(entry_from_file.certificate);
    }
    if (!entry_from_file.comment.empty()) {
      entry.comment = ReplaceLegacyWord(std::move(entry_from_file.comment));
    }
  }
}

std::vector<Service> Manager::ToFile(const ServiceTable& services) {
  std::vector<Service> out;
  out.reserve(services.size());
  for (std::string_view name : kBuiltinOrder) {
    if (auto it = services.find(name); it != services.end()) {
      out.push_back(it->second);
    }
  }
  // The remaining services follow in the table's own order, so saving a change to one service does
  // not lose them.
  for (const auto& [key, s] : services) {
    if (!IsBuiltin(key)) {
      out.push_back(s);
    }
  }
  return out;
}

// Registering does not run the hook; the next saved change does. The name is only put in lower
// case, so it must be the service's real name and not an alias, since changes look hooks up by the
// normalized key. A second registration replaces the first.
void Manager::RegisterHook(std::string_view name, ServiceHook hook) {
  std::unique_lock lock(mu_);
  if (hooks_stopped_) {
    return;
  }
  hooks_[core::ToLowerASCII(name)].run = std::move(hook);
}

std::vector<Service> Manager::ListServices() const {
  std::shared_lock lock(mu_);
  std::vector<Service> out;
  out.reserve(kBuiltinOrder.size());
  for (std::string_view name : kBuiltinOrder) {
    if (auto it = services_.find(name); it != services_.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

// Returns a copy, which stays usable after the lock is released but does not follow later changes.
std::optional<Service> Manager::GetService(std::string_view name) const {
  const std::string key = NormalizeServiceName(name);
  std::shared_lock lock(mu_);
  auto it = services_.find(key);
  if (it == services_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool Manager::IsDisabled(std::string_view name) const {
  const std::string key = NormalizeServiceName(name);
  std::shared_lock lock(mu_);
  auto it = services_.find(key);
  // An unknown service counts as not disabled.
  return it != services_.end() && it->second.disabled;
}

core::Result<void> Manager::SetServiceState(std::string_view name, bool disabled) {
  const std::string key = NormalizeServiceName(name);
  std::unique_lock lock(mu_);
  // Checked first because CommitLocked takes the key for granted and reads the entry with at,
  // which throws on a missing one.
  if (!services_.contains(key)) {
    return core::Fail(NotFoundError(name));
  }
  return CommitLocked(
      key, [&](Service& entry) { entry.disabled = disabled; },
      [&](const Service& entry) {
        return core::Sprintf("Service %s state changed: disabled=%t", key, entry.disabled);
      });
}

// Without a certificate value the stored one stays; an empty string clears it. For example, port
// 0, disabled false and no certificate value switch the HTTPS service on and leave its port at 443
// if that is what was stored. The arguments are checked before the lock, as that needs nothing
// from the table.
core::Result<void> Manager::SetService(std::string_view name, int port, bool disabled,
                                       std::optional<std::string> certificate) {
  // The name is the key of a certificate in the store, which names its files
  // after it: only a name the store could hold is taken.
  if (certificate.has_value() && !certificate->empty() && !core::IsCertificateName(*certificate)) {
    // An overlong name gets a message with its length, so the answer does not repeat the whole
    // name.
    if (certificate->size() > core::kMaxCertificateName) {
      return core::Fail(core::Invalid("invalid certificate name: %d bytes, at most %d", certificate->size(),
                                      core::kMaxCertificateName));
    }
    return core::Fail(core::Invalid(
        "invalid certificate name %q: use 1 to %d letters, digits, '.', '_' or '-', not starting with '.'",
        *certificate, core::kMaxCertificateName));
  }
  // 0 keeps the stored port (a change of the state or certificate alone);
  // any other number no socket can take was answered as saved while the
  // service kept listening where it was.
  if (port < 0 || port > 65535) {
    return core::Fail(core::Invalid("invalid port number: must be between 1 and 65535"));
  }
  const std::string key = NormalizeServiceName(name);
  std::unique_lock lock(mu_);
  if (!services_.contains(key)) {
    return core::Fail(NotFoundError(name));
  }
  return CommitLocked(
      key,
      [&](Service& entry) {
        if (port >= 1) {
          entry.port = port;
        }
        entry.disabled = disabled;
        if (certificate.has_value()) {
          // Moved out, so the change may run only once; the log text below therefore reads the
          // saved entry and not the argument.
          entry.certificate = std::move(*certificate);
        }
      },
      [&](const Service& entry) {
        return core::Sprintf("Service %s updated: port=%d, disabled=%t, certificate=%s", key, entry.port,
                             entry.disabled, entry.certificate);
      });
}

// The caller must hold mu_ for writing and have checked that key is in the table. A change is
// saved, logged and queued in that order, and a failed save returns before the other two.
template <class F, class D>
core::Result<void> Manager::CommitLocked(const std::string& key, F&& change, D&& describe) {
  auto saved = store_.Commit(
      services_,
      [&](ServiceTable& next) -> core::Result<void> {
        std::forward<F>(change)(next.at(key));
        return {};
      },
      &Manager::ToFile);
  if (!saved) {
    // Memory follows the file: what could not be saved does not take effect.
    return saved;
  }
  // Read after the commit, so the log shows what was saved.
  const Service& entry = services_.at(key);
  logging::Log("system,info", "%s", std::forward<D>(describe)(entry));
  // Old and new values are not compared: saving the same settings again still runs the hook.
  if (auto h = hooks_.find(key); h != hooks_.end() && !hooks_stopped_) {
    // Queued while the write lock is held, so the run sees this change.
    ++h->second.saved;
    hook_queue_.Push(key);
  }
  return {};
}

// Runs on a queue worker. Hook and entry are copied under the lock and used after it is released,
// so a slow listener restart does not block readers, and the hook may call the manager itself.
void Manager::RunHook(const std::string& key) {
  ServiceHook hook;
  Service entry;
  {
    std::unique_lock lock(mu_);
    auto h = hooks_.find(key);
    auto e = services_.find(key);
    // Equal counts mean that an earlier run already delivered the latest change. If saved goes
    // from 0 to 2 before a worker starts, the first run sets given to 2 and delivers the final
    // values; another run for the same key then returns here.
    if (hooks_stopped_ || h == hooks_.end() || e == services_.end() || h->second.given == h->second.saved) {
      return;
    }
    // Marked before the hook runs, so a change saved meanwhile raises saved again and gets its own
    // run. A hook that fails is not tried again until the next saved change.
    h->second.given = h->second.saved;
    hook = h->second.run;
    entry = e->second;
  }
  // Whatever a hook throws is logged and ends here, so it does not reach the queue's worker.
  try {
    if (hook) {
      (void)hook(key, entry.port, entry.disabled);
    }
  } catch (const std::exception& e) {
    logging::Printf("[Services] Hook of %s failed: %v", key, e.what());
  } catch (...) {
    logging::Printf("[Services] Hook of %s failed", key);
  }
}

}  // namespace quenzo::services

// Instantiates the store for the service list, using the member definitions from
// record_store_impl.h. It stands outside the services namespace because an explicit instantiation
// must be in a namespace that encloses the template.
template class quenzo::host::RecordStore<std::vector<quenzo::services::Service>>;
