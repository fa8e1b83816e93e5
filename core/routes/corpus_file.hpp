// GET /api/corpus/file: one admitted text of the owner's folders, read-only,
// answered as the readable JSON of {filename, text, size, modified}.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::corpus_routes {

using http::Exchange;
using http::RouteHost;

// The file is walked from "/" one component at a time without following a
// link and checked against the corpus folders on the descriptor reached; the
// text goes out escaped in pieces straight from the bytes read, its UTF-8
// checked (and bad bytes replaced) before the first byte is sent.
void get_corpus_file(RouteHost& server, Exchange& ex);


// Binds the corpus file row of the window's route table.
void register_corpus_routes();

}  // namespace kavio::routes::corpus_routes
