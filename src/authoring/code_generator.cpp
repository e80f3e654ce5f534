/*
 * Turns a description in words into a Python strategy source and its manifest in the strategies
 * folder. generate() settles the id, asks signal_body() for the method body (from the model, else
 * a built-in section), stamps it into the template with render_source() and has validate() audit
 * the whole source before anything is written. The free helpers do the text work: cutting a reply
 * down to its body, escaping values for Python, forming ids and class names. The template is split
 * once into named sections, which are then shared read-only. After a write the cached code of that
 * id must be dropped.
 */
#include "authoring/code_generator.hpp"

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <map>

#include "authoring/plugin_audit.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_call.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

// The include supplies string literal text between the = and the ;, so the template is compiled
// into the program and no template file is read at run time.
const char* const kTemplateText =
#include "plugin_templates.inc"
    ;

// The searched text must not be empty. The search goes on behind the inserted text, so a
// replacement that contains the searched text is left alone and the loop ends.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The sections of the template file, by name, with the trading words
// stamped from the vocabulary's tables.
const std::map<std::string, std::string>& template_sections() {
  // Built on the first call; the language runs this initialiser once even when several threads
  // arrive together. The references section() hands out stay valid because the map is not changed
  // afterwards.
  static const std::map<std::string, std::string> sections = [] {
    std::map<std::string, std::string> out;
    const std::string text = kTemplateText;
    const std::string marker = "#@@ ";
    // A marker counts only at the start of a line, so the search includes the newline before it.
    // Text ahead of the first marker belongs to no section.
    std::size_t at = text.find("\n" + marker);
    while (at != std::string::npos) {
      const std::size_t name_start = at + 1 + marker.size();
      const std::size_t name_end = text.find('\n', name_start);
      // The search starts at the newline that ends the name, so a marker on the very next line is
      // found too and the section between them gets an empty body.
      const std::size_t next = text.find("\n" + marker, name_end);
      // next + 1 keeps the newline that closes the section's last line; the last section runs to
      // the end of the text.
      std::string body =
          text.substr(name_end + 1, next == std::string::npos ? std::string::npos : next + 1 - (name_end + 1));
      replace_all(body, "@@HOLD@@", "\"" + std::string(core::to_text(core::Action::hold)) + "\"");
      replace_all(body, "@@BUY@@", "\"" + std::string(core::to_text(core::Side::buy)) + "\"");
      replace_all(body, "@@SELL@@", "\"" + std::string(core::to_text(core::Side::sell)) + "\"");
      out[text.substr(name_start, name_end - name_start)] = std::move(body);
      at = next;
    }
    return out;
  }();
  return sections;
}

// A missing section is a mistake in the template, not in the input, so it throws instead of
// yielding an empty text that would be stamped into a plug-in.
const std::string& section(const std::string& name) {
  auto it = template_sections().find(name);
  if (it == template_sections().end()) throw std::logic_error("plug-in template has no section " + name);
  return it->second;
}

// Valid UTF-8 (an invalid byte becomes U+FFFD), so the source file is.
std::string valid_utf8(const std::string& text) {
  if (base::utf8_valid(text)) return text;
  return Json::parse(base::dump_line(Json(text))).get<std::string>();
}

// Python's \x escape takes exactly two hex digits, hence the padding: byte 7 becomes \x07, and a
// digit that follows it stays a character of its own.
std::string hex_escape(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// A JSON value as a Python literal.
std::string python_literal(const Json& v) {
  if (v.is_string()) return python_string_literal(v.get<std::string>());
  // Python spells true, false and null differently from JSON, so dump() serves only for numbers:
  // [true, null, 14] becomes [True, None, 14].
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_array()) {
    std::string out = "[";
    // Before the first item the text holds just the opening bracket, so a size above 1 means a
    // separator is due.
    for (const Json& item : v) out += (out.size() > 1 ? ", " : "") + python_literal(item);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it)
      out += (out.size() > 1 ? ", " : "") + python_string_literal(it.key()) + ": " + python_literal(it.value());
    return out + "}";
  }
  return v.dump();  // numbers
}

// Moves every non-blank line in by the same amount, which keeps the nesting inside the body. Blank
// lines lose their spaces, leading ones vanish because the output is still empty, and a carriage
// return at a line's end is dropped. With 8 spaces, the lines "a", "" and "  b" become a after 8
// spaces, an empty line, and b after 10.
std::string indent_body(const std::string& body, int spaces) {
  const std::string pad(static_cast<std::size_t>(spaces), ' ');
  std::string out;
  for (const std::string& line : base::split(body, '\n')) {
    std::string l = line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!out.empty()) out += '\n';
    if (!base::trim(l).empty()) out += pad + l;
  }
  return out;
}

