// What becomes of an input once some of its messages have been handled.
#ifndef REST_FILE_H_
#define REST_FILE_H_

#include <cstdint>
#include <string>

namespace dos {

// Writes the bytes of the file at from, from offset onwards, into a fresh
// file at tmp with the read and write bits, owner and group of from (the
// owner and group where the run may give them), flushes it and renames it
// to to. The directory is left to the caller to flush. Returns 0 or the
// errno of the failure; tmp is then removed again.
int CopyRest(const std::string& from, std::uint64_t offset,
             const std::string& tmp, const std::string& to);

}  // namespace dos

#endif  // REST_FILE_H_
