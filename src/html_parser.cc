/*
 * Looks up four libxml2 functions by name on the first call of either public function and keeps
 * the outcome, good or bad, for the life of the process, so a failed load is not tried again.
 */
#include "html_parser.h"

#include <dlfcn.h>

namespace mailside {

namespace {

struct Loaded {
  HtmlParser parser;
  std::string fault;
  bool ok = false;
};

template <class F>
bool Find(void* library, const char* name, F& f, std::string& fault) {
  f = reinterpret_cast<F>(::dlsym(library, name));
  if (f == nullptr) fault = std::string(LIBXML2_SONAME ": no ") + name;
  return f != nullptr;
}

Loaded Load() {
  Loaded l;
  // Kept for the process's life: the parser's handlers run in it.
  void* library = ::dlopen(LIBXML2_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    l.fault = std::string("cannot load ") + (why ? why : LIBXML2_SONAME);
    return l;
  }
  HtmlParser& p = l.parser;
  // The chain stops at the first name not found, so fault tells of that one, the pointers behind
  // it stay null, and ok is true only with all four set.
  l.ok = Find(library, "htmlCreatePushParserCtxt", p.create_push, l.fault) &&
         Find(library, "htmlCtxtUseOptions", p.use_options, l.fault) &&
         Find(library, "htmlParseChunk", p.parse_chunk, l.fault) &&
         Find(library, "htmlFreeParserCtxt", p.free_context, l.fault);
  return l;
}

const Loaded& TheLoaded() {
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const HtmlParser* TheHtmlParser() {
  return TheLoaded().ok ? &TheLoaded().parser : nullptr;
}

const std::string& HtmlParserFault() { return TheLoaded().fault; }

}  // namespace mailside
