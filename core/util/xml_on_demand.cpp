// libxml2 opened on first use: it brings ICU and liblzma, which only the
// CalDAV reply reader and the HTML-to-text reader need. Each function the core
// calls is defined here under its own name and forwards to the library's
// definition (util/on_demand.hpp); add a forwarder for every one newly called.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_XML_SONAME
#error "KAVIO_XML_SONAME names the libxml2 to open"
#endif

namespace {
KAVIO_ON_DEMAND_LIBRARY(xml, KAVIO_XML_SONAME, "libxml2")

// xmlFree is the library's variable holding its deallocator.
void forward_free(void* p) {
  static const auto fn = *static_cast<xmlFreeFunc*>(xml().symbol("xmlFree"));
  fn(p);
}
}  // namespace

#define XML(name) KAVIO_ON_DEMAND(xml(), name)

extern "C" {

xmlFreeFunc xmlFree = forward_free;

xmlDocPtr xmlReadMemory(const char* buffer, int size, const char* url, const char* encoding, int options) {
  return XML(xmlReadMemory)(buffer, size, url, encoding, options);
}
xmlNodePtr xmlDocGetRootElement(const xmlDoc* doc) { return XML(xmlDocGetRootElement)(doc); }
void xmlFreeDoc(xmlDocPtr doc) { XML(xmlFreeDoc)(doc); }
xmlChar* xmlNodeGetContent(const xmlNode* node) { return XML(xmlNodeGetContent)(node); }

htmlParserCtxtPtr htmlCreatePushParserCtxt(htmlSAXHandlerPtr sax, void* user_data, const char* chunk, int size,
                                           const char* filename, xmlCharEncoding enc) {
  return XML(htmlCreatePushParserCtxt)(sax, user_data, chunk, size, filename, enc);
}
int htmlCtxtUseOptions(htmlParserCtxtPtr ctxt, int options) { return XML(htmlCtxtUseOptions)(ctxt, options); }
int htmlParseChunk(htmlParserCtxtPtr ctxt, const char* chunk, int size, int terminate) {
  return XML(htmlParseChunk)(ctxt, chunk, size, terminate);
}
void htmlFreeParserCtxt(htmlParserCtxtPtr ctxt) { XML(htmlFreeParserCtxt)(ctxt); }

}  // extern "C"
