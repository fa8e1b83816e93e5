// web_tools: the owner's public web look-ups. Nothing private leaves in a query
// or an address: a query is frozen only from the owner's own public clause, and
// an address passes only when it is a public https page. Every result is
// untrusted and grants no outside write; grants are read from the connection
// rows at each call and compared by value before and after every outside call.
//
// Contract: the rules are pure functions apart from reading the vault;
// execute and replay_permitted answer every refusal as a result and raise
// only storage errors.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "net/public_page.hpp"
#include "util/clock.hpp"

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

inline constexpr const char* SETTINGS_PATH = "Settings → Accounts → Connections";
inline constexpr const char* FETCH_TOOL = "fetch";
inline constexpr const char* FETCH_MODE_RESULT = "direct_https_pinned_v1";
inline constexpr const char* FETCH_MODE_URL = "direct_url_v1";
inline constexpr const char* PAGE_READS_GRANT = "public_page_reads";
inline constexpr std::size_t RESULTS_PER_SEARCH = 5;
inline constexpr std::size_t PAGE_CHARS = 5500;
inline constexpr std::size_t TITLE_CHARS = 160;
inline constexpr std::size_t SNIPPET_CHARS = 600;

// The first 24 hex digits of the SHA-256 of the address as a JSON string.
std::string result_id(const std::string& url);
// SHA-256 hex of the request key as a JSON string.
std::string request_scope(const std::string& request_key);
// A value bounded for the model: text only, HTML references decoded,
// credential-shaped tokens redacted, blanks collapsed, control characters
// dropped, scrubbed with the vault and cut to `cap` characters.
std::string bounded_text(store::Db& con, const nlohmann::ordered_json& value, std::size_t cap);
// The binding fingerprint of (connection, tool) when its row, consent,
// reviewed manifest and inventory all grant it; none for anything else.
std::optional<std::string> grant(store::Db& con, const std::string& connection_id, const std::string& tool);
// Whether web_lookup.public_page_reads is exactly true (absent: true).
bool page_reads_enabled(const nlohmann::ordered_json& cfg);

// The two tools offered to the model, web_search then web_read.
std::vector<tool_protocol::ToolSpec> catalogue();

// One web tool call under the frozen owner plan `selection`; `search_receipt`
// is the newest ok web_search result of the same run (null when none).
// `resolve` replaces the system's name resolver for page reads (harness).
tool_protocol::ToolResult execute(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                  const std::string& name, const nlohmann::ordered_json& args,
                                  const nlohmann::ordered_json& request_key, const nlohmann::ordered_json& owner_request,
                                  const nlohmann::ordered_json& selection,
                                  const nlohmann::ordered_json& search_receipt = nullptr,
                                  const net::public_page::Resolver& resolve = {});

// Whether a stored web_search or web_read result may be shown again, judged
// without any network call.
bool replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      const std::string& name, const nlohmann::ordered_json& receipt);

}  // namespace kavio::chat::web_tools
