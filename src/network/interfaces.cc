/*
 * Lists the host's network links and changes them through netlink, keeping the addresses and roles
 * recorded for them in step with the kernel. Reads start from the link watcher's current picture,
 * add the metadata records and the latest traffic snapshot, and end in a cached listing that
 * requests share. Changes go to the kernel first and to the records second, undo the kernel step
 * where a needed record cannot be written, and then call Settle so that a following read sees the
 * result. Two background threads run beside the requests: one puts recorded addresses back on
 * their links, the other turns counter readings into rates and hands them to subscribers.
 * address_mu_ keeps address changes and restore passes apart, while build_mu_ is taken before
 * listing_mu_ wherever both are held.
 */
#include "network/interfaces.h"

#include <linux/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/ticker.h"
#include "core/validate.h"
#include "logging/log_store.h"

namespace quenzo::network {

QUENZO_JSON_DEFINE(NetStats, F("rx_bytes", &NetStats::rx_bytes), F("tx_bytes", &NetStats::tx_bytes),
                   F("rx_packets", &NetStats::rx_packets), F("tx_packets", &NetStats::tx_packets),
                   F("rx_errors", &NetStats::rx_errors), F("tx_errors", &NetStats::tx_errors),
                   F("rx_dropped", &NetStats::rx_dropped), F("tx_dropped", &NetStats::tx_dropped));

QUENZO_JSON_DEFINE(TrafficRate, F("rx_bytes_sec", &TrafficRate::rx_bytes_sec),
                   F("tx_bytes_sec", &TrafficRate::tx_bytes_sec), F("rx_human", &TrafficRate::rx_human),
                   F("tx_human", &TrafficRate::tx_human));

// These strings are the names that clients see, separate from the C++ members. A field added to
// InterfaceInfo needs an entry here to reach the encoded listing.
QUENZO_JSON_DEFINE(InterfaceInfo, F("index", &InterfaceInfo::index), F("name", &InterfaceInfo::name),
                   F("type", &InterfaceInfo::type), F("state", &InterfaceInfo::state),
                   F("operstate", &InterfaceInfo::operstate), F("mac", &InterfaceInfo::mac),
                   F("mtu", &InterfaceInfo::mtu), F("ipv4", &InterfaceInfo::ipv4), F("ipv6", &InterfaceInfo::ipv6),
                   F("flags", &InterfaceInfo::flags), F("is_vlan", &InterfaceInfo::is_vlan),
                   F("vlan_id", &InterfaceInfo::vlan_id, kOmitEmpty),
                   F("parent_name", &InterfaceInfo::parent_name, kOmitEmpty),
                   F("parent_index", &InterfaceInfo::parent_index, kOmitEmpty), F("role", &InterfaceInfo::role),
                   F("role_display", &InterfaceInfo::role_display, kOmitEmpty),
                   F("description", &InterfaceInfo::description), F("stats", &InterfaceInfo::stats),
                   F("rate", &InterfaceInfo::rate));

QUENZO_JSON_DEFINE(CreateVLANRequest, F("parent_name", &CreateVLANRequest::parent_name),
                   F("vlan_id", &CreateVLANRequest::vlan_id), F("name", &CreateVLANRequest::name, kOmitEmpty),
                   F("ip_address", &CreateVLANRequest::ip_address, kOmitEmpty),
                   F("mtu", &CreateVLANRequest::mtu, kOmitEmpty), F("role", &CreateVLANRequest::role, kOmitEmpty),
                   F("description", &CreateVLANRequest::description), F("auto_up", &CreateVLANRequest::auto_up));

QUENZO_JSON_DEFINE(AddIPRequest, F("ip", &AddIPRequest::ip));

namespace {

// A step that puts the host back after a failed change: the change's own
// error is what the caller gets, and a step that fails too is logged, since
// the host is then left between the two states.
void LogUndo(std::string_view what, const core::Result<void>& done) {
  if (!done) {
    logging::Printf("[Interfaces] %s failed: %v", what, done.error());
  }
}

// Fallback devices that the kernel creates by itself with its tunnel modules. They are matched by
// whole name, so a configured tunnel such as gre1 still shows.
constexpr std::array<std::string_view, 8> kHiddenNames = {"gre0",    "sit0",    "tunl0",   "ip6gre0",
                                                          "ip6tnl0", "erspan0", "gretap0", "ip6erspan0"};

// One cause for every unparsable CIDR, so that adding, deleting and VLAN creation word the error
// alike.
core::Error CIDRError() { return core::Invalid("invalid CIDR address"); }

}  // namespace

// An empty list still gets its data object, so the accessors need no null check.
InterfaceList::InterfaceList() : InterfaceList(std::vector<InterfaceInfo>{}) {}

// Only the items are stored now; the JSON is made on first request. Copies of a list share this
// data, so they share that one encoding too.
InterfaceList::InterfaceList(std::vector<InterfaceInfo> items) {
  auto data = std::make_shared<Data>();
  data->items = std::move(items);
  data_ = std::move(data);
}

// Requests on several threads may ask for the same list at once; call_once lets one encode while
// the others wait for its result.
const InterfaceList::Data& InterfaceList::Encoded() const {
  std::call_once(data_->encoded, [this] {
    // An exception that left the call_once body would leave the flag unset and make the next
    // caller encode again. Caught here, the failure settles as an empty text.
    try {
      data_->json = core::json::EncodeBody(data_->items);
    } catch (const std::exception&) {
      data_->json.clear();  // as the API does when encoding fails
    }
    if (data_->json.size() >= host::kMemoryFileMinBytes) {
      // Sent from the file by every answer; the heap copy goes.
      if (auto file = host::MakeMemoryFile("interfaces", data_->json)) {
        data_->file = std::move(*file);
        // Swapping with a temporary releases the buffer, which clear() could keep allocated.
        std::string().swap(data_->json);
      }
    }
  });
  return *data_;
}

// The view points into the data shared by the list's copies, so the caller must hold a copy of the
// list for as long as it uses the view.
std::string_view InterfaceList::EncodedJSON() const {
  const Data& d = Encoded();
  return d.file ? d.file->bytes() : std::string_view(d.json);
}

// Gives -1 when the text was too short for a memory file or the file could not be made; the caller
// then sends EncodedJSON() instead. The descriptor stays with the list and is not the caller's to
// close.
int InterfaceList::EncodedFile() const {
  const Data& d = Encoded();
  return d.file ? d.file->fd() : -1;
}

// Build and CountInterfaces both filter with this, which keeps the totals equal to the number of
// links listed.
bool IsHiddenLink(std::string_view name) {
  if (name.starts_with("ep_")) {
    return true;
  }
  return std::find(kHiddenNames.begin(), kHiddenNames.end(), name) != kHiddenNames.end();
}

// A link without a kind, such as a physical card, becomes "device" and "tun" becomes "tuntap";
// other kinds pass through unchanged. CreateVLAN tests its parent against these names.
std::string LinkTypeName(std::string_view kind) {
  if (kind.empty()) {
    return "device";
  }
  if (kind == "tun") {
    return "tuntap";
  }
  return std::string(kind);
}

std::string OperStateName(std::uint8_t operstate) {
  // There is no default case, so a compiler that checks switches can point out a new enumerator.
  // Numbers outside the enum leave the switch and read as UNKNOWN.
  switch (static_cast<host::OperState>(operstate)) {
    case host::OperState::kNotPresent:
      return "NOT-PRESENT";
    case host::OperState::kDown:
      return "DOWN";
    case host::OperState::kLowerLayerDown:
      return "LOWER-LAYER-DOWN";
    case host::OperState::kTesting:
      return "TESTING";
    case host::OperState::kDormant:
      return "DORMANT";
    case host::OperState::kUp:
      return "UP";
    case host::OperState::kUnknown:
      break;
  }
  return "UNKNOWN";
}

std::vector<std::string> FlagNames(unsigned flags) {
  // The table's order is the order of the output, whatever the bit values. Flags 0x1043 give up,
  // broadcast, multicast, running.
  static constexpr std::array<std::pair<unsigned, const char*>, 6> kFlags = {{
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"},
      {IFF_MULTICAST, "multicast"},
      {IFF_RUNNING, "running"},
  }};
  std::vector<std::string> out;
  for (const auto& [bit, name] : kFlags) {
    if ((flags & bit) != 0) {
      out.emplace_back(name);
    }
  }
  // With none of the six bits set the list holds the single entry "0" rather than being empty.
  if (out.empty()) {
    out.emplace_back("0");
  }
  return out;
}

namespace {

void AppendDecimal(std::string& out, unsigned v) {
  // The largest 32-bit value has ten digits, so twelve bytes suffice and the conversion result
  // needs no check.
  char buf[12];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// The text form of an address, as IPAddress::ToString writes it, without
// going through the C library's formatted printing (listings format
// thousands of addresses).
std::string IPText(const core::IPAddress& a) {
  std::string out;
  if (a.family == AF_INET) {
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        out.push_back('.');
      }
      AppendDecimal(out, a.bytes[static_cast<std::size_t>(i)]);
    }
    return out;
  }
  std::array<unsigned, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Address bytes are in network order, so the first of each pair is the high half: 0x20 and
    // 0x01 make group 0x2001.
    w[i] = (unsigned{a.bytes[2 * i]} << 8) | a.bytes[2 * i + 1];
  }
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[static_cast<std::size_t>(j)] == 0) {
      ++j;
    }
    // Strictly greater keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, and becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not shortened to "::".
  if (best_len < 2) {
    best = -1;
  }
  if (best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xffff))) {
    return a.ToString();  // the forms with an embedded IPv4 address
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment then lands on the first group after the run. For an address of
      // eight zero groups that ends the loop, leaving just "::".
      i += best_len - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already ends in one.
    if (i > 0 && !(best >= 0 && i == best + best_len)) {
      out.push_back(':');
    }
    const unsigned v = w[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xf;
      // Leading zero digits are skipped, but the last digit is written regardless so that a zero
      // group outside the run reads 0: 0x0db8 gives db8.
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::string AddressText(const core::IPPrefix& prefix, bool* is_ipv4) {
  const core::IPAddress& a = prefix.address;
  std::string out;
  int bits = prefix.bits;
  if (a.family == AF_INET) {
    *is_ipv4 = true;
    out = IPText(a);
  } else if (const core::IPAddress unmapped = a.Unmap(); unmapped.family == AF_INET) {
    *is_ipv4 = true;
    out = IPText(unmapped);
    bits = std::max(bits - 96, 0);
  } else {
    *is_ipv4 = false;
    out = IPText(a);
  }
  out.push_back('/');
  AppendDecimal(out, static_cast<unsigned>(bits));
  return out;
}

// Splits a name at its single dot: eth0.100 gives ID 100 and parent eth0, while eth0.1.2 and
// eth0.x are refused. The number is not held to the VLAN ID range here. The outputs are written
// only on success, so a caller must look at the result before using them.
bool NameLooksLikeVLAN(std::string_view name, int* vlan_id, std::string* parent) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view second = name.substr(dot + 1);
  int id = 0;
  auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), id);
  if (ec != std::errc() || p == second.data() || id < 0) {
    return false;
  }
  *vlan_id = id;
  *parent = std::string(name.substr(0, dot));
  return true;
}

