// The certificate store: X.509 certificates with their private keys for the
// daemon's own use (a local CA, server and client certificates, imported
// ones), each a pair of PEM files in the store folder plus a record in
// certs.json there, and the table of pending ACME HTTP-01 challenges.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "certs/x509.h"
#include "core/error.h"
#include "core/json_decl.h"
#include "core/time.h"
#include "core/validate.h"
#include "host/record_store.h"

namespace quenzo::certs {

inline constexpr const char* kDefaultDir = "/etc/norvane-router/certs";
inline constexpr const char* kMetadataFileName = "certs.json";
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kCertFileMode = 0644;
inline constexpr mode_t kKeyFileMode = 0600;
inline constexpr mode_t kMetadataFileMode = 0600;
inline constexpr std::size_t kMaxNameLength = core::kMaxCertificateName;

// One stored certificate.
struct CertificateInfo {
  std::string id;
  std::string name;
  std::string common_name;
  std::optional<std::vector<std::string>> sans;  // null when there are none
  bool is_ca = false;
  std::string issuer;
  std::string key_type;
  core::Time valid_from;
  core::Time valid_to;
  std::string fingerprint;
  std::string cert_path;
  std::string key_path;
  std::string type;  // "ca", "server", "client" or "acme"
  std::string comment;
};
QUENZO_JSON_DECLARE(CertificateInfo);

// Request records: every member has an initialiser, so designated
// initialisers compile without warnings.
struct CreateCARequest {
  std::string name{};
  std::string common_name{};
  std::string organization{};
  std::string country{};
  int days = 0;
  std::string key_type{};
  std::string comment{};
};
QUENZO_JSON_DECLARE(CreateCARequest);

struct CreateCertRequest {
  std::string name{};
  std::string common_name{};
  std::string ca_name{};
  std::vector<std::string> sans{};
  int days = 0;
  std::string key_type{};
  bool is_server = false;
  std::string organization{};
  std::string country{};
  std::string comment{};
};
QUENZO_JSON_DECLARE(CreateCertRequest);

struct ImportCertRequest {
  std::string name{};
  std::string cert_pem{};
  std::string key_pem{};
  std::string comment{};
};
QUENZO_JSON_DECLARE(ImportCertRequest);

// The two PEM texts of a stored certificate.
struct ExportedPEM {
  std::string cert_pem{};
  std::string key_pem{};
};

// A certificate name is a file name in the store folder: 1 to 64 bytes of
// letters, digits, '.', '_' and '-', not starting with '.'.
bool IsCertificateName(std::string_view name);

struct LetsEncryptRequest;
struct AcmeOptions;
struct IssueContext;

class CertManager {
 public:
  // Use NewCertManager.
  explicit CertManager(std::filesystem::path dir);
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  std::vector<CertificateInfo> ListCertificates() const;
  core::Result<CertificateInfo> GetCertificate(std::string_view name) const;

  // The key pair of a certificate, read from its two files on every call, so
  // that a replaced file is used from the next call on. (Parsing is skipped
  // when both files hold exactly the bytes of the previous call for that
  // name: the pair parsed then is returned.)
  core::Result<std::shared_ptr<const TLSKeyPair>> GetTLSCertificate(std::string_view name) const;

  core::Result<ExportedPEM> ExportPEM(std::string_view name) const;
  // Drops the record and saves certs.json, and only then removes the two
  // files, so that a crash in between leaves files without a record (removed
  // at the next start), never a listed certificate without files. A failed
  // save is the error and the certificate stays as it was.
  core::Result<void> DeleteCertificate(std::string_view name);

  core::Result<CertificateInfo> CreateCA(const CreateCARequest& req);
  core::Result<CertificateInfo> CreateCertificate(const CreateCertRequest& req);
  core::Result<CertificateInfo> ImportCertificate(const ImportCertRequest& req);

  // Obtains a certificate for one DNS name over ACME with the HTTP-01
  // challenge and stores it as type "acme" (certs/acme.h).
  core::Result<CertificateInfo> IssueLetsEncrypt(const IssueContext& ctx, const LetsEncryptRequest& req,
                                                 const AcmeOptions& options);

  void RegisterHTTP01Challenge(std::string_view token, std::string_view key_authorization);
  void UnregisterHTTP01Challenge(std::string_view token);
  std::optional<std::string> GetHTTP01Challenge(std::string_view token) const;

