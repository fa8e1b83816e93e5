// The one test of a direct phone-number user address: "<5 to 20 digits>@"
// followed by the phone server part of the client library's constants table.
#pragma once

#include <string>
#include <string_view>

#include "tobrin/types/constants.h"

namespace kavio::connectors::whatsapp {

inline bool phone_user_jid(std::string_view s) {
  const std::string suffix =
      "@" + tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer);
  if (s.size() <= suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
  const std::string_view user = s.substr(0, s.size() - suffix.size());
  if (user.size() < 5 || user.size() > 20) return false;
  for (char c : user)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kavio::connectors::whatsapp
