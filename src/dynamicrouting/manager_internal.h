// What the dynamic routing manager's sources share (manager.cc,
// manager_bgp.cc, manager_ospf.cc, manager_filters.cc): the operations on
// a record list. Nothing else includes this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/ids.h"

namespace quenzo::dynamicrouting::internal {

template <class T>
T* FindFirst(std::vector<T>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// Replaces the first record with the same id, in its place, or appends.
template <class T>
void Upsert(std::vector<T>& list, const T& record) {
  if (T* have = FindFirst(list, record.id)) {
    *have = record;
  } else {
    list.push_back(record);
  }
}

template <class T>
void EraseAll(std::vector<T>& list, std::string_view id) {
  std::erase_if(list, [&](const T& r) { return r.id == id; });
}

// Sets the first record's flag; false when no record has that id.
template <class T>
bool SetDisabled(std::vector<T>& list, std::string_view id, bool disabled) {
  if (T* have = FindFirst(list, id)) {
    have->disabled = disabled;
    return true;
  }
  return false;
}

// "PREFIX-<milliseconds>", moved on to the next free value when a record of
// the list already has it (records made in one millisecond, or an id that a
// client chose).
template <class T>
std::string NextMilliID(std::string_view prefix, const std::vector<T>& list) {
  std::int64_t ms = core::UniqueUnixMillis();
  while (true) {
    std::string id = core::Sprintf("%s-%d", prefix, ms);
    if (std::none_of(list.begin(), list.end(), [&](const T& r) { return r.id == id; })) {
      return id;
    }
    ++ms;
  }
}

}  // namespace quenzo::dynamicrouting::internal
