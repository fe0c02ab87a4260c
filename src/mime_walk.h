// Which parts of a parsed message a radio user reads, and how.
//
// The text/plain part of an alternative (or the HTML one where there is
// none), every text part of a mixed, related or signed message in turn,
// a forwarded message with its From, Date and Subject, and for each other
// part, an attachment, one line naming it, its type and its size.
#ifndef MIME_WALK_H_
#define MIME_WALK_H_

#include <gmime/gmime.h>

#include <string>

#include "text_out.h"

namespace mailside {

// Writes the text of message's body to out. Empty, or why a part could
// not be read (the HTML parser cannot be loaded): the text is not whole.
std::string WalkBody(GMimeMessage* message, TextOut& out);

// A header value of message in one line of UTF-8, empty when absent: folds
// and line ends become one blank each, so no header value can break its
// line.
std::string HeaderLine(GMimeObject* object, const char* name);

}  // namespace mailside

#endif  // MIME_WALK_H_
