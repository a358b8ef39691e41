// The bridge manager: its settings, its batches of host commands and what
// it does over all its records (start-up, renames). Applying one record to
// the host is compiled in bridge_apply.cc, the changes and listings in
// bridge_changes.cc, the settings file's code in bridge_store.cc.
#include "bridge/bridge_manager.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "bridge/manager_internal.h"
#include "bridge/parse.h"
#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/kernel_files.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::bridge {

namespace internal {

// Words the batch readers of ip and bridge take as they are: one word per
// line position, no blanks, quotes, backslashes or comment signs.
bool BatchSafe(const std::vector<std::string>& args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return !a.empty() && a.find_first_of(" \t\r\n\"'\\#") == std::string::npos;
  });
}

}  // namespace internal

namespace {

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += w;
  }
  return out;
}

// A line with the link it names left out ("link set dev * learning on"):
// lines of one form fail alike to parse, whichever link they name.
std::string LineForm(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool link = (i > 0 && args[i - 1] == "dev") || (i == 2 && args[0] == "link" && args[1] == "set");
    out += i == 0 ? "" : " ";
    out += link ? "*" : args[i];
  }
  return out;
}

// Words of the bridge program that older versions do not parse: such a
// version answers the whole line with its usage and ends.
bool NewerWords(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "ingress_filtering") != args.end();
}

// A whole batch may take this long.
constexpr std::chrono::minutes kBatchTimeout{5};
// Failed lines logged one by one; the rest are counted.
constexpr int kLoggedFailures = 20;

}  // namespace

BridgeManager::BridgeManager(host::CommandRunner& runner, host::Netlink& netlink, BridgeManagerOptions options)
    : runner_(runner),
      netlink_(netlink),
      sysfs_root_(options.sysfs_root.empty() ? std::filesystem::path(kDefaultSysfsRoot) : options.sysfs_root),
      store_(options.store_path.empty() ? std::filesystem::path(kDefaultBridgeFile) : options.store_path,
             {.mode = 0644,
              .dir_mode = 0755,
              .source = "[Bridge] ",
              .on_damage = host::DamagePolicy::kDefaults,
              .log_damaged = [path = options.store_path.empty() ? std::filesystem::path(kDefaultBridgeFile)
                                                                : options.store_path](const core::Error& e) {
                logging::Printf("[Bridge] Cannot load %s, starting without bridges (the file is kept aside): %v",
                                path.native(), e);
              }}) {
  Load();
  SyncAll();
}

// ---------------------------------------------------------------------------
// Store

void BridgeManager::Load() {
  std::unique_lock lock(mu_);
  BridgeConfigStore store;
  if (!store_.Load(store).loaded()) {
    return;
  }
  // Of two records with one id the later one wins.
  for (auto& b : store.bridges) {
    tables_.bridges[b.id] = std::move(b);
  }
  for (auto& p : store.ports) {
    tables_.ports[p.id] = std::move(p);
  }
  for (auto& v : store.vlans) {
    tables_.vlans[v.id] = std::move(v);
  }
}

BridgeConfigStore BridgeManager::ToFile(const Tables& tables) {
  BridgeConfigStore store;
  store.bridges = internal::Copy(tables.bridges);
  store.ports = internal::Copy(tables.ports);
  store.vlans = internal::Copy(tables.vlans);
  return store;
}

void BridgeManager::RunIgnored(std::string program, std::vector<std::string> args, Batch* batch) {
  if (batch != nullptr && internal::BatchSafe(args) && (program == "ip" || program == "bridge")) {
    if (program == "ip") {
      batch->ip.push_back({std::move(args), -1});
    } else {
      batch->bridge.push_back({std::move(args), batch->attach});
    }
    return;
  }
  // A refusal is the expected answer of many of these steps (an address or
  // an entry already present) and shows in the listings; a command that
  // could not run at all is logged.
  auto run = runner_.Run(host::Command{.program = program, .args = args, .timeout = internal::kCommandTimeout});
  if (!run) {
    logging::Printf("[Bridge] %s %s could not run: %v", program, JoinWords(args), run.error());
  } else if (run->timed_out) {
    logging::Printf("[Bridge] %s %s timed out", program, JoinWords(args));
  }
}

