// The process environment behind one interface, as the clock is: rooms read
// variables through environment(), and a test puts its own set in force for
// a scope with ScopedEnvironment, leaving the real environment untouched.
//
// Reads are safe from any thread. An override must outlive every read made
// while it is in force (its scope ends after the threads reading it have).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::util {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; none when it is unset (an empty value is a value).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable, for a child process's environment.
  virtual std::map<std::string, std::string> all() const = 0;
};

// The real environment of this process.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  std::map<std::string, std::string> all() const override;
};

// A fixed set of variables.
class MapEnvironment final : public Environment {
 public:
  explicit MapEnvironment(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  std::map<std::string, std::string> all() const override { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

// The real environment, whatever override is in force. For code that writes
// the process environment and must save what it replaces.
const Environment& process_environment();

// The environment in force: the process's unless a test replaced it.
const Environment& environment();
inline std::optional<std::string> env_get(std::string_view name) { return environment().get(name); }

// Puts `replacement` in force until the object's end, then the one before.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& replacement);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const Environment* previous_;
};

}  // namespace kavio::util