// Letters, digits and underscore may stand anywhere, a dot or hyphen only after the first
// character. The length is not checked here, so callers that create or write names test the
// 15-character limit themselves.
bool MatchesInterfaceNamePattern(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!word(name[0])) {
    return false;
  }
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

// ---------------------------------------------------------------------------

Manager::Manager(MetadataManager& metadata, host::Netlink& netlink) : Manager(metadata, netlink, Options{}) {}

// Without a link source in the options the manager makes and owns a watcher; a source that is
// passed in stays the caller's and must outlive the manager. The link members read options_ while
// they are set up, so options_ has to be declared before them in the class.
Manager::Manager(MetadataManager& metadata, host::Netlink& netlink, Options options)
    : metadata_(metadata),
      netlink_(netlink),
      options_(std::move(options)),
      owned_links_(options_.links != nullptr ? nullptr : netlink.WatchLinks()),
      links_(options_.links != nullptr ? *options_.links : *owned_links_) {
  // The threads start in the body, when all members have been initialised, because both loops use
  // them at once.
  if (options_.start_tasks) {
    sync_task_ = std::jthread([this](std::stop_token stop) { SyncLoop(stop); });
    sampler_task_ = std::jthread([this](std::stop_token stop) { SamplerLoop(stop); });
  }
}

