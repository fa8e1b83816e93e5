// Records of calls carried by the call events.
#pragma once

#include <string>

#include "tobrin/types/jid.h"
#include "tobrin/types/time.h"

namespace tobrin::types {

struct BasicCallMeta {
  JID From;
  Time Timestamp;
  JID CallCreator;
  JID CallCreatorAlt;
  std::string CallID;
  JID GroupJID;
};

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

}  // namespace tobrin::types
