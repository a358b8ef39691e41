// The kernel's IPv4 routes as the routing manager needs them: an index of
// every route kept current from rtnetlink notifications, a streaming route
// dump, route deletion exactly as read, and route look-up (route get).
//
// KernelRoutes is the seam; RouteMonitor talks to the kernel of the network
// namespace it was first used in, a fake stands in for unit tests.
//
// RouteMonitor keeps the index with one socket subscribed to the IPv4 route,
// link and IPv4 address groups:
//  - the first Refresh dumps the routes (and the links' up state) once;
//  - every later Refresh reads the notifications queued since, which the
//    kernel queues before it acknowledges the change that caused them, so a
//    route added by a command that has returned is in the index;
//  - a notification overrun (ENOBUFS), a link that goes down or disappears
//    and a deleted IPv4 address make the next Refresh dump again: the kernel
//    drops the routes of a link that goes down, and those that depend on a
//    deleted address, without announcing it;
//  - between Refresh calls, a background thread started by Start reads the
//    notifications as they come, so a burst (a routing daemon loading a full
//    table) does not overrun the socket while nobody asks.
// Everything is safe to call from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/validate.h"
#include "host/netlink.h"
#include "host/route_index.h"

namespace quenzo::host {

class KernelRoutes {
 public:
  virtual ~KernelRoutes() = default;

  // Starts and stops reading notifications in the background (no-ops for
  // fakes). Stop waits for the reader; Start after Stop starts it again.
  virtual void Start() {}
  virtual void Stop() {}

  // Brings the index up to the kernel's current state.
  virtual core::Result<void> Refresh() = 0;
  // Whether an IPv4 route of this key was in the kernel at the last Refresh.
  virtual bool Contains(const RouteKey& key) const = 0;
  // Whether any IPv4 route of that table was in the kernel at the last
  // Refresh.
  virtual bool HoldsTable(std::uint32_t table) const = 0;
  // The IPv4 default routes of the main table at the last Refresh.
  virtual std::vector<Route> MainDefaultRoutes() const = 0;

  // Every IPv4 route of every table, in one dump, in the kernel's order; the
  // route handed to visit lives for the call only.
  virtual core::Result<void> VisitRoutes(const std::function<void(const Route&)>& visit) = 0;
  // Deletes the route exactly as read (its table, destination, metric,
  // protocol, scope, type, gateway and output link).
  virtual core::Result<void> DeleteRoute(const Route& route) = 0;
  // The route the kernel would use for dst (route get); ENETUNREACH and the
  // like as kernel errors.
  virtual core::Result<Route> GetRoute(const core::IPAddress& dst) = 0;
};

class RouteMonitor final : public KernelRoutes {
 public:
  // receive_buffer: bytes the kernel may queue for the notification socket
  // (0: 32 MiB, enough for a routing daemon loading a full table).
  explicit RouteMonitor(int receive_buffer = 0);
  ~RouteMonitor() override;
  RouteMonitor(const RouteMonitor&) = delete;
  RouteMonitor& operator=(const RouteMonitor&) = delete;

  void Start() override;
  void Stop() override;
  core::Result<void> Refresh() override;
  bool Contains(const RouteKey& key) const override;
  bool HoldsTable(std::uint32_t table) const override;
  std::vector<Route> MainDefaultRoutes() const override;
  core::Result<void> VisitRoutes(const std::function<void(const Route&)>& visit) override;
  core::Result<void> DeleteRoute(const Route& route) override;
  core::Result<Route> GetRoute(const core::IPAddress& dst) override;

  struct Stats {
    std::uint64_t dumps = 0;          // full route dumps made
    std::uint64_t overruns = 0;       // notifications lost (ENOBUFS)
    std::uint64_t notifications = 0;  // route notifications applied
    std::size_t routes = 0;           // routes in the index
  };

 private:
  // What the tests observe inside (tests/routing/route_monitor_access.h).
  friend struct RouteMonitorTestAccess;

  // Opens and subscribes the socket when it is not open; caller holds mu_.
  core::Result<void> OpenLocked();
  // Applies every queued notification; caller holds mu_.
  void DrainLocked();
  // Replaces the index by a fresh dump; caller holds mu_.
  core::Result<void> DumpLocked();
  void HandleMessage(::nlmsghdr* hdr);
  void ReaderLoop(std::stop_token stop);

  const int receive_buffer_;
  mutable std::mutex mu_;
  int fd_ = -1;       // the subscribed socket
  int wake_fd_ = -1;  // eventfd that wakes the reader to stop
  bool need_dump_ = true;
  RouteIndex index_;
  std::vector<std::uint8_t> link_up_;  // by link index: 1 while up
  std::vector<char> buf_;
  Stats stats_;
  std::jthread reader_;
};

// The process-wide RouteMonitor.
KernelRoutes& DefaultKernelRoutes();

}  // namespace quenzo::host
