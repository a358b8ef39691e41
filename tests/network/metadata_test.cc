/*
 * Exercises MetadataManager against real files in temporary folders, checking the bytes on disk,
 * the store in memory and the returned errors. A test typically constructs a manager on a path,
 * which loads, repairs or seeds the file at once, then calls changing methods and looks at both
 * sides of the result. Order matters: text meant to be loaded has to be on disk before the
 * constructor runs, while text written afterwards serves as a marker that shows whether an
 * operation wrote. A second manager on the same path stands for a restart, and Snapshot reaches
 * state that the public getters do not show.
 */
#include "network/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "network/metadata_access.h"
#include "network/test_util.h"
#include "testing/read_only_folder.h"

namespace quenzo::network {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr const char* kSeededFile = R"({
  "interfaces": {},
  "roles": [
    {
      "id": "wan",
      "name": "WAN",
      "color": "amber",
      "description": "Public internet uplink interfaces",
      "builtin": true
    },
    {
      "id": "lan",
      "name": "LAN",
      "color": "blue",
      "description": "Local area network",
      "builtin": true
    },
    {
      "id": "dmz",
      "name": "DMZ",
      "color": "purple",
      "description": "Demilitarized zone / Public services",
      "builtin": true
    },
    {
      "id": "guest",
      "name": "GUEST",
      "color": "cyan",
      "description": "Isolated guest network",
      "builtin": true
    },
    {
      "id": "iot",
      "name": "IOT",
      "color": "emerald",
      "description": "Smart devices \u0026 sensors",
      "builtin": true
    },
    {
      "id": "mgmt",
      "name": "MGMT",
      "color": "rose",
      "description": "Management \u0026 OOB network",
      "builtin": true
    }
  ]
})";

// Keeps the stored order, so comparing two results checks the sequence of the tags as well as
// which ones exist.
std::vector<std::string> Ids(const MetadataStore& s) {
  std::vector<std::string> out;
  for (const auto& r : s.roles) {
    out.push_back(r.id);
  }
  return out;
}

TEST(MetadataTest, FirstStartCreatesFolderAndSeedsBuiltinTags) {
  TempDir dir;
  // Two folder levels are missing here, so the constructor has to create both before it can write
  // the seed.
  const std::string path = dir / "sub/dir/metadata.json";
  MetadataManager m(path);
  EXPECT_EQ(ReadAll(path), kSeededFile);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ASSERT_EQ(stat((dir / "sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);
}

TEST(MetadataTest, ByteExactFileAfterChanges) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  // Compact input with raw <, > and & characters. Its one tag is enough to keep the built-in ones
  // from being seeded, as the expected file below shows.
  WriteAll(
      path,
      R"({"interfaces":{"eth1":{"role":"LAN","description":"a<b>&c"}},"roles":[{"id":"x","name":"X","color":"red","description":""}]})");
  MetadataManager m(path);
  ASSERT_TRUE(m.AddIP("eth0", "192.0.2.1/24"));
  // Adding one address rewrites the whole file, so the untouched eth1 is re-indented and escaped
  // too. Empty role and description are still written, whereas ip_addresses, auto_up and a false
  // builtin are left out: eth1 has neither of the first two, and tag x has no builtin.
  EXPECT_EQ(ReadAll(path), R"({
  "interfaces": {
    "eth0": {
      "role": "",
      "description": "",
      "ip_addresses": [
        "192.0.2.1/24"
      ],
      "auto_up": true
    },
    "eth1": {
      "role": "LAN",
      "description": "a\u003cb\u003e\u0026c"
    }
  },
  "roles": [
    {
      "id": "x",
      "name": "X",
      "color": "red",
      "description": ""
    }
  ]
})");
  // And it reads back unchanged.
  MetadataManager again(path);
  EXPECT_EQ(again.Get("eth1").description, "a<b>&c");
}

TEST(MetadataTest, DamagedFileIsKeptAsideAndDefaultsWritten) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  WriteAll(path, "{not json");
  MetadataManager m(path);
  EXPECT_EQ(ReadAll(path), kSeededFile);
  int kept = 0;
  // The part of the name after the prefix is not fixed, so the copy has to be searched for.
  // Counting the matches also catches a second copy made by mistake.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("metadata.json.bad-")) {
      ++kept;
      EXPECT_EQ(ReadAll(e.path().string()), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST(MetadataTest, PartlyDecodableFileKeepsWhatDecodedAndIsKeptAside) {
  // The interfaces decode but roles has the wrong type, so a usable part sits beside an unusable
  // one.
  const std::string wrong_type = R"({"interfaces":{"eth0":{"role":"WAN"}},"roles":"oops"})";
  // A complete object followed by a second one. The first counts: eth0 must survive although the
  // second has an empty interfaces object.
  const std::string trailing = R"({"interfaces":{"eth0":{"role":"WAN"}}} {"interfaces":{}})";
  for (const std::string& original : {wrong_type, trailing}) {
    SCOPED_TRACE(original);
    TempDir dir;
    const std::string path = dir / "metadata.json";
    WriteAll(path, original);
    MetadataManager m(path);
    EXPECT_EQ(m.Get("eth0").role, "WAN");
    // Neither input yields a tag list, so the six built-in tags fill the gap while eth0 is kept.
    EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).roles.size(), 6U);
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("metadata.json.bad-")) {
        // The copy has to hold the original bytes, since the file at the usual path has been
        // rewritten with the repaired store.
        kept = ReadAll(e.path().string()) == original;
      }
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(MetadataManager(path).Get("eth0").role, "WAN") << "what decoded was written back";
  }
}

