// The thread input and file routes through the real window server on a
// real database file: answers, stored rows, files on disk and the headers
// a served file carries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <filesystem>
#include <thread>

#include "actions/agency.hpp"
#include "graph/nodes.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/crypto.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// Given both to the server and to the cookie in base_headers; the two must match for the requests
// to be let in.
constexpr const char* THREAD_TOKEN = "tok-threads";

// Runs a window server on its own thread over a fresh database file, while con_ is a second
// connection to the same file. Tests therefore have to commit what they write through con_ before
// the server can see it, and they check the routes by reading the stored rows directly.
class ThreadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the store and the vault are touched, so home and keychain both
    // lie in the temporary directory and not in the real profile.
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    con_ = kavio::store::Db::open(db_);
    // Registering the contact is what makes later titles and instructions come out with
    // [[Contact1]] in place of the name.
    kavio::privacy::add_entity(con_, "Anna Berg", "person", "contact");
    node_ = kavio::graph::upsert_node(con_, clock_, "obligation", "ob:deposit");
    // Marks the change made by creating the node as already considered. A later null in
    // considered_at can then only come from the request under test.
    con_.exec("UPDATE graph_changes SET considered_at = at, outcome = 'nothing', reason = 'node_new' WHERE node_id = ?",
              {node_});
    con_.commit();
    ws::ServerParams p;
    // Port 0 lets the system choose a free port, which is read back from the server below.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(THREAD_TOKEN);
    // The currency is given in lower case on purpose: the amount test expects EUR in the stored
    // value.
    server_ = ws::make_server(ordered_json{{"currency", "eur"}, {"timezone", "Europe/Berlin"}}, std::move(p));
    port_ = server_->port();
    // serve_forever blocks, so it needs a thread of its own.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // The order matters: joining first would wait for a loop nobody has told to stop, and
    // destroying a thread that is still joinable ends the process.
    server_->shutdown();
    thread_.join();
  }

  std::vector<std::string> base_headers() const {
    return {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + THREAD_TOKEN};
  }
  ws::testing::Response raw(const std::string& method, const std::string& target, std::vector<std::string> headers,
                            const std::string& body = "") {
    // Opens a new connection for each request, so a connection closed by one answer doesn't affect
    // the next.
    Client cl(port_);
    auto all = base_headers();
    all.insert(all.end(), headers.begin(), headers.end());
    // The length of a POST is taken from the real body. Tests that need a false length build the
    // request themselves instead of calling this.
    if (method == "POST") all.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(request(method, target, all, body));
    return cl.read_response();
  }
  struct Reply {
    int status;
    ordered_json body;
    std::string text;
  };
  Reply post_json(const std::string& path, const std::string& body) {
    auto r = raw("POST", path, {"Content-Type: application/json"}, body);
    // A reply that isn't JSON gives a discarded value instead of an exception; text still holds
    // the raw answer for the failure message.
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  // Sets no content type of its own, so a test can leave that header out.
  Reply upload(const std::string& target, const std::string& bytes, std::vector<std::string> headers) {
    auto r = raw("POST", target, std::move(headers), bytes);
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  std::string files_target() const { return "/api/threads/files?node_id=" + std::to_string(node_); }
  // -1 stands for no answer, so a failed count can't pass as an empty table.
  std::int64_t rows() { return con_.scalar_int("SELECT COUNT(*) FROM thread_inputs").value_or(-1); }
  // The directory of the database file; uploaded files are expected beside it under thread-files.
  fs::path profile() const { return fs::path(db_).parent_path(); }

  // Members are destroyed in reverse order, so the server and con_ are gone before the temporary
  // directory is removed.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  kavio::store::Db con_;
  kavio::util::SystemClock clock_;
  std::int64_t node_ = 0;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Follows one amount from the request to the stored row and the change feed, then sends the same
// request key again and finally tries a thread in the bin.
TEST_F(ThreadRoutes, AmountInputWakesTheThreadOnce) {
  const std::string body = R"({"request_key":"in-000001","kind":"amount","node_id":)" + std::to_string(node_) +
                           R"(,"title":"Deposit for Anna Berg","value":{"amount":"12,50"}})";
  auto a = post_json("/api/threads/inputs", body);
  ASSERT_EQ(a.status, 200) << a.text;
  const auto id = a.body["id"].get<std::int64_t>();
  // Compares the raw text, so the spaces after colons and commas and the order of the keys are
  // part of what is tested.
  EXPECT_EQ(a.text, R"({"ok": true, "id": )" + std::to_string(id) + R"(, "node_id": )" + std::to_string(node_) + "}");
  const auto row = con_.query_one("SELECT value, title FROM thread_inputs WHERE id = ?", {id});
  // "12,50" is read with a decimal comma and stored as the number 12.5, with the currency from the
  // configuration in upper case.
  EXPECT_EQ(ordered_json::parse(row->get_text("value")), ordered_json::parse(R"({"amount": 12.5, "currency": "EUR"})"));
  EXPECT_EQ(row->get_text("title"), "Deposit for [[Contact1]]");
  const auto feed = con_.query_one("SELECT reason, considered_at FROM graph_changes WHERE node_id = ?", {node_});
  EXPECT_EQ(feed->get_text("reason"), "owner_input");
  // Null means the change still waits to be considered, which is how the input wakes the thread.
  EXPECT_TRUE(feed->is_null("considered_at"));

  std::string again = body;
  // The first "amount" in the body is the value of kind, so this sends a note under the already
  // used request key.
  again.replace(again.find("amount"), 6, "note");
  auto b = post_json("/api/threads/inputs", again);
  EXPECT_EQ(b.status, 200);
  // The key decides, not the content: the repeat answers with the first row's id and stores
  // nothing, so the count stays at 1.
  EXPECT_EQ(b.body["id"], id);
  EXPECT_EQ(rows(), 1);

  // The thread is put in the bin directly in the table, so this part doesn't depend on the update
  // route.
  con_.exec("INSERT INTO thread_preferences (source_node_id, trashed_at, updated_at) VALUES (?, ?, ?)",
            {node_, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  con_.commit();
  auto binned = post_json("/api/threads/inputs", R"({"request_key":"in-000002","kind":"note","node_id":)" +
                                                     std::to_string(node_) + R"(,"title":"More"})");
  EXPECT_EQ(binned.status, 400);
  EXPECT_EQ(binned.body, (ordered_json{{"error", "Restore this thread before adding to it"}}));
  // The refused note left no row behind.
  EXPECT_EQ(rows(), 1);
}

// Each row is one request and its expected refusal. The statuses show the mapping at work: the two
// "not found" texts give 404, the others 400.
TEST_F(ThreadRoutes, InputRefusalsTable) {
  const std::string n = std::to_string(node_);
  struct Row {
    std::string path, body;
    int status;
    std::string error;   // empty: only the status is checked
  };
  // The empty body and the array get the same text, because the handler passes an empty body on as
  // null. "{broken" fails in the parser, whose wording isn't pinned here. A true as node_id and a
  // "1" in quotes as id show that values aren't converted to numbers.
  const std::vector<Row> rows_table = {
      {"/api/threads/inputs", "", 400, "Expected an input"},
      {"/api/threads/inputs", "[1]", 400, "Expected an input"},
      {"/api/threads/inputs", "{broken", 400, ""},
      {"/api/threads/inputs", R"({"request_key":"in-000009","kind":"file","node_id":)" + n + R"(,"title":"x"})", 400,
       "Add a file with the file picker"},
      {"/api/threads/inputs", R"({"request_key":"in-000009","kind":"note","node_id":true,"title":"x"})", 400,
       "Select a thread"},
      {"/api/threads/inputs", R"({"request_key":"in-000009","kind":"note","node_id":99999,"title":"x"})", 404,
       "Thread not found"},
      {"/api/threads/inputs/remove", R"({"node_id":)" + n + R"(,"id":424242})", 404, "Input not found"},
      {"/api/threads/inputs/remove", R"({"node_id":)" + n + R"(,"id":"1"})", 400, "Select an input"},
  };
  for (const auto& r : rows_table) {
    auto a = post_json(r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    if (!r.error.empty()) EXPECT_EQ(a.body, (ordered_json{{"error", r.error}})) << r.body;
    else EXPECT_TRUE(a.body["error"].is_string()) << r.body;
  }
  // Counted after the whole table, so one refusal that stored a row would show up here.
  EXPECT_EQ(rows(), 0);

  // A body past the JSON cap is refused and the connection closed.
  Client cl(port_);
  auto headers = base_headers();
  // One byte more than 65536. No body is sent, so the 413 must come from the declared length
  // alone.
  headers.push_back("Content-Length: 65537");
  cl.send(request("POST", "/api/threads/inputs", headers));
  auto big = cl.read_response();
  EXPECT_EQ(big.status, 413);
  // The connection can't be used again, since the announced body was never read from it.
  EXPECT_TRUE(cl.closed_by_peer());
}

// Checks a queued instruction, a repeat under the same key, a table of refusals and the body cap.
TEST_F(ThreadRoutes, InstructQueuesTheThreadAndRefusesWithTheOwnersText) {
  const std::string n = std::to_string(node_);
  const std::string body = R"({"request_key":"ins-000001","node_id":)" + n + R"(,"text":"  Ask Anna Berg  "})";
  auto a = post_json("/api/threads/instruct", body);
  ASSERT_EQ(a.status, 200) << a.text;
  const auto id = a.body["id"].get<std::int64_t>();
  EXPECT_EQ(a.body, (ordered_json{{"ok", true}, {"id", id}, {"node_id", node_}, {"status", "Queued for consideration"}}));
  // The surrounding spaces are trimmed and the contact's name is replaced before the text is
  // stored.
  EXPECT_EQ(*con_.scalar_text("SELECT body FROM thread_instructions WHERE id = ?", {id}), "Ask [[Contact1]]");
  const auto feed = con_.query_one("SELECT reason, considered_at FROM graph_changes WHERE node_id = ?", {node_});
  // As with an input, the node's change is open again, this time with its own reason.
  EXPECT_EQ(feed->get_text("reason"), "owner_instruction");
  EXPECT_TRUE(feed->is_null("considered_at"));
  auto again = post_json("/api/threads/instruct", R"({"request_key":"ins-000001","text":"Other"})");
  // The repeat names no node and carries another text, yet it answers with the first instruction's
  // id and node. The status wording appears only in the first answer.
  EXPECT_EQ(again.body, (ordered_json{{"ok", true}, {"id", id}, {"node_id", node_}}));

  struct Row {
    std::string body;
    std::string error;   // empty: only the status is checked
  };
  // The empty body and "{broken" are refused by the parser, so just the presence of an error text
  // is checked. Unlike on the inputs route, an empty body doesn't reach the threads function here.
  const std::vector<Row> rows_table = {
      {"[1]", "Expected a thread request"},
      {"\"text\"", "Expected a thread request"},
      {"", ""},
      {"{broken", ""},
      {R"({"request_key":"short","text":"x"})", "A request identity is required"},
      {R"({"request_key":"ins-000002","text":" "})", "Write an instruction of up to 4000 characters"},
      {R"({"request_key":"ins-000002","text":"x","node_id":99999})", "Thread source unavailable"},
      {R"({"request_key":"ins-000002","text":"x","module":"garden"})", "Choose a recognised module"},
  };
  for (const auto& r : rows_table) {
    auto b = post_json("/api/threads/instruct", r.body);
    // An unknown node is a 400 on this route as well: "Thread source unavailable" isn't one of the
    // two texts mapped to 404.
    EXPECT_EQ(b.status, 400) << r.body;
    if (!r.error.empty()) EXPECT_EQ(b.body, (ordered_json{{"error", r.error}})) << r.body;
    else EXPECT_TRUE(b.body["error"].is_string()) << r.body;
  }
  // Just the first instruction is stored, after the repeat and all the refusals.
  EXPECT_EQ(*con_.scalar_int("SELECT COUNT(*) FROM thread_instructions"), 1);

  Client cl(port_);
  auto headers = base_headers();
  headers.push_back("Content-Length: 65537");
  cl.send(request("POST", "/api/threads/instruct", headers));
  EXPECT_EQ(cl.read_response().status, 413);
}

// Follows one file through upload, disk, repeat and download, and then swaps it for a link.
TEST_F(ThreadRoutes, UploadAndServeAFile) {
  const std::string bytes = "%PDF-1.4 pretend";
  auto up = upload(files_target(), bytes,
                   {"X-File-Name: report%20final.PDF", "X-Request-Key: file-000001",
                    "Content-Type: application/octet-stream"});
  ASSERT_EQ(up.status, 200) << up.text;
  const auto id = up.body["id"].get<std::int64_t>();
  // On disk the name carries the input's id in front and the space as an underscore, while the
  // title keeps the decoded name with its space.
  const std::string rel = "thread-files/" + std::to_string(node_) + "/" + std::to_string(id) + "-report_final.PDF";
  const auto row = con_.query_one("SELECT * FROM thread_inputs WHERE id = ?", {id});
  EXPECT_EQ(row->get_text("file_path"), rel);
  EXPECT_EQ(row->get_text("file_sha256"), kavio::util::sha256_hex(bytes));
  // The row keeps the type the client sent; the download below answers application/pdf instead, so
  // the served type isn't taken from this column.
  EXPECT_EQ(row->get_text("file_mime"), "application/octet-stream");
  EXPECT_EQ(row->get_text("title"), "report final.PDF");
  struct stat st {};
  ASSERT_EQ(::stat((profile() / rel).c_str(), &st), 0);
  // The mask keeps the permission bits alone: the file may be read and written by its owner only,
  // and both directories may be entered by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((profile() / "thread-files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((profile() / "thread-files" / std::to_string(node_)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same key answers the first upload.
  auto repeat = upload(files_target(), "other bytes",
                       {"X-File-Name: other.txt", "X-Request-Key: file-000001", "Content-Type: text/plain"});
  EXPECT_EQ(repeat.status, 200);
  // Another name and other bytes under a used key don't replace anything; the answer is the first
  // upload's id.
  EXPECT_EQ(repeat.body["id"], id);
  EXPECT_EQ(rows(), 1);

  auto got = raw("GET", "/api/threads/files/" + std::to_string(id), {});
  ASSERT_EQ(got.status, 200);
  // Still the first upload's bytes, after the repeat with different content.
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header("Content-Type"), "application/pdf");
  // The name is sent twice: plainly in quotes, and percent-encoded in the filename* form for names
  // that ASCII can't hold.
  EXPECT_EQ(got.header("Content-Disposition"),
            "inline; filename=\"report final.PDF\"; filename*=UTF-8''report%20final.PDF");
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.header("Cache-Control"), "no-store");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(bytes.size()));
  // Shown inline from our own origin, so it runs in a sandbox.
  EXPECT_EQ(got.header("Content-Security-Policy"), "sandbox");

  // A link in place of the file is not followed.
  const fs::path disk = profile() / rel;
  // The original bytes stay readable through the link at the very same path, so the 404 below can
  // only come from the link itself.
  fs::rename(disk, profile() / "outside.pdf");
  fs::create_symlink(profile() / "outside.pdf", disk);
  auto linked = raw("GET", "/api/threads/files/" + std::to_string(id), {});
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(ordered_json::parse(linked.body), (ordered_json{{"error", "File not found"}}));
}

// Uploads a web page with a script, which has to be handed out as a download, and then removes it.
TEST_F(ThreadRoutes, AttachmentsCarryNoPolicyAndRemovedFilesAreGone) {
  auto up = upload(files_target(), "<script>alert(1)</script>",
                   {"X-File-Name: page.html", "X-Title: A%20page", "X-Request-Key: file-000002",
                    "Content-Type: text/html; charset=utf-8"});
  ASSERT_EQ(up.status, 200) << up.text;
  const auto id = up.body["id"].get<std::int64_t>();
  // X-Title, decoded, takes precedence over the file name as the title.
  EXPECT_EQ(*con_.scalar_text("SELECT title FROM thread_inputs WHERE id = ?", {id}), "A page");
  auto got = raw("GET", "/api/threads/files/" + std::to_string(id), {});
  ASSERT_EQ(got.status, 200);
  // The type sent with the upload is not repeated for HTML; a neutral type and the attachment
  // disposition keep the browser from showing it as a page.
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header("Content-Disposition"), "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");
  // The sandbox policy goes with files shown inline, so an attachment has none.
  EXPECT_FALSE(got.header("Content-Security-Policy"));

  auto removed = post_json("/api/threads/inputs/remove",
                           R"({"node_id":)" + std::to_string(node_) + R"(,"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (ordered_json{{"ok", true}}));
  // After the removal the id no longer serves anything, the same answer as for an id that never
  // existed.
  EXPECT_EQ(raw("GET", "/api/threads/files/" + std::to_string(id), {}).status, 404);
  auto bad = raw("GET", "/api/threads/files/abc", {});
  // A malformed id is a 400 before any lookup, unlike an unknown one, which is a 404.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ordered_json::parse(bad.body), (ordered_json{{"error", "Select a file"}}));
}

// Runs uploads that must fail at different stages: the thread id, the two decoded headers, the
// request key, the file name and the thread lookup.
TEST_F(ThreadRoutes, UploadRefusalsLeaveNoRowAndNoFile) {
  struct Row {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string error;
  };
  // "a%FF.txt" holds a byte UTF-8 never uses, and "%C3" is the start of a two-byte character
  // without its end. A missing name header gives an empty name and so shares the message with
  // "a%01b.txt", which contains a control character.
  const std::vector<Row> rows_table = {
      {"/api/threads/files?node_id=abc", {"X-File-Name: a.txt", "X-Request-Key: file-000003"}, 400, "Select a thread"},
      {"/api/threads/files", {"X-File-Name: a.txt", "X-Request-Key: file-000003"}, 400, "Select a thread"},
      {files_target(), {"X-File-Name: a%FF.txt", "X-Request-Key: file-000003"}, 400, "The file name must be UTF-8"},
      {files_target(), {"X-File-Name: a.txt", "X-Title: %C3", "X-Request-Key: file-000003"}, 400,
       "The file name must be UTF-8"},
      {files_target(), {"X-File-Name: a.txt"}, 400, "A request identity is required"},
      {files_target(), {"X-Request-Key: file-000003"}, 400, "The file name must be up to 255 characters"},
      {files_target(), {"X-File-Name: a%01b.txt", "X-Request-Key: file-000003"}, 400,
       "The file name must be up to 255 characters"},
      {"/api/threads/files?node_id=99999", {"X-File-Name: a.txt", "X-Request-Key: file-000003"}, 404,
       "Thread not found"},
  };
  for (const auto& r : rows_table) {
    auto a = upload(r.target, "bytes", r.headers);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_EQ(a.body, (ordered_json{{"error", r.error}})) << r.target;
  }
  EXPECT_EQ(rows(), 0);
  // Not even the directory was created, so the refusals come before anything touches the disk.
  EXPECT_FALSE(fs::exists(profile() / "thread-files"));
}

// The cap is 25 * 1024 * 1024 = 26214400 bytes: that size must pass and one byte more must not.
TEST_F(ThreadRoutes, TheFileCapIsExact) {
  // One byte over: refused by its declared length, the connection closed.
  Client cl(port_);
  auto headers = base_headers();
  headers.insert(headers.end(), {"X-File-Name: big.bin", "X-Request-Key: file-000004",
                                 "Content-Length: 26214401"});
  // Only the headers are sent, so the refusal can't depend on receiving 25 MB.
  cl.send(request("POST", files_target(), headers));
  auto over = cl.read_response();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(ordered_json::parse(over.body), (ordered_json{{"error", "Files can be up to 25 MB"}}));
  EXPECT_TRUE(cl.closed_by_peer());
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(profile() / "thread-files"));

  // Really sent in full, since the accepted case has to store the bytes.
  const std::string exact(26214400, 'z');
  auto ok = upload(files_target(), exact, {"X-File-Name: big.bin", "X-Request-Key: file-000005"});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(*con_.scalar_int("SELECT file_size FROM thread_inputs WHERE id = ?", {ok.body["id"].get<std::int64_t>()}),
            26214400);
}

}  // namespace

