// The thread input and file routes through the real window server on a
// real database file: answers, stored rows, files on disk and the headers
// a served file carries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <thread>

#include "graph/graph.hpp"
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

// Given to the server as its token and sent back by base_headers() as the session cookie; the two
// must match for the requests to count as signed in.
constexpr const char* THREAD_TOKEN = "tok-threads";

// Runs a real window server on its own thread against a fresh database in a temporary home. The
// tests talk to it over a socket and check the stored rows through con_, a separate handle on the
// same database file, and the written files through profile().
class ThreadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the database is opened and the server made, so both start with
    // the temporary home and the file-based keychain settings.
    env_.set("HOME", home_.str());
    env_.set("KAVIO_KEYCHAIN_FILE", (home_ / "kc.json").string());
    env_.set("KAVIO_KEYCHAIN", "file");
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    con_ = kavio::store::Db::open(db_);
    // Registers the contact whose name the tests send in titles and instructions; the stored text
    // is then expected to hold [[Contact1]] in its place.
    kavio::privacy::add_entity(con_, "Anna Berg", "person", "contact");
    node_ = kavio::graph::upsert_node(con_, clock_, "obligation", "ob:deposit");
    // Marks the new node's change as already considered. Without this, considered_at would be null
    // from the start and the tests could not tell that an input or instruction had queued the
    // thread again.
    con_.exec("UPDATE graph_changes SET considered_at = at, outcome = 'nothing', reason = 'node_new' WHERE node_id = ?",
              {node_});
    // The server gets only the database path, so the rows must be committed before another
    // connection can see them.
    con_.commit();
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the real
    // number is read back from port() below.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(THREAD_TOKEN);
    server_ = ws::make_server(ordered_json{{"currency", "eur"}, {"timezone", "Europe/Berlin"}}, std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown() lets serve_forever() return, and only then can join() finish. A
  // std::thread destroyed while still joinable would end the whole test program.
  void TearDown() override {
    server_->shutdown();
    thread_.join();
  }

  std::vector<std::string> base_headers() const {
    return {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + THREAD_TOKEN};
  }
  // Opens a new connection for each request, so no test depends on the state another request left
  // on a socket. Content-Length is added here for POST from the real body size; a test that wants
  // to declare a false length has to use Client itself.
  ws::testing::Response raw(const std::string& method, const std::string& target, std::vector<std::string> headers,
                            const std::string& body = "") {
    Client cl(port_);
    auto all = base_headers();
    all.insert(all.end(), headers.begin(), headers.end());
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
    // With exceptions turned off, a reply that is not JSON parses to a discarded value, so the
    // test fails at its own comparison. The raw text is kept next to it for checks of exact
    // spacing and failure messages.
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  Reply upload(const std::string& target, const std::string& bytes, std::vector<std::string> headers) {
    auto r = raw("POST", target, std::move(headers), bytes);
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  std::string files_target() const { return "/api/threads/files?node_id=" + std::to_string(node_); }
  // The -1 stands for a query without a value, so a failed count cannot pass for an empty table.
  std::int64_t rows() { return con_.scalar_int("SELECT COUNT(*) FROM thread_inputs").value_or(-1); }
  // The folder that holds the database file; uploads are expected under thread-files inside it.
  fs::path profile() const { return fs::path(db_).parent_path(); }

  // Declared first and so destroyed last: the database handle and the server are gone before the
  // temporary folder is.
  kavio::testing::TempDir home_;
  kavio::testing::ScopedEnv env_;
  std::string db_;
  kavio::store::Db con_;
  kavio::util::SystemClock clock_;
  std::int64_t node_ = 0;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ThreadRoutes, AmountInputWakesTheThreadOnce) {
  // The amount is sent as text with a decimal comma and no currency. It is expected back as the
  // number 12.5 with "EUR", matching the "eur" in the configuration given to the server in SetUp.
  const std::string body = R"({"request_key":"in-000001","kind":"amount","node_id":)" + std::to_string(node_) +
                           R"(,"title":"Deposit for Anna Berg","value":{"amount":"12,50"}})";
  auto a = post_json("/api/threads/inputs", body);
  ASSERT_EQ(a.status, 200) << a.text;
  const auto id = a.body["id"].get<std::int64_t>();
  // Compared as text, which also fixes the key order and the space after each colon and comma; a
  // comparison of parsed values would not notice a change in spacing.
  EXPECT_EQ(a.text, R"({"ok": true, "id": )" + std::to_string(id) + R"(, "node_id": )" + std::to_string(node_) + "}");
  const auto row = con_.query_one("SELECT value, title FROM thread_inputs WHERE id = ?", {id});
  EXPECT_EQ(ordered_json::parse(row->get_text("value")), ordered_json::parse(R"({"amount": 12.5, "currency": "EUR"})"));
  EXPECT_EQ(row->get_text("title"), "Deposit for [[Contact1]]");
  const auto feed = con_.query_one("SELECT reason, considered_at FROM graph_changes WHERE node_id = ?", {node_});
  // SetUp left this node's change as considered with the reason node_new, so the new reason and
  // the null time can only come from the request above.
  EXPECT_EQ(feed->get_text("reason"), "owner_input");
  EXPECT_TRUE(feed->is_null("considered_at"));

  std::string again = body;
  // The first "amount" in the body is the kind, so this turns it into a note and leaves the key
  // inside value alone. The request key is unchanged, and the reply must therefore name the first
  // input and add no row.
  again.replace(again.find("amount"), 6, "note");
  auto b = post_json("/api/threads/inputs", again);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body["id"], id);
  EXPECT_EQ(rows(), 1);

  // Puts the thread in the bin directly in the database. The request that follows uses a new key,
  // since a known one could be answered as a repeat before the bin is looked at.
  con_.exec("INSERT INTO thread_preferences (source_node_id, trashed_at, updated_at) VALUES (?, ?, ?)",
            {node_, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  con_.commit();
  auto binned = post_json("/api/threads/inputs", R"({"request_key":"in-000002","kind":"note","node_id":)" +
                                                     std::to_string(node_) + R"(,"title":"More"})");
  EXPECT_EQ(binned.status, 400);
  EXPECT_EQ(binned.body, (ordered_json{{"error", "Restore this thread before adding to it"}}));
  EXPECT_EQ(rows(), 1);
}

TEST_F(ThreadRoutes, InputRefusalsTable) {
  const std::string n = std::to_string(node_);
  struct Row {
    std::string path, body;
    int status;
    std::string error;   // empty: only the status is checked
  };
  // The rows reuse one request key on purpose: a refusal must store nothing, which the row count
  // after the loop confirms. They also fix the split between codes: a value of the wrong type,
  // such as true for a node or "1" for an input, gives 400, while a well-formed number that
  // matches nothing gives 404.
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
    // The else belongs to this if, because the gtest macro already closes its own inner if with an
    // else. For broken JSON only the presence of an error text is checked, so the parser's wording
    // may change.
    if (!r.error.empty()) EXPECT_EQ(a.body, (ordered_json{{"error", r.error}})) << r.body;
    else EXPECT_TRUE(a.body["error"].is_string()) << r.body;
  }
  EXPECT_EQ(rows(), 0);

  // A body past the JSON cap is refused and the connection closed.
  Client cl(port_);
  auto headers = base_headers();
  // Only the head is sent, with a declared length of 64 * 1024 + 1 bytes. The server has to refuse
  // on that number alone; if it waited for the body, the client's read would time out and report
  // status 0.
  headers.push_back("Content-Length: 65537");
  cl.send(request("POST", "/api/threads/inputs", headers));
  auto big = cl.read_response();
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(cl.closed_by_peer());
}

TEST_F(ThreadRoutes, InstructQueuesTheThreadAndRefusesWithTheOwnersText) {
  const std::string n = std::to_string(node_);
  // The spaces around the text must be trimmed and the contact's name replaced before storing,
  // which the query for the body checks.
  const std::string body = R"({"request_key":"ins-000001","node_id":)" + n + R"(,"text":"  Ask Anna Berg  "})";
  auto a = post_json("/api/threads/instruct", body);
  ASSERT_EQ(a.status, 200) << a.text;
  const auto id = a.body["id"].get<std::int64_t>();
  EXPECT_EQ(a.body, (ordered_json{{"ok", true}, {"id", id}, {"node_id", node_}, {"status", "Queued for consideration"}}));
  EXPECT_EQ(*con_.scalar_text("SELECT body FROM thread_instructions WHERE id = ?", {id}), "Ask [[Contact1]]");
  const auto feed = con_.query_one("SELECT reason, considered_at FROM graph_changes WHERE node_id = ?", {node_});
  EXPECT_EQ(feed->get_text("reason"), "owner_instruction");
  EXPECT_TRUE(feed->is_null("considered_at"));
  // The repeat has another text and no node_id at all. The reply still gives the first
  // instruction's id and node, so both come from what was stored under the key, and it leaves out
  // the status line that the first reply carried.
  auto again = post_json("/api/threads/instruct", R"({"request_key":"ins-000001","text":"Other"})");
  EXPECT_EQ(again.body, (ordered_json{{"ok", true}, {"id", id}, {"node_id", node_}}));

  struct Row {
    std::string body;
    std::string error;   // empty: only the status is checked
  };
  // An unknown thread is a 400 here, unlike on the inputs route, where it is a 404; the loop
  // expects 400 for all the rows.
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
    EXPECT_EQ(b.status, 400) << r.body;
    if (!r.error.empty()) EXPECT_EQ(b.body, (ordered_json{{"error", r.error}})) << r.body;
    else EXPECT_TRUE(b.body["error"].is_string()) << r.body;
  }
  // The one row is the instruction accepted at the top; neither the repeat nor a refused request
  // added another.
  EXPECT_EQ(*con_.scalar_int("SELECT COUNT(*) FROM thread_instructions"), 1);

  Client cl(port_);
  auto headers = base_headers();
  headers.push_back("Content-Length: 65537");
  cl.send(request("POST", "/api/threads/instruct", headers));
  EXPECT_EQ(cl.read_response().status, 413);
}

TEST_F(ThreadRoutes, UploadAndServeAFile) {
  const std::string bytes = "%PDF-1.4 pretend";
  auto up = upload(files_target(), bytes,
                   {"X-File-Name: report%20final.PDF", "X-Request-Key: file-000001",
                    "Content-Type: application/octet-stream"});
  ASSERT_EQ(up.status, 200) << up.text;
  const auto id = up.body["id"].get<std::int64_t>();
  // The name on disk starts with the input's id, and the decoded space becomes an underscore while
  // the extension keeps its case. For node 3 and input 7 the path is
  // "thread-files/3/7-report_final.PDF", relative to the profile folder.
  const std::string rel = "thread-files/" + std::to_string(node_) + "/" + std::to_string(id) + "-report_final.PDF";
  const auto row = con_.query_one("SELECT * FROM thread_inputs WHERE id = ?", {id});
  EXPECT_EQ(row->get_text("file_path"), rel);
  EXPECT_EQ(row->get_text("file_sha256"), kavio::util::sha256_hex(bytes));
  EXPECT_EQ(row->get_text("file_mime"), "application/octet-stream");
  // No X-Title header was sent, so the title falls back to the decoded file name, here with its
  // space.
  EXPECT_EQ(row->get_text("title"), "report final.PDF");
  struct stat st {};
  ASSERT_EQ(::stat((profile() / rel).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only. The two folders are checked for 0700, which adds the search right that a folder needs.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((profile() / "thread-files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((profile() / "thread-files" / std::to_string(node_)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same key answers the first upload.
  auto repeat = upload(files_target(), "other bytes",
                       {"X-File-Name: other.txt", "X-Request-Key: file-000001", "Content-Type: text/plain"});
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body["id"], id);
  EXPECT_EQ(rows(), 1);

  auto got = raw("GET", "/api/threads/files/" + std::to_string(id), {});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  // The row keeps the type the upload declared, application/octet-stream, yet the file is served
  // as application/pdf. The served type is thus not simply the stored one.
  EXPECT_EQ(got.header("Content-Type"), "application/pdf");
  // The name is given twice: once quoted and once percent-encoded as UTF-8, the form that can also
  // carry characters outside ASCII.
  EXPECT_EQ(got.header("Content-Disposition"),
            "inline; filename=\"report final.PDF\"; filename*=UTF-8''report%20final.PDF");
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.header("Cache-Control"), "no-store");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(bytes.size()));
  // Shown inline from our own origin, so it runs in a sandbox.
  EXPECT_EQ(got.header("Content-Security-Policy"), "sandbox");

  // A link in place of the file is not followed.
  const fs::path disk = profile() / rel;
  // The link points at the same bytes under a new name, so reading through it would succeed; the
  // 404 can only come from the refusal to follow it.
  fs::rename(disk, profile() / "outside.pdf");
  fs::create_symlink(profile() / "outside.pdf", disk);
  auto linked = raw("GET", "/api/threads/files/" + std::to_string(id), {});
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(ordered_json::parse(linked.body), (ordered_json{{"error", "File not found"}}));
}

TEST_F(ThreadRoutes, AttachmentsCarryNoPolicyAndRemovedFilesAreGone) {
  // A page with a script must not run in the window's origin. It is expected back as a download of
  // type application/octet-stream, whatever type the upload declared, and so needs no sandbox
  // policy.
  auto up = upload(files_target(), "<script>alert(1)</script>",
                   {"X-File-Name: page.html", "X-Title: A%20page", "X-Request-Key: file-000002",
                    "Content-Type: text/html; charset=utf-8"});
  ASSERT_EQ(up.status, 200) << up.text;
  const auto id = up.body["id"].get<std::int64_t>();
  EXPECT_EQ(*con_.scalar_text("SELECT title FROM thread_inputs WHERE id = ?", {id}), "A page");
  auto got = raw("GET", "/api/threads/files/" + std::to_string(id), {});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header("Content-Disposition"), "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");
  // header() returns an empty optional when the header is absent, so this checks that it was not
  // sent at all.
  EXPECT_FALSE(got.header("Content-Security-Policy"));

  auto removed = post_json("/api/threads/inputs/remove",
                           R"({"node_id":)" + std::to_string(node_) + R"(,"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (ordered_json{{"ok", true}}));
  EXPECT_EQ(raw("GET", "/api/threads/files/" + std::to_string(id), {}).status, 404);
  // An id that is not a number is a bad request, as opposed to the 404 for the removed file just
  // above.
  auto bad = raw("GET", "/api/threads/files/abc", {});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ordered_json::parse(bad.body), (ordered_json{{"error", "Select a file"}}));
}