// A change that cannot be written is the operation's error and changes
// nothing in memory.
TEST(MetadataTest, AFailedWriteChangesNothing) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  MetadataManager m(path);
  // This state lets the cases below succeed in a writable folder: eth1 has a role and an address
  // to change, and lab is there to delete. A refusal then comes from the write alone.
  ASSERT_TRUE(m.Set("eth1", "LAN", "one"));
  ASSERT_TRUE(m.AddIP("eth1", "10.0.0.1/24"));
  ASSERT_TRUE(m.SaveRole({.id = "lab", .name = "Lab", .color = "", .description = "", .builtin = false}));
  // Encoding the snapshot turns interfaces and tags into one string, so a single comparison covers
  // the whole store.
  const std::string before = core::json::EncodeSettings(MetadataManagerTestAccess::Snapshot(m));
  const std::string file = ReadAll(path);
  struct Case {
    std::string name;
    std::function<bool()> act;  // true when it succeeded
  };
  // The lambdas hold m by reference and run only in the loop, after the folder has become
  // read-only. Renaming lan is the widest case: it touches the tag and also eth1, whose role is
  // LAN, and both must stay as they were.
  const std::vector<Case> cases = {
      {"new tag",
       [&] {
         return m.SaveRole({.id = "", .name = "Edge", .color = "", .description = "", .builtin = false}).has_value();
       }},
      {"renamed tag",
       [&] {
         return m.SaveRole({.id = "lan", .name = "Inside", .color = "", .description = "", .builtin = false})
             .has_value();
       }},
      {"deleted tag", [&] { return m.DeleteRole("lab").has_value(); }},
      {"role and description", [&] { return m.Set("eth1", "WAN", "two").has_value(); }},
      {"address added", [&] { return m.AddIP("eth1", "10.0.1.1/24").has_value(); }},
      {"address removed", [&] { return m.RemoveIP("eth1", "10.0.0.1/24").has_value(); }},
      {"record deleted", [&] { return m.Delete("eth1").has_value(); }},
      {"record renamed", [&] { return m.Rename("eth1", "lan1").has_value(); }},
  };
  // If the folder stayed writable the operations would succeed and the expectations below would
  // fail for the wrong reason, hence the skip.
  if (!testutil::MakeFolderReadOnly(dir.path())) {
    GTEST_SKIP() << "cannot make a folder read-only here";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT: a failure must not leave the test early, or the folder would stay
    // read-only and the remaining cases would not run.
    EXPECT_FALSE(c.act());
    EXPECT_EQ(core::json::EncodeSettings(MetadataManagerTestAccess::Snapshot(m)), before);
  }
  testutil::MakeFolderWritable(dir.path());
  EXPECT_EQ(ReadAll(path), file);
}

