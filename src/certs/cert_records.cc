// The JSON fields of the certificate store's records and requests, and its
// settings file (host::RecordStore), compiled once.
#include "certs/cert_manager.h"
#include "core/json.h"
#include "host/record_store_impl.h"

namespace quenzo::certs {

// The quoted keys are also the format of certs.json, so renaming one loses that field in records
// already on disk. Of these fields, comment is the only one marked kOmitEmpty.
QUENZO_JSON_DEFINE(CertificateInfo, F("id", &CertificateInfo::id), F("name", &CertificateInfo::name),
                   F("common_name", &CertificateInfo::common_name), F("sans", &CertificateInfo::sans),
                   F("is_ca", &CertificateInfo::is_ca), F("issuer", &CertificateInfo::issuer),
                   F("key_type", &CertificateInfo::key_type), F("valid_from", &CertificateInfo::valid_from),
                   F("valid_to", &CertificateInfo::valid_to), F("fingerprint", &CertificateInfo::fingerprint),
                   F("cert_path", &CertificateInfo::cert_path), F("key_path", &CertificateInfo::key_path),
                   F("type", &CertificateInfo::type), F("comment", &CertificateInfo::comment, kOmitEmpty));

// Here name and common_name carry no kOmitEmpty; a days of 0 or an empty key_type counts as not
// given, which keeps "use the default" apart from a chosen value.
QUENZO_JSON_DEFINE(CreateCARequest, F("name", &CreateCARequest::name), F("common_name", &CreateCARequest::common_name),
                   F("organization", &CreateCARequest::organization, kOmitEmpty),
                   F("country", &CreateCARequest::country, kOmitEmpty), F("days", &CreateCARequest::days, kOmitEmpty),
                   F("key_type", &CreateCARequest::key_type, kOmitEmpty),
                   F("comment", &CreateCARequest::comment, kOmitEmpty));

// is_server has no kOmitEmpty although false is its zero value, so the choice between a server and
// a client certificate stays explicit in the JSON.
QUENZO_JSON_DEFINE(
    CreateCertRequest, F("name", &CreateCertRequest::name), F("common_name", &CreateCertRequest::common_name),
    F("ca_name", &CreateCertRequest::ca_name, kOmitEmpty), F("sans", &CreateCertRequest::sans, kOmitEmpty),
    F("days", &CreateCertRequest::days, kOmitEmpty), F("key_type", &CreateCertRequest::key_type, kOmitEmpty),
    F("is_server", &CreateCertRequest::is_server), F("organization", &CreateCertRequest::organization, kOmitEmpty),
    F("country", &CreateCertRequest::country, kOmitEmpty), F("comment", &CreateCertRequest::comment, kOmitEmpty));

// PEM text spans several lines, hence kMultiline on these two fields but not on name and comment.
QUENZO_JSON_DEFINE(ImportCertRequest, F("name", &ImportCertRequest::name),
                   F("cert_pem", &ImportCertRequest::cert_pem, kMultiline),
                   F("key_pem", &ImportCertRequest::key_pem, kMultiline),
                   F("comment", &ImportCertRequest::comment, kOmitEmpty));

}  // namespace quenzo::certs

// This is the definition behind the extern template declaration at the end of cert_manager.h.
// Without it, users of the store's load and save code would compile but fail to link. It needs the
// member bodies from record_store_impl.h.
template class quenzo::host::RecordStore<std::vector<quenzo::certs::CertificateInfo>>;
