#pragma once
// Language packs: per-language text files, flattened to dotted keys, with a
// fallback to Chinese and finally to the key itself.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core {

inline constexpr const char* DEFAULT_LANG = "zh-CN";

// code -> {name, name_en, dir}, in the order the dashboard lists them.
const Json& supported_languages();

using LangPack = std::map<std::string, std::string>;

class LangManager {
 public:
  // Without a folder: `locales` of the code root when it exists, else
  // `<application folder>/locales`. The current language is PMR_LANG when
  // set (taken as is), else zh-CN.
  explicit LangManager(std::optional<std::filesystem::path> locales_dir = std::nullopt);

  // The flattened pack of `<locales>/<lang>.json`; empty (and not cached, so
  // a file added later is read) when the file is missing or unusable. A code
  // that is not a plain file name loads nothing.
  LangPack load(const std::string& lang);

  // The key's text in `lang` (else the current language), else in zh-CN,
  // else the key. With named values, `{name}` placeholders are filled;
  // a placeholder without a value throws std::invalid_argument. Without
  // named values the text comes back unchanged.
  std::string translate(const std::string& key, const std::optional<std::string>& lang = std::nullopt,
                        const Json& named = Json::object());

  // True (and the language switched) only for a supported code.
  bool set_language(const std::string& lang);
  std::string current_language() const;
  const Json& list_languages() const { return supported_languages(); }
  // The supported languages whose locale file ships in the locales folder,
  // in the table's order (the others would show another language's texts).
  Json shipped_languages() const;
  const std::filesystem::path& locales_dir() const { return locales_dir_; }

 private:
  std::optional<std::string> lookup(const std::string& lang, const std::string& key);

  std::filesystem::path locales_dir_;
  std::string current_;
  std::map<std::string, LangPack> cache_;
  mutable std::mutex mu_;
};

// The process-wide manager, built on first use.
LangManager& get_lang_manager();
// translate() on the process-wide manager.
std::string translate(const std::string& key, const std::optional<std::string>& lang = std::nullopt,
                      const Json& named = Json::object());

// The language setting: PMR_LANG when set (taken as is), else zh-CN. A
// manager starts in it.
std::string configured_language();

// True for English and its regional forms ("en", "en-US", "EN").
bool is_english(std::string_view lang);

// A text the engine shows in `lang` itself (a chat reply, the start-up gate's
// box): when `lang` is English and the English locale has `key` (a `msg.`
// form), that text with `values` filled; otherwise `chinese`, the engine's
// own text, as it stands (also when a value is missing from `values`).
std::string in_language(std::string_view lang, const std::string& key, const Json& values, std::string chinese);

// Fills `{name}` placeholders from `named` ("{{" and "}}" stand for braces).
// Throws std::invalid_argument for a missing value or a stray brace.
std::string format_named(const std::string& text, const Json& named);

}  // namespace pelmora::core
