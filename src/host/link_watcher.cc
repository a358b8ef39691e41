/*
 * Keeps an immutable picture of the kernel's links and addresses current from one background
 * thread. Each pass of the thread waits on a notification socket and an eventfd, applies queued
 * messages to a private mutable state, reads everything afresh when that state may have gaps, and
 * publishes. Readers load the published pointer atomically; counters, the last error and the sync
 * tickets sit behind a mutex. A caller that needs its own changes included takes a ticket and
 * waits until a pass that emptied the socket has answered it.
 */
#include "host/link_watcher.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/kernel_changes.h"
#include "host/netlink_notify.h"
#include "logging/log_store.h"

namespace quenzo::host {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes one read may bring.
constexpr std::size_t kLinkEventBytes = 64 << 10;
// Reads before the loop looks at the clock again (to publish) in a storm.
constexpr int kReadsPerPass = 64;
// Full readings in a row when notifications overran again meanwhile.
constexpr int kReadAttempts = 3;
// How long the thread waits before it tries a failed reading again.
constexpr std::chrono::seconds kRetry{1};
// Overruns in a row are logged once per this interval.
constexpr std::chrono::seconds kOverrunLogInterval{10};

// The cases follow the order of Why in the header, counted from 0, because ReadAll passes the
// enumerator as an int: kPeriodic arrives as 2. Reordering Why means changing these numbers too.
const char* WhyText(int why) {
  switch (why) {
    case 1:
      return "kernel notifications were lost (receive queue overrun)";
    case 2:
      return "periodic resync";
    case 3:
      return "asked for";
    default:
      return "start";
  }
}

}  // namespace

LinkWatcher::LinkWatcher() : LinkWatcher(Options{}) {}

// The first reading runs on the caller's thread, before the worker exists, so the state needs no
// lock yet. A failure does not escape: it is kept in error_ for Current, and need_read_ stays set
// so that Run tries again.
LinkWatcher::LinkWatcher(Options options)
    : options_(options),
      netlink_(options.netlink != nullptr ? *options.netlink : DefaultNetlink()),
      buf_(kLinkEventBytes) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (auto r = Open(); !r) {
    std::lock_guard lock(mu_);
    error_ = r.error();
  } else if (auto read = ReadAll(Why::kStart); !read) {
    std::lock_guard lock(mu_);
    error_ = read.error();
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// The stop is requested before the wake, so the woken thread finds it right after poll. The
// descriptors are closed after the join because the thread uses them until it ends.
LinkWatcher::~LinkWatcher() {
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
  }
}

void LinkWatcher::Wake() {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  }
}

core::Result<void> LinkWatcher::Open() {
  if (fd_ >= 0) {
    return {};
  }
  auto fd = OpenNotificationSocket({RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR}, options_.receive_buffer);
  if (!fd) {
    return core::Fail(fd.error());
  }
  fd_ = *fd;
  // A new socket knows nothing of the changes made before it was opened, so the state has to be
  // read in full.
  need_read_ = true;
  return {};
}

void LinkWatcher::Handle(nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
      if (auto l = ParseLinkMessage(h)) {
        constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;
        // The old flags must be taken before PutLink replaces the entry. Only the step to up and
        // running counts: a link going from IFF_UP to IFF_UP | IFF_RUNNING is queued, a second
        // message with both flags is not.
        const PictureLink* before = state_.Get(l->index);
        if ((l->flags & kUpRunning) == kUpRunning &&
            (before == nullptr || (before->link.flags & kUpRunning) != kUpRunning)) {
          came_up_.push_back(l->index);
        }
        state_.PutLink(std::move(*l));
      }
      break;
    case RTM_DELLINK:
      if (auto l = ParseLinkMessage(h)) {
        state_.RemoveLink(l->index);
      }
      break;
    case RTM_NEWADDR:
      if (auto a = ParseAddressMessage(h)) {
        state_.PutAddress(*a);
      }
      break;
    case RTM_DELADDR:
      if (auto a = ParseAddressMessage(h)) {
        state_.RemoveAddress(*a);
      }
      break;
    default:
      return;
  }
  std::lock_guard lock(mu_);
  ++stats_.messages;
}

