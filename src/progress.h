// The progress record of a conversion.
//
// Before the first entry of a conversion is written, a small record of it
// is made durable beside the input: which input, where in it the
// conversion begins, which output and how long it was, and what else
// shapes the entries. Conversion is deterministic, so a run that finds
// the record after a kill or a power cut can derive the entries again and
// tell, byte for byte, which of them the output holds already.
#ifndef PROGRESS_H_
#define PROGRESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk.h"

namespace dos {

struct Progress {
  FileId input;              // the claimed input
  std::uint64_t from = 0;    // where in it the conversion begins
  FileId output;             // where its entries go
  std::uint64_t length = 0;  // the output's length before the first entry
  std::string key;           // the program and what shapes its entries
  // The set-aside file and its length before the first message set aside
  // under this record; none while no message went there.
  FileId aside;
  std::uint64_t aside_length = 0;
  // What the conversion tells when it ends, of the mail it set aside
  // before from: an encoded AsideTally (see set_aside.h), and the exit
  // status it calls for.
  std::string told;
  int status = 0;

  // A record of where a conversion goes on once the input's writer is
  // done with it: nothing is written under it, so there is nothing to
  // compare, and the entries before from stand in their output. (A record
  // that names no output otherwise was made before its output was: the
  // entries may stand in a file made since.)
  bool held = false;

  // A record made for messages set aside before any entry was written
  // under it: it names no output, and there is none to compare.
  bool no_output = false;

  bool wrote() const { return !held; }

  friend bool operator==(const Progress&, const Progress&) = default;
};

// The key as a record holds it: a long one, which only a value from
// outside can make (a call sign, a file name), by a digest of it, so that
// the record stays small whatever that value is.
std::string RecordKey(std::string_view key);

std::string FormatProgress(const Progress& p);

// The record in bytes; none when they are not one, whole and unchanged,
// of this version.
std::optional<Progress> ParseProgress(std::string_view bytes);

// Writes p to path through tmp, renamed over it once flushed, so path
// holds a whole record or none; flushes the directory too. Returns 0 or an
// errno.
int WriteProgress(const std::string& path, const std::string& tmp,
                  const Progress& p);

// Writes p to path through tmp, renamed over it, without flushing: a note
// that a kill leaves whole, the new one or the one before, and a power cut
// may leave torn or take away (ReadProgress then finds no record in it).
// Returns 0 or an errno.
int NoteProgress(const std::string& path, const std::string& tmp,
                 const Progress& p);

// Reads the record at path into p. Returns 0, ENOENT when there is none,
// EBADMSG when the file holds no valid record, or another errno.
int ReadProgress(const std::string& path, Progress& p);

}  // namespace dos

#endif  // PROGRESS_H_
