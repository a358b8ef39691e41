/*
 * Checks the interface manager against a fake kernel and a clock that the tests move, so links,
 * kernel errors and traffic readings are chosen by each test. A test puts links and addresses into
 * the fake, calls the manager and then compares the returned value, the fake's log of changes and
 * the metadata records. Background tasks are off: sampling and restoring happen when a test calls
 * them. The listing tests use managers of their own over a link picture that the test publishes,
 * to check sharing, encoding and memory files. The helper tests at the end need no manager.
 */
#include "network/interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "api/answer.h"
#include "api/collect_body.h"
#include "core/format.h"
#include "core/json.h"
#include "core/validate.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "network/metadata_access.h"
#include "network/test_util.h"
#include "testing/fake_netlink.h"
#include "testing/read_only_folder.h"
#include "testing/wait.h"

namespace quenzo::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr unsigned kEther = IFF_BROADCAST | IFF_MULTICAST;
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// The last byte tells links apart. L passes the link's index, so link 2 gets 52:54:00:ab:cd:02.
std::vector<std::uint8_t> Mac(std::uint8_t last) { return {0x52, 0x54, 0x00, 0xab, 0xcd, last}; }

// Builds a link whose other fields follow from its flags, so that a test need only override what
// it is about.
host::Link L(int index, std::string name, std::string kind, unsigned flags, int mtu = 1500) {
  host::Link l;
  l.index = index;
  l.name = std::move(name);
  l.kind = std::move(kind);
  l.flags = flags;
  l.mtu = mtu;
  // With IFF_UP the operational state is 6, which is listed as "UP". Without it the state is 2,
  // listed as "DOWN". Tests that need the two to disagree set operstate afterwards.
  l.operstate = (flags & IFF_UP) != 0 ? 6 : 2;
  // Links without the broadcast flag, such as tunnels, get no address, and the listing shows an
  // empty mac for them.
  if ((flags & IFF_BROADCAST) != 0) {
    l.hardware_address = Mac(static_cast<std::uint8_t>(index));
  }
  // Counters that are present but zero. A link that announces no counters at all is a different
  // case, made by resetting this field.
  l.stats = host::LinkStats{};
  return l;
}

// Gives each test a fresh fake kernel, metadata file and manager. The manager refers to the
// metadata, the fake and the clock in this object, so those members are declared before it and
// destroyed after it.
class InterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two header lines and no links, the layout of /proc/net/dev. A test that needs counters
    // writes its own lines below such a header.
    WriteAll(proc_, "h\nh\n");
    meta_ = std::make_unique<MetadataManager>(dir_ / "metadata.json");
    mgr_ = std::make_unique<Manager>(
        *meta_, nl_, Manager::Options{.proc_net_dev = proc_, .start_tasks = false, .clock = [this] { return now_; }});
  }

  int Add(host::Link l) { return nl_.AddLink(std::move(l)); }
  // Returns an empty InterfaceInfo after recording the failure, so a test can go on to its other
  // checks instead of reading a missing value.
  InterfaceInfo Get(const std::string& name) {
    auto i = mgr_->GetInterface(name);
    EXPECT_TRUE(i) << name << ": " << (i ? "" : i.error().Message());
    return i ? *i : InterfaceInfo{};
  }

  // Must stay ahead of proc_, whose initializer uses it. Members are initialized in the order of
  // their declaration.
  TempDir dir_;
  std::string proc_ = dir_ / "net_dev";
  // The time of the traffic readings: moved by the tests, never slept for.
  std::chrono::steady_clock::time_point now_{};
  host::FakeNetlink nl_;
  std::unique_ptr<MetadataManager> meta_;
  std::unique_ptr<Manager> mgr_;
};

