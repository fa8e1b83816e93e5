#include "tobrin/types/message.h"

namespace tobrin::types {

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return Format("%s in %s", Sender, Chat);
}

std::string ReceiptType::GoString() const {
  if (value.empty()) return "types.ReceiptTypeDelivered";
  if (value == "read") return "types.ReceiptTypeRead";
  if (value == "read-self") return "types.ReceiptTypeReadSelf";
  if (value == "played") return "types.ReceiptTypePlayed";
  return Format("types.ReceiptType(%#v)", value);
}

Error NewsletterEnumText::UnmarshalText(std::string_view text) {
  value.assign(text);
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {};
}

}  // namespace tobrin::types
