// The /ip service menu of the command shell: the management services
// (www, www-ssl, telnet, ssh). Printing is open to every user; every change
// needs the role "full".
#pragma once

#include <string>

namespace quenzo::cli {
class Executor;
}
namespace quenzo::ops {
class CertificateOps;
}

namespace quenzo::services {

class Manager;

// Changes go through operations when given (the www-ssl certificate rule),
// as the API's do; the service names Tab offers come from the manager.
// http_addr is where the HTTP listener is (empty: not known): the print
// says so below the table, since www's own port is not that listener's.
void AddShellCommands(cli::Executor& executor, Manager& services, ops::CertificateOps* operations,
                      std::string http_addr = {});

}  // namespace quenzo::services
