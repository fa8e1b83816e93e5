// What a test's client dispatched and logged: every event in order, and the
// lines of a recording logger.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/client.h"
#include "tobrin/util/log/log.h"

namespace tobrin::test_events {

// The handler owns the record with the log: a client's events are dispatched
// on tasks of their own, and one may arrive after the test let go of its log.
struct EventLog {
  struct Record {
    std::mutex mu;
    std::vector<events::Event> list;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
  void attach(Client& c) {
    c.AddEventHandler([r = record](const events::Event& e) {
      std::lock_guard lk(r->mu);
      r->list.push_back(e);
    });
  }
  std::size_t size() {
    std::lock_guard lk(record->mu);
    return record->list.size();
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lk(record->mu);
    std::size_t n = 0;
    for (auto& e : record->list) n += e.Name() == name;
    return n;
  }
  template <class T>
  std::optional<T> first() {
    std::lock_guard lk(record->mu);
    for (auto& e : record->list)
      if (auto* p = e.As<T>()) return *p;
    return std::nullopt;
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(record->mu);
    std::vector<T> out;
    for (auto& e : record->list)
      if (auto* p = e.As<T>()) out.push_back(*p);
    return out;
  }
};

// Whether the logger recorded exactly this line.
inline bool logged(const std::shared_ptr<log::RecordingLogger>& log, const std::string& text) {
  for (auto& l : log->Lines())
    if (l.text == text) return true;
  return false;
}

}  // namespace tobrin::test_events
