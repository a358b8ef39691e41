/*
 * Checks that address list entries and rule references merge into one ordered series of wanted
 * sets, each name and address once, with unusable input skipped.
 */
#include "firewall/address_sets.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::firewall {
namespace {

using ::testing::ElementsAre;

TEST(AddressSets, WantedSetsFromEntriesAndReferences) {
  const std::vector<AddressListEntry> entries = {
      {.id = "1", .name = "my list", .address = "10.0.0.1"},
      {.id = "2", .name = "my list", .address = "10.0.0.1"},  // once
      {.id = "3", .name = "my_list", .address = "10.0.0.2"},  // the same set
      {.id = "4", .name = "off", .address = "10.0.0.3", .disabled = true},
      {.id = "5", .name = "", .address = "10.0.0.4"},
      {.id = "6", .name = "v6", .address = "2001:db8::1"},  // from a file edited by hand
      {.id = "7", .name = "bad\nname", .address = "10.0.0.5"},
      {.id = "8", .name = "a", .address = ""},
      {.id = "9", .name = "nets", .address = "192.0.2.0/24"},
  };
  // A leading "!" is dropped, so the first two name one set; the geo forms and a bare "!" want
  // none.
  const std::vector<std::string> references = {"!used", "used", "geo:gr", "geo_GR", "nets", "!"};
  // Nothing fills nv_used, yet a reference alone is enough to want it, empty.
  EXPECT_THAT(WantedAddressSets(entries, references),
              ElementsAre(WantedSet{"nv_my_list", {"10.0.0.1", "10.0.0.2"}}, WantedSet{"nv_nets", {"192.0.2.0/24"}},
                          WantedSet{"nv_used", {}}));
}

}  // namespace
}  // namespace quenzo::firewall
