// The one writer of pppd's secrets files, /etc/ppp/chap-secrets and
// /etc/ppp/pap-secrets. Several owners have lines in them: the PPP server's
// accounts, and the dial-out credentials of the PPPoE and PPTP clients.
// Each owner hands over all of its lines at once (SetSource); both files
// are then composed whole from every owner's lines, in a fixed order of the
// owners, and written atomically with mode 0600 through the owner's
// host::DaemonCommit. So a change of one owner never drops another owner's
// lines, and a change that is refused puts the files and the owner's lines
// here back together. Owners change one at a time (Hold), so the files put
// back never drop another owner's change.
//
// The user name and the secret of every line are quoted as pppd reads its
// words (double quotes, a backslash before '"' and '\'); the server and
// address columns are single words. An entry with a value that could change
// what the files mean (a control character, a blank or quote in a word) is
// never written: owners check their values when they are saved, and the
// writer checks again.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenzo::host {
class DaemonCommit;
}  // namespace quenzo::host

namespace quenzo::vpn {

inline constexpr const char* kChapSecrets = "/etc/ppp/chap-secrets";
inline constexpr const char* kPapSecrets = "/etc/ppp/pap-secrets";

struct SecretEntry {
  std::string client;     // the user name
  std::string server;     // a word: "*" (any server) or a server name
  std::string secret;     // the password
  std::string addresses;  // a word: "*" (any address) or an address
  // How the line is laid out: the server accounts' tab-separated form, or
  // the space-separated form of the dial-out clients.
  enum class Form { kServer, kClient } form = Form::kServer;
};

// The owners, in the order their lines stand in the files.
enum class SecretsSource { kServerAccounts, kPPPoEClients, kPPTPClients };

struct PPPSecretsPaths {
  std::filesystem::path chap = kChapSecrets;
  std::filesystem::path pap = kPapSecrets;
};

class PPPSecrets {
 public:
  using Paths = PPPSecretsPaths;
  explicit PPPSecrets(Paths paths = {});

  // Orders the owners' changes: held from an owner's SetSource until its
  // commit is taken or put back.
  [[nodiscard]] std::unique_lock<std::mutex> Hold();
  // Replaces the owner's lines and writes both files through commit; when
  // commit puts its files back, the owner's previous lines come back with
  // them. The files are written even when nothing changed, so a file edited
  // by hand is put right. The caller holds Hold().
  core::Result<void> SetSource(host::DaemonCommit& commit, SecretsSource source, std::vector<SecretEntry> chap,
                               std::vector<SecretEntry> pap);
  // The same without writing, for owners that load before the first write.
  void PutSource(SecretsSource source, std::vector<SecretEntry> chap, std::vector<SecretEntry> pap);

  // A user name or secret that pppd reads back as it is: printable text
  // (UTF-8, no control character), at most 256 bytes.
  static bool IsQuotable(std::string_view text);
  // A word of the server or address column: 1 to 64 bytes of letters,
  // digits and . _ - : * (no blank, quote, '#' or control character).
  static bool IsWord(std::string_view text);
  // One line of the file for the entry, without its line feed.
  static std::string Line(const SecretEntry& entry);

 private:
  std::string Compose(bool chap) const;

  const Paths paths_;
  std::mutex change_mu_;   // Hold(); taken before mu_
  mutable std::mutex mu_;  // guards the owners' lines
  std::map<SecretsSource, std::vector<SecretEntry>> chap_;
  std::map<SecretsSource, std::vector<SecretEntry>> pap_;
};

}  // namespace quenzo::vpn
