/*
 * Wraps the C library's environment calls, returning copies so that a later `set_env` cannot
 * change a value already read.
 */
#include "base/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"

namespace pelmora::base {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_env_nonblank(const char* name) {
  auto v = get_env(name);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

bool env_is_one(const char* name) {
  auto v = get_env(name);
  return v && trim(*v) == "1";
}

// The final 1 makes `setenv` replace an existing value.
void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { ::unsetenv(name); }

std::string home_dir() {
  // A blank HOME counts as unset, so the password entry is tried next, then the root folder.
  if (auto h = get_env_nonblank("HOME")) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace pelmora::base
