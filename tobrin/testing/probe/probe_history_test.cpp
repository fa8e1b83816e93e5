// Runs tobrin_probe history on history blobs encoded by protoc from the
// repository's schema: one line per stored message, as ParseWebMessage sees it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; passing it to posix_spawn gives protoc and the
// probe the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// An exit_code of -1 means no normal exit: the spawn failed, the wait timed out or a signal ended
// the child. In the first two cases out stays empty too, so checking for 0 or 1 catches all three.
struct HistoryRun {
  int exit_code = -1;
  std::string out;
};

// Reads the bytes unchanged up to end of file. A file that can't be opened gives an empty string,
// the same as an empty file.
std::string history_read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Runs argv with stdin from `in` (or /dev/null) and stdout into `out`; waits
// up to 60 s, then kills it.
HistoryRun history_spawn(std::vector<std::string> args, const fs::path& in, const fs::path& out) {
  // These pointers borrow the strings in args, which is taken by value so that they are writable
  // and outlive the spawn call. The array must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens this as its descriptor 0, so with an empty path it sees end of file at once
  // instead of sharing the test's input.
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  // O_TRUNC matters because probe runs within a test reuse one output file; without it a shorter
  // output would keep the tail of the longer one before it. Descriptor 2 is not redirected, so
  // error output goes wherever the test's does.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  HistoryRun r;
  pid_t pid = -1;
  // argv[0] is used as a path, with no search through PATH. Failure comes back as the return
  // value, not through errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  // The probe's pidfd becomes readable when it ends; past a minute it is killed.
  int status = 0;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  // Only a result of 1 counts as ended. A timeout (0), a poll error (-1) or a pidfd that could not
  // be opened all lead to the kill below.
  const bool ended = pidfd >= 0 && poll(&p, 1, 60000) == 1;
  if (pidfd >= 0) close(pidfd);
  if (!ended) kill(pid, SIGKILL);
  // Runs on both paths, so a killed child is reaped as well. Having ended or been killed already,
  // the child can't make this wait outlast the time limit by much.
  waitpid(pid, &status, 0);
  // A killed run returns the defaults, so partial output is never compared.
  if (!ended) return r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  // Read only after the child has been reaped, when it can write nothing more.
  r.out = history_read(out);
  return r;
}

class ProbeHistory : public ::testing::Test {
 protected:
  // One directory per test name, so tests of this fixture don't overwrite each other's files.
  fs::path work = fs::path(TOBRIN_HISTORY_WORK) / ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void SetUp() override {
    // Clears what an earlier run left behind; a directory that doesn't exist is not an error here.
    fs::remove_all(work);
    fs::create_directories(work);
  }

  // The text form of a HistorySync encoded by protoc into NAME.pb.
  fs::path encode(const std::string& name, const std::string& text) {
    fs::path txt = work / (name + ".txtpb"), bin = work / (name + ".pb");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc opens it.
    std::ofstream(txt) << text;
    // With --encode, protoc reads text from stdin and writes binary to stdout, hence the two paths
    // passed as redirections.
    auto r = history_spawn({TOBRIN_PROTOC, "-I", TOBRIN_PROTO_ROOT, "-I", TOBRIN_PROTOBUF_INCLUDE,
                            "--encode=WAWebProtobufsHistorySync.HistorySync",
                            "waHistorySync/WAWebProtobufsHistorySync.proto"},
                           txt, bin);
    // The ASSERT macros need a void function, so a failure is recorded here and the test carries
    // on with whatever is in the file.
    EXPECT_EQ(r.exit_code, 0) << "protoc could not encode " << name;
    return bin;
  }

  HistoryRun probe(const fs::path& blob, std::vector<std::string> opts = {"--jid", "100:7@phone.invalid", "--lid",
                                                                         "555:2@lid.invalid"}) {
    std::vector<std::string> args{TOBRIN_PROBE, "history", blob.string()};
    args.insert(args.end(), opts.begin(), opts.end());
    return history_spawn(args, {}, work / "out.txt");
  }
};