Manager::~Manager() { Stop(); }

// May run more than once, as when the component stops the manager and the destructor follows.
// stop_mu_ keeps two callers from joining the same thread, and the joinable checks also cover a
// manager started without tasks.
void Manager::Stop() {
  std::lock_guard stopping(stop_mu_);
  sync_task_.request_stop();
  sampler_task_.request_stop();
  if (sync_task_.joinable()) {
    sync_task_.join();
  }
  if (sampler_task_.joinable()) {
    sampler_task_.join();
  }
  // The queues are closed after the joins, when the sampler can no longer push into them; closing
  // tells the streams that read them that nothing more will come.
  std::lock_guard lock(sub_mu_);
  for (const auto& q : subscribers_) {
    q->Close();
  }
  subscribers_.clear();
}

// Combines one link of the picture with its metadata record and its sampled traffic. The parent's
// name is looked up in the same picture, so both links are seen at one moment. A null snapshot
// leaves the rate at its default.
InterfaceInfo Manager::Describe(const host::PictureLink& entry, const host::LinkPicture& picture,
                                const TrafficSnapshot* snapshot) const {
  const host::Link& link = entry.link;
  InterfaceInfo info;
  info.index = link.index;
  info.name = link.name;
  info.type = LinkTypeName(link.kind);
  info.state = link.Up() ? "UP" : "DOWN";
  info.operstate = OperStateName(link.operstate);
  info.mac = link.MAC();
  info.mtu = link.mtu;
  info.flags = FlagNames(link.flags);

  // The kernel's own VLAN data comes first, and the name is examined only for links of another
  // kind. A parent that is not in the picture leaves parent_name empty, and a VLAN known by name
  // alone gets no parent_index.
  if (link.kind == "vlan") {
    info.is_vlan = true;
    info.vlan_id = link.vlan_id;
    info.parent_index = link.parent_index;
    if (const host::PictureLink* parent = picture.Find(link.parent_index)) {
      info.parent_name = parent->link.name;
    }
  } else {
    int id = 0;
    std::string parent;
    if (NameLooksLikeVLAN(link.name, &id, &parent)) {
      info.is_vlan = true;
      info.vlan_id = id;
      info.parent_name = std::move(parent);
    }
  }

  // IPv4 before IPv6, as the kernel dumps them; IPv4-mapped IPv6 addresses
  // join the IPv4 list after the IPv4 ones.
  for (const auto* family : {&entry.ipv4, &entry.ipv6}) {
    for (const host::Address& a : *family) {
      bool v4 = false;
      std::string text = AddressText(a.prefix, &v4);
      (v4 ? info.ipv4 : info.ipv6).push_back(std::move(text));
    }
  }

  InterfaceMetadata meta = metadata_.Get(link.name);
  info.role = std::move(meta.role);
  info.description = std::move(meta.description);
  // Only a missing role is filled in from the name, so a recorded role wins. role_display is set
  // just for these derived roles, which lets a reader tell them from stored ones.
  if (info.role.empty()) {
    if (link.name == "lo") {
      info.role = "LOOPBACK";
    } else if (info.is_vlan) {
      info.role = "VLAN";
    } else if (link.name.starts_with("eth0") || link.name.starts_with("ens")) {
      info.role = "WAN/LAN";
    }
    info.role_display = !info.role.empty();
  }

  // Counters and rates come from the sampler's latest reading; a link it has
  // not read yet shows the counters the kernel last announced for it.
  if (link.stats) {
    const host::LinkStats& st = *link.stats;
    info.stats = NetStats{st.rx_bytes,  st.tx_bytes,  st.rx_packets, st.tx_packets,
                          st.rx_errors, st.tx_errors, st.rx_dropped, st.tx_dropped};
  }
  // The sampler's counters replace the link's announced ones so that the totals and rates shown
  // together come from one reading.
  if (snapshot != nullptr) {
    if (auto it = snapshot->interfaces.find(link.name); it != snapshot->interfaces.end()) {
      const InterfaceLiveRate& r = it->second;
      info.rate = TrafficRate{r.rx_bytes_per_sec, r.tx_bytes_per_sec, r.rx_human, r.tx_human};
      info.stats = NetStats{r.rx_bytes,  r.tx_bytes,  r.rx_packets, r.tx_packets,
                            r.rx_errors, r.tx_errors, r.rx_dropped, r.tx_dropped};
    }
  }
  return info;
}

