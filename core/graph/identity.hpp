// identity: same-person proposals between sender identities (a message
// source and its sender handle) that carry the same captured display name,
// normalised, and the local display name of an identity. Proposals never
// assert: only the owner's verdict (1 same person, -1 not) decides a link,
// and no later run touches a decided link.
//
// Everything here is raw personal data for the owner's own window: a display
// name never goes into graph labels, chat history or anything sent to a
// model. Each call takes the caller's connection; the writers commit it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::identity {

inline constexpr std::size_t CAPTURED_NAME_MAX = 160;
inline constexpr double MULTI_TOKEN_CONFIDENCE = 0.75;
inline constexpr double SINGLE_TOKEN_CONFIDENCE = 0.5;

// Trimmed; empty when shorter than 2 characters, holding "@" or no letter;
// else NFKC, full case fold, white space runs to one blank.
std::string normalize_name(std::string_view name);

// One identity under one normalised name, with its newest named message id.
struct NamedIdentity {
  std::string source, handle;
  std::int64_t latest_message_id = 0;
};
struct NamedGroup {
  std::string name_norm;
  std::vector<NamedIdentity> identities;   // sorted by (source, handle)
};
// Messages not sent by the owner with a sender name; WhatsApp only from
// direct chats or unknown ones whose chat id is no group, broadcast or
// newsletter id. Groups in name order.
std::vector<NamedGroup> named_identities(store::Db& con);

// Writes or refreshes every undecided proposal; the rows inserted or
// refreshed (a refresh that would change nothing writes nothing, so a rerun
// over unchanged messages counts 0). Commits once.
long long propose_links(store::Db& con, const util::Clock& clock);

// Sets the verdict (1 or -1) whatever it was; false when no link has that id.
// Commits.
bool confirm_link(store::Db& con, const util::Clock& clock, std::int64_t link_id, bool same_person);

// The undecided links touching one identity, highest confidence first, then
// by id: {"id", "this", "other", "shared_name", "confidence", "evidence",
// "reason_codes"}.
nlohmann::ordered_json pending_links_for(store::Db& con, const std::string& source, const std::string& sender_raw);

// The captured name of an identity: its newest named message's name, trimmed
// and cut to 160 characters; none when its normalised form is empty.
std::optional<std::string> captured_name(store::Db& con, const std::string& source, const std::string& sender_raw);
// The captured name, else that of the first owner-confirmed partner (link id
// order) that has one; else none.
std::optional<std::string> display_name(store::Db& con, const std::string& sender_raw, const std::string& source);

}  // namespace kavio::graph::identity
