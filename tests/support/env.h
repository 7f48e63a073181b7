#pragma once

// Setting and clearing environment variables in tests (POSIX and Windows).

#include <cstdlib>
#include <string>

namespace kavo::testsupport {

// The variable that names the home folder the program uses.
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
#else
inline constexpr const char* kHomeVar = "HOME";
#endif

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable
#else
  unsetenv(name);
#endif
}

}  // namespace kavo::testsupport
