// The spool directory of the current drive, $DOSDRIVE/pktspool/.
#ifndef SPOOL_DIR_H_
#define SPOOL_DIR_H_

#include <string>
#include <string_view>

namespace dos {

// Opened once and used through that open directory: one put in its place
// meanwhile is not used, and a symbolic link at its name is not followed.
class SpoolDir {
 public:
  SpoolDir();
  ~SpoolDir();
  SpoolDir(const SpoolDir&) = delete;
  SpoolDir& operator=(const SpoolDir&) = delete;

  // Why it cannot be used; 0 when it can.
  int error() const { return err_; }
  // The path of the spool file name in it, found without regard to case;
  // empty when it cannot be used, or for a name with a NUL, which names no
  // file.
  std::string PathOf(std::string_view name) const;

 private:
  int fd_ = -1;
  int err_ = 0;
  std::string reached_;
};

}  // namespace dos

#endif  // SPOOL_DIR_H_
