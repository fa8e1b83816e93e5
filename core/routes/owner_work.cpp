/*
 * Serves the owner's work over HTTP by passing each request to the domain modules and writing
 * their result back as JSON. A handler opens a connection from the server, calls the module with
 * it, closes it and then answers. The POST handlers read the body first, so a request without one
 * never opens a connection. No state is kept here between requests, and the handlers are reached
 * by path once register_owner_work_routes has run.
 */
#include "routes/owner_work.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commitments/review_routes.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "inbox/routes.hpp"
#include "preparation/documents.hpp"
#include "preparation/replies.hpp"
#include "responsibility/routes.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "views/agency_view.hpp"
#include "views/work_view.hpp"

namespace kavio::routes::owner_work_routes {

using nlohmann::ordered_json;

// The reply views come from preparation and the cases from responsibility; the hook built here is
// what joins the two.
void get_responsibilities(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  responsibility::routes::ReplyHooks hooks;
  // The handle is captured by value, so the hook does not lean on the local variable, and the
  // connection arrives as an argument.
  hooks.view = [cfg](store::Db& c, const util::Clock& clock, const ordered_json& record) {
    return preparation::replies::reply_view(c, *cfg, clock, record);
  };
  // The reads' call log rows guard nothing: one sync before the answer.
  store::DeferredSync one_sync(con);
  const auto a = responsibility::routes::get_responsibilities(con, server.clock(), hooks);
  // Must run while the connection is still open, and before the answer goes out.
  one_sync.finish();
  // The answer is a finished value by now, so a slow client does not hold the connection while it
  // is written.
  con.close();
  ex.json(a.body, a.status);
}

void get_day_work(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  // The route returns the status first, while ex.json takes the body first, hence the swapped
  // order below.
  const auto [status, body] = views::work_view::day_work_route(con, server.clock(), *server.cfg());
  con.close();
  ex.json(body, status);
}

void get_day_work_linked(RouteHost& server, Exchange& ex) {
  std::optional<std::string> source_ref, block_id;
  // The first value of a key wins: source_ref=a&source_ref=b gives a. A key that is absent stays
  // nullopt, which the view can tell from an empty text.
  for (const auto& [k, v] : http::parse_query(ex.request().query)) {
    if (k == "source_ref" && !source_ref) source_ref = v;
    if (k == "block_id" && !block_id) block_id = v;
  }
  store::Db con = server.con();
  const auto [status, body] = views::work_view::day_work_linked_route(con, server.clock(), *server.cfg(), source_ref, block_id);
  con.close();
  ex.json(body, status);
}

void get_drafts(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto [status, body] = preparation::drafts_route(con, server.clock());
  con.close();
  ex.json(body, status);
}

void post_drafts_decide(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  // Without a body the handler stops here and writes no answer of its own.
  if (!raw) return;
  store::Db con = server.con();
  // The body is passed on as raw text, so the module's verdict on its content comes back in the
  // status.
  const auto [status, body] = preparation::decide_route(con, server.clock(), *raw);
  con.close();
  ex.json(body, status);
}

void post_responsibilities_observe(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = responsibility::routes::post_observe(con, server.clock(), *raw);
  con.close();
  ex.json(a.body, a.status);
}

void post_responsibilities_reply(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto cfg = server.cfg();
  // The send syncs what led to it first; what it left is synced once before
  // the answer.
  store::DeferredSync one_sync(con);
  const auto [status, body] = preparation::replies::select_route(con, *cfg, server.clock(), *raw);
  // The sync comes before the answer, so a success is not reported ahead of it.
  one_sync.finish();
  con.close();
  ex.json(body, status);
}

void post_responsibilities_reply_decide(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto [status, body] = preparation::replies::decide_route(con, server.clock(), *raw);
  con.close();
  ex.json(body, status);
}

void get_inbox(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  // Not const, because a 200 with an object body gets message_questions added. Other answers go
  // out as the inbox built them; indexing an array by a text key would throw.
  auto a = inbox::routes::get_inbox(con, server.clock());
  // The intake's open asks, each with the message it asks about.
  if (a.status == 200 && a.body.is_object()) a.body["message_questions"] = views::agency_view::open_ask_decisions(con);
  // Closed only now, since the open asks are read on the same connection.
  con.close();
  ex.json(a.body, a.status);
}

void post_inbox_answer(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = inbox::routes::post_answer(con, server.clock(), *raw);
  con.close();
  ex.json(a.body, a.status);
}

void post_inbox_withdraw(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = inbox::routes::post_withdraw(con, server.clock(), *raw);
  con.close();
  ex.json(a.body, a.status);
}

// Nothing here reaches a model.
void get_review_pending(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto cfg = server.cfg();
  // The rest line is an argument, so it is worked out in full before pending starts.
  auto a = commitments::review::pending(con, *cfg,
                                        scheduler::foreground::rest_line(con, *cfg, server.clock()));
  con.close();
  ex.json(a.body, a.status);
}

void post_review_decide(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto cfg = server.cfg();
  auto a = commitments::review::decide(con, *cfg, server.clock(), *raw);
  con.close();
  // A 400 carries its text in a.error and goes out through deny; other statuses use a.body. The
  // connection is closed before the split, so both exits leave it closed.
  if (a.status == 400) return ex.deny(400, a.error);
  ex.json(a.body, a.status);
}

// The binding happens when this is called, not when the program loads.
void register_owner_work_routes() {
  http::register_route("GET", "/api/responsibilities", get_responsibilities);
  http::register_route("GET", "/api/drafts", get_drafts);
  http::register_route("GET", "/api/inbox", get_inbox);
  http::register_route("GET", "/api/review/pending", get_review_pending);
  http::register_route("GET", "/api/day/work", get_day_work);
  http::register_route("GET", "/api/day/work/linked", get_day_work_linked);
  http::register_route("POST", "/api/responsibilities/observe", post_responsibilities_observe);
  http::register_route("POST", "/api/responsibilities/reply/decide", post_responsibilities_reply_decide);
  http::register_route("POST", "/api/responsibilities/reply", post_responsibilities_reply);
  http::register_route("POST", "/api/drafts/decide", post_drafts_decide);
  http::register_route("POST", "/api/inbox/answer", post_inbox_answer);
  http::register_route("POST", "/api/inbox/withdraw", post_inbox_withdraw);
  http::register_route("POST", "/api/review/decide", post_review_decide);
}

}  // namespace kavio::routes::owner_work_routes
