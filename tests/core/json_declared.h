// Records declared the way a module's header declares them: the fields are
// listed in json_declared.cc alone, so json_declared_test.cc encodes and
// decodes them through the out-of-line functions only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace declared_test {

struct Port {
  std::string name;
  int number = 0;
};
QUENZO_JSON_DECLARE(Port);

// Extends Port through an inline member (both listed in one source).
struct NamedPort {
  Port port;
  std::string comment;
};
QUENZO_JSON_DECLARE(NamedPort);

struct Listing {
  std::vector<Port> ports;
  std::optional<Port> primary;
  std::map<std::string, NamedPort> by_name;
};
QUENZO_JSON_DECLARE(Listing);

// Derives from a declared record without being declared itself.
struct DerivedPort : Port {
  bool extra = false;
};

}  // namespace declared_test
