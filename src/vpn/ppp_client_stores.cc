// The PPP clients' settings files (host::RecordStore), compiled once.
#include "host/record_store_impl.h"
#include "vpn/ppp_client_manager.h"

template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPPoEInstance>>;
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPTPInstance>>;
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::L2TPInstance>>;
