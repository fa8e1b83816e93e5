// pellis as a process: the reading limits and the decoder's refusals, the
// path checks, pairing, status and sends against the loopback service, the
// acknowledgement's outcomes, the lock between runs, a refused override and
// a session path that an address would misread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/util/testing.hpp"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/types/jid.h"

namespace pellis_process_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tobrin::testserver::FakeService;

using tobrin::testserver::eventually;

// A file that does not exist yet reads as empty text, so a caller can poll an output before
// anything is in it.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// One pellis run: the request on standard input, both outputs in files.
class PellisRun {
 public:
  // The static counter gives each run a folder of its own, so runs that overlap under one work
  // directory keep their outputs apart. The child sees exactly the variables in env and inherits
  // none from the test process.
  PellisRun(const std::string& input, const std::map<std::string, std::string>& env, const fs::path& work) {
    static int n = 0;
    dir_ = work / ("run" + std::to_string(++n));
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the whole request is on disk
    // before the child opens it.
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (dir_ / "in").c_str(), O_RDONLY, 0);
    // Files instead of pipes: the child cannot block on a full pipe, and lines() can read what is
    // there while the run still goes on.
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These pointers lead into the strings of envs, so envs must be complete first; adding to it
    // later could move the strings and leave the pointers dangling.
    std::vector<char*> e;
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    std::string prog = PELLIS_PROGRAM;
    char* argv[] = {prog.data(), nullptr};
    if (::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A run whose exit was not yet collected is killed and reaped here, so a test that ends early
  // leaves neither a live process nor a zombie.
  ~PellisRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int s = 0;
      ::waitpid(pid_, &s, 0);
    }
  }
  // Gives nullopt when the limit passes, so comparing the result with 0 fails for a hung run as
  // well as for a bad exit. The 40 seconds lie above the 31 that the slow acknowledgement test
  // allows a send.
  std::optional<int> wait(std::chrono::milliseconds limit = 40s) {
    eventually([&] { return poll(); }, limit);
    return status_;
  }
  // Keeps the status once it is collected, because a child can be reaped only once and its pid may
  // be reused afterwards. Death by signal is told as 128 plus the signal: SIGKILL, 9, gives 137.
  bool poll() {
    if (status_) return true;
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return status_.has_value();
  }
  // Waits for the end as well, so that whatever the process held, its lock included, is released
  // before the test goes on.
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  std::vector<std::string> lines() const { return lines_of(slurp(dir_ / "out")); }
  std::string err() const { return slurp(dir_ / "err"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Names no service and no constants file; a test that needs a connection adds those variables
// itself.
std::map<std::string, std::string> base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

// Runs to its end and gives the one line it wrote; exit 0 and a silent stderr checked.
std::string one_line(const std::string& input, const std::map<std::string, std::string>& env, const fs::path& work) {
  PellisRun r(input, env, work);
  EXPECT_EQ(r.wait(), 0);
  EXPECT_EQ(r.err(), "");
  const auto l = r.lines();
  EXPECT_EQ(l.size(), 1u) << slurp(work);
  // An empty string stands for no output, so the caller's comparison fails instead of back() being
  // called on an empty vector.
  return l.empty() ? "" : l.back();
}

// Answers are compared as text. That works because nlohmann::json keeps object keys sorted, so
// dump() gives one fixed order whatever order the fields were set in.
const std::string INVALID = R"({"accepted":false,"code":"invalid_request"})";
const std::string UNAVAILABLE = R"({"accepted":false,"code":"unavailable"})";

// Two neighbouring folders in a temporary directory. The reader's file exists with known bytes, so
// a change to it would show; the sender's file is left out, so its creation would show. The sender
// folder starts as 0755 to let a later check see pairing narrow it to 0700.
struct Places {
  kavio::util::testing::TempDir d;
  fs::path sender, reader;
  Places() {
    fs::create_directories(d.path() / "reader");
    fs::create_directories(d.path() / "sender");
    ::chmod((d.path() / "sender").c_str(), 0755);
    sender = d.path() / "sender" / "session.db";
    reader = d.path() / "reader" / "session.db";
    std::ofstream(reader) << "reader";
  }
  // Complete as it stands for status and pair; a send needs the further fields that sendReq adds.
  json req(const std::string& mode) const {
    return json{{"mode", mode}, {"session_path", sender.string()}, {"reader_path", reader.string()}};
  }
};

TEST(PellisProgram, TheReadingLimitsAndTheRefusalsBeforeAnyConnection) {
  Places p;
  const fs::path work = p.d.path() / "w";
  const auto env = base_env();
  // Exactly 32,768 bytes of a valid status request, space-padded.
  std::string status = p.req("status").dump();
  // Trailing spaces are still valid JSON, so only the length is at stake. This text sits exactly
  // on the limit and is answered; the same text with one more space, 32,769 bytes, is refused
  // below.
  std::string padded = status + std::string(32768 - status.size(), ' ');
  ASSERT_EQ(padded.size(), 32768u);
  EXPECT_EQ(one_line(padded, env, work), R"({"state":"unpaired"})");
  // Asking for the status of a session that does not exist must not create it, nor a lock beside
  // it.
  EXPECT_FALSE(fs::exists(p.sender));
  EXPECT_FALSE(fs::exists(p.sender.string() + ".lock"));
  EXPECT_EQ(one_line(padded + " ", env, work), INVALID);

  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  json send = p.req("send");
  send["action_id"] = "5";
  json sendFloat = p.req("send");
  sendFloat["action_id"] = 1.5;
  // Two neighbouring rules: a key is matched whatever its case, so "MODE" works, while a value is
  // not, so the mode "Send" is refused.
  json upper = json{{"MODE", "status"}, {"session_path", p.sender.string()}, {"reader_path", p.reader.string()}};
  json capital = p.req("Send");
  json relative = p.req("status");
  relative["session_path"] = "sender/session.db";
  // The target does not exist, so the refusal has to come from the path being a link, not from
  // what it leads to.
  fs::create_symlink(p.d.path() / "sender" / "elsewhere.db", p.d.path() / "sender" / "link.db");
  json linked = p.req("status");
  linked["session_path"] = (p.d.path() / "sender" / "link.db").string();
  // The path lies in the sender's folder and is no symbolic link, yet it is the reader's database
  // under a second name. Comparing paths alone would let it through.
  fs::create_hard_link(p.reader, p.d.path() / "sender" / "hard.db");
  json hard = p.req("status");
  hard["session_path"] = (p.d.path() / "sender" / "hard.db").string();
  // Here the file name differs from the reader's; sharing the folder is enough to be refused, and
  // so is a folder below it, as the next request shows.
  json same = p.req("status");
  same["session_path"] = (p.d.path() / "reader" / "mine.db").string();
  fs::create_directories(p.d.path() / "reader" / "sub");
  json inside = p.req("status");
  inside["session_path"] = (p.d.path() / "reader" / "sub" / "s.db").string();
  // INVALID marks input that could not be decoded, such as an empty text or a wrongly typed
  // action_id. UNAVAILABLE marks input that decodes but cannot be served, which is why "null",
  // being valid JSON, lands there.
  const std::vector<Case> cases{
      {"trailing text", status + " x", INVALID},
      {"action_id a text", send.dump(), INVALID},
      {"action_id 1.5", sendFloat.dump(), INVALID},
      {"MODE read as the mode", upper.dump(), R"({"state":"unpaired"})"},
      {"modes compared exactly", capital.dump(), UNAVAILABLE},
      {"relative session path", relative.dump(), UNAVAILABLE},
      {"a linked session path", linked.dump(), UNAVAILABLE},
      {"a hard link to the reader's database", hard.dump(), UNAVAILABLE},
      {"the reader's folder", same.dump(), UNAVAILABLE},
      {"inside the reader's folder", inside.dump(), UNAVAILABLE},
      {"null", "null", UNAVAILABLE},
      {"empty", "", INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.input, env, work), c.want) << c.name;
  EXPECT_FALSE(fs::exists(p.d.path() / "reader" / "mine.db"));

  // A session folder that is a link to the reader's folder, with a reader
  // path whose folder does not exist: refused before anything is opened,
  // so no lock or store appears in the reader's folder.
  fs::create_symlink(p.d.path() / "reader", p.d.path() / "to-reader");
  for (const std::string mode : {"status", "send", "pair"}) {
    json masked = p.req(mode);
    masked["session_path"] = (p.d.path() / "to-reader" / "session.db").string();
    masked["reader_path"] = (p.d.path() / "no-such-folder" / "session.db").string();
    EXPECT_EQ(one_line(masked.dump(), env, work),
              R"({"accepted":false,"code":"unavailable","reason":"reader_path_unresolved"})")
        << mode;
    // With the reader's folder found, the link in the session path refuses.
    masked["reader_path"] = p.reader.string();
    EXPECT_EQ(one_line(masked.dump(), env, work), UNAVAILABLE) << mode;
  }
  // The refused runs went through to-reader, so a lock taken too early would have turned up under
  // this name in the reader's folder.
  EXPECT_FALSE(fs::exists(p.d.path() / "reader" / "session.db.lock"));
  EXPECT_FALSE(fs::exists(p.sender.string() + ".lock"));
  EXPECT_EQ(slurp(p.reader), "reader");

  // A refused override connects nowhere.
  auto refused = env;
  // Not a loopback host, so loopback_chat_url turns it down and main answers before it runs the
  // mode. Without this variable the same status request answers "unpaired", which shows that the
  // override alone causes the refusal.
  refused["TOBRIN_TEST_SERVER_URL"] = "ws://192.0.2.1/ws/chat";
  EXPECT_EQ(one_line(p.req("status").dump(), refused, work), UNAVAILABLE);
}

// The service, a pellis session paired through the harness phone, and the
// environment that points pellis at the service.
struct Paired {
  // Declared before svc and so destroyed after it: the service keeps its folder inside this
  // temporary directory and must be gone before the directory is removed.
  Places p;
  std::unique_ptr<FakeService> svc;
  std::map<std::string, std::string> env = base_env();
  fs::path work;
  std::string pairOut;
  const std::string PN = tobrin::types::PhoneServer();

  // Pass false to get the service without a paired session, for tests that pair in their own way.
  // The parameter hides the method of the same name, hence this->pair().
  explicit Paired(bool pair = true) : work(p.d.path() / "w") {
    svc = std::make_unique<FakeService>(FakeService::Options{TOBRIN_FAKE_SERVICE_PROGRAM, p.d.path() / "svc"});
    env["TOBRIN_TEST_SERVER_URL"] = svc->url();
    env["TOBRIN_TEST_ROOT_KEY"] = svc->root_hex();
    if (pair) this->pair();
  }
  // Pairing needs both sides at once: pellis prints a code and stays alive, the harness phone
  // scans that code through the service, and only then does the run end with "ready". It is a
  // method of its own because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  void pair() {
    PellisRun r(p.req("pair").dump(), env, work);
    std::string first;
    ASSERT_TRUE(eventually([&] {
      const auto l = r.lines();
      if (l.empty()) return false;
      first = l[0];
      return true;
    }));
    json qr = json::parse(first);
    ASSERT_EQ(qr["state"], "qr_ready") << first;
    EXPECT_EQ(qr["expires_in_seconds"], 60);
    // Rebuilt with the code just received and compared as a whole line, so an unexpected extra
    // field fails too.
    const json want{{"expires_in_seconds", 60}, {"qr", qr["qr"]}, {"state", "qr_ready"}};
    EXPECT_EQ(first, want.dump());
    auto scan = svc->post("/_peer/scan", json{{"code", qr["qr"]}}.dump());
    ASSERT_EQ(scan.status, 200) << scan.body;
    ASSERT_EQ(r.wait(), 0);
    EXPECT_EQ(r.err(), "");
    const auto l = r.lines();
    // At least two, not exactly two: other lines may stand between the first code and the result,
    // so only the last one is compared.
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.back(), R"({"account_id":"15550001@)" + PN + R"(","state":"ready"})");
  }
  // A send that should be accepted, from the paired account 15550001. Refusal cases start from it
  // and change one field, so the answer can be traced to that field.
  json sendReq(const std::string& body, int64_t action, const std::string& id,
               const std::string& to = "15550002") const {
    json r = p.req("send");
    r["account_id"] = "15550001@" + PN;
    r["recipient_jid"] = to + "@" + PN;
    r["body"] = body;
    r["request_id"] = id;
    r["action_id"] = action;
    return r;
  }
  std::size_t count(const std::vector<std::string>& parts) const {
    return tobrin::testserver::count_lines(*svc, parts);
  }
  // Both id and text must match. Each call asks the service afresh, and delivery may lag behind
  // the answer pellis gives, so callers that expect a message wrap this in eventually.
  bool received(const std::string& user, const std::string& id, const std::string& text) const {
    for (const auto& r : json::parse(svc->get("/_peer/received?user=" + user).body))
      if (r["id"] == id && r["text"] == text) return true;
    return false;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PellisProgram, PairsThenAnswersStatusAndSendsThroughTheLID) {
  Paired s;
  // The folder was created as 0755, so 0700 here can only come from the pairing run.
  EXPECT_EQ(mode_of(s.p.sender.parent_path()), 0700u);
  EXPECT_EQ(mode_of(s.p.sender), 0600u);
  EXPECT_EQ(mode_of(s.p.sender.string() + ".lock"), 0600u);
  const std::string account = "15550001@" + s.PN;
  EXPECT_EQ(one_line(s.p.req("status").dump(), s.env, s.work), R"({"account_id":")" + account + R"(","state":"ready"})");
  // On a mismatch the answer still names the account that is really paired, 15550001, not the
  // expected one.
  json other = s.p.req("status");
  other["expected_account"] = "15550009@" + s.PN;
  EXPECT_EQ(one_line(other.dump(), s.env, s.work), R"({"account_id":")" + account + R"(","state":"account_mismatch"})");
  // A second pairing of a paired device logs in and shows no code.
  EXPECT_EQ(one_line(s.p.req("pair").dump(), s.env, s.work), R"({"account_id":")" + account + R"(","state":"ready"})");

  const std::string id = "3EB0ABCDEF0123456789AB";
  const std::string reply = one_line(s.sendReq("hello", 7, id).dump(), s.env, s.work);
  // A pattern only because provider_timestamp cannot be known beforehand; its shape is checked,
  // and the other fields are written out with their values.
  const std::regex accepted(R"(\{"accepted":true,"account_id":"15550001@)" + s.PN +
                            R"(","action_id":7,"provider_message_id":"3EB0ABCDEF0123456789AB","provider_timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","recipient_jid":"15550002@)" +
                            s.PN + R"(","request_id":"3EB0ABCDEF0123456789AB"\})");
  EXPECT_TRUE(std::regex_match(reply, accepted)) << reply;
  EXPECT_EQ(s.count({" in <message", "id=\"" + id + "\""}), 1u);
  auto line = s.svc->wait_log({" in <message", "id=\"" + id + "\""});
  ASSERT_TRUE(line);
  const std::string LID = tobrin::types::LinkedIdServer();
  // The request and the answer name the phone address, but on the wire the message goes to the
  // linked id 99990002, and the phone address travels along in peer_recipient_pn.
  EXPECT_NE(line->find("to=\"99990002@" + LID + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("peer_recipient_pn=\"15550002@" + s.PN + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("<participants><to jid=\"99990002@" + LID + "\">"), std::string::npos) << *line;
  EXPECT_TRUE(eventually([&] { return s.received("15550002", id, "hello"); }));
  // The sending account's own phone gets a copy under the same id.
  EXPECT_TRUE(eventually([&] { return s.received("15550001", id, "hello"); }));

  // The send checks, each after the login.
  struct Case {
    const char* name;
    json req;
    std::string want;
  };
  // Takes the request by value, so each case changes a copy and ok stays as it was.
  auto with = [&](json r, const char* k, json v) {
    r[k] = std::move(v);
    return r;
  };
  const json ok = s.sendReq("x", 8, "3EB0ABCDEF0123456789AC");
  // The cases sit just outside the limits where there is one: 16,001 bytes is one more than the
  // body the next test gets accepted. They share one request id, so a single count of zero
  // afterwards covers them all.
  const std::vector<Case> cases{
      {"action 0", with(ok, "action_id", 0), INVALID},
      {"lower-case id", with(ok, "request_id", "3EB0abcdef0123456789ac"), INVALID},
      {"empty body", with(ok, "body", ""), INVALID},
      {"16,001 bytes", with(ok, "body", std::string(16001, 'x')), INVALID},
      {"device suffix", with(ok, "recipient_jid", "15550002:1@" + s.PN), R"({"accepted":false,"code":"invalid_recipient"})"},
      {"group server", with(ok, "recipient_jid", "15550002@" + tobrin::types::GroupChatServer()), R"({"accepted":false,"code":"invalid_recipient"})"},
      {"4 digits", with(ok, "recipient_jid", "1555@" + s.PN), R"({"accepted":false,"code":"invalid_recipient"})"},
      {"21 digits", with(ok, "recipient_jid", std::string(21, '5') + "@" + s.PN), R"({"accepted":false,"code":"invalid_recipient"})"},
      {"another expected account", with(ok, "expected_account", "15550009@" + s.PN), R"({"accepted":false,"code":"account_mismatch"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.req.dump(), s.env, s.work), c.want) << c.name;
  EXPECT_EQ(s.count({" in <message", "id=\"3EB0ABCDEF0123456789AC\""}), 0u);

  // Another account: refused before any login.
  const std::size_t logins = s.count({" out <success"});
  EXPECT_EQ(one_line(with(ok, "account_id", "15550009@" + s.PN).dump(), s.env, s.work),
            R"({"accepted":false,"code":"account_mismatch"})");
  EXPECT_EQ(s.count({" out <success"}), logins);
}

TEST(PellisProgram, AcknowledgementOutcomesAndTheLockBetweenRuns) {
  Paired s;
  // Refused by the service: the outcome is unknown.
  ASSERT_EQ(s.svc->post("/_peer/ack", R"({"error":479})").status, 200);
  // The message had already left when the service refused it, so the answer does not claim that it
  // failed.
  EXPECT_EQ(one_line(s.sendReq("one", 1, "3EB0000000000000000001").dump(), s.env, s.work),
            R"({"accepted":false,"code":"unknown_outcome"})");
  // Dropped behind the message: sent again after the reconnect, accepted.
  ASSERT_EQ(s.svc->post("/_peer/ack", R"({"drop_after":true})").status, 200);
  const std::string reply = one_line(s.sendReq("two", 2, "3EB0000000000000000002").dump(), s.env, s.work);
  EXPECT_EQ(reply.rfind(R"({"accepted":true,)", 0), 0u) << reply;
  // Two stanzas with one id: the resend keeps the request's id instead of making a new one. The
  // next send is accepted with no new setting, so the drop applied to one message only.
  EXPECT_EQ(s.count({" in <message", "id=\"3EB0000000000000000002\""}), 2u);
  // A body of exactly 16,000 bytes.
  const std::string big(16000, 'b');
  const std::string bigReply = one_line(s.sendReq(big, 3, "3EB0000000000000000003").dump(), s.env, s.work);
  EXPECT_EQ(bigReply.rfind(R"({"accepted":true,)", 0), 0u) << bigReply;
  EXPECT_TRUE(eventually([&] { return s.received("15550002", "3EB0000000000000000003", big); }));

  // A send waiting on a withheld acknowledgement holds the lock.
  ASSERT_EQ(s.svc->post("/_peer/ack", R"({"withhold":true})").status, 200);
  // Left running in the background. Waiting for its message in the log makes sure it has the lock
  // before the next run starts; otherwise the status run could get there first.
  PellisRun waiting(s.sendReq("held", 4, "3EB0000000000000000004").dump(), s.env, s.work);
  ASSERT_TRUE(s.svc->wait_log({" in <message", "id=\"3EB0000000000000000004\""}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(one_line(s.p.req("status").dump(), s.env, s.work), R"({"state":"busy"})");
  // Busy must be told promptly, not after waiting for the holder, which could take 25 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(one_line(s.p.req("pair").dump(), s.env, s.work), R"({"accepted":false,"code":"busy"})");
  // SIGKILL gives the process no chance to clean up. That the next status run works shows that the
  // lock ends with its holder and not with the removal of the lock file.
  waiting.kill9();
  EXPECT_EQ(one_line(s.p.req("status").dump(), s.env, s.work),
            R"({"account_id":"15550001@)" + s.PN + R"(","state":"ready"})");
}

TEST(PellisProgramSlow, AWithheldAcknowledgementIsAnUnknownOutcomeAfter25Seconds) {
  Paired s;
  ASSERT_EQ(s.svc->post("/_peer/ack", R"({"withhold":true})").status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(one_line(s.sendReq("late", 5, "3EB0000000000000000005").dump(), s.env, s.work),
            R"({"accepted":false,"code":"unknown_outcome"})");
  const auto took = std::chrono::steady_clock::now() - start;
  // The time covers the whole process, from start and login to exit. The lower bound shows that
  // the full wait took place; the upper one leaves six seconds for the rest.
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 31s);
}

TEST(PellisProgram, ASessionPathWithQueryAndFragmentSignsOpensExactlyThatFile) {
  Paired s(false);
  json req = s.p.req("pair");
  // Read as a URI, this name would end at the '?' and the rest would become options, one of them
  // asking for a database in memory. The checks below look for the full name on disk and for no
  // file called "s".
  const fs::path odd = s.p.d.path() / "sender" / "s?mode=memory#x.db";
  req["session_path"] = odd.string();
  PellisRun r(req.dump(), s.env, s.work);
  ASSERT_TRUE(eventually([&] { return !r.lines().empty(); }));
  EXPECT_EQ(json::parse(r.lines()[0])["state"], "qr_ready");
  r.kill9();
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_GT(fs::file_size(odd), 0u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(s.p.d.path() / "sender")) names.insert(e.path().filename().string());
  // A prefix match, so that files kept beside the database under its name, such as the lock, are
  // allowed and others are not.
  for (const auto& n : names) EXPECT_EQ(n.rfind("s?mode=memory#x.db", 0), 0u) << n;
  EXPECT_FALSE(fs::exists(s.p.d.path() / "sender" / "s"));
  // A status run of the same path reads the same file: paired or not, no other database.
  json status = s.p.req("status");
  status["session_path"] = odd.string();
  // The pairing run was killed before a scan, so the file exists but holds no account.
  EXPECT_EQ(one_line(status.dump(), s.env, s.work), R"({"state":"unpaired"})");
}

// The constants file alone points pellis at the service: no test variable is
// set. Without it, or refused, a run that would connect answers unavailable
// with the reason and the service sees nothing.
TEST(PellisProgram, TheOwnersConstantsFileAloneReachesTheService) {
  // Unpaired on purpose: the pairing itself has to go through the constants file as well.
  Paired s(false);
  const fs::path file = s.p.d.path() / "wa.json";
  auto write = [&](const std::string& text) {
    fs::remove(file);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0600);
  };
  write(json{{"ChatEndpoint", s.svc->url()}, {"WACertPubKey", s.svc->root_hex()}}.dump());
  // Drops the test variables that the constructor set. With them still there, a successful run
  // would not prove that the file was used.
  s.env = base_env();
  s.env["TOBRIN_CONSTANTS_FILE"] = file.string();
  s.pair();
  const std::string account = "15550001@" + s.PN;
  EXPECT_EQ(one_line(s.p.req("status").dump(), s.env, s.work), R"({"account_id":")" + account + R"(","state":"ready"})");
  const std::string id = "3EB0ABCDEF0123456789AD";
  const std::string reply = one_line(s.sendReq("from the file", 9, id).dump(), s.env, s.work);
  EXPECT_EQ(reply.rfind(R"({"accepted":true,)", 0), 0u) << reply;
  EXPECT_TRUE(eventually([&] { return s.received("15550002", id, "from the file"); }));
  // The owner's phone receipts the copy it got; after that the service has nothing more to say.
  ASSERT_TRUE(s.svc->wait_log({"15550001@" + s.PN + " out <ack class=\"receipt\"", "id=\"" + id + "\""}));

  const std::string NOT_PROVIDED =
      R"({"accepted":false,"code":"unavailable","reason":"service constants not provided"})";
  // A file given and not used is named in the answer with why.
  auto not_used = [](const fs::path& f, const std::string& why) {
    // Going through dump() also escapes the path and the reason just as the program's own JSON
    // output does.
    return json{{"accepted", false}, {"code", "unavailable"},
                {"reason", "service constants not used (" + f.string() + "): " + why}}
        .dump();
  };
  // In the root key case substr(2) cuts two hexadecimal digits, which is one byte, so 62 digits or
  // 31 bytes remain.
  struct Case {
    const char* name;
    std::optional<std::string> text;   // none: no file
    const char* why;                   // none: not provided
  } cases[] = {
      {"removed", std::nullopt, nullptr},
      {"unknown role", json{{"ChatEndpoint", s.svc->url()}, {"Nope", "x"}}.dump(), "unknown service role Nope"},
      {"plain ws elsewhere", json{{"ChatEndpoint", "ws://192.0.2.1/ws/chat"}}.dump(),
       "ChatEndpoint: expected a wss:// address (ws:// only to this machine)"},
      {"root key of 31 bytes", json{{"ChatEndpoint", s.svc->url()}, {"WACertPubKey", s.svc->root_hex().substr(2)}}.dump(),
       "WACertPubKey: expected 32 bytes as 64 hexadecimal digits or base64"},
      {"a number", json{{"ChatEndpoint", s.svc->url()}, {"PhoneServer", 5}}.dump(), "PhoneServer: expected a text value"},
  };
  auto refused_everywhere = [&](const std::string& answer) {
    // Counts the whole log, not just messages, so any contact would show. This is why the receipt
    // of the earlier send is awaited first: arriving late, it would look like contact from a
    // refused run.
    const std::size_t seen = s.svc->log_lines().size();
    EXPECT_EQ(one_line(s.p.req("status").dump(), s.env, s.work), answer);
    EXPECT_EQ(one_line(s.sendReq("not sent", 10, "3ECE230CE0AE93EC1F2048").dump(), s.env, s.work), answer);
    const auto lines = s.svc->log_lines();
    EXPECT_EQ(lines.size(), seen);
    for (std::size_t i = seen; i < lines.size(); ++i) ADD_FAILURE() << lines[i].substr(0, 300);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so a case without text really runs with none.
    fs::remove(file);
    if (c.text) write(*c.text);
    refused_everywhere(c.why ? not_used(file, c.why) : NOT_PROVIDED);
  }

  // A sound file that is not the owner's alone: through a link, in a folder
  // others may write, or owned by another user.
  const std::string good = json{{"ChatEndpoint", s.svc->url()}, {"WACertPubKey", s.svc->root_hex()}}.dump();
  write(good);
  {
    SCOPED_TRACE("symbolic link");
    // The link leads to the sound file just written, so only the link can be the cause of the
    // refusal.
    const fs::path link = s.p.d.path() / "link.json";
    fs::create_symlink(file, link);
    s.env["TOBRIN_CONSTANTS_FILE"] = link.string();
    refused_everywhere(not_used(link, link.string() + " is a symbolic link; name the file itself"));
  }
  {
    SCOPED_TRACE("folder others may write");
    // The file itself is 0600; the group write bit on the folder, 0770, is what counts, since
    // whoever may write a folder can replace the files in it.
    const fs::path open = s.p.d.path() / "open", inside = open / "wa.json";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0770);
    std::ofstream(inside) << good;
    ::chmod(inside.c_str(), 0600);
    s.env["TOBRIN_CONSTANTS_FILE"] = inside.string();
    refused_everywhere(not_used(inside, "others may write the folder " + open.string() + " around " + inside.string() +
                                            "; keep it in a folder only you may write"));
  }
  // Giving a file to another user takes root's rights, so this case runs only there.
  if (::geteuid() == 0) {
    SCOPED_TRACE("owned by another user");
    const fs::path theirs = s.p.d.path() / "theirs.json";
    std::ofstream(theirs) << good;
    ::chmod(theirs.c_str(), 0600);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    s.env["TOBRIN_CONSTANTS_FILE"] = theirs.string();
    refused_everywhere(not_used(theirs, theirs.string() + " is owned by uid 65534, not by this user (uid 0)"));
  }
  // The owner's own file in the owner's folder is used again.
  s.env["TOBRIN_CONSTANTS_FILE"] = file.string();
  // Also shows that the refused runs left the paired session as it was.
  EXPECT_EQ(one_line(s.p.req("status").dump(), s.env, s.work), R"({"account_id":")" + account + R"(","state":"ready"})");
  // A pairing run creates no session without the file.
  fs::remove(file);
  json pair = s.p.req("pair");
  pair["session_path"] = (s.p.d.path() / "sender" / "fresh.db").string();
  EXPECT_EQ(one_line(pair.dump(), s.env, s.work), NOT_PROVIDED);
  EXPECT_FALSE(fs::exists(s.p.d.path() / "sender" / "fresh.db"));
  // The refused sends all used this id and text, so one look covers them all.
  EXPECT_FALSE(s.received("15550002", "3ECE230CE0AE93EC1F2048", "not sent"));
}

}  // namespace pellis_process_test
