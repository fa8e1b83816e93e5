/*
 * Serves the owner's view of the knowledge graph, verdicts on suggested links, relationships and
 * tidy proposals, and the text folders and notes. Handlers check the request's shape first and
 * refuse with 400 before a connection is opened; the work itself is done by the views, graph,
 * commitments and corpus modules. Where a module throws its own refusal type, the handler closes
 * the connection and sends the exception's text, rolling back first if the call could write.
 * Successful replies are sent after the connection is closed.
 */
#include "routes/knowledge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>


#include "commitments/mind_relationships.hpp"
#include "connectors/corpus/corpus.hpp"
#include "connectors/corpus/reading.hpp"
#include "llm/json_call.hpp"
#include "mcp/native_sources.hpp"
#include "persona/registry.hpp"
#include "graph/nodes.hpp"
#include "graph/identity.hpp"
#include "graph/tidy_night.hpp"

#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "views/graph_display.hpp"
#include "views/graph_map.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/query.hpp"

namespace kavio::routes {

using http::RouteHost;
using http::parse_query;

using nlohmann::ordered_json;
using views::_graph_local_label;
using views::graph_map;
using views::graph_node;
using views::graph_search;
using views::graph_search_term;
using views::GraphReply;

namespace knowledge_routes {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// The first value of a key, or none.
std::optional<std::string> first_value(const Query& q, const std::string& key) {
  for (const auto& [k, v] : q)
    if (k == key) return v;
  return std::nullopt;
}

// A status other than 200 must come with a body holding a string under error, since it is read
// without a check. On success, a non-empty text is already serialized JSON and is sent as it
// stands; otherwise the body is serialized here.
void answer(Exchange& ex, const GraphReply& reply) {
  if (reply.status != 200) return ex.deny(reply.status, reply.body["error"].get<std::string>());
  if (!reply.text.empty()) return ex.send(200, reply.text, "application/json");
  ex.json(reply.body);
}

}  // namespace

void get_graph_search(RouteHost& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  const std::string term = graph_search_term(first_value(q, "q").value_or(""));
  // Nothing left to search for is an empty result, not an error, and it is answered without
  // opening a connection.
  if (term.empty()) return ex.json({{"nodes", ordered_json::array()}});
  store::Db con = server.con();
  ordered_json body = graph_search(con, term);
  con.close();
  ex.json(body);
}

void get_graph_node(RouteHost& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  store::Db con = server.con();
  // A missing id is passed on as an empty string, so graph_node decides what to answer.
  GraphReply reply = graph_node(con, first_value(q, "id").value_or(""));
  con.close();
  answer(ex, reply);
}

void get_graph_map(RouteHost& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  store::Db con = server.con();
  // The whole query goes along, since graph_map reads its own parameters, and the current time is
  // passed in from the host's clock.
  GraphReply reply = graph_map(con, q, server.clock().now());
  con.close();
  answer(ex, reply);
}

// ---- the owner's verdicts on same-person and tidy suggestions ----

namespace {

// An integer that is not a boolean (a float such as 3.0 is no id either).
std::optional<std::int64_t> whole_id(const ordered_json& body) {
  // Checked here so that callers may pass any parsed JSON: a list such as [1] gives none, like an
  // object without id.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("id");
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned 64-bit. 9223372036854775808 is one above
  // INT64_MAX and would turn negative in the cast, so it is refused; 9223372036854775807 still
  // passes.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

void post_mind_identity(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "expected JSON {id}");
  const auto id = whole_id(body);
  if (!id) return ex.deny(400, "id must be a number");
  // Both the confirm and the reject path are bound to this handler, so the path carries the
  // verdict: anything but confirm means not the same person. A new path bound here would count as
  // a rejection.
  const bool same = ex.request().path == "/api/mind/identity/confirm";
  store::Db con = server.con();
  const bool found = graph::identity::confirm_link(con, server.clock(), *id, same);
  con.close();
  // found is false when no suggestion was waiting under the id, which is a 404, while a malformed
  // id was a 400 above.
  if (!found) return ex.deny(404, "nothing is waiting under that number");
  ex.json({{"ok", true}});
}

// ---- the owner's audit of one inferred relationship ----

namespace mr = commitments::mind_relationships;

void get_relationship_evidence(RouteHost& server, Exchange& ex) {
  const Query q = parse_query(ex.request().query);
  const std::string raw = first_value(q, "edge_id").value_or("");
  std::optional<std::int64_t> id;
  // Plain digits only: "-5", "+5" and " 5" would all be accepted by stoll but are refused here.
  // The cast to unsigned char matters because isdigit is undefined for negative char values.
  if (!raw.empty() && std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return std::isdigit(c); })) {
    try {
      id = std::stoll(raw);
    } catch (const std::out_of_range&) {
    }
  }
  if (!id) return ex.deny(400, "edge_id required");
  store::Db con = server.con();
  ordered_json reply;
  try {
    reply = mr::inspect(con, *id);
  } catch (const mr::RelationshipEvidenceError& e) {
    con.close();
    return ex.deny(404, e.what());
  }
  con.close();
  ex.json(reply);
}

