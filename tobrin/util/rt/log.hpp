// Structured logger a context carries. The default discards everything.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tobrin::rt {

enum class Level { debug, info, warn, error };

struct Field {
  std::string key;
  std::string value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // The one method a logger supplies; the four helpers below only fix the level and forward to it.
  virtual void write(Level level, std::string_view msg, const std::vector<Field>& fields) = 0;

  // The field list is taken by value and dies when the call returns, so a logger that keeps fields
  // or the message must copy them in write.
  void debug(std::string_view m, std::vector<Field> f = {}) { write(Level::debug, m, f); }
  void info(std::string_view m, std::vector<Field> f = {}) { write(Level::info, m, f); }
  void warn(std::string_view m, std::vector<Field> f = {}) { write(Level::warn, m, f); }
  void error(std::string_view m, std::vector<Field> f = {}) { write(Level::error, m, f); }
};

class NoopLogger final : public Logger {
 public:
  void write(Level, std::string_view, const std::vector<Field>&) override {}
};

Logger& noop_logger();

}  // namespace tobrin::rt
