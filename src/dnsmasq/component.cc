/*
 * Looks a controller up in the assembly and falls back to offering the process-wide one there.
 */
#include "dnsmasq/component.h"

namespace quenzo::dnsmasq {

Controller& SharedController(app::Assembly& assembly) {
  if (Controller* offered = assembly.Find<Controller>(); offered != nullptr) {
    return *offered;
  }
  Controller& controller = DefaultController();
  assembly.Provide(controller);
  return controller;
}

}  // namespace quenzo::dnsmasq