// ---- the thread views and the owner's operations ----

#include "assistant/handoff.hpp"
#include "consequence/module_home.hpp"
#include "threads/threads.hpp"
#include "threads/views/thread_index.hpp"
#include "views/agency_view.hpp"
#include "app/wiring.hpp"

namespace {

// Three confirmed commitments: one with a proposed action, one with an open
// question gated on its case, one quiet.
class ThreadViews : public ThreadRoutes {
 protected:
  // The base set-up comes first because it creates con_ and starts the server. The wiring is
  // process-wide, not part of the server object, and is done before the first request is sent.
  void SetUp() override {
    ThreadRoutes::SetUp();
    kavio::app::wiring::engagement_policy([] { return ordered_json::object(); });
    kavio::app::wiring::thread_care();
    kavio::threads::thread_care::set_assistant_hold(kavio::assistant::handoff::care_hold());
    kavio::app::wiring::thread_view();
    kavio::app::wiring::thread_seams();
    // Two hours back, so the rows made here lie clearly before anything the routes write during
    // the test.
    now_ = kavio::util::iso_utc(clock_.now() - std::chrono::hours(2));
    ready_ = commitment(101, "Book the dentist for Anna Berg");
    // The action is created before its case, because the case stores the action's id.
    const auto a = action("proposed");
    case_on(ready_, "waiting_action", a);
    asking_ = commitment(102, "Send the forms to the school");
    const auto c = case_on(asking_, "waiting_owner");
    // The question is tied to the case through gate_kind and gate_id, which hold the case's id and
    // not the node's.
    con_.exec("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id, choices) VALUES "
              "(?, 'Which form?', 'k-forms', 'responsibility', ?, '[\"The red one\", \"The blue one\"]')",
              {now_, c});
    quiet_ = commitment(103, "Return the ladder to the neighbour");
    case_on(quiet_, "pending");
    // Without this commit the server's own connection would see none of the three threads.
    con_.commit();
  }
  // The caller chooses the id, so it can be used in expectations; the node key repeats it, as in
  // obligation:101.
  std::int64_t commitment(std::int64_t id, const std::string& label) {
    con_.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, "
              "updated_at) VALUES (?, 'obligation', ?, ?, ?, '[]', 'active', 1, ?, ?)",
              {id, "obligation:" + std::to_string(id), label,
               ordered_json{{"state", "promised"}, {"debtor", "owner"}, {"creditor", "Anna"}, {"what", label}}.dump(), now_,
               now_});
    return id;
  }
  std::int64_t action(const std::string& status) {
    con_.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
              "(?, ?, 'calendar.create', ?, ?, 'notify_confirm')",
              {now_, now_, ordered_json{{"summary", "Dentist"}, {"start", "2027-01-10T09:00:00Z"}}.dump(), status});
    // Read straight after the insert on the same connection, so it is this row's id.
    return con_.last_insert_rowid();
  }
  std::int64_t case_on(std::int64_t node, const std::string& state, std::optional<std::int64_t> action = std::nullopt,
                       const std::string& operation = "ask", const std::string& work_key = "") {
    // Static, so each case in the process gets its own source_changed_at (at1, at2 and so on),
    // even several cases on one node.
    static int n = 0;
    con_.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
              "judgment, operation, state, evidence, action_id, work_key) VALUES (?, ?, ?, ?, 'r', 'Keep it moving', ?, ?, "
              "'[]', ?, ?)",
              {now_, now_, node, "at" + std::to_string(++n), operation, state, action,
               work_key.empty() ? std::optional<std::string>{} : std::optional<std::string>{work_key}});
    return con_.last_insert_rowid();
  }
  Reply get(const std::string& target) {
    auto r = raw("GET", target, {});
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  Reply op(std::int64_t node, const std::string& operation, ordered_json extra = ordered_json::object()) {
    // Set after the caller's fields, so a node_id or operation in extra would be overwritten.
    extra["node_id"] = node;
    extra["operation"] = operation;
    return post_json("/api/threads/update", extra.dump());
  }
  // Keeps the page's order, so a comparison tests the sorting as well as the selection.
  std::vector<std::int64_t> listed(const Reply& r) {
    std::vector<std::int64_t> out;
    for (const auto& i : r.body["items"]) out.push_back(i["node_id"].get<std::int64_t>());
    return out;
  }

  std::string now_;
  std::int64_t ready_ = 0, asking_ = 0, quiet_ = 0;
};