// One conversation holding the records in order.
std::string history_conv(const std::string& id, const std::vector<std::string>& records) {
  // The id is pasted between quotes without escaping, so it must not hold quotes or backslashes.
  // For id "c" and one record R the result is: conversations { ID: "c" messages { message { R } }
  // }.
  std::string s = "conversations { ID: \"" + id + "\"";
  for (const auto& r : records) s += " messages { message { " + r + " } }";
  return s + " }\n";
}

// Conversations are a repeated field, so convs can be any number of history_conv results joined
// together.
std::string history_blob(const std::string& convs) { return "syncType: 0\n" + convs; }

// Wrappers are peeled in a fixed order, not until none is left. Ephemeral around view-once (A1)
// reaches imageMessage, while view-once around ephemeral (A2) stops with kind=ephemeralMessage and
// only the view-once flag. A wrapper with no inner message (A3, A10) stays as the kind and sets no
// flag.
TEST_F(ProbeHistory, WrappersContextAndEdits) {
  struct Row {
    const char* name;
    const char* chat;
    const char* record;
    const char* line;
  };
  // Context info of the inner message wins over the outer one: A6 has version 2 outside and 3
  // inside and prints 1003, while A5 has only the outer 2 and prints 1002. A protocol edit (A8)
  // takes its id from the key inside it, so ORIG replaces A8, and unlike the wrapper in A7 it sets
  // no IsEdit.
  const Row rows[] = {
      {"ephemeral view-once v2 image", "111@phone.invalid",
       R"(key { ID: "A1" } messageTimestamp: 1700000001
          message { ephemeralMessage { message { viewOnceMessageV2 { message { imageMessage { caption: "c" } } } } } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A1 ts=1700000001 from_me=0 group=0 kind=imageMessage "
       "flags=IsEphemeral,IsViewOnce,IsViewOnceV2 ctx=- dsm=- thread=-"},
      {"view-once around ephemeral", "111@phone.invalid",
       R"(key { ID: "A2" } messageTimestamp: 2
          message { viewOnceMessage { message { ephemeralMessage { message { conversation: "t" } } } } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A2 ts=2 from_me=0 group=0 kind=ephemeralMessage "
       "flags=IsViewOnce ctx=- dsm=- thread=-"},
      {"device-sent without inner message", "111@phone.invalid",
       R"(key { ID: "A3" fromMe: true } message { deviceSentMessage { destinationJID: "9@phone.invalid" phash: "2:x" } })",
       "msg chat=111@phone.invalid sender=100@phone.invalid id=A3 ts=0 from_me=1 group=0 kind=deviceSentMessage "
       "flags=- ctx=- dsm=- thread=-"},
      {"device-sent with an inner text", "111@phone.invalid",
       R"(key { ID: "A4" fromMe: true }
          message { deviceSentMessage { destinationJID: "9@phone.invalid" phash: "2:x" message { conversation: "t" } } })",
       "msg chat=111@phone.invalid sender=100@phone.invalid id=A4 ts=0 from_me=1 group=0 kind=conversation "
       "flags=- ctx=- dsm=9@phone.invalid|2:x thread=-"},
      {"outer context info only", "111@phone.invalid",
       R"(key { ID: "A5" } message { messageContextInfo { deviceListMetadataVersion: 2 }
          ephemeralMessage { message { conversation: "t" } } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A5 ts=0 from_me=0 group=0 kind=conversation "
       "flags=IsEphemeral ctx=1002 dsm=- thread=-"},
      {"inner context info of its own", "111@phone.invalid",
       R"(key { ID: "A6" } message { messageContextInfo { deviceListMetadataVersion: 2 }
          ephemeralMessage { message { conversation: "t" messageContextInfo { deviceListMetadataVersion: 3 } } } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A6 ts=0 from_me=0 group=0 kind=conversation "
       "flags=IsEphemeral ctx=1003 dsm=- thread=-"},
      {"edited message wrapper", "111@phone.invalid",
       R"(key { ID: "A7" } message { editedMessage { message { conversation: "t" } } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A7 ts=0 from_me=0 group=0 kind=conversation "
       "flags=IsEdit ctx=- dsm=- thread=-"},
      {"protocol edit", "111@phone.invalid",
       R"(key { ID: "A8" } message { protocolMessage { type: 14 key { ID: "ORIG" } editedMessage { conversation: "n" } } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=ORIG ts=0 from_me=0 group=0 kind=conversation "
       "flags=- ctx=- dsm=- thread=-"},
      {"no content", "111@phone.invalid", R"(key { ID: "A9" })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A9 ts=0 from_me=0 group=0 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"a wrapper without its inner message", "111@phone.invalid",
       R"(key { ID: "A10" } message { ephemeralMessage { } })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=A10 ts=0 from_me=0 group=0 kind=ephemeralMessage "
       "flags=- ctx=- dsm=- thread=-"},
  };
  // All rows go into one blob and one probe run. Both strings must grow in the same order, because
  // the whole output is compared at once.
  std::string convs, want;
  for (const auto& r : rows) {
    convs += history_conv(r.chat, {r.record});
    want += std::string(r.line) + "\n";
  }
  auto got = probe(encode("wrappers", history_blob(convs)));
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, want);
}

