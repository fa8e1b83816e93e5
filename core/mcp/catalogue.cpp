/*
 * Builds one fixed JSON table of server descriptions and answers lookups over it. The table comes
 * to life on the first call that needs it and is only read afterwards; the lookups hand out copies
 * of its entries, while brings() and manifest() work on whatever entry the caller passes in. An
 * entry's shape decides its role: base() gives the descriptive fields, sign_in() adds what a
 * sign-in needs, and signs_in() later recognises such an entry by its fields, with no separate
 * flag. A new entry therefore takes part in the sign-in lookups as soon as it has the right
 * `oauth` and `url`.
 */
#include "mcp/catalogue.hpp"

namespace kavio::mcp::catalogue {

namespace {

// The hosted servers this catalogue names, each its own constant.
constexpr const char* SLACK_MCP_URL = "https://mcp.slack.com/mcp";
constexpr const char* NOTION_MCP_URL = "https://mcp.notion.com/mcp";
// The host is written out beside its URL, not parsed from it. sign_in() stores it in
// `upstream_hosts`, so a change to the host in one constant needs the same change in the other.
constexpr const char* NOTION_MCP_HOST = "mcp.notion.com";
constexpr const char* LINEAR_MCP_URL = "https://mcp.linear.app/mcp";
constexpr const char* LINEAR_MCP_HOST = "mcp.linear.app";

// Documentation and source references.
constexpr const char* KAVIO_REFERENCE = "https://kavio.invalid/docs/native-sources";
constexpr const char* KAVIO_ACTIONS_REFERENCE = "https://kavio.invalid/docs/connected-actions";
constexpr const char* SLACK_REFERENCE = "https://docs.slack.dev/ai/mcp-server";
constexpr const char* NOTION_REFERENCE = "https://developers.notion.com/docs/get-started-with-mcp";
constexpr const char* LINEAR_REFERENCE = "https://linear.app/docs/mcp";
constexpr const char* FILESYSTEM_REFERENCE =
    "https://github.com/modelcontextprotocol/servers/tree/main/src/filesystem";
// The two candidates under evaluation: a neutral handle and a placeholder
// reference, to be replaced by the reviewed repository once one is chosen.
constexpr const char* CANDIDATE_PUBLISHER = "independent-developer";
constexpr const char* IMAP_CANDIDATE_REFERENCE = "https://example.org/candidates/imap-mcp";
constexpr const char* CALENDAR_CANDIDATE_REFERENCE = "https://example.org/candidates/google-calendar-mcp";

// Starting from Json::array() keeps an empty list as [] where a default-constructed Json would
// stay null.
Json words(std::initializer_list<const char*> items) {
  Json out = Json::array();
  for (const char* i : items) out.push_back(i);
  return out;
}

// The fields common to all entries. Json is an ordered type, so the order written here is also the
// order in which an entry prints. Ten of the parameters are plain text pointers, so two swapped
// arguments still compile: check a new call against this list position by position.
Json base(const char* id, const char* name, const char* location, const char* status, Json reads, Json writes,
          const char* authentication, const char* licence, const char* publisher, const char* reference,
          const char* change_detection, const char* data_flow) {
  return Json{{"id", id},
              {"name", name},
              {"location", location},
              {"status", status},
              {"reads", std::move(reads)},
              {"writes", std::move(writes)},
              {"authentication", authentication},
              {"licence", licence},
              {"publisher", publisher},
              {"reference", reference},
              {"change_detection", change_detection},
              {"data_flow", data_flow}};
}

// Turns a base() entry into a sign-in entry, in place. `url` and `oauth` are the two fields
// signs_in() looks for; `provider` is what for_provider() matches, `source` is what brings()
// translates, and `poll` is what poll_spec() hands out.
void sign_in(Json& e, const char* url, const char* host, const char* provider, const char* source, Json oauth,
             Json poll) {
  e["url"] = url;
  e["provider"] = provider;
  // Stored as a list even for one kind. brings() accepts a list or a single text, and manifest()
  // takes the first element.
  e["source"] = Json::array({source});
  e["adapter"] = "generic";
  e["reviewed"] = false;
  e["upstream_hosts"] = Json::array({host});
  e["oauth"] = std::move(oauth);
  e["read_tools"] = Json::array();
  e["poll"] = std::move(poll);
}

// A function-local static is initialised once, even when several threads arrive together, and the
// const reference keeps callers from changing it. The order of the push_back calls is the
// catalogue order that remote_entries() keeps and that decides which entry for_provider() finds
// first.
const Json& ENTRIES() {
  static const Json entries = [] {
    Json out = Json::array();
    out.push_back(base("kavio-native", "Kavio native sources", "local", "bundled",
                       words({"Messages and IMAP mail", "Google/CalDAV/ICS calendars", "Designated files",
                              "Browser history", "Mac state", "Phone signals", "Health", "Location"}),
                       Json::array(), "Existing paired bridge and macOS permissions", "Same as Kavio", "Kavio",
                       KAVIO_REFERENCE, "Scheduled reads; durable source IDs and commit-before-ack",
                       "Native source → local MCP process → local core interpretation"));
    out.push_back(base("kavio-native-actions", "Kavio connected actions", "local", "bundled",
                       words({"Connection readiness"}),
                       words({"Email", "Email unsubscribe", "Google/CalDAV calendar changes", "WhatsApp text messages"}),
                       "Existing service credentials; WhatsApp sending requires separate pairing",
                       "Kavio and bundled dependency licences", "Kavio", KAVIO_ACTIONS_REFERENCE,
                       "Action receipts and connection readiness checks",
                       "Persisted typed action → separate local MCP process → connected service"));
    // Kept in a variable so that a `url` can be added after base(). It gets no `oauth` block, so
    // signs_in() is false for it and neither remote_entries() nor for_provider() returns it,
    // although entry() does.
    Json slack = base("slack-official", "Slack", "provider", "requires_kavio_marketplace_app",
                      words({"History", "Threads", "Search", "Files"}),
                      words({"Messages", "Reactions", "Channels", "Canvases"}),
                      "Slack OAuth with a registered internal or Marketplace app",
                      "Slack service terms; hosted service, not bundled source", "Slack", SLACK_REFERENCE,
                      "Scheduled retrieval; do not assume subscription replay",
                      "Slack provider → local core; no third-party MCP hosting");
    slack["url"] = SLACK_MCP_URL;
    out.push_back(std::move(slack));
    out.push_back(base("imap-mcp", "IMAP mail (candidate)", "local", "evaluation",
                       words({"Mail", "Folders", "Attachments"}), words({"Optional mailbox management"}),
                       "IMAP password/app password; Node 22 runtime required", "MIT", CANDIDATE_PUBLISHER,
                       IMAP_CANDIDATE_REFERENCE,
                       "Poll; disable AiSeen server-side marking for read-only ingestion",
                       "Mail provider → local MCP process → local core"));
    out.push_back(base("google-calendar-mcp", "Google Calendar (candidate)", "local", "evaluation",
                       words({"Calendars", "Events"}), words({"Calendar event management"}),
                       "Google OAuth; distribution client and scope review required", "MIT", CANDIDATE_PUBLISHER,
                       CALENDAR_CANDIDATE_REFERENCE, "Polling; preserve event and recurrence identities",
                       "Google → local MCP process → local core"));
    out.push_back(base("filesystem", "Designated files (candidate)", "local", "evaluation",
                       words({"Files in approved roots"}), words({"Files in approved roots"}),
                       "OS permissions and explicit allowed roots", "MIT", "Model Context Protocol",
                       FILESYSTEM_REFERENCE, "Scheduled scan; no durable replay guarantee",
                       "Approved local folders → local MCP process → local core"));
    Json notion = base("notion", "Notion", "provider", "remote_sign_in", words({"Pages", "Databases", "Search"}),
                       words({"Pages", "Databases", "Comments"}),
                       "Notion sign-in (OAuth 2.1, dynamic client registration)",
                       "Notion service terms; hosted service, not bundled source", "Notion", NOTION_REFERENCE,
                       "Scheduled retrieval", "Notion provider → local core; no third-party MCP hosting");
    // `dcr` true is enough by itself for signs_in() to accept the entry. In the feed binding,
    // `since_argument` is a dotted name whose first part, `filters`, is an object already present
    // in `arguments`; its format is a plain date, where the Linear entry below uses a datetime.
    sign_in(notion, NOTION_MCP_URL, NOTION_MCP_HOST, "notion", "notes",
            Json{{"client_id", ""}, {"redirect_uri", "http://127.0.0.1:47932/callback"}, {"scope", "default"},
                 {"dcr", true}},
            Json{{"tool", "notion-search"},
                 {"adapter", "notes_v1"},
                 {"arguments",
                  Json{{"query", ""},
                       {"sort", "last_edited"},
                       {"page_size", 50},
                       {"max_highlight_length", 280},
                       {"filters", Json{{"edited_by_user_ids", Json::array({"me"})}}}}},
                 {"since_argument", "filters.last_edited_date_range.start_date"},
                 {"since_format", "date"}});
    out.push_back(std::move(notion));
    Json linear = base("linear", "Linear", "provider", "remote_sign_in", words({"Issues", "Projects", "Comments"}),
                       words({"Issues", "Comments"}), "Linear sign-in (OAuth 2.1, dynamic client registration)",
                       "Linear service terms; hosted service, not bundled source", "Linear", LINEAR_REFERENCE,
                       "Scheduled retrieval", "Linear provider → local core; no third-party MCP hosting");
    // The redirect uses port 47933, one above Notion's 47932, so the two sign-ins do not share a
    // callback address. This binding also carries `cursor_argument` and `owner_only`, which the
    // Notion one lacks, so code reading a binding has to treat both as optional.
    sign_in(linear, LINEAR_MCP_URL, LINEAR_MCP_HOST, "linear", "tasks",
            Json{{"client_id", ""}, {"redirect_uri", "http://127.0.0.1:47933/callback"}, {"scope", "read write"},
                 {"dcr", true}},
            Json{{"tool", "list_issues"},
                 {"adapter", "tasks_v1"},
                 {"arguments", Json{{"assignee", "me"}, {"orderBy", "updatedAt"}, {"limit", 50}}},
                 {"since_argument", "updatedAt"},
                 {"since_format", "datetime"},
                 {"cursor_argument", "cursor"},
                 {"owner_only", true}});
    out.push_back(std::move(linear));
    return out;
  }();
  return entries;
}

}  // namespace

// A vector of pairs, not a map, because the order is part of the contract and a map would sort by
// key. The first member is the kind as it appears in an entry's `source`, so a new kind there
// needs a row here or brings() drops it.
const std::vector<std::pair<std::string, std::string>>& SOURCE_WORDS() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"mail", "Mail"}, {"calendar", "Calendar"}, {"messages", "Messages"}, {"notes", "Notes"}, {"tasks", "Tasks"}};
  return v;
}

