# Bootstrap of the plug-in host: the strategy_sdk module, the import
# allow-list, the reduced built-ins and the request dispatcher. Runs once,
# before the lock-down; strategy code never sees this namespace.
import abc as _abc
import ast as _ast
import builtins as _builtins
import copy as _copy
import json as _json
import sys as _sys
import types as _types

# Modules a strategy may import; all are loaded now, before file access ends.
_ALLOWED_NAMES = [
    "math", "cmath", "statistics", "random", "collections", "collections.abc", "itertools",
    "functools", "operator", "bisect", "heapq", "enum", "typing", "dataclasses", "datetime",
    "decimal", "fractions", "numbers", "copy", "abc", "string", "re", "json",
]
_ALLOWED = {}
for _n in _ALLOWED_NAMES:
    _ALLOWED[_n] = __import__(_n, fromlist=["_"])
import collections.abc  # noqa: E402  (sub-module attribute on its package)

_REQUIRED = object()


def _record(name, fields):
    names = [f for f, _ in fields]

    def __init__(self, *args, **kwargs):
        if len(args) > len(names):
            raise TypeError(f"{name}() takes {len(names)} arguments but {len(args)} were given")
        values = dict(zip(names, args))
        for k, v in kwargs.items():
            if k not in names:
                raise TypeError(f"{name}() got an unexpected keyword argument '{k}'")
            if k in values:
                raise TypeError(f"{name}() got multiple values for argument '{k}'")
            values[k] = v
        for f, default in fields:
            if f in values:
                setattr(self, f, values[f])
            elif default is _REQUIRED:
                raise TypeError(f"{name}() missing required argument: '{f}'")
            else:
                setattr(self, f, _copy.deepcopy(default))

    def to_dict(self):
        return {f: getattr(self, f) for f in names}

    def __repr__(self):
        return name + "(" + ", ".join(f"{f}={getattr(self, f)!r}" for f in names) + ")"

    def __eq__(self, other):
        return type(other) is type(self) and self.to_dict() == other.to_dict()

    @classmethod
    def from_dict(cls, d):
        return cls(**{k: v for k, v in d.items() if k in names})

    return type(name, (), {"__init__": __init__, "to_dict": to_dict, "__repr__": __repr__, "__eq__": __eq__,
                           "__hash__": None, "from_dict": from_dict, "_fields": tuple(names),
                           "__module__": "strategy_sdk.types"})