TEST(MetadataTest, SaveRole) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  MetadataManager m(path);

  // Guest by name while "guest" exists: guest-N with N the Unix seconds mod 10000.
  const long before = static_cast<long>(std::time(nullptr) % 10000);
  auto g = m.SaveRole({.name = "  Guest ", .color = " Teal "});
  const long after = static_cast<long>(std::time(nullptr) % 10000);
  ASSERT_TRUE(g) << g.error().Message();
  // Both values are trimmed, but only the color is lower-cased; the name keeps its spelling.
  EXPECT_EQ(g->name, "Guest");
  EXPECT_EQ(g->color, "teal");
  // The clock may tick during the call, so either reading is accepted: 1700001234 gives
  // guest-1234, one second later guest-1235. Testing for a range would break at the wrap from 9999
  // to 0.
  EXPECT_TRUE(g->id == "guest-" + std::to_string(before) || g->id == "guest-" + std::to_string(after)) << g->id;
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).roles.back().id, g->id);
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).roles[3].name, "GUEST");  // untouched

  // A second Guest by name: its fallback id is taken, so it gets another one
  // instead of replacing the first.
  auto g2 = m.SaveRole({.name = "Guest"});
  ASSERT_TRUE(g2);
  EXPECT_NE(g2->id, g->id);
  EXPECT_TRUE(g2->id.starts_with("guest-"));
  // Six seeded tags plus the two Guests.
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).roles.size(), 8U);

  // Update by id without regard to case: builtin stays, id takes the new spelling.
  auto w = m.SaveRole({.id = "WAN", .name = "WAN", .color = "", .builtin = false});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->builtin);
  // An update does not fall back to the stored color: wan was amber, and an empty color turns it
  // into the default blue.
  EXPECT_EQ(w->color, "blue");
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).roles[0].id, "WAN");

  // A new tag sent as built-in is stored so.
  auto n = m.SaveRole({.name = "Office LAN", .builtin = true});
  ASSERT_TRUE(n);
  // Without an id one is made from the name: lower case, with the space turned into a dash.
  EXPECT_EQ(n->id, "office-lan");
  EXPECT_TRUE(MetadataManagerTestAccess::Snapshot(m).roles.back().builtin);

  // Errors.
  auto empty = m.SaveRole({.name = "  "});
  // The check for emptiness comes after trimming, so a name of two spaces counts as empty.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "role name cannot be empty");
  auto ctl = m.SaveRole({.name = "bad\nname"});
  // The newline stands inside the name, where trimming cannot remove it, so the name is refused
  // rather than cleaned up.
  ASSERT_FALSE(ctl);
  EXPECT_THAT(ctl.error().Message(), HasSubstr("control characters"));

  // Everything above is on disk.
  MetadataManager reread(path);
  // Covers the generated ids, the respelled WAN and the order, and shows that the refused tags
  // left no trace.
  EXPECT_EQ(Ids(MetadataManagerTestAccess::Snapshot(reread)), Ids(MetadataManagerTestAccess::Snapshot(m)));
}

TEST(MetadataTest, RenamingATagRenamesTheRolesThatUseItsName) {
  TempDir dir;
  MetadataManager m(dir / "metadata.json");
  // Roles are matched to a tag's name without regard to case, so eth1 and eth2 both use the tag
  // LAN; eth3 is the control that must not move.
  ASSERT_TRUE(m.Set("eth1", "lan", ""));
  ASSERT_TRUE(m.Set("eth2", "Lan", "x"));
  ASSERT_TRUE(m.Set("eth3", "WAN", ""));

  // Same name in another case: nothing changes.
  ASSERT_TRUE(m.SaveRole({.id = "lan", .name = "lan"}));
  EXPECT_EQ(m.Get("eth1").role, "lan");

  // The tag is found by its id, and the roles by the name it had until now. Only the role is
  // replaced: the description of eth2 stays.
  ASSERT_TRUE(m.SaveRole({.id = "lan", .name = "Inside"}));
  EXPECT_EQ(m.Get("eth1").role, "Inside");
  EXPECT_EQ(m.Get("eth2").role, "Inside");
  EXPECT_EQ(m.Get("eth2").description, "x");
  EXPECT_EQ(m.Get("eth3").role, "WAN");
}

