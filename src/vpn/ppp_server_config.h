// The PPP server side without state: the checks of every value that reaches
// a secrets file, a daemon's configuration or a command line, the choice of
// a server's profile, and the files of the PPPoE, PPTP and L2TP servers and
// of the IPsec remote-access server, text for text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vpn/ppp_secrets.h"
#include "vpn/records.h"

namespace quenzo::vpn {

inline constexpr const char* kDefaultProfile = "default";
inline constexpr const char* kDefaultEncryptionProfile = "default-encryption";

// The two built-in profiles.
std::vector<PPPProfile> BuiltInProfiles();
PPPoEServerConfig DefaultPPPoEServer();
PPTPServerConfig DefaultPPTPServer();
L2TPServerConfig DefaultL2TPServer();
// The remote-access server's defaults; its key is the deployment's setting
// (empty when none is given).
IPSecServerConfig DefaultIPSecServer(std::string preshared_key);

// The checks of a save; each error is kInvalid and names its field by its
// JSON key. They keep every value one word or one quoted text of the file it
// reaches, so no value can add a line, an option or a section.
core::Result<void> CheckProfile(const PPPProfile& p);
core::Result<void> CheckSecret(const PPPSecret& s);
core::Result<void> CheckPPPoEServer(const PPPoEServerConfig& c);
core::Result<void> CheckPPTPServer(const PPTPServerConfig& c);
core::Result<void> CheckL2TPServer(const L2TPServerConfig& c);
core::Result<void> CheckIPSecServer(const IPSecServerConfig& c);

// A name of a profile, an interface or a server word: 1 to 64 bytes of
// letters, digits, '.', '_' and '-', not starting with '.' or '-'.
bool IsPPPName(std::string_view text);

// The secrets lines of the accounts: the enabled ones, both files alike.
// The service word becomes the name the server's pppd answers to ("pptpd",
// "l2tpd", "pppoe"), so an account meant for one service logs in there.
std::vector<SecretEntry> AccountEntries(const std::vector<PPPSecret>& accounts);

// What a server takes from its profile.
struct ProfileChoice {
  std::string local;
  std::string pool;
  std::string dns1 = "1.1.1.1";
  std::string dns2 = "8.8.8.8";
};
// The profile named, else the fallback profile, else the fallback values.
ProfileChoice ChooseProfile(const std::map<std::string, PPPProfile, std::less<>>& profiles, std::string_view name,
                            std::string_view fallback_profile, std::string_view fallback_local,
                            std::string_view fallback_pool);

// The start address of a pool: the first address of a range.
std::string PoolStart(std::string_view pool);
// A pool in pptpd's notation: a range within one /24 written as
// "10.0.0.10-50", a wider one as one such range per /24, comma-separated.
std::string PPTPDPool(std::string_view pool);

std::string RenderPPPoEServerOptions(const ProfileChoice& p);
std::vector<std::string> PPPoEServerArgs(const PPPoEServerConfig& c, const ProfileChoice& p,
                                         std::string_view options_file, std::string_view pid_file);
std::string RenderPPTPDConf(const ProfileChoice& p);
std::string RenderPPTPDOptions(const PPTPServerConfig& c, const ProfileChoice& p);
// The "[lns default]" section of xl2tpd.conf.
std::string RenderXl2tpdServerSection(const ProfileChoice& p, std::string_view options_file);
std::string RenderXl2tpdServerOptions(const ProfileChoice& p);
// /etc/swanctl/conf.d/rw-server.conf.
std::string RenderRWServer(const IPSecServerConfig& c);
// The connection's name in that file, as swanctl lists its SAs.
inline constexpr std::string_view kRemoteAccessConnection = "rw-server";

}  // namespace quenzo::vpn
