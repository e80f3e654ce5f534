// The module's header, found through its -isystem flag.
inline int probe_value() { return 42; }
