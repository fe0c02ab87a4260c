// What a killed run may leave at the end of a file it appends entries to.
//
// Each entry is appended in one write, but a write that the system cuts
// short when its writer is killed (it stops at a page boundary) leaves the
// front part of an entry, or of the last of several, behind the last end
// line. The message of that half entry is still in the input of the killed
// run: an input is cut down or deleted only after its entries are written
// whole. So the half entry goes before anything is appended behind it,
// which would otherwise turn it and the next entry into one broken entry.
#ifndef HALF_ENTRY_H_
#define HALF_ENTRY_H_

#include <string>
#include <string_view>

namespace dos {

// Cuts off what follows the last "/EX" line of the file at path, provided
// it begins with head, the bytes every entry of the program begins with,
// so what others wrote stays. Returns 0 when done or when there is nothing
// to cut (no file, or one that is no regular file), else the errno of the
// failure (EISDIR for a directory, as opening it for appending gives).
int DropHalfEntry(const std::string& path, std::string_view head);

}  // namespace dos

#endif  // HALF_ENTRY_H_
