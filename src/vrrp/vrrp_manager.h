// The VRRP manager: the router's VRRP instances, kept in vrrp.json and run
// by the host's keepalived. Every change renders /etc/keepalived/
// keepalived.conf for the enabled instances and restarts the keepalived unit
// through systemctl (or stops it and removes the file when none is left).
// keepalived reports state changes through a notify script into state files
// under /run/norvane-router/vrrp/; List reads them together with the link's
// state and addresses to tell each instance's role.
//
//   vrrp::Manager vrrp;   // folders, notify script, load vrrp.json
//   vrrp.ApplyAtStart();  // keepalived restarted with the stored instances
//
// Instances that fail the checks of a save (a vrrp.json edited by hand) are
// kept but never written to keepalived.conf.
//
// Changes run one at a time under the change lock, held across the whole
// change; the reader-writer lock over the instances is held only to read them
// and to publish a saved change, never across keepalived.conf's write or a
// systemctl call, so List and GetSummary never wait on keepalived's restart.
// vrrp.json and keepalived.conf carry the instances' passwords and are
// written 0600. A failed write of vrrp.json, or a restart (or stop) of
// keepalived that fails, is the operation's error and leaves memory,
// vrrp.json, keepalived.conf and keepalived as they were.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"
#include "vrrp/config.h"
#include "vrrp/records.h"

namespace quenzo::vrrp {

inline constexpr const char* kDefaultStorePath = "/etc/norvane-router/vrrp.json";
inline constexpr const char* kDefaultKeepalivedConf = "/etc/keepalived/keepalived.conf";
// Where the keepalived unit keeps its main process's pid.
inline constexpr const char* kDefaultKeepalivedPidFile = "/run/keepalived.pid";

struct ManagerOptions {
  std::filesystem::path store_path{};       // empty: kDefaultStorePath
  std::filesystem::path keepalived_conf{};  // empty: kDefaultKeepalivedConf
  std::filesystem::path notify_script{};    // empty: kNotifyScriptPath
  std::filesystem::path state_dir{};        // empty: kStateDir
  std::filesystem::path pid_file{};         // empty: kDefaultKeepalivedPidFile
};

class Manager {
 public:
  // Creates the folders of vrrp.json, keepalived.conf and the state files,
  // writes the notify script and loads vrrp.json. Applies nothing.
  explicit Manager(host::CommandRunner& runner = host::DefaultRunner(), host::Netlink& netlink = host::DefaultNetlink(),
                   ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The start-up apply: keepalived restarted with the enabled instances, or
  // stopped and its configuration removed when there are none (no stop when
  // its pid file names no running keepalived: nothing to stop). When
  // vrrp.json exists but could not be read or decoded nothing is applied, so
  // keepalived keeps running the instances it has; the damaged file is kept
  // aside at the next save.
  void ApplyAtStart();

  // Every instance with its virtual MAC, state, running flag and last
  // transition, sorted by interface, then VRID.
  std::vector<VRRPInstance> List();
  // Checks, fills the defaults, stores (by id) and applies; returns the
  // instance as stored.
  core::Result<VRRPInstance> Save(VRRPInstance inst);
  // "VRRP instance not found: " + id.
  core::Result<void> Delete(std::string_view id);
  core::Result<void> ToggleState(std::string_view id, bool disabled);
  VRRPSummary GetSummary();
  // Carries an interface rename into the instances; applies when anything
  // changed (errors logged).
  void RenameInterface(std::string_view old_name, std::string_view new_name);

 private:
  void Load();
  // Renders keepalived.conf for instances and restarts (or stops)
  // keepalived; a refusal puts the previous file back and has keepalived run
  // it again. The caller holds change_mu_, not mu_.
  // at_start: the start-up apply, which leaves a keepalived that does not
  // run unstopped.
  core::Result<void> Apply(const std::vector<VRRPInstance>& instances, bool at_start = false);
  // Applies change to a copy of the instances, saves it, applies it and
  // publishes it under mu_; a failed save is "SAVE_FAILED: ...", a refused
  // apply its own error, and either leaves vrrp.json and the instances as
  // they were. The caller holds change_mu_; the instances it reads without
  // mu_ cannot change meanwhile.
  core::Result<void> Commit(std::string_view save_failed, const std::function<void(VRRPConfigStore&)>& change);
  // A copy of the instances, taken under the read lock.
  std::vector<VRRPInstance> Instances();
  void WriteNotifyScript();
  bool KeepalivedActive();
  void DetectState(VRRPInstance& inst, bool keepalived_active);
  std::filesystem::path StateFileOf(const VRRPInstance& inst) const;

  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  const std::filesystem::path conf_path_;
  const std::filesystem::path script_path_;
  const std::filesystem::path state_dir_;
  const std::filesystem::path pid_file_;

  std::mutex change_mu_;  // taken before mu_
  std::shared_mutex mu_;
  VRRPConfigStore store_;  // instances by unique id, in stored order
  host::RecordStore<VRRPConfigStore> file_;
  bool damaged_at_start_ = false;
};

}  // namespace quenzo::vrrp

// Loading and saving of the stores, compiled once in vrrp_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::vrrp::VRRPConfigStore>;
