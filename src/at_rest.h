// Whether the writer of an input is done with it, as far as can be told.
//
// A last message without an end line is finished only when its file is at
// rest; before that it may be the front part of a message that the mail
// software is still writing, line by line as it arrives. A file converted
// to its end goes only at rest too: a writer that keeps it open between
// messages would write the next one into a deleted file.
#ifndef AT_REST_H_
#define AT_REST_H_

#include <chrono>
#include <cstdint>

namespace dos {

// How long a file must have stayed unchanged to be at rest when no lease
// can tell: far longer than mail software pauses within a message.
inline constexpr std::int64_t kSettleSeconds = 5;

// How long a look for writers waits for one to let go of the file: a
// message that is being written then goes in this run.
inline constexpr std::chrono::milliseconds kWriterWait{2000};

// The file of fd (opened read-only) is at rest: a lease says that no one
// holds it open for writing (waiting up to wait for it to be let go). A
// lease refused because someone holds it open is never at rest, however
// long the writer pauses. Only where no lease is granted at all (a file of
// another user without CAP_LEASE, a file system without leases) does the
// file's time tell: its data has not changed for kSettleSeconds.
bool AtRest(int fd, std::chrono::milliseconds wait = kWriterWait);

}  // namespace dos

#endif  // AT_REST_H_
