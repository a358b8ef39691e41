// The firewall's settings files (host::RecordStore), compiled once.
#include "firewall/firewall_manager.h"
#include "host/record_store_impl.h"

// Explicit instantiation emits the members of these stores into this one object file, so other
// code can use the types without compiling the templates in record_store_impl.h again.
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::FilterRule>>;
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::NATRule>>;
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::MangleRule>>;
template class quenzo::host::RecordStore<quenzo::firewall::MangleFile>;
template class quenzo::host::RecordStore<std::vector<quenzo::firewall::AddressListEntry>>;
