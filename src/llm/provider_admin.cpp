/*
 * Serves the dashboard's administration of model providers and role bindings, from the HTTP route
 * down to the settings files. handle_provider_route checks path, method and body kind and passes
 * the request to a handler, whose JSON answer carries a success flag. Reading goes through
 * merged_providers, which lays three provider files over one another; writing goes through
 * core::update_settings_file with a callback that edits the loaded content and returns whether to
 * write it. A provider save stops at the first file that takes it, while a delete visits them all.
 * Keys are masked in listings and scrubbed from the error texts of saves and probes.
 */
#include "llm/provider_admin.hpp"

#include <algorithm>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/mt5_discovery.hpp"
#include "core/provider_keys.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::llm {

namespace {

using Outcome = core::SettingsUpdate::Outcome;

// The model listing is a side check of the probe, so it gets less time than the real model call.
// Together the two can hold the caller for about 8 + 15 = 23 s.
constexpr double kProbeListTimeoutS = 8.0;
constexpr double kProbeCallTimeoutS = 15.0;
// Used both as the download cap of a probe and as the size limit when its body is parsed, so a
// reply that fits the first is not refused by the second for its size.
constexpr std::size_t kProbeMaxReplyBytes = std::size_t{8 * 1024 * 1024};

// Orders the read-modify-write cycles of this process; the file locks order
// them across processes.
std::mutex& admin_lock() {
  // A function-local static is constructed once, at first use, even with several threads. The
  // mutex is not recursive: code holding it must not call save_provider, delete_provider or
  // save_agent_models.
  static std::mutex mu;
  return mu;
}

// The detail is cut to 200 to keep an audit entry short; the action and target stay whole.
void audit(std::string_view action, const std::string& target, const std::string& detail) {
  base::log_info("[AUDIT] " + std::string(action) + " | target=" + target + " | detail=" + base::utf8_truncate(detail, 200));
}

// The shape of a refused or failed request. Routes send it with HTTP status 200, so clients must
// look at `success`.
Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// The legacy gateway file of the administration: in the LLM configuration
// folder, else in ~/.openclaw; absent when neither exists.
std::optional<fs::path> legacy_admin_path() {
  // The error_code form of exists() makes a path that cannot be examined count as missing instead
  // of throwing.
  std::error_code ec;
  const fs::path configured = legacy_providers_path();
  if (fs::exists(configured, ec)) return configured;
  const fs::path home = fs::path(base::home_dir()) / ".openclaw" / "openclaw.json";
  if (fs::exists(home, ec)) return home;
  return std::nullopt;
}

// Custom provider file as its damage recovery reads it.
std::optional<Json> read_custom(const fs::path& path) { return safe_load_json(path); }

// The providers map inside a provider file (`providers`, or
// `models.providers` for the legacy file); nullptr when there is none.
Json* providers_in(Json& doc, bool legacy) {
  // The returned pointer leads into `doc`, so edits through it change the document itself. It is
  // valid only while `doc` lives and the enclosing objects are not replaced.
  if (!doc.is_object()) return nullptr;
  Json* node = &doc;
  if (legacy) {
    auto it = node->find("models");
    if (it == node->end() || !it->is_object()) return nullptr;
    node = &*it;
  }
  auto it = node->find("providers");
  if (it == node->end() || !it->is_object()) return nullptr;
  return &*it;
}

// Gives a base address the form the endpoints are appended to. Slashes go first, so that
// "host/v1/" becomes "host/v1" and not "host/v1/v1"; "host/" becomes "host/v1" for the two openai
// kinds and "host" for anthropic-messages.
std::string normalised_url(std::string url, const std::string& api) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if ((api == "openai-responses" || api == "openai-completions") &&
      !(url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0))
    url += "/v1";
  return url;
}

// The kinds a save accepts. test_provider has its own check of the same three names, so a new kind
// must be added there as well.
bool is_supported_api(const std::string& api) {
  return api == "openai-responses" || api == "openai-completions" || api == "anthropic-messages";
}

struct MergedProvider {
  std::string name;
  Json record;
  // The record exists in the custom file alone; no system or legacy file knows the name.
  bool custom = false;
  // The record comes from a system or legacy file and has custom fields laid over it. It is never
  // set together with `custom`.
  bool has_override = false;
};

