#pragma once
// Role prompts and specialised prompt templates with {placeholder} filling,
// which the persona files of `config/personas` may override.
//
// The engine takes the traded symbol's identity (symbol, asset_name,
// display_name) as default variables, and every persona file of its folder
// keyed by the record's `role_key` (the file's stem when absent); an
// unreadable or damaged persona file is skipped. Nothing here throws.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::llm::cognitive {

class PromptTemplateEngine {
 public:
  // Without a folder, or with one that does not exist, no persona is loaded.
  explicit PromptTemplateEngine(const std::optional<std::filesystem::path>& persona_dir = std::nullopt);

  // The persona's non-empty `system_prompt`, else the built-in role prompt,
  // else the specialised template of that name, with each {placeholder}
  // filled from the symbol's identity overridden by `values`. A placeholder
  // without a value leaves the text unfilled; an unknown name gives "".
  std::string render(const std::string& template_name, const Json& values = Json::object()) const;
  // The persona's `output_schema`; absent without one.
  std::optional<Json> get_output_schema(const std::string& role_key) const;
  // {model ("" when none), temperature (0.5), max_tokens (600), timeout_sec (30)}
  Json get_role_config(const std::string& role_key) const;

 private:
  Json variables_ = Json::object();
  std::map<std::string, Json> personas_;
};

// The process-wide engine: the first call creates it over `persona_dir`, or
// without one over `config/personas` of the application folder when that
// exists; later calls return it and ignore their argument.
PromptTemplateEngine& get_template_engine(const std::optional<std::filesystem::path>& persona_dir = std::nullopt);
// Test seam: the next get_template_engine creates a new engine.
void forget_template_engine();

// Python-style filling of {name} placeholders ("{{" and "}}" are braces);
// absent when a placeholder has no value or the text is malformed.
std::optional<std::string> fill_placeholders(const std::string& text, const Json& values);

}  // namespace pelmora::llm::cognitive