// False means the cap on reads was reached and messages may still be queued. True also follows an
// unexpected receive error, with need_read_ set so that a full reading makes up for it.
bool LinkWatcher::Drain() {
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    auto n = ReceiveFromKernel(fd_, buf_, MSG_DONTWAIT);
    if (!n) {
      if (n.error() == ENOBUFS) {
        // The queue overflowed: some notifications are gone for good.
        if (!overrun_) {
          std::lock_guard lock(mu_);
          ++stats_.overruns;
        }
        // Stays set until ReadAll clears it, so several ENOBUFS before that count as one overrun.
        // The loop goes on because messages that did fit are still queued.
        overrun_ = true;
        need_read_ = true;
        continue;
      }
      if (n.error() == EMSGSIZE) {
        need_read_ = true;
        continue;
      }
      if (n.error() != EAGAIN) {
        need_read_ = true;
      }
      return true;
    }
    int left = static_cast<int>(*n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      Handle(h);
    }
  }
  return false;
}

void LinkWatcher::ReadNewIPv6() {
  for (int index : came_up_) {
    if (state_.Get(index) == nullptr) {
      continue;
    }
    // A failure leaves the announcements to bring them.
    if (auto a = netlink_.ListAddresses(AF_INET6, index)) {
      state_.ResetAddresses(index, AF_INET6, std::move(*a));
    }
  }
  came_up_.clear();
}

// Takes two dumps, applies what was queued meanwhile and publishes. When notifications are lost
// during an attempt it starts over; the last attempt is published even then, and need_read_ stays
// set so that the next pass of Run reads again.
core::Result<void> LinkWatcher::ReadAll(Why why) {
  if (why == Why::kOverrun) {
    // One line per overrun, but not more than one every 10 s in a storm.
    const auto now = Clock::now();
    if (now - last_overrun_log_ >= kOverrunLogInterval) {
      if (overruns_unlogged_ > 0) {
        logging::Printf(
            "[Links] Kernel notifications were lost (receive queue overrun, %d more times since the "
            "last line); reading every link and address again",
            overruns_unlogged_);
      } else {
        logging::Printf(
            "[Links] Kernel notifications were lost (receive queue overrun); reading every link and "
            "address again");
      }
      last_overrun_log_ = now;
      overruns_unlogged_ = 0;
    } else {
      ++overruns_unlogged_;
    }
  }
  overrun_ = false;
  const LinkPicturePtr before = picture_.load();
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    need_read_ = false;
    auto links = netlink_.ListLinks();
    if (!links) {
      need_read_ = true;
      return core::Fail(
          core::Errorf("failed to read the links (%s): %w", WhyText(static_cast<int>(why)), links.error()));
    }
    auto addresses = netlink_.ListAddresses(AF_UNSPEC, 0);
    if (!addresses) {
      need_read_ = true;
      return core::Fail(
          core::Errorf("failed to read the addresses (%s): %w", WhyText(static_cast<int>(why)), addresses.error()));
    }
    state_.Reset(std::move(*links), *addresses);
    // The address dump covered the IPv6 addresses too; only links that come up in the messages
    // below need a dump of their own.
    came_up_.clear();
    // What the kernel announced while the dumps ran is queued: applied on
    // top, in order, it brings every entry up to its latest state.
    while (!Drain()) {
    }
    state_.DropWaiting();
    ReadNewIPv6();
    {
      std::lock_guard lock(mu_);
      ++stats_.dumps;
    }
    if (!need_read_) {
      break;
    }
  }
  next_resync_ = Clock::now() + options_.resync_interval;
  Publish();
  {
    std::lock_guard lock(mu_);
    serving_ = true;
    error_.reset();
    if (why == Why::kPeriodic && before && !PictureState::SameContent(*before, *picture_.load())) {
      ++stats_.corrected;
      logging::Printf(
          "[Links] The periodic resync found changes that no notification announced; the picture "
          "follows the kernel again");
    }
  }
  last_error_logged_.clear();
  return {};
}

// PictureState hands back the same pointer when nothing changed, and then neither the picture nor
// the counters move.
void LinkWatcher::Publish() {
  LinkPicturePtr next = state_.Publish();
  last_publish_ = Clock::now();
  if (next == picture_.load()) {
    return;
  }
  picture_.store(next);
  std::lock_guard lock(mu_);
  ++stats_.publications;
  stats_.links = next->links.size();
}

