// The DHCP clients' settings file (host::RecordStore), compiled once.
#include "dhcp/client_manager.h"
#include "host/record_store_impl.h"

template class quenzo::host::RecordStore<quenzo::dhcp::DHCPConfigStore>;
