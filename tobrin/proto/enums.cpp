// Enum names both ways, the enum JSON reader and the text form.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <memory>

#include "proto_internal.h"

namespace tobrin::proto {
namespace {

namespace gp = google::protobuf;

const gp::EnumDescriptor& find_enum(std::string_view full_name) {
  // The generated pool builds the one file that declares it.
  const gp::EnumDescriptor* e = gp::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(full_name));
  if (!e) throw std::out_of_range("unknown enum " + std::string(full_name));
  return *e;
}

std::string name_of(const gp::EnumDescriptor& e, int32_t number) {
  const gp::EnumValueDescriptor* v = e.FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

// Prints an int32 field that carries an enum by the value's name.
class EnumNamePrinter : public gp::TextFormat::FastFieldValuePrinter {
 public:
  explicit EnumNamePrinter(const gp::EnumDescriptor* e) : enum_(e) {}
  void PrintInt32(int32_t val, gp::TextFormat::BaseTextGenerator* out) const override {
    out->PrintString(name_of(*enum_, val));
  }

 private:
  const gp::EnumDescriptor* enum_;
};

const gp::TextFormat::Printer& printer() {
  static const gp::TextFormat::Printer* p = [] {
    auto* pr = new gp::TextFormat::Printer;
    pr->SetSingleLineMode(true);
    pr->SetUseUtf8StringEscaping(true);
    for_each_enum_field([&](const gp::FieldDescriptor* field, const gp::EnumDescriptor* e) {
      pr->RegisterFieldValuePrinter(field, new EnumNamePrinter(e));
    });
    return pr;
  }();
  return *p;
}

}  // namespace

std::string enum_name(std::string_view enum_full_name, int32_t number) {
  return name_of(find_enum(enum_full_name), number);
}

std::optional<int32_t> enum_number(std::string_view enum_full_name, std::string_view name) {
  const gp::EnumValueDescriptor* v = find_enum(enum_full_name).FindValueByName(std::string(name));
  if (!v) return std::nullopt;
  return v->number();
}

namespace {

// The integral value of a JSON number text, exactly (2.0, 20e-1 and 0.2e1
// are 2; 2.5 and 1e-400 have none); nullopt outside int32 or not integral.
std::optional<int32_t> integral_value(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  size_t i = 0;
  bool neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  std::string digits;  // all significant digits, integer part then fraction
  long long point = 0;  // digits before the decimal point
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits.push_back(t[i++]);
  point = (long long)digits.size();
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits.push_back(t[i++]);
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (exp < 1000000) exp = exp * 10 + (t[i] - '0');
    if (eneg) exp = -exp;
  }
  if (i != t.size() || digits.empty()) return std::nullopt;
  // Drop leading zeros; the value is 0.digits * 10^(point + exp).
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return 0;
  digits.erase(0, lead);
  point -= (long long)lead;
  size_t last = digits.find_last_not_of('0');
  digits.erase(last + 1);
  long long int_digits = point + exp;  // digits left of the point
  if (int_digits < (long long)digits.size()) return std::nullopt;  // a fraction
  if (int_digits > 10) return std::nullopt;
  long long v = 0;
  for (long long k = 0; k < int_digits; ++k) v = v * 10 + (k < (long long)digits.size() ? digits[size_t(k)] - '0' : 0);
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return int32_t(v);
}

}  // namespace

int32_t enum_from_json(std::string_view enum_full_name, std::string_view json_text) {
  const gp::EnumDescriptor& e = find_enum(enum_full_name);
  auto fail = [&]() -> EnumJsonError {
    return EnumJsonError("proto_enum_json",
                         "invalid value for enum " + e.full_name() + ": " + std::string(json_text));
  };
  nlohmann::json j = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (j.is_string()) {
    const gp::EnumValueDescriptor* v = e.FindValueByName(j.get<std::string>());
    if (!v) throw fail();
    return v->number();
  }
  // A JSON number of any spelling: the parser has checked the grammar, the
  // value is read from the text exactly.
  if (j.is_number()) {
    if (auto v = integral_value(json_text)) return *v;
  }
  throw fail();
}

namespace {

struct TextJob {
  const gp::Message* msg;
  std::string* out;
};

void text_job(void* p) {
  auto* job = static_cast<TextJob*>(p);
  printer().PrintToString(*job->msg, job->out);
}

struct CopyJob {
  const gp::Message* from;
  gp::Message* to;
};

void expand_job(void* p) {
  auto* job = static_cast<CopyJob*>(p);
  job->to->CopyFrom(*job->from);
  expand_raw_records(*job->to);
}

}  // namespace

std::string to_text(const gp::Message& msg) {
  register_all();
  std::string out;
  if (!holds_raw_records(msg)) {
    TextJob job{&msg, &out};
    run_with_stack(tree_depth(msg) + 1, StackUse::print, text_job, &job);
  } else {
    // Unknown records kept as raw bytes are shown as the fields they hold,
    // which may nest deeper than the tree they sit in.
    std::unique_ptr<gp::Message> copy(msg.New());
    CopyJob cj{&msg, copy.get()};
    run_with_stack(MAX_NESTING + 1, StackUse::codec, expand_job, &cj);
    TextJob job{copy.get(), &out};
    run_with_stack(tree_depth(*copy) + 1, StackUse::print, text_job, &job);
    clear(*copy);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tobrin::proto
