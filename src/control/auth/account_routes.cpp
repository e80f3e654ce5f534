/*
 * Serves a fixed set of /auth paths by turning each request into calls on the account store and
 * the login throttle. A request must first match the path tables. Registration, login and logout
 * then run without a signed-in caller, while the routes after them need one resolved from a
 * session token or an API key. Login meets the throttle on both sides of the password check: admit
 * before it, finish with the outcome after it. The same throttle is also asked ahead of handling,
 * so that the server can tell a cheap refusal from slow work.
 */
#include "control/auth/account_routes.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace pelmora::control::auth {

namespace {

HttpResponse error_reply(int status, std::string_view error, std::string_view message = "") {
  Json body{{"ok", false}, {"error", std::string(error)}};
  if (!message.empty()) body["message"] = std::string(message);
  return json_reply(status, body);
}

HttpResponse unauthorized() { return error_reply(401, "UNAUTHORIZED", "Valid session or API key required."); }

// A whole number from a JSON value: integers, whole doubles and whole-number
// texts; absent or null is 0. Anything else fails the request.
long long whole_field(const Json& body, std::string_view key) {
  const Json* v = base::json_find(body, key);
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    // A double such as 7.0 passes as 7; 7.5 has no whole form and falls through to the throw.
    if (auto w = base::whole_part(v->get<double>())) return *w;
  }
  if (v->is_string()) {
    if (auto n = base::integer_from_text(v->get<std::string>())) return *n;
  }
  throw BadRequest("INVALID_FIELD", std::string(key) + " is not a whole number");
}

std::string text_or(const Json& body, std::string_view key, std::string_view fallback) {
  std::string t = trimmed_field(body, key);
  return t.empty() ? std::string(fallback) : t;
}

// Paths match exactly, and HEAD shares the GET table. The last block of handle takes whatever POST
// is left to be a key revocation, so a path added here needs its own branch there.
bool is_account_route(const HttpRequest& request) {
  const std::string& path = request.path;
  static const char* const kGets[] = {"/auth/me", "/auth/api-keys", "/auth/users"};
  static const char* const kPosts[] = {"/auth/register", "/auth/login", "/auth/logout", "/auth/api-keys",
                                       "/auth/api-keys/revoke"};
  if (request.method == "GET" || request.method == "HEAD")
    return std::find(std::begin(kGets), std::end(kGets), path) != std::end(kGets);
  if (request.method == "POST")
    return std::find(std::begin(kPosts), std::end(kPosts), path) != std::end(kPosts);
  return false;
}

bool is_login(const HttpRequest& request) { return request.method == "POST" && request.path == "/auth/login"; }

// Lower-cased like the store's own form of an email, so spellings that differ only in case count
// against one account in the throttle.
std::string login_account(const Json& body) { return base::to_lower(trimmed_field(body, "email")); }

HttpResponse too_many_attempts(double wait_seconds) {
  // Rounds up and never below 1, so 12.3 becomes 13 and 0.2 becomes 1; rounding down would invite
  // a retry that is still too early.
  const long long seconds = std::max(1LL, static_cast<long long>(std::ceil(wait_seconds)));
  HttpResponse r = json_reply(429, Json{{"ok", false},
                                        {"error", "TOO_MANY_ATTEMPTS"},
                                        {"message", "Too many failed logins; try again in " +
                                                        std::to_string(seconds) + " s."},
                                        {"retry_after", seconds}});
  r.headers.emplace_back("Retry-After", std::to_string(seconds));
  return r;
}

}  // namespace

std::optional<HttpResponse> AccountRoutes::throttled(const HttpRequest& request) const {
  if (!is_login(request)) return std::nullopt;
  Json body;
  try {
    body = read_body_object(request);
  } catch (const BadRequest&) {
    return std::nullopt;  // the route itself answers the bad body
  }
  if (auto wait = throttle_.refusal(request.peer_address, login_account(body))) return too_many_attempts(*wait);
  return std::nullopt;
}

// A forecast only: handle asks the throttle again through admit, so a login judged slow here can
// still be refused there.
bool AccountRoutes::is_slow(const HttpRequest& request) const {
  return is_account_route(request) && !throttled(request);
}

