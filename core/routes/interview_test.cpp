// The guided sessions' and the life interview's routes on a real window
// server: exact replies, refusals that write nothing, and the route table's
// match kinds.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "graph/learning.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// Used on both sides: the server is started with it and send puts it in the session cookie, so the
// two must stay equal.
constexpr const char* INTERVIEW_TOKEN = "interview-route-token";

// Gives each test its own temp directory, database copy and running server, so rows written by one
// test are not seen by another. Requests go through send over a socket, while con and count look
// at the same database file directly.
class InterviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = kavio::store::testing::make_temp_dir("kavio-interview-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number
    // has to be read back from the server before any request can be built.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = INTERVIEW_TOKEN;
    p.clock = std::make_shared<kavio::util::SystemClock>();
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    port_ = server_->port();
    // serve_forever holds its thread until shutdown, so it runs beside the test. It starts last,
    // once server_ and port_ are set.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters. shutdown lets serve_forever return, or join would wait forever; the server
  // is destroyed only after its thread has ended; and the directory goes last, when the server no
  // longer uses the database in it.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    server_.reset();
    std::filesystem::remove_all(home_);
  }
  struct Reply {
    int status = 0;
    ordered_json body;
  };
  // Opens a new client for each request and sends the Host and session cookie with it. A POST also
  // carries its JSON type and the body's length in bytes.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    Client c(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + INTERVIEW_TOKEN};
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    c.send(request(method, target, headers, body));
    const auto r = c.read_response();
    // Parsing runs with exceptions off: a reply that is not JSON becomes a discarded value, so the
    // test fails on its comparison and not on a thrown parse error.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // A separate connection from the server's, so a test sees what the server has committed, and its
  // own writes need a commit before the server can see them.
  kavio::store::Db con() { return kavio::store::Db::open(db_); }
  // The fallback of -1 can't be a real COUNT(*), so a query without a value fails the comparison
  // and does not pass for zero rows.
  long long count(const std::string& sql) { return con().scalar_int(sql).value_or(-1); }

  std::filesystem::path home_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Covers the list on a fresh database, where each session must show no progress, and then the
// lookup of a single session with its refusals.
TEST_F(InterviewRoutes, GuidedCatalogueAndSessions) {
  const auto lib = send("GET", "/api/guided-sessions");
  ASSERT_EQ(lib.status, 200);
  EXPECT_EQ(lib.body["version"], 1);
  ASSERT_EQ(lib.body["sessions"].size(), 21u);
  for (const auto& s : lib.body["sessions"]) {
    EXPECT_EQ(s["progress"]["answered"], 0);
    EXPECT_EQ(s["progress"]["complete"], false);
    EXPECT_EQ(s["progress"]["percent"], 0);
  }
  EXPECT_EQ(lib.body["onboarding"]["id"], "onboarding-v1");
  EXPECT_EQ(lib.body["onboarding"]["question_ids"].size(), 12u);
  EXPECT_EQ(lib.body["onboarding"]["question_ids"][0], "life.active_domains");
  // The catalogue is matched on its exact target.
  EXPECT_EQ(send("GET", "/api/guided-sessions?x=1").status, 404);

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // An id that is blank once decoded (%20) is refused like an absent one, with 400. A well-formed
  // id that matches nothing gets 404 instead.
  for (const Case& c : std::vector<Case>{{"/api/guided-sessions/session", 400, "session id is required"},
                                         {"/api/guided-sessions/session?id=%20", 400, "session id is required"},
                                         {"/api/guided-sessions/session?id=nope", 404, "session not found"}}) {
    const auto r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, ordered_json({{"error", c.error}})) << c.target;
  }
  // Checks two rules at once: the blank before onboarding-v1 is trimmed, and of the two id values
  // the first is used, so life-map is ignored.
  const auto playlist = send("GET", "/api/guided-sessions/session?id=%20onboarding-v1&id=life-map");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.body["shelf"], "meta");
  EXPECT_EQ(playlist.body["minutes"], 8);
  ASSERT_EQ(playlist.body["questions"].size(), 12u);
  EXPECT_EQ(playlist.body["questions"][11]["id"], "help.uncertainty");
}

