// What becomes of an input once some of its messages have been handled.
#ifndef REST_FILE_H_
#define REST_FILE_H_

#include <cstdint>
#include <string>

namespace dos {

// Replaces the file at path by its bytes from offset onwards: they are
// written to a temporary file beside it, flushed and renamed over it, with
// its permission bits kept, so a crash leaves either the old file or the
// rest. Returns 0 or the errno of the failure (the file is then unchanged).
int KeepRest(const std::string& path, std::uint64_t offset);

// Removes the handled file at path for good. Returns 0 or an errno.
int RemoveHandled(const std::string& path);

}  // namespace dos

#endif  // REST_FILE_H_
