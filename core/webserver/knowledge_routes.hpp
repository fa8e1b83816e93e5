// The window routes of what the assistant knows: the graph explorer's
// search, node inspection and map, the life interview and the owner's own
// text folders (file intake and the read-only corpus file). Each handler
// opens its own connection, answers JSON and closes it.
#pragma once

#include <vector>

namespace kavio::webserver {

struct NamedHandler;

// Handlers of the registry rows they serve, by path.
const std::vector<NamedHandler>& KNOWLEDGE_GET_HANDLERS();
const std::vector<NamedHandler>& KNOWLEDGE_POST_HANDLERS();

}  // namespace kavio::webserver