// Accepts exactly 64 hexadecimal digits of either case, the length of a SHA-256 in text form.
bool hex64(const ordered_json& v) {
  if (!v.is_string() || v.get<std::string>().size() != 64) return false;
  for (char c : v.get<std::string>())
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

TEST_F(ThreadViews, TheIndexGroupsCountsAndQueryRules) {
  // The index cache belongs to the process and not to this fixture, so it is cleared to keep out a
  // page built for another test's database.
  kavio::threads::clear_index_cache();
  const auto page = get("/api/threads");
  ASSERT_EQ(page.status, 200) << page.text;
  ASSERT_EQ(page.body["items"].size(), 3u) << page.text;
  std::vector<std::string> groups;
  for (const auto& i : page.body["items"]) {
    groups.push_back(i["group"]);
    EXPECT_EQ(i["id"], "thread:" + std::to_string(i["node_id"].get<std::int64_t>()));
    EXPECT_TRUE(hex64(i["revision"])) << i["revision"];
    // Nothing has been marked as seen yet, so each thread counts as changed.
    EXPECT_EQ(i["changed"], true);
  }
  // The proposed action comes before the open question, and the thread with neither comes last.
  EXPECT_EQ(groups, (std::vector<std::string>{"ready", "question", "quiet"})) << page.text;
  EXPECT_EQ(listed(page), (std::vector<std::int64_t>{ready_, asking_, quiet_}));
  EXPECT_EQ(page.body["total"], 3);
  EXPECT_EQ(page.body["module_counts"]["all"], 3);
  // The quiet thread isn't counted in any group, so the two counts add up to 2 while the total is
  // 3.
  EXPECT_EQ(page.body["group_counts"]["all"], (ordered_json{{"ready", 1}, {"question", 1}}));
  EXPECT_EQ(page.body["has_more"], false);
  EXPECT_EQ(page.body["offset"], 0);

  struct Row {
    const char* target;
    int status;
    const char* error;
  };
  // In the second row the valid state stands behind an invalid one: the first value counts, so the
  // request is refused. "1.5" shows that a limit isn't rounded.
  const std::vector<Row> refusals = {
      {"/api/threads?state=bogus", 400, "Choose open, recent, closed, all, trash, or iced threads"},
      {"/api/threads?state=archived&state=open", 400, "Choose open, recent, closed, all, trash, or iced threads"},
      {"/api/threads?module=x", 400, "Choose a recognised module"},
      {"/api/threads?offset=two", 400, "offset must be a whole number"},
      {"/api/threads?limit=1.5", 400, "limit must be a whole number"},
  };
  for (const auto& r : refusals) {
    const auto a = get(r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_EQ(a.body, (ordered_json{{"error", r.error}})) << r.target;
  }
  // Out-of-range numbers are corrected, not refused: the limit drops to 100 and the offset rises
  // to 0, which is what the answer reports.
  const auto clamped = get("/api/threads?limit=500&offset=-5");
  EXPECT_EQ(clamped.status, 200);
  EXPECT_EQ(clamped.body["offset"], 0);
  EXPECT_EQ(clamped.body["items"].size(), 3u);
  // An empty value is absent: alone it leaves the default, before another
  // value it gives way to that one (the first value given counts).
  EXPECT_EQ(listed(get("/api/threads?state=")), listed(page));
  EXPECT_EQ(get("/api/threads?state=&module=&q=").body["total"], 3);
  const auto empty_first = get("/api/threads?state=&state=closed");
  EXPECT_EQ(empty_first.status, 200);
  EXPECT_EQ(empty_first.text, get("/api/threads?state=closed").text);
  EXPECT_TRUE(listed(empty_first).empty());
  // Two non-empty values: the first, all, is used and the second is ignored.
  EXPECT_EQ(listed(get("/api/threads?state=all&state=closed")), listed(page));
  const auto second = get("/api/threads?limit=1&offset=1");
  EXPECT_EQ(listed(second), (std::vector<std::int64_t>{asking_}));
  // With one row per page and one skipped, the third thread is still to come; the total counts the
  // threads, not the page.
  EXPECT_EQ(second.body["has_more"], true);
  EXPECT_EQ(second.body["total"], 3);
  // The search text is literal: a pattern character matches only itself.
  EXPECT_EQ(get("/api/threads?q=%25").body["total"], 0);
  // The search ignores case: the label has "ladder" in lower case.
  EXPECT_EQ(listed(get("/api/threads?q=LADDER")), (std::vector<std::int64_t>{quiet_}));
  // The module counts aren't narrowed by the search; they stay at 3 although one thread matches.
  EXPECT_EQ(get("/api/threads?q=LADDER").body["module_counts"]["all"], 3);
}

// Callers of one index page at once share one read: every answer is the
// page, and it is built once.
TEST_F(ThreadViews, CallersOfTheIndexAtOnceShareOneBuild) {
  kavio::threads::clear_index_cache();
  // The counter runs for the whole process, so the test compares the difference and not the value.
  const std::uint64_t builds = kavio::threads::index_builds_made();
  constexpr int CALLERS = 24;
  // Sized before the threads start. Each caller writes its own element and the vector never grows,
  // so no lock is needed.
  std::vector<Reply> replies(CALLERS);
  std::atomic<int> arrived{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < CALLERS; ++i)
    callers.emplace_back([&, i] {
      // Each caller reports in and then spins until all 24 have arrived, so the requests go out as
      // nearly together as possible.
      arrived.fetch_add(1);
      while (arrived.load() < CALLERS) std::this_thread::yield();
      replies[static_cast<std::size_t>(i)] = get("/api/threads");
    });
  // All callers are joined before the replies are read, so no element is read while it is being
  // written.
  for (auto& t : callers) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.text, replies[0].text);
  }
  // 24 equal answers from a single build: the callers that came during or after it used its
  // result.
  EXPECT_EQ(kavio::threads::index_builds_made() - builds, 1u);
  EXPECT_EQ(listed(replies[0]), (std::vector<std::int64_t>{ready_, asking_, quiet_}));
}