R = _REQUIRED
_RECORDS = {
    "StrategyManifest": [("strategy_id", R), ("name", R), ("version", R), ("kind", R), ("entrypoint", R),
                         ("description", ""), ("author", ""), ("tags", []), ("capabilities", []),
                         ("supported_symbols", []), ("supported_timeframes", []), ("params_schema", {}),
                         ("default_mode", "builtin"), ("trust_level", "builtin")],
    "StrategyInitContext": [("strategy_id", R), ("strategy_version", R), ("config_revision", R), ("symbol", R),
                            ("timeframe", R), ("mode", R), ("config", {}), ("shared_features", {}), ("env", {})],
    "MarketSnapshot": [("symbol", R), ("timeframe", R), ("timestamp_ms", R), ("bars", []), ("params", {}),
                       ("bid", None), ("ask", None), ("mid", None), ("spread", None), ("indicators", {}),
                       ("regime", {}), ("session", {}), ("macro", {}), ("vol_ratio", 1.0),
                       ("session_mode", "NORMAL")],
    "StrategyIntent": [("strategy_id", R), ("strategy_version", R), ("config_revision", R), ("instance_id", R),
                       ("action", R), ("side", R), ("confidence", R), ("priority", 50), ("ttl_ms", 30000),
                       ("reason", ""), ("tags", []), ("entry_plan", {}), ("exit_plan", {}), ("diagnostics", {})],
    "StrategyRiskOpinion": [("allow", R), ("severity", "INFO"), ("recommended_action", "ALLOW"), ("score", 0.0),
                            ("reasons", []), ("overlays", {})],
    "TradeIntent": [("strategy_id", R), ("symbol", R), ("instance_id", R), ("action", R), ("side", R),
                    ("quantity", None), ("entry_price", None), ("stop_loss", None), ("take_profit", None),
                    ("time_in_force", "GTC"), ("metadata", {})],
    "RiskSnapshot": [("timestamp_ms", R), ("symbol", R), ("account_id", R), ("risk_state", R),
                     ("block_new_orders", False), ("reduce_only", False), ("margin_ratio", None),
                     ("exposure_ratio", None), ("spread_risk", None), ("volatility_risk", None),
                     ("event_risk", None), ("reasons", []), ("metrics", {})],
    "PortfolioStateView": [("account_id", R), ("symbol", R), ("position_side", "FLAT"), ("position_size", 0.0),
                           ("avg_entry_price", None), ("unrealized_pnl", None), ("realized_pnl", None),
                           ("risk_budget", {}), ("open_orders", [])],
    "RuntimeInstance": [("instance_id", R), ("strategy_id", R), ("strategy_name", ""),
                        ("strategy_version", "legacy"), ("allocation", 0.0), ("status", "running"),
                        ("role", "live_support"), ("config_revision", "manual"), ("param_overrides", {}),
                        ("template_snapshot", {}), ("metadata", {})],
    "SchedulerSnapshot": [("mode", "idle"), ("arbiter", "allocation-weighted"), ("reason", "no_running_instances"),
                          ("active_instance_ids", []), ("active_strategy_ids", []), ("instance_weights", {}),
                          ("strategy_weights", {}), ("strategy_instance_map", {}), ("config_revision", "manual"),
                          ("updated_at", "")],
    "AggregatedIntentContribution": [("instance_id", R), ("strategy_id", R), ("action", R), ("side", R),
                                     ("weight", R), ("confidence", R), ("signed_score", R), ("reason", "")],
    "AggregatedIntent": [("action", R), ("side", R), ("net_score", R), ("confidence", R), ("contributors", []),
                         ("blocked_reasons", []), ("selected_instance_id", ""), ("selected_strategy_id", ""),
                         ("metadata", {})],
    "StrategyHealth": [("strategy_id", R), ("loaded", False), ("healthy", True), ("last_error", None),
                       ("last_run_at_ms", None), ("last_latency_ms", None), ("consecutive_failures", 0),
                       ("config_revision", "manual"), ("strategy_version", "legacy")],
}
del R

types_mod = _types.ModuleType("strategy_sdk.types")
for _name, _fields in _RECORDS.items():
    setattr(types_mod, _name, _record(_name, _fields))


class StrategyPlugin(_abc.ABC):
    """Base of every strategy plug-in: a class that lacks any of the five
    operations cannot be instantiated."""

    @_abc.abstractmethod
    def manifest(self):
        raise NotImplementedError("manifest")

    @_abc.abstractmethod
    def initialize(self, ctx):
        raise NotImplementedError("initialize")

    @_abc.abstractmethod
    def on_market_snapshot(self, snapshot):
        raise NotImplementedError("on_market_snapshot")

    @_abc.abstractmethod
    def on_risk_check(self, intent, portfolio):
        raise NotImplementedError("on_risk_check")

    @_abc.abstractmethod
    def shutdown(self):
        raise NotImplementedError("shutdown")


StrategyPlugin.__module__ = "strategy_sdk.interfaces"
interfaces_mod = _types.ModuleType("strategy_sdk.interfaces")
interfaces_mod.StrategyPlugin = StrategyPlugin
sdk = _types.ModuleType("strategy_sdk")
sdk.StrategyPlugin = StrategyPlugin
sdk.types = types_mod
sdk.interfaces = interfaces_mod
for _name in ("MarketSnapshot", "PortfolioStateView", "RiskSnapshot", "StrategyHealth", "StrategyInitContext",
              "StrategyIntent", "StrategyManifest", "StrategyRiskOpinion", "TradeIntent"):
    setattr(sdk, _name, getattr(types_mod, _name))
_ALLOWED["strategy_sdk"] = sdk
_ALLOWED["strategy_sdk.types"] = types_mod
_ALLOWED["strategy_sdk.interfaces"] = interfaces_mod



