// An in-process double of the delivery callable (deliver/push.hpp) that
// records each notice and can be told to fail; wrap it with
// deliver::Push::of(rec.push()). The double is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"

namespace kavio::testing::peers {

using PushNotice = deliver::PushNotice;

using Push = std::function<void(const PushNotice&)>;

class PushRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RecordingPush {
 public:
  // A callable recording into this double; it must not outlive it.
  Push push() {
    return [this](const PushNotice& n) {
      std::lock_guard lock(mu_);
      calls_.push_back(n);
      if (failures_ > 0) {
        --failures_;
        throw PushRefused("push refused by the test");
      }
      if (fail_when_ && fail_when_(n)) throw PushRefused("push refused by the test");
    };
  }
  // The next `count` calls are recorded and then fail.
  void fail_next(int count = 1) {
    std::lock_guard lock(mu_);
    failures_ = count;
  }
  // Calls for which `rule` holds are recorded and then fail (for example a
  // rich notice with actions, so that a plain retry goes through).
  void fail_when(std::function<bool(const PushNotice&)> rule) {
    std::lock_guard lock(mu_);
    fail_when_ = std::move(rule);
  }
  std::vector<PushNotice> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PushNotice> calls_;
  int failures_ = 0;
  std::function<bool(const PushNotice&)> fail_when_;
};

}  // namespace kavio::testing::peers
