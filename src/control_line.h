// The control lines of "BBSPOST.DAT": which mail exchange file goes into
// which spool file, and with which sender.
//
// A line has three fields separated by commas: the file to convert, the
// sender mode, and the spool file's name, which runs to the line end
// (commas belong to it). Fields are split by strtok's rule: delimiters
// before a field are skipped, so an empty field is no field and the ones
// behind it move forward ("A.OUT,,NAME" gives no spool name).
#ifndef CONTROL_LINE_H_
#define CONTROL_LINE_H_

#include <optional>
#include <string>
#include <string_view>

#include "text_reader.h"

// A field of a control line; absent when the line holds no such field.
using Field = std::optional<std::string_view>;

// The next token of rest by strtok's rule, delimited by any of delims; rest
// moves behind the delimiter that ends it.
Field NextToken(std::string_view& rest, std::string_view delims);

struct ControlFields {
  Field infile, mod, mod2;  // views into the line split
};

ControlFields SplitControlLine(std::string_view line);

// Why the control file open in set is not to be trusted; empty when it
// is. It says which files are read and deleted and where their mail goes,
// so, as ssh with a key file, only its owner may have written it, and
// that must be the running user or root.
std::string Untrusted(const dos::TextReader& set);

#endif  // CONTROL_LINE_H_
