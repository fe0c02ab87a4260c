/*
 * Runs a private Postfix instance from one directory, on a loopback port, and speaks SMTP to it.
 * The constructor lays out the directories and configuration, starts the instance and waits for
 * its greeting; where a step it checks fails, it leaves the reason in error_ and started_ is not
 * set. Sending then opens a connection of its own for each message, while the queue and log calls
 * poll for what the daemons do afterwards. Every Postfix command is given conf_, which keeps it to
 * this instance. The destructor stops the master and waits for it to go.
 */
#include "postfix_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPostfix[] = "/usr/sbin/postfix";
constexpr char kPostqueue[] = "/usr/sbin/postqueue";

// A port on 127.0.0.1 that no one listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in the address is still 0, so the kernel picks a free one and getsockname tells
  // which. The socket is closed again so that Postfix can bind the port itself. A failure gives 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string MainCf(const std::string& dir, const PostfixRig::Setup& s) {
  // Domains a.example and b.example with transport "bbs:x" give the list "a.example, b.example"
  // and the map "a.example=bbs:x b.example=bbs:x".
  std::string domains, transports;
  for (const std::string& d : s.domains) {
    domains += (domains.empty() ? "" : ", ") + d;
    transports += (transports.empty() ? "" : " ") + d + "=" + s.transport;
  }
  // The part before the colon, "bbs" of "bbs:x", names the parameter
  // bbs_destination_recipient_limit below. Its value 1 makes Postfix deliver to one recipient at a
  // time. A transport without a colon is taken whole.
  std::string service = s.transport.substr(0, s.transport.find(':'));
  // Setup's own lines go last, since Postfix keeps the last value of a parameter set twice; a test
  // can thus override anything here. Without a recipients file relay_recipient_maps is left out,
  // and Postfix then takes any recipient in the relay domains.
  return "compatibility_level = 3.6\n"
         "queue_directory = " +
         dir +
         "/queue\n"
         "data_directory = " +
         dir +
         "/data\n"
         "maillog_file = " +
         dir +
         "/postfix.log\n"
         "maillog_file_prefixes = " +
         dir +
         "\n"
         "inet_interfaces = 127.0.0.1\n"
         "inet_protocols = ipv4\n"
         "myhostname = rig.invalid\n"
         "mydestination =\n"
         "relay_domains = " +
         domains +
         "\n"
         "transport_maps = inline:{" +
         transports +
         "}\n"
         // Nothing leaves the machine, nothing asks a name server.
         "default_transport = error:mail leaves no test\n"
         "smtp_dns_support_level = disabled\n"
         "smtpd_peername_lookup = no\n"
         "notify_classes =\n"
         "alias_maps =\n"
         "alias_database =\n"
         "allow_percent_hack = no\n" +
         (s.recipients.empty() ? std::string()
                               : "relay_recipient_maps = regexp:" + dir +
                                     "/conf/bbs_recipients\n") +
         service +
         "_destination_recipient_limit = 1\n"
         // Deferred mail is tried again soon.
         "queue_run_delay = 1s\n"
         "minimal_backoff_time = 1s\n"
         "maximal_backoff_time = 2s\n" +
         s.main;
}

// Debian's master.cf, less what a private instance has no use for.
constexpr char kMasterCf[] =
    "pickup    unix  n       -       n       60      1       pickup\n"
    "cleanup   unix  n       -       n       -       0       cleanup\n"
    "qmgr      unix  n       -       n       300     1       qmgr\n"
    "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
    "bounce    unix  -       -       n       -       0       bounce\n"
    "defer     unix  -       -       n       -       0       bounce\n"
    "trace     unix  -       -       n       -       0       bounce\n"
    "verify    unix  -       -       n       -       1       verify\n"
    "flush     unix  n       -       n       1000?   0       flush\n"
    "proxymap  unix  -       -       n       -       -       proxymap\n"
    "showq     unix  n       -       n       -       -       showq\n"
    "error     unix  -       -       n       -       -       error\n"
    "retry     unix  -       -       n       -       -       error\n"
    "discard   unix  -       -       n       -       -       discard\n"
    "anvil     unix  -       -       n       -       1       anvil\n"
    "scache    unix  -       -       n       -       1       scache\n"
    "postlog   unix-dgram n  -       n       -       1       postlogd\n";