TEST(MetadataTest, DeleteRole) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  MetadataManager m(path);
  // Both spellings have to be caught when the tag goes; eth3 already has the role that serves as
  // the fallback.
  ASSERT_TRUE(m.Set("eth1", "dmz", ""));
  ASSERT_TRUE(m.Set("eth2", "DMZ", ""));
  ASSERT_TRUE(m.Set("eth3", "LAN", ""));

  auto missing = m.DeleteRole("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "role tag 'nope' not found");

  // The stored id is dmz, so deletion ignores case as well. Interfaces that used the tag get the
  // role LAN instead of an empty one.
  ASSERT_TRUE(m.DeleteRole("DMZ"));
  EXPECT_EQ(m.Get("eth1").role, "LAN");
  EXPECT_EQ(m.Get("eth2").role, "LAN");
  // Deleting lan leaves LAN roles at LAN.
  ASSERT_TRUE(m.DeleteRole("lan"));
  EXPECT_EQ(m.Get("eth3").role, "LAN");

  // With dmz and lan gone these four are the rest of the six, so the loop empties the list.
  for (const char* id : {"wan", "guest", "iot", "mgmt"}) {
    ASSERT_TRUE(m.DeleteRole(id)) << id;
  }
  // No tags stored: no "roles" key, but the listing shows the built-ins.
  EXPECT_THAT(ReadAll(path), ::testing::Not(HasSubstr("\"roles\"")));
  auto usage = m.GetRolesWithUsage();
  ASSERT_EQ(usage.size(), 6U);
  EXPECT_EQ(usage[1].tag.id, "lan");
  // eth1 and eth2 came over from the deleted dmz and eth3 was LAN from the start. They are counted
  // although no lan tag is stored, because the listing falls back to the built-in tags.
  EXPECT_EQ(usage[1].assigned_count, 3);
  EXPECT_THAT(usage[1].interfaces, UnorderedElementsAre("eth1", "eth2", "eth3"));
  EXPECT_EQ(usage[0].assigned_count, 0);
  // This form is compact and ends in a newline, unlike the file, and an unused tag gives an empty
  // array instead of dropping the member.
  EXPECT_EQ(
      core::json::EncodeBody(usage[0]),
      R"({"id":"wan","name":"WAN","color":"amber","description":"Public internet uplink interfaces","builtin":true,"assigned_count":0,"interfaces":[]})"
      "\n");
  // Asking for the listing must not store the built-in tags it shows.
  EXPECT_TRUE(MetadataManagerTestAccess::Snapshot(m).roles.empty());

  // The next start seeds and writes them again.
  MetadataManager again(path);
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(again).roles.size(), 6U);
  EXPECT_THAT(ReadAll(path), HasSubstr("\"roles\""));
}