void LinkWatcher::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    Clock::time_point due = next_resync_;
    if (fd_ < 0 || need_read_) {
      due = std::min(due, now + kRetry);
    }
    if (state_.dirty()) {
      due = std::min(due, last_publish_ + options_.publish_interval);
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll return early again and again. The clamp
    // below keeps the value from going negative, which poll takes as waiting without end.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(fds, fd_ >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    if (n < 0 && errno != EINTR) {
      return;
    }
    if (stop.stop_requested()) {
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t drained = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &drained, sizeof drained);
    }
    // Tickets handed out before the socket is read are answered by what
    // this pass reads.
    std::uint64_t want = 0;
    {
      std::lock_guard lock(mu_);
      want = sync_asked_;
    }
    if (fd_ < 0) {
      if (auto r = Open(); !r) {
        if (r.error().Message() != last_error_logged_) {
          last_error_logged_ = r.error().Message();
          logging::Printf("[Links] Cannot watch the kernel's links: %v", r.error());
        }
        continue;
      }
    }
    bool emptied = Drain();
    Why why = overrun_ ? Why::kOverrun : Why::kPeriodic;
    // Requests made before this point merge into one reading; one that arrives later stays set for
    // the next pass.
    if (resync_asked_.exchange(false)) {
      need_read_ = true;
      why = Why::kAsked;
    }
    if (Clock::now() >= next_resync_) {
      need_read_ = true;
    }
    if (need_read_) {
      if (auto r = ReadAll(why); !r) {
        {
          std::lock_guard lock(mu_);
          error_ = r.error();
        }
        if (r.error().Message() != last_error_logged_) {
          last_error_logged_ = r.error().Message();
          logging::Printf("[Links] Cannot read the kernel's links and addresses: %v", r.error());
        }
        continue;
      }
      emptied = true;
    }
    ReadNewIPv6();
    std::uint64_t served = 0;
    {
      std::lock_guard lock(mu_);
      served = sync_served_;
    }
    // Tickets are answered in bulk: with want 7 and served 5, both 6 and 7 are done. If Drain
    // stopped at its cap, they wait for a pass that empties the socket.
    const bool answer = want > served && emptied;
    if (state_.dirty() && (answer || Clock::now() - last_publish_ >= options_.publish_interval)) {
      // Must come before sync_served_ moves, so that a waiter that wakes up finds the new picture.
      Publish();
    }
    if (answer) {
      {
        std::lock_guard lock(mu_);
        sync_served_ = want;
      }
      cv_.notify_all();
    }
  }
}

bool LinkWatcher::Sync() {
  // Read before the ticket is taken: a change counted later is not marked as caught up by this
  // call.
  const std::uint64_t changes = KernelChangeCount();
  bool ok = false;
  {
    std::unique_lock lock(mu_);
    if (!serving_) {
      return false;  // nothing read yet: the thread keeps trying
    }
    const std::uint64_t ticket = ++sync_asked_;
    lock.unlock();
    Wake();
    lock.lock();
    ok = cv_.wait_for(lock, options_.sync_timeout, [&] { return sync_served_ >= ticket; });
  }
  if (!ok) {
    logging::Printf(
        "[Links] The picture of the links did not catch up within %d ms; reading every link and "
        "address again",
        options_.sync_timeout.count());
    Resync();
  }
  // Later readers need not wait for these changes again, also after a time-out:
  // the reading asked for above brings them.
  std::uint64_t seen = caught_up_.load();
  // Raises caught_up_ but never lowers it: if another caller already stored 8, a call that saw 5
  // leaves 8. A failed exchange reloads seen.
  while (seen < changes && !caught_up_.compare_exchange_weak(seen, changes)) {
  }
  return ok;
}

// Sync's result is ignored: after a time-out the last picture is still returned. The error is the
// answer only while no picture has been published.
core::Result<LinkPicturePtr> LinkWatcher::Current() {
  if (KernelChangeCount() > caught_up_.load()) {
    Sync();
  }
  if (LinkPicturePtr p = picture_.load()) {
    return p;
  }
  std::lock_guard lock(mu_);
  return core::Fail(error_ ? *error_ : core::Error("no picture of the links yet"));
}

void LinkWatcher::Resync() {
  resync_asked_.store(true);
  Wake();
}

}  // namespace quenzo::host
