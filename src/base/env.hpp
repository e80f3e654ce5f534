#pragma once
// Environment variables.

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::base {

// The variable's value, absent when unset.
std::optional<std::string> get_env(const char* name);
// The trimmed value, absent when unset or blank.
std::optional<std::string> get_env_nonblank(const char* name);
// True when the trimmed value is exactly "1" (child and gate markers).
bool env_is_one(const char* name);
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);
// The user's home folder (HOME, else the password database).
std::string home_dir();

}  // namespace pelmora::base