// A connection to the instance's SMTP server, a reply at a time.
class Smtp {
 public:
  explicit Smtp(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which connected() reports and the destructor passes over.
    if (fd_ >= 0 &&
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // A server that falls silent makes read fail after 30 s, so Reply returns 0 instead of hanging
    // the test.
    timeval t{30, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~Smtp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The code of the next reply (its last line's), 0 when none came.
  int Reply(std::string& text) {
    text.clear();
    for (;;) {
      std::size_t end;
      // One read may bring part of a line or several lines. What lies behind the line taken stays
      // in in_ for the next round or the next reply.
      while ((end = in_.find("\r\n")) == std::string::npos) {
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return 0;
        in_.append(buf, static_cast<std::size_t>(n));
      }
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      text += line + "\n";
      // A hyphen in fourth place announces more lines: "250-PIPELINING" goes on, "250 SMTPUTF8"
      // ends the reply and gives 250. A bare "250" ends it too.
      if (line.size() < 4 || line[3] != '-') return std::atoi(line.c_str());
    }
  }
  bool Put(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int Command(const std::string& line, std::string& text) {
    // 0 stands for a failed send as well as for a missing reply, so comparing with the expected
    // code covers both.
    return Put(line + "\r\n") ? Reply(text) : 0;
  }

 private:
  int fd_ = -1;
  std::string in_;
};

// The message as DATA carries it: CR LF line ends, a leading dot doubled,
// and the end.
std::string DataOf(const std::string& message) {
  // "a\n.b" becomes "a\r\n..b\r\n.\r\n": the doubled dot keeps a body line of one dot from ending
  // the message early, and a last line without a line end is given one. An empty message yields
  // the end mark alone.
  std::string out;
  std::size_t begin = 0;
  while (begin < message.size()) {
    std::size_t end = message.find('\n', begin);
    std::size_t stop = end == std::string::npos ? message.size() : end;
    std::string line = message.substr(begin, stop - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') out += '.';
    out += line + "\r\n";
    begin = stop + 1;
  }
  return out + ".\r\n";
}

}  // namespace

PostfixRig::PostfixRig(const std::string& dir, const Setup& setup)
    : dir_(dir), conf_(dir + "/conf") {
  std::error_code ec;
  fs::create_directories(conf_, ec);
  fs::create_directories(dir_ + "/queue", ec);
  fs::create_directories(dir_ + "/data", ec);
  // The master locks and keeps its data there as the mail owner.
  struct stat st;
  if (::stat("/usr/sbin/postfix", &st) != 0) {
    error_ = "no Postfix: /usr/sbin/postfix (tools/ensure-deps installs it)";
    return;
  }
  if (::getuid() != 0) {
    error_ = "a private Postfix needs root";
    return;
  }
  // Comes after the directories are made and before the start, as the master needs to write there.
  RunProgram("/bin/chown", dir_, {}, {}, {"postfix", dir_ + "/data"});
  port_ = FreePort();
  WriteFile(conf_ + "/main.cf", MainCf(dir_, setup));
  // main.cf names this copy by its path in conf_, so it has to be in place before Postfix starts.
  if (!setup.recipients.empty()) {
    fs::copy_file(setup.recipients, conf_ + "/bbs_recipients",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error_ = "cannot copy " + setup.recipients + ": " + ec.message();
      return;
    }
  }
  // The SMTP service sits on the chosen port, ahead of the fixed services. A transport that
  // kMasterCf does not define has to come from setup.services.
  WriteFile(conf_ + "/master.cf", "127.0.0.1:" + std::to_string(port_) +
                                      " inet n - n - - smtpd\n" + kMasterCf +
                                      setup.services);
  std::string out;
  if (!Run({kPostfix, "-c", conf_, "start"}, &out)) {
    error_ = "postfix start: " + out + Log();
    return;
  }
  // The SMTP server answers once the master has opened its port.
  for (int i = 0; i < 100; ++i) {
    Smtp s(port_);
    std::string text;
    if (s.connected() && s.Reply(text) == 220) {
      started_ = true;
      s.Command("QUIT", text);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the SMTP server did not answer on port " + std::to_string(port_) +
           ": " + Log();
}

PostfixRig::~PostfixRig() {
  // Read before the stop, while the master still runs. Without a pid file pid stays 0, and the pid
  // > 0 tests below then keep kill from reaching the test's own process group.
  std::ifstream pidfile(dir_ + "/queue/pid/master.pid");
  long pid = 0;
  pidfile >> pid;
  Run({kPostfix, "-c", conf_, "stop"});
  // Signal 0 only asks whether the process exists. The wait lasts about 2 s at most.
  for (int i = 0; pid > 0 && i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The negative pid addresses the process group the master leads, so its children go with it.
  if (pid > 0 && ::kill(pid, 0) == 0) ::kill(-pid, SIGKILL);
}

bool PostfixRig::Run(const std::vector<std::string>& args, std::string* out) {
  // The first element is the program and the rest its arguments, so args must not be empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  RunResult r = RunProgram(args[0], dir_, {}, {}, rest);
  if (out) *out = r.out + r.err;
  return r.status == 0;
}

std::vector<std::string> PostfixRig::SendmailArgs() const {
  // -C points sendmail at this instance's configuration instead of the system's.
  return {"/usr/sbin/sendmail", "-C", conf_};
}

bool PostfixRig::Send(const std::string& sender,
                      const std::vector<std::string>& rcpts,
                      const std::string& message,
                      std::vector<int>* rcpt_codes) {
  Smtp s(port_);
  std::string text;
  // Takes text by reference, so error_ ends with the server's last reply at the time of the
  // failure.
  auto fail = [&](const std::string& what) {
    error_ = what + ": " + text;
    return false;
  };
  if (!s.connected() || s.Reply(text) != 220) return fail("no greeting");
  if (s.Command("EHLO test.invalid", text) != 250) return fail("EHLO");
  if (s.Command("MAIL FROM:<" + sender + ">", text) != 250) {
    return fail("MAIL FROM");
  }
  bool any = false;
  // A refused recipient does not stop the others: codes 250 and 550 still send the message to the
  // first. The codes are appended in the order of rcpts, one for each.
  for (const std::string& r : rcpts) {
    int code = s.Command("RCPT TO:<" + r + ">", text);
    if (rcpt_codes) rcpt_codes->push_back(code);
    any = any || code == 250;
  }
  if (!any) return fail("no recipient taken");
  if (s.Command("DATA", text) != 354) return fail("DATA");
  // The 250 here means that Postfix has queued the message, not delivered it; WaitUntilDone
  // follows it from there.
  if (!s.Put(DataOf(message)) || s.Reply(text) != 250) return fail("message");
  s.Command("QUIT", text);
  return true;
}

bool PostfixRig::WaitUntilDone(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string out;
    Run({kPostqueue, "-c", conf_, "-p"}, &out);
    // An empty queue says that nothing is pending, not that all was delivered: bounced mail leaves
    // it too.
    if (out.find("Mail queue is empty") != std::string::npos) return true;
    // Has Postfix try deferred mail now instead of after its backoff time. The limit is checked
    // only between rounds, so a limit of 0 fails without a look at the queue.
    Run({kPostqueue, "-c", conf_, "-f"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  error_ = "mail still queued: " + Log();
  return false;
}

std::string PostfixRig::Log() const {
  std::ifstream f(dir_ + "/postfix.log");
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int PostfixRig::LogCount(const std::string& what, int n,
                         std::chrono::seconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The log is read afresh each round because the daemons go on writing to it. Even a limit of 0
    // counts once, and the result may be above n, or below it when time runs out.
    std::string log = Log();
    int count = 0;
    for (std::size_t at = 0; (at = log.find(what, at)) != log.npos; ++at) {
      ++count;
    }
    if (count >= n || std::chrono::steady_clock::now() >= end) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
