// The certificate store: its records, the files of each certificate,
// listing, export, deletion and the ACME challenge table. Making and
// importing certificates is compiled in cert_create.cc, the records' JSON
// fields and settings file in cert_records.cc.
#include "certs/cert_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "certs/cert_manager_internal.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::certs {

namespace fs = std::filesystem;

namespace internal {

core::Error MissingFileError(const fs::path& path) {
  return core::SystemError(core::Sprintf("open %s", path.native()), ENOENT).WithKind(core::ErrorKind::kNotFound);
}

// A file's text; a missing file is an error like any other.
core::Result<std::string> ReadExisting(const fs::path& path) {
  auto r = host::ReadFile(path);
  if (!r) {
    return core::Fail(r.error());
  }
  if (!r->has_value()) {
    return core::Fail(MissingFileError(path));
  }
  return std::move(**r);
}

core::Result<std::string> CheckName(std::string_view raw) {
  std::string_view name = core::TrimSpace(raw);
  if (name.empty()) {
    return core::Fail(core::Invalid("certificate name is required"));
  }
  if (name.size() > kMaxNameLength) {
    // Not echoed: it may be of any size.
    return core::Fail(core::Invalid("invalid certificate name: %d bytes, at most %d", name.size(), kMaxNameLength));
  }
  if (!IsCertificateName(name)) {
    return core::Fail(core::Invalid(
        "invalid certificate name %q: use 1 to %d letters, digits, '.', '_' or '-', not starting with '.'", name,
        kMaxNameLength));
  }
  return std::string(name);
}

}  // namespace internal

namespace {

core::Error ExistsError(std::string_view name) { return core::Conflict("certificate %q already exists", name); }

}  // namespace

bool IsCertificateName(std::string_view name) { return core::IsCertificateName(name); }

CertManager::CertManager(fs::path dir)
    : dir_(std::move(dir)),
      store_(dir_ / kMetadataFileName, {.mode = kMetadataFileMode,
                                        .dir_mode = kDirMode,
                                        .source = "[Certs] ",
                                        .on_damage = host::DamagePolicy::kDefaults,
                                        // NewCertManager logs the load's error in its own words.
                                        .log_damaged = [](const core::Error&) {}}) {}

core::Result<std::unique_ptr<CertManager>> NewCertManager(fs::path dir) {
  if (dir.empty()) {
    dir = kDefaultDir;
  }
  if (auto made = host::MakeFolder(dir, kDirMode); !made) {
    return core::Fail(core::Errorf("failed to create certs directory %s: %w", dir.native(), made.error()));
  }
  auto store = std::make_unique<CertManager>(std::move(dir));
  if (auto loaded = store->Load(); !loaded) {
    logging::Log("certs,warning", "Warning loading cert metadata: %v", loaded.error());
  } else if (*loaded) {
    // Only against records that were read: with certs.json missing or
    // damaged every file would look stray.
    store->RemoveStrayFiles();
  }
  return store;
}

fs::path CertManager::CertPath(std::string_view name) const { return dir_ / (std::string(name) + ".crt"); }
fs::path CertManager::KeyPath(std::string_view name) const { return dir_ / (std::string(name) + ".key"); }

core::Result<bool> CertManager::Load() {
  std::unique_lock lock(mu_);
  std::vector<CertificateInfo> stored;
  auto loaded = store_.Load(stored);
  if (loaded.damaged()) {
    return core::Fail(loaded.error());
  }
  if (loaded.missing()) {
    return false;
  }
  for (auto& rec : stored) {
    if (rec.name.empty()) {
      continue;
    }
    std::string key = core::ToLowerASCII(rec.name);
    certs_[key] = std::make_shared<const CertificateInfo>(std::move(rec));
  }
  return true;
}

void CertManager::RemoveStrayFiles() {
  std::set<std::string> named;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, rec] : certs_) {
      named.insert(rec->name);
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    return;
  }
  std::vector<fs::path> stray;
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    const std::string ext = path.extension().string();
    const std::string base = path.stem().string();
    std::error_code type_ec;
    if ((ext != ".crt" && ext != ".key") || !IsCertificateName(base) || named.contains(base) ||
        !entry.is_regular_file(type_ec)) {
      continue;
    }
    stray.push_back(path);
  }
  for (const fs::path& path : stray) {
    if (auto removed = host::RemoveFile(path); !removed) {
      logging::Log("certs,warning", "Cannot remove %s, which no certificate record names: %v", path.native(),
                   removed.error());
      continue;
    }
    logging::Log("certs,warning", "Removed %s: no certificate record names it", path.native());
  }
}

