/*
 * Turns message keys into text in the chosen language. A locale file is read as JSON, flattened
 * into dotted keys and cached by language; a lookup tries the asked language, then DEFAULT_LANG,
 * and ends with the key itself, so a missing text still shows something. Named values are then
 * filled into the text's placeholders. The cache and the current language share one mutex, which
 * is released while files are read.
 */
#include "core/lang_manager.hpp"

#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

const Json& supported_languages() {
  static const Json table = [] {
    Json t = Json::object();
    auto add = [&](const char* code, const char* name, const char* name_en, const char* dir) {
      t[code] = Json{{"name", name}, {"name_en", name_en}, {"dir", dir}};
    };
    add("zh-CN", "简体中文", "Simplified Chinese", "ltr");
    add("en", "English", "English", "ltr");
    add("ja", "日本語", "Japanese", "ltr");
    add("ko", "한국어", "Korean", "ltr");
    add("ar", "العربية", "Arabic", "rtl");
    return t;
  }();
  return table;
}

namespace {

// The first folder that exists wins: the packaged one, then the source tree's. The application
// folder's is returned without being checked. The error code makes an unreadable path count as
// absent instead of throwing.
fs::path default_locales_dir() {
  fs::path packaged = code_root() / "locales";
  std::error_code ec;
  if (fs::is_directory(packaged, ec)) return packaged;
  // A development run: the locales the build lays out come from the source
  // tree's resources.
  if (fs::is_directory(code_root() / "resources" / "locales", ec)) return code_root() / "resources" / "locales";
  try {
    return get_app_dir() / "locales";
  } catch (const std::exception& e) {
    // The packaged path stands in; its packs simply read as empty.
    base::log_warning_once(std::string("[lang] application folder unavailable for locales: ") + e.what());
    return packaged;
  }
}

// Nested objects become dotted keys: {"menu": {"open": "Open"}} gives `menu.open`. Other values,
// lists and numbers included, are stored as text. If two paths give the same key, the one visited
// later stays.
void flatten(const Json& node, const std::string& prefix, LangPack& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it.value().is_object()) flatten(it.value(), key, out);
    else out[key] = base::py_str(it.value());
  }
}

}  // namespace

// With n = 3, `{n:.2f} lots {{x}}` gives `3 lots {x}`: whatever follows `:` or `!` in a
// placeholder is dropped, not applied. Inserted values are not scanned again, so braces inside
// them stay. A lone brace or a name without a value throws std::invalid_argument; values the text
// does not use are ignored.
std::string format_named(const std::string& text, const Json& named) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      std::size_t close = text.find('}', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("Single '{' encountered in format string");
      std::string field = text.substr(i + 1, close - i - 1);
      std::size_t cut = field.find_first_of(":!");
      std::string name = field.substr(0, cut);
      if (!named.is_object() || !named.contains(name)) throw std::invalid_argument("missing value for placeholder '" + name + "'");
      out += base::py_str(named.at(name));
      i = close;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    } else {
      out += c;
    }
  }
  return out;
}

// A folder passed in skips the search. The configured language is taken without a check against
// the supported table; one that has no pack falls through to DEFAULT_LANG when a text is looked
// up.
LangManager::LangManager(std::optional<fs::path> locales_dir)
    : locales_dir_(locales_dir ? *locales_dir : default_locales_dir()),
      current_(configured_language()) {}

// Returns a copy of the pack. Failures give an empty pack that is not cached, so a file added
// later is found on the next call, while a pack once read is served from memory. Two threads may
// read the same file at once; the later one stores its pack over the other's.
LangPack LangManager::load(const std::string& lang) {
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(lang); it != cache_.end()) return it->second;
  }
  // The language code becomes part of a file name, so it is checked before the path is built.
  if (!base::is_safe_name(lang + ".json")) return {};
  auto text = base::read_text(locales_dir_ / (lang + ".json"));
  if (!text) return {};
  auto doc = base::parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  LangPack pack;
  flatten(*doc, "", pack);
  std::lock_guard lk(mu_);
  cache_[lang] = pack;
  return pack;
}

// Searches a cached pack in place, which spares the copy that load() makes. The lock's scope must
// close before load(), which takes the same mutex.
std::optional<std::string> LangManager::lookup(const std::string& lang, const std::string& key) {
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(lang); it != cache_.end()) {
      auto k = it->second.find(key);
      if (k == it->second.end()) return std::nullopt;
      return k->second;
    }
  }
  LangPack pack = load(lang);
  auto k = pack.find(key);
  if (k == pack.end()) return std::nullopt;
  return k->second;
}

// An empty `lang` counts as none given. Without named values the text is returned unformatted, so
// a doubled brace stays doubled. A placeholder that cannot be filled throws to the caller.
std::string LangManager::translate(const std::string& key, const std::optional<std::string>& lang,
                                   const Json& named) {
  std::string code = lang && !lang->empty() ? *lang : current_language();
  auto fill = [&](const std::string& text) {
    if (!named.is_object() || named.empty()) return text;
    return format_named(text, named);
  };
  if (auto text = lookup(code, key)) return fill(*text);
  if (code != DEFAULT_LANG) {
    if (auto text = lookup(DEFAULT_LANG, key)) return fill(*text);
  }
  return key;
}

// Codes must match the table exactly, so `en-US` is refused and the current language stays.
bool LangManager::set_language(const std::string& lang) {
  if (!supported_languages().contains(lang)) return false;
  std::lock_guard lk(mu_);
  current_ = lang;
  return true;
}

Json LangManager::shipped_languages() const {
  Json shipped = Json::object();
  for (const auto& [code, entry] : supported_languages().items()) {
    std::error_code ec;
    if (fs::is_regular_file(locales_dir_ / (code + ".json"), ec)) shipped[code] = entry;
  }
  return shipped;
}

// Returns a copy, since a reference could change under the caller once the lock is gone.
std::string LangManager::current_language() const {
  std::lock_guard lk(mu_);
  return current_;
}

LangManager& get_lang_manager() {
  static LangManager manager;
  return manager;
}

std::string translate(const std::string& key, const std::optional<std::string>& lang, const Json& named) {
  return get_lang_manager().translate(key, lang, named);
}

std::string configured_language() { return base::get_env("PMR_LANG").value_or(DEFAULT_LANG); }

// ` EN_us ` counts as English after trimming and lower-casing; `eng` does not.
bool is_english(std::string_view lang) {
  const std::string l = base::to_lower(base::trim(lang));
  return l == "en" || l.starts_with("en-") || l.starts_with("en_");
}

// `chinese` is the finished text and the answer whenever the English form is missing, empty or
// cannot be filled.
std::string in_language(std::string_view lang, const std::string& key, const Json& values, std::string chinese) {
  if (!is_english(lang)) return chinese;
  const LangPack english = get_lang_manager().load("en");
  const auto it = english.find(key);
  if (it == english.end() || it->second.empty()) return chinese;
  try {
    return values.is_object() && !values.empty() ? format_named(it->second, values) : it->second;
  } catch (const std::invalid_argument& e) {
    // A form whose values do not fit is shown as the engine wrote it.
    base::log_warning_once(std::string("[lang] English form ") + key + " not filled: " + e.what());
    return chinese;
  }
}

}  // namespace pelmora::core
