// Records of channels (newsletters). The service sends the metadata as JSON;
// the keys, and the numbers and times written inside JSON texts, are part of
// the format. A reader leaves a missing or null key at its zero value and
// refuses a value of the wrong kind; the record is unchanged on failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/types/message.h"
#include "tobrin/types/time.h"
#include "tobrin/util/errors/errors.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace tobrin::types {

struct WrappedNewsletterState {
  NewsletterState Type;  // "type"
};

struct NewsletterText {
  std::string Text;  // "text"
  std::string ID;    // "id"
  Time UpdateTime;   // "update_time": Unix microseconds inside a JSON text
};

struct ProfilePictureInfo {
  std::string URL;         // "url"
  std::string ID;          // "id"
  std::string Type;        // "type"
  std::string DirectPath;  // "direct_path"
  std::vector<uint8_t> Hash;  // "hash": standard base64
};

struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;  // "value"
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;  // "reaction_codes"
};

struct NewsletterThreadMetadata {
  Time CreationTime;          // "creation_time": Unix seconds inside a JSON text
  std::string InviteCode;     // "invite"
  NewsletterText Name;        // "name"
  NewsletterText Description; // "description"
  int64_t SubscriberCount = 0;  // "subscribers_count": an integer inside a JSON text
  NewsletterVerificationState VerificationState;  // "verification"
  std::optional<ProfilePictureInfo> Picture;      // "picture"
  ProfilePictureInfo Preview;                     // "preview"
  NewsletterSettings Settings;                    // "settings"
};

struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;  // "mute"
  NewsletterRole Role;       // "role"
};

struct NewsletterMetadata {
  JID ID;                                          // "id"
  WrappedNewsletterState State;                    // "state"
  NewsletterThreadMetadata ThreadMeta;             // "thread_metadata"
  std::optional<NewsletterViewerMetadata> ViewerMeta;  // "viewer_metadata"
};

// Not read from JSON.
struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  Time Timestamp;
  int64_t ViewsCount = 0;
  // Absent when the message carried no reactions.
  std::optional<std::map<std::string, int64_t>> ReactionCounts;
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;
};

Error UnmarshalJSON(std::string_view json, NewsletterMetadata& out);

}  // namespace tobrin::types