Json catalogue() {
  return Json{{"version", 1},
              {"entries", ENTRIES()},
              {"custom_servers", true},
              {"automatic_downloads", false},
              {"discovery_grants_authority", false}};
}

// A linear search that returns a copy of the match, or nullopt for an unknown id. Reading e["id"]
// from a const object requires the key to exist, which holds because base() writes it into every
// entry.
std::optional<Json> entry(const std::string& entry_id) {
  for (const auto& e : ENTRIES())
    if (e["id"] == entry_id) return e;
  return std::nullopt;
}

// Takes any JSON, since callers may pass entries that are not from the table: each type is checked
// before the value is read, and a wrong type gives false, not an exception.
bool signs_in(const Json& e) {
  if (!e.is_object()) return false;
  const auto oauth = e.find("oauth");
  const auto url = e.find("url");
  if (oauth == e.end() || !oauth->is_object() || url == e.end() || !url->is_string()) return false;
  // Either of the two is enough. {"client_id": "c"} passes without `dcr`, and `dcr` true passes
  // without a client id. An empty client id counts as none, and `dcr` must be the JSON boolean:
  // the text "true" or the number 1 does not match.
  const auto client = oauth->find("client_id");
  const auto dcr = oauth->find("dcr");
  return (client != oauth->end() && client->is_string() && !client->get_ref<const std::string&>().empty()) ||
         (dcr != oauth->end() && *dcr == true);
}