// The environment wins over the configuration, and a configured key of blanks trims to nothing. An
// empty return is what makes signal_body() skip the request.
std::string deepseek_key() {
  if (auto v = base::get_env_nonblank("DEEPSEEK_API_KEY")) return *v;
  try {
    const Json config = core::load_app_config();
    const Json* key = base::json_find(config, "DEEPSEEK_API_KEY");
    if (key && key->is_string()) return base::trim(key->get<std::string>());
  } catch (const std::exception& e) {
    // An unreadable configuration holds no key: the built-in body is used.
    base::log_warning_once(std::string("[strategy_code_generator] app config unreadable: ") + e.what());
  }
  return "";
}

// These rules are only asked of the model. Whether a source gets written is decided by the audit
// that generate() runs on the rendered result.
const char* const kSystemPrompt =
    "You are an expert quantitative strategy developer. You write clean, safe and correct Python code for "
    "gold (XAUUSD) trading strategies.\n"
    "Your code:\n"
    "- takes bars, indicators and regime from the market snapshot (snapshot.bars, snapshot.indicators, "
    "snapshot.regime);\n"
    "- computes a signal: OPEN_BUY, OPEN_SELL or HOLD;\n"
    "- must have both a BUY and a SELL path (a one-directional strategy is INCOMPLETE);\n"
    "- sets entry, stop-loss and take-profit from ATR-based dynamic values, never from fixed point offsets;\n"
    "- never uses eval, exec, subprocess, os, sys or any operating-system operation;\n"
    "- does no file or network input and output;\n"
    "- returns a StrategyIntent with action, side, confidence, entry_plan and exit_plan;\n"
    "- keeps all values float-safe.";

// The single fenced python block asked for here is the form extract_body() looks for first, so the
// two have to change together.
std::string user_prompt(const std::string& description) {
  return "Write the body of the on_market_snapshot method for a gold (XAUUSD) trading strategy described as:\n\n" +
         description +
         "\n\nReturn only the method body, from \"bars = snapshot.bars\" to the \"return StrategyIntent(...)\" "
         "statement, wrapped in a single fenced code block marked python, and no other text.";
}

}  // namespace

// Without separators and dots in the id, the file names built from it stay directly inside the
// strategies folder. The loop variable is unsigned because std::isalnum is undefined for negative
// values other than EOF, and the 0x80 test shuts out letters a locale may add.
bool id_forms_paths(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '_' || c == '-') || c >= 0x80) return false;
  return true;
}

// In this brace form a pair that starts with a string reads as a key and its value, while {5, 20}
// starts with a number and becomes the array [5, 20]. Each default has to lie inside its own
// range, as 9 does in 5 to 20.
Json GeneratorConfig::default_params_schema() {
  return Json{{"ema_short", {{"type", "int"}, {"default", 9}, {"range", {5, 20}}}},
              {"ema_long", {{"type", "int"}, {"default", 21}, {"range", {15, 50}}}},
              {"atr_period", {{"type", "int"}, {"default", 14}, {"range", {7, 21}}}}};
}

