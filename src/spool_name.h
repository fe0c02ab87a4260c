// The spool file that a control line names, in \pktspool\ of the current
// drive.
#ifndef SPOOL_NAME_H_
#define SPOOL_NAME_H_

#include <string>
#include <string_view>

#include "control_line.h"

// Whether a spool file name names a file in the spool directory: a name
// with a separator or a name of a directory would take the entries, and
// files made for them, elsewhere.
bool IsSpoolName(std::string_view name);

// The DOS name of the spool file that mod2 names: in \pktspool\ of the
// current drive, "mail.in" when it names none.
std::string SpoolName(Field mod2);

#endif  // SPOOL_NAME_H_
