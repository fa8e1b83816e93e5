#include "routes/corpus_file.hpp"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/corpus/corpus.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/query.hpp"

namespace kavio::routes::corpus_routes {

using http::RouteHost;
using http::parse_query;

namespace corpus = connectors::corpus;

namespace {

// UTC with the "+00:00" offset, microseconds when the time has them.
std::string modified_text(const timespec& t) {
  std::tm tm{};
  const time_t secs = t.tv_sec;
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long micros = t.tv_nsec / 1000;
  if (micros) {
    char frac[24];  // room for any long
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out += frac;
  }
  return out + "+00:00";
}

std::optional<std::string> first_ref(const std::string& query) {
  for (auto& [k, v] : parse_query(query))
    if (k == "ref") return std::move(v);
  return std::nullopt;
}

}  // namespace

void get_corpus_file(RouteHost& server, Exchange& ex) {
  const std::string ref = first_ref(ex.request().query).value_or("");
  if (ref.rfind("corpus:/", 0) != 0 || ref.find('\0') != std::string::npos)
    return ex.deny(400, "Choose a saved corpus source.");
  const std::filesystem::path path = ref.substr(7);
  // Resolved once: the descriptor walked to here is the one checked and read.
  const corpus::OpenedText file(path);
  if (file.state() == corpus::OpenedText::State::NotAsWritten) return ex.deny(404, "That saved source is unavailable.");
  std::vector<std::string> folders;
  const corpus::CorpusSettings settings = corpus::read_corpus_settings(*server.cfg());
  {
    store::Db con = server.con();
    const bool allowed = corpus::collect_allowed(con);
    if (allowed) folders = corpus::roots(con, settings);
    con.close();
    if (!allowed) return ex.deny(403, "Corpus reading is disabled.");
  }
  const std::size_t cap = static_cast<std::size_t>(settings.max_file_kb) * 1024;
  auto read = file.read(folders, corpus::SUPPORTED_EXTENSIONS(), cap);
  if (read.outcome == corpus::FileRead::Outcome::TooLarge)
    return ex.deny(413, "That saved text source is too large to open.");
  if (read.outcome != corpus::FileRead::Outcome::Ok) return ex.deny(404, "That saved text source is unavailable.");

  // The readable JSON of {filename, text, size, modified}: the text is sized
  // (its UTF-8 checked on the way) and then escaped piece by piece into the
  // socket, never built whole. Text that is not UTF-8 goes out with its bad
  // bytes replaced.
  std::string head = "{\"filename\": ";
  util::append_json_string(head, path.filename().string());
  head += ", \"text\": ";
  std::string tail = ", \"size\": " + std::to_string(read.bytes.size()) + ", \"modified\": ";
  util::append_json_string(tail, modified_text(read.modified));
  tail += "}";
  std::string replaced;
  std::string_view text = read.bytes;
  std::size_t text_size;
  try {
    text_size = util::json_string_size(text);
  } catch (const util::ValueError&) {
    replaced = privacy::valid_utf8(read.bytes);
    text = replaced;
    text_size = util::json_string_size(text);
  }
  ex.send_pieces(200, "application/json", head.size() + text_size + tail.size(),
                 [&](const Exchange::PieceSink& sink) {
                   sink(head);
                   util::write_json_string(text, sink);
                   sink(tail);
                 });
}


void register_corpus_routes() {
  http::register_route("GET", "/api/corpus/file", get_corpus_file);
}
}  // namespace kavio::routes::corpus_routes
