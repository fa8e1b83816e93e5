// pellis: the one-shot sender. One JSON request on standard input, one JSON
// reply line per outcome on standard output (a pairing run writes one per
// code and one final line), exit status 0 whenever a reply was written, and
// nothing on standard error. Its own linked-device session beside a `.lock`
// file held for the whole run; the reader's session is never opened.
//
// Every function here but `emit` runs on the program's one thread; `emit`
// writes whole lines under one process-wide lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tobrin/client.h"
#include "tobrin/pair.h"
#include "tobrin/types/time.h"

namespace tobrin::sqlstore {
class Container;
}

namespace ops::pellis {

// The request; absent members are empty (0 for ActionID).
struct request {
  std::string Mode;
  std::string SessionPath;
  std::string ReaderPath;
  std::string ExpectedAccount;
  std::string AccountID;
  std::string RecipientJID;
  std::string Body;
  std::string RequestID;
  int64_t ActionID = 0;
};

// The most standard input is read; one byte more makes the request invalid.
inline constexpr std::size_t MAX_REQUEST_BYTES = 32768;
inline constexpr std::size_t MAX_BODY_BYTES = 16000;

// One JSON value (`null` an empty request) whose members are matched to the
// fields without regard to letter case, the last spelling in the text
// winning; unknown members are ignored, a member of the wrong type, a
// non-object value or text after the value make it invalid (none).
std::optional<request> decodeRequest(std::string_view input);

// The path checks in order. Both folders are walked component by component
// and never through a symbolic link; the overlap of the two is checked
// always. The failure name ("bad paths", "bad sender directory",
// "linked sender path", READER_PATH_UNRESOLVED, "overlapping stores",
// "linked stores") is never shown, except READER_PATH_UNRESOLVED as the
// refusal's reason.
inline constexpr const char* READER_PATH_UNRESOLVED = "reader_path_unresolved";
std::optional<std::string> validatePaths(const std::string& sessionPath, const std::string& readerPath);

// The lexical clean of a path: repeated separators, "." and ".." removed.
std::string cleanPath(const std::string& path);

// The session folder set to 0700 and `<session_path>.lock` (0600) under an
// exclusive non-blocking lock; the descriptor, or none when another run
// holds it (`busy` set) or it cannot be had.
std::optional<int> lockSession(const std::string& sessionPath, bool* busy = nullptr);

struct openedClient {
  std::shared_ptr<tobrin::sqlstore::Container> store;
  std::shared_ptr<tobrin::Client> client;
};
// With create off a missing database file is a failure.
std::optional<openedClient> openClient(const tobrin::rt::Ctx& ctx, const std::string& sessionPath, bool create);

// The stored device's own address without agent and device; empty unpaired.
std::string accountID(const tobrin::Client& client);
std::string pairFailureReason(const tobrin::QRChannelItem& item);
// 5 to 20 decimal digits on the phone-number server, device 0, written in
// exactly its canonical form.
bool validDirectRecipient(const std::string& text);
bool validPhoneUser(std::string_view user);
bool validRequestID(std::string_view id);
// RFC 3339 in UTC with a `Z`, trailing fraction zeros dropped.
std::string providerTimestamp(const tobrin::types::Time& t);

// The reply line of a JSON object, newline included: keys in byte order,
// `<`, `>`, `&`, U+2028 and U+2029 escaped, bad UTF-8 as U+FFFD.
std::string replyLine(const nlohmann::json& value);
// Writes one line under stdoutMu (or to the test sink).
void emit(const nlohmann::json& value);
std::size_t linesWritten();
void setOutputForTesting(std::function<void(const std::string&)> sink);

// Why this run may not connect (set by main from the service constants),
// answered as {"accepted":false,"code":"unavailable","reason":...} where a
// run would connect, or where a pairing run would create its session.
inline std::optional<std::string> connectRefusal;

void run(const request& req);
void runPair(const request& req);

// The limits of a run.
struct Limits {
  tobrin::rt::Duration run = std::chrono::seconds(30);
  tobrin::rt::Duration login = std::chrono::seconds(10);
  tobrin::rt::Duration send = std::chrono::seconds(28);
  tobrin::rt::Duration ack = std::chrono::seconds(25);
  tobrin::rt::Duration pair = std::chrono::seconds(240);
  tobrin::rt::Duration pairLogin = std::chrono::seconds(12);
};
inline Limits limits;

}  // namespace ops::pellis
