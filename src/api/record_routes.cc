/*
 * Supplies the parts of the record routes that need no template: the success bodies, the check of
 * the path value and the answer to a manager's error, which DeleteRecord and SetRecordState call
 * in turn.
 */
#include "api/record_routes.h"

namespace quenzo::api {

Value NamedSuccess(const RecordDone& done) {
  if (done.flag.empty()) {
    // The id is only a view, so the body gets its own copy.
    return SuccessBody({{done.key, std::string(done.id)}});
  }
  return SuccessBody({{done.key, std::string(done.id)}, {done.flag, done.value}});
}

Value BareSuccess(const RecordDone&) { return SuccessBody(); }

namespace record_detail {

bool PathID(const Request& r, Response& w, const RecordAnswers& a, std::string& id) {
  id = std::string(r.PathValue(a.key));
  if (id.empty() && !a.missing.empty()) {
    WriteErrorAs(w, a.shape, 400, a.missing);
    return false;
  }
  return true;
}

void Refuse(Response& w, const RecordAnswers& a, const core::Error& e) {
  WriteErrorAs(w, a.shape, a.status != nullptr ? a.status(e) : ErrorStatus(e), e.Message());
}

}  // namespace record_detail
}  // namespace quenzo::api
