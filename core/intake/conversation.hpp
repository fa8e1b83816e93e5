// Conversation semantics: the kind of conversation that carries a message,
// from the source id and the chat id alone. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavio::intake::conversation {

inline constexpr const char* DIRECT = "direct";
inline constexpr const char* GROUP = "group";
inline constexpr const char* BROADCAST = "broadcast";
inline constexpr const char* NEWSLETTER = "newsletter";
inline constexpr const char* UNKNOWN = "unknown";
const std::vector<std::string>& KINDS();

std::string classify(const std::string& source, const std::optional<std::string>& chat_id);
// Whether the row may evidence a one-to-one relationship with the owner.
bool relationship_eligible(const std::string& source, const std::optional<std::string>& chat_id,
                           const std::optional<std::string>& stored_kind);

}  // namespace kavio::intake::conversation
