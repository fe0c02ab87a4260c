// The text of an HTML part, as a reader of the page would see it: tags
// out, entities decoded, runs of white space one blank (but in <pre>),
// blocks on lines of their own, a link's target kept behind its text, a
// quoted reply (<blockquote>) marked "> " as in plain mail.
//
// libxml2's HTML parser reads the part a piece at a time (its push
// parser, with our handlers and no tree), so a part of any size takes
// little memory; it is forgiving, as browsers are, of the HTML that mail
// programs write. It is loaded with the first part (html_parser.h); where
// it cannot be, the part gives no text and reading() is false.
#ifndef HTML_TEXT_H_
#define HTML_TEXT_H_

#include <string>
#include <string_view>

#include "text_out.h"

namespace mailside {

struct HtmlParser;

class HtmlText {
 public:
  explicit HtmlText(TextOut& out);
  ~HtmlText();
  HtmlText(const HtmlText&) = delete;
  HtmlText& operator=(const HtmlText&) = delete;

  // The next bytes of the part, in UTF-8.
  void Add(std::string_view utf8);
  // The part ends.
  void Finish();
  // Whether the part is read: the parser loaded and made.
  bool reading() const { return parser_ != nullptr; }

  // For the parser's handlers.
  void Start(std::string_view name, const unsigned char** attributes);
  void End(std::string_view name);
  void Characters(std::string_view text);

 private:
  void Feed(std::string_view utf8);
  // Ends the lines that wait, or writes the blank that waits (blank: in
  // running text), and begins a new line with the quote marks of the
  // <blockquote>s it stands in.
  void StartText(bool blank);
  void Break(int lines);

  TextOut& out_;
  const HtmlParser* lib_;  // libxml2's entry points
  void* parser_;           // htmlParserCtxtPtr
  std::string held_;       // bytes behind the last '>', for the next piece
  int hidden_ = 0;         // inside <script>, <style>, <head>...
  int pre_ = 0;            // inside <pre>
  int quote_ = 0;          // inside so many <blockquote>s
  int line_quote_ = 0;     // the quote depth of the line being written
  bool blank_ = false;     // a blank waits for the next word
  int breaks_ = 0;         // line ends wait for the next word
  bool started_ = false;   // a word has been written
  std::string href_;       // the target of the link being read
  std::string link_text_;  // its text so far, up to a line
};

}  // namespace mailside

#endif  // HTML_TEXT_H_
