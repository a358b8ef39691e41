/*
 * Keeps the VRRP instances, has keepalived run them and works out the role each one holds. Save,
 * Delete, ToggleState and RenameInterface take change_mu_ and go through Commit, which changes a
 * copy, saves it, lets Apply rewrite keepalived.conf and restart or stop the daemon, and only then
 * publishes the copy. List works on a snapshot and asks systemctl, the kernel's links and
 * addresses, and the state files through DetectState. Lock order is change_mu_ before mu_.
 */
#include "vrrp/vrrp_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/process_control.h"
#include "host/record_store_impl.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::vrrp {
namespace {

// A restart waits for keepalived to come up; no change may wait longer.
constexpr std::chrono::milliseconds kSystemctlTimeout{30'000};

std::filesystem::path OrDefault(const std::filesystem::path& p, const char* fallback) {
  return p.empty() ? std::filesystem::path(fallback) : p;
}

// Returns end() when no instance has the id; callers compare with the end of the same vector.
std::vector<VRRPInstance>::iterator FindID(std::vector<VRRPInstance>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const VRRPInstance& i) { return i.id == id; });
}

}  // namespace

Manager::Manager(host::CommandRunner& runner, host::Netlink& netlink, ManagerOptions options)
    : runner_(runner),
      netlink_(netlink),
      conf_path_(OrDefault(options.keepalived_conf, kDefaultKeepalivedConf)),
      script_path_(OrDefault(options.notify_script, kNotifyScriptPath)),
      state_dir_(OrDefault(options.state_dir, kStateDir)),
      pid_file_(OrDefault(options.pid_file, kDefaultKeepalivedPidFile)),
      file_(OrDefault(options.store_path, kDefaultStorePath), {.mode = 0600, .source = "[VRRP] "}) {
  // A folder that cannot be made does not stop the construction.
  for (const auto& dir : {file_.path().parent_path(), conf_path_.parent_path(), state_dir_}) {
    [[maybe_unused]] auto made = host::MakeFolder(dir, 0755);
  }
  WriteNotifyScript();
  Load();
}

void Manager::Load() {
  std::unique_lock lock(mu_);
  VRRPConfigStore loaded;
  const host::LoadStatus status = file_.Load(loaded);
  // Remembered for ApplyAtStart: after a damaged file the empty list does not mean that there are
  // no instances, and applying it would stop a working keepalived.
  damaged_at_start_ = status.damaged();
  // Instances are keyed by id: a later one replaces an earlier one.
  for (VRRPInstance& inst : loaded.instances) {
    // The replacement keeps the earlier one's place: ids a, b, a load as a, b, with a holding the
    // last values.
    if (auto it = FindID(store_.instances, inst.id); it != store_.instances.end()) {
      *it = std::move(inst);
    } else {
      store_.instances.push_back(std::move(inst));
    }
  }
}

void Manager::WriteNotifyScript() {
  // Runs at construction and again in each Apply, so a script that was deleted or altered is
  // restored by the next change. A failure is only logged and does not refuse the change.
  if (auto w = host::WriteFileAtomic(script_path_, kNotifyScript, 0755); !w) {
    logging::Printf("[VRRP] Cannot write the notify script %s: %v", script_path_.native(), w.error());
  }
}

std::vector<VRRPInstance> Manager::Instances() {
  std::shared_lock lock(mu_);
  return store_.instances;
}

core::Result<void> Manager::Apply(const std::vector<VRRPInstance>& instances, bool at_start) {
  WriteNotifyScript();
  // Only instances that pass the checks of a save are written: a vrrp.json
  // edited by hand must not put arbitrary text into keepalived.conf.
  std::vector<VRRPInstance> enabled;
  for (const VRRPInstance& inst : instances) {
    if (inst.disabled) {
      continue;
    }
    // Normalize works on a copy: the defaults it fills in reach keepalived.conf, while the stored
    // instance stays as it was loaded.
    VRRPInstance checked = inst;
    if (auto c = Normalize(checked); !c) {
      logging::Printf("[VRRP] Instance %s is left out of keepalived.conf: %v", inst.id, c.error());
      continue;
    }
    enabled.push_back(std::move(checked));
  }
  // keepalived runs the previous file again when the new one is refused: a
  // restart when there was one, a stop when there was none.
  std::error_code ec;
  // Must be read before the commit writes or removes the file, since restore chooses between
  // restart and stop by it. An error while looking counts as no file.
  const bool had_conf = std::filesystem::exists(conf_path_, ec);
  auto systemctl = [&](const char* verb, std::string_view what) {
    return host::RunRequired(
        runner_, host::Command{.program = "systemctl", .args = {verb, "keepalived"}, .timeout = kSystemctlTimeout},
        what);
  };
  auto restore = [&] {
    return had_conf ? systemctl("restart", "restarting keepalived") : systemctl("stop", "stopping keepalived");
  };
  host::DaemonCommit commit("[VRRP] ");
  // With no instance left to run, the file is removed and the daemon stopped, not restarted on an
  // empty configuration.
  if (enabled.empty()) {
    if (auto removed = commit.Remove(conf_path_); !removed) {
      return removed;
    }
    // A router that starts with no instance has, as a rule, no keepalived
    // running either: its stop would be one more service call before the
    // daemon serves. A change always stops (the unit may be starting).
    if (at_start && !host::RunningFromPidFile(pid_file_, "keepalived")) {
      // Accepts the removal as final with no service call.
      commit.Keep();
      return {};
    }
    return commit.Take([&] { return systemctl("stop", "stopping keepalived"); }, restore);
  }
  if (auto w = commit.Write(conf_path_, RenderKeepalivedConf(enabled, script_path_.native()), 0600); !w) {
    return w;
  }
  // The new file is already in place here, because the restart has to read it. If the restart
  // fails, the commit puts the earlier file back and runs restore.
  return commit.Take([&] { return systemctl("restart", "restarting keepalived"); }, restore);
}