// The lists together with the three inputs they were built from; CurrentListing compares those
// inputs to decide whether the lists still hold. It is shared as const after Build, so readers
// need no lock.
struct Manager::Listing {
  host::LinkPicturePtr picture;
  SnapshotPtr traffic;
  std::uint64_t meta_version = 0;
  InterfaceList all;
  InterfaceList vlans;
};

// Touches neither listing_ nor its lock, so requests can fetch the cached listing while a build
// runs.
std::shared_ptr<const Manager::Listing> Manager::Build(host::LinkPicturePtr picture, SnapshotPtr traffic,
                                                       std::uint64_t meta_version) const {
  auto listing = std::make_shared<Listing>();
  std::vector<InterfaceInfo> all;
  all.reserve(picture->links.size());
  std::vector<InterfaceInfo> vlans;
  for (const auto& entry : picture->links) {
    if (IsHiddenLink(entry->link.name)) {
      continue;
    }
    all.push_back(Describe(*entry, *picture, traffic.get()));
    if (all.back().is_vlan) {
      vlans.push_back(all.back());
    }
  }
  // The inputs are moved only now because the loop above still reads them.
  listing->picture = std::move(picture);
  listing->traffic = std::move(traffic);
  listing->meta_version = meta_version;
  listing->all = InterfaceList(std::move(all));
  listing->vlans = InterfaceList(std::move(vlans));
  return listing;
}

// Returns the cached listing when links, records and traffic are all unchanged. If only the
// traffic moved on, one request rebuilds and the others take the older listing. If links or
// records changed, requests wait for a fresh build, so a listing that misses a known change is not
// handed out.
core::Result<std::shared_ptr<const Manager::Listing>> Manager::CurrentListing() {
  auto picture = links_.Current();
  if (!picture) {
    return core::Fail(core::Errorf("failed to list links: %w", picture.error()));
  }
  // The version is read before the records: a change meanwhile makes the
  // next request build again rather than keep a stale listing.
  const std::uint64_t meta_version = metadata_.Version();
  SnapshotPtr traffic = GetLatestTrafficSnapshot();
  auto same_links = [&](const Listing& l) { return l.picture == *picture && l.meta_version == meta_version; };

  std::shared_ptr<const Listing> cached;
  {
    // The lock covers just the pointer copy; comparing and building happen outside it.
    std::lock_guard lock(listing_mu_);
    cached = listing_;
  }
  if (cached && same_links(*cached)) {
    if (cached->traffic == traffic) {
      return cached;
    }
    // Only the sampler ticked: while another request builds the new listing,
    // the last one (its counters one tick old) still answers.
    std::unique_lock building(build_mu_, std::try_to_lock);
    if (!building.owns_lock()) {
      return cached;
    }
    auto built = Build(*picture, traffic, meta_version);
    std::lock_guard lock(listing_mu_);
    // The inputs were read before build_mu_ was taken, so a request that was held up may carry an
    // older picture than the one cached. Such a build still answers its own request but does not
    // replace the newer listing.
    if (!listing_ || listing_->picture->generation <= built->picture->generation) {
      listing_ = built;
    }
    return built;
  }
  std::lock_guard building(build_mu_);
  {
    std::lock_guard lock(listing_mu_);
    // Checked again under build_mu_: of several requests that found the same change, the first
    // builds and the rest pick up its result here.
    if (listing_ && same_links(*listing_) && listing_->traffic == traffic) {
      return listing_;  // built while this request waited
    }
  }
  auto built = Build(*picture, traffic, meta_version);
  std::lock_guard lock(listing_mu_);
  if (!listing_ || listing_->picture->generation <= built->picture->generation) {
    listing_ = built;
  }
  return built;
}

core::Result<InterfaceList> Manager::ListInterfaces() {
  auto listing = CurrentListing();
  if (!listing) {
    return core::Fail(listing.error());
  }
  return (*listing)->all;
}

// Searches the cached listing, not the kernel, so a hidden link is reported as not found and a
// changed link shows its new state after Settle.
core::Result<InterfaceInfo> Manager::GetInterface(std::string_view name) {
  auto listing = CurrentListing();
  if (!listing) {
    return core::Fail(listing.error());
  }
  for (const InterfaceInfo& i : (*listing)->all) {
    if (i.name == name) {
      return i;
    }
  }
  return core::Fail(core::NotFound("interface %s not found", name));
}

core::Result<InterfaceList> Manager::ListVLANs() {
  auto listing = CurrentListing();
  if (!listing) {
    return core::Fail(listing.error());
  }
  return (*listing)->vlans;
}

