/*
 * Answers the settings page and the updater buttons with JSON. A handler reads a few fields from
 * the body, hands them to the key store, the app configuration or the updater, and wraps what
 * comes back. For the updater's actions, the result's `status` is compared with a list that
 * belongs to the route: that comparison sets `success`, and the result's own fields are copied
 * beside it. Refused input is an ordinary answer with `success` false and an `error`, while a busy
 * key store is thrown on to the router. The configuration sync is only started here; it runs in a
 * thread of its own.
 */
#include "dashboard/server/settings_routes.hpp"

#include <filesystem>
#include <string>

#include "base/bounded_json.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/mt5_discovery.hpp"
#include "core/provider_keys.hpp"
#include "dashboard/status/system_messages.hpp"
#include "llm/llm_config.hpp"
#include "maintenance/updater.hpp"
#include "ops/onboarding.hpp"

namespace pelmora::dashboard {

namespace {

namespace fs = std::filesystem;
namespace upd = maintenance;

// The sync route looks up, clears and starts its thread under this one name, which is how a second
// request finds the first one's sync.
constexpr const char* kSyncSlot = "config-sync";

// A missing body, a body that is no object, an absent key and a value of another type all come
// back as empty text, so callers need only one test. The number 5 reads as empty, not as "5".
std::string settings_body_text(const HttpRequest& r, const char* key) {
  if (!r.json || !r.json->is_object()) return {};
  const Json* v = base::json_find(*r.json, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON `true` counts. The text "true" or the number 1 reads as false, so a loosely typed
// body cannot switch on `force`.
bool settings_body_flag(const HttpRequest& r, const char* key) {
  if (!r.json || !r.json->is_object()) return false;
  const Json* v = base::json_find(*r.json, key);
  return v && v->is_boolean() && v->get<bool>();
}

// `{success, <every field of the result>}`.
HttpResponse with_update_result(bool ok, const Json& result) {
  // `success` is set before the copy, so a `success` field in the result itself would take its
  // place.
  Json out = Json::object();
  out["success"] = ok;
  if (result.is_object())
    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
  return HttpResponse::json(out);
}

// A result without a usable `status` matches none of the names. The action routes therefore report
// it as failed, while the sync check, which negates this test, reports it as fine.
bool update_status_in(const Json& result, std::initializer_list<const char*> statuses) {
  const std::string status = result.is_object() ? base::json_text_or(result, "status") : std::string();
  for (const char* s : statuses)
    if (status == s) return true;
  return false;
}

}  // namespace

// Walks `models.providers` in openclaw.json anew on each call. A level that is missing or no
// object ends the walk with an empty map and `configured` false.
Json api_key_status() {
  Json providers = Json::object();
  bool any = false;
  try {
    const auto read = base::read_bounded_json(core::get_llm_config_dir() / "openclaw.json");
    // These pointers lead into `read`, which has to outlive the loop below.
    const Json* models = read.value && read.value->is_object() ? base::json_find(*read.value, "models") : nullptr;
    const Json* map = models && models->is_object() ? base::json_find(*models, "providers") : nullptr;
    if (map && map->is_object()) {
      for (auto it = map->begin(); it != map->end(); ++it) {
        // A skipped entry does not touch `any` either: with `omlx` as the only entry, `configured`
        // stays false.
        if (it.key() == "omlx" || !it.value().is_object()) continue;
        // The key itself stays in this function and only its masked form goes out. With one
        // provider holding a key and a second without, the second shows `has_key` false and the
        // overall `configured` is still true.
        const std::string key = base::json_text_or(it.value(), "apiKey");
        const bool has = !key.empty();
        any = any || has;
        providers[it.key()] = Json{{"configured", has}, {"masked_key", llm::mask_key(key)}, {"has_key", has}};
      }
    }
  } catch (const std::exception&) {
    // The map stays as far as it got.
  }
  // `success` is true even when the file could not be read; the page then sees no configured
  // provider instead of an error.
  return Json{{"success", true}, {"configured", any}, {"providers", providers}};
}

namespace {

// Cleans the input, stores the key, sets the onboarding mark, then answers. The order matters: the
// mark is reached only once the store has reported the key as written.
HttpResponse save_api_key(const HttpRequest& r) {
  // Trimmed and lower-cased so that " DeepSeek " and "deepseek" name the same provider.
  std::string provider = base::to_lower(base::trim(settings_body_text(r, "provider")));
  if (provider.empty()) provider = "deepseek";
  std::string key = settings_body_text(r, "api_key");
  // Both spellings are accepted and `api_key` goes first. A blank one gives way: `{"api_key": "
  // ", "apiKey": "x"}` stores x.
  if (base::trim(key).empty()) key = settings_body_text(r, "apiKey");
  key = base::trim(key);
  if (key.empty()) return HttpResponse::json(Json{{"success", false}, {"error", "api_key is required"}});
  // A key that did not reach its store is not saved, whatever the legacy
  // copy did: the answer says so instead of naming a file nothing was written to.
  const core::SettingsUpdate saved = core::save_provider_api_key(provider, key);
  // A key store locked elsewhere past the route's wait: the router's busy answer.
  if (saved.outcome == core::SettingsUpdate::Outcome::busy) throw base::LockTimeout(saved.error, saved.busy_lock);
  if (!saved.written())
    return HttpResponse::json(Json{{"success", false},
                                   {"configured", false},
                                   {"provider", provider},
                                   {"error", "The API key could not be saved: llm_providers.json is not writable or "
                                             "not a JSON object"}});
  try {
    ops::save_api_key_config(provider);
  } catch (const std::exception&) {
    // The onboarding mark is a convenience; the key is stored either way.
  }
  return HttpResponse::json(Json{{"success", true},
                                 {"configured", true},
                                 {"masked_key", llm::mask_key(key)},
                                 {"provider", provider},
                                 {"saved_to", "llm_providers"}});
}

// Loads the configuration on each call, so a value saved by an earlier request is seen. An absent
// or non-text value reads as empty.
std::string config_text(const char* key) {
  const Json cfg = core::load_app_config();
  const Json* v = base::json_find(cfg, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

HttpResponse save_mt5_path(const HttpRequest& r) {
  const std::string dir = base::trim(settings_body_text(r, "mt5_data_dir"));
  if (dir.empty()) return HttpResponse::json(Json{{"success", false}, {"error", "mt5_data_dir is required"}});
  std::error_code ec;
  const fs::path path(dir);
  // The error-code form makes a folder that cannot be examined count as not existing instead of
  // throwing. A relative path is refused because its meaning would change with the working folder.
  if (!path.is_absolute() || !fs::is_directory(path, ec))
    return HttpResponse::json(Json{{"success", false}, {"error", "mt5_data_dir must be an existing folder"}});
  // Has to be read before the save; afterwards the message would show the new path on both sides.
  const std::string old = config_text("mt5_data_dir");
  core::save_app_config(Json{{"mt5_data_dir", dir}});
  SystemMessage m;
  m.kind = "settings";
  m.title = "MT5 数据目录已更改";
  m.desc = (old.empty() ? std::string("(未设置)") : old) + " → " + dir;
  m.source = "settings";
  m.metadata = Json{{"old_path", old}, {"new_path", dir}};
  // Reached only when the save has returned, so a save that throws leaves no message about a
  // change.
  record_system_message(m);
  return HttpResponse::json(Json{{"success", true}});
}

Json update_status() {
  // Nothing computes the update-quality view yet: the default map, stale.
  const Json quality{{"runtime", Json::object()}, {"learning", Json::object()}, {"blockers", Json::array()},
                     {"safe_to_switch", true}};
  // The release, version and state values come from separate calls, so an answer given while an
  // update is moving can combine different moments.
  return Json{{"success", true},
              {"version", upd::load_display_version()},
              {"currentRelease", upd::get_current_release()},
              {"candidateRelease", upd::get_candidate_release()},
              {"updateState", upd::load_update_state()},
              {"quality", quality},
              {"qualityStale", true}};
}

}  // namespace

void mount_settings_routes(Router& router) {
  router.get("/api/settings/apikey", [](const HttpRequest&) { return HttpResponse::json(api_key_status()); }, {},
             RouteRun::blocking);
  router.post("/api/settings/apikey", save_api_key, BodyShape::object, RouteRun::blocking);
  router.get(
      "/api/settings/mt5path",
      [](const HttpRequest&) {
        return HttpResponse::json(Json{{"success", true}, {"mt5_data_dir", config_text("mt5_data_dir")}});
      },
      {}, RouteRun::blocking);
  router.post("/api/settings/mt5path", save_mt5_path, BodyShape::object, RouteRun::blocking);
  router.get(
      "/api/update/config",
      [](const HttpRequest&) {
        return HttpResponse::json(Json{{"success", true}, {"update_manifest_url", config_text("update_manifest_url")}});
      },
      {}, RouteRun::blocking);
  router.post_model(
      "/api/update/config",
      [](const HttpRequest& r) {
        // Empty text is accepted and stored, which takes the updater back to its default source.
        // An omitted field has the same effect.
        const std::string url = base::trim(settings_body_text(r, "update_manifest_url"));
        core::save_app_config(Json{{"update_manifest_url", url}});
        return HttpResponse::json(Json{{"success", true}, {"update_manifest_url", url}});
      },
      {defaulted_field("update_manifest_url", FieldType::text, JsonValue(""))});
  router.get("/api/update/status", [](const HttpRequest&) { return HttpResponse::json(update_status()); }, {},
             RouteRun::blocking);
  // A body's `manifest` is never used: packages come only from the
  // configured update source.
  router.post(
      "/api/update/check", [](const HttpRequest&) { return with_update_result(true, upd::run_check(std::nullopt)); },
      BodyShape::optional_object, RouteRun::blocking);
  router.post(
      "/api/update/apply",
      [](const HttpRequest& r) {
        const Json result = upd::run_auto(std::nullopt, settings_body_flag(r, "force"));
        std::string status = result.is_object() ? base::json_text_or(result, "status") : std::string();
        // A result without a status is recorded as `apply_failed`. The answer below judges the
        // untouched result, finds no listed status and also reports failure.
        if (status.empty()) status = "apply_failed";
        upd::write_state(Json{{"status", status}});
        // `up_to_date` and `no_manifest` count as success: having nothing to install is not an
        // error.
        return with_update_result(update_status_in(result, {"installed", "up_to_date", "no_manifest", "candidate_ready"}), result);
      },
      BodyShape::optional_object, RouteRun::blocking);
  router.post(
      "/api/update/promote",
      [](const HttpRequest& r) {
        const Json result = upd::promote_candidate(settings_body_flag(r, "force"));
        // `installer_started` says only that the installer is under way, yet it already counts as
        // success here.
        return with_update_result(update_status_in(result, {"promoted", "installer_started"}), result);
      },
      BodyShape::optional_object, RouteRun::blocking);
  router.post(
      "/api/update/restart",
      [](const HttpRequest&) {
        const Json result = upd::schedule_restart();
        return with_update_result(update_status_in(result, {"restarting"}), result);
      },
      BodyShape::none, RouteRun::blocking);
  router.post(
      "/api/update/rollback",
      [](const HttpRequest&) {
        const Json result = upd::rollback_to_previous();
        return with_update_result(update_status_in(result, {"rolled_back"}), result);
      },
      BodyShape::none, RouteRun::blocking);
  // The way out of a damaged update journal (an optional `backup` to put back).
  router.post(
      "/api/update/settle",
      [](const HttpRequest& r) {
        const Json result = upd::settle_update(base::trim(settings_body_text(r, "backup")));
        return with_update_result(update_status_in(result, {"settled"}), result);
      },
      BodyShape::optional_object, RouteRun::blocking);
  router.get(
      "/api/config/check_sync",
      [](const HttpRequest&) {
        const Json result = upd::check_config_sync();
        // The test is reversed here: whatever is not `error` counts as success.
        return with_update_result(!update_status_in(result, {"error"}), result);
      },
      {}, RouteRun::blocking);
  router.post(
      "/api/config/sync",
      [](const HttpRequest&) {
        // The sync runs after the answer; one at a time.
        auto& reg = base::ThreadRegistry::instance();
        auto holder = reg.slot(kSyncSlot);
        // A sync that has ended can still be held in the slot; it is cleared so that a new one can
        // start. A live one is left in place.
        if (!holder || !holder->alive()) reg.clear_slot(kSyncSlot);
        reg.ensure_singleton(kSyncSlot, "config-sync", [](base::StopEvent&) { upd::sync_config(); });
        // The same answer goes out whether this request started the sync or found one running, and
        // it says nothing of how the sync ends.
        return HttpResponse::json(Json{{"success", true}, {"status", "sync_started"}});
      },
      BodyShape::none, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
