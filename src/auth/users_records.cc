// The JSON fields of the users' records and requests, and the users file
// (host::RecordStore), compiled once.
#include "auth/users.h"
#include "core/json.h"
#include "host/record_store_impl.h"

namespace quenzo::auth {

// Binds the members of the account, session and request structs to their JSON keys, then compiles
// the record store for the account list. Each table is independent, so a new struct member stays
// out of the JSON until it gets an entry here. The User keys are also the format of the users
// file: renaming one changes how files already written are read.
QUENZO_JSON_DEFINE(User, F("username", &User::username), F("password_hash", &User::password_hash, kOmitEmpty),
                   F("role", &User::role), F("comment", &User::comment), F("disabled", &User::disabled),
                   F("created_at", &User::created_at), F("last_login_at", &User::last_login_at));

// Has no password_hash entry, and the struct has no such member, so converting an account to this
// type is what keeps the hash out of answers.
QUENZO_JSON_DEFINE(PublicUser, F("username", &PublicUser::username), F("role", &PublicUser::role),
                   F("comment", &PublicUser::comment), F("disabled", &PublicUser::disabled),
                   F("created_at", &PublicUser::created_at), F("last_login_at", &PublicUser::last_login_at));

QUENZO_JSON_DEFINE(Session, F("token", &Session::token), F("username", &Session::username), F("role", &Session::role),
                   F("expires_at", &Session::expires_at));

QUENZO_JSON_DEFINE(CreateUserRequest, F("username", &CreateUserRequest::username),
                   F("password", &CreateUserRequest::password), F("role", &CreateUserRequest::role),
                   F("comment", &CreateUserRequest::comment));

QUENZO_JSON_DEFINE(UpdateUserRequest, F("role", &UpdateUserRequest::role), F("comment", &UpdateUserRequest::comment),
                   F("disabled", &UpdateUserRequest::disabled));

QUENZO_JSON_DEFINE(ChangePasswordRequest, F("old_password", &ChangePasswordRequest::old_password, kOmitEmpty),
                   F("new_password", &ChangePasswordRequest::new_password));

QUENZO_JSON_DEFINE(AdminResetPasswordRequest, F("new_password", &AdminResetPasswordRequest::new_password));

QUENZO_JSON_DEFINE(LoginRequest, F("username", &LoginRequest::username), F("password", &LoginRequest::password));

// The user entry nests PublicUser, not User, so its keys come from that table.
QUENZO_JSON_DEFINE(LoginResponse, F("success", &LoginResponse::success), F("token", &LoginResponse::token),
                   F("user", &LoginResponse::user), F("message", &LoginResponse::message, kOmitEmpty));

}  // namespace quenzo::auth

// Pairs with the extern template declaration in users.h, which keeps including files from
// instantiating the store themselves; without this line their uses would not link. It stands
// outside quenzo::auth because an explicit instantiation must sit in a namespace that encloses the
// template's own.
template class quenzo::host::RecordStore<std::vector<quenzo::auth::User>>;
