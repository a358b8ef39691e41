// The DHCP servers' settings file (host::RecordStore), compiled once.
#include "dhcp/server_manager.h"
#include "host/record_store_impl.h"

template class quenzo::host::RecordStore<quenzo::dhcp::DHCPServerConfigStore>;
