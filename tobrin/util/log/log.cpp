#include "tobrin/util/log/log.h"

namespace tobrin::log {
namespace {

class NoopLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string) override {}
  LoggerPtr Sub(std::string_view) override { return Noop(); }
};

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

const LoggerPtr& Noop() {
  static const LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

std::shared_ptr<RecordingLogger> RecordingLogger::Create(std::string module, Level min) {
  return std::shared_ptr<RecordingLogger>(new RecordingLogger(std::make_shared<Store>(), std::move(module), min));
}

void RecordingLogger::Write(Level level, std::string line) {
  std::lock_guard lock(store_->mu);
  store_->lines.push_back({module_, level, std::move(line)});
}

LoggerPtr RecordingLogger::Sub(std::string_view module) {
  std::string name = module_.empty() ? std::string(module) : module_ + "/" + std::string(module);
  return std::shared_ptr<RecordingLogger>(new RecordingLogger(store_, std::move(name), min_));
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

}  // namespace tobrin::log