// Listeners hear of every stored change of an interface's role, once, and
// of nothing else (the firewall applies its interface lists again on it).
TEST(MetadataTest, RoleChangesAreToldOnce) {
  TempDir dir;
  MetadataManager m(dir / "metadata.json");
  int told = 0;
  // The counter is read straight after a change returns, so the listener has to be called before
  // that.
  m.OnRolesChanged([&] { ++told; });
  struct Step {
    const char* name;
    std::function<bool()> change;
    int told;  // listeners told by it
  };
  // The steps build on one another: renaming dmz tells the listener only because eth2 was given
  // that role one step earlier, and deleting the tag then moves eth2 from Servers to LAN. The last
  // step negates its result, so true means the refusal took place.
  const std::vector<Step> steps = {
      {"a first role", [&] { return m.Set("eth1", "LAN", "").has_value(); }, 1},
      {"the same role again, another description", [&] { return m.Set("eth1", "LAN", "desk").has_value(); }, 0},
      {"an address kept", [&] { return m.AddIP("eth1", "10.0.0.1/24").has_value(); }, 0},
      {"another role", [&] { return m.Set("eth1", "WAN", "desk").has_value(); }, 1},
      {"a second interface", [&] { return m.Set("eth2", "dmz", "").has_value(); }, 1},
      {"a tag renamed, with the roles that use its name",
       [&] { return m.SaveRole(RoleTag{.id = "dmz", .name = "Servers"}).has_value(); }, 1},
      {"a tag no interface uses", [&] { return m.SaveRole(RoleTag{.id = "iot", .name = "Things"}).has_value(); }, 0},
      {"a tag deleted: its interfaces become LAN", [&] { return m.DeleteRole("dmz").has_value(); }, 1},
      {"a record deleted", [&] { return m.Delete("eth2").has_value(); }, 1},
      {"a refused role changes nothing", [&] { return !m.Set("eth1", "W\nAN", "").has_value(); }, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const int before = told;
    // Stops at the first step that fails, since the later counts depend on its effect.
    ASSERT_TRUE(s.change());
    EXPECT_EQ(told - before, s.told);
  }
  EXPECT_EQ(m.Get("eth1").role, "WAN");
}

TEST(MetadataTest, AddressRecords) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  MetadataManager m(path);
  ASSERT_TRUE(m.AddIP("eth1", "10.0.0.1/24"));
  EXPECT_TRUE(m.Get("eth1").auto_up);
  // The same address again writes nothing.
  WriteAll(path, "marker");
  // The marker went in behind the manager's back. It works from memory and does not notice, so an
  // unneeded write would show as a lost marker.
  ASSERT_TRUE(m.AddIP("eth1", "10.0.0.1/24"));
  EXPECT_EQ(ReadAll(path), "marker");
  ASSERT_TRUE(m.AddIP("eth1", "10.0.1.1/24"));
  EXPECT_THAT(m.Get("eth1").ip_addresses, ElementsAre("10.0.0.1/24", "10.0.1.1/24"));

  // Removing from an interface without a record creates an empty one.
  ASSERT_TRUE(m.RemoveIP("eth9", "10.9.9.9/24"));
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).interfaces.count("eth9"), 1U);
  // The brace straight after the description shows that an empty address list and a false auto_up
  // are not written.
  EXPECT_THAT(ReadAll(path), HasSubstr("\"eth9\": {\n      \"role\": \"\",\n      \"description\": \"\"\n    }"));

  ASSERT_TRUE(m.RemoveIP("eth1", "10.0.0.1/24"));
  // Removing one address while another remains leaves auto_up set.
  EXPECT_TRUE(m.Get("eth1").auto_up);
  auto all = m.GetAllWithIPs();
  // eth9 has a record but no addresses, so it is missing from this map and only eth1 is left.
  ASSERT_EQ(all.size(), 1U);
  EXPECT_THAT(all["eth1"], ElementsAre("10.0.1.1/24"));
}

TEST(MetadataTest, RenameAndDelete) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  MetadataManager m(path);
  // No record: nothing is written.
  WriteAll(path, "marker");
  // Renaming an unknown interface succeeds without doing anything; it is not an error.
  ASSERT_TRUE(m.Rename("ethX", "ethY"));
  EXPECT_EQ(ReadAll(path), "marker");

  ASSERT_TRUE(m.Set("eth1", "LAN", "one"));
  ASSERT_TRUE(m.Set("eth2", "WAN", "two"));
  // The target name is already taken: the record of eth1 replaces that of eth2, whose description
  // "two" is lost.
  ASSERT_TRUE(m.Rename("eth1", "eth2"));
  EXPECT_EQ(m.Get("eth2").description, "one");
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).interfaces.count("eth1"), 0U);
  ASSERT_TRUE(m.Delete("eth2"));
  // Deleting a name without a record counts as success, so callers need not check first.
  ASSERT_TRUE(m.Delete("never-there"));
  EXPECT_TRUE(MetadataManagerTestAccess::Snapshot(m).interfaces.empty());
}

