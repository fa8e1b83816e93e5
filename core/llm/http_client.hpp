// The model transports' names for the core's HTTP client (net/http_client.hpp).
#pragma once

#include "net/http_client.hpp"

namespace kavio::llm {

using net::http_request;
using net::http_request_stream;
using net::HttpRequest;
using net::HttpResponse;

}  // namespace kavio::llm