  // The paths of a certificate's files; the name must pass IsCertificateName.
  std::filesystem::path CertPath(std::string_view name) const;
  std::filesystem::path KeyPath(std::string_view name) const;

 private:
  // Called between the steps of an operation with the step's name
  // ("delete: saved", after certs.json no longer holds the record and before
  // its files are removed); false ends the operation there, as a crash at
  // that moment would, with an error. Only the tests set one
  // (tests/certs/cert_manager_access.h), to stop an operation half-way.
  using FaultHook = std::function<bool(std::string_view step)>;
  friend struct CertManagerTestAccess;

  friend core::Result<std::unique_ptr<CertManager>> NewCertManager(std::filesystem::path dir);

  using Table = std::map<std::string, std::shared_ptr<const CertificateInfo>>;
  // certs.json: the records in name order.
  static std::vector<CertificateInfo> ToFile(const Table& table);

  // Reads certs.json into the table: true when it was read, false when it
  // does not exist; an error when it exists but cannot be read or decoded
  // (the table then stays empty).
  core::Result<bool> Load();
  // Removes the certificate and key files that no record names, which a
  // crash between writing a certificate's files and saving its record, or
  // between saving a deletion and removing the files, leaves behind. Only
  // files of the store's own naming (NAME.crt, NAME.key with a valid NAME)
  // are looked at. Run at start, after certs.json was read.
  void RemoveStrayFiles();
  // The fault hook's answer for the step; true without a hook.
  bool Proceed(std::string_view step) const;
  // Commits change through the record store: applied to a copy of the
  // table, certs.json written from it, and only then the live table, so a
  // failed write changes nothing. Writers are serialised by save_mu_; mu_ is
  // released for the write, so lookups (TLS handshakes) never wait for the
  // disk.
  template <class F>
  core::Result<void> CommitRecords(F&& change);

  // The trimmed name when it may be used for a new certificate; "already
  // exists" is checked here without the write lock and again on commit.
  core::Result<std::string> CheckNewName(std::string_view raw) const;

  // Stores a new certificate: refuses a name taken meanwhile and holds the
  // name while it writes the certificate file and then the key file
  // (removing the first when the second fails), then adds the record and
  // saves; a failed save removes both files again.
  core::Result<CertificateInfo> Commit(CertificateInfo info, std::string_view cert_pem, std::string_view key_pem);

  // The record under the lower-cased name.
  core::Result<CertificateInfo> Lookup(std::string_view name) const;

  const std::filesystem::path dir_;
  host::RecordStore<std::vector<CertificateInfo>> store_;
  mutable std::shared_mutex mu_;
  Table certs_;  // by lower-cased name
  // Lower-cased names whose files are being written or removed.
  std::set<std::string> busy_;
  // Serialises the changes of the table and the writes of certs.json.
  std::mutex save_mu_;
  // The last pair parsed per lower-cased name with the file bytes it was
  // parsed from. A TLS handshake reads both files; parsing them again, and
  // preparing a new key for signing, would cost more than the handshake's
  // own signature. Guarded by parsed_mu_ alone.
  struct ParsedPair {
    std::string cert_pem;
    std::string key_pem;
    std::shared_ptr<const TLSKeyPair> pair;
  };
  mutable std::mutex parsed_mu_;
  mutable std::unordered_map<std::string, ParsedPair> parsed_;
  mutable std::shared_mutex challenge_mu_;
  std::unordered_map<std::string, std::string> challenges_;
  FaultHook fault_hook_;
};

// Opens the store in dir (the default folder when empty), creating the
// folder with mode 0700 when missing: "failed to create certs directory %s:
// %w". A certs.json that cannot be loaded leaves the store empty, is noted in
// the log store and is kept aside before the first save replaces it. Once
// certs.json was read, certificate and key files that no record names
// (left by a crash between two steps) are removed, each with a log line. A
// creation or deletion whose save of certs.json fails returns that error and
// changes nothing (a new certificate's files are removed again).
core::Result<std::unique_ptr<CertManager>> NewCertManager(std::filesystem::path dir = {});

}  // namespace quenzo::certs

// Loading and saving of the stores, compiled once in cert_manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::certs::CertificateInfo>>;
