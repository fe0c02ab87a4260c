// Runs the mail side's converter on one message file, so that a test or a
// measurement sees its peak memory and time alone:
//   mail_text_probe FILE [--print]
// prints the text's size and how much of it is held, or with --print the
// exchange message itself. Status 0, or 1 when FILE cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "mail_text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mail_text_probe FILE [--print]\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  mailside::MailText text;
  std::string error;
  if (!mailside::ReadMail(fd, {}, &text, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  close(fd);
  if (argc > 2 && std::string_view(argv[2]) == "--print") {
    std::string out = mailside::ExchangeMessage("DK5XY", "sender", "", text);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    std::printf("text %zu bytes, %zu held\n", text.text_size, text.text.size());
  }
  return 0;
}
