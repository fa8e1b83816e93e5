// The JSON readers of the channel, passkey and sticker records. Each reads
// into a fresh record and assigns it only when the whole text was read.
#include <nlohmann/json.hpp>

#include "tobrin/types/newsletter.h"
#include "tobrin/types/pair.h"
#include "tobrin/types/sticker.h"
#include "tobrin/util/base64/base64.h"

namespace tobrin::types {
namespace {

using nlohmann::json;

// A failure while reading; carries the key path for the message.
struct RecordJSONError {
  std::string message;
};

[[noreturn]] void record_fail(const std::string& key, const std::string& what) {
  throw RecordJSONError{"json: cannot read \"" + key + "\": " + what};
}

// The member, or null when the key is missing or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void require_object(const json& j, const std::string& key) {
  if (!j.is_object()) record_fail(key, "expected an object");
}

void read_text(const json& obj, const char* key, std::string& out) {
  if (const json* v = member(obj, key)) {
    if (!v->is_string()) record_fail(key, "expected a string");
    out = v->get<std::string>();
  }
}

void read_int(const json& obj, const char* key, int64_t& out) {
  if (const json* v = member(obj, key)) {
    if (!v->is_number_integer()) record_fail(key, "expected an integer");
    out = v->get<int64_t>();
  }
}

// A whole decimal number, optionally negative, in the signed 64-bit range.
bool record_decimal(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t k = s[0] == '-' ? 1 : 0;
  if (k == s.size()) return false;
  __int128 v = 0;
  for (; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
    if (v > static_cast<__int128>(INT64_MAX) + 1) return false;
  }
  if (s[0] == '-') v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// An integer written inside a JSON text; a bare number is refused.
void read_quoted_int(const json& obj, const char* key, int64_t& out) {
  if (const json* v = member(obj, key)) {
    if (!v->is_string()) record_fail(key, "expected an integer inside a string");
    if (!record_decimal(v->get<std::string>(), out)) record_fail(key, "expected an integer inside a string");
  }
}

// A time written as Unix seconds (or microseconds) inside a JSON text; the
// empty text is the unset time.
void read_quoted_time(const json& obj, const char* key, Time& out, bool micro) {
  if (const json* v = member(obj, key)) {
    if (!v->is_string()) record_fail(key, "expected a time inside a string");
    const std::string s = v->get<std::string>();
    if (s.empty()) {
      out = Time{};
      return;
    }
    int64_t n = 0;
    if (!record_decimal(s, n)) record_fail(key, "expected a time inside a string");
    out = micro ? Time::Unix(n / 1000000, (n % 1000000) * 1000) : Time::Unix(n);
  }
}

void read_std_bytes(const json& obj, const char* key, std::vector<uint8_t>& out) {
  if (const json* v = member(obj, key)) {
    if (!v->is_string()) record_fail(key, "expected base64 text");
    auto b = util::base64::Decode(v->get<std::string>());
    if (!b) record_fail(key, "illegal base64 data");
    out = std::move(*b);
  }
}

void read_url_bytes(const json& obj, const char* key, std::vector<uint8_t>& out) {
  if (const json* v = member(obj, key)) {
    if (!v->is_string()) record_fail(key, "expected base64url text");
    auto b = util::base64::DecodeRawURL(v->get<std::string>());
    if (!b) record_fail(key, "illegal base64url data");
    out = std::move(*b);
  }
}

void read_texts(const json& obj, const char* key, std::vector<std::string>& out) {
  if (const json* v = member(obj, key)) {
    if (!v->is_array()) record_fail(key, "expected an array");
    out.clear();
    for (const json& e : *v) {
      if (!e.is_string()) record_fail(key, "expected an array of strings");
      out.push_back(e.get<std::string>());
    }
  }
}

template <class E>
void read_enum_text(const json& obj, const char* key, E& out) {
  std::string s;
  bool present = member(obj, key) != nullptr;
  read_text(obj, key, s);
  if (present) out.UnmarshalText(s);
}

void read_newsletter_text(const json& j, NewsletterText& out) {
  read_text(j, "text", out.Text);
  read_text(j, "id", out.ID);
  read_quoted_time(j, "update_time", out.UpdateTime, true);
}

void read_picture(const json& j, ProfilePictureInfo& out) {
  read_text(j, "url", out.URL);
  read_text(j, "id", out.ID);
  read_text(j, "type", out.Type);
  read_text(j, "direct_path", out.DirectPath);
  read_std_bytes(j, "hash", out.Hash);
}

void read_thread_meta(const json& j, NewsletterThreadMetadata& out) {
  read_quoted_time(j, "creation_time", out.CreationTime, false);
  read_text(j, "invite", out.InviteCode);
  if (const json* v = member(j, "name")) {
    require_object(*v, "name");
    read_newsletter_text(*v, out.Name);
  }
  if (const json* v = member(j, "description")) {
    require_object(*v, "description");
    read_newsletter_text(*v, out.Description);
  }
  read_quoted_int(j, "subscribers_count", out.SubscriberCount);
  read_enum_text(j, "verification", out.VerificationState);
  if (const json* v = member(j, "picture")) {
    require_object(*v, "picture");
    out.Picture.emplace();
    read_picture(*v, *out.Picture);
  }
  if (const json* v = member(j, "preview")) {
    require_object(*v, "preview");
    read_picture(*v, out.Preview);
  }
  if (const json* v = member(j, "settings")) {
    require_object(*v, "settings");
    if (const json* rc = member(*v, "reaction_codes")) {
      require_object(*rc, "reaction_codes");
      read_text(*rc, "value", out.Settings.ReactionCodes.Value);
    }
  }
}

template <class T, class F>
Error read_record(std::string_view text, T& out, F fill) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("json: the text is not valid JSON");
  if (j.is_null()) return {};
  if (!j.is_object()) return Error::New("json: expected an object");
  T fresh;
  try {
    fill(j, fresh);
  } catch (const RecordJSONError& e) {
    return Error::New(e.message);
  }
  out = std::move(fresh);
  return {};
}

}  // namespace