// Changes a label behind the cache's back, shows that the old page is still served, and then
// closes another thread through the route to force a new one.
TEST_F(ThreadViews, TheCacheAnswersUntilAThreadWrite) {
  kavio::threads::clear_index_cache();
  const auto first = get("/api/threads");
  ASSERT_EQ(first.status, 200);
  // A change outside the stamp's values is not seen within the window.
  con_.exec("UPDATE graph_nodes SET label = 'Return the ladder to Bo', props = json_set(props, '$.what', "
            "'Return the ladder to Bo', '$.creditor', 'Bo') WHERE id = ?",
            {quiet_});
  // The change is committed, so the unchanged page below is due to the cache and not to an open
  // transaction.
  con_.commit();
  const auto cached = get("/api/threads");
  // The text is the same to the byte although the label in the table is already different.
  EXPECT_EQ(cached.text, first.text);
  auto closed = op(ready_, "close");
  ASSERT_EQ(closed.status, 200) << closed.text;
  EXPECT_EQ(closed.body, (ordered_json{{"ok", true}, {"state", "closed"}}));
  const auto fresh = get("/api/threads");
  EXPECT_NE(fresh.text, first.text);
  EXPECT_EQ(listed(fresh), (std::vector<std::int64_t>{asking_, quiet_}));
  // The rebuilt page also shows the earlier label change, so the close dropped the whole cached
  // page and not just the closed thread.
  EXPECT_NE(fresh.text.find("Bo"), std::string::npos) << fresh.text;
  for (const char* state : {"open", "recent", "closed", "all", "trash", "iced"}) {
    const auto l = listed(get(std::string("/api/threads?state=") + state));
    const bool has = std::find(l.begin(), l.end(), ready_) != l.end();
    // The closed thread is expected in the closed and all lists only, so not in recent either.
    EXPECT_EQ(has, std::string(state) == "closed" || std::string(state) == "all") << state;
  }
}