// One listing with a link for each mapping rule: kind to type, flags to names, operstate to text,
// role, hidden names and VLANs by kind or by name.
TEST_F(InterfacesTest, ListingMapsKernelLinks) {
  host::Link lo = L(1, "lo", "", IFF_LOOPBACK | kUpRunning, 65536);
  lo.operstate = 0;
  // Six zero bytes are an address and are listed as zeros. tun0 below has no address bytes at all
  // and is listed with an empty mac.
  lo.hardware_address = std::vector<std::uint8_t>(6, 0);
  Add(lo);
  host::Link eth0 = L(2, "eth0", "", kEther | kUpRunning);
  eth0.stats->rx_bytes = 100;
  eth0.stats->tx_dropped = 9;
  Add(eth0);
  Add(L(3, "eth1", "", kEther));
  host::Link vlan = L(4, "eth0.100", "vlan", kEther | IFF_UP);
  vlan.vlan_id = 100;
  // The parent is given by index, and its name "eth0" in the result has to be looked up from link
  // 2.
  vlan.parent_index = 2;
  vlan.operstate = 3;
  Add(vlan);
  Add(L(5, "ens18", "", kEther));
  // IFF_NOARP is set here but has no name in the listing, so just "pointtopoint" and "multicast"
  // are expected.
  host::Link tun = L(6, "tun0", "tun", IFF_POINTOPOINT | IFF_MULTICAST | IFF_NOARP);
  tun.operstate = 0;
  Add(tun);
  Add(L(7, "tap0", "tun", kEther));
  // This link, gre0 and sit0 are the three that the listing leaves out. Hiding goes by name and
  // not by kind: t1 further down is of kind gretap and is still listed.
  Add(L(8, "ep_t1", "", kEther));
  Add(L(9, "gre0", "gre", IFF_NOARP));
  Add(L(10, "sit0", "sit", IFF_NOARP));
  Add(L(11, "t1", "gretap", kEther));
  Add(L(12, "br.lan", "bridge", kEther));
  Add(L(13, "x.5y", "bridge", kEther));
  host::Link bare = L(14, "n0", "veth", 0);
  bare.operstate = 9;  // beyond the known states
  Add(bare);

  ASSERT_TRUE(nl_.AddAddress(2, *core::ParseCIDR("10.0.0.1/24")));
  ASSERT_TRUE(nl_.AddAddress(2, *core::ParseCIDR("2001:db8::1/64")));
  ASSERT_TRUE(nl_.AddAddress(2, *core::ParseCIDR("::ffff:192.0.2.7/120")));
  ASSERT_TRUE(nl_.AddAddress(4, *core::ParseCIDR("10.100.0.1/24")));
  ASSERT_TRUE(meta_->Set("eth1", "", "uplink two"));
  ASSERT_TRUE(meta_->Set("ens18", "DMZ", ""));

  auto list = mgr_->ListInterfaces();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& i : *list) {
    names.push_back(i.name);
  }
  // Fourteen links less the three hidden ones, in the order of their index.
  EXPECT_THAT(names,
              ElementsAre("lo", "eth0", "eth1", "eth0.100", "ens18", "tun0", "tap0", "t1", "br.lan", "x.5y", "n0"));

  // state follows the administrative flag and operstate the kernel's number, so they can differ:
  // eth0.100 is "UP" and "LOWER-LAYER-DOWN" at once. A link without named flags is listed with the
  // single flag "0", as n0 shows.
  struct Want {
    std::string name, type, state, operstate, role;
    std::vector<std::string> flags;
    bool is_vlan;
  } wants[] = {
      {"lo", "device", "UP", "UNKNOWN", "LOOPBACK", {"up", "loopback", "running"}, false},
      {"eth0", "device", "UP", "UP", "WAN/LAN", {"up", "broadcast", "multicast", "running"}, false},
      {"eth1", "device", "DOWN", "DOWN", "", {"broadcast", "multicast"}, false},
      {"eth0.100", "vlan", "UP", "LOWER-LAYER-DOWN", "VLAN", {"up", "broadcast", "multicast"}, true},
      {"ens18", "device", "DOWN", "DOWN", "DMZ", {"broadcast", "multicast"}, false},
      {"tun0", "tuntap", "DOWN", "UNKNOWN", "", {"pointtopoint", "multicast"}, false},
      {"tap0", "tuntap", "DOWN", "DOWN", "", {"broadcast", "multicast"}, false},
      {"t1", "gretap", "DOWN", "DOWN", "", {"broadcast", "multicast"}, false},
      {"br.lan", "bridge", "DOWN", "DOWN", "", {"broadcast", "multicast"}, false},
      {"x.5y", "bridge", "DOWN", "DOWN", "VLAN", {"broadcast", "multicast"}, true},
      {"n0", "veth", "DOWN", "UNKNOWN", "", {"0"}, false},
  };
  for (const auto& w : wants) {
    InterfaceInfo i = Get(w.name);
    EXPECT_EQ(i.type, w.type) << w.name;
    EXPECT_EQ(i.state, w.state) << w.name;
    EXPECT_EQ(i.operstate, w.operstate) << w.name;
    EXPECT_EQ(i.role, w.role) << w.name;
    EXPECT_EQ(i.flags, w.flags) << w.name;
    EXPECT_EQ(i.is_vlan, w.is_vlan) << w.name;
  }

  InterfaceInfo e0 = Get("eth0");
  EXPECT_EQ(e0.mac, "52:54:00:ab:cd:02");
  EXPECT_THAT(e0.ipv4, ElementsAre("10.0.0.1/24", "192.0.2.7/24"));
  EXPECT_THAT(e0.ipv6, ElementsAre("2001:db8::1/64"));
  EXPECT_EQ(e0.stats.rx_bytes, 100U);
  EXPECT_EQ(e0.stats.tx_dropped, 9U);
  EXPECT_EQ(Get("lo").mac, "00:00:00:00:00:00");
  EXPECT_EQ(Get("tun0").mac, "");
  EXPECT_EQ(Get("eth1").description, "uplink two");

  InterfaceInfo x = Get("x.5y");
  EXPECT_EQ(x.vlan_id, 5);
  EXPECT_EQ(x.parent_name, "x");
  // The parent name was cut from the link's own name. There is no link called x, so there is no
  // index to give.
  EXPECT_EQ(x.parent_index, 0);

  InterfaceInfo v = Get("eth0.100");
  // Pins the exact body: the names and order of the fields, an empty list written as [] and the
  // newline at the end. Clients parse this text, so a renamed or moved field shows up here.
  EXPECT_EQ(
      core::json::EncodeBody(v),
      R"({"index":4,"name":"eth0.100","type":"vlan","state":"UP","operstate":"LOWER-LAYER-DOWN","mac":"52:54:00:ab:cd:04","mtu":1500,"ipv4":["10.100.0.1/24"],"ipv6":[],"flags":["up","broadcast","multicast"],"is_vlan":true,"vlan_id":100,"parent_name":"eth0","parent_index":2,"role":"VLAN","role_display":true,"description":"","stats":{"rx_bytes":0,"tx_bytes":0,"rx_packets":0,"tx_packets":0,"rx_errors":0,"tx_errors":0,"rx_dropped":0,"tx_dropped":0},"rate":{"rx_bytes_sec":0,"tx_bytes_sec":0,"rx_human":"","tx_human":""}})"
      "\n");
  // For a link that is no VLAN the key is left out altogether and not written as 0.
  EXPECT_EQ(core::json::EncodeBody(Get("n0")).find("vlan_id"), std::string::npos);

  // Hidden links are still reached by name, but GetInterface does not list them.
  auto hidden = mgr_->GetInterface("ep_t1");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), "interface ep_t1 not found");
  auto vlans = mgr_->ListVLANs();
  ASSERT_TRUE(vlans);
  ASSERT_EQ(vlans->size(), 2U);
  EXPECT_EQ((*vlans)[0].name, "eth0.100");

  // The status counts follow the listing's rules without building it: hidden
  // links left out, "UP" by the administrative state, VLANs by kind or name.
  auto counts = mgr_->CountInterfaces();
  ASSERT_TRUE(counts);
  // Up are lo, eth0 and eth0.100, which leaves 11 - 3 = 8 down. The VLANs are eth0.100 by its kind
  // and x.5y by its name.
  EXPECT_EQ(*counts, (InterfaceCounts{.total = 11, .up = 3, .down = 8, .vlan = 2}));
  EXPECT_EQ(list->EncodedJSON(), core::json::EncodeBody(list->items()));
}

// A picture that changes only when the test says so.
class FixedLinkView final : public host::LinkView {
 public:
  // Takes the lock because a test may publish from one thread while listings read the picture on
  // others.
  void Set(host::LinkPicturePtr picture) {
    std::lock_guard lock(mu_);
    picture_ = std::move(picture);
  }
  core::Result<host::LinkPicturePtr> Current() override {
    std::lock_guard lock(mu_);
    return picture_;
  }
  // Counts the call and reports success at once, without touching the picture. Tests use the count
  // to see that an operation asked for a sync.
  bool Sync() override {
    ++syncs;
    return true;
  }
  std::atomic<int> syncs{0};

 private:
  std::mutex mu_;
  host::LinkPicturePtr picture_;
};