// Works from the picture alone, without metadata or traffic, so a sampler tick does not force a
// recount.
core::Result<InterfaceCounts> Manager::CountInterfaces() {
  auto picture = links_.Current();
  if (!picture) {
    return core::Fail(core::Errorf("failed to list links: %w", picture.error()));
  }
  std::lock_guard lock(listing_mu_);
  // The counts are kept with the picture they belong to, and a different picture object makes them
  // be taken again.
  if (counts_.first != *picture) {
    InterfaceCounts c;
    for (const auto& entry : (*picture)->links) {
      const host::Link& link = entry->link;
      if (IsHiddenLink(link.name)) {
        continue;
      }
      ++c.total;
      ++(link.Up() ? c.up : c.down);
      int id = 0;
      std::string parent;
      // The same two VLAN tests as in Describe; they must change together or the count and the
      // VLAN list will disagree.
      if (link.kind == "vlan" || NameLooksLikeVLAN(link.name, &id, &parent)) {
        ++c.vlan;
      }
    }
    counts_ = {*picture, c};
  }
  return counts_.second;
}

// Runs after kernel changes, including ones that failed partway, and before the changed link is
// read back through the listing. A sync error is dropped here because the caller reports on the
// change itself.
void Manager::Settle() { (void)links_.Sync(); }

core::Result<void> Manager::SetInterfaceState(std::string_view name, bool up) {
  auto link = netlink_.LinkByName(name);
  if (!link) {
    return core::Fail(core::NotFound("link not found: %w", link.error()));
  }
  // The result is held until Settle has run, so the link picture is brought up to date whether or
  // not the kernel accepted the change.
  auto r = netlink_.SetLinkUp(link->index, up);
  Settle();
  return r;
}

core::Result<void> Manager::SetInterfaceMTU(std::string_view name, int mtu) {
  // Both bounds are allowed values; the check comes before the lookup, so a bad size is reported
  // even for an unknown link.
  if (mtu < 68 || mtu > 65535) {
    return core::Fail(core::Invalid("invalid MTU size: %d", mtu));
  }
  auto link = netlink_.LinkByName(name);
  if (!link) {
    return core::Fail(core::NotFound("link not found: %w", link.error()));
  }
  auto r = netlink_.SetLinkMTU(link->index, mtu);
  Settle();
  return r;
}

// Checks both names, takes the link down if it was up, renames it, brings it up again and then
// moves its records. When the kernel rename or the record move fails, the earlier steps are undone
// so that link and records keep the same name.
core::Result<InterfaceInfo> Manager::RenameInterface(std::string_view old_name_in, std::string_view new_name_in) {
  const std::string old_name(core::TrimSpace(old_name_in));
  const std::string new_name(core::TrimSpace(new_name_in));
  if (old_name.empty() || new_name.empty()) {
    return core::Fail(core::Invalid("interface name cannot be empty"));
  }
  // Returns before the link is touched; going on would take it down for nothing and then find its
  // own name already in use.
  if (old_name == new_name) {
    return GetInterface(new_name);
  }
  if (old_name == "lo" || new_name == "lo") {
    return core::Fail(core::Invalid("cannot rename the loopback interface"));
  }
  // The kernel's name field has 16 bytes including the terminating zero, which leaves 15
  // characters.
  if (new_name.size() >= 16) {
    return core::Fail(core::Invalid("interface name %q exceeds Linux limit of 15 characters", new_name));
  }
  if (!MatchesInterfaceNamePattern(new_name)) {
    return core::Fail(core::Invalid(
        "invalid interface name %q: must contain only letters, numbers, underscores, dots, or hyphens", new_name));
  }
  auto link = netlink_.LinkByName(old_name);
  if (!link) {
    return core::Fail(core::NotFound("interface %q not found: %w", old_name, link.error()));
  }
  // Here a successful lookup is the failure: the name already belongs to a link.
  if (netlink_.LinkByName(new_name)) {
    return core::Fail(core::Conflict("interface %q already exists", new_name));
  }
  // The kernel can refuse to rename a link that is up, so it goes down first. The earlier state is
  // remembered so that a link that was down stays down.
  const bool was_up = link->Up();
  if (was_up) {
    if (auto r = netlink_.SetLinkUp(link->index, false); !r) {
      return core::Fail(core::Errorf("failed to bring interface %q down for renaming: %w", old_name, r.error()));
    }
  }
  if (auto r = netlink_.SetLinkName(link->index, new_name); !r) {
    if (was_up) {
      LogUndo(core::Sprintf("Setting %s up again after a refused rename", old_name),
              netlink_.SetLinkUp(link->index, true));
    }
    Settle();
    return core::Fail(core::Errorf("failed to rename interface %q to %q: %w", old_name, new_name, r.error()));
  }
  if (was_up) {
    if (auto renamed = netlink_.LinkByName(new_name)) {
      // A failure here is logged and not returned, because the rename itself has taken effect.
      LogUndo(core::Sprintf("Setting %s up after its rename", new_name), netlink_.SetLinkUp(renamed->index, true));
    }
  }
  {
    // Kept addresses move with the name; the restore pass must not see the
    // link under a name that has no record yet.
    std::lock_guard lock(address_mu_);
    if (auto moved = metadata_.Rename(old_name, new_name); !moved) {
      // The records keep the old name, so the link takes it back.
      const std::string undo = core::Sprintf("Giving %s its name %s back", new_name, old_name);
      if (was_up) {
        // The way back needs the same order as the way there: down, rename, up. The index
        // identifies the link throughout, whichever name it has at that moment.
        LogUndo(undo, netlink_.SetLinkUp(link->index, false));
      }
      LogUndo(undo, netlink_.SetLinkName(link->index, old_name));
      if (was_up) {
        LogUndo(undo, netlink_.SetLinkUp(link->index, true));
      }
      Settle();
      return core::Fail(core::Errorf("failed to rename interface %q to %q: %w", old_name, new_name, moved.error()));
    }
  }
  Settle();
  return GetInterface(new_name);
}

