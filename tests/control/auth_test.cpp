// Bearer tokens, the account store and the request checks, in process.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "control/auth/account_routes.hpp"
#include "control/auth/accounts.hpp"
#include "control/auth/token_manager.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::auth {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The claims part of a token with one character changed.
std::string with_claims_changed(const std::string& token) {
  // A working copy is edited, so the caller's token stays valid and can be used again beside the
  // altered one.
  std::string t = token;
  const auto dot = t.find('.');
  // dot + 3 is the third character of the claims part. Picking B when an A is already there makes
  // sure the text really changes, and both letters belong to the base64url alphabet, so the length
  // and the character set stay valid.
  t[dot + 3] = t[dot + 3] == 'A' ? 'B' : 'A';
  return t;
}

TEST(TokenManager, SignedClaimsExpiryAndTheBearerHeader) {
  // The guard gives the test a clock that it moves by hand with advance(), which is what makes
  // exact expiry times possible below.
  testing::ClockGuard clock;
  JWTManager m("s3cret", 60);
  // The caller's exp of 1 would put expiry in 1970 and its iss is foreign. Both have to lose to
  // the computed values, while role has to come through untouched.
  const std::string token = m.create_token(Json{{"role", "admin"}, {"exp", 1}, {"iss", "x"}});
  // Header bytes as the peers write them.
  const auto header = base64url_decode(token.substr(0, token.find('.')));
  ASSERT_TRUE(header);
  // This compares decoded text, not parsed JSON, so the spaces after the colons and the comma
  // count as well.
  EXPECT_EQ(*header, R"({"alg": "HS256", "typ": "JWT"})");
  auto claims = m.verify_token(token);
  ASSERT_TRUE(claims);
  // Read from the same clock that create_token used, with no advance in between, so exp can be
  // checked as exactly now + 60. Comparing dumps in the next check also covers the order of the
  // keys.
  const long long now = base::now_epoch_s();
  // Caller keys named like the computed ones are overwritten in place.
  EXPECT_EQ(claims->dump(), Json({{"role", "admin"}, {"exp", now + 60}, {"iss", "pelmora"}, {"iat", now}}).dump());

  struct Case {
    const char* name;
    std::string token;
    // Seconds to move the clock before this case is checked. The moves add up over the table: the
    // first case runs 60 seconds after issue, where exp equals now and is still accepted, and the
    // second at 61, where it is not.
    double advance_s;
    bool valid;
  } cases[] = {
      {"at exp", token, 60, true},
      {"one second after exp", token, 1, false},
      {"claims changed", with_claims_changed(token), 0, false},
      {"two parts", token.substr(0, token.rfind('.')), 0, false},
      {"four parts", token + ".x", 0, false},
      {"another secret", JWTManager("other").create_token(Json::object()), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.clock().advance(c.advance_s);
    EXPECT_EQ(m.verify_token(c.token).has_value(), c.valid);
  }
}

TEST(TokenManager, AccessTokensNeedASecretAndTheBearerSchemeIsChecked) {
  testing::EnvGuard env;
  env.unset("PMR_JWT_SECRET");
  // With no secret in the environment the default constructor throws instead of making a manager
  // that signs with nothing configured.
  EXPECT_THROW(JWTManager(), TokenConfigError);
  env.set("PMR_JWT_SECRET", "from-the-environment");
  // The role is a separate argument and ends up as a claim beside the extra ones. As above, the
  // caller's exp is replaced, here by iat plus the default lifetime, so 5 never shows.
  const std::string token = create_access_token("trader", Json{{"exp", 5}, {"desk", "gold"}});
  auto claims = verify_token(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["role"], "trader");
  EXPECT_EQ((*claims)["desk"], "gold");
  EXPECT_EQ((*claims)["exp"].get<long long>(), (*claims)["iat"].get<long long>() + kDefaultTokenLifetimeS);

  // The last case hands this manager a token made by create_access_token, so both have to work
  // from the same secret. That is why the variable is set before either is used.
  const JWTManager& m = get_jwt_manager();
  struct Case {
    // No value means the request had no such header at all, which is reported differently from a
    // header with the wrong form.
    std::optional<std::string> header;
    const char* detail;  // empty: accepted
  } cases[] = {
      {std::nullopt, "Missing Authorization header"},
      {"Basic dXNlcjpwYXNz", "Invalid Authorization format"},
      {"Bearer ", "Invalid Authorization format"},
      {"Bearer not.a.token", "Invalid or expired token"},
      {"bEaReR " + token, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    if (std::string(c.detail).empty()) {
      // The accepted case spells the scheme in mixed case, so the scheme name is matched without
      // regard to case. "Bearer " with nothing after it counts as a format error, not as a bad
      // token.
      EXPECT_TRUE(jwt_required(c.header, m));
      continue;
    }
    // With optional set, a refusal comes back as an empty result instead of an exception. This
    // holds for a malformed header or a bad token too, not just for a missing header.
    EXPECT_FALSE(jwt_required(c.header, m, /*optional=*/true));
    try {
      (void)jwt_required(c.header, m);
      // Reached only when the call returns normally. An exception of another type passes the catch
      // below and fails the test by itself.
      ADD_FAILURE() << "not refused";
    } catch (const BearerRefused& e) {
      EXPECT_EQ(e.detail(), c.detail);
      EXPECT_EQ(std::string(e.what()), std::string("Unauthorized: ") + c.detail);
    }
  }
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and
// database, and user ids or keys from one test are not seen in another.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    store = make_sqlite_account_store(tmp / "data/auth/accounts.db");
    // Creates the schema, so it has to run before the first call that touches a user, session or
    // key.
    store->init_db();
  }
  long long user(const std::string& email, const std::string& role) {
    Json r = store->create_user(email, "password-1", role);
    // at() throws when the reply has no user, as in a refused creation, so a failed setup stops
    // the test here instead of passing on a bogus id.
    return r.at("user").at("id").get<long long>();
  }
  testing::TempDir tmp;
  // Declared after tmp, so it is destroyed first and the database is closed before the directory
  // object goes away.
  std::unique_ptr<AccountStore> store;
};

TEST_F(Accounts, EmailsLoginsAndDeactivation) {
  // The email is trimmed and lowercased before it is stored. The display name is only trimmed and
  // keeps its capital.
  Json created = store->create_user("  Ann.Lee@Example.COM ", "password-1", "trader", " Ann ");
  ASSERT_TRUE(created["ok"]);
  EXPECT_EQ(created["user"]["email"], "ann.lee@example.com");
  EXPECT_EQ(created["user"]["display_name"], "Ann");
  EXPECT_FALSE(created["user"].contains("password_hash"));
  // The duplicate is found on the normalised address, so different capitals do not make a second
  // account. This outcome is an ordinary reply, whereas an unknown role, next, is a programming
  // error and throws.
  EXPECT_EQ(store->create_user("ANN.LEE@example.com", "x", "viewer"),
            (Json{{"ok", false}, {"error", "EMAIL_EXISTS"}, {"message", "A user with this email already exists."}}));
  EXPECT_THROW(store->create_user("b@x", "password-1", "root"), std::invalid_argument);

  const long long id = created["user"]["id"].get<long long>();
  struct Case {
    const char* email;
    const char* password;
    bool ok;
  } logins[] = {{"ann.lee@example.com", "password-1", true},
                {"ANN.LEE@EXAMPLE.COM", "password-1", true},
                {"ann.lee@example.com", "password-2", false},
                {"nobody@example.com", "password-1", false}};
  for (const auto& c : logins) {
    SCOPED_TRACE(std::string(c.email) + " " + c.password);
    Json r = store->authenticate(c.email, c.password);
    EXPECT_EQ(r["ok"], c.ok);
    // A wrong password and an unknown email give the very same reply, so the caller cannot tell
    // from it whether the account exists.
    if (!c.ok) EXPECT_EQ(r, (Json{{"ok", false}, {"error", "INVALID_CREDENTIALS"}}));
  }
  // Set by the successful logins in the loop; the later failed ones do not clear it.
  EXPECT_FALSE(store->get_user(id)->at("last_login_at").is_null());

  const Json session = store->create_session(id);
  const Json key = store->create_api_key(id, "k", "trade:view", 30);
  // Shows that the session works before deactivation, so its refusal afterwards comes from the
  // account being switched off.
  ASSERT_TRUE(store->validate_session(session["token"].get<std::string>()));
  // Deactivation has to cut off every way in at once: the password, the session already open and
  // the API key already issued. The login then fails with the same error as a wrong password.
  EXPECT_TRUE(store->deactivate_user(id));
  EXPECT_EQ(store->authenticate("ann.lee@example.com", "password-1")["error"], "INVALID_CREDENTIALS");
  EXPECT_FALSE(store->validate_session(session["token"].get<std::string>()));
  EXPECT_FALSE(store->validate_api_key(key["api_key"].get<std::string>()));
}

TEST_F(Accounts, KeysScopesExpiryAndRevocation) {
  testing::ClockGuard clock;
  const long long viewer = user("v@x.com", "viewer");
  const long long trader = user("t@x.com", "trader");
  const long long admin = user("a@x.com", "admin");
  struct Case {
    long long owner;
    // Several scopes are separated by spaces. The owner's role limits what may be granted: a
    // viewer cannot hand out trade:execute, nor a trader the wildcard, while an admin can grant
    // it.
    const char* scopes;
    bool ok;
  } cases[] = {{viewer, "trade:execute", false},
               {trader, "*", false},
               {viewer, "trade:view logs:view", true},
               {trader, "trade:execute", true},
               {admin, "role:admin *", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scopes);
    const std::size_t before = store->list_api_keys(c.owner).size();
    Json r = store->create_api_key(c.owner, "", c.scopes);
    EXPECT_EQ(r["ok"], c.ok);
    if (!c.ok) EXPECT_EQ(r, (Json{{"ok", false}, {"error", "FORBIDDEN"}}));
    // A refused request must not leave a key behind, so the count grows by one on success and by
    // nothing otherwise.
    EXPECT_EQ(store->list_api_keys(c.owner).size(), before + (c.ok ? 1 : 0));
  }

  // A lifetime of 0 days means no expiry and is stored as a null expires_at, not as a key that has
  // already run out.
  const Json forever = store->create_api_key(trader, "forever", "trade:view", 0);
  const Json month = store->create_api_key(trader, "month", "trade:view", 30);
  EXPECT_TRUE(forever["expires_at"].is_null());
  // The 47 characters are a four-character prefix and 43 random ones; the check with substr(4)
  // below drops that prefix.
  EXPECT_EQ(forever["api_key"].get<std::string>().size(), 47u);
  // What is kept for display is the first 12 characters and three dots, enough to recognise a key
  // but not to use it.
  EXPECT_EQ(forever["prefix"], forever["api_key"].get<std::string>().substr(0, 12) + "...");
  // 31 days is one day past the 30-day key's end. The session further down is created after this
  // jump, so its own lifetime counts from the moved clock.
  clock.clock().advance(31 * 86400.0);
  EXPECT_TRUE(store->validate_api_key(forever["api_key"].get<std::string>()));
  EXPECT_FALSE(store->validate_api_key(month["api_key"].get<std::string>()));
  // The same random part without the prefix never validates.
  EXPECT_FALSE(store->validate_api_key(forever["api_key"].get<std::string>().substr(4)));

  // Another user's key id is left active; the owner's own is revoked.
  const long long key_id = store->list_api_keys(trader).front()["id"].get<long long>();
  // The call returns true here although nothing was revoked, so the is_active flag in the list is
  // what shows the outcome.
  EXPECT_TRUE(store->revoke_api_key(key_id, viewer));
  EXPECT_EQ(store->list_api_keys(trader).front()["is_active"], 1);
  store->revoke_api_key(key_id, trader);
  // A revoked key stays in the list with its flag at 0. The key named forever still validates
  // further down, so the entry revoked here is a different one.
  EXPECT_EQ(store->list_api_keys(trader).front()["is_active"], 0);

  const Json session = store->create_session(trader);
  const std::string token = session["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  // The last argument is the API key; empty means that none was sent, so the user can only come
  // from the session.
  auto who = extract_user(*store, "Bearer " + token, "");
  ASSERT_TRUE(who);
  EXPECT_EQ((*who)["role"], "trader");
  EXPECT_FALSE(who->contains("auth_method"));
  store->destroy_session(token);
  // Destroying an unknown token is a quiet no-op, so logging out twice is not an error.
  store->destroy_session("names-no-session");
  EXPECT_FALSE(extract_user(*store, "Bearer " + token, ""));
  // A key's user carries the key's scopes as its permissions.
  auto by_key = extract_user(*store, "Bearer " + token, forever["api_key"].get<std::string>());
  // The bearer token was destroyed above, so this user comes from the key alone: a dead session
  // does not block a valid key sent with it.
  ASSERT_TRUE(by_key);
  EXPECT_EQ((*by_key)["auth_method"], "api_key");
  // The trader role could grant trade:execute, as the table above shows, yet a request made with
  // this key gets only the scope the key was created with.
  EXPECT_EQ((*by_key)["permissions"], Json::array({"trade:view"}));
  // The wildcard satisfies any permission asked for, here role:admin, which a plain trade:view
  // does not.
  EXPECT_TRUE(has_permission(Json{{"permissions", {"*"}}}, "role:admin"));
  EXPECT_FALSE(has_permission(Json{{"permissions", {"trade:view"}}}, "role:admin"));
}

TEST_F(Accounts, PasswordsAreSaltedPbkdf2) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string h = hash_password("password-1", salt);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_TRUE(verify_password("password-1", salt, h));
  // The right password with another salt does not match, so the salt has to be stored beside the
  // hash or no login can be checked.
  EXPECT_FALSE(verify_password("password-1", "ffeeddccbbaa99887766554433221100", h));
  EXPECT_FALSE(verify_password("password-2", salt, h));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::auth

namespace pelmora::control::auth {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The mask keeps the permission bits along with the set-id and sticky bits, so a stray special bit
// also fails the comparison. A missing file gives no permissions at all and so cannot pass for
// owner read and write.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(AccountStoreFiles, AreTheOwnersOnly) {
  testing::TempDir tmp;
  const fs::path db = tmp / "data/auth/accounts.db";
  {
    auto store = make_sqlite_account_store(db);
    store->init_db();
    ASSERT_TRUE(base::json_bool(store->create_user("a@b.c", "12345678"), "ok"));
    // The WAL files exist while a connection is open.
    auto again = make_sqlite_account_store(db);
    // The first user of a new database has id 1. It is read through a second connection, which did
    // not call init_db itself.
    EXPECT_TRUE(again->get_user(1));
  }
  EXPECT_EQ(mode_of(db.parent_path()), fs::perms::owner_all);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path p = db.string() + suffix;
    // SQLite normally deletes the -wal and -shm files when the last connection closes, which
    // happened at the end of the block above, so a missing one is skipped. The empty suffix stands
    // for the database itself.
    if (!fs::exists(p)) continue;
    SCOPED_TRACE(p.string());
    EXPECT_EQ(mode_of(p), fs::perms::owner_read | fs::perms::owner_write);
  }

  // A store an earlier build left readable by others is tightened at start.
  fs::permissions(db.parent_path(), fs::perms(0755));
  fs::permissions(db, fs::perms(0644));
  testing::write_file(db.string() + "-journal", "");
  fs::permissions(db.string() + "-journal", fs::perms(0664));
  // Opening the store is enough to tighten the modes; init_db is not called here.
  auto store = make_sqlite_account_store(db);
  EXPECT_EQ(mode_of(db.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(db), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(db.string() + "-journal"), fs::perms::owner_read | fs::perms::owner_write);
  // Removed only after its mode was checked, and before the query, so SQLite does not find a
  // made-up journal beside the database. The user read next shows that the data survived.
  fs::remove(db.string() + "-journal");
  EXPECT_TRUE(store->get_user(1));
}

TEST(LoginThrottle, BacksOffPerAccountAndPerPeerAndCapsChecksInFlight) {
  testing::ClockGuard clock;
  LoginThrottle t;
  // One failed login: admit() takes a place in flight and returns no value when the attempt may go
  // on, and finish() gives the place back with the outcome. The ASSERT leaves only this lambda,
  // not the whole test.
  auto fail = [&](const char* peer, const char* account) {
    ASSERT_FALSE(t.admit(peer, account));
    t.finish(peer, account, false);
  };
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) fail("10.0.0.1", "a@b.c");
  EXPECT_FALSE(t.refusal("10.0.0.1", "a@b.c"));
  fail("10.0.0.1", "a@b.c");  // one past the free ones: one second
  struct Case {
    const char* peer;
    const char* account;
    bool refused;
  } cases[] = {
      {"10.0.0.1", "a@b.c", true},   // both keys closed
      {"10.0.0.2", "a@b.c", true},   // the account, from another peer
      {"10.0.0.1", "x@b.c", true},   // the peer, for another account
      {"10.0.0.2", "x@b.c", false},  // neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.account);
    // refusal() only asks and takes no place, so no finish() follows it.
    EXPECT_EQ(t.refusal(c.peer, c.account).has_value(), c.refused);
  }
  // A refused admit() returns the seconds still to wait, the full one here since the clock has not
  // moved. It takes no place, so it must not be paired with finish().
  EXPECT_NEAR(*t.admit("10.0.0.1", "a@b.c"), 1.0, 1e-6);
  // Just past the one-second wait, so the next attempt is let in. The failure count outlives the
  // wait, which is why another failure gives two seconds and not one again.
  clock.clock().advance(1.01);
  fail("10.0.0.1", "a@b.c");  // the next failure doubles the wait
  EXPECT_NEAR(*t.refusal("10.0.0.1", "a@b.c"), 2.0, 1e-6);
  clock.clock().advance(2.01);
  // A success clears both keys.
  ASSERT_FALSE(t.admit("10.0.0.1", "a@b.c"));
  t.finish("10.0.0.1", "a@b.c", true);
  EXPECT_FALSE(t.refusal("10.0.0.1", "a@b.c"));

  // No more than kMaxInFlight checks of one key at once.
  for (int i = 0; i < LoginThrottle::kMaxInFlight; ++i) EXPECT_FALSE(t.admit("10.0.0.3", "k@b.c"));
  // The places were taken under both the peer and the account, and none was given back. The new
  // account has room, but the peer is full, so the attempt is refused.
  EXPECT_TRUE(t.admit("10.0.0.3", "other@b.c"));
  // Ending one check frees one place for the peer. A single failure is still among the free ones,
  // so no wait begins and the next attempt gets in.
  t.finish("10.0.0.3", "k@b.c", false);
  EXPECT_FALSE(t.admit("10.0.0.3", "other@b.c"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::auth
