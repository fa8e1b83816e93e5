/*
 * Turns a chat reply into either one plain JSON answer or a stream of JSON lines. The constructor
 * looks in the Accept header for the NDJSON type; only then does words() open the stream, at its
 * first non-empty text, and send a line per call. reply() ends the exchange: as a last line when
 * the stream has begun, else as an ordinary answer with its own status code. A failed write sets
 * disconnected_, after which both methods send nothing more to the stream.
 */
#include "webserver/chat_stream.hpp"

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "webserver/http_frame.hpp"

namespace kavio::webserver {

using nlohmann::ordered_json;

namespace {

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned hex4(std::string_view s) { return static_cast<unsigned>(std::stoul(std::string(s), nullptr, 16)); }

}  // namespace

std::string readable_json_utf8(const ordered_json& value) {
  // The one writer makes the ASCII form; escapes of DEL and above go back to
  // UTF-8, control characters stay escaped.
  const std::string ascii = util::readable_json(value);
  std::string out;
  out.reserve(ascii.size());
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (ascii[i] != '\\' || i + 1 >= ascii.size()) {
      out += ascii[i];
      continue;
    }
    if (ascii[i + 1] != 'u' || i + 5 >= ascii.size()) {
      out += ascii[i];
      out += ascii[i + 1];
      ++i;
      continue;
    }
    unsigned cp = hex4(std::string_view(ascii).substr(i + 2, 4));
    std::size_t used = 6;
    if (cp >= 0xD800 && cp < 0xDC00 && i + 11 < ascii.size() && ascii[i + 6] == '\\' && ascii[i + 7] == 'u') {
      const unsigned lo = hex4(std::string_view(ascii).substr(i + 8, 4));
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      used = 12;
    }
    if (cp < 0x7f) {
      out.append(ascii, i, used);
    } else {
      append_utf8(out, cp);
    }
    // The loop's own ++i steps over the last character of the escape.
    i += used - 1;
  }
  return out;
}

ChatReplyStream::ChatReplyStream(Exchange& ex, std::chrono::steady_clock::time_point started)
    : ex_(ex), started_(started) {
  const std::string accept = ex.request().header("Accept").value_or("");
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t comma = accept.find(',', start);
    if (comma == std::string::npos) comma = accept.size();
    if (accept.compare(start, comma - start, NDJSON_TYPE) == 0) enabled_ = true;
    start = comma + 1;
  }
}

bool ChatReplyStream::write_line(const ordered_json& line) {
  if (!ex_.write_stream(readable_json_utf8(line) + "\n")) {
    disconnected_ = true;
    return false;
  }
  return true;
}

void ChatReplyStream::words(std::string_view text) {
  if (text.empty() || disconnected_ || !enabled_) return;
  if (!began_) {
    // Set before the stream is opened, so a failed opening is not tried again and reply() does not
    // fall back to a plain answer.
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
  // The stream's status 200 has already gone out, so a failure can only show in the line's type.
  line["type"] = code == 200 ? "final" : "error";
  line["data"] = std::move(value);
  write_line(line);
}

}  // namespace kavio::webserver
