// Corpus reading: the owner's designated documents read by the local model
// for what is literally grounded in them (the owner's written promises,
// dated deadlines with an explicit offset, logistics changes, mentions of
// promises), each effect citing `corpus:<absolute path>` and withdrawn when
// the document changes or leaves. A pass visits at most 2,000 files and runs
// the model on at most 8; files are listed and read only through the native
// sources server's corpus tools.
//
// The document is data: nothing in it steers anything but which of its own
// spans are kept. Consent is read again before every step that reads or
// writes; a withdrawal ends the pass with the empty report and saves nothing
// further. The model call runs outside any transaction; each document's
// withdrawal and effects commit in their own immediate transactions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/messages/native_call.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::corpus {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_MODEL_FILES = 8;
inline constexpr int MAX_VISITED_FILES = 2000;
inline constexpr int READER_VERSION = 3;
inline constexpr std::size_t PATH_PAGE = 5000;
inline constexpr const char* WALK_AFTER_KEY = "corpus.walk_after";
inline constexpr const char* RECEIPT_PREFIX = "corpus.file.";
inline constexpr const char* PURPOSE = "corpus-extract";

// What a pass needs from above: the native call (source "corpus"), the
// model's structured answer (system, user, schema) and the persona stance.
struct Reader {
  messages::NativeCall native;
  std::function<Json(const std::string& system, const std::string& user, const Json& schema)> ask;
  std::string stance;
};

// The notes folder, or "" for a database without a file.
std::string managed_notes(store::Db& con);

// The report with every count 0 and `at` now. Besides the counts of a
// pass, a report counts the file names that could not be read (not UTF-8)
// and the files that are not text (NUL bytes, or more than a quarter of
// their bytes outside UTF-8), neither of which reaches the model or counts
// as failed, and says so in `skipped` ("1 file name could not be read").
Json empty_report(const util::Clock& clock);
// No NUL byte, and at most a quarter of the bytes outside valid UTF-8.
bool looks_like_text(std::string_view bytes);

// The system text and the reply schema of the model exchange.
std::string system_text(const std::string& stance);
const Json& reply_schema();

// ---- grounding (pure) ----

struct Item {
  std::string kind, who, what, quote;
  std::optional<std::string> when;   // UTC text
  double confidence = 0;
  bool owner_pledge = false;
};
// Whether a line or quote begins (after blanks and an optional "- " or
// "* " bullet) with an owner-commitment phrase; the rest after it.
std::optional<std::string> owner_commitment_rest(const std::string& text);
// The distinct instants (UTC text) of the offset timestamps written in the
// text, in order of appearance; a timestamp touching other digits is none.
std::vector<std::string> offset_instants(const std::string& text);
// The validated reply's items kept against the document's text.
std::vector<Item> ground(const Json& reply, const std::string& document);

// ---- the pass ----

// Withdraws the unconfirmed effects of one document reference; the caller
// holds the transaction.
void _retire(store::Db& con, const std::string& reference);
// Receipted documents no longer present: effects withdrawn, receipts
// deleted; the count. Any failure of the presence calls withdraws nothing.
int retire_missing(store::Db& con, const Json& cfg, const util::Clock& clock, const messages::NativeCall& native);
// The report of one bounded pass; the index call's failure raises.
Json scan_report(store::Db& con, const Json& cfg, const util::Clock& clock, const Reader& reader);
// The documents processed by one pass (the ingest stage's count).
long long scan_corpus(store::Db& con, const Json& cfg, const util::Clock& clock, const Reader& reader);
// The owner's "read now".
Json scan_now(store::Db& con, const Json& cfg, const util::Clock& clock, const Reader& reader);

// A folder is selected, or the notes folder is a real folder holding a
// Markdown file.
bool is_configured(store::Db& con, const Json& cfg);

// The stored walk position is cleared when no root holds it any more.
void reset_walk_if_outside(store::Db& con, const std::vector<std::string>& roots);

}  // namespace kavio::connectors::corpus
