/*
 * Cuts out a header's value as a view into the caller's line, which must therefore outlive it.
 */
#include "mailfile.h"

#include "ascii.h"

namespace mailfile {

std::string_view ValueStart(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  return value;
}

}  // namespace mailfile
