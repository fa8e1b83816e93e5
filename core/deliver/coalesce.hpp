// Proposals that arrive in piles: each member is its own recommendation, but
// the owner hears of the pile once. The group key is spelled only here.
#pragma once

#include <string>

namespace kavio::deliver::coalesce {

inline constexpr const char* MEMBER_CODE = "coalesced_member";
inline constexpr const char* SUMMARY_CODE = "coalesced_summary";

// "coalesce_group:<domain>/<type>"
std::string group_marker(const std::string& domain, const std::string& type);
// A LIKE pattern (escape '\') matching the key only as a whole JSON string
// element of a reason_codes text.
std::string group_probe(const std::string& domain, const std::string& type);

}  // namespace kavio::deliver::coalesce