// Pins the order of the detail's keys and its refusals, including nodes that exist but don't count
// as threads.
TEST_F(ThreadViews, DetailKeysRevisionAndRefusals) {
  kavio::threads::clear_index_cache();
  const auto page = get("/api/threads");
  ASSERT_EQ(page.status, 200);
  const auto d = get("/api/threads/detail?node_id=" + std::to_string(quiet_));
  ASSERT_EQ(d.status, 200) << d.text;
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so this compares the sequence in which the detail
  // is written; moving a field breaks the test.
  for (auto it = d.body.begin(); it != d.body.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> order = {
      "id", "node_id", "revision", "title", "summary", "current_state", "resolution", "beginning", "developments",
      "timeline", "behaviour", "admission", "timezone", "origin", "source_context", "source_title", "source_type",
      "care", "reader_current", "lifecycle", "primary_module", "related_modules", "modules", "needs_review",
      "engagement", "engagement_status", "closed", "stalled", "trashed", "trashed_at", "ice_level", "paused_until",
      "seen_revision", "seen_at", "iced", "state", "events", "records", "replies", "questions", "pending_actions",
      "reply_history", "drafts", "comparisons", "inputs", "threadspace"};
  EXPECT_EQ(keys, order);
  // Index and detail must agree on the revision, because the client sends the one it has back with
  // "seen".
  for (const auto& i : page.body["items"])
    if (i["node_id"] == quiet_) { EXPECT_EQ(d.body["revision"], i["revision"]); }
  EXPECT_EQ(d.body["timezone"], "Europe/Berlin");
  EXPECT_EQ(d.body["records"].size(), 1u);

  // A missing node_id is looked up as 0 and gives a 404, whereas "x1" isn't a number and gives a
  // 400.
  EXPECT_EQ(get("/api/threads/detail").status, 404);
  EXPECT_EQ(get("/api/threads/detail").body, (ordered_json{{"error", "Thread not found"}}));
  EXPECT_EQ(get("/api/threads/detail?node_id=x1").status, 400);
  // A person with cases but no instruction is no thread.
  con_.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at) VALUES "
            "(200, 'person', 'person:bo', 'Bo', '{}', '[]', 'active', ?, ?)",
            {now_, now_});
  case_on(200, "pending");
  // A task whose only work is a standing duty is internal history, until the owner instructs on it.
  con_.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at) VALUES "
            "(201, 'task', 'task:duty', 'Duty', '{}', '[]', 'active', ?, ?)",
            {now_, now_});
  // The work key is what marks this case as a standing duty; the task has no other case.
  case_on(201, "pending", std::nullopt, "ask", "standing-duty:mail:1");
  con_.commit();
  const auto person = get("/api/threads/detail?node_id=200");
  EXPECT_EQ(person.status, 404) << person.text;
  const auto duty = get("/api/threads/detail?node_id=201");
  // The node exists, so the refusal has its own text and is a 400, in contrast to the 404 for the
  // person above.
  EXPECT_EQ(duty.status, 400);
  EXPECT_EQ(duty.body, (ordered_json{{"error", "This is internal maintenance history, not a user thread"}}));
  // One instruction by the owner is enough: the same request that was just refused then answers
  // with 200.
  auto told = post_json("/api/threads/instruct", R"({"request_key":"instr-0001","text":"Look at this","node_id":201})");
  ASSERT_EQ(told.status, 200) << told.text;
  const auto task = get("/api/threads/detail?node_id=201");
  EXPECT_EQ(task.status, 200) << task.text;
}