// A router with hundreds of links: the listing's answer is kept in a
// memory file, whose bytes are the encoding of the listing, and the answer
// is sent from it.
TEST_F(InterfacesTest, ALargeListingIsAnsweredFromAMemoryFile) {
  host::PictureState state;
  std::vector<host::Link> links = {L(1, "lo", "", IFF_LOOPBACK | kUpRunning)};
  // Enough links to push the encoding past kMemoryFileMinBytes. The ASSERT on the size below
  // guards that, since a smaller listing would not get a file.
  for (int i = 0; i < 400; ++i) {
    links.push_back(L(10 + i, "veth" + std::to_string(i), "veth", kEther | kUpRunning));
  }
  state.Reset(links, {});
  FixedLinkView view;
  view.Set(state.Publish());
  Manager mgr(*meta_, nl_,
              {.proc_net_dev = proc_, .start_tasks = false, .links = &view, .clock = [this] { return now_; }});
  auto list = mgr.ListInterfaces();
  ASSERT_TRUE(list);
  const std::string want = core::json::EncodeBody(list->items());
  ASSERT_GE(want.size(), host::kMemoryFileMinBytes);
  // A descriptor of 0 or more means that the listing has a file, and -1 that it has none.
  EXPECT_GE(list->EncodedFile(), 0);
  EXPECT_EQ(list->EncodedJSON(), want);
  api::Response w;
  api::WriteJSON(w, 200, *list);
  // The response carries the listing's own descriptor and a view of the same text. CollectBody
  // then turns that into an ordinary body, which must be the same bytes.
  EXPECT_EQ(w.fixed_body_fd, list->EncodedFile());
  EXPECT_EQ(w.fixed_body, want);
  ASSERT_TRUE(api::CollectBody(w));
  EXPECT_EQ(w.body, want);

  // A small one stays on the heap.
  state.Reset({L(1, "lo", "", IFF_LOOPBACK | kUpRunning)}, {});
  // Publishing a smaller picture replaces the large one. The next listing has to be built anew and
  // must not inherit the file of the earlier one.
  view.Set(state.Publish());
  auto small = mgr.ListInterfaces();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->EncodedFile(), -1);
  EXPECT_EQ(small->EncodedJSON(), core::json::EncodeBody(small->items()));
}

// Listings taken while the links keep changing each keep their own file:
// what a file holds is the encoding of the listing that named it, also
// after later listings replaced it (an answer may still be sending it).
TEST_F(InterfacesTest, MemoryFilesOfChangingListingsStayTheirOwn) {
  host::PictureState state;
  auto links_of = [](int n) {
    std::vector<host::Link> links = {L(1, "lo", "", IFF_LOOPBACK | kUpRunning)};
    for (int i = 0; i < n; ++i) {
      links.push_back(L(10 + i, "veth" + std::to_string(i), "veth", kEther | kUpRunning));
    }
    return links;
  };
  // Starts at 300 links and grows from there, so that each listing in the test is large enough to
  // have a file, as the readers assert.
  state.Reset(links_of(300), {});
  FixedLinkView view;
  view.Set(state.Publish());
  Manager mgr(*meta_, nl_,
              {.proc_net_dev = proc_, .start_tasks = false, .links = &view, .clock = [this] { return now_; }});
  // The size comes from seeking to the end, and the bytes are read with pread from offset 0. pread
  // does not use the descriptor's shared position, so several threads can read one file at the
  // same time.
  auto read_file = [](int fd) {
    std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  };
  std::atomic<bool> done{false};
  // Once started, this is the one thread that touches state, which has no lock here. The readers
  // see it through the view. The last round has n = 339 and so creates veth0 to veth338.
  std::thread changer([&] {
    for (int n = 301; n < 340; ++n) {
      state.Reset(links_of(n), {});
      view.Set(state.Publish());
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::mutex mu;
  std::vector<std::pair<InterfaceList, std::string>> kept;  // the listing, its encoding
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Four readers take listings while the pictures change. Each compares the file with an
      // encoding made from that very listing, so a file overwritten for a newer listing would be
      // caught.
      while (!done) {
        auto list = mgr.ListInterfaces();
        // A failed ASSERT in this lambda ends just this reader. The other threads go on and are
        // still joined.
        ASSERT_TRUE(list);
        const std::string want = core::json::EncodeBody(list->items());
        ASSERT_GE(list->EncodedFile(), 0);
        EXPECT_EQ(read_file(list->EncodedFile()), want);
        std::lock_guard lock(mu);
        // Copying the listing into kept holds on to it after newer ones have replaced it. Its file
        // must then stay open and unchanged.
        kept.emplace_back(*list, want);
      }
    });
  }
  changer.join();
  for (auto& r : readers) {
    r.join();
  }
  ASSERT_FALSE(kept.empty());
  std::set<std::string> distinct;
  for (const auto& [list, want] : kept) {
    // The second read of each file, after the changes are over. Equal bytes show that a later
    // listing did not reuse the file of an earlier one.
    EXPECT_EQ(read_file(list.EncodedFile()), want);
    distinct.insert(want);
  }
  auto last = mgr.ListInterfaces();
  ASSERT_TRUE(last);
  EXPECT_EQ(read_file(last->EncodedFile()), core::json::EncodeBody(last->items()));
  // veth338 exists only in the final picture, so the last listing is not a leftover from an
  // earlier round.
  EXPECT_NE(last->EncodedJSON().find("\"veth338\""), std::string_view::npos);
}