# What a plug-in gets for an allowed module is a view of it: a fresh module
# object holding only the public names (no leading underscore) and no module
# objects except the allowed sub-modules (as their views). The real modules
# keep references to os, sys and the real built-ins (random._os,
# dataclasses.sys, random.__builtins__); the views have none of them.
def _public_view(name, real):
    view = _types.ModuleType(name, real.__doc__ if isinstance(real.__doc__, str) else None)
    for key, value in list(real.__dict__.items()):
        if key.startswith("_") or isinstance(value, _types.ModuleType):
            continue
        view.__dict__[key] = value
    return view


_VISIBLE = {n: _public_view(n, m) for n, m in _ALLOWED.items()}
for _n in _VISIBLE:
    _parent, _, _leaf = _n.rpartition(".")
    if _parent in _VISIBLE:
        _VISIBLE[_parent].__dict__[_leaf] = _VISIBLE[_n]


def _guarded_import(name, globals=None, locals=None, fromlist=(), level=0):
    if level:
        raise ImportError("relative imports are not allowed in strategy plug-ins")
    if not isinstance(name, str) or name not in _VISIBLE:
        raise ImportError(f"import of '{name}' is not allowed in strategy plug-ins")
    if fromlist:
        view = _VISIBLE[name]
        # Every name is checked here: a name the view lacks must not fall
        # through to the interpreter's own lookup of "<module>.<name>" among
        # the real loaded modules (from json import decoder).
        for attr in fromlist:
            if attr != "*" and (not isinstance(attr, str) or attr not in view.__dict__):
                raise ImportError(f"cannot import name '{attr}' from '{name}'")
        return view
    return _VISIBLE[name.split(".")[0]]


_REMOVED = {"open", "exec", "eval", "compile", "input", "breakpoint", "help", "exit", "quit", "copyright",
            "credits", "license", "__loader__", "__spec__", "memoryview", "globals", "vars", "locals"}
_SAFE_BUILTINS = {k: v for k, v in _builtins.__dict__.items() if k not in _REMOVED}
_SAFE_BUILTINS["__import__"] = _guarded_import

_module = None
_module_name = None
_plugin = None


def _plugin_classes(members):
    return sorted(n for n, v in members.items()
                  if isinstance(v, type) and issubclass(v, StrategyPlugin) and v is not StrategyPlugin)


# Two ways of finding the plug-in in a module, both starting with a callable
# create_plugin factory:
#   "module_class" (dynamic registry): the class named after the module in
#     CapWords, else the first plug-in class by member name;
#   "first_class" (built-in registry): the first plug-in class by member name.
_LOOKUPS = ("module_class", "first_class")


def _find_plugin(mod, module_name, params, lookup):
    members = mod.__dict__
    factory = members.get("create_plugin")
    if callable(factory):
        obj = factory(params)
        if not isinstance(obj, StrategyPlugin):
            raise TypeError(f"create_plugin() must return a StrategyPlugin, got {type(obj).__name__}")
        return obj
    cls_name = None
    if lookup == "module_class":
        last = module_name.rsplit(".", 1)[-1]
        cls_name = "".join(p[:1].upper() + p[1:].lower() for p in last.split("_"))
        if cls_name not in members:
            cls_name = None
    if cls_name is None:
        found = _plugin_classes(members)
        if not found:
            if lookup == "first_class":
                raise ImportError(f"No StrategyPlugin subclass or create_plugin() found in {module_name}")
            raise ImportError(f"No create_plugin() or StrategyPlugin subclass found in {module_name}")
        cls_name = found[0]
    obj = members[cls_name](params)
    if not isinstance(obj, StrategyPlugin):
        raise TypeError(f"{cls_name} must be a StrategyPlugin subclass")
    return obj


# "load" runs the module's top-level code; only when that succeeded does
# the engine count the module as loaded. "create" then builds the plug-in.
def _load(req):
    global _module, _module_name
    if _module is not None:
        raise RuntimeError("this host already holds a module")
    name = req["module"]
    mod = _types.ModuleType(name)
    mod.__dict__["__builtins__"] = _SAFE_BUILTINS
    code = _builtins.compile(req["source"], name.replace(".", "/") + ".py", "exec")
    _builtins.exec(code, mod.__dict__)
    _module, _module_name = mod, name
    return name