// Runs the owner's operations one after another on the same threads, so later steps rely on the
// state earlier ones left behind.
TEST_F(ThreadViews, OperationsTable) {
  const auto updated = [&](std::int64_t node) {
    return con_.query_one("SELECT updated_at FROM thread_preferences WHERE source_node_id = ?", {node})
        ->get_text("updated_at");
  };
  auto c = op(quiet_, "close");
  ASSERT_EQ(c.status, 200) << c.text;
  EXPECT_EQ(c.body, (ordered_json{{"ok", true}, {"state", "closed"}}));
  // Closing a thread also cancels its pending case.
  EXPECT_EQ(con_.scalar_text("SELECT state FROM responsibilities WHERE source_node_id = ?", {quiet_}), "cancelled");
  const auto change = con_.query_one("SELECT reason, considered_at FROM graph_changes WHERE node_id = ?", {quiet_});
  ASSERT_TRUE(change);
  EXPECT_EQ(change->get_text("reason"), "thread_closed");
  // The change is recorded as already considered, so closing a thread doesn't queue it as new
  // work.
  EXPECT_FALSE(change->is_null("considered_at"));
  // Kept to show that a second close writes nothing: the answer then has no state and the time
  // stays the same.
  const std::string stamp = updated(quiet_);
  auto again = op(quiet_, "close");
  EXPECT_EQ(again.body, (ordered_json{{"ok", true}}));
  EXPECT_EQ(updated(quiet_), stamp);
  EXPECT_EQ(op(quiet_, "reopen").body, (ordered_json{{"ok", true}, {"state", "open"}}));
  EXPECT_EQ(con_.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {quiet_}), "owner_reopened_thread");

  // Seen: only the current revision.
  auto stale = op(asking_, "seen", {{"revision", std::string(64, 'a')}});
  // Sixty-four times "a" has the right form but isn't the current revision, so the comparison
  // refuses it and not a format check.
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, (ordered_json{{"error", "The thread changed; review its current version"}}));
  kavio::threads::clear_index_cache();
  // Keep each reply alive while its rows are walked.
  const auto row_of = [&](const Reply& page, std::int64_t node) {
    // Returns a copy, or null when the node isn't on the page, so a missing thread fails the
    // expectations below.
    for (const auto& i : page.body["items"])
      if (i["node_id"] == node) return i;
    return ordered_json();
  };
  const auto before = get("/api/threads");
  const auto revision = row_of(before, asking_)["revision"];
  ASSERT_TRUE(hex64(revision)) << before.text;
  EXPECT_EQ(row_of(before, asking_)["changed"], true);
  auto seen = op(asking_, "seen", {{"revision", revision}});
  EXPECT_EQ(seen.status, 200) << seen.text;
  EXPECT_EQ(seen.body, (ordered_json{{"ok", true}, {"state", "open"}}));
  const auto after = get("/api/threads");
  EXPECT_EQ(row_of(after, asking_)["changed"], false) << after.text;
  // Marking a thread as seen changes its changed flag but not its revision; otherwise the mark
  // would be outdated as soon as it was made.
  EXPECT_EQ(row_of(after, asking_)["revision"], revision);

  struct Row {
    const char* name;
    ordered_json body;
    int status;
    const char* error;
  };
  // The levels around the range 1 to 3 are covered by 0 and 4, and "2" and true show that neither
  // text nor booleans pass as numbers. The message id is held to the same rule.
  const std::vector<Row> refusals = {
      {"no node", {{"operation", "close"}}, 400, "Select a thread"},
      {"boolean node", {{"node_id", true}, {"operation", "close"}}, 400, "Select a thread"},
      {"unknown node", {{"node_id", 999}, {"operation", "close"}}, 404, "Thread not found"},
      {"no modules", {{"node_id", quiet_}, {"operation", "move"}, {"modules", ordered_json::array()}}, 400,
       "Choose at least one recognised module"},
      {"text level", {{"node_id", quiet_}, {"operation", "ice"}, {"level", "2"}}, 400, "Choose an ice level from 1 to 3"},
      {"boolean level", {{"node_id", quiet_}, {"operation", "ice"}, {"level", true}}, 400, "Choose an ice level from 1 to 3"},
      {"level 0", {{"node_id", quiet_}, {"operation", "freeze"}, {"level", 0}}, 400, "Choose an ice level from 1 to 3"},
      {"level 4", {{"node_id", quiet_}, {"operation", "ice"}, {"level", 4}}, 400, "Choose an ice level from 1 to 3"},
      {"unknown", {{"node_id", quiet_}, {"operation", "polish"}}, 400, "Unknown thread operation"},
      {"a message as text", {{"node_id", quiet_}, {"operation", "reading"}, {"verdict", "commitment"}, {"message_id", "7"}},
       400, "Choose the message"},
      {"a message as true", {{"node_id", quiet_}, {"operation", "reading"}, {"verdict", "commitment"}, {"message_id", true}},
       400, "Choose the message"},
      {"no verdict", {{"node_id", quiet_}, {"operation", "reading"}, {"message_id", 7}}, 400,
       "Say whether this was a commitment"},
  };
  for (const auto& r : refusals) {
    const auto a = post_json("/api/threads/update", r.body.dump());
    EXPECT_EQ(a.status, r.status) << r.name;
    EXPECT_EQ(a.body, (ordered_json{{"error", r.error}})) << r.name;
  }
  EXPECT_EQ(post_json("/api/threads/update", "[1]").body, (ordered_json{{"error", "Expected a thread request"}}));
  EXPECT_EQ(post_json("/api/threads/update", "{").status, 400);
  // Spaces would also fail in the parser, with a 400; the 413 shows that the size is checked
  // first.
  EXPECT_EQ(raw("POST", "/api/threads/update", {}, std::string(65537, ' ')).status, 413);

  // Ice in the owner's zone; a module move is recorded as the owner's placement.
  auto iced = op(quiet_, "ice", {{"level", 1}});
  ASSERT_EQ(iced.status, 200) << iced.text;
  // The thread goes from reopened to iced and back to open, which is the state the move below
  // starts from.
  EXPECT_EQ(iced.body["state"], "iced");
  EXPECT_EQ(iced.body["ice_level"], 1);
  EXPECT_EQ(op(quiet_, "unfreeze").body, (ordered_json{{"ok", true}, {"state", "open"}}));
  auto moved = op(quiet_, "move", {{"module", "health"}});
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_EQ(moved.body["module"], "health");
  EXPECT_TRUE(moved.body["move_id"].is_number_integer());
  EXPECT_EQ(moved.body["withdrawn"], ordered_json::array());
  // A single module in the request is stored as a list with one entry.
  EXPECT_EQ(con_.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {quiet_}), "[\"health\"]");
  EXPECT_EQ(con_.scalar_text("SELECT origin FROM thread_homes WHERE node_id = ?", {quiet_}), "move");

  // Bin only hides: the commitment stays as it was.
  con_.exec("INSERT INTO promises(made_to, what, made_on, source, user_confirmed, status, provenance) VALUES "
            "('Anna', 'the deposit', ?, 'message', 1, 'open', '[]')",
            {now_});
  const auto deposit = con_.last_insert_rowid();
  // The promise is cited as promise: and its id; the same text goes into the node and the
  // obligation below, linking both to it.
  const std::string cites = ordered_json::array({"promise:" + std::to_string(deposit)}).dump();
  con_.exec("UPDATE graph_nodes SET evidence = ? WHERE id = ?", {cites, ready_});
  // The obligation gets the same id as the node, so the check after the bin reads the row that
  // belongs to this thread.
  con_.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, evidence, user_confirmed, created_at, "
            "updated_at) VALUES (?, 'owner', 'Anna', 'Book the dentist', 'message', 'promised', ?, 1, ?, ?)",
            {ready_, cites, now_, now_});
  con_.commit();
  auto binned = op(ready_, "trash");
  EXPECT_EQ(binned.body, (ordered_json{{"ok", true}, {"state", "trash"}}));
  EXPECT_EQ(con_.scalar_text("SELECT status FROM promises WHERE id = ?", {deposit}), "open");
  EXPECT_EQ(con_.scalar_text("SELECT state FROM obligations WHERE id = ?", {ready_}), "promised");
  // No repudiation entry of any kind was written; that is what sets the bin apart from
  // no_commitment.
  EXPECT_FALSE(con_.scalar_int("SELECT 1 FROM sys_kv WHERE key LIKE 'commitment.repudiated.%'"));
  EXPECT_EQ(con_.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {ready_}), "active");
  // Restoring clears trashed_at but keeps the row, which is why the column is read through
  // query_one.
  EXPECT_EQ(op(ready_, "restore").body, (ordered_json{{"ok", true}, {"state", "open"}}));
  EXPECT_TRUE(con_.query_one("SELECT trashed_at FROM thread_preferences WHERE source_node_id = ?", {ready_})
                  ->is_null("trashed_at"));
}