// An underscore is written only once a kept character follows a gap: "RSI Divergence (v2)!" gives
// rsi_divergence_v2. The bytes of non-ASCII letters count as a gap, so a description without an
// ASCII letter or digit ends as custom_strategy.
std::string slugify(const std::string& description) {
  std::string out;
  bool gap = false;
  for (unsigned char c : base::to_lower(description)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  // A run at the start or the end is trimmed: nothing was added for it.
  out = out.substr(0, 40);
  return out.empty() ? "custom_strategy" : out;
}

// Empty parts from doubled or outer underscores are skipped and the tail of each part is
// lower-cased, so gold__RSI gives GoldRsi.
std::string to_class_name(const std::string& strategy_id) {
  std::string out;
  for (const std::string& part : base::split(strategy_id, '_')) {
    if (part.empty()) continue;
    out += base::to_upper(part.substr(0, 1)) + base::to_lower(part.substr(1));
  }
  return out;
}

std::string render_reflected_source(const std::string& strategy_id, const std::string& display_name,
                                    const std::string& body) {
  // A '-' may stand in an id but not in a Python class name. Reading it as '_' also makes it a
  // word break, so gold-rsi gives the class GoldRsi, while the id literals below keep the '-'.
  std::string class_id = strategy_id;
  std::replace(class_id.begin(), class_id.end(), '-', '_');
  std::string source = section("reflected");
  // The body goes in last, so nothing in it is taken for a placeholder.
  replace_all(source, "@@DOC@@", python_docstring_text(display_name));
  replace_all(source, "@@CLASS@@", to_class_name(class_id));
  replace_all(source, "@@ID_LIT@@", python_string_literal(strategy_id));
  replace_all(source, "@@NAME_LIT@@", python_string_literal(display_name));
  replace_all(source, "@@ENTRYPOINT_LIT@@", python_string_literal("strategies." + strategy_id));
  replace_all(source, "@@ID@@", python_docstring_text(strategy_id));
  // The first 8 is the length of @@BODY@@, the second the number of spaces each line of the body
  // is moved in.
  const std::size_t at = source.find("@@BODY@@");
  if (at != std::string::npos) source.replace(at, 8, indent_body(body, 8));
  return source;
}

// The order decides when several words occur: "volume breakout" gives breakout. The rsi body needs
// both of its words, so "RSI scalping" falls through to default_ma.
FallbackBody choose_fallback(const std::string& description) {
  const std::string d = base::to_lower(description);
  auto has = [&](const char* w) { return d.find(w) != std::string::npos; };
  if (has("rsi") && has("divergence")) return FallbackBody::rsi;
  if (has("breakout")) return FallbackBody::breakout;
  if (has("volume") || has("wyckoff")) return FallbackBody::volume;
  return FallbackBody::default_ma;
}

// The reference points into the shared section map, so it outlives the call. default_ma leaves the
// switch and shares the last return, which also covers a value outside the enumeration.
const std::string& fallback_body(FallbackBody body) {
  switch (body) {
    case FallbackBody::rsi: return section("rsi");
    case FallbackBody::volume: return section("volume");
    case FallbackBody::breakout: return section("breakout");
    case FallbackBody::default_ma: break;
  }
  return section("default");
}

// Takes the first fence that has nothing after it on its line but an optional python and blanks,
// and that has a closing fence. A reply cut off before its closing fence takes the last path and
// keeps its text without the markers.
std::string extract_body(const std::string& reply) {
  const std::string fence = "```";
  std::size_t open = reply.find(fence);
  while (open != std::string::npos) {
    std::size_t at = open + fence.size();
    // The position is at most reply.size(), which compare() still accepts, so a fence at the very
    // end of the reply does not throw.
    if (reply.compare(at, 6, "python") == 0) at += 6;
    while (at < reply.size() && (reply[at] == ' ' || reply[at] == '\t')) ++at;
    if (at < reply.size() && reply[at] == '\r') ++at;
    if (at < reply.size() && reply[at] == '\n') {
      const std::size_t close = reply.find(fence, at + 1);
      if (close != std::string::npos) return base::trim(reply.substr(at + 1, close - at - 1));
    }
    open = reply.find(fence, open + fence.size());
  }
  std::string bare = reply;
  // The longer marker goes first: removing the bare fence first would leave the word python in the
  // code.
  replace_all(bare, "```python", "");
  replace_all(bare, "```", "");
  return base::trim(bare);
}

// Line ends and control characters are escaped, so the literal stays on one source line. Bytes
// from 0x80 up pass unchanged, since Python 3 reads source as UTF-8 by default.
std::string python_string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : valid_utf8(text)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += hex_escape(c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Newlines and tabs stay as they are, because a triple-quoted text may span lines. Each quote is
// escaped, so three in a row cannot end it, and a carriage return is escaped because Python would
// read a raw one as a line end.
std::string python_docstring_text(const std::string& text) {
  std::string out;
  for (unsigned char c : valid_utf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\r') out += "\\r";
    else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) out += hex_escape(c);
    else out += static_cast<char>(c);
  }
  return out;
}

StrategyCodeGenerator::StrategyCodeGenerator(GeneratorConfig config) : config_(std::move(config)) {}

// Author, tags, capabilities and the parameter schema come from config_, as they do in
// manifest_for(), so the source and its manifest carry the same values.
std::string StrategyCodeGenerator::render_source(const std::string& strategy_id, const std::string& display_name,
                                                 const std::string& description, const std::string& body) const {
  std::string source = section("plugin");
  // The body goes in last, so nothing in it is taken for a placeholder.
  const std::string doc = python_docstring_text(description);
  replace_all(source, "@@DOC@@", doc);
  replace_all(source, "@@CLASS@@", to_class_name(strategy_id));
  replace_all(source, "@@ID_LIT@@", python_string_literal(strategy_id));
  replace_all(source, "@@NAME_LIT@@", python_string_literal(display_name));
  replace_all(source, "@@ENTRYPOINT_LIT@@", python_string_literal("strategies." + strategy_id));
  replace_all(source, "@@DESCRIPTION_LIT@@", python_string_literal(description));
  replace_all(source, "@@AUTHOR_LIT@@", python_string_literal(config_.author));
  replace_all(source, "@@TAGS@@", python_literal(Json(config_.tags)));
  replace_all(source, "@@CAPABILITIES@@", python_literal(Json(config_.capabilities)));
  replace_all(source, "@@PARAMS_SCHEMA@@", python_literal(config_.params_schema));
  replace_all(source, "@@ID@@", python_docstring_text(strategy_id));
  const std::size_t at = source.find("@@BODY@@");
  if (at != std::string::npos) source.replace(at, 8, indent_body(body, 8));
  return source;
}

// The entrypoint has the same form as the one stamped into the source and the key given to
// forget_plugin_module(), so all three have to change together. The description here is the short
// display name; the full text goes to render_source().
Json StrategyCodeGenerator::manifest_for(const std::string& strategy_id, const std::string& display_name) const {
  return Json{{"strategy_id", strategy_id},
              {"name", display_name},
              {"version", "1.0.0"},
              {"kind", "signal"},
              {"entrypoint", "strategies." + strategy_id},
              {"description", display_name},
              {"author", config_.author},
              {"tags", config_.tags},
              {"capabilities", config_.capabilities},
              {"supported_symbols", Json::array({"XAUUSD"})},
              {"supported_timeframes", core::timeframe_words({core::Timeframe::m5, core::Timeframe::m15, core::Timeframe::h1})},
              {"params_schema", config_.params_schema},
              {"default_mode", "plugin"},
              {"trust_level", "sandbox"}};
}

// A failed call or an empty body is logged and ends in the built-in choice, so the return value
// does not tell the caller which of the two it got.
std::string StrategyCodeGenerator::signal_body(const std::string& description) const {
  const std::string key = deepseek_key();
  if (!key.empty()) {
    try {
      const std::string reply = llm::deepseek_chat_completion(key, config_.model, kSystemPrompt,
                                                              user_prompt(description), config_.temperature,
                                                              config_.max_tokens, config_.request_timeout_s);
      const std::string body = extract_body(reply);
      if (!body.empty()) return body;
      throw llm::LlmError("empty reply");
    } catch (const std::exception& e) {
      base::log_warning("[strategy_code_generator] AI call failed, using fallback: " +
                        base::printable_for_log(e.what()));
    }
  }
  return fallback_body(choose_fallback(description));
}

// The id takes no part in the result: the audit gets only the source text and the host options.
std::vector<std::string> StrategyCodeGenerator::validate(const std::string& code, const std::string&) const {
  return audit_plugin_source(code, config_.host);
}

Json StrategyCodeGenerator::generate(const std::string& description, const std::string& strategy_id_in,
                                     const std::string& display_name_in) {
  const std::string strategy_id = strategy_id_in.empty() ? slugify(description) : strategy_id_in;
  const std::string display_name = display_name_in.empty() ? base::utf8_truncate(valid_utf8(description), 60)
                                                           : display_name_in;
  // Checked ahead of signal_body(), so a refused id costs no model request and never becomes part
  // of a path.
  if (!id_forms_paths(strategy_id))
    return Json{{"valid", false},
                {"strategy_id", strategy_id},
                {"errors", Json::array({"invalid strategy id " + base::py_repr(Json(valid_utf8(strategy_id))) +
                                        ": only letters, digits, '_' and '-' are allowed"})},
                {"code", ""}};

  const std::string code = render_source(strategy_id, display_name, description, signal_body(description));
  // The audit sees template and body together, as they would be written. On failure the code goes
  // back with the messages, so the caller can show what was refused.
  const std::vector<std::string> errors = validate(code, strategy_id);
  if (!errors.empty())
    return Json{{"valid", false}, {"strategy_id", strategy_id}, {"errors", errors}, {"code", code}};

  const fs::path folder = core::get_app_dir() / "strategies";
  std::error_code ec;
  // With an error_code a failure surfaces as GenerationError and not as a filesystem_error. A
  // folder that already exists is no error.
  fs::create_directories(folder, ec);
  if (ec) throw GenerationError("cannot create " + folder.string() + ": " + ec.message());
  const fs::path source_path = folder / (strategy_id + ".py");
  const fs::path manifest_path = folder / (strategy_id + ".manifest.json");
  // The source goes first: a manifest is never seen without its source.
  if (!base::atomic_write_text(source_path, code)) throw GenerationError("cannot write " + source_path.string());
  if (!strategy::write_plugin_manifest(manifest_path, manifest_for(strategy_id, display_name)))
    throw GenerationError("cannot write " + manifest_path.string());
  // Code kept for this id in this process is stale now.
  strategy::forget_plugin_module("strategies." + strategy_id);
  // The module is forgotten under its entrypoint, the registry entry under the plain id. Both come
  // after the two writes, so a later load finds the new files.
  strategy::get_dynamic_strategy_registry().invalidate(strategy_id);

  return Json{{"valid", true},
              {"strategy_id", strategy_id},
              {"display_name", display_name},
              {"file_path", source_path.string()},
              {"manifest_path", manifest_path.string()},
              {"code", code},
              {"errors", Json::array()}};
}

}  // namespace pelmora::authoring
