// A private Postfix for the tests: Debian's postfix package (installed by
// tools/ensure-deps, never started there), run as an instance of its own
// that a test starts and stops, so that mail goes in by SMTP and out
// through the real pipe(8) to the programs under test. The machine's own
// instance (/etc/postfix, its queue, port 25) is never touched.
//
// The instance lives in one directory the test gives:
//   conf/main.cf, conf/master.cf   its configuration (postfix -c conf)
//   queue/, data/                  queue_directory, data_directory
//   postfix.log                    maillog_file, through postlogd
// It listens on 127.0.0.1 at a free port, knows no DNS and sends nothing
// off the machine: mail for any domain but the ones the test routes goes
// to the error transport. It must run as root (the tests and CI do):
// Postfix's master starts as root, and pipe(8) runs its commands as the
// service's user=, which may not be root (use "nobody", and give it the
// directories it writes).
//
// Use, e.g. for a transport to bbsdeliver:
//   PostfixRig::Setup setup;
//   setup.domains = {"station.example"};   // routed to "bbs:"
//   setup.services =
//       "bbs unix - n n - - pipe\n"
//       "  user=nobody argv=/path/bbsdeliver FILE ${recipient} ${sender} "
//       "${queue_id}\n";
//   PostfixRig postfix(dir.Path("postfix"), setup);
//   ASSERT_TRUE(postfix.started()) << postfix.error();
//   postfix.Send("hans@example.org", {"dk5xy@station.example"}, message);
//   ASSERT_TRUE(postfix.WaitUntilDone(std::chrono::seconds(60)));
//   EXPECT_EQ(postfix.LogCount("status=sent", 1), 1);
// Mail handed over by sendmail(1) instead: run SendmailArgs() + the
// usual arguments (-i, -f sender, recipients), the message on its standard
// input; postqueue and postsuper take ConfigDir() by -c.
#ifndef POSTFIX_RIG_H_
#define POSTFIX_RIG_H_

#include <chrono>
#include <string>
#include <vector>

class PostfixRig {
 public:
  struct Setup {
    // Domains whose mail the transport takes (relay_domains and the
    // transport map), each routed to transport.
    std::vector<std::string> domains;
    std::string transport = "bbs:";
    // Lines for master.cf: the service of the transport.
    std::string services;
    // More lines for main.cf, e.g. "bbs_destination_recipient_limit = 1"
    // (set for the transport already) or a time limit.
    std::string main;
    // A regexp table of the recipients taken at RCPT TO in the domains
    // (relay_recipient_maps), as examples/postfix/bbs_recipients; empty:
    // every recipient there is taken.
    std::string recipients;
  };

  // Lays the instance out in dir (made when missing) and starts it.
  PostfixRig(const std::string& dir, const Setup& setup);
  // Stops it, and its master if it lingers.
  ~PostfixRig();
  PostfixRig(const PostfixRig&) = delete;
  PostfixRig& operator=(const PostfixRig&) = delete;

  bool started() const { return started_; }
  // Why it did not start, or what failed last.
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& ConfigDir() const { return conf_; }
  // The sendmail command of this instance, to be followed by its options
  // and recipients.
  std::vector<std::string> SendmailArgs() const;

  // One SMTP session: MAIL FROM sender, RCPT TO each recipient, DATA
  // (message with LF or CR LF line ends, dot-stuffed here). The replies
  // to RCPT TO, in order; false (see error()) when the session failed or
  // the message was not taken.
  bool Send(const std::string& sender, const std::vector<std::string>& rcpts,
            const std::string& message, std::vector<int>* rcpt_codes = nullptr);

  // Waits until the queue is empty, trying deferred mail again every
  // second (postqueue -f); false when it is not by then.
  bool WaitUntilDone(std::chrono::seconds limit);
  // The instance's log so far.
  std::string Log() const;
  // How often what stands in the log, once it stands there at least n
  // times or limit has passed. postlogd writes each line a moment after
  // the event (a reply already given, a queue already empty), so a count
  // read at once may miss the last ones; n = 0 reads at once.
  int LogCount(const std::string& what, int n = 0,
               std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  bool Run(const std::vector<std::string>& args, std::string* out = nullptr);

  std::string dir_, conf_;
  int port_ = 0;
  bool started_ = false;
  std::string error_;
};

#endif  // POSTFIX_RIG_H_
