// Enum names both ways, the enum JSON reader and the text form.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <nlohmann/json.hpp>

#include "proto_internal.h"

namespace tobrin::proto {
namespace {

namespace gp = google::protobuf;

const gp::EnumDescriptor& find_enum(std::string_view full_name) {
  const gp::EnumDescriptor* e = pool().FindEnumTypeByName(std::string(full_name));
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
    for (const auto& [field, e] : tables().enum_fields) pr->RegisterFieldValuePrinter(field, new EnumNamePrinter(e));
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
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > uint64_t(INT32_MAX)) throw fail();
      return int32_t(u);
    }
    auto s = j.get<int64_t>();
    if (s < INT32_MIN || s > INT32_MAX) throw fail();
    return int32_t(s);
  }
  throw fail();
}

std::string to_text(const gp::Message& msg) {
  std::string out;
  printer().PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tobrin::proto
