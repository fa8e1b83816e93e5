/*
 * Scores texts by the words they share with a query: tokens() cuts each text into distinct folded
 * words, and scores() gives a shared word more weight the fewer documents hold it.
 */
#include "mcp/catalogue_rank.hpp"

#include <cmath>
#include <map>
#include <set>

#include "privacy/text.hpp"

namespace kavio::mcp::catalogue_rank {

std::vector<std::string> tokens(const std::string& text) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  const std::string folded = privacy::casefold(privacy::valid_utf8(text));
  std::string run;
  std::size_t i = 0;
  // An empty run is skipped, so neighbouring separators make no empty token; `seen` drops repeats
  // while `out` keeps their first position.
  auto flush = [&] {
    if (!run.empty() && seen.insert(run).second) out.push_back(run);
    run.clear();
  };
  while (i < folded.size()) {
    const std::size_t start = i;
    const char32_t cp = privacy::next_cp(folded, i);
    if (cp != U'_' && privacy::is_letter_or_digit(cp)) run += folded.substr(start, i - start);
    else flush();
  }
  flush();
  return out;
}

std::vector<double> scores(const std::string& query, const std::vector<std::string>& documents) {
  std::vector<std::vector<std::string>> docs;
  docs.reserve(documents.size());
  std::map<std::string, int> df;
  for (const auto& d : documents) {
    docs.push_back(tokens(d));
    // Each document lists a word once, so df counts documents, not occurrences, and is at least 1
    // wherever the sum below divides by it.
    for (const auto& t : docs.back()) ++df[t];
  }
  const auto q = tokens(query);
  const std::set<std::string> qs(q.begin(), q.end());
  const double n = static_cast<double>(documents.size());
  std::vector<double> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    double s = 0;
    for (const auto& t : d)
      if (qs.count(t)) s += std::log(1.0 + n / df[t]);
    out.push_back(s);
  }
  return out;
}

}  // namespace kavio::mcp::catalogue_rank