bool CertManager::Proceed(std::string_view step) const {
  FaultHook hook;
  {
    std::shared_lock lock(mu_);
    hook = fault_hook_;
  }
  return !hook || hook(step);
}

std::vector<CertificateInfo> CertManager::ToFile(const Table& table) {
  std::vector<CertificateInfo> records;
  records.reserve(table.size());
  for (const auto& [key, rec] : table) {
    records.push_back(*rec);
  }
  return records;
}

template <class F>
core::Result<void> CertManager::CommitRecords(F&& change) {
  std::lock_guard save_lock(save_mu_);
  std::unique_lock lock(mu_);  // for the copy (pointers to immutable records) and the publication
  return host::CommitStoresReleasing(
      lock, certs_,
      [&](Table& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      [&](host::StoreSaves& saves, const Table& next) { return saves.Save(store_, ToFile(next)); },
      // The certificate files are written before and removed after the
      // commit; nothing of the host takes the table itself.
      [](const Table&) -> core::Result<void> { return {}; });
}

core::Result<CertificateInfo> CertManager::Lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = certs_.find(core::ToLowerASCII(name));
  if (it == certs_.end()) {
    return core::Fail(core::NotFound("certificate %q not found", name));
  }
  return *it->second;
}

std::vector<CertificateInfo> CertManager::ListCertificates() const {
  std::shared_lock lock(mu_);
  std::vector<CertificateInfo> out;
  out.reserve(certs_.size());
  for (const auto& [key, rec] : certs_) {
    out.push_back(*rec);
  }
  return out;
}

core::Result<CertificateInfo> CertManager::GetCertificate(std::string_view name) const { return Lookup(name); }

core::Result<std::shared_ptr<const TLSKeyPair>> CertManager::GetTLSCertificate(std::string_view name) const {
  auto rec = Lookup(name);
  if (!rec) {
    return core::Fail(rec.error());
  }
  if (!IsCertificateName(rec->name)) {
    return core::Fail(core::Invalid("certificate %q has a name that is not a file name", rec->name));
  }
  const fs::path cert_path = CertPath(rec->name);
  const fs::path key_path = KeyPath(rec->name);
  auto cert_pem = host::ReadFile(cert_path);
  if (!cert_pem) {
    return core::Fail(cert_pem.error());
  }
  if (!cert_pem->has_value()) {
    return core::Fail(core::Errorf(core::ErrorKind::kNotFound, "certificate file missing: %w",
                                   internal::MissingFileError(cert_path)));
  }
  auto key_pem = host::ReadFile(key_path);
  if (!key_pem) {
    return core::Fail(key_pem.error());
  }
  if (!key_pem->has_value()) {
    return core::Fail(
        core::Errorf(core::ErrorKind::kNotFound, "private key file missing: %w", internal::MissingFileError(key_path)));
  }
  const std::string key = core::ToLowerASCII(rec->name);
  {
    std::lock_guard lock(parsed_mu_);
    auto it = parsed_.find(key);
    if (it != parsed_.end() && it->second.cert_pem == **cert_pem && it->second.key_pem == **key_pem) {
      return it->second.pair;
    }
  }
  auto pair = LoadKeyPair(**cert_pem, **key_pem);
  if (!pair) {
    return core::Fail(pair.error());
  }
  auto shared = std::make_shared<const TLSKeyPair>(std::move(*pair));
  std::lock_guard lock(parsed_mu_);
  parsed_.insert_or_assign(key, ParsedPair{std::move(**cert_pem), std::move(**key_pem), shared});
  return shared;
}

core::Result<ExportedPEM> CertManager::ExportPEM(std::string_view name) const {
  auto rec = Lookup(name);
  if (!rec) {
    return core::Fail(rec.error());
  }
  if (!IsCertificateName(rec->name)) {
    return core::Fail(core::Invalid("certificate %q has a name that is not a file name", rec->name));
  }
  ExportedPEM out;
  auto cert = internal::ReadExisting(CertPath(rec->name));
  if (!cert) {
    return core::Fail(core::Errorf("failed to read cert file: %w", cert.error()));
  }
  auto key = internal::ReadExisting(KeyPath(rec->name));
  if (!key) {
    return core::Fail(core::Errorf("failed to read key file: %w", key.error()));
  }
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  return out;
}