TEST_F(InterfacesTest, AListingIsSharedUntilWhatItShowsChanges) {
  host::PictureState state;
  state.Reset({L(1, "lo", "", IFF_LOOPBACK | kUpRunning), L(2, "eth0", "", kEther | kUpRunning)}, {});
  FixedLinkView view;
  view.Set(state.Publish());
  Add(L(2, "eth0", "", kEther | kUpRunning));  // the kernel that operations reach
  Manager mgr(*meta_, nl_,
              {.proc_net_dev = proc_, .start_tasks = false, .links = &view, .clock = [this] { return now_; }});
  WriteAll(proc_, "h\nh\n eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
  // A first reading before the listings, so that the sampler row below has something to measure
  // its rate against.
  mgr.SampleTraffic();

  auto first = mgr.ListInterfaces();
  auto again = mgr.ListInterfaces();
  ASSERT_TRUE(first && again);
  // Compares addresses and not contents: both calls must hand out the same items object, and below
  // it the same encoded bytes.
  EXPECT_EQ(&first->items(), &again->items());  // built once
  EXPECT_EQ(first->EncodedJSON().data(), again->EncodedJSON().data());

  // Each row changes one source of the listing (records, counters or links) and checks that its
  // change shows. A kept listing that misses one of these sources would go stale.
  struct Row {
    std::string what;
    std::function<void()> change;
    std::function<void(const InterfaceInfo& eth0)> shows;
  } rows[] = {
      {"metadata", [&] { ASSERT_TRUE(meta_->Set("eth0", "LAN", "office")); },
       [](const InterfaceInfo& i) { EXPECT_EQ(i.description, "office"); }},
      {"sampler tick",
       [&] {
         now_ += 60ms;  // a rate needs more than 0.05 s between readings
         // Received bytes go from 100 to 9100 within 60 ms, so the rate must be above zero as well
         // as the counter new.
         WriteAll(proc_, "h\nh\n eth0: 9100 9 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
         mgr.SampleTraffic();
       },
       [](const InterfaceInfo& i) {
         EXPECT_EQ(i.stats.rx_bytes, 9100U);
         EXPECT_GT(i.rate.rx_bytes_sec, 0);
       }},
      {"picture",
       [&] {
         // The lambda is called on the spot and yields one address for link 2, which is eth0. It
         // becomes visible with the Publish on the next statement.
         state.PutAddress([] {
           host::Address a;
           a.index = 2;
           a.prefix = *core::ParseCIDR("10.0.0.1/24");
           return a;
         }());
         view.Set(state.Publish());
       },
       [](const InterfaceInfo& i) { EXPECT_THAT(i.ipv4, ElementsAre("10.0.0.1/24")); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Must stay alive until the comparison. If it were released first, a new listing could land at
    // the same memory address and look shared.
    auto before = mgr.ListInterfaces();
    r.change();
    auto after = mgr.ListInterfaces();
    ASSERT_TRUE(before && after);
    EXPECT_NE(&before->items(), &after->items());
    ASSERT_EQ(after->size(), 2U);
    // lo has index 1 and comes first, so element 1 is eth0.
    r.shows((*after)[1]);
    EXPECT_EQ(after->EncodedJSON(), core::json::EncodeBody(after->items()));
  }

  // Every operation that changed the kernel waits for the picture to show it.
  struct Op {
    std::string what;
    std::function<bool()> run;
  } ops[] = {
      {"state", [&] { return mgr.SetInterfaceState("eth0", false).has_value(); }},
      {"MTU", [&] { return mgr.SetInterfaceMTU("eth0", 1400).has_value(); }},
      {"address add", [&] { return mgr.AddInterfaceIP("eth0", "10.9.0.1/24").has_value(); }},
      {"address delete", [&] { return mgr.DeleteInterfaceIP("eth0", "10.9.0.1/24").has_value(); }},
      {"VLAN", [&] { return mgr.CreateVLAN({.parent_name = "eth0", .vlan_id = 7}).has_value(); }},
      {"VLAN delete", [&] { return mgr.DeleteVLAN("eth0.7").has_value(); }},
      {"rename", [&] { return mgr.RenameInterface("eth0", "wan0").has_value(); }},
  };
  for (const auto& op : ops) {
    const int before = view.syncs.load();
    // The outcome is dropped. The view's picture does not follow the fake kernel, so what counts
    // here is that Sync was called.
    op.run();
    EXPECT_GT(view.syncs.load(), before) << op.what;
  }
}

// Covers where a link's counters come from: the sampler's reading if it has one, else the numbers
// the kernel announced with the link.
TEST_F(InterfacesTest, RatesAndCountersComeFromTheSampler) {
  host::Link eth0 = L(2, "eth0", "", kEther | kUpRunning);
  eth0.stats->rx_bytes = 7;  // what the kernel last announced for the link
  Add(eth0);
  Add(L(3, "eth1", "", kEther | kUpRunning));
  host::Link nostats = L(4, "eth2", "", kEther | kUpRunning);
  // No announced counters, yet the sampler has a line for eth2, so its 10 received bytes must
  // still be listed.
  nostats.stats.reset();
  Add(nostats);
  host::Link unread = L(5, "eth3", "", kEther | kUpRunning);  // made after the sampler's last reading
  unread.stats->rx_bytes = 5;
  Add(unread);
  WriteAll(proc_,
           "h\nh\n eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n eth1: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
           " eth2: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  // The first reading is a baseline, since a rate needs two. With the second one, eth0 has
  // received 2048 bytes in 100 ms.
  mgr_->SampleTraffic();
  now_ += 100ms;  // rates need readings at least 0.05 s apart
  WriteAll(proc_,
           "h\nh\n eth0: 2048 1 2 3 0 0 0 0 4 5 6 7 0 0 0 0\n eth1: 4096 11 12 13 0 0 0 0 14 15 16 17 0 0 0 0\n"
           " eth2: 10 1 1 1 0 0 0 0 1 1 1 1 0 0 0 0\n");
  mgr_->SampleTraffic();

  InterfaceInfo e0 = Get("eth0");
  EXPECT_GT(e0.rate.rx_bytes_sec, 0);
  EXPECT_THAT(e0.rate.rx_human, ::testing::EndsWith("/s"));
  // NetStats alternates receive and transmit, while the file lists the receive columns first.
  // Receive 2048 1 2 3 and transmit 4 5 6 7 therefore become {2048, 4, 1, 5, 2, 6, 3, 7}.
  EXPECT_EQ(e0.stats, (NetStats{2048, 4, 1, 5, 2, 6, 3, 7}));  // the sampler's reading, not the stale announcement
  InterfaceInfo e1 = Get("eth1");
  EXPECT_EQ(e1.stats, (NetStats{4096, 14, 11, 15, 12, 16, 13, 17}));
  EXPECT_EQ(Get("eth2").stats.rx_bytes, 10U);
  InterfaceInfo e3 = Get("eth3");
  // eth3 is missing from both readings, so its announced 5 bytes are shown. Its rate stays 0 and
  // the readable text empty, not "0 B/s".
  EXPECT_EQ(e3.stats.rx_bytes, 5U);
  EXPECT_EQ(e3.rate.rx_bytes_sec, 0);
  EXPECT_EQ(e3.rate.rx_human, "");
}

TEST_F(InterfacesTest, StateAndMTU) {
  Add(L(2, "eth0", "", kEther));
  // The limits are 68 and 65535, both included. The rows that pair a missing link with a bad size
  // show the order of the checks: the size is refused before the link is looked up.
  struct Case {
    std::string name;
    int mtu;
    std::string error;
  } cases[] = {
      {"missing", 67, "invalid MTU size: 67"},
      {"missing", 65536, "invalid MTU size: 65536"},
      {"eth0", 67, "invalid MTU size: 67"},
      {"missing", 1500, "link not found: no such device"},
      {"eth0", 68, ""},
      {"eth0", 65535, ""},
  };
  for (const auto& c : cases) {
    auto r = mgr_->SetInterfaceMTU(c.name, c.mtu);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.name << " " << c.mtu;
  }
  // The last accepted value. The refused sizes did not reach the link.
  EXPECT_EQ(nl_.Find("eth0")->mtu, 65535);

  auto missing = mgr_->SetInterfaceState("nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "link not found: no such device");
  // Callers can test for the kind of error and need not compare the message.
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
  ASSERT_TRUE(mgr_->SetInterfaceState("eth0", true));
  EXPECT_EQ(Get("eth0").state, "UP");
  // The next call of this name fails with the given errno. The fake uses SetLinkUp for both
  // directions, so it also hits a request to set a link down.
  nl_.FailNext("SetLinkUp", EPERM);
  auto refused = mgr_->SetInterfaceState("eth0", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "operation not permitted");  // the kernel's error, unchanged
}

TEST_F(InterfacesTest, Rename) {
  Add(L(1, "lo", "", IFF_LOOPBACK | kUpRunning, 65536));
  Add(L(2, "eth0", "", kEther | kUpRunning));
  Add(L(3, "eth1", "", kEther));
  ASSERT_TRUE(meta_->Set("eth0", "WAN", "uplink"));

  // Both names are trimmed first, which makes "   " an empty name. The loopback is refused as
  // source and as target. "abcdefghijklmnop" has 16 characters, one too many.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"", "x", "interface name cannot be empty"},
      {"eth0", "   ", "interface name cannot be empty"},
      {"lo", "lo0", "cannot rename the loopback interface"},
      {"eth1", "lo", "cannot rename the loopback interface"},
      {"eth0", "abcdefghijklmnop", "interface name \"abcdefghijklmnop\" exceeds Linux limit of 15 characters"},
      {"eth0", "wan 0",
       "invalid interface name \"wan 0\": must contain only letters, numbers, underscores, dots, or hyphens"},
      {"eth0", "-wan",
       "invalid interface name \"-wan\": must contain only letters, numbers, underscores, dots, or hyphens"},
      {"eth0", "a;b",
       "invalid interface name \"a;b\": must contain only letters, numbers, underscores, dots, or hyphens"},
      {"nope", "x0", "interface \"nope\" not found: no such device"},
      {"eth0", "eth1", "interface \"eth1\" already exists"},
  };
  for (const auto& c : cases) {
    auto r = mgr_->RenameInterface(c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // No refusal above may have touched the kernel. In particular eth0 must not have been set down
  // before the new name was checked.
  EXPECT_THAT(nl_.Changes(), IsEmpty());

  // Same name: returned unchanged, nothing happens.
  auto same = mgr_->RenameInterface(" eth0 ", "eth0");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "eth0");
  EXPECT_THAT(nl_.Changes(), IsEmpty());

  // 15 bytes, trimmed; an up link goes down, is renamed and comes back up.
  auto r = mgr_->RenameInterface("  eth0", "wan_uplink.0-ab ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "wan_uplink.0-ab");
  EXPECT_EQ(r->state, "UP");
  EXPECT_EQ(r->description, "uplink");
  // The order is the point: a link that is up goes down under its old name and comes up under its
  // new one.
  EXPECT_THAT(nl_.Changes(),
              ElementsAre("SetLinkUp eth0 down", "SetLinkName eth0 wan_uplink.0-ab", "SetLinkUp wan_uplink.0-ab up"));
  // The record moved with the link. What is left under the old name is the empty default, so a
  // later link called eth0 would not inherit the role.
  EXPECT_EQ(meta_->Get("eth0"), InterfaceMetadata{});

  // A refused rename brings the link back up.
  nl_.ClearChanges();
  nl_.FailNext("SetLinkName", EBUSY);
  auto busy = mgr_->RenameInterface("wan_uplink.0-ab", "wan0");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "failed to rename interface \"wan_uplink.0-ab\" to \"wan0\": device or resource busy");
  // The link was already down when the rename failed. Without the step back up, a refused rename
  // would cut the connection.
  EXPECT_EQ(nl_.Find("wan_uplink.0-ab")->flags & IFF_UP, static_cast<unsigned>(IFF_UP));

  // This time the first step fails, before any rename is tried, and the message says which step it
  // was.
  nl_.FailNext("SetLinkUp", EPERM);
  auto down = mgr_->RenameInterface("wan_uplink.0-ab", "wan0");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(),
            "failed to bring interface \"wan_uplink.0-ab\" down for renaming: operation not permitted");
}

TEST_F(InterfacesTest, AddAndDeleteAddresses) {
  Add(L(2, "eth0", "", kEther | kUpRunning));
  // An address without a prefix length is refused before the link is looked up or changed.
  auto noprefix = mgr_->AddInterfaceIP("eth0", "10.0.0.1");
  ASSERT_FALSE(noprefix);
  EXPECT_EQ(noprefix.error().Message(), "invalid IP/CIDR \"10.0.0.1\": invalid CIDR address");
  auto nolink = mgr_->AddInterfaceIP("eth9", "10.0.0.1/24");
  ASSERT_FALSE(nolink);
  EXPECT_EQ(nolink.error().Message(), "link not found: no such device");

  ASSERT_TRUE(mgr_->AddInterfaceIP("eth0", "10.0.0.1/24"));
  // Already there: success, recorded once.
  ASSERT_TRUE(mgr_->AddInterfaceIP("eth0", "10.0.0.1/24"));
  ASSERT_TRUE(mgr_->AddInterfaceIP("eth0", "2001:db8::5/64"));
  EXPECT_THAT(nl_.AddressesOf("eth0"), ElementsAre("10.0.0.1/24", "2001:db8::5/64"));
  EXPECT_THAT(meta_->Get("eth0").ip_addresses, ElementsAre("10.0.0.1/24", "2001:db8::5/64"));

  // Another kernel error is returned unchanged and nothing is recorded.
  nl_.FailNext("AddAddress", EINVAL);
  auto bad = mgr_->AddInterfaceIP("eth0", "10.9.0.1/24");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid argument");
  EXPECT_EQ(meta_->Get("eth0").ip_addresses.size(), 2U);

  ASSERT_TRUE(mgr_->DeleteInterfaceIP("eth0", "10.0.0.1/24"));
  // Not on the link: success, and dropped from the records.
  ASSERT_TRUE(meta_->AddIP("eth0", "10.7.7.7/24"));
  // This address exists in the records alone. The kernel has nothing to delete, but the record
  // must still go, or the next restore pass would put the address on the link.
  ASSERT_TRUE(mgr_->DeleteInterfaceIP("eth0", "10.7.7.7/24"));
  EXPECT_THAT(meta_->Get("eth0").ip_addresses, ElementsAre("2001:db8::5/64"));
  EXPECT_THAT(nl_.AddressesOf("eth0"), ElementsAre("2001:db8::5/64"));
  auto del = mgr_->DeleteInterfaceIP("eth0", "nonsense");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "invalid IP/CIDR \"nonsense\": invalid CIDR address");
}

// A change whose metadata record cannot be written is undone on the link
// and returned as the error: what is reported as done is what a restart
// brings back.
TEST_F(InterfacesTest, AFailedMetadataWriteUndoesTheKernelChange) {
  // The address and the description are stored while the folder can still be written, so that the
  // delete and the rename below have records to change.
  Add(L(2, "eth0", "", kEther | kUpRunning));
  ASSERT_TRUE(mgr_->AddInterfaceIP("eth0", "10.0.0.1/24"));
  ASSERT_TRUE(meta_->Set("eth0", "WAN", "uplink"));
  // Stops the metadata file from being replaced. Where the folder cannot be made read-only, the
  // writes would succeed and the test would prove nothing, so it is skipped.
  if (!testutil::MakeFolderReadOnly(dir_.path())) {
    GTEST_SKIP() << "cannot make a folder read-only here";
  }
  auto added = mgr_->AddInterfaceIP("eth0", "10.0.1.1/24");
  auto deleted = mgr_->DeleteInterfaceIP("eth0", "10.0.0.1/24");
  auto renamed = mgr_->RenameInterface("eth0", "wan0");
  // Made writable again before the first check, because an ASSERT that fails returns at once and
  // would leave the folder read-only.
  testutil::MakeFolderWritable(dir_.path());

  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Message(), ::testing::StartsWith("failed to record IP 10.0.1.1/24 on interface eth0: "));
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().Message(), ::testing::StartsWith("failed to forget IP 10.0.0.1/24 on interface eth0: "));
  EXPECT_THAT(nl_.AddressesOf("eth0"), ElementsAre("10.0.0.1/24"));
  EXPECT_THAT(meta_->Get("eth0").ip_addresses, ElementsAre("10.0.0.1/24"));
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().Message(), ::testing::StartsWith("failed to rename interface \"eth0\" to \"wan0\": "));
  ASSERT_TRUE(nl_.Find("eth0").has_value());
  // The undone rename has to restore the state as well as the name, since the link is set down on
  // the way.
  EXPECT_EQ(nl_.Find("eth0")->flags & IFF_UP, static_cast<unsigned>(IFF_UP));
  EXPECT_EQ(meta_->Get("eth0").description, "uplink");
}

TEST_F(InterfacesTest, RestorePassBringsLinksUpAndAddressesBack) {
  // Each link or record stands for one case: eth0 is down and lacks its addresses, eth1 is up and
  // complete, gone0 has a record but no link, and one entry is no address at all.
  Add(L(2, "eth0", "", kEther));
  Add(L(3, "eth1", "", kEther | IFF_UP));
  ASSERT_TRUE(meta_->AddIP("eth0", "10.0.0.1/24"));
  ASSERT_TRUE(meta_->AddIP("eth0", "2001:db8::1/64"));
  ASSERT_TRUE(meta_->AddIP("eth0", "not-an-address"));
  ASSERT_TRUE(meta_->AddIP("gone0", "10.1.0.1/24"));
  ASSERT_TRUE(nl_.AddAddress(3, *core::ParseCIDR("10.2.0.1/24")));
  ASSERT_TRUE(meta_->AddIP("eth1", "10.2.0.1/24"));
  // Clears the log of the setup, so that the changes compared below are those of the pass alone.
  nl_.ClearChanges();
  logging::GetLogger();  // the store captures from its creation on

  mgr_->SyncPersistedIPs();
  // eth0 is brought up before its addresses are added. The unreadable entry and the missing link
  // are passed over without stopping the pass, and eth1 needs nothing.
  EXPECT_THAT(nl_.Changes(),
              ElementsAre("SetLinkUp eth0 up", "AddAddress eth0 10.0.0.1/24", "AddAddress eth0 2001:db8::1/64"));
  auto logged = logging::GetLogger().List(0, "[NetSync] Restored IP 10.0.0.1/24 on interface eth0");
  EXPECT_EQ(logged.size(), 1U);

  // A second pass has nothing to do.
  nl_.ClearChanges();
  mgr_->SyncPersistedIPs();
  EXPECT_THAT(nl_.Changes(), IsEmpty());
}

// Whether a thread of this process is asleep (state S in its stat line):
// blocked on a lock or a wait, not running or ready to run.
bool ThreadSleeps(pid_t tid) {
  auto stat = host::ReadFile(core::Sprintf("/proc/self/task/%d/stat", tid));
  // A thread that has not started or is already gone counts as not asleep, so a caller that polls
  // simply tries again.
  if (!stat || !stat->has_value()) {
    return false;
  }
  // The state follows the command name, which is in parentheses.
  const std::string& text = **stat;
  // Searches from the end because the command name may contain a parenthesis itself. In "7 (a) b)
  // S 1" the last ')' is the right one, and the state stands two characters after it.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST_F(InterfacesTest, DeletedAddressIsNeverRestored) {
  Add(L(2, "eth0", "", kEther | kUpRunning));
  ASSERT_TRUE(mgr_->AddInterfaceIP("eth0", "10.0.0.1/24"));
  // A restore pass that starts while the kernel delete is done but the
  // record is not yet dropped must wait for the record.
  std::thread pass;
  // 0 means that the thread has not yet stored its id. It is written by the pass and read by the
  // wait below, hence atomic.
  std::atomic<pid_t> pass_tid{0};
  // The callback runs inside DeleteInterfaceIP, between the kernel delete and the dropping of the
  // record, while the manager's lock is held. The pass needs a thread of its own, because calling
  // it here would wait for a lock that this same thread holds.
  nl_.After("DeleteAddress", [&] {
    pass = std::thread([&] {
      pass_tid = gettid();
      mgr_->SyncPersistedIPs();
    });
    // The pass has nothing to wait for but the manager's lock: once its
    // thread sleeps, it waits there.
    EXPECT_TRUE(testutil::Eventually([&] { return pass_tid != 0 && ThreadSleeps(pass_tid); }));
  });
  ASSERT_TRUE(mgr_->DeleteInterfaceIP("eth0", "10.0.0.1/24"));
  pass.join();
  EXPECT_THAT(nl_.AddressesOf("eth0"), IsEmpty());
  EXPECT_THAT(meta_->Get("eth0").ip_addresses, IsEmpty());
}

// Sets up one parent for each reason to refuse. wgx is a veth, which could carry VLANs, and is
// refused for its name, while wg0 and the others fail by kind or flags.
TEST_F(InterfacesTest, CreateVLANRefusals) {
  Add(L(1, "lo", "", IFF_LOOPBACK | kUpRunning, 65536));
  Add(L(2, "eth1", "", kEther | kUpRunning, 9000));
  Add(L(3, "wg0", "wireguard", IFF_POINTOPOINT | IFF_NOARP));
  Add(L(4, "ppp0", "ppp", IFF_POINTOPOINT));
  Add(L(5, "dummy0", "dummy", kEther));
  Add(L(6, "tun0", "tun", IFF_POINTOPOINT | IFF_MULTICAST));
  Add(L(7, "gre1", "gre", IFF_NOARP));
  Add(L(8, "wgx", "veth", kEther));
  Add(L(9, "eth1.7", "veth", kEther));
  // The ID is checked first, then the parent and then the new name. An empty name falls back to
  // parent and ID, such as eth1.8.
  struct Case {
    CreateVLANRequest req;
    std::string error;
  } cases[] = {
      {{.parent_name = "eth1", .vlan_id = 0}, "VLAN ID must be between 1 and 4094, got 0"},
      {{.parent_name = "eth1", .vlan_id = 4095}, "VLAN ID must be between 1 and 4094, got 4095"},
      {{.parent_name = "eth9", .vlan_id = 5}, "parent_name: interface \"eth9\" not found: no such device"},
      {{.parent_name = "wg0", .vlan_id = 5},
       "parent_name: interface \"wg0\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "lo", .vlan_id = 5},
       "parent_name: interface \"lo\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "ppp0", .vlan_id = 5},
       "parent_name: interface \"ppp0\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "dummy0", .vlan_id = 5},
       "parent_name: interface \"dummy0\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "tun0", .vlan_id = 5},
       "parent_name: interface \"tun0\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "gre1", .vlan_id = 5},
       "parent_name: interface \"gre1\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "wgx", .vlan_id = 5},
       "parent_name: interface \"wgx\" does not support 802.1Q VLAN sub-interfaces"},
      {{.parent_name = "eth1", .vlan_id = 7, .name = "eth1.7"}, "interface \"eth1.7\" already exists"},
      {{.parent_name = "eth1", .vlan_id = 8, .name = "v;reboot"},
       "invalid interface name \"v;reboot\": must contain only letters, numbers, underscores, dots, or hyphens"},
      {{.parent_name = "eth1", .vlan_id = 8, .description = "x\nup reboot"},
       "description must not contain control characters"},
      {{.parent_name = "eth1", .vlan_id = 8, .ip_address = "10.0.0.1"},
       "invalid IP address \"10.0.0.1\": invalid CIDR address"},
  };
  for (const auto& c : cases) {
    auto r = mgr_->CreateVLAN(c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The unparsable address left no link behind.
  EXPECT_FALSE(nl_.Find("eth1.8"));
  // Of all the rows just the last one reaches the kernel, because the address is parsed after the
  // link is made. The link is then deleted again. 9000 is the MTU taken from eth1.
  EXPECT_THAT(nl_.Changes(), ElementsAre("CreateVLAN eth1.8 eth1 8 9000", "DeleteLink eth1.8"));
}

TEST_F(InterfacesTest, CreateVLANSuccessAndCleanUp) {
  Add(L(2, "eth1", "", kEther | kUpRunning, 9000));
  Add(L(3, "tap0", "tun", kEther));

  // The spaces around the address are trimmed. No name, MTU or role is given, so the checks below
  // show the defaults.
  auto v = mgr_->CreateVLAN({.parent_name = "eth1", .vlan_id = 100, .ip_address = " 10.0.100.1/24 ", .auto_up = true});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->name, "eth1.100");
  EXPECT_EQ(v->mtu, 9000);  // the parent's
  EXPECT_EQ(v->state, "UP");
  EXPECT_TRUE(v->is_vlan);
  EXPECT_EQ(v->vlan_id, 100);
  EXPECT_EQ(v->parent_name, "eth1");
  EXPECT_EQ(v->parent_index, 2);
  EXPECT_EQ(v->role, "VLAN");
  EXPECT_THAT(v->ipv4, ElementsAre("10.0.100.1/24"));
  EXPECT_EQ(meta_->Get("eth1.100").role, "VLAN");
  EXPECT_THAT(meta_->Get("eth1.100").ip_addresses, IsEmpty());  // not a kept address

  // A TAP device is an Ethernet link and takes VLANs.
  auto t = mgr_->CreateVLAN(
      {.parent_name = "tap0", .vlan_id = 20, .name = "guest20", .mtu = 1400, .role = "GUEST", .description = "Guests"});
  ASSERT_TRUE(t) << t.error().Message();
  // A given MTU, name and role win over the defaults. Without auto_up the new link stays down.
  EXPECT_EQ(t->mtu, 1400);
  EXPECT_EQ(t->state, "DOWN");
  EXPECT_EQ(t->role, "GUEST");
  EXPECT_EQ(t->description, "Guests");

  // Failures after creation delete the new link.
  nl_.ClearChanges();
  // The link already exists when this step fails, so the manager has to remove it. Otherwise a
  // retry would be refused because the name is taken.
  nl_.FailNext("SetLinkUp", EPERM);
  auto up = mgr_->CreateVLAN({.parent_name = "eth1", .vlan_id = 30, .auto_up = true});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "failed to set VLAN link UP: operation not permitted");
  nl_.FailNext("AddAddress", EINVAL);
  auto addr = mgr_->CreateVLAN({.parent_name = "eth1", .vlan_id = 31, .ip_address = "10.0.31.1/24"});
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Message(), "failed to assign IP to VLAN: invalid argument");
  EXPECT_FALSE(nl_.Find("eth1.30"));
  EXPECT_FALSE(nl_.Find("eth1.31"));

  // A kernel without 802.1Q.
  nl_.SetVLANSupported(false);
  // Here the creation itself fails, so there is no link to clean up. The errno can still be tested
  // through Is, which lets a caller tell a missing kernel feature from other errors.
  auto unsupported = mgr_->CreateVLAN({.parent_name = "eth1", .vlan_id = 40});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "failed to create VLAN link: operation not supported");
  EXPECT_TRUE(unsupported.error().Is(host::KernelErrno(EOPNOTSUPP)));
  EXPECT_FALSE(nl_.Find("eth1.40"));
}