namespace {

// The body as a JSON object with an integer edge_id, or the refusal sent.
std::optional<std::pair<ordered_json, std::int64_t>> relationship_body(Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return std::nullopt;
  ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    ex.deny(400, "expected JSON");
    return std::nullopt;
  }
  const auto it = body.find("edge_id");
  // The value is wrapped under the key id so that whole_id applies the same rules to it: no
  // booleans, no floats, nothing above INT64_MAX.
  const auto id = it == body.end() ? std::nullopt : whole_id(ordered_json{{"id", *it}});
  if (!id) {
    ex.deny(400, "edge_id required");
    return std::nullopt;
  }
  return std::make_pair(std::move(body), *id);
}

}  // namespace

void post_relationship_decide(RouteHost& server, Exchange& ex) {
  auto got = relationship_body(ex);
  // An empty result means the request is already dealt with; a second reply must not be sent here.
  if (!got) return;
  const auto& [body, id] = *got;
  const auto decision = body.find("decision");
  if (decision == body.end() || !decision->is_string()) return ex.deny(400, "decision required");
  store::Db con = server.con();
  ordered_json reply;
  try {
    // body is const here, and operator[] on a const object requires the key to exist, hence the
    // contains check. Without the key, decide gets a JSON null. The wording of the decision is
    // checked there, not here.
    reply = mr::decide(con, server.clock(), id, decision->get<std::string>(),
                       body.contains("relationship_kind") ? body["relationship_kind"] : ordered_json());
  } catch (const mr::RelationshipEvidenceError& e) {
    // Undoes whatever decide wrote before it refused, so a 400 leaves no partial change from this
    // connection.
    con.rollback();
    con.close();
    return ex.deny(400, e.what());
  }
  con.close();
  ex.json(reply);
}

void post_relationship_role(RouteHost& server, Exchange& ex) {
  auto got = relationship_body(ex);
  if (!got) return;
  const auto& [body, id] = *got;
  const auto action = body.find("action");
  if (action == body.end() || !action->is_string()) return ex.deny(400, "action required");
  // Only the action's type is checked here. The optional fields are copied as raw JSON whatever
  // their type, and a key that is absent leaves the RoleRequest default in place, so decide_role
  // must judge both.
  mr::RoleRequest req;
  req.action = action->get<std::string>();
  if (body.contains("role_id")) req.role_id = body["role_id"];
  if (body.contains("label")) req.label = body["label"];
  if (body.contains("role_code")) req.role_code = body["role_code"];
  if (body.contains("direction")) req.direction = body["direction"];
  if (body.contains("purposes")) req.purposes = body["purposes"];
  // The re-projection runs under the live settings, as the nightly pass does.
  const auto cfg = server.cfg();
  store::Db con = server.con();
  ordered_json reply;
  try {
    reply = mr::decide_role(con, *cfg, server.clock(), id, req);
  } catch (const mr::RelationshipEvidenceError& e) {
    con.rollback();
    con.close();
    return ex.deny(400, e.what());
  }
  con.close();
  ex.json(reply);
}

void get_graph_tidy(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  // At most 100 proposals are requested per call.
  ordered_json proposals = graph::tidy_night::pending_proposals(con, 100);
  // The window shows each node under its local label.
  for (auto& p : proposals)
    for (const char* side : {"keep", "drop", "node"}) {
      if (!p.contains(side)) continue;
      // The labels need the database, so this runs before the connection is closed. A node that
      // can't be found is passed as a null pointer, and the label function supplies the text for
      // that case too.
      const auto node = graph::get_node(con, p[side]["id"].get<std::int64_t>());
      p[side]["label"] = _graph_local_label(con, node ? &*node : nullptr);
    }
  con.close();
  ex.json({{"proposals", proposals}});
}

void post_graph_tidy_decide(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, "expected JSON {id, decision}");
  const auto id = whole_id(body);
  if (!id) return ex.deny(400, "id must be a number");
  const auto decision = body.find("decision");
  // The order of the tests matters: the type is checked before get<std::string>, which would throw
  // on a number or null. The match is exact, so "Accept" is refused.
  if (decision == body.end() || !decision->is_string() ||
      (decision->get<std::string>() != "accept" && decision->get<std::string>() != "reject"))
    return ex.deny(400, "decision must be accept or reject");
  const bool accept = decision->get<std::string>() == "accept";
  store::Db con = server.con();
  const bool found = graph::tidy_night::decide(con, server.clock(), *id, accept);
  con.close();
  if (!found) return ex.deny(404, "nothing is waiting under that number");
  ex.json({{"ok", true}, {"status", accept ? "accepted" : "rejected"}});
}

