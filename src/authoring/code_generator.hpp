#pragma once
// The strategy code generator: turns a description in words into a
// strategy plug-in, `strategies/<strategy_id>.py` and its manifest
// `strategies/<strategy_id>.manifest.json` in the application folder.
//
// A model writes the body of the plug-in's signal method (one direct
// DeepSeek chat-completions request at the `deepseek_base_url` setting, key
// DEEPSEEK_API_KEY from the environment, else from app_config.json; no key:
// no request); without a key, or when the call fails, one of four built-in
// bodies is chosen by keywords of the description. The body is stamped into
// a fixed template (every stamped text escaped, so any characters keep the
// source valid), the source is audited (authoring/plugin_audit.hpp) and
// only a source that passes is written: the source first, then the
// manifest at trust level "sandbox", each replaced atomically. The code of
// an id written again is forgotten by the registries, so the next load runs
// the new source in a fresh host. Nothing the model writes runs in the
// engine's process.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "strategy/plugin_host_client.hpp"

namespace pelmora::authoring {

struct GeneratorConfig {
  std::string model = "deepseek-chat";
  double temperature = 0.3;
  int max_tokens = 4096;
  std::string author = "AI";
  std::vector<std::string> tags{"ai-generated"};
  std::vector<std::string> capabilities{"intraday"};
  Json params_schema = default_params_schema();
  // The model call's time limit.
  double request_timeout_s = 60.0;
  // How the audit's host is started.
  strategy::PluginHostOptions host;

  static Json default_params_schema();
};

// True for a strategy id that can name files: not empty, ASCII letters,
// digits, "_" and "-" only.
bool id_forms_paths(const std::string& id);

// The four built-in signal bodies.
enum class FallbackBody { default_ma, rsi, volume, breakout };

class GenerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StrategyCodeGenerator {
 public:
  explicit StrategyCodeGenerator(GeneratorConfig config = {});

  // The generation result: passed {valid true, strategy_id, display_name,
  // file_path, manifest_path, code, errors []}; refused or failed audit
  // {valid false, strategy_id, errors, code}, nothing written. A failed
  // write throws GenerationError.
  Json generate(const std::string& description, const std::string& strategy_id = "",
                const std::string& display_name = "");

  // The audit's messages for a plug-in source (empty: it passes).
  std::vector<std::string> validate(const std::string& code, const std::string& strategy_id) const;

  // The whole plug-in source for a body (not audited).
  std::string render_source(const std::string& strategy_id, const std::string& display_name,
                            const std::string& description, const std::string& body) const;

  // The manifest map written beside the source.
  Json manifest_for(const std::string& strategy_id, const std::string& display_name) const;

  // The model's body, or the fallback chosen for the description.
  std::string signal_body(const std::string& description) const;

  const GeneratorConfig& config() const { return config_; }

 private:
  GeneratorConfig config_;
};

// Lower-cased, runs outside a-z0-9 as one "_", trimmed of "_", first 40
// characters; "custom_strategy" when empty.
std::string slugify(const std::string& description);
// custom_rsi_v2 -> CustomRsiV2.
std::string to_class_name(const std::string& strategy_id);
// The source of a plug-in rewritten by the sandbox reflection loop: the
// model's signal body stamped into the reflection template (class named
// from the id with "-" read as "_", author "SandboxReflector", trust level
// "sandbox"); not audited.
std::string render_reflected_source(const std::string& strategy_id, const std::string& display_name,
                                    const std::string& body);
FallbackBody choose_fallback(const std::string& description);
const std::string& fallback_body(FallbackBody body);
// The body inside a model's reply: the first fenced block, else the reply
// without fence markers; trimmed.
std::string extract_body(const std::string& reply);
// `text` as a Python string literal / escaped for a documentation string.
std::string python_string_literal(const std::string& text);
std::string python_docstring_text(const std::string& text);

}  // namespace pelmora::authoring