TEST_F(InterfacesTest, DeleteVLAN) {
  Add(L(2, "eth1", "", kEther));
  // A VLAN whose name gives no hint of it. It must be recognized by its kind, whereas br.9 is a
  // bridge recognized by its name.
  host::Link vlan = L(3, "office", "vlan", kEther);
  vlan.vlan_id = 5;
  vlan.parent_index = 2;
  Add(vlan);
  Add(L(4, "br.9", "bridge", kEther));
  ASSERT_TRUE(meta_->Set("office", "LAN", "x"));

  auto missing = mgr_->DeleteVLAN("eth1.77");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface eth1.77 not found: no such device");
  auto notvlan = mgr_->DeleteVLAN("eth1");
  ASSERT_FALSE(notvlan);
  EXPECT_EQ(notvlan.error().Message(), "interface eth1 is not recognized as a VLAN interface");

  ASSERT_TRUE(mgr_->DeleteVLAN("office"));  // the kernel's VLAN kind, no dot
  ASSERT_TRUE(mgr_->DeleteVLAN("br.9"));    // any link with a dot
  EXPECT_FALSE(nl_.Find("office"));
  EXPECT_FALSE(nl_.Find("br.9"));
  // Looks at the stored records directly, because Get answers with an empty default for an unknown
  // name and could not show that the entry is gone.
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(*meta_).interfaces.count("office"), 0U);

  Add(L(5, "eth1.5", "veth", kEther));
  // The name is accepted as a VLAN, so the error comes from the kernel call and carries its own
  // prefix.
  nl_.FailNext("DeleteLink", EBUSY);
  auto busy = mgr_->DeleteVLAN("eth1.5");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "failed to delete link: device or resource busy");
}

