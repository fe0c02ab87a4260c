/*
 * Checks HtmlText by a table of pages and their expected text: the helper feeds a page in pieces
 * of a given size, finishes it, and returns the output without its '\r's.
 */
#include "html_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mailside {
namespace {

std::string Text(std::string_view html, std::size_t piece = 1000) {
  TextOut out("UTF-8", 1 << 20);
  {
    HtmlText text(out);
    // substr shortens the last piece by itself: 1500 bytes in pieces of 1000 go as 1000 and 500.
    // An empty page makes no call of Add, just Finish.
    for (std::size_t at = 0; at < html.size(); at += piece) {
      text.Add(html.substr(at, piece));
    }
    text.Finish();
  }
  // HtmlText ends its last line in its own Finish, so out is finished after it.
  out.Finish();
  std::string lf;
  for (char c : out.text()) {
    if (c != '\r') lf.push_back(c);
  }
  return lf;
}

TEST(HtmlText, ReadsAsAReaderSeesThePage) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>one  two\n three</p><p>four</p>", "one two three\n\nfour\n"},
      // Text outside a block is a paragraph to libxml2, as to browsers.
      {"a<br>b<div>c</div>d", "a\nb\n\nc\nd\n"},
      {"<div>a</div><div>b<br>c</div>", "a\nb\nc\n"},
      {"<style>p { x }</style><p>after the style</p>", "after the style\n"},
      {"&lt;&gt;&amp;&quot;&#228;&#x20AC;&auml;", "<>&\"ä€ä\n"},
      {"<a href=\"http://x.example/\">site</a>", "site <http://x.example/>\n"},
      {"<a href=\"mailto:a@b.example\">a@b.example</a>", "a@b.example\n"},
      {"<a href=\"#top\">top</a>", "top\n"},
      {"<head><title>t</title><style>x</style></head><script>s</script>b",
       "b\n"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       "a b\nc\n"},
      {"<pre>a  b\n c</pre>", "a  b\n c\n"},
      {"<p>Yes.</p><blockquote><p>Can we?</p><blockquote>Sure.</blockquote>"
       "</blockquote>after",
       "Yes.\n\n> Can we?\n>\n>> Sure.\n\nafter\n"},
      {"<p>unclosed <b>bold <i>italic", "unclosed bold italic\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(Text(c.html), c.text);
    // Pieces of one byte cut the tags and entities in the middle; the text must not depend on
    // where the cuts fall.
    EXPECT_EQ(Text(c.html, 1), c.text);
  }
}

}  // namespace
}  // namespace mailside
