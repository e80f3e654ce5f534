// Settings read from the environment: one variable is named in the planted
// docs, the other nowhere, which the docs check must report.
const char* get_env(const char* name);
const char* planted_root() { return get_env("PLANTED_ROOT"); }
const char* planted_level() { return get_env("PLANTED_LEVEL"); }