TEST_F(InterfacesTest, ListingErrors) {
  // Without the links there is nothing to show, so this error is returned. A failed address dump,
  // tested below, costs just the addresses.
  nl_.FailNext("ListLinks", EPERM);
  auto r = mgr_->ListInterfaces();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to list links: operation not permitted");

  // A failed address dump leaves the lists empty but lists the links.
  Add(L(2, "eth0", "", kEther));
  ASSERT_TRUE(nl_.AddAddress(2, *core::ParseCIDR("10.0.0.1/24")));
  nl_.FailNext("ListAddresses", EINTR);
  auto l = mgr_->ListInterfaces();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1U);
  EXPECT_THAT((*l)[0].ipv4, IsEmpty());
}

TEST(InterfaceHelpersTest, NameRules) {
  // A VLAN name has a single dot followed by a number. Text after the digits is ignored, so "5y"
  // gives 5, while "a.b.1" has two dots and does not count. The parent may be empty, as in ".7",
  // and a number too large to hold is refused and not cut down.
  struct Case {
    std::string name;
    bool vlan;
    int id;
    std::string parent;
  } cases[] = {
      {"eth0.100", true, 100, "eth0"},
      {"x.5y", true, 5, "x"},
      {"br.lan", false, 0, ""},
      {"a.b.1", false, 0, ""},
      {"eth0.", false, 0, ""},
      {"eth0.-5", false, 0, ""},
      {".7", true, 7, ""},
      {"eth0.99999999999999", false, 0, ""},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that a value left by an earlier name cannot pass for this one's. They
    // are compared just for names that count as VLANs.
    int id = 0;
    std::string parent;
    EXPECT_EQ(NameLooksLikeVLAN(c.name, &id, &parent), c.vlan) << c.name;
    if (c.vlan) {
      EXPECT_EQ(id, c.id) << c.name;
      EXPECT_EQ(parent, c.parent) << c.name;
    }
  }
  for (const char* hidden :
       {"ep_t1", "gre0", "sit0", "tunl0", "ip6gre0", "ip6tnl0", "erspan0", "gretap0", "ip6erspan0"}) {
    EXPECT_TRUE(IsHiddenLink(hidden)) << hidden;
  }
  // The tunnel names are matched whole: gre0 is hidden, but gre1 is an ordinary link.
  EXPECT_FALSE(IsHiddenLink("gre1"));
  EXPECT_FALSE(IsHiddenLink("t1"));
}

}  // namespace
}  // namespace quenzo::network

