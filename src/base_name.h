// The name of a file in its directory, for the lines that tell of it.
#ifndef BASE_NAME_H_
#define BASE_NAME_H_

#include <string>

namespace dos {

// The last part of path, the name in its directory.
inline std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace dos

#endif  // BASE_NAME_H_