// With the present table this gives notion, then linear. If nothing qualified, the result would be
// an empty array, not null.
Json remote_entries() {
  Json out = Json::array();
  for (const auto& e : ENTRIES())
    if (signs_in(e)) out.push_back(e);
  return out;
}

// A missing `provider` reads as null, which equals no text, so such an entry is passed over. An
// entry that has the provider id but fails signs_in() is passed over too.
std::optional<Json> for_provider(const std::string& provider_id) {
  for (const auto& e : ENTRIES())
    if (signs_in(e) && e.value("provider", Json()) == provider_id) return e;
  return std::nullopt;
}

// Words come out in the order of the entry's `source`, not of SOURCE_WORDS(): ["tasks", "unknown",
// "calendar"] gives Tasks, Calendar. A kind listed twice gives its word twice.
std::vector<std::string> brings(const Json& e) {
  std::vector<std::string> out;
  if (!e.is_object() || !e.contains("source")) return out;
  // The contains() check above must come first, because operator[] on a const object does not
  // insert a missing key and may not be used to look for one.
  const Json& source = e["source"];
  auto add = [&](const Json& kind) {
    if (!kind.is_string()) return;
    for (const auto& [k, word] : SOURCE_WORDS())
      if (k == kind.get_ref<const std::string&>()) out.push_back(word);
  };
  if (source.is_array())
    for (const auto& k : source) add(k);
  else
    add(source);
  return out;
}