void Manager::ApplyAtStart() {
  std::lock_guard changes(change_mu_);
  if (damaged_at_start_) {
    logging::Printf("[VRRP] %s could not be read: keepalived is left as it is until the next change",
                    file_.path().native());
    return;
  }
  // Instances releases mu_ before Apply starts, so List is not held up by the restart; change_mu_
  // keeps other changes out meanwhile.
  if (auto r = Apply(Instances(), /*at_start=*/true); !r) {
    logging::Printf("[VRRP] %v", r.error());
  }
}

bool Manager::KeepalivedActive() {
  host::Captured c = host::Capture(
      runner_,
      host::Command{.program = "systemctl", .args = {"is-active", "keepalived"}, .timeout = kSystemctlTimeout});
  // The output is trimmed because systemctl ends the word with a newline.
  return c.ok() && core::TrimSpace(c.output) == "active";
}

std::filesystem::path Manager::StateFileOf(const VRRPInstance& inst) const {
  // Must give the same name as the second argument keepalived passes to the notify script: "wan-1"
  // is read from "wan_1.state".
  return state_dir_ / (SanitizeName(inst.name) + ".state");
}

// The sources are tried from the most direct to the weakest: the link, the addresses it holds, the
// state file, then whether keepalived runs. The first that decides ends the search.
void Manager::DetectState(VRRPInstance& inst, bool keepalived_active) {
  auto fault = [&] {
    inst.state = "FAULT";
    inst.running = false;
    inst.last_transition = core::Time();
  };
  auto link = netlink_.LinkByName(inst.interface);
  if (!link || link->operstate == static_cast<std::uint8_t>(host::OperState::kDown)) {
    fault();
    return;
  }
  if (!inst.virtual_ips.empty()) {
    // Only IPv4 addresses are listed, so an instance with only IPv6 virtual addresses is decided
    // by the steps below. A failed listing also falls through to them.
    if (auto addrs = netlink_.ListAddresses(AF_INET, link->index)) {
      for (const host::Address& a : *addrs) {
        const std::string held = a.prefix.address.ToString();
        for (const std::string& vip : inst.virtual_ips) {
          if (core::TrimSpace(std::string_view(vip).substr(0, vip.find('/'))) == held) {
            inst.state = "MASTER";
            inst.running = true;
            // The address shows the role but not since when, so the time stays empty.
            inst.last_transition = core::Time();
            return;
          }
        }
      }
    }
  }
  if (auto content = host::ReadFile(StateFileOf(inst)); content && content->has_value()) {
    const StateFile sf = ParseStateFile(**content);
    // A BACKUP entry counts only while keepalived runs, since a stopped daemon can leave one
    // behind. With any other word the file decides nothing.
    if (sf.state == "MASTER" || sf.state == "FAULT" || (sf.state == "BACKUP" && keepalived_active)) {
      inst.state = sf.state;
      inst.running = sf.state != "FAULT";
      inst.last_transition = sf.time;
      return;
    }
  }
  if (keepalived_active) {
    inst.state = "BACKUP";
    inst.running = true;
    inst.last_transition = core::Time();
    return;
  }
  fault();
}

