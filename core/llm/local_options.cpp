/*
 * Turns the settings of a model seat into request fields and a timeout, and turns an empty model
 * reply into an explained error. The three settings readers look up their key through member(),
 * treat a missing key and a null alike, and throw ValueError with the bad value rendered by
 * literal(). They hold no state, so they can be called in any order; require_content() belongs
 * after the reply has arrived.
 */
#include "llm/local_options.hpp"

#include <nlohmann/json.hpp>

#include "privacy/model_errors.hpp"
#include "privacy/text.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::local_options {

namespace {
using json = nlohmann::ordered_json;

// Returns a pointer into `seat`, valid only as long as the seat is. A key that holds null still
// gives a non-null pointer, which is why callers test for both.
const json* member(const json& seat, const char* key) {
  if (!seat.is_object()) return nullptr;
  auto it = seat.find(key);
  return it == seat.end() ? nullptr : &*it;
}

// Double quotes are used only when the text has a single quote and no double quote: it's becomes
// "it's". With both kinds present, single quotes are used and the inner ones are escaped.
std::string quote(const std::string& s) {
  const bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = single ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\t') { out += "\\t"; continue; }
    out += c;
  }
  return out + q;
}
}  // namespace

std::string literal(const json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return quote(v.get<std::string>());
  // Floats must be caught before the general number branch, so that 4096.0 keeps its fraction and
  // the message shows why it was not taken as an integer.
  if (v.is_number_float()) return util::float_repr(v.get<double>());
  if (v.is_number()) return v.dump();
  return util::readable_json(v);
}

json thinking_options(const json& seat) {
  const json* t = member(seat, "think");
  if (!t || t->is_null()) return json::object();
  // No conversion is tried: "yes" and 1 are refused. An explicit false is sent on, unlike a
  // missing value, which leaves the field out.
  if (!t->is_boolean())
    throw util::ValueError("model.think must be true or false, got " + literal(*t) +
                           " \u2014 it selects whether a reasoning model may spend its budget thinking");
  return json{{"think", t->get<bool>()}};
}

json context_options(const json& seat) {
  const json* n = member(seat, "num_ctx");
  long long value = DEFAULT_NUM_CTX;
  if (n && !n->is_null()) {
    if (n->is_boolean() || !n->is_number_integer())
      throw util::ValueError("model.num_ctx must be an integer number of tokens, got " + literal(*n));
    value = n->get<long long>();
    if (value < MIN_NUM_CTX)
      throw util::ValueError("model.num_ctx must be at least 2048, got " + literal(*n) +
                             "; a local call needs room for its instructions and material");
  }
  return json{{"options", {{"num_ctx", value}}}};
}

double timeout_seconds(const json& seat, double fallback) {
  const json* t = member(seat, "timeout_seconds");
  if (!t || t->is_null()) return fallback;
  double value = 0;
  if (t->is_number() && !t->is_boolean()) {
    value = t->get<double>();
  } else if (t->is_string()) {
    // A numeric text is accepted as its number, as a float() conversion would.
    const std::string s = privacy::strip(t->get<std::string>());
    try {
      std::size_t used = 0;
      value = std::stod(s, &used);
      // stod stops at the first character it cannot use, so "12s" would give 12 with used = 2 of
      // 3. The throw lands in the catch below and gets the same message as text with no number.
      if (used != s.size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      throw util::ValueError("model.timeout_seconds must be a number, got " + literal(*t));
    }
  } else {
    throw util::ValueError("model.timeout_seconds must be a number, got " + literal(*t));
  }
  // Written as a negated comparison so that NaN, which stod accepts as text, is refused too;
  // `value <= 0` would let it through.
  if (!(value > 0)) throw util::ValueError("model.timeout_seconds must be positive, got " + literal(*t));
  return value;
}

std::string require_content(const std::optional<std::string>& text, const std::string& model,
                            const std::optional<std::string>& reasoning) {
  // Blankness is judged on a stripped copy, but the caller gets the text back with its own
  // whitespace.
  if (text && !privacy::strip(*text).empty()) return *text;
  std::string detail;
  if (reasoning) {
    const std::size_t n = privacy::char_count(*reasoning);
    if (n > 0) detail = "; it produced " + std::to_string(n) + " characters of hidden reasoning instead";
  }
  throw privacy::EmptyCompletion((model.empty() ? std::string("local model") : model) + " returned no text" + detail +
                                 ". If this is a reasoning model, set think: false for this lane, or raise "
                                 "max_tokens so it can finish thinking and still answer.");
}

}  // namespace kavio::llm::local_options
