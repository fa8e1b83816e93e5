// The window routes of what the assistant knows: the graph explorer's
// search, node inspection and map, the life interview and the owner's own
// text folders (file intake and the read-only corpus file). Each handler
// opens its own connection, answers JSON and closes it.
#pragma once

#include <vector>

namespace kavio::webserver {

struct Route;

// Rows for the dispatcher's GET and POST tables.
const std::vector<Route>& KNOWLEDGE_GET_ROUTES();
const std::vector<Route>& KNOWLEDGE_POST_ROUTES();

}  // namespace kavio::webserver
