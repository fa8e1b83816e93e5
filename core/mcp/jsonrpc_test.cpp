/*
 * Exercises the JSON-RPC line codec on literal strings and the line reader over real pipes. The
 * parsing tests hand one line to parse_line and check the kind, the id and the refusal built from
 * them. The reader tests write into one end of a Pipe and read statuses from a LineReader on the
 * other. Where the data outgrows what a pipe holds, a second thread writes, since one thread would
 * block in write before it ever read. Closing the write end is what lets the last read report End.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mcp/framing.hpp"
#include "util/testing.hpp"

namespace kavio::mcp {
namespace {

using jsonrpc::Kind;

TEST(JsonRpcParse, ClassifiesLines) {
  struct Case {
    const char* line;
    Kind kind;
    const char* id;  // compact JSON of the id kept
  };
  // An Invalid message keeps a string or integer id, so that a reply can name it; an object or 1.5
  // in that place reads as null. An Unparsable line has no id even where its text shows one, as
  // with the repeated "id" key.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Kind::Request, "1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"x","params":{}})", Kind::Request, R"("a")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification, "null"},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Kind::Result, "7"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"m"}})", Kind::Error, "7"},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"m\"}\r", Kind::Request, "3"},
      {"not json", Kind::Unparsable, "null"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", Kind::Unparsable, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", Kind::Unparsable, "null"},
      {"[1]", Kind::Invalid, "null"},
      {R"({"id":4,"method":"m"})", Kind::Invalid, "4"},
      {R"({"jsonrpc":"1.0","id":4,"method":"m"})", Kind::Invalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"method":5})", Kind::Invalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"method":"m","params":3})", Kind::Invalid, "4"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", Kind::Invalid, "null"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", Kind::Invalid, "null"},
      {R"({"jsonrpc":"2.0","id":4,"result":1,"error":{"code":1}})", Kind::Invalid, "4"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"message":"no code"}})", Kind::Invalid, "4"},
      {R"({"jsonrpc":"2.0","result":{}})", Kind::Invalid, "null"},
  };
  for (const auto& c : cases) {
    auto m = jsonrpc::parse_line(c.line);
    EXPECT_EQ(m.kind, c.kind) << c.line;
    // dump() writes a null id as null and keeps the quotes of a string id, so one text comparison
    // covers absent, number and string ids.
    EXPECT_EQ(m.id.dump(), c.id) << c.line;
  }
}

TEST(JsonRpcParse, RefusalsCarryTheIdWhenKnown) {
  EXPECT_EQ(*jsonrpc::refusal_for(jsonrpc::parse_line("{")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // Without "jsonrpc" the line is still JSON, so the code is -32600 and not -32700, and the 9 is
  // echoed.
  EXPECT_EQ(*jsonrpc::refusal_for(jsonrpc::parse_line(R"({"id":9,"method":"m"})")),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid Request"}})");
  EXPECT_FALSE(jsonrpc::refusal_for(jsonrpc::parse_line(R"({"jsonrpc":"2.0","method":"n"})")));
  EXPECT_FALSE(jsonrpc::refusal_for(jsonrpc::parse_line(R"({"jsonrpc":"2.0","id":1,"result":{}})")));
}

TEST(JsonRpcWrite, KeepsUtf8OnTheWire) {
  EXPECT_EQ(jsonrpc::result(1, jsonrpc::Json{{"t", "h\xC3\xA9"}}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"h\xC3\xA9\"}}");
  // Null params leave the member out; "params":null would not be an object or array.
  EXPECT_EQ(jsonrpc::request("x", "m", nullptr), R"({"jsonrpc":"2.0","id":"x","method":"m"})");
}

// Owns both ends of a pipe. An end closed early is marked -1, which the destructor skips.
struct Pipe {
  int fd[2];
  // EXPECT, because a fatal ASSERT returns from its function and cannot be used in a constructor.
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_write() {
    ::close(fd[1]);
    // Without the mark the destructor would close this number again, when it may already belong to
    // another descriptor.
    fd[1] = -1;
  }
};

TEST(LineReader, SplitsDropsLongLinesAndEnds) {
  Pipe p;
  ASSERT_TRUE(write_line(p.fd[1], "one"));
  ASSERT_TRUE(write_line(p.fd[1], std::string(40, 'x')));
  ASSERT_TRUE(write_line(p.fd[1], "two"));
  std::string tail = "last";
  // No line feed follows these four bytes; the reader still has to hand them out as a line once
  // the stream ends.
  ASSERT_EQ(::write(p.fd[1], tail.data(), tail.size()), 4);
  p.close_write();
  LineReader r(p.fd[0], 16);
  std::string line;
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "one");
  // The 40 bytes exceed the bound of 16. The line is reported once, and the next call starts
  // cleanly at "two".
  EXPECT_EQ(r.next(line), LineReader::Status::TooLong);
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "two");
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(r.next(line), LineReader::Status::End);
}

TEST(LineReader, LongLineAcrossManyReadsStaysBounded) {
  Pipe p;
  std::thread writer([&] {
    std::string chunk(70'000, 'y');
    // Five chunks make 350,000 bytes without a line feed, against a bound of 100,000.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(::write(p.fd[1], chunk.data(), chunk.size()), 70'000);
    // An empty line adds just the line feed that ends the long one, so "after" stands on its own.
    write_line(p.fd[1], "");
    write_line(p.fd[1], "after");
    p.close_write();
  });
  LineReader r(p.fd[0], 100'000);
  std::string line;
  EXPECT_EQ(r.next(line), LineReader::Status::TooLong);
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(r.next(line), LineReader::Status::End);
  writer.join();
}

// A line without end from a stdio server: dropped at the bound, and the
// reader's buffer never doubles past it on the way.
TEST(LineReader, AnEndlessLineCostsAtMostItsBound) {
  Pipe p;
  std::thread writer([&] {
    const std::string chunk(256 * 1024, 'z');
    for (std::size_t sent = 0; sent < MAX_LINE_BYTES + (8u << 20); sent += chunk.size())
      if (::write(p.fd[1], chunk.data(), chunk.size()) <= 0) break;
    p.close_write();
  });
  kavio::util::testing::PeakMemory peak;
  peak.start();
  LineReader r(p.fd[0]);
  std::string line;
  EXPECT_EQ(r.next(line), LineReader::Status::TooLong);
  // This join returns only if next() went on draining past the bound: the 8 MiB beyond it do not
  // fit in a pipe, and the writer would stay blocked.
  writer.join();
  EXPECT_LE(peak.grown_kb(), 64L * 1024);
  // The lower limit checks the measurement itself, since a peak that never moved would pass the
  // upper one.
  EXPECT_GE(peak.grown_kb(), static_cast<long>(MAX_LINE_BYTES / 1024 / 2));
}

// Reads take what is waiting: a line far longer than any one read, written
// through the pipe's small buffer while the reader waits, arrives whole, with
// or without a deadline.
TEST(LineReader, ALongLineWrittenInPiecesArrivesWhole) {
  std::string big(900'000, ' ');
  // The pattern repeats after 23 letters and 300,000 is no multiple of 23, so a lost or swapped
  // piece changes the text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (const bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "with a deadline" : "without a deadline");
    Pipe p;
    std::thread writer([&] {
      for (std::size_t at = 0; at < big.size(); at += 300'000) {
        std::size_t done = 0;
        while (done < 300'000) {
          const ssize_t n = ::write(p.fd[1], big.data() + at + done, 300'000 - done);
          ASSERT_GT(n, 0);
          done += static_cast<std::size_t>(n);
        }
      }
      write_line(p.fd[1], "");
      write_line(p.fd[1], "short");
      p.close_write();
    });
    LineReader r(p.fd[0], 1'000'000);
    LineReader::Deadline deadline;
    if (with_deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    ASSERT_EQ(r.next(line, deadline), LineReader::Status::Line);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 900,000 characters.
    EXPECT_TRUE(line == big) << line.size();
    ASSERT_EQ(r.next(line, deadline), LineReader::Status::Line);
    EXPECT_EQ(line, "short");
    EXPECT_EQ(r.next(line, deadline), LineReader::Status::End);
    writer.join();
  }
}

TEST(LineReader, DeadlineEndsTheWait) {
  Pipe p;
  ASSERT_EQ(::write(p.fd[1], "part", 4), 4);
  LineReader r(p.fd[0]);
  std::string line;
  // The time-out must not lose the "part" already read: the next call joins it with "ial".
  EXPECT_EQ(r.next(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            LineReader::Status::Timeout);
  ASSERT_TRUE(write_line(p.fd[1], "ial"));
  ASSERT_EQ(r.next(line, std::chrono::steady_clock::now() + std::chrono::seconds(30)), LineReader::Status::Line);
  EXPECT_EQ(line, "partial");
}

}  // namespace
}  // namespace kavio::mcp
