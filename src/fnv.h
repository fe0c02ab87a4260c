// The 64-bit FNV-1a hash: a cheap digest of bytes that tells a change,
// for records and names made from what they stand for. No defence against
// someone who makes two inputs collide on purpose.
#ifndef FNV_H_
#define FNV_H_

#include <cstdint>
#include <string_view>

namespace dos {

inline constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;

// The hash of bytes, or, given the hash so far, of what it stood for
// followed by bytes: bytes may come in pieces.
inline std::uint64_t Fnv1a(std::string_view bytes,
                           std::uint64_t h = kFnvBasis) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace dos

#endif  // FNV_H_
