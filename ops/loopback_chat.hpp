// The rule for the chat endpoint override of the WhatsApp programs: ws or wss,
// no user part, a loopback host, as the core's one rule reads an address.
#pragma once

#include <string>

#include "net/loopback.hpp"

namespace ops {

inline bool loopback_chat_url(const std::string& url) {
  const auto a = kavio::net::loopback::parse(url);
  return a.scheme && (*a.scheme == "ws" || *a.scheme == "wss") && !a.userinfo && a.host &&
         kavio::net::loopback::is_loopback_name(*a.host);
}

}  // namespace ops
