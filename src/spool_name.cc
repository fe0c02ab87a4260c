/*
 * Puts a fixed directory before a spool file's name, and judges names by their text alone.
 */
#include "spool_name.h"

std::string SpoolName(Field mod2) {
  std::string outfile = "\\pktspool\\";
  outfile.append(mod2 && !mod2->empty() ? *mod2 : "mail.in");
  return outfile;
}

bool IsSpoolName(std::string_view name) {
  return name.find_first_of("\\/") == std::string_view::npos && name != "." &&
         name != "..";
}