Error UnmarshalJSON(std::string_view text, NewsletterMetadata& out) {
  return read_record(text, out, [](const json& j, NewsletterMetadata& m) {
    if (const json* v = member(j, "id")) {
      if (!v->is_string()) record_fail("id", "expected a string");
      auto jid = ParseJID(v->get<std::string>());
      if (!jid) record_fail("id", jid.error().message());
      m.ID = *jid;
    }
    if (const json* v = member(j, "state")) {
      require_object(*v, "state");
      read_enum_text(*v, "type", m.State.Type);
    }
    if (const json* v = member(j, "thread_metadata")) {
      require_object(*v, "thread_metadata");
      read_thread_meta(*v, m.ThreadMeta);
    }
    if (const json* v = member(j, "viewer_metadata")) {
      require_object(*v, "viewer_metadata");
      m.ViewerMeta.emplace();
      read_enum_text(*v, "mute", m.ViewerMeta->Mute);
      read_enum_text(*v, "role", m.ViewerMeta->Role);
    }
  });
}

Error UnmarshalJSON(std::string_view text, WebAuthnPublicKey& out) {
  return read_record(text, out, [](const json& j, WebAuthnPublicKey& k) {
    read_url_bytes(j, "challenge", k.Challenge);
    read_int(j, "timeout", k.Timeout);
    read_text(j, "rpId", k.RelyingPartID);
    if (const json* v = member(j, "allowCredentials")) {
      if (!v->is_array()) record_fail("allowCredentials", "expected an array");
      for (const json& e : *v) {
        require_object(e, "allowCredentials");
        AllowedCredential c;
        read_url_bytes(e, "id", c.ID);
        read_text(e, "type", c.Type);
        read_texts(e, "transports", c.Transports);
        k.AllowCredentials.push_back(std::move(c));
      }
    }
    read_text(j, "userVerification", k.UserVerification);
    if (const json* v = member(j, "extensions")) {
      require_object(*v, "extensions");
      k.Extensions = v->dump();
    }
  });
}

Error UnmarshalJSON(std::string_view text, StickerPackItem& out) {
  return read_record(text, out, [](const json& j, StickerPackItem& s) {
    read_std_bytes(j, "media-key", s.MediaKey);
    read_std_bytes(j, "enc-file-hash", s.EncFileHash);
    read_std_bytes(j, "file-hash", s.FileHash);
    read_text(j, "direct-path", s.DirectPath);
    read_text(j, "url", s.URL);
    read_int(j, "file-size", s.FileSize);
    read_text(j, "mimetype", s.MimeType);
    read_int(j, "height", s.Height);
    read_int(j, "width", s.Width);
    read_texts(j, "emojis", s.Emojis);
    read_text(j, "accessibility-text", s.AccessibilityText);
    read_text(j, "handle", s.Handle);
    read_std_bytes(j, "sticker-hash-without-meta", s.StickerHashWithoutMeta);
    read_text(j, "preview-webp-id", s.PreviewWebpID);
  });
}

}  // namespace tobrin::types
