/*
 * Holds the spool directory open for the object's life and resolves file names against the path
 * reached when it was opened.
 */
#include "spool_dir.h"

#include <cerrno>

#include "disk.h"
#include "dos_path.h"

namespace dos {

SpoolDir::SpoolDir() {
  std::string path = ResolvePath("\\pktspool").value();
  fd_ = TheDisk().OpenDirectory(path, reached_);
  // A failed open leaves its errno here, and PathOf then gives only empty paths.
  err_ = fd_ < 0 ? errno : 0;
}

SpoolDir::~SpoolDir() {
  if (fd_ >= 0) TheDisk().Close(fd_);
}

std::string SpoolDir::PathOf(std::string_view name) const {
  if (err_ != 0 || name.find('\0') != std::string_view::npos) return {};
  return ResolveIn(reached_, name);
}

}  // namespace dos
