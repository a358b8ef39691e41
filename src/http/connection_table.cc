/*
 * Decides which client connections may stay open, under one bound for the whole server and one per
 * peer. Admit makes room at a bound by choosing a connection that is idle or still reading, and
 * refuses the newcomer when there is none. A chosen connection stops counting at once, but its
 * entry stays until Remove is called for it. A separate count per peer limits request bodies sent
 * without a session. All of this state is guarded by mu_.
 */
#include "http/connection_table.h"

#include <vector>

#include "core/format.h"
#include "logging/log_store.h"

namespace quenzo::http {

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);
constexpr int kTotalBound = 0;
constexpr int kPeerBound = 1;

}  // namespace

ConnectionTable::ConnectionTable(std::size_t max_total, std::size_t max_per_peer, std::size_t max_anonymous_bodies)
    : max_total_(max_total), max_per_peer_(max_per_peer), max_anonymous_bodies_(max_anonymous_bodies) {}

// Entries are appended on admission, so the first match is the oldest; any idle connection goes
// before one that is reading, and other phases are not picked. Marking the entry closing keeps it
// from being picked twice and tells Remove that its slot was already given back.
std::shared_ptr<TrackedConnection> ConnectionTable::PickVictimLocked(Peer& p) {
  for (Phase wanted : {Phase::kIdle, Phase::kReading}) {
    for (Entry& e : p.entries) {
      if (!e.closing && e.conn->phase.load(std::memory_order_relaxed) == wanted) {
        e.closing = true;
        p.live--;
        live_--;
        return e.conn;
      }
    }
  }
  return nullptr;
}

void ConnectionTable::LogLocked(int kind, const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  // The zero time point means nothing was logged yet, so the first message of a kind always gets
  // out; later ones within a minute are dropped.
  if (last_log_[kind] != std::chrono::steady_clock::time_point{} && now - last_log_[kind] < kLogEvery) {
    return;
  }
  last_log_[kind] = now;
  logging::Printf("%s", text);
}

bool ConnectionTable::Admit(const std::shared_ptr<TrackedConnection>& c) {
  std::vector<std::shared_ptr<TrackedConnection>> victims;
  bool admitted = true;
  {
    std::lock_guard lock(mu_);
    Peer& mine = peers_[c->peer];
    if (mine.live >= max_per_peer_) {
      auto victim = PickVictimLocked(mine);
      // Picking a victim has already lowered the count, so one is added back: with 8 open and a
      // victim found, live is 7 and the line says 8.
      LogLocked(kPeerBound, core::Sprintf("[HTTP] Connection limit per client reached: %s has %d open; %s", c->peer,
                                          mine.live + (victim ? 1 : 0),
                                          victim ? "closing its oldest idle connection" : "refusing a new one"));
      admitted = victim != nullptr;
      if (victim) {
        victims.push_back(std::move(victim));
      }
    }
    // A victim taken for the peer bound has lowered live_ too, so replacing a peer's own
    // connection normally needs no second victim here.
    if (admitted && live_ >= max_total_) {
      Peer* busiest = nullptr;
      std::string_view busiest_name;
      for (auto& [name, p] : peers_) {
        if (busiest == nullptr || p.live > busiest->live) {
          busiest = &p;
          busiest_name = name;
        }
      }
      // Only the peer with the most live connections is asked to give one up; if all of its
      // connections are busy, the newcomer is refused even when another peer has an idle one.
      auto victim = busiest != nullptr ? PickVictimLocked(*busiest) : nullptr;
      LogLocked(kTotalBound, core::Sprintf("[HTTP] Connection limit reached: %d open; %s", live_ + (victim ? 1 : 0),
                                           victim ? core::Sprintf("closing an idle connection of %s", busiest_name)
                                                  : std::string("refusing a new one")));
      admitted = victim != nullptr;
      if (victim) {
        victims.push_back(std::move(victim));
      }
    }
    if (admitted) {
      mine.entries.push_back(Entry{c, false});
      mine.live++;
      live_++;
    } else if (mine.entries.empty()) {
      peers_.erase(c->peer);
    }
  }
  // Closed after mu_ is released, so a close that leads to Remove does not meet a lock this thread
  // holds. The shared pointers keep the victims alive until then.
  for (const auto& v : victims) {
    if (v->close) {
      v->close();
    }
  }
  return admitted;
}

void ConnectionTable::Remove(const TrackedConnection& c) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(c.peer);
  if (it == peers_.end()) {
    return;
  }
  Peer& p = it->second;
  for (auto e = p.entries.begin(); e != p.entries.end(); ++e) {
    if (e->conn.get() == &c) {
      // A closing entry was subtracted when it was picked; subtracting it again would let the
      // unsigned counts wrap.
      if (!e->closing) {
        p.live--;
        live_--;
      }
      p.entries.erase(e);
      break;
    }
  }
  if (p.entries.empty() && p.anonymous_bodies == 0) {
    peers_.erase(it);
  }
}

// Each true result takes a slot that EndAnonymousBody must give back; a false one takes none. The
// slots are shared by all connections of the peer.
bool ConnectionTable::BeginAnonymousBody(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    return false;  // not admitted, or ended
  }
  if (it->second.anonymous_bodies >= max_anonymous_bodies_) {
    LogLocked(kPeerBound, core::Sprintf("[HTTP] %s sends too many bodies without a session at once; refusing one",
                                        std::string(peer)));
    return false;
  }
  it->second.anonymous_bodies++;
  return true;
}

void ConnectionTable::EndAnonymousBody(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.anonymous_bodies > 0) {
    it->second.anonymous_bodies--;
  }
}

// Victims that are still closing are not counted, so more sockets may be open than this tells.
std::size_t ConnectionTable::Size() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace quenzo::http
