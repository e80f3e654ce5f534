/*
 * Turns the outline of a plug-in's syntax tree into a list of error messages, where an empty list
 * means a pass. The source goes to the plug-in host, and the flat node list that comes back is
 * walked several times: to pick the plug-in class, to gather its methods and to look for blocked
 * names. Nodes refer to the classes and functions around them by index, which is how nesting is
 * tested without a tree. A field the readers here find missing or mistyped raises an internal
 * error, which becomes the audit's message.
 */
#include "authoring/plugin_audit.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "base/text.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::authoring {

namespace {

// The entry count is part of the type, so a new name needs a higher number. A count set too high
// would fill the rest with empty names, which an empty module name would match.
constexpr std::array<std::string_view, 23> kBlockedImports = {
    "code",   "codeop", "compileall", "concurrent.futures", "ctypes",     "fcntl",     "gc",        "importlib",
    "inspect", "marshal", "mmap",     "multiprocessing",    "os",         "pickle",    "pty",       "resource",
    "shutil", "signal", "socket",     "subprocess",         "sys",        "threading", "traceback"};

constexpr std::array<std::string_view, 12> kBlockedCalls = {"__import__", "compile", "delattr", "eval",
                                                            "exec",       "getattr", "globals", "hasattr",
                                                            "locals",     "open",    "setattr", "vars"};

constexpr std::array<std::string_view, 5> kRequiredOperations = {"manifest", "initialize", "on_market_snapshot",
                                                                 "on_risk_check", "shutdown"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// A type of its own lets audit_outline turn shape errors into a message while other exceptions
// pass through.
class OutlineShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws instead of giving a default, since a field passed over in silence could hide a blocked
// import or call. The result refers into the node, which must outlive it.
const Json& member(const Json& node, const char* key) {
  if (!node.is_object() || !node.contains(key)) throw OutlineShapeError(std::string("a node without ") + key);
  return node.at(key);
}

std::string text_member(const Json& node, const char* key) {
  const Json& v = member(node, key);
  if (!v.is_string()) throw OutlineShapeError(std::string("a node whose ") + key + " is not a text");
  return v.get<std::string>();
}

// Items that are not whole numbers are passed over; a missing list, or a value that is no list,
// throws.
bool holds_index(const Json& node, const char* key, long long index) {
  const Json& list = member(node, key);
  if (!list.is_array()) throw OutlineShapeError(std::string("a node whose ") + key + " is not a list");
  return std::any_of(list.begin(), list.end(),
                     [&](const Json& v) { return v.is_number_integer() && v.get<long long>() == index; });
}

long long index_of(const Json& node) {
  const Json& v = member(node, "index");
  if (!v.is_number_integer()) throw OutlineShapeError("a node whose index is not a whole number");
  return v.get<long long>();
}

// The table entry an imported module name matches, if any.
std::optional<std::string_view> blocked_import(const std::string& module) {
  // "os.path" is cut to "os" and matches; "concurrent.futures" misses as "concurrent" and matches
  // by its full name. Without a dot, substr keeps the whole name.
  const std::string first = module.substr(0, module.find('.'));
  for (const std::string& name : {first, module})
    for (std::string_view entry : kBlockedImports)
      if (entry == name) return entry;
  return std::nullopt;
}

std::vector<std::string> audit_nodes(const Json& nodes) {
  std::vector<std::string> errors;
  // The plug-in class: the last one met in the walk.
  std::optional<long long> plugin_class;
  for (const Json& node : nodes) {
    if (text_member(node, "kind") != "class") continue;
    const Json& bases = member(node, "bases");
    if (bases.is_array() && std::find(bases.begin(), bases.end(), Json("StrategyPlugin")) != bases.end())
      plugin_class = index_of(node);
  }
  // Without the class there is nothing to tie methods to, so the later checks are skipped; this
  // one message already fails the audit.
  if (!plugin_class) return {"interface: no StrategyPlugin subclass found"};

  std::set<std::string> defined;
  // The pointers stay valid because the node list is not changed here. A class can define the
  // method more than once, and each definition is checked.
  std::vector<const Json*> snapshot_defs;
  for (const Json& node : nodes) {
    // Requiring the plug-in class's index keeps methods of unrelated classes from counting as
    // defined.
    if (text_member(node, "kind") != "def" || !holds_index(node, "classes", *plugin_class)) continue;
    const std::string name = text_member(node, "name");
    defined.insert(name);
    if (name == "on_market_snapshot") snapshot_defs.push_back(&node);
  }
  std::vector<std::string> missing_names;
  for (std::string_view op : kRequiredOperations)
    if (!defined.count(std::string(op))) missing_names.emplace_back(op);
  // The table is not in alphabetical order: a class lacking "shutdown" and "initialize" is
  // reported as {'initialize', 'shutdown'}.
  std::sort(missing_names.begin(), missing_names.end());
  if (!missing_names.empty()) {
    std::vector<std::string> quoted;
    for (const auto& n : missing_names) quoted.push_back(base::py_repr(Json(n)));
    errors.push_back("preflight: missing methods: {" + base::join(quoted, ", ") + "}");
  }

  for (const Json* def : snapshot_defs) {
    // A value that is not a text passes, so the return annotation is checked just where the
    // outline gives one as a name.
    const Json& returns = member(*def, "returns");
    if (returns.is_string() && returns.get<std::string>() != "StrategyIntent")
      errors.push_back("preflight: on_market_snapshot returns " + returns.get<std::string>() +
                       ", expected StrategyIntent");
    const long long index = index_of(*def);
    for (const Json& node : nodes)
      if (text_member(node, "kind") == "call" && text_member(node, "callee") == "self.on_market_snapshot" &&
          holds_index(node, "defs", index))
        errors.push_back("preflight: self-referencing call detected (on_market_snapshot calls itself)");
  }

  // Nodes outside the plug-in class count too, because Python runs module-level code on import.
  for (const Json& node : nodes) {
    const std::string kind = text_member(node, "kind");
    if (kind == "import") {
      if (auto entry = blocked_import(text_member(node, "module")))
        errors.push_back("security: blocked import '" + std::string(*entry) + "'");
    } else if (kind == "call") {
      const std::string callee = text_member(node, "callee");
      // The whole callee text must equal an entry, so a dotted one such as "re.compile" is not
      // taken for "compile".
      if (listed(kBlockedCalls, callee)) errors.push_back("security: blocked call '" + callee + "'");
    }
  }
  return errors;
}

}  // namespace

std::vector<std::string> audit_outline(const Json& outline) {
  // Tested before the node list, which an outline with a syntax error need not have.
  if (outline.is_object() && outline.contains("syntax_error")) {
    const Json& why = outline.at("syntax_error");
    return {"syntax error: " + (why.is_string() ? why.get<std::string>() : why.dump())};
  }
  try {
    const Json* nodes = outline.is_object() && outline.contains("nodes") ? &outline.at("nodes") : nullptr;
    if (!nodes || !nodes->is_array()) throw OutlineShapeError("no list of nodes");
    return audit_nodes(*nodes);
  } catch (const OutlineShapeError& e) {
    return {std::string("audit: the plug-in host's outline is unusable: ") + e.what()};
  }
}

std::vector<std::string> audit_plugin_source(const std::string& source, const strategy::PluginHostOptions& options) {
  // Checked before the host is asked, so an oversized source costs no parse; a source of exactly
  // the limit goes on.
  if (source.size() > strategy::kPluginModuleMaxBytes)
    return {"audit: source larger than " + std::to_string(strategy::kPluginModuleMaxBytes) + " bytes"};
  Json outline;
  try {
    outline = strategy::PluginHostClient::outline_source(source, options);
  } catch (const std::exception& e) {
    // Fail closed: a source nobody could parse in the host is not written.
    return {std::string("audit: the plug-in host could not check the source: ") + e.what()};
  }
  return audit_outline(outline);
}

}  // namespace pelmora::authoring