// One accepted answer first, then a table of refusals that must leave the number of stored answers
// as it was.
TEST_F(InterviewRoutes, GuidedAnswerAndItsRefusals) {
  // The padded question id still matches. The question is answered from the onboarding playlist,
  // yet the reply names capacity-rhythms as its session: a playlist borrows questions that belong
  // to other sessions.
  const auto ok = send("POST", "/api/guided-sessions/answer",
                       R"({"question_id": " capacity.current ", "source_session_id": "onboarding-v1", "answer": "variable"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["ok"], true);
  EXPECT_EQ(ok.body["question"]["answer"], "variable");
  EXPECT_EQ(ok.body["question"]["session_id"], "capacity-rhythms");
  // Taken after the accepted answer, so it is the baseline the refusals are measured against at
  // the end.
  const auto rows = count("SELECT COUNT(*) FROM guided_session_answers");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Near pairs pin down which check answers. A missing answer key is a malformed request, while an
  // explicit null passes that check and fails as a choice. A source_session_id of 7 is an unknown
  // session (404), not a malformed body. Four picks for priorities.protect exceed its limit of 3,
  // and a lone blank counts as empty text.
  const std::vector<Case> cases = {
      {"not json", 400, "expected JSON {question_id, source_session_id, answer}"},
      {"[1, 2]", 400, "expected JSON {question_id, source_session_id, answer}"},
      {R"({"question_id": "capacity.current", "source_session_id": "onboarding-v1"})", 400,
       "expected JSON {question_id, source_session_id, answer}"},
      {R"({"question_id": "nope", "source_session_id": "onboarding-v1", "answer": "x"})", 404,
       "question or session not found"},
      {R"({"question_id": "capacity.current", "source_session_id": 7, "answer": "x"})", 404,
       "question or session not found"},
      {R"({"question_id": "life.overall_state", "source_session_id": "onboarding-v1", "answer": "good"})", 400,
       "question is not part of onboarding"},
      {R"({"question_id": "capacity.current", "source_session_id": "life-map", "answer": "steady"})", 400,
       "question does not belong to that session"},
      {R"({"question_id": "capacity.current", "source_session_id": "capacity-rhythms", "answer": null})", 400,
       "answer must be one of the offered choices"},
      {R"({"question_id": "priorities.protect", "source_session_id": "priorities-values", "answer": ["health", "care", "joy", "freedom"]})",
       400, "choose no more than 3"},
      {R"({"question_id": "empty.capture", "source_session_id": "empty-head", "answer": " "})", 400,
       "answer must be non-empty text"},
  };
  for (const auto& c : cases) {
    const auto r = send("POST", "/api/guided-sessions/answer", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ordered_json({{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM guided_session_answers"), rows);
}

// The steps build on each other in one database: the first pending request stores the questions,
// kids is then answered, the name skipped and a goal question added, and the closing counts depend
// on all of it. Moving a step changes the expected numbers after it.
TEST_F(InterviewRoutes, InterviewStateAnswerSkipAndCounts) {
  // Has to run before the first pending request, while no intake question is counted and the total
  // is still 0. Even then done is false, so an empty interview does not pass for a finished one.
  const auto progress0 = send("GET", "/api/interview/progress");
  EXPECT_EQ(progress0.body, ordered_json::parse(R"({"answered": 0, "open": 0, "skipped": 0, "total": 0, "done": false})"));
  // A qid that is not a number is no error here: the reply falls back to the first question in
  // line.
  const auto first = send("GET", "/api/interview/pending?qid=abc");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["question"]["node_id"], "basics.preferred_name");
  EXPECT_EQ(first.body["progress"],
            ordered_json::parse(R"({"answered": 0, "gate_done": 2, "gate_total": 8, "gate_complete": false})"));
  // The lookup relies on the pending request above having stored the row; the optional is
  // dereferenced without a check.
  const auto kids = *con().scalar_int("SELECT id FROM learning_questions WHERE source_ref = 'intake:family.has_kids'");
  // A valid qid brings that question forward, ahead of basics.preferred_name, which is still open.
  const auto preferred = send("GET", "/api/interview/pending?qid=" + std::to_string(kids));
  EXPECT_EQ(preferred.body["question"]["id"], kids);
  EXPECT_EQ(preferred.body["question"]["kind"], "bool");

  struct Case {
    std::string body;
    std::string error;
  };
  // All of these get 400, even the unknown id 99999, unlike the guided routes, which give 404 for
  // an unknown question. An id must be a JSON number, so true and "5" are both refused, and
  // "maybe" reaches the yes/no question and fails on its kind.
  for (const Case& c : std::vector<Case>{
           {"nope", "expected JSON {id, value} or {id, skip}"},
           {"[1]", "expected JSON {id, value} or {id, skip}"},
           {R"({"id": true, "value": "yes"})", "id must be a number"},
           {R"({"id": "5", "value": "yes"})", "id must be a number"},
           {R"({"id": 5, "value": "  "})", "value must be a non-empty string"},
           {R"({"id": 5})", "value must be a non-empty string"},
           {R"({"id": )" + std::to_string(kids) + R"(, "value": "maybe"})", "family.has_kids: expected yes/no, got 'maybe'"},
           {R"({"id": 99999, "value": "x"})", "no intake question #99999"}}) {
    const auto r = send("POST", "/api/interview/answer", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ordered_json({{"error", c.error}})) << c.body;
  }
  // No refused request may have left a profile row behind, the "maybe" sent to a real question
  // included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_profile"), 0);

  // Yes opens the branch at once; the reply moves to the next question.
  const auto answered = send("POST", "/api/interview/answer", R"({"id": )" + std::to_string(kids) + R"(, "value": "y"})");
  ASSERT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body["progress"]["answered"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_questions WHERE source_ref = 'intake:family.kids_count' AND status = 'open'"), 1);
  // This question is still open: asking for kids by qid went past it without settling it.
  const auto name = *con().scalar_int("SELECT id FROM learning_questions WHERE source_ref = 'intake:basics.preferred_name'");
  // skip is given as the number 1 here and as true further down; both are accepted. A skipped
  // question is stored as dismissed, and the reply moves on to basics.wake_time.
  const auto skipped = send("POST", "/api/interview/answer", R"({"id": )" + std::to_string(name) + R"(, "skip": 1})");
  ASSERT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.body["question"]["node_id"], "basics.wake_time");
  EXPECT_EQ(*con().scalar_text("SELECT status FROM learning_questions WHERE id = ?", {name}), "dismissed");
  // Skipping an answered question changes nothing.
  EXPECT_EQ(send("POST", "/api/interview/answer", R"({"id": )" + std::to_string(kids) + R"(, "skip": true})").status, 200);
  EXPECT_EQ(*con().scalar_text("SELECT status FROM learning_questions WHERE id = ?", {kids}), "answered");

  // A next-action question of a goal takes the answer as the goal's next action.
  {
    // The block closes this connection before the next request, and the commit is what makes goal
    // 41 visible to the server.
    auto c = con();
    c.exec("INSERT INTO goals(id, title, domain, status, next_action, evidence) VALUES (41, 'Run', 'health', 'active', '', '[]')");
    c.commit();
  }
  std::int64_t qa = 0;
  {
    auto c = con();
    // The part after the colon is the goal's id, which ties the answer to goal 41 inserted above.
    qa = kavio::graph::learning::add_question(c, kavio::util::SystemClock(), "goal_next_action:41", "health",
                                              "Next step?", "", {}, 0.5);
  }
  // The blanks around the value are trimmed before it is stored on the goal.
  EXPECT_EQ(send("POST", "/api/interview/answer", R"({"id": )" + std::to_string(qa) + R"(, "value": " shoes on "})").status, 200);
  EXPECT_EQ(*con().scalar_text("SELECT next_action FROM goals WHERE id = 41"), "shoes on");

  const auto progress = send("GET", "/api/interview/progress").body;
  // Two questions have been answered by now, kids and the goal's, but answered is 1: the goal
  // question is left out of the interview's progress.
  EXPECT_EQ(progress["answered"], 1);
  EXPECT_EQ(progress["skipped"], 1);
  // The 1 stands for the skipped name question, so the total is the sum of answered, open and
  // skipped.
  EXPECT_EQ(progress["total"], progress["answered"].get<int>() + progress["open"].get<int>() + 1);
  EXPECT_EQ(progress["done"], false);
  // Query or not, progress and spotlight are exact targets.
  EXPECT_EQ(send("GET", "/api/interview/progress?x=1").status, 404);
}

// Links two questions to two delivered recommendations that differ in type, and expects the
// spotlight to pick the one of type proactive_question.
TEST_F(InterviewRoutes, SpotlightShowsOnlyTheProactiveQuestion) {
  EXPECT_EQ(send("GET", "/api/interview/spotlight").body, ordered_json::parse(R"({"question": null, "qid": null})"));
  // Sent for its side effect: it stores the intake questions that the updates below need. The
  // reply is not looked at.
  send("GET", "/api/interview/pending");
  {
    auto c = con();
    // Both rows have delivered set to 1 and the same ts, so the type alone can explain which
    // question is shown.
    c.exec("INSERT INTO recommendations(id, ts, type, delivered) VALUES (1, 'x', 'proactive_question', 1), "
           "(2, 'x', 'learning_question', 1)");
    c.exec("UPDATE learning_questions SET recommendation_id = 1 WHERE source_ref = 'intake:work.shape'");
    c.exec("UPDATE learning_questions SET recommendation_id = 2 WHERE source_ref = 'intake:goals.primary'");
    c.commit();
  }
  // Ids are assigned when the questions are stored, so the expected qid is looked up, not written
  // as a constant.
  const auto id = *con().scalar_int("SELECT id FROM learning_questions WHERE source_ref = 'intake:work.shape'");
  EXPECT_EQ(send("GET", "/api/interview/spotlight").body,
            ordered_json({{"question", "Are you employed, self-employed, or a mix?"}, {"qid", id}}));
}

}  // namespace