TEST(MetadataTest, SetRefusesControlCharacters) {
  TempDir dir;
  MetadataManager m(dir / "metadata.json");
  struct Case {
    std::string role, desc;
    bool ok;
  } cases[] = {
      {"LAN", "Office floor 2", true},
      {"LAN", "line\nup ip link set lo down", false},
      {"LAN\r", "", false},
      {"LAN", "tab\there", false},
      {"LAN", "ümlaut ✓", true},
  };
  // The cases share eth1, so a refused one must leave what the last accepted one stored. The role
  // with \r comes with an empty description, and "Office floor 2" has to survive it.
  for (const auto& c : cases) {
    auto r = m.Set("eth1", c.role, c.desc);
    EXPECT_EQ(r.has_value(), c.ok) << c.desc;
    if (!c.ok) {
      EXPECT_NE(m.Get("eth1").description, c.desc);
    }
  }
  // UTF-8 text must pass: the check mark contains the bytes 0x9C and 0x93, which a careless
  // bytewise test could take for control characters.
  EXPECT_EQ(m.Get("eth1").description, "ümlaut ✓");
}

TEST(MetadataTest, ReadInterfaceRolesAsTheFirewallDoes) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  EXPECT_TRUE(ReadInterfaceRoles(path).empty());  // missing
  WriteAll(path, "garbage");
  // A missing file and an undecodable one both give an empty map; the caller gets no error to tell
  // them apart.
  EXPECT_TRUE(ReadInterfaceRoles(path).empty());
  WriteAll(
      path,
      R"({"interfaces":{"eth0":{"role":"WAN","x":1},"eth1":{"role":5},"eth2":"LAN","eth3":{"role":"LAN"}},"other":true})");
  auto roles = ReadInterfaceRoles(path);
  // Entries are judged one by one: the unknown member x does not harm eth0, eth1 is dropped for a
  // numeric role, eth2 for not being an object, and eth3 after them is still read.
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"eth0", "WAN"}, {"eth3", "LAN"}}));

  // What the manager writes is what the reader sees, at the manager's path.
  const std::string custom = dir / "custom/meta.json";
  MetadataManager m(custom);
  ASSERT_TRUE(m.Set("wan0", "WAN", ""));
  EXPECT_EQ(ReadInterfaceRoles(custom).at("wan0"), "WAN");
}

// A router with more interfaces than the codec's default bound of members per
// object (three trunks carrying every VLAN) keeps their records over a
// restart, and the firewall's reader sees them all.
TEST(MetadataTest, ManyInterfacesLoad) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  std::string text = R"({"interfaces":{)";
  int n = 0;
  for (int trunk = 0; trunk < 3; ++trunk) {
    // 1 to 4094 are the usable VLAN ids, so three trunks give 12282 records.
    for (int vlan = 1; vlan <= 4094; ++vlan) {
      text +=
          core::Sprintf(R"(%s"eth%d.%d":{"role":"LAN","description":"v%d"})", n++ == 0 ? "" : ",", trunk, vlan, vlan);
    }
  }
  // A tag is included so that the loader has nothing to seed and no cause to write, which the byte
  // comparison below relies on. A rewrite would show at once, as the manager indents its output.
  text += R"(},"roles":[{"id":"lan","name":"LAN","color":"blue","description":""}]})";
  WriteAll(path, text);
  MetadataManager m(path);
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).interfaces.size(), 3U * 4094U);
  EXPECT_EQ(m.Get("eth2.4094").description, "v4094");
  EXPECT_EQ(ReadAll(path), text) << "read as it is, not set aside";
  EXPECT_EQ(ReadInterfaceRoles(path).size(), 3U * 4094U);
}

