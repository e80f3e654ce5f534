#pragma once
// The account routes of the control server: register, log in and out, the
// caller's own record and API keys, and the user list for administrators.
// Every GET and POST is offered here first; absent means "not an account
// route" and the control server routes the request itself.
//
// Replies carry `ok` and, on failure, an `error` code with an English
// `message` where one is documented. A body that is not a JSON object, or a
// `key_id` that is not a whole number, raises BadRequest (the server answers
// it 400 naming the problem). Failed logins are throttled per account and
// per peer (LoginThrottle): a refused login answers 429 {ok false, error
// "TOO_MANY_ATTEMPTS", message, retry_after} at once, without a password
// hash. Passwords and tokens are never logged.

#include <memory>
#include <mutex>
#include <optional>

#include "control/auth/accounts.hpp"
#include "control/auth/login_throttle.hpp"
#include "control/control_reply.hpp"

namespace pelmora::control::auth {

class AccountRoutes {
 public:
  explicit AccountRoutes(std::shared_ptr<AccountStore> store) : store_(std::move(store)) {}

  // The answer of an account route; absent for any other request. The
  // store's tables are created on the first call.
  std::optional<HttpResponse> handle(const HttpRequest& request);

  AccountStore& store() { return *store_; }

  // True for a request that costs a password hash or a database call (every
  // account route but a login the throttle refuses): the server runs those
  // off the thread that answers.
  bool is_slow(const HttpRequest& request) const;

 private:
  // The throttle's refusal of a login request: 429 with the seconds to wait.
  std::optional<HttpResponse> throttled(const HttpRequest& request) const;

  std::shared_ptr<AccountStore> store_;
  LoginThrottle throttle_;
  std::once_flag init_;
};

}  // namespace pelmora::control::auth
