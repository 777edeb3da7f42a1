// The ready rules, each written from its service's own messages: the lines
// the service writes, seen from a real one run in a namespace. A user name,
// a URL or a client's offer can hold any text, so every pattern is anchored
// to the message's start and end, and takes the address at the place the
// service writes its peer's: where a client's text comes before it, the
// pattern's greedy `.*` takes the last place that fits, which is the
// service's own.
#include "log_rule.hpp"

#include <string>
#include <vector>

namespace vornik {
namespace service {

namespace {

std::vector<log_rule> make_ready_rules() {
  std::vector<log_rule> rules;
  // OpenSSH's sshd (9.2 in Debian 12; sshd-session writes them from 9.8).
  // An attempt that fails is one failure, and so are a session closed
  // before it authenticated, one that reached the attempts' limit, a client
  // that sent no or no valid identification, and one that could not agree
  // on its algorithms. "Invalid user" is not counted on its own: the failed
  // attempt or the close that follows it is.
  rules.push_back(log_rule{
      "sshd",
      "a failed password or key; a session closed before authenticating; the attempts' limit "
      "reached; no identification string; no algorithms agreed",
      {"sshd", "sshd-session"},
      {"ssh.service", "sshd.service"},
      {
          "^Failed (?:password|publickey|keyboard-interactive/pam|hostbased|gssapi-with-mic) for "
          ".* from <ADDRESS> port [0-9]+ ssh2(?:: [^ ]+ [^ ]+)?$",
          "^(?:error: )?maximum authentication attempts exceeded for .* from <ADDRESS> port [0-9]+ "
          "ssh2 \\[preauth\\]$",
          "^(?:Connection closed by|Disconnected from) (?:authenticating|invalid) user .* "
          "<ADDRESS> port [0-9]+ \\[preauth\\]$",
          "^Connection (?:closed|reset) by <ADDRESS> port [0-9]+(?: \\[preauth\\])?$",
          "^Did not receive identification string from <ADDRESS>(?: port [0-9]+)?$",
          "^banner exchange: Connection from <ADDRESS> port [0-9]+: invalid format$",
          "^Unable to negotiate with <ADDRESS> port [0-9]+: no matching .*$",
      },
  });
  // nginx's error log: its lines begin with the time, the level, the
  // process and the connection ("2027/01/03 07:36:19 [error] 10895#10895:
  // *2 "), and end with ", client: ADDRESS, server: NAME, request: ..." after
  // the message. A user's name is quoted as it came, but a basic-auth name
  // cannot hold a colon, so it cannot write ", client: " itself; what a
  // client sends after it (the request, the host) comes after the field the
  // pattern takes.
  const std::string error_line =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[a-z]+\\] [0-9]+#[0-9]+: "
      "\\*[0-9]+ ";
  rules.push_back(log_rule{
      "nginx-auth",
      "a basic-auth password that does not match, or a user the password file does not hold "
      "(not a request without a user, which every browser makes first)",
      {},
      {},
      {
          error_line + "user \"[^:]*\": password mismatch, client: <ADDRESS>, server: .*$",
          error_line + "user \"[^:]*\" was not found in \"[^\"]*\", client: <ADDRESS>, server: .*$",
      },
  });
  rules.push_back(log_rule{
      "nginx-limit-req",
      "a request limit_req refused",
      {},
      {},
      {error_line + "limiting requests, excess: [0-9.]+ by zone \"[^\"]*\", client: <ADDRESS>, "
                    "server: .*$"},
  });
  // nginx's access log in its combined format: the address first, then the
  // user and the time, the request and the status. nginx writes a client's
  // quotes in the user and the request as \x22, so the first quote of a
  // line opens its request.
  const std::string access_line = "^<ADDRESS> - [^\"]* ";
  rules.push_back(log_rule{
      "nginx-status",
      "a response of 401 or 403 (a browser's first request to a basic-auth page counts too)",
      {},
      {},
      {access_line + "\"[^\"]*\" (?:401|403) "},
  });
  rules.push_back(log_rule{
      "nginx-form",
      "a POST answered 401 or 403: an application's login form that refuses a login so",
      {},
      {},
      {access_line + "\"POST [^\"]*\" (?:401|403) "},
  });
  // PostgreSQL's log, with the client's address in its line prefix:
  // log_line_prefix = '%m [%p] %h %q%u@%d ' (Debian's '%m [%p] %q%u@%d '
  // with %h added), so that the address comes before the user and the
  // database, which a client names.
  const std::string postgresql_line =
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [^ ]+ \\[[0-9]+\\] <ADDRESS> .*FATAL:  ";
  rules.push_back(log_rule{
      "postgresql",
      "a password that failed, or a connection pg_hba.conf rejects (its log_line_prefix must "
      "hold %h after the process: '%m [%p] %h %q%u@%d ')",
      {},
      {},
      {
          postgresql_line + "password authentication failed for user \".*\"$",
          postgresql_line + "pg_hba\\.conf rejects connection for host \".*$",
      },
  });
  // MariaDB's error log (log_warnings = 2, Debian's default, writes these;
  // with skip_name_resolve the address is an address, else a host name,
  // which is not counted). A user's name is quoted as the client sent it,
  // so the address is the last quoted one before "(using password".
  rules.push_back(log_rule{
      "mariadb",
      "a login refused (\"Access denied for user\"); needs skip_name_resolve",
      {},
      {},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9:]+ [0-9]+ \\[Warning\\] Access denied for user "
       "'.*'@'<ADDRESS>' \\(using password: (?:YES|NO)\\)$"},
  });
  // Dovecot's login processes, through syslog (mail.log, or the journal,
  // where its log process writes them). One line a connection, whatever
  // the number of its attempts; the client's text (its user name) comes
  // before rip=, so the last rip= is taken.
  rules.push_back(log_rule{
      "dovecot",
      "a login connection closed after its authentication failed",
      {"dovecot", "log"},
      {"dovecot.service"},
      {"^(?:imap|pop3|submission|managesieve)-login: (?:Info: )?Disconnected"
       "[^(]* \\(auth failed, [0-9]+ attempts? in [0-9]+ secs?\\): .*, rip=<ADDRESS>, "
       "lip=[^,]*(?:, .*)?$"},
  });
  // Postfix's smtpd, through syslog: the client's name and address in
  // brackets after "warning: ", before anything the client sent (its SASL
  // user name comes last).
  rules.push_back(log_rule{
      "postfix-sasl",
      "a SASL authentication that failed (each mechanism tried is one)",
      {"postfix/smtpd", "postfix/submission/smtpd", "postfix/smtps/smtpd", "smtpd"},
      {"postfix.service", "postfix@-.service"},
      {"^warning: [^[ ]*\\[<ADDRESS>\\]: SASL [A-Za-z0-9_-]+ authentication failed: .*$"},
  });
  // ProFTPD, through syslog: "SERVER (NAME[ADDRESS]) - MESSAGE", the
  // client's part before the message, which holds the user it sent.
  const std::string proftpd_line = "^[^(]* \\([^[ ]*\\[<ADDRESS>\\]\\) - ";
  rules.push_back(log_rule{
      "proftpd",
      "a wrong password, a user that does not exist, or a login as root attempted",
      {"proftpd"},
      {"proftpd.service"},
      {
          proftpd_line + "USER .* \\(Login failed\\): .*$",
          proftpd_line + "USER .*: no such user found from .*$",
          proftpd_line + "SECURITY VIOLATION: .* login attempted$",
      },
  });
  // vsftpd's own log (vsftpd_log_file, xferlog_std_format=NO): the user it
  // was sent in brackets, then the client's address last, so the last
  // quoted address is taken.
  rules.push_back(log_rule{
      "vsftpd",
      "a login that failed (a wrong password or a user that does not exist)",
      {},
      {},
      {"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} \\[pid "
       "[0-9]+\\] \\[.*\\] FAIL LOGIN: Client \"<ADDRESS>\"$"},
  });
  // Exim's main log: "AUTHENTICATOR authenticator failed for [NAME ]
  // [(HELO) ][ADDRESS]: 535 ... (set_id=USER)". The client names both its
  // HELO and its user, one on each side of the address. Exim refuses a HELO
  // of more than a word at EHLO (unless helo_accept_junk_hosts lets it
  // through), so the address is taken only after a HELO of one word without
  // brackets or parentheses, or an address literal; the user comes after.
  rules.push_back(log_rule{
      "exim",
      "an SMTP authentication that failed (each authenticator tried is one)",
      {},
      {},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} (?:[^ ]+ )?[A-Za-z0-9_-]+ authenticator failed for "
       "(?:[^ ()\\[\\]]+ )?(?:\\((?:[^ ()\\[\\]]*|\\[[0-9A-Fa-f:.]+\\])\\) )?"
       "\\[<ADDRESS>\\]: 535 .*$"},
  });
  return rules;
}

}  // namespace

const std::vector<log_rule>& ready_rules() {
  static const std::vector<log_rule> rules = make_ready_rules();
  return rules;
}

const log_rule* ready_rule(const std::string& name) {
  for (const log_rule& r : ready_rules()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace service
}  // namespace vornik
