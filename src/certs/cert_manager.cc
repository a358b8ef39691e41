#include "certs/cert_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "core/ids.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/record_store_impl.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::certs {

QUENZO_JSON_DEFINE(CertificateInfo, F("id", &CertificateInfo::id), F("name", &CertificateInfo::name),
                   F("common_name", &CertificateInfo::common_name), F("sans", &CertificateInfo::sans),
                   F("is_ca", &CertificateInfo::is_ca), F("issuer", &CertificateInfo::issuer),
                   F("key_type", &CertificateInfo::key_type), F("valid_from", &CertificateInfo::valid_from),
                   F("valid_to", &CertificateInfo::valid_to), F("fingerprint", &CertificateInfo::fingerprint),
                   F("cert_path", &CertificateInfo::cert_path), F("key_path", &CertificateInfo::key_path),
                   F("type", &CertificateInfo::type), F("comment", &CertificateInfo::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(CreateCARequest, F("name", &CreateCARequest::name), F("common_name", &CreateCARequest::common_name),
                   F("organization", &CreateCARequest::organization, kOmitEmpty),
                   F("country", &CreateCARequest::country, kOmitEmpty), F("days", &CreateCARequest::days, kOmitEmpty),
                   F("key_type", &CreateCARequest::key_type, kOmitEmpty),
                   F("comment", &CreateCARequest::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(
    CreateCertRequest, F("name", &CreateCertRequest::name), F("common_name", &CreateCertRequest::common_name),
    F("ca_name", &CreateCertRequest::ca_name, kOmitEmpty), F("sans", &CreateCertRequest::sans, kOmitEmpty),
    F("days", &CreateCertRequest::days, kOmitEmpty), F("key_type", &CreateCertRequest::key_type, kOmitEmpty),
    F("is_server", &CreateCertRequest::is_server), F("organization", &CreateCertRequest::organization, kOmitEmpty),
    F("country", &CreateCertRequest::country, kOmitEmpty), F("comment", &CreateCertRequest::comment, kOmitEmpty));

QUENZO_JSON_DEFINE(ImportCertRequest, F("name", &ImportCertRequest::name), F("cert_pem", &ImportCertRequest::cert_pem),
                   F("key_pem", &ImportCertRequest::key_pem), F("comment", &ImportCertRequest::comment, kOmitEmpty));

namespace fs = std::filesystem;

namespace {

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

// A stored text of a new certificate's record within the stored-text bound.
core::Result<void> CheckStoredTexts(std::string_view comment, std::string_view key_type) {
  if (auto r = core::CheckTextLength("comment", comment); !r) {
    return r;
  }
  return core::CheckTextLength("key type", key_type);
}

// The name as stored: trimmed, required, and safe as a file name.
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

core::Error ExistsError(std::string_view name) { return core::Conflict("certificate %q already exists", name); }

struct Validity {
  core::Time from;
  core::Time to;
};

// From one hour ago until now plus the days (calendar days in UTC).
Validity ValidityFor(int days) {
  core::Time now = core::Time::Now().UTC();
  const std::int64_t sec = now.UnixSeconds();
  return Validity{core::Time::FromUnix(sec - 3600, now.Nanosecond()),
                  core::Time::FromUnix(sec + static_cast<std::int64_t>(days) * 86400, now.Nanosecond())};
}

struct NewCertificate {
  X509Ptr cert;
  std::string cert_pem;
  std::string key_pem;
  Validity validity;
};

// A certificate made from t with a new key of key_type, valid for the days
// (see ValidityFor) and signed by issuer_key of issuer_cert or, with no
// issuer, by its own key. An organization or country that t leaves empty is
// the store's own. what names the certificate in the errors.
core::Result<NewCertificate> MakeCertificate(CertificateTemplate t, std::string_view key_type, int days,
                                             X509* issuer_cert, EVP_PKEY* issuer_key, std::string_view what) {
  auto key = GenerateKey(KeyKindFor(key_type));
  if (!key) {
    return core::Fail(core::Errorf("failed generating key: %w", key.error()));
  }
  auto serial = RandomSerial();
  if (!serial) {
    return core::Fail(core::Errorf("failed generating serial: %w", serial.error()));
  }
  const Validity validity = ValidityFor(days);
  if (t.organization.empty()) {
    t.organization = "Quenzo Network Appliance";
  }
  if (t.country.empty()) {
    t.country = "GR";
  }
  t.not_before_unix = validity.from.UnixSeconds();
  t.not_after_unix = validity.to.UnixSeconds();
  auto cert = BuildCertificate(t, *serial, key->get(), issuer_cert, issuer_key);
  if (!cert) {
    return core::Fail(core::Errorf("failed creating %s: %w", what, cert.error()));
  }
  auto cert_pem = CertificatePEM(cert->get());
  if (!cert_pem) {
    return core::Fail(core::Errorf("failed creating %s: %w", what, cert_pem.error()));
  }
  auto key_pem = PrivateKeyPEM(key->get());
  if (!key_pem) {
    return core::Fail(core::Errorf("failed generating key: %w", key_pem.error()));
  }
  return NewCertificate{std::move(*cert), std::move(*cert_pem), std::move(*key_pem), validity};
}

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

void CertManager::SetFaultHook(FaultHook hook) {
  std::unique_lock lock(mu_);
  fault_hook_ = std::move(hook);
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
    return core::Fail(
        core::Errorf(core::ErrorKind::kNotFound, "certificate file missing: %w", MissingFileError(cert_path)));
  }
  auto key_pem = host::ReadFile(key_path);
  if (!key_pem) {
    return core::Fail(key_pem.error());
  }
  if (!key_pem->has_value()) {
    return core::Fail(
        core::Errorf(core::ErrorKind::kNotFound, "private key file missing: %w", MissingFileError(key_path)));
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
  auto cert = ReadExisting(CertPath(rec->name));
  if (!cert) {
    return core::Fail(core::Errorf("failed to read cert file: %w", cert.error()));
  }
  auto key = ReadExisting(KeyPath(rec->name));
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
  auto name = CheckName(raw);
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

core::Result<CertificateInfo> CertManager::CreateCA(const CreateCARequest& req) {
  auto name = CheckNewName(req.name);
  if (!name) {
    return core::Fail(name.error());
  }
  if (auto r = CheckStoredTexts(req.comment, req.key_type); !r) {
    return core::Fail(r.error());
  }
  if (auto r = core::CheckTextLength("common name", req.common_name); !r) {
    return core::Fail(r.error());
  }
  std::string common_name(core::TrimSpace(req.common_name));
  if (common_name.empty()) {
    common_name = *name;
  }
  const std::string key_type = req.key_type.empty() ? "RSA-2048" : req.key_type;

  CertificateTemplate t;
  t.common_name = common_name;
  t.organization = req.organization;
  t.country = req.country;
  t.is_ca = true;
  // The key is made without any lock held: a 4096-bit RSA key takes seconds.
  auto made =
      MakeCertificate(std::move(t), key_type, req.days < 1 ? 3650 : req.days, nullptr, nullptr, "CA certificate");
  if (!made) {
    return core::Fail(made.error());
  }

  CertificateInfo info;
  info.id = core::UnixNanoID("cert");
  info.name = *name;
  info.common_name = common_name;
  info.is_ca = true;
  info.issuer = "Self-Signed CA";
  info.key_type = key_type;
  info.valid_from = made->validity.from;
  info.valid_to = made->validity.to;
  info.fingerprint = Fingerprint(made->cert.get());
  info.type = "ca";
  info.comment = req.comment;
  auto rec = Commit(std::move(info), made->cert_pem, made->key_pem);
  if (!rec) {
    return rec;
  }
  logging::Log("certs,info", "Created new Certificate Authority: %s (CN: %s)", rec->name, rec->common_name);
  return rec;
}

core::Result<CertificateInfo> CertManager::CreateCertificate(const CreateCertRequest& req) {
  auto checked = CheckName(req.name);
  if (!checked) {
    return core::Fail(checked.error());
  }
  const std::string common_name(core::TrimSpace(req.common_name));
  if (common_name.empty()) {
    return core::Fail(core::Invalid("common name is required"));
  }
  if (auto r = CheckStoredTexts(req.comment, req.key_type); !r) {
    return core::Fail(r.error());
  }
  if (auto r = core::CheckTextLength("common name", common_name); !r) {
    return core::Fail(r.error());
  }
  for (const std::string& san : req.sans) {
    if (auto r = core::CheckTextLength("alternative name", core::TrimSpace(san)); !r) {
      return core::Fail(r.error());
    }
  }
  auto name = CheckNewName(*checked);
  if (!name) {
    return core::Fail(name.error());
  }
  const std::string key_type = req.key_type.empty() ? "RSA-2048" : req.key_type;

  // Alternative names: the common name first, then the requested ones, each
  // once, as an IP address when it reads as one, else as a DNS name.
  CertificateTemplate t;
  std::vector<std::string> names;
  auto add_name = [&](std::string_view n) {
    for (const auto& seen : names) {
      if (seen == n) {
        return;
      }
    }
    names.emplace_back(n);
    if (core::ParseIP(n)) {
      t.ip_addresses.emplace_back(n);
    } else {
      t.dns_names.emplace_back(n);
    }
  };
  add_name(common_name);
  for (const auto& san : req.sans) {
    std::string_view s = core::TrimSpace(san);
    if (!s.empty()) {
      add_name(s);
    }
  }

  // The signing CA, read before the key is made so that a wrong CA name
  // fails at once.
  X509Ptr ca_cert;
  PKeyPtr ca_key;
  std::string ca_file_text;
  std::string issuer = "Self-Signed";
  if (!req.ca_name.empty()) {
    auto ca = Lookup(req.ca_name);
    if (!ca || !ca->is_ca) {
      return core::Fail(core::NotFound("signing CA %q not found or is not a CA", req.ca_name));
    }
    auto fail = [](core::Error e) { return core::Fail(core::Errorf("failed loading CA cert/key: %w", e)); };
    if (!IsCertificateName(ca->name)) {
      return fail(core::Invalid("certificate %q has a name that is not a file name", ca->name));
    }
    auto cert_text = ReadExisting(CertPath(ca->name));
    if (!cert_text) {
      return fail(cert_text.error());
    }
    auto key_text = ReadExisting(KeyPath(ca->name));
    if (!key_text) {
      return fail(key_text.error());
    }
    auto cert_block = FirstPEMBlock(*cert_text);
    if (!cert_block) {
      return fail(core::Invalid("failed decoding certificate PEM"));
    }
    auto parsed = ParseCertificateDER(cert_block->der);
    if (!parsed) {
      return fail(parsed.error());
    }
    auto key_block = FirstPEMBlock(*key_text);
    if (!key_block) {
      return fail(core::Invalid("failed decoding private key PEM"));
    }
    auto parsed_key =
        ParsePrivateKeyDER(key_block->der, {KeyEncoding::kPKCS1, KeyEncoding::kSEC1, KeyEncoding::kPKCS8});
    if (!parsed_key) {
      return fail(core::Invalid("unrecognized private key format"));
    }
    ca_cert = std::move(*parsed);
    ca_key = std::move(*parsed_key);
    ca_file_text = std::move(*cert_text);
    issuer = ca->name;
  }

  t.common_name = common_name;
  t.organization = req.organization;
  t.country = req.country;
  t.is_ca = false;
  t.server_auth = req.is_server;
  auto made = MakeCertificate(std::move(t), key_type, req.days < 1 ? 365 : req.days, ca_cert.get(), ca_key.get(),
                              "certificate");
  if (!made) {
    return core::Fail(made.error());
  }
  // A CA-signed certificate carries its CA after it, so that clients get
  // the whole chain.
  std::string cert_file = made->cert_pem + ca_file_text;

  CertificateInfo info;
  info.id = core::UnixNanoID("cert");
  info.name = *name;
  info.common_name = common_name;
  info.sans = std::move(names);
  info.is_ca = false;
  info.issuer = issuer;
  info.key_type = key_type;
  info.valid_from = made->validity.from;
  info.valid_to = made->validity.to;
  info.fingerprint = Fingerprint(made->cert.get());
  info.type = req.is_server ? "server" : "client";
  info.comment = req.comment;
  auto rec = Commit(std::move(info), cert_file, made->key_pem);
  if (!rec) {
    return rec;
  }
  logging::Log("certs,info", "Created new certificate %s (Issuer: %s, CN: %s)", rec->name, rec->issuer,
               rec->common_name);
  return rec;
}

core::Result<CertificateInfo> CertManager::ImportCertificate(const ImportCertRequest& req) {
  auto name = CheckName(req.name);
  if (!name) {
    return core::Fail(name.error());
  }
  if (auto r = core::CheckTextLength("comment", req.comment); !r) {
    return core::Fail(r.error());
  }
  auto block = FirstPEMBlock(req.cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return core::Fail(core::Invalid("invalid or empty PEM certificate"));
  }
  auto cert = ParseCertificateDER(block->der);
  if (!cert) {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "failed to parse certificate: %w", cert.error()));
  }
  if (auto pair = LoadKeyPair(req.cert_pem, req.key_pem); !pair) {
    return core::Fail(
        core::Errorf(core::ErrorKind::kInvalid, "private key does not match certificate: %w", pair.error()));
  }

  CertificateInfo info;
  info.id = core::UnixNanoID("cert");
  info.name = *name;
  info.common_name = SubjectCommonName(cert->get());
  if (auto sans = AlternativeNames(cert->get()); !sans.empty()) {
    info.sans = std::move(sans);
  }
  info.is_ca = IsCACertificate(cert->get());
  info.issuer = IssuerCommonName(cert->get());
  info.key_type = PublicKeyTypeText(cert->get());
  info.valid_from = NotBefore(cert->get());
  info.valid_to = NotAfter(cert->get());
  info.fingerprint = Fingerprint(cert->get());
  info.type = info.is_ca ? "ca" : "server";
  info.comment = req.comment;

  std::string cert_text(core::TrimSpace(req.cert_pem));
  cert_text += '\n';
  std::string key_text(core::TrimSpace(req.key_pem));
  key_text += '\n';
  auto rec = Commit(std::move(info), cert_text, key_text);
  if (!rec) {
    return rec;
  }
  logging::Log("certs,info", "Imported certificate: %s (CN: %s)", rec->name, rec->common_name);
  return rec;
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

template class quenzo::host::RecordStore<std::vector<quenzo::certs::CertificateInfo>>;
