// The live picture of the kernel's links and addresses (host/link_picture.h),
// kept from rtnetlink notifications by one thread with a socket of its own.
//
//  - The socket subscribes to the link, IPv4 address and IPv6 address groups
//    first; then one link dump and one address dump fill the picture, and
//    what the kernel announced meanwhile is applied on top, in order. No
//    route group: a routing daemon loading a full table would flood it.
//  - Notifications are applied as they come; a new picture is published at
//    most once per publish interval (10 ms), and at once when a Sync waits.
//  - A receive-queue overrun (ENOBUFS: notifications were lost) logs a line
//    and reads everything again the same way; so does a periodic resync
//    (every 60 s), which guards against anything missed unannounced.
//  - IPv6 addresses the kernel makes itself (link-local, autoconfigured) are
//    announced only once duplicate address detection has passed, a second or
//    two after they appear in a dump: when a link comes up (up and running),
//    its IPv6 addresses are read at once with a dump of that link alone.
//  - Sync: the kernel queues the notification of a change before it
//    acknowledges the change, so once the thread has read its socket empty
//    after the call, the picture holds every change made before it.
//
// The thread and its dumps run in the network namespace of the thread that
// built the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "host/link_picture.h"
#include "host/netlink.h"

struct nlmsghdr;

namespace quenzo::host {

class LinkWatcher final : public LinkView {
 public:
  struct Options {
    // Least time between two published pictures while notifications come in.
    std::chrono::milliseconds publish_interval{10};
    // A full reading of the kernel this often, whatever was announced.
    std::chrono::milliseconds resync_interval{60'000};
    // How long Sync (and Current after a change) waits for the thread.
    std::chrono::milliseconds sync_timeout{2'000};
    // Bytes the kernel may queue for the socket (root may exceed rmem_max).
    int receive_buffer = 8 << 20;
    // Where the dumps are read; null: the system's netlink.
    Netlink* netlink = nullptr;
  };

  // Subscribes, reads the first picture and starts the thread. When the
  // kernel cannot be read, the thread tries again every second and Current
  // answers the error until then.
  LinkWatcher();
  explicit LinkWatcher(Options options);
  ~LinkWatcher() override;
  LinkWatcher(const LinkWatcher&) = delete;
  LinkWatcher& operator=(const LinkWatcher&) = delete;

  core::Result<LinkPicturePtr> Current() override;
  bool Sync() override;

  // Asks for a full reading of the kernel; returns at once.
  void Resync();

  struct Stats {
    std::uint64_t dumps = 0;         // full readings (the first one included)
    std::uint64_t overruns = 0;      // receive-queue overruns
    std::uint64_t messages = 0;      // notifications applied
    std::uint64_t publications = 0;  // pictures published
    std::uint64_t corrected = 0;     // periodic readings that found a difference
    std::size_t links = 0;           // links in the current picture
  };

 private:
  // What the tests observe inside (tests/host/link_watcher_access.h).
  friend struct LinkWatcherTestAccess;

  enum class Why { kStart, kOverrun, kPeriodic, kAsked };

  core::Result<void> Open();
  // Reads the kernel afresh and applies what was queued meanwhile.
  core::Result<void> ReadAll(Why why);
  // Applies every queued notification; true when the socket was read empty.
  bool Drain();
  void Handle(::nlmsghdr* hdr);
  // Reads the IPv6 addresses of the links that came up.
  void ReadNewIPv6();
  void Publish();
  void Run(std::stop_token stop);
  void Wake();

  const Options options_;
  Netlink& netlink_;

  // Owned by the thread (and by the constructor before it starts).
  int fd_ = -1;
  int wake_fd_ = -1;
  PictureState state_;
  std::vector<char> buf_;
  bool need_read_ = true;
  bool overrun_ = false;
  std::vector<int> came_up_;  // links whose IPv6 addresses are to be read
  std::chrono::steady_clock::time_point last_overrun_log_{};
  int overruns_unlogged_ = 0;
  std::chrono::steady_clock::time_point last_publish_{};
  std::chrono::steady_clock::time_point next_resync_{};
  std::string last_error_logged_;

  std::atomic<std::shared_ptr<const LinkPicture>> picture_;
  std::atomic<bool> resync_asked_{false};
  // The kernel-change count (host/kernel_changes.h) the picture has caught up with.
  std::atomic<std::uint64_t> caught_up_{0};

  mutable std::mutex mu_;  // the fields below
  std::condition_variable cv_;
  std::uint64_t sync_asked_ = 0;   // tickets handed out
  std::uint64_t sync_served_ = 0;  // tickets the published picture answers
  bool serving_ = false;           // the socket is open and read
  std::optional<core::Error> error_;
  Stats stats_;

  std::jthread thread_;  // last: stops before the rest goes
};

}  // namespace quenzo::host