// Adds the address in the kernel and then records it for the restore pass. Both steps run under
// address_mu_, so a pass cannot see one without the other.
core::Result<void> Manager::AddInterfaceIP(std::string_view name, std::string_view cidr) {
  auto link = netlink_.LinkByName(name);
  if (!link) {
    return core::Fail(core::NotFound("link not found: %w", link.error()));
  }
  auto prefix = core::ParseCIDR(cidr);
  if (!prefix) {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "invalid IP/CIDR %q: %w", cidr, CIDRError()));
  }
  std::lock_guard lock(address_mu_);
  auto added = netlink_.AddAddress(link->index, *prefix);
  // An address the link already has is no error: it is still recorded, so one that was set by
  // other means becomes a kept address.
  const bool was_there = !added && added.error().Is(host::KernelErrno(EEXIST));
  if (!added && !was_there) {
    return added;
  }
  if (auto kept = metadata_.AddIP(name, cidr); !kept) {
    // Not recorded, the address would be gone after a restart: it goes now.
    if (!was_there) {
      LogUndo(core::Sprintf("Removing the unrecorded IP %s from %s", cidr, name),
              netlink_.DeleteAddress(link->index, *prefix));
    }
    Settle();
    return core::Fail(core::Errorf("failed to record IP %s on interface %s: %w", cidr, name, kept.error()));
  }
  Settle();
  return {};
}

// Takes the address off the link and then out of the records, under the lock that the restore pass
// also needs; otherwise a pass between the two steps would add it again.
core::Result<void> Manager::DeleteInterfaceIP(std::string_view name, std::string_view cidr) {
  auto link = netlink_.LinkByName(name);
  if (!link) {
    return core::Fail(core::NotFound("link not found: %w", link.error()));
  }
  auto prefix = core::ParseCIDR(cidr);
  if (!prefix) {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "invalid IP/CIDR %q: %w", cidr, CIDRError()));
  }
  std::lock_guard lock(address_mu_);
  auto deleted = netlink_.DeleteAddress(link->index, *prefix);
  // An address the link no longer has is accepted, so that its record can still be removed.
  if (!deleted && !deleted.error().Is(host::KernelErrno(EADDRNOTAVAIL))) {
    return deleted;
  }
  if (auto dropped = metadata_.RemoveIP(name, cidr); !dropped) {
    // Still recorded, the restore pass would bring it back: it does so now.
    if (deleted) {
      LogUndo(core::Sprintf("Putting the still recorded IP %s back on %s", cidr, name),
              netlink_.AddAddress(link->index, *prefix));
    }
    Settle();
    return core::Fail(core::Errorf("failed to forget IP %s on interface %s: %w", cidr, name, dropped.error()));
  }
  Settle();
  // Deleting the primary address of a subnet makes the kernel drop the
  // link's other addresses in it, unless the host promotes them: those still
  // recorded go back now, not at the next restore pass, so that the listing
  // after this change holds every address the link keeps.
  if (auto picture = links_.Current(); deleted && picture) {
    // Read after RemoveIP, so the address just deleted is not among those put back.
    const std::vector<std::string> recorded = metadata_.Get(name).ip_addresses;
    for (const auto& entry : (*picture)->links) {
      // The restore is safe to call here because address_mu_ is still held, and the picture is the
      // one taken after Settle, without the addresses the kernel dropped.
      if (entry->link.index == link->index && RestoreRecordedIPsLocked(*entry, recorded)) {
        Settle();
        break;
      }
    }
  }
  return {};
}