// Stored texts are bounded: a value one byte over the bound is refused before
// anything is written, one at the bound is taken.
TEST(MetadataTest, StoredTextsAreBounded) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  MetadataManager m(path);
  const std::string at(256, 'a');
  const std::string over(257, 'a');
  struct Case {
    const char* name;
    RoleTag tag;
    const char* error;  // null: stored
  };
  // The bound applies to the trimmed name: 256 letters with a space on either side are 258 bytes
  // and still pass. The last length is 8 << 20 = 8388608.
  const Case cases[] = {
      {"name at the bound", {.name = at}, nullptr},
      {"name over", {.name = over}, "role name is too long (257 bytes, at most 256)"},
      {"name over before trimming is fine", {.name = " " + at + " "}, nullptr},
      {"id over", {.id = over, .name = "x"}, "role id is too long (257 bytes, at most 256)"},
      {"color over", {.name = "x", .color = over}, "role color is too long (257 bytes, at most 256)"},
      {"description over", {.name = "x", .description = over}, "role description is too long (257 bytes, at most 256)"},
      {"an 8 MiB name", {.name = std::string(8 << 20, 'n')}, "role name is too long (8388608 bytes, at most 256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the accepted ones change both the file and the number of
    // tags.
    const std::string before = ReadAll(path);
    const std::size_t count = MetadataManagerTestAccess::Snapshot(m).roles.size();
    auto r = m.SaveRole(c.tag);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
    EXPECT_EQ(ReadAll(path), before) << "nothing written";
    EXPECT_EQ(MetadataManagerTestAccess::Snapshot(m).roles.size(), count);
  }

  const std::string before = ReadAll(path);
  // Each tuple has one text of 257 bytes, in turn the interface name, the role and the
  // description, so every bound in Set is tested alone.
  for (auto [iface, role, desc] :
       {std::tuple{over, std::string("LAN"), std::string()}, std::tuple{std::string("eth0"), over, std::string()},
        std::tuple{std::string("eth0"), std::string("LAN"), over}}) {
    EXPECT_FALSE(m.Set(iface, role, desc));
  }
  EXPECT_EQ(ReadAll(path), before);
  // Shows that the refusals came from the extra byte: role and description of exactly 256 bytes
  // are both accepted.
  EXPECT_TRUE(m.Set("eth0", at, at));
}

// Records stored before the bound existed are kept and can still be deleted.
TEST(MetadataTest, OverLongStoredRecordsCanBeDeleted) {
  TempDir dir;
  const std::string path = dir / "metadata.json";
  const std::string long_id(1000, 'i');
  const std::string long_name(4000, 'N');
  // Written straight to the file because Set and SaveRole refuse such lengths. The role of eth0
  // equals the 4000-byte tag name, which makes the tag count as in use.
  WriteAll(path, core::Sprintf(R"({"interfaces":{"eth0":{"role":"%s","description":"%s"}},)"
                               R"("roles":[{"id":"%s","name":"%s","color":"blue","description":"%s"},)"
                               R"({"id":"lan","name":"LAN","color":"blue","description":""}]})",
                               long_name, std::string(5000, 'd'), long_id, long_name, std::string(3000, 'd')));
  MetadataManager m(path);
  ASSERT_EQ(MetadataManagerTestAccess::Snapshot(m).roles.size(), 2U);
  // Loading neither cuts nor drops the long texts, so the role still matches the tag's name.
  EXPECT_EQ(m.GetRolesWithUsage()[0].interfaces, std::vector<std::string>{"eth0"});
  ASSERT_TRUE(m.DeleteRole(long_id));
  EXPECT_EQ(ReadAll(path).find(long_id), std::string::npos);
  EXPECT_EQ(m.Get("eth0").role, "LAN");
  // The short lan tag keeps the list from becoming empty; otherwise this restart would seed the
  // six built-in tags and the count would not be 1.
  MetadataManager again(path);
  ASSERT_EQ(MetadataManagerTestAccess::Snapshot(again).roles.size(), 1U);
  EXPECT_EQ(MetadataManagerTestAccess::Snapshot(again).roles[0].id, "lan");
}

}  // namespace
}  // namespace quenzo::network
