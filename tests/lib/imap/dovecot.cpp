#include "dovecot.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace imaptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";

uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool canConnect(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

void chownTree(const fs::path& p, uid_t uid, gid_t gid) {
  if (chown(p.c_str(), uid, gid) != 0) return;
  if (!fs::is_directory(p)) return;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    (void)!chown(e.path().c_str(), uid, gid);
  }
}

}  // namespace

std::unique_ptr<Dovecot> Dovecot::Start(const std::string& user, const std::string& password,
                                        std::string& why) {
  if (access(kDovecot, X_OK) != 0) {
    why = "dovecot is not installed (scripts/setup installs it)";
    return nullptr;
  }
  std::unique_ptr<Dovecot> d(new Dovecot());
  static int count = 0;
  d->dir_ = fs::temp_directory_path() /
            ("hv-dovecot-" + std::to_string(getpid()) + "-" + std::to_string(++count));
  fs::remove_all(d->dir_);
  fs::create_directories(d->dir_ / "run");
  d->maildir_ = d->dir_ / "mail" / user;
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(d->maildir_ / sub);
  nettest::IssuedCert cert = d->ca_.Issue({"localhost"}, {"127.0.0.1"});

  // As root the mail belongs to nobody, since Dovecot refuses to serve mail as root; as
  // another user everything runs as that user.
  std::string extra;
  if (geteuid() == 0) {
    d->uid_ = 65534;
    d->gid_ = 65534;
  } else {
    d->uid_ = getuid();
    d->gid_ = getgid();
    const passwd* pw = getpwuid(getuid());
    std::string name = pw != nullptr ? pw->pw_name : "";
    extra = "default_login_user = " + name + "\ndefault_internal_user = " + name + "\n";
  }
  std::ofstream(d->dir_ / "passwd") << user << ":{PLAIN}" << password << "::::::\n";
  d->plainPort_ = freePort();
  d->tlsPort_ = freePort();
  std::string dir = d->dir_.string();
  std::ofstream conf(d->dir_ / "dovecot.conf");
  conf << "base_dir = " << dir << "/run\nstate_dir = " << dir << "/run\n"
       << "instance_name = hv-dovecot-" << getpid() << "-" << count << "\n"
       << "log_path = " << dir << "/log\nprotocols = imap\nlisten = 127.0.0.1\n"
       << "ssl = yes\nssl_cert = <" << cert.CertFile << "\nssl_key = <" << cert.KeyFile << "\n"
       << "disable_plaintext_auth = no\nauth_mechanisms = plain login\nfirst_valid_uid = 1\n"
       << "mail_location = maildir:" << dir << "/mail/%u\n"
       << extra << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u "
       << dir << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << d->uid_ << " gid=" << d->gid_
       << " home=" << dir << "/mail/%u\n}\n"
       << "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = "
       << d->plainPort_ << "\n  }\n  inet_listener imaps {\n    address = 127.0.0.1\n"
       << "    port = " << d->tlsPort_ << "\n    ssl = yes\n  }\n}\n";
  conf.close();
  chownTree(d->dir_ / "mail", d->uid_, d->gid_);

  std::string confPath = (d->dir_ / "dovecot.conf").string();
  const char* argv[] = {kDovecot, "-F", "-c", confPath.c_str(), nullptr};
  if (posix_spawn(&d->pid_, kDovecot, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    d->pid_ = 0;
    why = "dovecot could not be started";
    return nullptr;
  }
  for (int i = 0; i < 250; ++i) {
    if (canConnect(d->plainPort_) && canConnect(d->tlsPort_)) return d;
    std::this_thread::sleep_for(20ms);
  }
  why = "dovecot did not come up: " + d->Log();
  return nullptr;
}

Dovecot::~Dovecot() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Dovecot::Deliver(const std::string& raw, std::chrono::system_clock::time_point received,
                      const std::string& folder) {
  fs::path box = folder.empty() ? maildir_ : maildir_ / ("." + folder);
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(box / sub);
  std::string name = std::to_string(++delivered_) + ".hv" + std::to_string(getpid());
  fs::path tmp = box / "tmp" / name;
  std::ofstream(tmp, std::ios::binary) << raw;
  // The internal date of a maildir message is its file's time.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(received.time_since_epoch());
  utimbuf times{static_cast<time_t>(secs.count()), static_cast<time_t>(secs.count())};
  utime(tmp.c_str(), &times);
  chownTree(box, uid_, gid_);
  fs::rename(tmp, box / "new" / name);
}

std::string Dovecot::Log() const {
  std::ifstream in(dir_ / "log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace imaptest
