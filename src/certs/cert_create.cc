// Making and importing certificates: a new CA, a certificate signed by a
// stored CA or by itself, and an imported certificate with its key.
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

namespace {

// A stored text of a new certificate's record within the stored-text bound.
core::Result<void> CheckStoredTexts(std::string_view comment, std::string_view key_type) {
  // The key type is checked as the caller sent it, before an empty one is replaced by the default;
  // the first text over its bound decides the error.
  if (auto r = core::CheckTextLength("comment", comment); !r) {
    return r;
  }
  return core::CheckTextLength("key type", key_type);
}

// The certificate itself gets only whole seconds of these times, while the store's record keeps
// them with their nanoseconds.
struct Validity {
  core::Time from;
  core::Time to;
};

// From one hour ago until now plus the days (calendar days in UTC).
Validity ValidityFor(int days) {
  // A single clock reading feeds both ends, so the span is exact: 365 days give 31,536,000 seconds
  // after now plus the 3,600 before it. Starting an hour early lets a peer whose clock runs
  // slightly slow accept a new certificate at once.
  core::Time now = core::Time::Now().UTC();
  const std::int64_t sec = now.UnixSeconds();
  // The days are widened before multiplying because 24,856 days of 86,400 seconds already exceed a
  // 32-bit int.
  return Validity{core::Time::FromUnix(sec - 3600, now.Nanosecond()),
                  core::Time::FromUnix(sec + static_cast<std::int64_t>(days) * 86400, now.Nanosecond())};
}

// The parsed certificate is kept beside its PEM text so that the caller can take the fingerprint;
// the key leaves MakeCertificate only as text.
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
  // The clock is read after the key is made, so slow key generation does not use up the validity
  // or the hour of tolerance.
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

// Checks the request, makes a self-signed certificate in memory and hands it to Commit, the first
// step that touches the disk. A failure before that leaves nothing to undo.
core::Result<CertificateInfo> CertManager::CreateCA(const CreateCARequest& req) {
  // This early check spares a needless key generation but does not reserve the name; Commit
  // decides. Names compare without regard to ASCII case, so "Web" is refused while "web" exists.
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
  // The fallback is the checked name, which is trimmed and not empty, so a CA always has a common
  // name.
  std::string common_name(core::TrimSpace(req.common_name));
  if (common_name.empty()) {
    common_name = *name;
  }
  // The default is filled in here so that the key maker and the stored record both see the same
  // text rather than an empty one.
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

  // The two file paths stay unset here; Commit fills them in once both files are written.
  CertificateInfo info;
  info.id = core::UnixNanoID("cert");
  info.name = *name;
  info.common_name = common_name;
  info.is_ca = true;
  // A fixed label, not a name to look up. Certificates signed by a stored CA carry that CA's
  // record name here, and imported ones the issuer's common name.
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

// Works from cheap to costly: the request's texts, the free name, the signing CA's files, then the
// new key, and last the commit. Each refusal before the commit leaves the store and its folder
// unchanged.
core::Result<CertificateInfo> CertManager::CreateCertificate(const CreateCertRequest& req) {
  auto checked = internal::CheckName(req.name);
  if (!checked) {
    return core::Fail(checked.error());
  }
  // Unlike for a CA, the certificate's name is no substitute here, because the common name also
  // becomes the first alternative name.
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
    if (auto r = core::CheckTextLength("sans entry", core::TrimSpace(san)); !r) {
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
  // Keeps all names in request order for the record, while the template gets them split by kind.
  // Common name "a.lan" with the entries " b.lan ", "a.lan" and "" gives a.lan, b.lan: the repeat
  // and the blank are dropped. The comparison is exact, so spellings that differ in case both
  // stay.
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
  // Current TLS clients match the host against the alternative names and ignore the common name,
  // so it has to be listed here too.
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
  // Both pointers stay null when no CA is named, and MakeCertificate then signs with the new key.
  // They own the CA until this method returns, which keeps the raw pointers passed to it valid.
  PKeyPtr ca_key;
  std::string ca_file_text;
  std::string issuer = "Self-Signed";
  if (!req.ca_name.empty()) {
    // Lookup returns a copy of the record and ignores ASCII case. No lock is held afterwards, so a
    // CA deleted meanwhile shows up below as a missing file.
    auto ca = Lookup(req.ca_name);
    if (!ca || !ca->is_ca) {
      return core::Fail(core::NotFound("signing CA %q not found or is not a CA", req.ca_name));
    }
    auto fail = [](core::Error e) { return core::Fail(core::Errorf("failed loading CA cert/key: %w", e)); };
    // Records are loaded from a file that may have been edited by hand, so the name is checked
    // before it becomes part of a path.
    if (!IsCertificateName(ca->name)) {
      return fail(core::Invalid("certificate %q has a name that is not a file name", ca->name));
    }
    auto cert_text = internal::ReadExisting(CertPath(ca->name));
    if (!cert_text) {
      return fail(cert_text.error());
    }
    auto key_text = internal::ReadExisting(KeyPath(ca->name));
    if (!key_text) {
      return fail(key_text.error());
    }
    // Only the first block is the CA's own certificate; an imported CA file may carry further
    // chain certificates after it.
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
    // The block's label is not consulted. An imported CA may hold its key in any of these three
    // encodings.
    auto parsed_key =
        ParsePrivateKeyDER(key_block->der, {KeyEncoding::kPKCS1, KeyEncoding::kSEC1, KeyEncoding::kPKCS8});
    if (!parsed_key) {
      return fail(core::Invalid("unrecognized private key format"));
    }
    ca_cert = std::move(*parsed);
    ca_key = std::move(*parsed_key);
    ca_file_text = std::move(*cert_text);
    // The record's own spelling is stored, not the one in the request.
    issuer = ca->name;
  }

  t.common_name = common_name;
  t.organization = req.organization;
  t.country = req.country;
  t.is_ca = false;
  t.server_auth = req.is_server;
  // Zero or negative days mean the default of 365; a CA gets 3650.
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
  // Covers the new certificate alone, although the stored file may also hold its CA.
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

// Takes from the request only the name, the comment and the two PEM texts; the record's other
// details are read from the certificate.
core::Result<CertificateInfo> CertManager::ImportCertificate(const ImportCertRequest& req) {
  // Only the form of the name is checked here. With no key to make, a taken name can wait for
  // Commit, which refuses it before writing a file.
  auto name = internal::CheckName(req.name);
  if (!name) {
    return core::Fail(name.error());
  }
  if (auto r = core::CheckTextLength("comment", req.comment); !r) {
    return core::Fail(r.error());
  }
  // The certificate described by the record must come first in the text; a text that starts with a
  // key or another block is refused.
  auto block = FirstPEMBlock(req.cert_pem);
  if (!block || block->type != "CERTIFICATE") {
    return core::Fail(core::Invalid("invalid or empty PEM certificate"));
  }
  auto cert = ParseCertificateDER(block->der);
  if (!cert) {
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "failed to parse certificate: %w", cert.error()));
  }
  // The loaded pair is dropped again: loading it only proves that the key belongs to the
  // certificate before either is stored.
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
  // An import is recorded as "ca" or "server", never as "client".
  info.type = info.is_ca ? "ca" : "server";
  info.comment = req.comment;

  // Beyond the trimmed ends the text is stored as received, so chain certificates after the first
  // stay in the file. The final newline keeps the last PEM line complete when a CA's file is
  // appended to a certificate it signs.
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

}  // namespace quenzo::certs
