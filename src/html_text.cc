/*
 * Turns HTML into plain text as the parser's events arrive. Bytes go from Add through Feed into
 * libxml2, whose handlers call Start, End and Characters on the HtmlText kept in the parser
 * context. Line ends and blanks outside pre are only noted when met; StartText writes them before
 * the next word, so those left at the end are dropped. Finish comes last, passes on the held bytes
 * and ends the last line.
 */
#include "html_text.h"

#include <algorithm>

#include "ascii.h"
#include "html_parser.h"

namespace mailside {

namespace {

HtmlText* Of(void* context) {
  auto* parser = static_cast<htmlParserCtxtPtr>(context);
  return static_cast<HtmlText*>(parser->_private);
}

std::string_view View(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : reinterpret_cast<const char*>(text);
}

void OnStart(void* context, const xmlChar* name, const xmlChar** attributes) {
  Of(context)->Start(View(name), attributes);
}
void OnEnd(void* context, const xmlChar* name) { Of(context)->End(View(name)); }
void OnCharacters(void* context, const xmlChar* text, int size) {
  Of(context)->Characters(
      std::string_view(reinterpret_cast<const char*>(text), size));
}
// Parse errors are the mail's, not ours: the text is best effort.
void OnError(void*, const char*, ...) {}

bool IsOneOf(std::string_view name,
             std::initializer_list<std::string_view> of) {
  for (std::string_view n : of) {
    if (EqualsNoCase(name, n)) return true;
  }
  return false;
}

// Elements whose text no reader sees.
bool Hidden(std::string_view name) {
  return IsOneOf(name, {"script", "style", "head", "title", "template"});
}

// How many line ends an element makes around it: 2 for a paragraph, 1
// for a line, 0 for text within a line.
int Breaks(std::string_view name) {
  if (IsOneOf(name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote",
                     "table", "ul", "ol", "dl", "pre", "hr"})) {
    return 2;
  }
  if (IsOneOf(name, {"br", "div", "li", "tr", "dt", "dd", "section", "article",
                     "header", "footer", "address"})) {
    return 1;
  }
  return 0;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

HtmlText::HtmlText(TextOut& out) : out_(out) {
  htmlSAXHandler sax{};
  sax.startElement = OnStart;
  sax.endElement = OnEnd;
  sax.characters = OnCharacters;
  sax.cdataBlock = OnCharacters;
  sax.ignorableWhitespace = OnCharacters;
  sax.error = OnError;
  sax.warning = OnError;
  lib_ = TheHtmlParser();
  // libxml2 copies sax, so a local will do. With null user data it passes the context itself to
  // the handlers, as Of expects; with no first bytes, none of them runs before _private is set.
  htmlParserCtxtPtr parser =
      lib_ == nullptr ? nullptr
                      : lib_->create_push(&sax, nullptr, nullptr, 0, nullptr,
                                          XML_CHAR_ENCODING_UTF8);
  if (parser != nullptr) {
    parser->_private = this;
    lib_->use_options(parser, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                  HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                  HTML_PARSE_IGNORE_ENC);
  }
  // Null when the library did not load as well as when no context was made; Feed and Finish then
  // pass nothing on.
  parser_ = parser;
}

HtmlText::~HtmlText() {
  if (parser_ != nullptr) {
    lib_->free_context(static_cast<htmlParserCtxtPtr>(parser_));
  }
}

void HtmlText::Add(std::string_view utf8) {
  // libxml2's push parser (2.9) misses the end tag of a <style> or
  // <script> cut by a piece's end, and takes the rest of the page for
  // their content: so it is given pieces that end behind a '>', and only
  // text without tags of more than kHeld bytes goes in pieces anyway.
  constexpr std::size_t kHeld = 64 * 1024;
  held_.append(utf8);
  std::size_t end = held_.rfind('>');
  end = end == std::string::npos ? 0 : end + 1;
  if (held_.size() - end > kHeld) end = held_.size();
  Feed(std::string_view(held_).substr(0, end));
  held_.erase(0, end);
}

void HtmlText::Feed(std::string_view utf8) {
  if (parser_ == nullptr || utf8.empty()) return;
  lib_->parse_chunk(static_cast<htmlParserCtxtPtr>(parser_), utf8.data(),
                    static_cast<int>(utf8.size()), 0);
}

void HtmlText::Finish() {
  // No '>' is in what is held, but it may be the page's last words. The call with 1 for the end
  // makes libxml2 close the open elements, so their End calls come before EndLine.
  Feed(held_);
  held_.clear();
  if (parser_ != nullptr) {
    lib_->parse_chunk(static_cast<htmlParserCtxtPtr>(parser_), nullptr, 0, 1);
  }
  out_.EndLine();
}

void HtmlText::Start(std::string_view name, const unsigned char** attributes) {
  if (Hidden(name)) ++hidden_;
  if (EqualsNoCase(name, "pre")) ++pre_;
  if (EqualsNoCase(name, "blockquote")) ++quote_;
  Break(Breaks(name));
  if (EqualsNoCase(name, "li")) Characters("* ");
  if (EqualsNoCase(name, "td") || EqualsNoCase(name, "th")) blank_ = true;
  std::string_view alt;
  for (auto a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    std::string_view key = View(a[0]), value = View(a[1]);
    if (EqualsNoCase(name, "a") && EqualsNoCase(key, "href")) {
      href_ = value;
      link_text_.clear();
    }
    if (EqualsNoCase(name, "img") && EqualsNoCase(key, "alt")) alt = value;
  }
  // Going through Characters, the alt text is left out inside hidden elements and counts as text
  // of an open link.
  if (!alt.empty()) {
    Characters("[");
    Characters(alt);
    Characters("]");
  }
}

void HtmlText::End(std::string_view name) {
  if (Hidden(name) && hidden_ > 0) --hidden_;
  if (EqualsNoCase(name, "pre") && pre_ > 0) --pre_;
  if (EqualsNoCase(name, "blockquote") && quote_ > 0) --quote_;
  if (EqualsNoCase(name, "a") && !href_.empty()) {
    // The target where the text does not already say it.
    std::string href;
    // href_ is emptied first, so that Characters does not add the target to link_text_.
    href.swap(href_);
    std::string_view target = href;
    if (target.starts_with("mailto:")) target.remove_prefix(7);
    if (link_text_.find(target) == std::string::npos &&
        !target.starts_with("#")) {
      Characters(" <");
      Characters(target);
      Characters(">");
    }
  }
  Break(Breaks(name));
}

void HtmlText::Characters(std::string_view text) {
  if (hidden_ > 0) return;
  if (!href_.empty() && link_text_.size() < 1024) link_text_.append(text);
  if (pre_ > 0) {
    if (!text.empty()) StartText(false);
    out_.Add(text);
    return;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    // blank_ outlasts the call, so a word split over two calls stays whole: "wo" and "rd" give
    // "word", while "wo " and "rd" give "wo rd".
    if (IsSpace(text[at])) {
      blank_ = true;
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    StartText(true);
    out_.Add(text.substr(at, end - at));
    at = end;
  }
}

void HtmlText::StartText(bool blank) {
  bool new_line = !started_ || breaks_ > 0;
  if (started_ && breaks_ > 0) {
    // From depth 1 into depth 2 with two breaks waiting, the old line ends, min(2, 1) gives the
    // line ">", and the new line begins with ">> ".
    out_.EndLine();
    // The empty line between quotes of two depths is the shallower's.
    if (breaks_ > 1) out_.Line(std::string(std::min(quote_, line_quote_), '>'));
  } else if (started_ && blank && blank_) {
    out_.Add(" ");
  }
  if (new_line) {
    if (quote_ > 0) out_.Add(std::string(quote_, '>') + " ");
    line_quote_ = quote_;
  }
  breaks_ = 0;
  blank_ = false;
  started_ = true;
}

// The larger request wins and they are not added up: the end of one paragraph and the start of the
// next both ask for 2, and one empty line comes out.
void HtmlText::Break(int lines) {
  if (lines > breaks_) breaks_ = lines;
}

}  // namespace mailside
