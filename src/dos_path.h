// DOS file names on a POSIX file system.
//
// Backslash and slash both separate directories, a leading drive letter
// ("C:") is dropped, and a name that then starts with a separator is taken
// from the root of the current drive, $DOSDRIVE ("/" when unset or empty).
// Each component matches an entry without regard to the case of ASCII
// letters; an entry of exactly that name wins, else the first match in byte
// order. A component that matches nothing is kept as written, so a file
// that does not exist yet is created under the name it was given.
//
// A directory is read at most once per run, when a name first misses in
// it: a file made since under another spelling by someone else is found
// by the next run. A name kept as written counts as an entry from then on,
// so that the file made under it is found in any spelling.
#ifndef DOS_PATH_H_
#define DOS_PATH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// The directory that stands for the root of the current drive.
std::string DriveRoot();

// The POSIX path that the DOS name designates. Empty when the name can name
// no file at all (it holds a NUL byte, which a POSIX name cannot).
std::optional<std::string> ResolvePath(std::string_view name);

// The POSIX paths of every file there is now that the DOS name designates:
// its last component matched without regard to case in the directory that
// ResolvePath finds for the rest, the exact name first, then in byte order
// (so the first is ResolvePath's). Empty when none is there.
std::vector<std::string> ResolveAll(std::string_view name);

// The entry of the directory at dir (a POSIX path) that stands for the
// DOS name name, one component, as ResolvePath matches it: dir/entry.
std::string ResolveIn(const std::string& dir, std::string_view name);

// Forgets the directories read: a run begins.
void ForgetListings();

}  // namespace dos

#endif  // DOS_PATH_H_