// In a group the record's own participant (333 in S2) goes before the key's (222), and with
// neither the message is an error. In a direct chat both are ignored and the chat is the sender
// (S1). For own messages the address follows the chat: the lid one in a lid chat (S5), the phone
// one in a group (S6), unless the record names an original author (S7).
TEST_F(ProbeHistory, Senders) {
  struct Row {
    const char* chat;
    const char* record;
    const char* line;
  };
  // The conversation's ID names the chat when it parses. If it is empty (S10) or malformed (S12),
  // the key's remoteJID is used, and only when that fails as well (S11) is the result an error.
  const Row rows[] = {
      {"111@phone.invalid",
       R"(key { ID: "S1" participant: "222@phone.invalid" } participant: "333@phone.invalid")",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=S1 ts=0 from_me=0 group=0 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"1-2@group.invalid", R"(key { ID: "S2" participant: "222@phone.invalid" } participant: "333@phone.invalid")",
       "msg chat=1-2@group.invalid sender=333@phone.invalid id=S2 ts=0 from_me=0 group=1 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"1-2@group.invalid", R"(key { ID: "S3" participant: "222@phone.invalid" })",
       "msg chat=1-2@group.invalid sender=222@phone.invalid id=S3 ts=0 from_me=0 group=1 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"1-2@group.invalid", R"(key { ID: "S4" })", "error: couldn't find sender of message S4"},
      {"777@lid.invalid", R"(key { ID: "S5" fromMe: true })",
       "msg chat=777@lid.invalid sender=555@lid.invalid id=S5 ts=0 from_me=1 group=0 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"1-2@group.invalid", R"(key { ID: "S6" fromMe: true })",
       "msg chat=1-2@group.invalid sender=100@phone.invalid id=S6 ts=0 from_me=1 group=1 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"777@lid.invalid", R"(key { ID: "S7" fromMe: true } originalSelfAuthorUserJIDString: "888@lid.invalid")",
       "msg chat=777@lid.invalid sender=888@lid.invalid id=S7 ts=0 from_me=1 group=0 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"1-2@group.invalid",
       R"(key { ID: "S8" participant: "222@phone.invalid" }
          commentMetadata { commentParentKey { ID: "PARENT1" participant: "333@phone.invalid" } })",
       "msg chat=1-2@group.invalid sender=222@phone.invalid id=S8 ts=0 from_me=0 group=1 kind=- flags=- ctx=- dsm=- "
       "thread=PARENT1"},
      {"1-2@group.invalid", R"(key { ID: "S9" } participant: "1.2.3@phone.invalid")",
       "error: failed to parse sender of message S9: unexpected number of dots in JID"},
      {"", R"(key { remoteJID: "111@phone.invalid" ID: "S10" })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=S10 ts=0 from_me=0 group=0 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"9.9.9@phone.invalid", R"(key { remoteJID: "111@phone.invalid" ID: "S12" })",
       "msg chat=111@phone.invalid sender=111@phone.invalid id=S12 ts=0 from_me=0 group=0 kind=- flags=- ctx=- dsm=- "
       "thread=-"},
      {"", R"(key { remoteJID: "1.2.3@phone.invalid" ID: "S11" })",
       "error: no chat JID provided and failed to parse remote JID: unexpected number of dots in JID"},
  };
  std::string convs, want;
  for (const auto& r : rows) {
    convs += history_conv(r.chat, {r.record});
    want += std::string(r.line) + "\n";
  }
  auto got = probe(encode("senders", history_blob(convs)));
  // A message that can't be resolved costs one error line; the messages after it are still printed
  // and the exit code stays 0.
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, want);
}

