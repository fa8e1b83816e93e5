// The bridge's own parts: the command line, the spool record and its JSON
// line, the spool writer with its heartbeat and pairing marker, the history
// spooler and the one event handler. Connecting, pairing, decrypting and
// reconnecting are the client library's.
//
// Every spool file is created exclusively under a fresh random name and
// published by a rename, so two writers at once never share a file; nothing
// here holds a lock or keeps state between calls, and every function is safe
// from several threads. Each line on standard error is one write(2), so lines
// of concurrent tasks never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/client.h"

namespace WAWebProtobufsHistorySync {
class HistorySync;
}

namespace tarvel {

// ---- command line

struct Options {
  bool pair = false;
  std::string spool;
  std::string session;
};

// The outcome of a parse: options to run with, or an exit status (0 after a
// help request, 2 for a bad command line) with the usage already written.
struct ParseResult {
  Options options;
  std::optional<int> exit_status;
};

// `home` as the defaults see it: HOME, else the password entry's folder,
// else none (the defaults become relative).
std::optional<std::string> homeFolder();
// The home folder joined with `relative`; `relative` alone without a home.
std::string home(const std::string& relative);

// Single-dash flags with one or two dashes, `-flag=value` or `-flag value`;
// the first positional argument (or "--") ends the flags. `err` receives the
// diagnostics and the usage.
ParseResult parseCommandLine(const std::vector<std::string>& args, const std::function<void(const std::string&)>& err);
std::string usageText(const Options& defaults);

// ---- records

struct spoolRecord {
  std::string Source = "whatsapp";
  std::string SourceRecordID;
  std::string ChatID;
  std::string ConversationKind;
  std::string SenderRaw;
  std::string SenderName;  // left out of the line when empty
  std::string TS;
  std::string Body;
  bool IsFromMe = false;
};

// "direct", "group", "broadcast", "newsletter" or "unknown" for a chat server.
std::string conversationKind(const std::string& server);
// `YYYY-MM-DDTHH:MM:SSZ` in UTC, the fraction dropped.
std::string utcSeconds(int64_t unix_seconds);
// A JSON string literal: `<`, `>`, `&`, U+2028 and U+2029 escaped, each byte
// that is not valid UTF-8 as \ufffd.
std::string jsonString(const std::string& text);
// The record's compact JSON line, newline included.
std::string encodeRecord(const spoolRecord& record);

// The record of a text message; none when it is not to be spooled.
std::optional<spoolRecord> messageRecord(const tobrin::events::Message& event);

// ---- the spool folder

// A failed write. `published`: the `.ndjson` file stands all the same (a
// later step, such as the heartbeat, failed).
struct SpoolError {
  std::string text;
  bool published = false;
};

// Creates a folder and its missing parents with mode 0700.
std::optional<std::string> makeFolders(const std::string& folder);
// Writes one record file (fsynced, renamed into place, folder synced) and
// touches the heartbeat. `written` receives the published file name.
std::optional<SpoolError> writeSpool(const std::string& folder, const spoolRecord& record,
                                     std::string* written = nullptr);
std::optional<std::string> touchHeartbeat(const std::string& folder);

struct HistoryCounts {
  int imported = 0, skipped = 0, failed = 0;
};
// The text messages of one decoded blob; every record is written as a
// `.part` file, the file system is flushed once, then all are renamed and
// the folder is synced once.
HistoryCounts spoolHistory(tobrin::Client& client, const std::string& folder,
                           const std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>& history);
// "tarvel: history imported=%d skipped=%d failed=%d"
std::string historyLine(const HistoryCounts& counts);

void writePairingMarker(const std::string& folder);
void clearPairingMarker(const std::string& folder);
// Removes `message-*.part` files older than `age_seconds` (a killed writer's).
void removeStaleParts(const std::string& folder, int64_t age_seconds);

// Test seam: the number source of spool names (none: a per-thread generator).
void setNameSourceForTesting(std::function<uint32_t()> source);

// ---- the handler

// One line on standard error in one write.
void errLine(const std::string& line);

// The client's only event handler; it answers false only for a message whose
// record was not published, so the library withholds its receipt and the
// message is delivered again. Holds the client weakly.
tobrin::EventHandlerWithSuccessStatus handleBridgeEvent(const std::shared_ptr<tobrin::Client>& client,
                                                        std::string folder);

// ---- pairing codes

// The QR drawing of a code (level L, 8-bit mode, quiet zone 1), one text row
// per module row; the encoder library is opened on first use.
std::optional<std::string> drawQR(const std::string& text, std::string* error = nullptr);

}  // namespace tarvel
