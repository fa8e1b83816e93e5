/*
 * Decides once, at construction, whether the reply may stream, and from then on sends either one
 * plain JSON answer or a series of JSON lines. The first non-empty words open the stream and fix
 * the status at 200; reply() looks at that to choose its form. A failed write marks the client as
 * gone, and later calls then write nothing.
 */
#include "routes/chat_stream.hpp"

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "http/frame.hpp"

namespace kavio::routes::chat_routes {

using nlohmann::ordered_json;

ChatReplyStream::ChatReplyStream(Exchange& ex, std::chrono::steady_clock::time_point started)
    : ex_(ex), started_(started) {
  const std::string accept = ex.request().header("Accept").value_or("");
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t comma = accept.find(',', start);
    if (comma == std::string::npos) comma = accept.size();
    // Items are compared whole and untrimmed, so a leading blank or a "; q=1" suffix does not
    // match.
    if (accept.compare(start, comma - start, NDJSON_TYPE) == 0) enabled_ = true;
    start = comma + 1;
  }
}

bool ChatReplyStream::write_line(const ordered_json& line) {
  if (!ex_.write_stream(util::json_text(line, util::JsonForm::Readable, util::NonAscii::Keep) + "\n")) {
    disconnected_ = true;
    return false;
  }
  return true;
}

void ChatReplyStream::words(std::string_view text) {
  if (text.empty() || disconnected_ || !enabled_) return;
  if (!began_) {
    // Set before the stream is opened, so even a failed opening rules out a later plain JSON
    // reply.
    began_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                        .count();
    first_words_ms_ = ms < 0 ? 0 : ms;
    if (!ex_.begin_stream(200, {{"Content-Type", NDJSON_TYPE}, {"Cache-Control", "no-store"}, {"Connection", "close"}})) {
      disconnected_ = true;
      return;
    }
  }
  ordered_json line = ordered_json::object();
  line["type"] = "words";
  line["text"] = std::string(text);
  write_line(line);
}

void ChatReplyStream::reply(ordered_json value, int code) {
  if (!began_) {
    ex_.json(value, code);
    return;
  }
  if (disconnected_) return;
  if (value.is_object() && value.contains("timings") && value["timings"].is_object()) {
    value["timings"]["first_useful_words_ms"] = first_words_ms_ ? ordered_json(*first_words_ms_) : ordered_json();
  }
  ordered_json line = ordered_json::object();
  line["type"] = code == 200 ? "final" : "error";
  line["data"] = std::move(value);
  write_line(line);
}

}  // namespace kavio::routes::chat_routes