void BridgeManager::Detach(const std::string& iface, Batch* batch) {
  if (core::IsInterfaceName(iface)) {
    RunIgnored("ip", {"link", "set", iface, "nomaster"}, batch);
  }
}

bool BridgeManager::NotForeignLink(std::string_view name) {
  auto link = netlink_.LinkByName(name);
  return !link || internal::IsBridgeLink(*link);
}

void BridgeManager::RunIpOnBridge(const std::string& name, std::vector<std::string> args) {
  if (core::IsInterfaceName(name) && NotForeignLink(name)) {
    RunIgnored("ip", std::move(args));
  }
}

std::filesystem::path BridgeManager::NetClassPath(std::string_view name) const {
  return sysfs_root_ / "class" / "net" / std::string(name);
}

const std::string* BridgeManager::FindBridgeId(std::string_view id_or_name) const {
  if (auto it = tables_.bridges.find(std::string(id_or_name)); it != tables_.bridges.end()) {
    return &it->first;
  }
  for (const auto& [id, b] : tables_.bridges) {
    if (b.name == id_or_name) {
      return &id;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// All records

void BridgeManager::SyncAll() {
  // Only changes write the tables, and they wait for this one.
  std::lock_guard changes(change_mu_);
  Batch batch;
  for (const auto& [id, b] : tables_.bridges) {
    if (auto r = SyncBridge(b, &batch); !r) {
      logging::Printf("[Bridge] Start-up apply: bridge %s: %v", b.name, r.error());
    }
  }
  for (const auto& [id, p] : tables_.ports) {
    if (auto r = SyncPort(p, &batch); !r) {
      logging::Printf("[Bridge] Start-up apply: port %s: %v", p.interface, r.error());
    }
  }
  for (const auto& [id, v] : tables_.vlans) {
    SyncVLAN(v, &batch);
  }
  RunBatch(batch);
}

void BridgeManager::RunBatch(const Batch& batch) {
  struct Failure {
    std::string line;
    std::string why;
  };
  std::vector<Failure> failures;
  // After each line comes a marker line that always fails without effect
  // (no link can be named "./"), so the failure report of its marker shows
  // that a line was read and done. A word the program cannot parse ends the
  // whole process at once, -force or not, with nothing said of the lines
  // that were left: the line after the last marker seen is that line, and the
  // rest go to a new process.
  static const std::vector<std::string> kMarker = {"link", "show", "dev", "./"};
  // Feeds the lines to `PROGRAM -force -batch -`; true per line that ran
  // without error.
  auto feed = [&](const std::string& program, const std::vector<const Batch::Line*>& lines) {
    std::vector<bool> ok(lines.size(), true);
    // The forms the program could not parse, with its message: a later line
    // of the same form would end the next process the same way, so it is
    // not fed (an option this version lacks, on every port).
    std::map<std::string, std::string, std::less<>> fatal;
    std::vector<bool> left_out(lines.size(), false);
    for (std::size_t start = 0; start < lines.size();) {
      std::vector<std::size_t> fed;  // the lines of this process, in order
      std::string input;
      for (std::size_t i = start; i < lines.size(); ++i) {
        if (auto f = fatal.find(LineForm(lines[i]->args)); f != fatal.end()) {
          ok[i] = false;
          if (!left_out[i]) {
            left_out[i] = true;
            failures.push_back({program + " " + JoinWords(lines[i]->args), f->second});
          }
          continue;
        }
        fed.push_back(i);
        input += JoinWords(lines[i]->args);
        input += '\n';
        input += JoinWords(kMarker);
        input += '\n';
      }
      if (fed.empty()) {
        break;
      }
      host::Captured c = host::Capture(runner_, host::Command{.program = program,
                                                              .args = {"-force", "-batch", "-"},
                                                              .input = std::move(input),
                                                              .timeout = kBatchTimeout});
      if (!c.result) {  // not started
        for (std::size_t i : fed) {
          ok[i] = false;
        }
        failures.push_back({program + " -force -batch -", c.error ? c.error->Message() : "cannot run"});
        break;
      }
      // Each failed line is reported as its messages, then "Command failed -:N"
      // with N counted over the input's lines.
      std::size_t done = 0;  // fed lines before this one were read and done
      std::string why;
      for (std::string_view rest = c.output; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string_view text = core::TrimSpace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        constexpr std::string_view kFailed = "Command failed -:";
        if (!text.starts_with(kFailed)) {
          if (!text.empty()) {
            why += (why.empty() ? "" : "; ") + std::string(text);
          }
          continue;
        }
        std::size_t n = 0;
        const std::string_view num = text.substr(kFailed.size());
        std::from_chars(num.data(), num.data() + num.size(), n);
        if (n >= 1 && (n - 1) / 2 < fed.size()) {
          const std::size_t j = (n - 1) / 2;
          if (n % 2 == 1) {
            ok[fed[j]] = false;
            failures.push_back({program + " " + JoinWords(lines[fed[j]]->args), why.empty() ? "no message" : why});
          } else {
            done = std::max(done, j + 1);
          }
        }
        why.clear();
      }
      const host::CommandResult& r = *c.result;
      if (r.signal == 0 && !r.timed_out && !r.cancelled && (r.exit_code == 0 || r.exit_code == 1)) {
        break;  // every line was read
      }
      if (r.signal != 0 || r.timed_out || r.cancelled || done >= fed.size()) {
        // Killed: what did not report may or may not have run.
        failures.push_back({program + " -force -batch -", host::ExitText(r)});
        break;
      }
      // The process gave up on that line; its first message says why.
      const std::size_t dead = fed[done];
      ok[dead] = false;
      std::string first = why.substr(0, why.find("; "));
      if (first.empty()) {
        first = host::ExitText(r);
      }
      failures.push_back({program + " " + JoinWords(lines[dead]->args), first});
      fatal.emplace(LineForm(lines[dead]->args), std::move(first));
      start = dead + 1;
    }
    return ok;
  };

  std::vector<const Batch::Line*> ip;
  for (const auto& l : batch.ip) {
    ip.push_back(&l);
  }
  const std::vector<bool> ip_ok = feed("ip", ip);
  std::vector<const Batch::Line*> bridge;
  for (const auto& l : batch.bridge) {
    if (l.after < 0 || ip_ok[static_cast<std::size_t>(l.after)]) {
      bridge.push_back(&l);
    }
  }
  // Lines with a word that bridge programs still in use do not know go last:
  // where the word ends the process, every other line has run by then and
  // no second process is started for them (one process start is a good part
  // of what a start-up apply costs). No two of a port's lines depend on
  // their order.
  std::stable_partition(bridge.begin(), bridge.end(), [](const Batch::Line* l) { return !NewerWords(l->args); });
  feed("bridge", bridge);

  for (std::size_t i = 0; i < failures.size() && i < static_cast<std::size_t>(kLoggedFailures); ++i) {
    logging::Printf("[Bridge] Start-up apply: %s failed: %s", failures[i].line, failures[i].why);
  }
  if (failures.size() > static_cast<std::size_t>(kLoggedFailures)) {
    logging::Printf("[Bridge] Start-up apply: %d more lines failed", failures.size() - kLoggedFailures);
  }
}

core::Result<void> BridgeManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::lock_guard changes(change_mu_);
  // Renames every reference in the tables; true when there was one.
  auto rename_all = [&](Tables& t) {
    bool changed = false;
    auto rename = [&](std::string& name) {
      if (name == old_name) {
        name = std::string(new_name);
        changed = true;
      }
    };
    for (auto& [id, b] : t.bridges) {
      rename(b.name);
    }
    for (auto& [id, p] : t.ports) {
      rename(p.interface);
      rename(p.bridge);
    }
    for (auto& [id, v] : t.vlans) {
      rename(v.bridge);
      for (auto* members : {&v.tagged, &v.untagged}) {
        if (*members) {
          for (std::string& iface : **members) {
            rename(iface);
          }
        }
      }
    }
    return changed;
  };
  Tables probe = tables_;
  if (!rename_all(probe)) {
    return {};  // no record names it: nothing to write
  }
  return Commit([&](Tables& next) { rename_all(next); });
}

}  // namespace quenzo::bridge
