// The logging interface of the library: four printf-style writers and named
// sub-loggers ("Recv", "Send", "Socket", "AppState", "QRChannel").
//
// The writers format only when their level is on, so a disabled level costs
// one virtual call. `Noop()` is the shared discarding logger, safe from any
// task; `RecordingLogger` keeps every line for tests (thread-safe).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::log {

enum class Level { Debug, Info, Warn, Error };
std::string_view level_name(Level l);

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(Level level, std::string line) = 0;
  virtual LoggerPtr Sub(std::string_view module) = 0;

  template <class... A>
  void Debugf(std::string_view format, const A&... args) { logf(Level::Debug, format, args...); }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) { logf(Level::Error, format, args...); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) { logf(Level::Info, format, args...); }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) { logf(Level::Warn, format, args...); }

 private:
  template <class... A>
  void logf(Level level, std::string_view format, const A&... args) {
    if (Enabled(level)) Write(level, Format(format, args...));
  }
};

// The process-wide discarding logger; Sub returns itself.
const LoggerPtr& Noop();

class RecordingLogger : public Logger {
 public:
  struct Line {
    std::string module;  // "Client/Recv" for sub-loggers
    Level level;
    std::string text;
  };
  static std::shared_ptr<RecordingLogger> Create(std::string module = {}, Level min = Level::Debug);

  bool Enabled(Level level) const override { return level >= min_; }
  void Write(Level level, std::string line) override;
  LoggerPtr Sub(std::string_view module) override;
  std::vector<Line> Lines() const;

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  RecordingLogger(std::shared_ptr<Store> store, std::string module, Level min)
      : store_(std::move(store)), module_(std::move(module)), min_(min) {}
  std::shared_ptr<Store> store_;
  std::string module_;
  Level min_;
};

}  // namespace tobrin::log