// The owner's move through the route: an owner-approved action is withdrawn
// and proposed again, approved, under the new module; a move whose record
// cannot be written changes nothing.
TEST_F(ThreadViews, module_birth_TheMoveRouteKeepsTheOwnersApprovalAndCommitsWhole) {
  kavio::modules::module_birth::install(kavio::consequence::module_birth_links());
  kavio::actions::agency::set_owning_module(kavio::modules::module_birth::owning_module);
  // A destructor undoes the install however the test ends, also when an ASSERT returns early, so
  // later tests in the process don't run with these links.
  struct Uninstall {
    ~Uninstall() { kavio::modules::module_birth::install({}); }
  } uninstall;
  const auto node = commitment(104, "Fix the garden gate");
  const auto old = action("approved");
  // Turns the action into one the owner approved himself; keeping that approval through the move
  // is the point of the test.
  con_.exec("UPDATE action_outbox SET approved_by = 'owner', approved_at = ?, params = ? WHERE id = ?",
            {now_,
             ordered_json{{"summary", "Gate repair"}, {"start", "2027-01-10T09:00:00Z"}, {"end", "2027-01-10T10:00:00Z"}}.dump(),
             old});
  const auto c = case_on(node, "waiting_action", old);
  // Makes the database reject the insert into thread_moves. It is committed because it has to act
  // on the server's connection, not on this one.
  con_.exec("CREATE TRIGGER fail_moves BEFORE INSERT ON thread_moves BEGIN SELECT RAISE(ABORT, 'no'); END");
  con_.commit();
  const auto actions = [&] { return *con_.scalar_int("SELECT COUNT(*) FROM action_outbox"); };
  const auto before = actions();

  // The inner braces become a JSON array, since their elements are plain texts and not key-value
  // pairs.
  auto failed = op(node, "move", {{"modules", {"home", "family"}}});
  EXPECT_GE(failed.status, 400) << failed.text;
  EXPECT_TRUE(failed.body.contains("error")) << failed.text;
  // This and the next checks look at each table the move touches: the action, the number of
  // actions, the case, the home and the preferences are all as before.
  EXPECT_EQ(con_.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {old}), "approved");
  EXPECT_EQ(actions(), before);
  EXPECT_EQ(con_.scalar_int("SELECT action_id FROM responsibilities WHERE id = ?", {c}), old);
  EXPECT_FALSE(con_.query_one("SELECT 1 FROM thread_homes WHERE node_id = ?", {node}));
  EXPECT_FALSE(con_.query_one("SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND modules IS NOT NULL", {node}));
  // The same move is now sent again, so the trigger is the one difference between the failing and
  // the working request.
  con_.exec("DROP TRIGGER fail_moves");
  con_.commit();

  auto moved = op(node, "move", {{"modules", {"home", "family"}}});
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_EQ(moved.body["ok"], true);
  // The first module in the list becomes the thread's home, and the rest are related modules.
  EXPECT_EQ(moved.body["module"], "home");
  EXPECT_EQ(moved.body["related_modules"], ordered_json::array({"family"}));
  EXPECT_TRUE(moved.body["move_id"].is_number_integer());
  // The old action is withdrawn and reported by its id; the replacement comes in the separate
  // proposed list.
  EXPECT_EQ(moved.body["withdrawn"], ordered_json::array({old}));
  ASSERT_EQ(moved.body["proposed"].size(), 1u) << moved.text;
  const auto fresh = moved.body["proposed"][0].get<std::int64_t>();
  EXPECT_EQ(con_.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {old}), "rejected");
  // The new action is approved from the start although the old one is now rejected, so the owner
  // isn't asked a second time.
  EXPECT_EQ(con_.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {fresh}), "approved");
  const auto codes = ordered_json::parse(*con_.scalar_text("SELECT reason_codes FROM action_outbox WHERE id = ?", {fresh}));
  EXPECT_NE(std::find(codes.begin(), codes.end(), "module_moved"), codes.end()) << codes.dump();
  EXPECT_NE(std::find(codes.begin(), codes.end(), "owner_approval_kept"), codes.end()) << codes.dump();
  // The case follows to the new action; otherwise it would go on waiting for a rejected one.
  EXPECT_EQ(con_.scalar_int("SELECT action_id FROM responsibilities WHERE id = ?", {c}), fresh);
  EXPECT_EQ(con_.scalar_text("SELECT origin FROM thread_homes WHERE node_id = ?", {node}), "move");
  EXPECT_EQ(con_.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {node}),
            "[\"home\",\"family\"]");
  const auto row = con_.query_one("SELECT * FROM thread_moves WHERE id = ?", {moved.body["move_id"].get<std::int64_t>()});
  ASSERT_TRUE(row);
  // The move's own record holds both lists, so old and new action can be matched later.
  EXPECT_EQ(row->get_text("withdrawn_action_ids"), "[" + std::to_string(old) + "]");
  EXPECT_EQ(row->get_text("proposed_action_ids"), "[" + std::to_string(fresh) + "]");
}