// System records (with damage recovery), the legacy records under new names,
// then the custom records laid over them.
std::vector<MergedProvider> merged_providers() {
  // A vector with a linear search keeps the order of the files, which is the order the listing and
  // the allowed models appear in.
  std::vector<MergedProvider> out;
  auto find = [&](const std::string& name) {
    return std::find_if(out.begin(), out.end(), [&](const MergedProvider& p) { return p.name == name; });
  };
  if (auto doc = safe_load_json(llm_providers_path()); doc) {
    if (Json* list = providers_in(*doc, false)) {
      for (auto it = list->begin(); it != list->end(); ++it)
        if (it.value().is_object()) out.push_back({it.key(), it.value(), false, false});
    }
  }
  if (auto legacy = legacy_admin_path()) {
    try {
      auto doc = core::read_settings_strict(*legacy);
      if (doc) {
        // A legacy record is added only when its name is still free, so the system file wins as a
        // whole and the two records are not mixed.
        if (Json* list = providers_in(*doc, true)) {
          for (auto it = list->begin(); it != list->end(); ++it)
            if (it.value().is_object() && find(it.key()) == out.end())
              out.push_back({it.key(), it.value(), false, false});
        }
      }
    } catch (const std::exception&) {
      // The gateway's own file is read plainly: a failure skips it.
    }
  }
  if (auto doc = read_custom(custom_providers_path()); doc) {
    if (Json* list = providers_in(*doc, false)) {
      for (auto it = list->begin(); it != list->end(); ++it) {
        if (!it.value().is_object()) continue;
        auto known = find(it.key());
        if (known == out.end()) {
          // push_back may move the elements and invalidate `known`, so the loop goes on to the
          // next record without touching it again.
          out.push_back({it.key(), it.value(), true, false});
          continue;
        }
        // Truthy values replace and falsy ones are passed over, so an empty apiKey in the custom
        // file does not blank the system key. Replacement is per field: a custom models list takes
        // the place of the system list instead of joining it.
        for (auto f = it.value().begin(); f != it.value().end(); ++f)
          if (base::json_truthy(f.value())) known->record[f.key()] = f.value();
        known->has_override = true;
      }
    }
  }
  return out;
}

// The form of a record sent to the dashboard. The key goes out masked, and hasKey tells an unset
// key from a set one. A missing or wrongly typed api or models gets a default, so clients can rely
// on the kinds of these fields.
Json provider_view(const MergedProvider& p) {
  const std::string key = base::json_str(p.record, "apiKey");
  const Json* api = base::json_find(p.record, "api");
  const Json* models = base::json_find(p.record, "models");
  return Json{{"name", p.name},
              {"baseUrl", base::json_str(p.record, "baseUrl")},
              {"api", (api && api->is_string()) ? *api : Json("openai-responses")},
              {"apiKey", mask_key(key)},
              {"hasKey", !key.empty()},
              {"models", (models && models->is_array()) ? *models : Json::array()},
              {"custom", p.custom},
              {"hasOverride", p.has_override}};
}

// Sets the key, address and (when given) models of the record `name` in a
// system or legacy file; false when the file does not know the name.
core::SettingsChange update_known_record(const std::string& name, const std::string& url, const std::string& key,
                                         const Json& models, bool legacy, bool& found) {
  // The callback holds references to the caller's name, address, key, models and `found`, so it
  // must run while these are alive. `legacy` is copied because it is a parameter that ends with
  // this function. Returning false leaves the file unwritten.
  return [&, legacy](std::optional<Json>& content) {
    if (!content) return false;
    Json* list = providers_in(*content, legacy);
    if (!list) return false;
    auto it = list->find(name);
    if (it == list->end() || !it->is_object()) return false;
    // Set before the write takes place, so the caller can tell "the name is here but the write
    // failed" from "this file does not know the name".
    found = true;
    (*it)["apiKey"] = key;
    (*it)["baseUrl"] = url;
    // An empty list means that none was given and keeps the models already stored.
    if (models.is_array() && !models.empty()) (*it)["models"] = models;
    return true;
  };
}

// The one answer of a save whose write did not land.
Json save_failed(const std::string& what, const std::string& name, const std::string& error, const std::string& key) {
  // The error text may quote the content being written, so the key is scrubbed before the text
  // goes to the log or the answer.
  const std::string text = scrub_key("Failed to save " + what + " provider '" + name + "': " + error, key);
  base::log_error(text);
  return failure(text);
}

// Builds a binding from known fields only; anything else in the request is dropped. The optional
// fields appear only when set, which lets legacy_post_agent_models keep the stored ones. `status`
// is always present and defaults to "ready".
Json binding_from(const Json& item, const std::string& role, const std::string& model) {
  Json b{{"role", role}, {"model", model}};
  const std::string status = base::json_str(item, "status");
  b["status"] = status.empty() ? "ready" : status;
  for (const char* k : {"temperature", "max_tokens", "timeout_sec"})
    if (const Json* v = base::json_find_set(item, k)) b[k] = *v;
  const std::string description = base::json_str(item, "description");
  if (!description.empty()) b["description"] = description;
  return b;
}