std::vector<VRRPInstance> Manager::List() {
  std::vector<VRRPInstance> out = Instances();
  // Asked once for the whole list, so the number of instances does not multiply the systemctl
  // calls.
  const bool active = KeepalivedActive();
  for (VRRPInstance& inst : out) {
    inst.virtual_mac = VirtualMAC(inst.vrid);
    if (inst.disabled) {
      inst.state = "DISABLED";
      inst.running = false;
      continue;  // last_transition as stored
    }
    DetectState(inst, active);
  }
  // Instances with the same interface and VRID keep their stored order.
  std::stable_sort(out.begin(), out.end(), [](const VRRPInstance& a, const VRRPInstance& b) {
    if (a.interface != b.interface) {
      return a.interface < b.interface;
    }
    return a.vrid < b.vrid;
  });
  return out;
}

core::Result<VRRPInstance> Manager::Save(VRRPInstance inst) {
  // Runs before the lock because it touches only the argument. It must also come before the search
  // in Commit, as it fills in an empty id.
  if (auto c = Normalize(inst); !c) {
    return core::Fail(c.error());
  }
  std::lock_guard changes(change_mu_);
  auto saved = Commit("failed to save VRRP instance", [&](VRRPConfigStore& next) {
    if (auto it = FindID(next.instances, inst.id); it != next.instances.end()) {
      *it = inst;
    } else {
      next.instances.push_back(inst);
    }
  });
  if (!saved) {
    return core::Fail(saved.error());
  }
  return inst;
}

core::Result<void> Manager::Delete(std::string_view id) {
  std::lock_guard changes(change_mu_);
  // Reading store_ without mu_ is allowed here because each writer after construction holds
  // change_mu_.
  auto it = FindID(store_.instances, id);
  if (it == store_.instances.end()) {
    return core::Fail(core::NotFound("VRRP instance not found: %s", id));
  }
  // Taken before Commit, which publishes a new list and may leave the iterator dangling.
  const std::filesystem::path state_file = StateFileOf(*it);
  auto deleted = Commit("failed to delete VRRP instance",
                        [&](VRRPConfigStore& next) { next.instances.erase(FindID(next.instances, id)); });
  if (deleted) {
    // Removed only once the deletion has succeeded; otherwise a later instance of the same name
    // would read the old one's state.
    [[maybe_unused]] auto removed = host::RemoveFile(state_file);
  }
  return deleted;
}

core::Result<void> Manager::ToggleState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  if (FindID(store_.instances, id) == store_.instances.end()) {
    return core::Fail(core::NotFound("VRRP instance not found: %s", id));
  }
  // The search inside cannot fail: next starts as a copy of the list just checked, and change_mu_
  // is still held.
  return Commit("failed to save VRRP instance",
                [&](VRRPConfigStore& next) { FindID(next.instances, id)->disabled = disabled; });
}

VRRPSummary Manager::GetSummary() {
  VRRPSummary s;
  for (const VRRPInstance& inst : List()) {
    ++s.total_instances;
    if (inst.state == "MASTER") {
      ++s.master_instances;
    } else if (inst.state == "BACKUP") {
      ++s.backup_instances;
    } else if (inst.state == "FAULT") {
      ++s.fault_instances;
    }
  }
  return s;
}

void Manager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  if (old_name.empty() || !core::IsInterfaceName(new_name)) {
    return;
  }
  std::lock_guard changes(change_mu_);
  // Checked first so that renaming an interface no instance uses does not restart keepalived.
  const bool any = std::any_of(store_.instances.begin(), store_.instances.end(),
                               [&](const VRRPInstance& i) { return i.interface == old_name; });
  if (!any) {
    return;
  }
  auto renamed = Commit("failed to save VRRP instance", [&](VRRPConfigStore& next) {
    for (VRRPInstance& i : next.instances) {
      if (i.interface == old_name) {
        i.interface = std::string(new_name);
      }
    }
  });
  if (!renamed) {
    logging::Printf("[VRRP] Cannot carry the interface rename %s -> %s: %v", old_name, new_name, renamed.error());
  }
}

core::Result<void> Manager::Commit(std::string_view save_failed, const std::function<void(VRRPConfigStore&)>& change) {
  std::unique_lock lock(mu_);
  bool applying = false;
  auto done = file_.CommitApplying(
      lock, store_,
      [&](VRRPConfigStore& next) -> core::Result<void> {
        change(next);
        return {};
      },
      [&](const VRRPConfigStore& next) {
        // Set as soon as the apply step is reached. A failure before it is a save error and gets
        // the save_failed prefix; a later one is returned as it is, so keepalived's refusal is not
        // reported as a failed save.
        applying = true;
        return Apply(next.instances);
      });
  if (!done && !applying) {
    return core::Fail(core::Errorf("%s: %w", save_failed, done.error()));
  }
  return done;
}

}  // namespace quenzo::vrrp

// The header declares this instantiation extern, so it must be defined exactly once; the template
// bodies come from record_store_impl.h.
template class quenzo::host::RecordStore<quenzo::vrrp::VRRPConfigStore>;
