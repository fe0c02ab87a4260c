// Whether the writer of an input is done with it, as far as can be told.
//
// A last message without an end line is finished only when its file is at
// rest; before that it may be the front part of a message that the mail
// software is still writing, line by line as it arrives.
#ifndef AT_REST_H_
#define AT_REST_H_

#include <cstdint>

namespace dos {

// How long a file must have stayed unchanged to be at rest when no lease
// can tell: far longer than mail software pauses within a message.
inline constexpr std::int64_t kSettleSeconds = 5;

// The file of fd (opened read-only) is at rest: a lease says that no one
// holds it open for writing, or, where no lease is granted (a file of
// another user without CAP_LEASE, a file system without leases), its data
// has not changed for kSettleSeconds.
bool AtRest(int fd);

}  // namespace dos

#endif  // AT_REST_H_
