// Making what was written survive a crash or a power cut.
#ifndef DURABLE_H_
#define DURABLE_H_

#include <string>

namespace dos {

// Flushes the file at path and the directory that holds it (so a newly
// created name is on disk too). Returns 0 or the errno of the failure.
int SyncFile(const std::string& path);

// Flushes the file at path, its data and length, but not its directory.
// Returns 0 or an errno.
int SyncFileData(const std::string& path);

// Flushes the directory that holds path. Returns 0 or an errno.
int SyncParentDir(const std::string& path);

// The directory part of path ("." when it has none).
std::string ParentDir(const std::string& path);

}  // namespace dos

#endif  // DURABLE_H_