// The models bound to roles come first, then the allowed ones, without duplicates or empty names.
// A bound model thus stays selectable even after its provider stopped listing it.
Json available_models(const Json& records) {
  Json out = Json::array();
  std::vector<std::string> seen;
  auto add = [&](const std::string& m) {
    if (m.empty() || std::find(seen.begin(), seen.end(), m) != seen.end()) return;
    seen.push_back(m);
    out.push_back(m);
  };
  for (auto it = records.begin(); it != records.end(); ++it) add(base::json_str(it.value(), "model"));
  try {
    for (const auto& m : read_allowed_models()) add(m);
  } catch (const std::exception& e) {
    // The roles' own models are listed; the offered ones are a courtesy.
    base::log_warning(std::string("allowed models unreadable: ") + e.what());
  }
  return out;
}

// A key-bearing provider record of a role's model: (provider name, has key).
std::pair<std::string, bool> role_key_status(const std::string& model) {
  // A provider that is unknown counts as having no key. The name is empty for a model id without a
  // slash.
  const ProviderForModel target = resolve_provider_for_model(model);
  const bool keyed = target.record && !get_api_key(*target.record).empty();
  return {target.provider.value_or(""), keyed};
}

// ---- probe ----

struct ProbeReply {
  // True when an HTTP reply arrived, whatever its status; an answered 401 is judged by `status`,
  // not by `error`.
  bool answered = false;
  long status = 0;
  std::string body;
  std::string error;
};

// Sends one probe with no retry and turns the transport result into a ProbeReply. A timeout is
// worded with its limit, so the user can tell a slow service from a refused connection.
ProbeReply probe_request(const std::string& method, const std::string& url,
                         std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                         double timeout_s) {
  base::HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.body = body;
  r.timeout_s = timeout_s;
  r.follow_redirects = false;  // the key goes to this host only
  r.max_body_bytes = kProbeMaxReplyBytes;
  r.destination = base::DestinationPolicy::keyed_service();  // the key goes only where a key may go
  base::HttpResponse resp = base::http_request(r);
  ProbeReply out;
  out.answered = resp.transport_ok;
  out.status = resp.status;
  out.body = std::move(resp.body);
  out.error = resp.timed_out ? "timeout after " + base::shortest_repr(timeout_s) + "s (" + resp.error + ")" : resp.error;
  return out;
}

// Takes the first text of a reply: choices[0].message.content for the openai kinds,
// content[0].text otherwise. Another shape gives an empty text, which test_provider still treats
// as a passed test because the status was 200.
std::string probe_reply_text(const std::string& body, bool openai) {
  base::JsonLimits limits;
  limits.max_bytes = kProbeMaxReplyBytes;
  auto parsed = base::parse_bounded_json(body, limits);
  if (!parsed.value) return "";
  const Json* list = base::json_find(*parsed.value, openai ? "choices" : "content");
  if (!list || !list->is_array() || list->empty()) return "";
  const Json* text = nullptr;
  if (openai) {
    const Json* msg = base::json_find((*list)[0], "message");
    text = msg ? base::json_find(*msg, "content") : nullptr;
  } else {
    text = base::json_find((*list)[0], "text");
  }
  return (text && text->is_string()) ? text->get<std::string>() : "";
}

// ---- routes ----

std::optional<Json> parse_body(const std::string& body) {
  // Malformed JSON and a body over the limit both give nullopt, which the route answers with 422
  // before a handler runs.
  base::JsonLimits limits;
  limits.max_bytes = std::size_t{8 * 1024 * 1024};
  auto parsed = base::parse_bounded_json(body, limits);
  if (!parsed.value) return std::nullopt;
  return std::move(*parsed.value);
}

// Used for a body of the wrong form, unlike failure(), which reports a well-formed request that
// could not be carried out.
ProviderRouteAnswer invalid_body(const std::string& why) { return {422, Json{{"detail", why}}}; }

