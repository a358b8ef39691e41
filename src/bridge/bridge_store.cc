// The bridge manager's settings file (host::RecordStore), compiled once.
#include "bridge/bridge_manager.h"
#include "host/record_store_impl.h"

template class quenzo::host::RecordStore<quenzo::bridge::BridgeConfigStore>;