TEST_F(ThreadRoutes, UploadRefusalsLeaveNoRowAndNoFile) {
  struct Row {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string error;
  };
  // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is not completed, so
  // both names fail to decode. The control character 01 decodes well but is refused with the same
  // message as a missing name.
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
  // The folder itself must not exist, so a refusal has to come before anything is created on disk.
  EXPECT_FALSE(fs::exists(profile() / "thread-files"));
}

TEST_F(ThreadRoutes, TheFileCapIsExact) {
  // One byte over: refused by its declared length, the connection closed.
  Client cl(port_);
  auto headers = base_headers();
  // The declared length is 25 * 1024 * 1024 + 1 = 26214401. No body follows, so the refusal cannot
  // depend on receiving it.
  headers.insert(headers.end(), {"X-File-Name: big.bin", "X-Request-Key: file-000004",
                                 "Content-Length: 26214401"});
  cl.send(request("POST", files_target(), headers));
  auto over = cl.read_response();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(ordered_json::parse(over.body), (ordered_json{{"error", "Files can be up to 25 MB"}}));
  EXPECT_TRUE(cl.closed_by_peer());
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(profile() / "thread-files"));

  // Exactly 25 * 1024 * 1024 bytes, really sent this time, must be accepted. Together with the
  // refusal above this pins the limit to the byte. The new request key keeps the two attempts
  // apart.
  const std::string exact(26214400, 'z');
  auto ok = upload(files_target(), exact, {"X-File-Name: big.bin", "X-Request-Key: file-000005"});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(*con_.scalar_int("SELECT file_size FROM thread_inputs WHERE id = ?", {ok.body["id"].get<std::int64_t>()}),
            26214400);
}

}  // namespace