namespace quenzo::network {
namespace {

// Listed addresses are written exactly as the address type writes them.
TEST(InterfaceHelpersTest, AddressTextMatchesTheAddressType) {
  // Chosen for the ways IPv6 shortens zeros: a run at the start, in the middle or at the end, two
  // runs of equal or different length, and all zeros. The IPv4 rows cover the smallest and largest
  // octets and prefixes.
  const char* cases[] = {"10.0.0.1/24",
                         "0.0.0.0/0",
                         "255.255.255.255/32",
                         "2001:db8::1/64",
                         "::/0",
                         "::1/128",
                         "fe80::a00:27ff:fe4e:66a1/64",
                         "2001:db8:0:0:1:0:0:1/64",
                         "2001:0:0:1::1/64",
                         "1:0:0:0:0:0:0:0/8",
                         "0:0:0:0:0:0:0:1/128",
                         "1:2:3:4:5:6:7:8/128",
                         "::2/128",
                         "::1.2.3.4/128",
                         "1::/16",
                         "2001:db8::ffff:0:1/64",
                         "0:0:1::/48"};
  for (const char* c : cases) {
    auto p = core::ParseCIDR(c);
    ASSERT_TRUE(p) << c;
    bool v4 = false;
    // The expected text comes from the address type itself, so the two writers cannot drift apart
    // unnoticed.
    EXPECT_EQ(AddressText(*p, &v4), p->ToString()) << c;
    EXPECT_EQ(v4, p->address.family == AF_INET) << c;
  }
  bool v4 = false;
  EXPECT_EQ(AddressText(*core::ParseCIDR("::ffff:192.0.2.7/120"), &v4), "192.0.2.7/24");
  EXPECT_TRUE(v4);
  // /64 is shorter than the 96 bits of the mapping prefix, so 64 - 96 would be negative. The
  // result is held at 0.
  EXPECT_EQ(AddressText(*core::ParseCIDR("::ffff:192.0.2.7/64"), &v4), "192.0.2.7/0");
}

}  // namespace
}  // namespace quenzo::network