def _create(req):
    global _plugin
    if _module is None:
        raise RuntimeError("no module loaded")
    if _plugin is not None:
        raise RuntimeError("this host already holds a plug-in")
    lookup = req.get("lookup", "module_class")
    if lookup not in _LOOKUPS:
        raise ValueError(f"unknown plug-in lookup {lookup!r}")
    params = req.get("params")
    _plugin = _find_plugin(_module, _module_name, params if isinstance(params, dict) else {}, lookup)
    return type(_plugin).__name__


def _as_plain(value):
    if hasattr(value, "to_dict") and callable(value.to_dict):
        return value.to_dict()
    return value


def _record_arg(cls_name, value):
    return getattr(types_mod, cls_name).from_dict(value)


# "outline" parses a source without running it and describes its syntax
# tree in the order of a breadth-first walk (ast.walk): classes with their
# plain-name bases, function definitions with the classes around them and
# their plain-name return annotation, calls whose callee is a plain name or
# self.<name> with the functions around them, and the modules imports name.
# Classes and functions are numbered in walk order; "classes" and "defs"
# list the numbers of the enclosing ones, innermost first. A source the
# parser refuses gives {"syntax_error": <the parser's description>}.
def _outline(req):
    source = req["source"]
    if not isinstance(source, str):
        raise TypeError("source must be a text")
    try:
        tree = _ast.parse(source, "<plugin>", "exec")
    except SyntaxError as e:
        where = f" (line {e.lineno})" if e.lineno else ""
        return {"syntax_error": f"{e.msg}{where}"}
    except (ValueError, RecursionError, MemoryError) as e:
        return {"syntax_error": f"{type(e).__name__}: {e}" if str(e) else type(e).__name__}
    parent = {}
    number = {}
    nodes = []
    counts = {"class": 0, "def": 0}
    for node in _ast.walk(tree):
        for child in _ast.iter_child_nodes(node):
            parent[child] = node
        if isinstance(node, _ast.ClassDef):
            number[node] = counts["class"]
            counts["class"] += 1
        elif isinstance(node, (_ast.FunctionDef, _ast.AsyncFunctionDef)):
            number[node] = counts["def"]
            counts["def"] += 1

    def around(node):
        classes, defs = [], []
        up = parent.get(node)
        while up is not None:
            if isinstance(up, _ast.ClassDef):
                classes.append(number[up])
            elif isinstance(up, (_ast.FunctionDef, _ast.AsyncFunctionDef)):
                defs.append(number[up])
            up = parent.get(up)
        return classes, defs

    for node in _ast.walk(tree):
        if isinstance(node, _ast.ClassDef):
            bases = [b.id for b in node.bases if isinstance(b, _ast.Name)]
            nodes.append({"kind": "class", "index": number[node], "name": node.name, "bases": bases})
        elif isinstance(node, (_ast.FunctionDef, _ast.AsyncFunctionDef)):
            classes, defs = around(node)
            returns = node.returns.id if isinstance(node.returns, _ast.Name) else None
            nodes.append({"kind": "def", "index": number[node], "name": node.name, "classes": classes,
                          "returns": returns})
        elif isinstance(node, _ast.Call):
            f = node.func
            if isinstance(f, _ast.Name):
                callee = f.id
            elif isinstance(f, _ast.Attribute) and isinstance(f.value, _ast.Name) and f.value.id == "self":
                callee = "self." + f.attr
            else:
                continue
            classes, defs = around(node)
            nodes.append({"kind": "call", "callee": callee, "defs": defs})
        elif isinstance(node, _ast.Import):
            for alias in node.names:
                nodes.append({"kind": "import", "module": alias.name})
        elif isinstance(node, _ast.ImportFrom):
            nodes.append({"kind": "import", "module": node.module or ""})
    return {"nodes": nodes}


# The bars of the current run (the sandbox's walk over a bar history): the
# engine sends each bar once ("bars": "start" with the first ones, then
# "append" with the new ones) and the plug-in still receives the whole list.
# The list and its bars are read-only (a change raises TypeError; a copy of
# either is a plain, changeable list or dict), so a plug-in that alters what
# it was given cannot alter a later step, and no step copies the list.
def _refuse(self, *args, **kwargs):
    raise TypeError("the bars of a run are read-only; copy them to change them")