// ---- the owner's text folders ----

namespace corpus = connectors::corpus;

void get_intake_files(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = corpus::status(con, corpus::read_corpus_settings(*server.cfg()));
  con.close();
  ex.json(body);
}

namespace {

// The corpus reader on the native sources server and the local model.
corpus::Reader corpus_reader(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // The returned Reader must not outlive con or clock, which ask holds by reference; cfg is copied
  // into it. native holds nothing and takes its connection, settings and clock from each call.
  corpus::Reader r;
  r.native = [](store::Db& c, const ordered_json& k, const util::Clock& t, const std::string& source,
                const std::string& tool, const ordered_json& args) {
    return mcp::native_sources::call(c, k, t, source, tool, args);
  };
  r.ask = [cfg, &clock, &con](const std::string& system, const std::string& user, const ordered_json& schema) {
    return llm::json_call::ollama_json(cfg, system, user, &con, corpus::PURPOSE, schema, &clock, true);
  };
  // The persona is optional for reading: if it can't be loaded, the stance stays empty and the
  // reader is still returned.
  try {
    r.stance = persona::load_persona(persona::configured_name(cfg)).compose_stance();
  } catch (const std::exception&) {
    r.stance.clear();
  }
  return r;
}

// The refusal travels as an IntakeError, so this must be called inside the try block of
// post_intake, which turns it into a 400 with the given text.
std::string text_or_refuse(const ordered_json& body, const char* key, const char* refusal) {
  return util::text_or_refused(body, key, [&] { throw corpus::IntakeError(refusal); }).value_or("");
}

}  // namespace

// Serves both intake paths. The note path saves the text; the files path runs a scan or changes
// the folders, depending on operation. All of them share one transaction, committed at the end or
// rolled back on an IntakeError.
void post_intake(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, "Expected intake settings.");
  const bool note = ex.request().path == "/api/intake/note";
  const auto cfg = server.cfg();
  store::Db con = server.con();
  ordered_json reply;
  try {
    if (note) {
      const std::string text = text_or_refuse(body, "text", "Write a note of at most 64 KB");
      reply = corpus::save_note(con, text);
    } else {
      const std::string op = text_or_refuse(body, "operation", "Choose add_root or remove_root");
      const auto reader = corpus_reader(con, *cfg, server.clock());
      // scan needs no path, so it is split off before path is read. Every other operation goes to
      // change_roots, where an unknown one has to be refused.
      if (op == "scan") {
        reply = corpus::scan_now(con, *cfg, server.clock(), reader);
      } else {
        const std::string folder = text_or_refuse(body, "path", "Choose an absolute text/Markdown folder");
        // The callback borrows con, cfg and reader by reference, so change_roots has to run it
        // during the call and not keep it.
        reply = corpus::change_roots(con, corpus::read_corpus_settings(*cfg), op, folder,
                                     [&] { corpus::retire_missing(con, *cfg, server.clock(), reader.native); });
      }
    }
    // The commit stays inside the try block, after the work has succeeded, and covers all three
    // branches.
    con.commit();
  } catch (const corpus::IntakeError& e) {
    con.rollback();
    con.close();
    return ex.deny(400, e.what());
  }
  con.close();
  ex.json(reply);
}

// Identity confirm and reject share a handler, as do intake files and note. Those handlers compare
// the request path with one of the literals below, so renaming a path here means changing the
// comparison too.
void register_knowledge_routes() {
  http::register_route("GET", "/api/mind/relationship-evidence", get_relationship_evidence);
  http::register_route("GET", "/api/intake/files", get_intake_files);
  http::register_route("GET", "/api/graph/node", get_graph_node);
  http::register_route("GET", "/api/graph/search", get_graph_search);
  http::register_route("GET", "/api/graph/map", get_graph_map);
  http::register_route("POST", "/api/mind/identity/confirm", post_mind_identity);
  http::register_route("POST", "/api/mind/identity/reject", post_mind_identity);
  http::register_route("POST", "/api/mind/relationship/decide", post_relationship_decide);
  http::register_route("POST", "/api/mind/relationship/role", post_relationship_role);
  http::register_route("POST", "/api/intake/files", post_intake);
  http::register_route("POST", "/api/intake/note", post_intake);
  http::register_route("GET", "/api/graph/tidy", get_graph_tidy);
  http::register_route("POST", "/api/graph/tidy/decide", post_graph_tidy_decide);
}

}  // namespace knowledge_routes
}  // namespace kavio::routes
