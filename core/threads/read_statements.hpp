// The per-row statements of the thread index and detail, named here so that
// the readers run these very texts and the plan check can walk them.
//
// Each is run once per candidate thread or per shown row, so each must find
// its rows through an index that starts with its equality columns; a plan
// that scans the table makes the index cost what the database holds instead
// of what the page shows.
#pragma once

#include <string_view>
#include <vector>

namespace kavio::threads::read_statements {

// The others of a chat: the incoming senders, most frequent first. The
// senders index is named because the planner would otherwise take the
// (is_from_me, ts) index and visit every incoming message there is; it holds
// every column read, so the groups come in index order without a table read.
inline constexpr const char* CHAT_OTHERS =
    "SELECT sender_alias, sender_name FROM messages INDEXED BY idx_messages_chat_senders "
    "WHERE source = ? AND chat_id = ? AND is_from_me = 0 "
    "GROUP BY sender_alias, sender_name ORDER BY COUNT(*) DESC, MIN(id) LIMIT 8";

// The two messages before and after one in its chat.
inline constexpr const char* MESSAGES_BEFORE =
    "SELECT * FROM messages WHERE source = ?1 AND chat_id = ?2 AND (ts < ?3 OR (ts = ?3 AND id < ?4)) "
    "ORDER BY ts DESC, id DESC LIMIT 2";
inline constexpr const char* MESSAGES_AFTER =
    "SELECT * FROM messages WHERE source = ?1 AND chat_id = ?2 AND (ts > ?3 OR (ts = ?3 AND id > ?4)) "
    "ORDER BY ts, id LIMIT 2";

// What a node is about: its active outgoing links to active nodes.
inline constexpr const char* NODE_LINKS =
    "SELECT e.created_at, n.id, n.label, n.type, n.node_key FROM graph_edges e JOIN graph_nodes n "
    "ON n.id = e.dst_id WHERE e.src_id = ? AND e.status = 'active' AND n.status = 'active' "
    "AND e.type IN ('about', 'concerns', 'related') ORDER BY e.id LIMIT 6";

inline constexpr const char* NODE_BY_KEY = "SELECT * FROM graph_nodes WHERE type = ? AND node_key = ?";
inline constexpr const char* NODE_FACTS_BY_KEY = "SELECT id, type, status FROM graph_nodes WHERE type = ? AND node_key = ?";

// The steps of one case, and whether a node is a standing duty's.
inline constexpr const char* CASE_STEPS = "SELECT * FROM agent_steps WHERE responsibility_id = ? ORDER BY seq";
inline constexpr const char* STANDING_DUTY_OF_NODE =
    "SELECT 1 FROM responsibilities WHERE source_node_id = ? AND substr(work_key, 1, 14) = 'standing-duty:' LIMIT 1";

inline constexpr const char* COMPARISONS_OF_NODE =
    "SELECT * FROM thread_comparisons WHERE source_node_id = ? ORDER BY id";

// One statement of the list: the table (or its alias in the statement) that
// is searched per row, and the equality columns its index must start with.
struct Statement {
  std::string_view name;
  std::string_view sql;
  std::string_view table;
  std::vector<std::string_view> equality;
};

inline const std::vector<Statement>& all() {
  static const std::vector<Statement> list = {
      {"chat_others", CHAT_OTHERS, "messages", {"source", "chat_id", "is_from_me"}},
      {"messages_before", MESSAGES_BEFORE, "messages", {"source", "chat_id"}},
      {"messages_after", MESSAGES_AFTER, "messages", {"source", "chat_id"}},
      {"node_links", NODE_LINKS, "e", {"src_id"}},
      {"node_by_key", NODE_BY_KEY, "graph_nodes", {"type", "node_key"}},
      {"node_facts_by_key", NODE_FACTS_BY_KEY, "graph_nodes", {"type", "node_key"}},
      {"case_steps", CASE_STEPS, "agent_steps", {"responsibility_id"}},
      {"standing_duty_of_node", STANDING_DUTY_OF_NODE, "responsibilities", {"source_node_id"}},
      {"comparisons_of_node", COMPARISONS_OF_NODE, "thread_comparisons", {"source_node_id"}},
  };
  return list;
}

}  // namespace kavio::threads::read_statements
