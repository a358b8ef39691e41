// The PPP servers' settings files (host::RecordStore), compiled once.
#include "host/record_store_impl.h"
#include "vpn/ppp_server_manager.h"

// Instantiates the record store for the PPP profiles, the PPP secrets and the four access servers'
// settings, so the template's member code is generated here for those six types.
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPPProfile>>;
template class quenzo::host::RecordStore<std::optional<std::vector<quenzo::vpn::PPPSecret>>>;
template class quenzo::host::RecordStore<quenzo::vpn::PPPoEServerConfig>;
template class quenzo::host::RecordStore<quenzo::vpn::PPTPServerConfig>;
template class quenzo::host::RecordStore<quenzo::vpn::L2TPServerConfig>;
template class quenzo::host::RecordStore<quenzo::vpn::IPSecServerConfig>;
