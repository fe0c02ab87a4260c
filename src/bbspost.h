// bbspost, the spool converter: its steps, for main and for drivers that
// run a conversion in-process (tests, fuzzers).
#ifndef BBSPOST_H_
#define BBSPOST_H_

#include <optional>
#include <string>
#include <string_view>

#include "control_line.h"
#include "text_reader.h"

// Says "Not enough Memory" on standard output and ends with status 1.
[[noreturn]] void NeMem();

// The value of a To:, From: or Subject: line.
std::string GetRFC822(std::string_view str);

// Converts the mail exchange file infile into entries of the spool file
// mod2 (default "mail.in") in \pktspool\, with the sender mc when mod is
// "MYCALL". Returns 0, or dos::kMailLeft (inbox.h) when mail stayed
// unconverted.
int FileConv(Field infile, const char* mc, Field mod, Field mod2);

// Reads one control line of set and converts the file it names. Returns
// -1 at the end of the control file, else what FileConv returned.
int GetSetFile(dos::TextReader& set, const char* mc);

// One run over BBSPOST.DAT in the current directory; returns the exit
// status.
int PostAll(const char* mc);

#endif  // BBSPOST_H_