TEST_F(ProbeHistory, OwnMessageWithoutDeviceAddress) {
  // Without --jid the own message O1 has no sender, since the given lid is not used in a phone
  // chat. O2 needs no own address and must still come out after the error.
  auto blob = encode("own", history_blob(history_conv("111@phone.invalid", {R"(key { ID: "O1" fromMe: true })",
                                                                            R"(key { ID: "O2" })"})));
  auto got = probe(blob, {"--lid", "555:2@lid.invalid"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out,
            "error: the store doesn't contain a device JID\n"
            "msg chat=111@phone.invalid sender=111@phone.invalid id=O2 ts=0 from_me=0 group=0 kind=- flags=- ctx=- "
            "dsm=- thread=-\n");
}

TEST_F(ProbeHistory, FiftyMessageFixtureInBlobOrder) {
  const fs::path data = TOBRIN_TESTDATA;
  // The committed encoding is the committed text's.
  auto bin = encode("history_50", history_read(data / "history_50.txtpb"));
  // Compares bytes and stops the test on a mismatch, so the output check below never runs on a
  // blob that differs from its text.
  ASSERT_EQ(history_read(bin), history_read(data / "history_50.pb"));
  auto got = probe(data / "history_50.pb");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, history_read(data / "history_50.expected"));
  std::size_t lines = 0;
  for (char c : got.out) lines += c == '\n';
  // Counts newlines separately from the comparison, so an expected file regenerated with lines
  // missing or added would still fail.
  EXPECT_EQ(lines, 50u);
}

TEST_F(ProbeHistory, BlobsThatDoNotDecode) {
  // A stored message without its required key fails the whole blob (protoc
  // encodes it with a warning).
  auto got = probe(encode("keyless", history_blob(history_conv("111@phone.invalid",
                                                               {R"(key { ID: "K0" })", "messageTimestamp: 1"}))));
  // Contrast with the per-message errors, which leave the exit code at 0: a blob that can't be
  // decoded ends the run with 1.
  EXPECT_EQ(got.exit_code, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // name of the missing field is left open.
  EXPECT_EQ(got.out.rfind("error: decode WAWebProtobufsHistorySync.HistorySync: missing required field ", 0), 0u)
      << got.out;
  // One newline in total means the well-formed K0 ahead of the bad record was not printed either.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1);

  std::ofstream(work / "garbage.pb", std::ios::binary) << std::string("\x12\x7f\x01", 3);
  got = probe(work / "garbage.pb");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.out.rfind("error: decode ", 0), 0u) << got.out;

  // SetUp emptied the directory and nothing here writes this name, so the file can't exist.
  got = probe(work / "missing.pb");
  EXPECT_EQ(got.exit_code, 1);
  // The path is expected exactly as it was handed to the probe.
  EXPECT_EQ(got.out, "error: cannot read " + (work / "missing.pb").string() + "\n");
}

}  // namespace
