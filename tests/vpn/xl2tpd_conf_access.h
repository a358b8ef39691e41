// The xl2tpd file's text as an Xl2tpdConf holds it now, written nowhere:
// what the tests compare with the parts they put in.
#pragma once

#include <mutex>
#include <string>

#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn {

struct Xl2tpdConfTestAccess {
  static std::string Text(const Xl2tpdConf& c) {
    std::lock_guard lock(c.mu_);
    return Xl2tpdConf::Compose(c.parts_);
  }
};

}  // namespace quenzo::vpn
