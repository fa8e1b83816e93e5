// The one callable type through which every notice leaves for the owner's
// phone, and the notice it carries. A Push knows whether it is the channel
// router's own (channels.hpp): only then does a caller hand it the
// recommendation id, which only the companion queue takes. Pushes raise on
// any failure of their transport and return once the notice was handed
// over. Copyable; safe to call from several threads when its function is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace kavio::deliver {

struct PushNotice {
  std::string title;
  std::string body;
  std::optional<std::string> delay{};          // a duration, Unix seconds or an instant, as given
  int priority = 3;                            // 1 to 5
  nlohmann::ordered_json actions = nullptr;    // list of button objects, or null
  std::optional<std::int64_t> recommendation_id{};
};

inline constexpr const char* TRANSPORT_UNAVAILABLE = "delivery transport is not available";

// No transport behind the chosen channel, or a transport that refused.
class DeliveryError : public util::DomainError {
 public:
  explicit DeliveryError(const std::string& detail = TRANSPORT_UNAVAILABLE)
      : util::DomainError("delivery_unavailable", TRANSPORT_UNAVAILABLE, false, detail) {}
};

class Push {
 public:
  using Fn = std::function<void(const nlohmann::ordered_json& cfg, const PushNotice& notice)>;

  Push() = default;   // no transport: every call raises DeliveryError
  explicit Push(Fn fn, bool router = false) : fn_(std::move(fn)), router_(router) {}
  // A callable that needs no configuration (the recording double of tests).
  static Push of(std::function<void(const PushNotice&)> fn) {
    return Push([fn = std::move(fn)](const nlohmann::ordered_json&, const PushNotice& n) { fn(n); });
  }

  void operator()(const nlohmann::ordered_json& cfg, const PushNotice& notice) const {
    if (!fn_) throw DeliveryError();
    fn_(cfg, notice);
  }
  bool is_router() const { return router_; }

 private:
  Fn fn_;
  bool router_ = false;
};

}  // namespace kavio::deliver