// Expects an object, as value() throws for any other JSON type. A missing field falls back to a
// default, so an incomplete entry still gives a manifest with every key below, though `url` or
// `source` may be null.
Json manifest(const Json& e) {
  Json oauth = e.is_object() && e.contains("oauth") && e["oauth"].is_object() ? e["oauth"] : Json::object();
  // Added to the copy only: for notion the account is "mcp-notion", while the catalogue's own
  // `oauth` block stays without one.
  oauth["account"] = "mcp-" + e.value("id", std::string());
  Json source = e.value("source", Json());
  // Reduces the list to one kind: ["notes"] becomes "notes", [] becomes null and a plain text
  // stays as it is. The conditional copies the element before `source` is overwritten.
  if (source.is_array()) source = source.empty() ? Json() : source[0];
  // `reviewed` and the two tool maps are fixed here, not taken from the entry, so no entry can
  // bring approvals along. The entry's `read_tools` is a list, whereas the manifest holds objects.
  Json m{{"transport", "http"},
         {"location", "provider"},
         {"url", e.value("url", Json())},
         {"upstream_hosts", e.value("upstream_hosts", Json::array())},
         {"oauth", std::move(oauth)},
         {"source", std::move(source)},
         {"adapter", e.value("adapter", std::string("generic"))},
         {"reviewed", false},
         {"read_tools", Json::object()},
         {"write_tools", Json::object()}};
  // Without a binding the key is left out altogether, not set to null.
  if (e.is_object() && e.contains("poll")) m["poll"] = e["poll"];
  return m;
}

// nullopt means either an unknown id or an entry without a binding; a caller that must tell them
// apart has to ask entry() first.
std::optional<Json> poll_spec(const std::string& entry_id) {
  auto e = entry(entry_id);
  if (!e || !e->contains("poll")) return std::nullopt;
  return (*e)["poll"];
}

}  // namespace kavio::mcp::catalogue