// A text member of a route's body: "" when absent, nullopt when another kind.
std::optional<std::string> body_text(const Json& body, std::string_view key) {
  // JSON null is treated like an absent member. Keeping wrong kinds apart as nullopt lets the
  // route refuse a number given as a name instead of reading it as empty.
  const Json* v = base::json_find(body, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Turns an exception into an ordinary failure answer, so that a GET still returns JSON. `trace`
// names the handler for the client and may be null.
Json guarded(const std::function<Json()>& handler, const char* trace) {
  try {
    return handler();
  } catch (const std::exception& e) {
    Json out = failure(e.what());
    if (trace) out["trace"] = trace;
    return out;
  }
}

}  // namespace

Json list_providers() {
  ensure_model_sync();
  Json views = Json::array();
  for (const auto& p : merged_providers()) views.push_back(provider_view(p));
  return Json{{"success", true}, {"providers", views}};
}

// Stores a provider in the first file that fits: the system file if it knows the name, then the
// legacy file if it does, else the custom file. A known record is edited in place, and a new name
// always ends up among the custom providers.
Json save_provider(const std::string& name, const std::string& base_url, const std::string& api,
                   const std::string& api_key, const Json& models) {
  if (name.empty() || base_url.empty() || api.empty()) return failure("name, baseUrl, api required");
  if (!is_supported_api(api)) return failure("Unsupported API: " + api);
  const std::string url = normalised_url(base_url, api);
  const Json model_list = models.is_array() ? models : Json::array();
  {
    // The lock spans all three attempts, so that no other save or delete of this process comes
    // between them. Its block closes before resync_available_models, which therefore runs without
    // it.
    std::lock_guard lk(admin_lock());
    bool saved = false;
    // The system file first.
    bool found = false;
    auto system = core::update_settings_file(llm_providers_path(), core::read_settings_strict,
                                             update_known_record(name, url, api_key, model_list, false, found),
                                             core::kKeyFileMode);
    if (system.written()) {
      audit("SAVE", name, "system provider, api=" + api + ", url=" + url);
      saved = true;
    } else if (found) {
      // The name belongs to this file, so the save stops with an error. Going on would create a
      // custom record of the same name that hides the system one.
      return save_failed("system", name, system.error, api_key);
    } else if (system.outcome != Outcome::unchanged) {
      // The file could not be read or updated and the name was not found in it. This is logged,
      // and the next file gets its turn, so a damaged system file does not block adding a
      // provider.
      base::log_error(scrub_key("Failed to save system provider '" + name + "': " + system.error, api_key));
    }
    // Then the agent gateway's file.
    if (!saved) {
      if (auto legacy = legacy_admin_path()) {
        // A flag of its own is needed, so that the outcome for this file is judged apart from the
        // system file's. The same three cases follow as above.
        bool legacy_found = false;
        auto done = core::update_settings_file(*legacy, core::read_settings_strict,
                                               update_known_record(name, url, api_key, model_list, true, legacy_found),
                                               core::kKeyFileMode);
        if (done.written()) {
          audit("SAVE", name, "legacy openclaw provider, api=" + api);
          saved = true;
        } else if (legacy_found) {
          return save_failed("legacy", name, done.error, api_key);
        } else if (done.outcome != Outcome::unchanged) {
          base::log_error(scrub_key("Failed to save legacy provider '" + name + "': " + done.error, api_key));
        }
      }
    }
    // Else the user's own providers.
    if (!saved) {
      auto done = core::update_settings_file(
          custom_providers_path(), read_custom,
          [&](std::optional<Json>& content) {
            // Missing content or content that is not an object starts as an empty document, and a
            // `providers` member of the wrong kind is replaced below. Other members of a valid
            // document are kept.
            Json doc = (content && content->is_object()) ? std::move(*content) : Json::object();
            if (!doc.contains("providers") || !doc["providers"].is_object()) doc["providers"] = Json::object();
            // The record is replaced as a whole, so fields of an earlier custom record that are
            // not among these four disappear.
            doc["providers"][name] =
                Json{{"baseUrl", url}, {"api", api}, {"apiKey", api_key}, {"models", model_list}};
            content = std::move(doc);
            return true;
          },
          core::kKeyFileMode);
      if (!done.written()) return save_failed("custom", name, done.error, api_key);
      audit("SAVE", name, "custom provider, api=" + api + ", url=" + url);
    }
  }
  try {
    resync_available_models();
  } catch (const std::exception&) {
    // Documented: the sync after a save is a courtesy; its failure is ignored.
  }
  return Json{{"success", true}, {"message", "供应商 '" + name + "' 已保存"}};
}

// Takes a provider out of use in every file that holds it. A custom record is erased, whereas
// system and legacy records stay and only lose their key, so the provider remains listed with
// hasKey false. There is no early return: a name in the custom and system files is cleared in both
// and reported as "custom_providers, llm_providers".
Json delete_provider(const std::string& name) {
  std::vector<std::string> sources;
  std::lock_guard lk(admin_lock());
  // Makes the callback for either file layout. `legacy` is captured by value since it ends with
  // the outer lambda, and `name` by reference since it outlives the updates.
  auto clear_key = [&](bool legacy) {
    return [&name, legacy](std::optional<Json>& content) {
      if (!content) return false;
      Json* list = providers_in(*content, legacy);
      if (!list) return false;
      auto it = list->find(name);
      if (it == list->end() || !it->is_object()) return false;
      (*it)["apiKey"] = "";
      return true;
    };
  };
  auto custom = core::update_settings_file(
      custom_providers_path(), read_custom,
      [&](std::optional<Json>& content) {
        if (!content) return false;
        Json* list = providers_in(*content, false);
        // Returning false for an unknown name gives the outcome `unchanged`, which the code below
        // treats as normal and does not log.
        if (!list || !list->contains(name)) return false;
        list->erase(name);
        return true;
      },
      core::kKeyFileMode);
  if (custom.written()) sources.push_back("custom_providers");
  else if (custom.outcome != Outcome::unchanged)
    base::log_error("Failed to delete provider '" + name + "': " + custom.error);

  auto system = core::update_settings_file(llm_providers_path(), core::read_settings_strict, clear_key(false),
                                           core::kKeyFileMode);
  if (system.written()) sources.push_back("llm_providers");
  else if (system.outcome != Outcome::unchanged)
    base::log_error("Failed to delete provider '" + name + "': " + system.error);

  if (auto legacy = legacy_admin_path()) {
    auto done = core::update_settings_file(*legacy, core::read_settings_strict, clear_key(true), core::kKeyFileMode);
    if (done.written()) sources.push_back("openclaw");
    else if (done.outcome != Outcome::unchanged)
      base::log_error("Failed to delete legacy provider '" + name + "': " + done.error);
  }
  if (sources.empty()) return failure("供应商 '" + name + "' 不存在");
  const std::string from = base::join(sources, ", ");
  audit("DELETE", name, "cleared from: " + from);
  return Json{{"success", true}, {"message", "已清除 '" + name + "' (来源: " + from + ")"}};
}

// Lists the models of the merged providers as full "provider/model" ids, each once. Entries may be
// plain texts or objects with an `id`. For a provider "p", the id "m1" becomes "p/m1", while
// "q/m1" already has a slash and is taken as it stands.
std::vector<std::string> read_allowed_models() {
  std::vector<std::string> out;
  for (const auto& p : merged_providers()) {
    const Json* models = base::json_find(p.record, "models");
    if (!models || !models->is_array()) continue;
    for (const Json& m : *models) {
      std::string id;
      if (m.is_string()) id = base::trim(m.get<std::string>());
      else if (m.is_object()) id = base::trim(base::json_str(m, "id"));
      if (id.empty()) continue;
      std::string full = id.find('/') != std::string::npos ? id : p.name + "/" + id;
      if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
    }
  }
  return out;
}

// Replaces the whole binding file with the given list, so a role left out of the request loses its
// binding. All items are checked before anything is written; a single refused model rejects the
// entire request and leaves the file as it was.
Json save_agent_models(const Json& agents) {
  const std::vector<std::string> allowed = read_allowed_models();
  Json bindings = Json::array();
  const Json list = agents.is_array() ? agents : Json::array();
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    const std::string role = base::trim(base::json_str(item, "role"));
    std::string model = base::trim(base::json_str(item, "model"));
    // A bare model name gets the default provider prefix, so "m1" is checked and stored as
    // "deepseek/m1".
    if (model.find('/') == std::string::npos) model = "deepseek/" + model;
    // An empty allowed list switches the check off, so bindings can still be saved when no
    // provider lists any models.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), model) == allowed.end()) {
      const std::string provider = model.substr(0, model.find('/'));
      const std::string model_part = model.substr(model.find('/') + 1);
      // The model is already refused here. The search only looks for the provider's own models, so
      // that the answer can offer valid choices.
      for (const auto& p : merged_providers()) {
        if (p.name != provider) continue;
        const Json* models = base::json_find(p.record, "models");
        Json valid = Json::array();
        if (models && models->is_array())
          for (const Json& m : *models)
            if (m.is_object() && !base::json_str(m, "id").empty()) valid.push_back(provider + "/" + base::json_str(m, "id"));
        // A known provider with no usable ids has nothing to suggest, so the general refusal after
        // the loop is used.
        if (valid.empty()) break;
        return Json{{"success", false},
                    {"error", "模型 '" + model_part + "' 不在供应商 '" + provider + "' 的模型列表中"},
                    {"valid_models", valid}};
      }
      return failure("模型 '" + model + "' 不在系统允许列表中（供应商不存在或模型无效）");
    }
    bindings.push_back(binding_from(item, role, model));
  }
  std::lock_guard lk(admin_lock());
  // The reader reports no content without opening the file, because the bindings are replaced
  // outright; a damaged file therefore cannot stop the save.
  auto done = core::update_settings_file(
      agent_models_path(), [](const fs::path&) -> std::optional<Json> { return std::nullopt; },
      [&](std::optional<Json>& content) {
        content = bindings;
        return true;
      },
      core::kSettingsFileMode);
  if (!done.written()) {
    base::log_error("Failed to save agent_models.json: " + done.error);
    return failure("Failed to save agent_models.json: " + done.error);
  }
  audit("AGENT_MODELS", "agent_models.json", std::to_string(bindings.size()) + " roles saved");
  return Json{{"success", true}, {"message", "模型配置已保存"}};
}