class _RunBar(dict):
    __slots__ = ()
    __setitem__ = __delitem__ = __ior__ = _refuse
    clear = pop = popitem = setdefault = update = _refuse

    def copy(self):
        return _thaw(self)

    def __copy__(self):
        return _thaw(self)

    def __deepcopy__(self, memo):
        return _thaw(self)

    def __reduce_ex__(self, protocol):
        return (dict, (_thaw(self),))


class _RunBars(list):
    __slots__ = ()
    __setitem__ = __delitem__ = __iadd__ = __imul__ = _refuse
    append = extend = insert = pop = remove = clear = sort = reverse = _refuse

    def copy(self):
        return list(self)

    def __copy__(self):
        return list(self)

    def __deepcopy__(self, memo):
        return [_thaw(b) for b in self]

    def __reduce_ex__(self, protocol):
        return (list, ([_thaw(b) for b in self],))


def _freeze(value):
    if isinstance(value, dict):
        return _RunBar((k, _freeze(v)) for k, v in value.items())
    if isinstance(value, list):
        return tuple(_freeze(v) for v in value)
    return value


def _thaw(value):
    if isinstance(value, dict):
        return {k: _thaw(v) for k, v in value.items()}
    if isinstance(value, tuple):
        return [_thaw(v) for v in value]
    return value


_run_bars = _RunBars()


def _snapshot_arg(req):
    snapshot = req["snapshot"]
    mode = req.get("bars")
    if mode is None:
        return _record_arg("MarketSnapshot", snapshot)
    global _run_bars
    sent = [_freeze(b) for b in (snapshot.get("bars") or [])]
    if mode == "start":
        _run_bars = _RunBars()
    elif mode != "append":
        raise ValueError(f"unknown bars mode {mode!r}")
    list.extend(_run_bars, sent)
    snapshot = dict(snapshot)
    snapshot["bars"] = _run_bars
    return _record_arg("MarketSnapshot", snapshot)


def _call(req):
    op = req["op"]
    if op == "outline":
        return _outline(req)
    if op == "load":
        return _load(req)
    if op == "create":
        return _create(req)
    if _plugin is None:
        raise RuntimeError("no plug-in loaded")
    if op == "manifest":
        return _as_plain(_plugin.manifest())
    if op == "initialize":
        return _as_plain(_plugin.initialize(_record_arg("StrategyInitContext", req["ctx"])))
    if op == "on_market_snapshot":
        return _as_plain(_plugin.on_market_snapshot(_snapshot_arg(req)))
    if op == "on_risk_check":
        return _as_plain(_plugin.on_risk_check(_record_arg("StrategyIntent", req["intent"]),
                                               _record_arg("PortfolioStateView", req["portfolio"])))
    if op == "shutdown":
        return _as_plain(_plugin.shutdown())
    raise ValueError(f"unknown operation {op!r}")


def _one_line(reply, **options):
    # A lone surrogate in a plug-in's text cannot travel as UTF-8: it is
    # replaced, so the reply stays a reply instead of breaking the protocol.
    text = _json.dumps(reply, ensure_ascii=False, **options)
    return text.encode("utf-8", "replace").decode("utf-8")


def _handle(line):
    # The reply echoes the request's id, so the engine can tell it from
    # anything else that reaches the pipe.
    req_id = None
    try:
        req = _json.loads(line)
        if isinstance(req, dict):
            req_id = req.get("id")
        result = _call(req)
        return _one_line({"id": req_id, "ok": True, "result": result}, allow_nan=False, default=_as_plain)
    except BaseException as e:  # noqa: B902  the plug-in's failure goes back to the engine
        try:
            text = str(e)
        except BaseException:
            text = "<unprintable error>"
        return _one_line({"id": req_id, "ok": False, "error_type": type(e).__name__, "error": text})


# Anything a plug-in prints goes to the host's error stream, never into the
# protocol.
_sys.stdout = _sys.stderr