// Checks the request, creates the link, then optionally brings it up, gives it an address and
// records its role. A failure in bringing it up or addressing it deletes the link again; a failure
// to record is only logged.
core::Result<InterfaceInfo> Manager::CreateVLAN(const CreateVLANRequest& req) {
  if (req.vlan_id < 1 || req.vlan_id > 4094) {
    return core::Fail(core::Invalid("VLAN ID must be between 1 and 4094, got %d", req.vlan_id));
  }
  // Role and description end up in generated host files.
  if (auto r = core::CheckNoControlChars("role", req.role); !r) {
    return core::Fail(r.error());
  }
  if (auto r = core::CheckNoControlChars("description", req.description); !r) {
    return core::Fail(r.error());
  }
  auto parent = netlink_.LinkByName(req.parent_name);
  if (!parent) {
    return core::Fail(core::Invalid("parent_name: interface %q not found: %w", req.parent_name, parent.error()));
  }
  // Both texts are lowercased for comparison. Type, name and flags are each tested because the
  // parent must carry Ethernet frames, which tunnels, point-to-point links and the loopback do
  // not.
  const std::string type = core::ToLowerASCII(LinkTypeName(parent->kind));
  const std::string pname = core::ToLowerASCII(parent->name);
  if (type == "wireguard" || type == "ppp" || type == "dummy" || type == "gre" || pname == "lo" ||
      pname.starts_with("wg") || pname.starts_with("ppp") || (parent->flags & IFF_LOOPBACK) != 0 ||
      (parent->flags & IFF_POINTOPOINT) != 0) {
    return core::Fail(
        core::Invalid("parent_name: interface %q does not support 802.1Q VLAN sub-interfaces", req.parent_name));
  }
  // Parent eth0 with ID 100 gives eth0.100. A default name can also be too long: a 15-character
  // parent name leaves no room for the dot and ID and is refused below.
  const std::string name = req.name.empty() ? core::Sprintf("%s.%d", parent->name, req.vlan_id) : req.name;
  // The name reaches the generated interfaces files: the rename rules hold.
  if (name.size() >= 16) {
    return core::Fail(core::Invalid("interface name %q exceeds Linux limit of 15 characters", name));
  }
  if (!MatchesInterfaceNamePattern(name)) {
    return core::Fail(core::Invalid(
        "invalid interface name %q: must contain only letters, numbers, underscores, dots, or hyphens", name));
  }
  if (netlink_.LinkByName(name)) {
    return core::Fail(core::Conflict("interface %q already exists", name));
  }
  // The requested MTU comes first, then the parent's, then 1500: a request of 0 on a parent with
  // 9000 gives 9000.
  const int mtu = req.mtu > 0 ? req.mtu : (parent->mtu > 0 ? parent->mtu : 1500);
  if (auto r = netlink_.CreateVLAN(name, parent->index, req.vlan_id, mtu); !r) {
    return core::Fail(core::Errorf("failed to create VLAN link: %w", r.error()));
  }
  // The kernel assigned the new link's index, which the following steps need, so the link is
  // looked up by name.
  auto created = netlink_.LinkByName(name);
  // The undo for the steps below. It deletes by the index just looked up, and settles even when
  // the lookup failed and there is nothing it can delete.
  auto remove = [&] {
    if (created) {
      LogUndo(core::Sprintf("Removing the VLAN link %s after a failed set-up", name),
              netlink_.DeleteLink(created->index));
    }
    Settle();
  };
  if (req.auto_up) {
    // If the new link could not be looked up, that error stands in for the step's own result and
    // takes the same way out.
    core::Result<void> up = created ? netlink_.SetLinkUp(created->index, true) : core::Fail(created.error());
    if (!up) {
      remove();
      return core::Fail(core::Errorf("failed to set VLAN link UP: %w", up.error()));
    }
  }
  const std::string_view ip = core::TrimSpace(req.ip_address);
  if (!ip.empty()) {
    // The address is parsed only now that the link exists, so a malformed one also has to remove
    // the link before returning.
    auto prefix = core::ParseCIDR(ip);
    if (!prefix) {
      remove();
      return core::Fail(
          core::Errorf(core::ErrorKind::kInvalid, "invalid IP address %q: %w", req.ip_address, CIDRError()));
    }
    core::Result<void> added = created ? netlink_.AddAddress(created->index, *prefix) : core::Fail(created.error());
    if (!added) {
      remove();
      return core::Fail(core::Errorf("failed to assign IP to VLAN: %w", added.error()));
    }
  }
  // The link stands; without its record it shows with no role or description.
  if (auto kept = metadata_.Set(name, req.role.empty() ? std::string_view("VLAN") : std::string_view(req.role),
                                req.description);
      !kept) {
    logging::Printf("[Interfaces] VLAN %s created, but its role and description were not stored: %v", name,
                    kept.error());
  }
  Settle();
  return GetInterface(name);
}

// The link goes first and its record second, so a refused deletion leaves both as they were.
core::Result<void> Manager::DeleteVLAN(std::string_view name) {
  auto link = netlink_.LinkByName(name);
  if (!link) {
    return core::Fail(core::NotFound("interface %s not found: %w", name, link.error()));
  }
  // A link of kind vlan passes under any name, for example guest; a plain eth0 is refused.
  if (link->kind != "vlan" && name.find('.') == std::string_view::npos) {
    return core::Fail(core::Invalid("interface %s is not recognized as a VLAN interface", name));
  }
  if (auto r = netlink_.DeleteLink(link->index); !r) {
    return core::Fail(core::Errorf("failed to delete link: %w", r.error()));
  }
  if (auto dropped = metadata_.Delete(name); !dropped) {
    // A record left behind names no link; a new link of that name takes it.
    logging::Printf("[Interfaces] VLAN %s deleted, but its record stays: %v", name, dropped.error());
  }
  Settle();
  return {};
}

// ---------------------------------------------------------------------------
// Address restore

