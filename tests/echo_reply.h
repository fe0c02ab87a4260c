// The reply that rebound writes for the station MYSTN, as the tests expect
// it in ECHO.IN.
#ifndef ECHO_REPLY_H_
#define ECHO_REPLY_H_

#include <string>

// The reply to a message from the sender to (as its To: line holds it),
// with subject, quoting quoted: the lines as they stand in ECHO.IN.
inline std::string Reply(const std::string& to, const std::string& subject,
                         const std::string& quoted) {
  return "To: " + to + "\r\nFrom: ECHO @ MYSTN\r\nSubject: " + subject +
         "\r\nAuto-Submitted: auto-replied\r\n\r\nResponse from the Echo "
         "server at MYSTN\r\n\r\n" +
         quoted + "\r\n[Server: ECHO @ MYSTN]\r\n/EX\r\n";
}

#endif  // ECHO_REPLY_H_
