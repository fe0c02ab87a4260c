// libxml2's HTML push parser, loaded the first time a part needs it.
//
// libxml2 brings ICU and liblzma along: four shared libraries whose
// loading and relocation cost every delivery a third to half a
// millisecond of start-up, while most mail has a plain part and never
// reads HTML (docs/mailside.md, "Cost"). So the agent is not linked to
// it: the library, named by the soname the build found, is opened with
// dlopen when the first HTML part is read, and its four entry points are
// typed from its own header.
#ifndef HTML_PARSER_H_
#define HTML_PARSER_H_

#include <libxml/HTMLparser.h>

#include <string>

namespace mailside {

struct HtmlParser {
  decltype(&::htmlCreatePushParserCtxt) create_push = nullptr;
  decltype(&::htmlCtxtUseOptions) use_options = nullptr;
  decltype(&::htmlParseChunk) parse_chunk = nullptr;
  decltype(&::htmlFreeParserCtxt) free_context = nullptr;
};

// The parser's entry points, loaded once per process; nullptr where the
// library cannot be loaded, with the reason in HtmlParserFault().
const HtmlParser* TheHtmlParser();
const std::string& HtmlParserFault();

}  // namespace mailside

#endif  // HTML_PARSER_H_
