// chat_web_tools: the owner's public web look-ups. Nothing private leaves in
// a query or an address: a query is frozen only from the owner's own public
// clause, and an address passes only when it is a public https page. This
// file holds the word lists and the query and address rules; the reads
// themselves are not built yet.
//
// Contract: pure functions apart from reading the vault; nothing raises for
// any input.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::chat::web_tools {

const std::vector<std::string>& PRIVATE_QUERY_WORDS();
const std::vector<std::string>& PROTECTED_SEGMENTS();
const std::vector<std::string>& PRIVATE_TOP_LEVEL();
const std::vector<std::string>& PUBLIC_QUALIFIERS();

bool credential_shaped(const std::string& text);
// No credential-shaped token, the vault's leak check passes, and scrubbing
// leaves it unchanged (without a database only the first test counts).
bool public_text(store::Db* con, const std::string& text);
// The normal form of a query that passes the query rule, else none.
std::optional<std::string> query_normal_form(store::Db* con, const nlohmann::ordered_json& query);
// The normal form when it also occurs in the owner's request (white space
// collapsed) as a run bounded by non-word characters, letters and case alike.
std::optional<std::string> authorize_owner_query(store::Db* con, const std::string& owner_request,
                                                 const nlohmann::ordered_json& proposed_public_query);
// A model-chosen query about an owner subject.
bool tactical_query(store::Db* con, const nlohmann::ordered_json& query, const std::string& subject);
bool address_allowed(store::Db* con, const nlohmann::ordered_json& url);

}  // namespace kavio::chat::web_tools