// A commitment read from a message, with its promise cited in the node's evidence.
class Adjudication : public ThreadViews {
 protected:
  void SetUp() override {
    ThreadViews::SetUp();
    // The message has the fixed id 7, on which the promise's provenance, the obligation's
    // opened_by and the tests below rely.
    con_.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me, sender_alias) VALUES "
              "(7, 'whatsapp', 'r7', 'c1', ?, 'I will bring the ladder back', 1, NULL)",
              {now_});
    // The provenance uses the plural form messages:7, while the receipt key checked later is
    // spelled message:7.
    con_.exec("INSERT INTO promises(made_to, what, made_on, source, user_confirmed, status, provenance) VALUES "
              "('Anna', 'the ladder', ?, 'message', 1, 'open', '[\"messages:7\"]')",
              {now_});
    promise_ = con_.last_insert_rowid();
    // With this the chain is complete: the node cites the promise and the promise cites the
    // message.
    con_.exec("UPDATE graph_nodes SET evidence = ? WHERE id = ?",
              {ordered_json::array({"promise:" + std::to_string(promise_)}).dump(), quiet_});
    // The ledger row behind the commitment node (keyed obligation:103).
    con_.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, opened_by, evidence, user_confirmed, "
              "created_at, updated_at) VALUES (?, 'owner', 'Anna', 'Return the ladder', 'message', 'promised', '7', ?, 1, "
              "?, ?)",
              {quiet_, ordered_json::array({"promise:" + std::to_string(promise_)}).dump(), now_, now_});
    // An active edge to another thread, so the test can see that edges are rejected along with the
    // node.
    con_.exec("INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES (?, ?, 'about', "
              "'active', ?, ?)",
              {quiet_, ready_, now_, now_});
    con_.commit();
  }
  std::int64_t promise_ = 0;
};

// Says once that the thread was never a commitment, and then checks each record behind it:
// promise, receipts, node, edge, preference, change feed and obligations.
TEST_F(Adjudication, NoCommitmentRejectsEverythingBehindItInOneUnit) {
  auto r = op(quiet_, "no_commitment");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["state"], "closed");
  EXPECT_EQ(r.body["adjudication"], "no_commitment");
  EXPECT_EQ(r.body["promises"], ordered_json::array({promise_}));
  // The message is found through the promise's provenance; the request itself names just the node.
  EXPECT_EQ(r.body["messages"], ordered_json::array({7}));
  EXPECT_EQ(con_.scalar_text("SELECT status FROM promises WHERE id = ?", {promise_}), "rejected");
  // The receipt is stored under the message, so it stays findable from the message after the node
  // has been rejected.
  const auto receipt = ordered_json::parse(*con_.scalar_text("SELECT value FROM sys_kv WHERE key = 'commitment.repudiated.message:7'"));
  EXPECT_EQ(receipt["counterparties"], ordered_json::array({"Anna"})) << receipt.dump();
  EXPECT_EQ(receipt["node_ids"], ordered_json::array({quiet_}));
  // A second receipt is kept under the node's own id.
  EXPECT_TRUE(con_.scalar_int("SELECT 1 FROM sys_kv WHERE key = ?", {"commitment.repudiated.node:" + std::to_string(quiet_)}));
  EXPECT_EQ(con_.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {quiet_}), "rejected");
  EXPECT_EQ(con_.scalar_text("SELECT json_extract(props, '$.adjudication') FROM graph_nodes WHERE id = ?", {quiet_}),
            "no_commitment");
  EXPECT_EQ(con_.scalar_text("SELECT status FROM graph_edges WHERE src_id = ? AND type = 'about'", {quiet_}), "rejected");
  EXPECT_FALSE(con_.query_one("SELECT closed_at FROM thread_preferences WHERE source_node_id = ?", {quiet_})->is_null("closed_at"));
  const auto change = con_.query_one("SELECT reason, outcome FROM graph_changes WHERE node_id = ?", {quiet_});
  EXPECT_EQ(change->get_text("reason"), "owner_adjudicated");
  EXPECT_EQ(change->get_text("outcome"), "no_commitment");
  // An ASSERT, because the next line reads element 0 and an empty list has none.
  ASSERT_FALSE(r.body["obligations"].empty()) << r.text;
  EXPECT_EQ(r.body["obligations"][0], quiet_);
  for (const auto& o : r.body["obligations"])
    EXPECT_EQ(con_.scalar_text("SELECT state FROM obligations WHERE id = ?", {o.get<std::int64_t>()}), "dead");
  // Looks in both directions, as the node may be the source or the target of an edge.
  EXPECT_FALSE(con_.scalar_int("SELECT 1 FROM graph_edges WHERE (src_id = ? OR dst_id = ?) AND status = 'active' AND "
                               "type IN ('owes', 'owed_to', 'about')",
                               {quiet_, quiet_}));
  EXPECT_EQ(receipt["obligation_ids"], r.body["obligations"]);
  // Not a commitment at all.
  con_.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at) VALUES "
            "(300, 'task', 'task:300', 'Sweep', '{}', '[]', 'active', ?, ?)",
            {now_, now_});
  // The task gets a case like the commitments have, so its type is what the refusal rests on.
  case_on(300, "pending");
  con_.commit();
  EXPECT_EQ(op(300, "no_commitment").body, (ordered_json{{"error", "Only a commitment can be adjudicated"}}));
}

TEST_F(Adjudication, AFailedReceiptStoresNoneOfIt) {
  // Fails on the node's receipt only. The message's receipt has a different key and isn't stopped
  // by the trigger, so its absence below shows that the writes stand or fall together.
  con_.exec("CREATE TRIGGER refuse_node_receipt BEFORE INSERT ON sys_kv WHEN NEW.key LIKE 'commitment.repudiated.node:%' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  con_.commit();
  auto r = op(quiet_, "no_commitment");
  // A database error isn't a ValueError, so the update handler doesn't turn it into a refusal and
  // the client gets a 500.
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_EQ(con_.scalar_text("SELECT status FROM promises WHERE id = ?", {promise_}), "open");
  EXPECT_EQ(con_.scalar_text("SELECT state FROM obligations WHERE id = ?", {quiet_}), "promised");
  EXPECT_FALSE(con_.scalar_int("SELECT 1 FROM sys_kv WHERE key LIKE 'commitment.repudiated.%'"));
  EXPECT_EQ(con_.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {quiet_}), "active");
  EXPECT_FALSE(con_.scalar_int("SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND closed_at IS NOT NULL", {quiet_}));
  // The case is still pending, so the closing part of the operation was undone as well.
  EXPECT_EQ(con_.scalar_text("SELECT state FROM responsibilities WHERE source_node_id = ?", {quiet_}), "pending");
}

TEST_F(Adjudication, AReadingOfACommitmentConfirmsThePromiseCitingItUnderEitherSpelling) {
  // The reading belongs to message 7, which the existing promise already cites in its provenance.
  con_.exec("INSERT INTO message_readings(message_id, quote, what, who, speech_act, created_at) VALUES "
            "(7, 'I will bring the ladder back', 'bring the ladder back', 'Anna', 'commitment', ?)",
            {now_});
  con_.commit();
  // Taken before the request, to show that the existing promise is confirmed and no second one is
  // added.
  const auto before = con_.scalar_int("SELECT COUNT(*) FROM promises");
  auto r = op(quiet_, "reading", {{"message_id", 7}, {"verdict", "commitment"}});
  ASSERT_EQ(r.status, 200) << r.text;
  // The promise is recognised although its provenance says messages:7, in the plural.
  EXPECT_EQ(r.body["promise_id"], promise_);
  EXPECT_EQ(con_.scalar_int("SELECT COUNT(*) FROM promises"), before);
  EXPECT_EQ(con_.scalar_text("SELECT owner_correction FROM message_readings WHERE message_id = 7"), "commitment");
  // Message 8 has no reading, so there is nothing to correct, even though the request is well
  // formed.
  EXPECT_EQ(op(quiet_, "reading", {{"message_id", 8}, {"verdict", "commitment"}}).body,
            (ordered_json{{"error", "No reading to correct"}}));
}

}  // namespace