core::Result<void> CertManager::DeleteCertificate(std::string_view name) {
  const std::string key = core::ToLowerASCII(name);
  std::string stored_name;
  {
    std::unique_lock lock(mu_);
    auto it = certs_.find(key);
    // A record whose name is held is being deleted by another request.
    if (it == certs_.end() || busy_.contains(key)) {
      return core::Fail(core::NotFound("certificate %q not found", name));
    }
    stored_name = it->second->name;
    // The name stays taken until its files are gone, so that a new
    // certificate of that name cannot lose its files to this deletion.
    busy_.insert(key);
  }
  auto release = [&] {
    std::unique_lock lock(mu_);
    busy_.erase(key);
  };
  // The record leaves certs.json first: a crash from here on leaves files
  // that no record names, which the next start removes, never a listed
  // certificate whose files are gone. When certs.json cannot be written, the
  // record and its files stay as they were.
  if (auto saved = CommitRecords([&](Table& next) { next.erase(key); }); !saved) {
    release();
    return saved;
  }
  {
    std::lock_guard parsed_lock(parsed_mu_);
    parsed_.erase(key);
  }
  if (!Proceed("delete: saved")) {
    release();
    return core::Fail(core::Error("certificate deletion interrupted after the save"));
  }
  // Only the two files the store itself names are removed; a record whose
  // name could leave the folder (a hand-edited file) touches no file.
  if (IsCertificateName(stored_name)) {
    (void)host::RemoveFile(CertPath(stored_name));  // a failure leaves only a stray file, removed at start
    (void)host::RemoveFile(KeyPath(stored_name));
  }
  release();
  logging::Log("certs,info", "Certificate %s deleted", name);
  return {};
}

core::Result<std::string> CertManager::CheckNewName(std::string_view raw) const {
  auto name = internal::CheckName(raw);
  if (!name) {
    return name;
  }
  std::shared_lock lock(mu_);
  const std::string key = core::ToLowerASCII(*name);
  if (certs_.contains(key) || busy_.contains(key)) {
    return core::Fail(ExistsError(*name));
  }
  return name;
}

core::Result<CertificateInfo> CertManager::Commit(CertificateInfo info, std::string_view cert_pem,
                                                  std::string_view key_pem) {
  const std::string key = core::ToLowerASCII(info.name);
  {
    // The name is checked again (another request may have taken it while
    // this one made its key) and held while the files are written.
    std::unique_lock lock(mu_);
    if (certs_.contains(key) || busy_.contains(key)) {
      return core::Fail(ExistsError(info.name));
    }
    busy_.insert(key);
  }
  auto release = [&] {
    std::unique_lock lock(mu_);
    busy_.erase(key);
  };
  const fs::path cert_path = CertPath(info.name);
  const fs::path key_path = KeyPath(info.name);
  if (auto w = host::WriteFileAtomic(cert_path, cert_pem, kCertFileMode, kDirMode); !w) {
    release();
    return core::Fail(w.error());
  }
  if (auto w = host::WriteFileAtomic(key_path, key_pem, kKeyFileMode, kDirMode, host::FileAttributes::kExactMode); !w) {
    (void)host::RemoveFile(cert_path);  // a failure leaves only a stray file
    release();
    return core::Fail(w.error());
  }
  info.cert_path = cert_path.native();
  info.key_path = key_path.native();
  auto rec = std::make_shared<const CertificateInfo>(std::move(info));
  if (auto saved = CommitRecords([&](Table& next) { next[key] = rec; }); !saved) {
    // Nothing of the certificate stays: a file without its record would
    // block the name and never be listed.
    (void)host::RemoveFile(cert_path);  // a failure leaves only a stray file
    (void)host::RemoveFile(key_path);   // a failure leaves only a stray file
    release();
    return core::Fail(saved.error());
  }
  release();
  return *rec;
}

void CertManager::RegisterHTTP01Challenge(std::string_view token, std::string_view key_authorization) {
  std::unique_lock lock(challenge_mu_);
  challenges_.insert_or_assign(std::string(token), std::string(key_authorization));
}

void CertManager::UnregisterHTTP01Challenge(std::string_view token) {
  std::unique_lock lock(challenge_mu_);
  challenges_.erase(std::string(token));
}

std::optional<std::string> CertManager::GetHTTP01Challenge(std::string_view token) const {
  std::shared_lock lock(challenge_mu_);
  auto it = challenges_.find(std::string(token));
  if (it == challenges_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace quenzo::certs