void Manager::SyncPersistedIPs() {
  // Held for the whole pass, so the records read here cannot fall behind an address that is being
  // added or deleted by a request.
  std::lock_guard lock(address_mu_);
  const auto persisted = metadata_.GetAllWithIPs();
  if (persisted.empty()) {
    return;
  }
  auto picture = links_.Current();
  if (!picture) {
    return;
  }
  // The keys are views of the names inside the picture, so picture must stay alive as long as this
  // map.
  std::unordered_map<std::string_view, const host::PictureLink*> by_name;
  by_name.reserve((*picture)->links.size());
  for (const auto& entry : (*picture)->links) {
    by_name.emplace(entry->link.name, entry.get());
  }
  bool changed = false;
  for (const auto& [name, cidrs] : persisted) {
    auto found = by_name.find(name);
    // A recorded interface may be absent, such as an unplugged adapter; its record is kept and a
    // later pass finds it when it returns.
    if (found == by_name.end()) {
      continue;
    }
    const host::PictureLink& entry = *found->second;
    // Recorded addresses imply that the link should be up, so a pass raises one it finds down.
    if (!entry.link.Up()) {
      (void)netlink_.SetLinkUp(entry.link.index, true);
      changed = true;
    }
    // The call stands left of the || on purpose: the other way round, it would be skipped for each
    // link after the first change.
    changed = RestoreRecordedIPsLocked(entry, cidrs) || changed;
  }
  if (changed) {
    Settle();
  }
}

// Adds the recorded addresses that the picture does not show on the link and tells whether one was
// added. The caller must hold address_mu_ and settle afterwards, since the picture passed in does
// not change.
bool Manager::RestoreRecordedIPsLocked(const host::PictureLink& entry, const std::vector<std::string>& cidrs) {
  std::vector<std::string> have;
  for (const auto* family : {&entry.ipv4, &entry.ipv6}) {
    for (const host::Address& a : *family) {
      have.push_back(a.prefix.ToString());
    }
  }
  bool added = false;
  for (const std::string& cidr : cidrs) {
    // Addresses are compared as text. One recorded in another spelling is not matched here and
    // goes on to AddAddress, where a kernel refusal counts as nothing added.
    if (std::find(have.begin(), have.end(), cidr) != have.end()) {
      continue;
    }
    auto prefix = core::ParseCIDR(cidr);
    if (!prefix) {
      // A record that does not parse is passed over so that the link's other addresses still
      // return.
      continue;
    }
    if (netlink_.AddAddress(entry.link.index, *prefix)) {
      added = true;
      logging::Printf("[NetSync] Restored IP %s on interface %s", cidr, entry.link.name);
    }
  }
  return added;
}

void Manager::SyncLoop(std::stop_token stop) {
  core::Ticker ticker(options_.sync_interval);
  // The first pass runs at once, before any waiting, so addresses are back soon after the start;
  // the loop ends when Wait reports the stop.
  do {
    SyncPersistedIPs();
    if (options_.after_sync_pass) {
      options_.after_sync_pass();
    }
  } while (ticker.Wait(stop));
}

// ---------------------------------------------------------------------------
// Traffic sampler

std::chrono::steady_clock::time_point Manager::ReadingTime() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Turns two successive counter readings into one published snapshot. The first call only stores a
// baseline, since a rate needs an earlier reading to compare with.
void Manager::SampleTraffic() {
  std::lock_guard lock(sampler_mu_);
  if (!first_reading_taken_) {
    // Set even if the read below fails; the next call then builds its snapshot with a null
    // previous reading.
    first_reading_taken_ = true;
    if (auto r = ReadProcNetDev(options_.proc_net_dev, ReadingTime())) {
      previous_reading_ = std::move(*r);
    }
    return;
  }
  auto reading = ReadProcNetDev(options_.proc_net_dev, ReadingTime());
  // The previous reading stays in place after a failed read, so the next rate is taken over the
  // longer span between the two good readings.
  if (!reading) {
    return;
  }
  auto snapshot = std::make_shared<const TrafficSnapshot>(
      BuildSnapshot(previous_reading_ ? &*previous_reading_ : nullptr, *reading, std::time(nullptr)));
  Publish(snapshot);
  // Moved last because the snapshot above is built from both readings.
  previous_reading_ = std::move(*reading);
}

void Manager::Publish(SnapshotPtr snapshot) {
  {
    // The latest snapshot is stored before the queues are filled, so a subscriber woken by the
    // push does not find an older one there. This lock is released before sub_mu_ is taken.
    std::unique_lock lock(snap_mu_);
    latest_snapshot_ = snapshot;
  }
  std::lock_guard lock(sub_mu_);
  for (const auto& q : subscribers_) {
    // The result is not looked at: a queue that does not accept the snapshot misses it, and the
    // other subscribers are served all the same.
    q->TryPush(snapshot);
  }
}

void Manager::SamplerLoop(std::stop_token stop) {
  // Rates are per second of the period: a tick that drifted by the length
  // of each pass would read a little more than a period's bytes.
  core::Ticker ticker(options_.sample_interval);
  // Takes the baseline right away, so the first snapshot can follow one period later.
  SampleTraffic();
  while (ticker.Wait(stop)) {
    SampleTraffic();
  }
}

SnapshotPtr Manager::GetLatestTrafficSnapshot() const {
  std::shared_lock lock(snap_mu_);
  return latest_snapshot_;
}

// The new queue starts empty and receives snapshots from the next Publish on; a caller that wants
// a value at once reads GetLatestTrafficSnapshot.
TrafficSubscription Manager::SubscribeTraffic() {
  auto q = std::make_shared<TrafficQueue>();
  std::lock_guard lock(sub_mu_);
  subscribers_.insert(q);
  return q;
}

void Manager::UnsubscribeTraffic(const TrafficSubscription& queue) {
  std::lock_guard lock(sub_mu_);
  // Stop may already have closed and dropped the queue; erase then finds nothing, and the queue is
  // not closed a second time.
  if (subscribers_.erase(queue) > 0) {
    queue->Close();
  }
}

}  // namespace quenzo::network