// Tries the settings in the request body without storing them, so a user can check a key before
// saving. The model call decides the result; the listing before it only sets models_ok, as a
// service may answer calls without offering a list.
Json test_provider(const Json& body) {
  std::string url = base::json_str(body, "baseUrl");
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string key = base::json_str(body, "apiKey");
  std::string api = base::json_str(body, "api");
  if (api.empty()) api = "openai-completions";
  std::string model;
  // Only the first model of the list is tried. It must be an object with an id; without one the
  // request is sent with an empty model name.
  if (const Json* models = base::json_find(body, "models"); models && models->is_array() && !models->empty())
    model = base::json_str((*models)[0], "id");
  if (key.empty()) return failure("API Key 为空，请先填写 Key 再测试");

  // Both openai kinds share the bearer header and are probed through /chat/completions, including
  // openai-responses.
  const bool openai = api == "openai-responses" || api == "openai-completions";
  if (!openai && api != "anthropic-messages") return failure("不支持的 API 类型: " + api);
  std::vector<std::pair<std::string, std::string>> auth;
  if (openai) auth = {{"Authorization", "Bearer " + key}};
  else auth = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};

  const ProbeReply listing = probe_request("GET", url + "/models", auth, "", kProbeListTimeoutS);
  const bool models_ok = listing.answered && listing.status == 200;

  // A copy, so that the content type is added to the POST alone. The token limit of 5 below keeps
  // the test call small.
  auto headers = auth;
  headers.emplace_back("Content-Type", "application/json");
  const Json request_body =
      openai ? Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})}, {"max_tokens", 5}}
             : Json{{"model", model}, {"max_tokens", 5}, {"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})}};
  const std::string endpoint = url + (openai ? "/chat/completions" : "/messages");
  const ProbeReply call = probe_request("POST", endpoint, headers, base::dump_line(request_body), kProbeCallTimeoutS);
  if (!call.answered)
    return Json{{"success", false},
                {"error", "连接异常: " + base::utf8_truncate(scrub_key(call.error, key), 200)},
                {"models_ok", models_ok}};
  // Scrubbing comes before cutting. In the other order a key that straddles the limit of 300 would
  // be cut in two, no longer match, and leave its first part in the answer.
  const std::string detail = base::utf8_truncate(scrub_key(call.body, key), 300);
  switch (call.status) {
    case 200: {
      // The model's text is scrubbed as well, because a service could echo the request's key in a
      // reply with status 200.
      const std::string reply = scrub_key(probe_reply_text(call.body, openai), key);
      std::string message = "推理测试通过 ✅ ";
      if (!reply.empty()) message += "模型回复: " + base::utf8_truncate(reply, 50);
      return Json{{"success", true}, {"message", message}, {"models_ok", models_ok}};
    }
    case 401:
      return Json{{"success", false}, {"error", "认证失败 (401)：API Key 无效或已过期"}, {"detail", detail}};
    case 403:
      return Json{{"success", false}, {"error", "权限不足 (403)：余额不足或无权访问"}, {"detail", detail}};
    case 404:
      // The address is used as typed, without the "/v1" that a save appends, so a missing suffix
      // shows up here. The full endpoint is quoted to make this visible.
      return Json{{"success", false},
                  {"error", openai ? "接口不存在 (404)：baseUrl 可能缺少 /v1 后缀。当前: " + endpoint
                                   : "接口不存在 (404)：请检查 API 端点是否正确。当前: " + endpoint},
                  {"detail", detail}};
    default:
      return Json{{"success", false},
                  {"error", "推理失败 (HTTP " + std::to_string(call.status) + ")"},
                  {"detail", detail},
                  {"models_ok", models_ok}};
  }
}

Json v2_get_providers() { return guarded(list_providers, "v2_get_providers"); }

Json v2_get_agent_models() {
  return guarded(
      [] {
        ensure_model_sync();
        const Json records = load_agent_models();
        Json agents = Json::array();
        for (auto it = records.begin(); it != records.end(); ++it) {
          const std::string model = base::json_str(it.value(), "model");
          // The status sent to the client is worked out from whether the model's provider has a
          // key; the status stored in the role record is not used.
          const auto [provider, keyed] = role_key_status(model);
          const auto slash = model.find('/');
          agents.push_back(Json{{"role", it.key()},
                                {"model", model},
                                {"status", keyed ? "ready" : "no_api_key"},
                                {"api_key_configured", keyed},
                                {"provider", slash == std::string::npos ? "" : model.substr(0, slash)}});
          (void)provider;
        }
        return Json{{"success", true}, {"agents", agents}, {"available_models", available_models(records)}};
      },
      "v2_get_agent_models");
}

// Copies the metrics beside `success` at the top level of the answer. No trace name is given, so a
// failure holds just the error.
Json v2_get_metrics() {
  return guarded(
      [] {
        Json out{{"success", true}};
        const Json m = get_llm_metrics();
        for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = it.value();
        return out;
      },
      nullptr);
}

// Passes on the fields of each role record, unlike the v2 form, which builds a fixed set. It has
// no guard, so an exception goes to the caller.
Json legacy_get_agent_models() {
  ensure_model_sync();
  const Json records = load_agent_models();
  Json agents = Json::array();
  for (auto it = records.begin(); it != records.end(); ++it) {
    Json agent = Json::object();
    // These two are left out of the copy because they are worked out below from the providers as
    // they stand now.
    for (auto f = it.value().begin(); f != it.value().end(); ++f)
      if (f.key() != "api_key_configured" && f.key() != "provider") agent[f.key()] = f.value();
    const auto [provider, keyed] = role_key_status(base::json_str(it.value(), "model"));
    agent["api_key_configured"] = keyed;
    agent["provider"] = provider;
    agents.push_back(std::move(agent));
  }
  return Json{{"success", true}, {"agents", agents}, {"available_models", available_models(records)}};
}

// Merges bindings into the file by role, where save_agent_models replaces the file. Roles that are
// not named in the request are kept, and the model is not compared with the allowed list. The body
// may be one object or an array, whose other elements are ignored.
Json legacy_post_agent_models(const Json& body) {
  Json items = Json::array();
  if (body.is_object()) items.push_back(body);
  else if (body.is_array())
    for (const Json& i : body)
      if (i.is_object()) items.push_back(i);
  if (items.empty()) return failure("role 与 model 都不能为空");
  auto done = core::update_settings_file(
      agent_models_path(),
      [](const fs::path& p) -> std::optional<Json> {
        try {
          return core::read_settings_strict(p);
        } catch (const std::exception&) {
          return std::nullopt;  // an unreadable binding file counts as empty here
        }
      },
      [&](std::optional<Json>& content) {
        Json bindings = Json::array();
        if (content && content->is_array())
          for (const Json& b : *content)
            if (b.is_object()) bindings.push_back(b);
        for (const Json& item : items) {
          const std::string role = base::trim(base::json_str(item, "role"));
          const std::string model = base::trim(base::json_str(item, "model"));
          if (role.empty() || model.empty()) continue;
          const Json update = binding_from(item, role, model);
          // Stored roles are trimmed before the comparison, so spaces in the file do not lead to a
          // second binding for the same role.
          auto it = std::find_if(bindings.begin(), bindings.end(),
                                 [&](const Json& b) { return base::trim(base::json_str(b, "role")) == role; });
          if (it == bindings.end()) {
            bindings.push_back(update);
            continue;
          }
          // Only fields present in the update are replaced. With a stored model "a/x" and
          // temperature 0.2, a request for "a/y" without a temperature changes the model, sets the
          // status to "ready" and keeps 0.2.
          for (auto f = update.begin(); f != update.end(); ++f)
            if (f.key() != "role") (*it)[f.key()] = f.value();
        }
        content = std::move(bindings);
        return true;
      },
      core::kSettingsFileMode, /*backup=*/false);
  if (!done.written()) return failure("write agent_models.json failed: " + done.error);
  return Json{{"success", true}, {"updated", items.size()}};
}

// Trims the texts and fills in defaults, then uses the same save as the v2 route. The kind
// defaults to openai-responses here, while test_provider assumes openai-completions.
Json legacy_post_providers(const Json& body) {
  const std::string name = base::trim(base::json_str(body, "name"));
  const std::string url = base::trim(base::json_str(body, "baseUrl"));
  if (name.empty() || url.empty()) return failure("供应商名称和 baseUrl 不能为空");
  std::string api = base::json_str(body, "api");
  if (api.empty()) api = "openai-responses";
  const Json* models = base::json_find(body, "models");
  return save_provider(name, url, api, base::trim(base::json_str(body, "apiKey")),
                       (models && models->is_array()) ? *models : Json::array());
}

Json legacy_delete_provider(const std::string& name) {
  const std::string trimmed = base::trim(name);
  // The check follows the trimming, so a name made of spaces is refused before any file is opened.
  if (trimmed.empty()) return failure("供应商名称不能为空");
  return delete_provider(trimmed);
}

// Chooses a handler by exact path and method. nullopt means that the request is not one of these
// routes and leaves it to the caller; a known path with another method ends the same way.
std::optional<ProviderRouteAnswer> handle_provider_route(const ProviderRouteRequest& request) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  // Handler answers go out with status 200 even when `success` is false; 422 is kept for bodies
  // that do not have the required form.
  const auto json_answer = [](Json body) { return std::optional<ProviderRouteAnswer>(ProviderRouteAnswer{200, std::move(body)}); };
  // Returns the last path segment after the prefix, which must be non-empty and free of slashes:
  // "/api/providers/abc" gives "abc", while "/api/providers/" and "/api/providers/a/b" match
  // nothing.
  const auto tail_after = [&](std::string_view prefix) -> std::optional<std::string> {
    if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rest = p.substr(prefix.size());
    if (rest.find('/') != std::string::npos) return std::nullopt;
    return rest;
  };
  // Parses the body and checks its top-level kind. With both flags false any JSON passes, and the
  // handler has to sort out the kinds itself.
  const auto body_as = [&](bool want_object, bool want_array) -> std::optional<Json> {
    auto parsed = parse_body(request.body);
    if (!parsed) return std::nullopt;
    if (want_object && !parsed->is_object()) return std::nullopt;
    if (want_array && !parsed->is_array()) return std::nullopt;
    return parsed;
  };

  if (p == "/api/v2/providers" && m == "GET") return json_answer(v2_get_providers());
  if (p == "/api/v2/providers" && m == "POST") {
    auto body = body_as(true, false);
    if (!body) return invalid_body("body must be a JSON object");
    auto name = body_text(*body, "name"), url = body_text(*body, "baseUrl"), api = body_text(*body, "api"),
         key = body_text(*body, "apiKey");
    const Json* models = base::json_find(*body, "models");
    // Checks kinds only. Absent texts arrive as empty strings, and save_provider refuses those it
    // requires; a null or missing models list becomes an empty one.
    if (!name || !url || !api || !key || (models && !models->is_null() && !models->is_array()))
      return invalid_body("name, baseUrl, api and apiKey are texts, models a list");
    return json_answer(save_provider(*name, *url, *api, *key, models && models->is_array() ? *models : Json::array()));
  }
  if (p == "/api/v2/providers/test" && m == "POST") {
    auto body = body_as(true, false);
    if (!body) return invalid_body("body must be a JSON object");
    return json_answer(test_provider(*body));
  }
  // The test route above requires POST, so a DELETE on ".../providers/test" arrives here and
  // addresses a provider named "test".
  if (auto name = tail_after("/api/v2/providers/"); name && m == "DELETE") return json_answer(delete_provider(*name));
  if (p == "/api/v2/agent_models" && m == "GET") return json_answer(v2_get_agent_models());
  if (p == "/api/v2/agent_models" && m == "POST") {
    auto body = body_as(false, true);
    if (!body) return invalid_body("body must be a JSON array");
    return json_answer(save_agent_models(*body));
  }
  if (p == "/api/v2/metrics" && m == "GET") return json_answer(v2_get_metrics());
  if (p == "/api/agent_models" && m == "GET") return json_answer(legacy_get_agent_models());
  if (p == "/api/agent_models" && m == "POST") {
    // Objects and arrays are both valid for this route. Another kind, such as a number, gets past
    // this check and comes back from the handler as a failure answer, since it yields no items.
    auto body = body_as(false, false);
    if (!body) return invalid_body("body must be JSON");
    return json_answer(legacy_post_agent_models(*body));
  }
  if (p == "/api/providers" && m == "GET") return json_answer(list_providers());
  if (p == "/api/providers" && m == "POST") {
    auto body = body_as(true, false);
    if (!body) return invalid_body("body must be a JSON object");
    return json_answer(legacy_post_providers(*body));
  }
  if (auto name = tail_after("/api/providers/"); name && m == "DELETE") return json_answer(legacy_delete_provider(*name));
  return std::nullopt;
}

}  // namespace pelmora::llm
