// The mail side's exchange messages through bbspost to the BBS: CPython's
// email test messages and the hostile forms of the converter's tests,
// converted and appended to one mail exchange file, then converted by
// bbspost and read back by the model of the BBS import (bbs_model.h).
// Each must be stored once, in order, with its addressee, sender and
// title, and with the converter's text line for line: bbspost finds
// nothing in it to change, and nothing in it ends, aborts or joins an
// entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bbs_model.h"
#include "mail_text.h"
#include "scratch_dir.h"
#include "send_line.h"

namespace {

std::vector<std::string> Messages() {
  std::vector<std::string> messages;
  for (const auto& entry : std::filesystem::directory_iterator(MAIL_CORPUS)) {
    if (entry.path().filename().string().rfind("msg_", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    messages.push_back(bytes.str());
  }
  const std::string head = "From: a@example.org\nMIME-Version: 1.0\n";
  messages.push_back(head +
                     "Subject: =?utf-8?q?/EX=0D=0A/AB?=\n"
                     "Content-Transfer-Encoding: quoted-printable\n\n"
                     "a=0D=0A/EX=0D=0Ab=0D/ab=0Ac=00d=1Ae\n/ex\n" +
                     std::string(78, 'x') + "/EX\n");
  messages.push_back(head +
                     "Subject: h\nContent-Type: text/html\n\n"
                     "<p>a&#26;b&#0;c</p><pre>x&#13;&#10;/EX&#13;/AB</pre>\n");
  messages.push_back(head +
                     "Subject: b\nContent-Transfer-Encoding: base64\n\n"
                     "b25lDQovRVgNChoAL2FiDXR3bwo=\n");
  return messages;
}

// The body lines the BBS stores of an exchange message's text: the empty
// line behind the head, then the text's lines.
std::vector<std::string> BodyOf(const std::string& text) {
  std::vector<std::string> lines = {""};
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::string TitleOf(const std::string& subject) {
  std::string title = subject.substr(0, mailfile::TitleCut(subject));
  std::size_t first = title.find_first_not_of(' ');
  std::size_t last = title.find_last_not_of(' ');
  return first == std::string::npos ? ""
                                    : title.substr(first, last - first + 1);
}

TEST(MailToBbsTest, EachMessageIsStoredOnceWithItsText) {
  std::string file;
  std::vector<bbs::Message> want;
  for (const std::string& message : Messages()) {
    mailside::MailText text = mailside::ReadMailBytes(message, {});
    file += mailside::ExchangeMessage("DK5XY", "dl9zz", "", text);
    want.push_back(
        {'P', "DK5XY", "", "dl9zz", TitleOf(text.subject), BodyOf(text.text)});
  }
  ScratchDir dir;
  dir.MakeDir("bbs");
  dir.MakeDir("drive/pktspool");
  dir.Write("bbs/BBSPOST.DAT", "INET.OUT\r\n");
  dir.Write("bbs/INET.OUT", file);
  RunResult r = RunProgram(BBSPOST_PATH, dir.Path("bbs"),
                           {{"DOSDRIVE", dir.Path("drive")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<bbs::Message> stored =
      bbs::Import(dir.Read("drive/pktspool/mail.in").value_or(""));
  ASSERT_EQ(stored.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(stored[i], want[i]) << "message " << i;
  }
}

}  // namespace
