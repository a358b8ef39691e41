/*
 * Lists the JSON fields of records that the header only declares; a new member needs an entry here
 * to be encoded and decoded.
 */
#include "json_declared.h"

#include "core/json.h"

namespace declared_test {

QUENZO_JSON_DEFINE(Port, F("name", &Port::name), F("number", &Port::number, kOmitEmpty));
QUENZO_JSON_DEFINE(NamedPort, F("port", &NamedPort::port, kInline), F("comment", &NamedPort::comment, kOmitEmpty));
QUENZO_JSON_DEFINE(Listing, F("ports", &Listing::ports), F("primary", &Listing::primary, kOmitEmpty),
                   F("by_name", &Listing::by_name, kOmitEmpty));

}  // namespace declared_test
