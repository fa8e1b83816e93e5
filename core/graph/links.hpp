// graph_links: sideways links between nodes, so the graph is no star around
// the owner, and the drawing salience of the graph explorer.
//
// The link pass (run inside every full projection pass, after the expiry
// tidy) links a claim to the threads and events its source messages belong
// to, an event to its threads and to the place its location text names, and
// a topic to the threads that mention it and the people in them; a thread
// keeps its strongest TOPIC_FANOUT topics, a person their strongest
// INTEREST_FANOUT interests. It only
// inserts: an edge with the same ends and type in any status is left alone,
// so owner rejections and confirmations stand and a repeated pass writes
// nothing. Nothing it writes is queued and nothing links to the owner node.
// Message bodies are read only by the topic rule, inside the process, through
// a word index built once per pass; no body text reaches a label, key,
// property or evidence reference. No model is called.
//
// Contract: project works on the caller's connection and commits it (graph
// writes commit by themselves); it raises what the store raises.
// drawing_salience is pure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "graph/project.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::links {

inline constexpr double LINK_CONFIDENCE = 0.6;
inline constexpr double TOPIC_CONFIDENCE = 0.5;
inline constexpr double PLACE_TEXT_CONFIDENCE = 0.5;
inline constexpr double CONFIDENCE_CAP = 0.7;
inline constexpr int SCAN_LIMIT = 5000;
inline constexpr int EVENT_INDEX_LIMIT = 20000;
inline constexpr std::size_t MESSAGE_REFS_MAX = 20;
inline constexpr int TOPIC_WINDOW_DAYS = 90;
inline constexpr int TOPIC_MESSAGES_MAX = 20000;
inline constexpr std::size_t THREAD_MESSAGES_MAX = 200;
inline constexpr std::size_t TOPIC_EVIDENCE = 3;
// Topics one thread is linked to (`topic_of`), at most.
inline constexpr std::size_t TOPIC_FANOUT = 20;
// Interests one person is linked to (`interested_in`), at most: as many as the
// day planner's interests read follows.
inline constexpr std::size_t INTEREST_FANOUT = 12;
// Edges a pass writes per transaction: few commits, and a bounded write lock.
inline constexpr std::size_t LINK_BATCH = 1000;
inline constexpr std::size_t TOPIC_LABEL_MIN = 4;
inline constexpr std::size_t PLACE_TEXT_MIN = 3;
inline constexpr std::size_t PLACE_TEXT_MAX = 120;
inline constexpr std::size_t CONTAINED_PLACE_MIN = 4;

// Lower-cased, white space collapsed, and leading and trailing blanks,
// punctuation, quotes, brackets, dashes, slashes and bars removed.
std::string normalise(std::string_view text);
// Whether the needle occurs with no letter, digit or underscore right before or after it.
bool whole_word(std::string_view text, std::string_view needle);

// Where the pass records the inputs its last finished run saw (the kv table).
inline constexpr const char* PASS_MARK_KEY = "graph.links.mark";

// The claim, event and topic rules in that order; none when the inputs are
// those of the last finished pass (then nothing would be written).
void project(store::Db& con, const util::Clock& clock, project::Tally& tally, std::int64_t owner_id);
// The topic rule alone.
void link_topics(store::Db& con, const util::Clock& clock, project::Tally& tally, std::int64_t owner_id);

// Deletes the active topic links beyond each node's bound that nobody
// decided on: per thread the `topic_of` edges past its TOPIC_FANOUT, per
// person (never the owner) the `interested_in` edges past INTEREST_FANOUT.
// Confirmed and rejected links are never deleted and are counted first, then
// the active ones in the order written, which the pass keeps strongest first;
// links of another status (a merge's superseded ones) are kept and counted
// last. The next pass finds every bounded node full and writes nothing.
// Commits in batches; the number deleted.
long long prune_topic_links(store::Db& con);

// How insistently a node draws itself. node: {user_confirmed, confidence,
// type, updated_at}; incident_edges: [{user_confirmed, confidence}, ...];
// type_order: type -> rank (a missing type counts as 8); verdict: "remind",
// "changed" or none. Rounded to 4 places.
double drawing_salience(const nlohmann::ordered_json& node, const nlohmann::ordered_json& incident_edges,
                        util::Instant now, const std::map<std::string, int>& type_order,
                        const std::optional<std::string>& verdict);

}  // namespace kavio::graph::links