std::optional<HttpResponse> AccountRoutes::handle(const HttpRequest& request) {
  const std::string& path = request.path;
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  if (!is_account_route(request)) return std::nullopt;
  // If init_db throws, the flag stays unset and the next account request tries again; requests
  // arriving together wait for the one that runs it.
  std::call_once(init_, [this] { store_->init_db(); });

  const std::string authorization = request.header("Authorization");
  // A lambda, so the routes open to everyone return before any credential lookup is made.
  auto signed_in = [&]() { return extract_user(*store_, authorization, base::trim(request.header("X-Api-Key"))); };

  if (post && path == "/auth/register") {
    const Json body = read_body_object(request);
    const std::string email = trimmed_field(body, "email");
    const std::string password = trimmed_field(body, "password");
    if (email.empty() || password.empty()) return error_reply(400, "MISSING_FIELDS");
    // Counts characters, not bytes. Login reads the password through the same trimmed_field, so
    // both routes hash the same text; changing one alone would make stored passwords fail.
    if (base::utf8_length(password) < 8)
      return error_reply(400, "WEAK_PASSWORD", "Password must be at least 8 characters.");
    Json created = store_->create_user(email, password, "trader", trimmed_field(body, "display_name"));
    if (!base::json_bool(created, "ok")) return json_reply(409, created);
    const Json session = store_->create_session(created["user"]["id"].get<long long>());
    return json_reply(201, Json{{"ok", true}, {"user", created["user"]}, {"session", session}});
  }
  if (post && path == "/auth/login") {
    const Json body = read_body_object(request);
    const std::string email = trimmed_field(body, "email");
    const std::string password = trimmed_field(body, "password");
    if (email.empty() || password.empty()) return error_reply(400, "MISSING_FIELDS");
    const std::string account = login_account(body);
    // Stands before the costly hash. Each admitted attempt is closed by one finish call: false if
    // authenticate throws, otherwise its result.
    if (auto wait = throttle_.admit(request.peer_address, account)) return too_many_attempts(*wait);
    Json result;
    try {
      result = store_->authenticate(email, password);
    } catch (...) {
      throttle_.finish(request.peer_address, account, false);
      throw;
    }
    const bool ok = base::json_bool(result, "ok");
    throttle_.finish(request.peer_address, account, ok);
    if (!ok) return error_reply(401, "INVALID_CREDENTIALS");
    const Json session = store_->create_session(result["user"]["id"].get<long long>());
    return json_reply(200, Json{{"ok", true}, {"user", result["user"]}, {"session", session}});
  }
  if (post && path == "/auth/logout") {
    // Skips the seven characters of "Bearer ". An unknown token deletes no row, and the answer is
    // still ok.
    if (authorization.starts_with("Bearer ")) store_->destroy_session(std::string_view(authorization).substr(7));
    return json_reply(200, Json{{"ok", true}});
  }

  const auto user = signed_in();
  if (!user) return unauthorized();
  const long long uid = user->at("id").get<long long>();
  if (get && path == "/auth/me") return json_reply(200, Json{{"ok", true}, {"user", *user}});
  if (get && path == "/auth/api-keys")
    return json_reply(200, Json{{"ok", true}, {"api_keys", store_->list_api_keys(uid)}});
  if (get && path == "/auth/users") {
    // No role lists "role:admin"; an administrator passes through the "*" entry. An API key is
    // judged by its own scopes, not by its owner's role.
    if (!has_permission(*user, "role:admin")) return error_reply(403, "FORBIDDEN", "Role 'admin' required.");
    return json_reply(200, Json{{"ok", true}, {"users", store_->list_users()}});
  }
  if (post && path == "/auth/api-keys") {
    const Json body = read_body_object(request);
    Json created =
        store_->create_api_key(uid, text_or(body, "name", "API Key"), text_or(body, "scopes", "trade:view"), 365);
    if (!base::json_bool(created, "ok")) return error_reply(403, "FORBIDDEN");
    return json_reply(201, created);
  }
  // POST /auth/api-keys/revoke
  const Json body = read_body_object(request);
  const long long key_id = whole_field(body, "key_id");
  // Absent, null and 0 all arrive here as 0, which therefore cannot name a key.
  if (key_id == 0) return error_reply(400, "MISSING_FIELDS");
  store_->revoke_api_key(key_id, uid);
  return json_reply(200, Json{{"ok", true}});
}

}  // namespace pelmora::control::auth
