// A small local lexical ranking over a closed list of texts (catalogue
// items, tool descriptions): no model, no index kept. Pure; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

namespace kavio::mcp::catalogue_rank {

// The set of case-folded maximal runs of letters and digits of any script
// (the underscore separates), in first-seen order.
std::vector<std::string> tokens(const std::string& text);

// One score per document, in input order: the sum over the tokens it shares
// with the query of ln(1 + N / df), N the number of documents and df those
// holding the token. Nothing is sorted here; callers break ties themselves.
std::vector<double> scores(const std::string& query, const std::vector<std::string>& documents);

}  // namespace kavio::mcp::catalogue_rank
