/*
 * Turns HTTP requests for the guided sessions and the interview into calls on interview::routes
 * and writes the results back. Each handler opens a connection from the host, passes it on with
 * what the call needs (a query value, the raw body, the clock, the seed), closes it, and then
 * hands the returned Answer to reply, so no connection is held while the response goes out. The
 * two POST handlers read the body first and stop before opening a connection if there is none.
 */
#include "routes/interview.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "interview/intake.hpp"
#include "interview/routes.hpp"
#include "store/db.hpp"

namespace kavio::routes::interview_routes {

namespace {

// With a repeated key the first value wins: ?id=a&id=b gives a. An absent key gives nullopt, which
// the handlers pass on unchanged, so the refusal or the default is decided in interview::routes.
std::optional<std::string> first_query_value(const Exchange& ex, const std::string& name) {
  for (const auto& [k, v] : http::parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

// Any status but 200 goes out through deny, with the body's error text or an empty text if that
// key is absent.
void reply(Exchange& ex, const interview::routes::Answer& a) {
  if (a.status != 200) return ex.deny(a.status, a.body.value("error", ""));
  ex.json(a.body);
}

}  // namespace

void get_guided_sessions(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_guided_sessions(con);
  con.close();
  reply(ex, a);
}

void get_guided_session(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_guided_session(con, first_query_value(ex, "id"));
  con.close();
  reply(ex, a);
}

void post_guided_answer(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  const auto a = interview::routes::post_guided_answer(con, server.clock(), *raw);
  con.close();
  reply(ex, a);
}

// More than a read: the tests see a progress total of 0 before the first call and look up the
// stored intake questions after it.
void get_interview_pending(RouteHost& server, Exchange& ex) {
  const auto seed = interview::configured_seed(*server.cfg());
  store::Db con = server.con();
  const auto a = interview::routes::get_interview_pending(con, seed, server.clock(), first_query_value(ex, "qid"));
  con.close();
  reply(ex, a);
}

void get_interview_spotlight(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_interview_spotlight(con);
  con.close();
  reply(ex, a);
}

void get_interview_progress(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto a = interview::routes::get_interview_progress(con);
  con.close();
  reply(ex, a);
}

void post_interview_answer(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const auto seed = interview::configured_seed(*server.cfg());
  store::Db con = server.con();
  const auto a = interview::routes::post_interview_answer(con, seed, server.clock(), *raw);
  con.close();
  reply(ex, a);
}

void register_interview_routes() {
  http::register_route("GET", "/api/guided-sessions", get_guided_sessions);
  http::register_route("GET", "/api/guided-sessions/session", get_guided_session);
  http::register_route("GET", "/api/interview/pending", get_interview_pending);
  http::register_route("GET", "/api/interview/progress", get_interview_progress);
  http::register_route("GET", "/api/interview/spotlight", get_interview_spotlight);
  http::register_route("POST", "/api/guided-sessions/answer", post_guided_answer);
  http::register_route("POST", "/api/interview/answer", post_interview_answer);
}

}  // namespace kavio::routes::interview_routes
