#include "broker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <stdexcept>

namespace hubtest {
namespace {

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace

const nettest::IssuedCert& LocalhostCert() {
  static const nettest::IssuedCert* cert = [] {
    static nettest::TestCA ca;
    setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    return new nettest::IssuedCert(ca.Issue({"localhost"}, {}));
  }();
  return *cert;
}

Broker::Broker(int partitions, const nettest::IssuedCert& cert) {
  port_ = freePort();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string script = std::string(HV_TEST_DIR) + "/broker.py";
  const std::string port = std::to_string(port_), count = std::to_string(partitions);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", script.c_str(), cert.CertFile.c_str(),
          cert.KeyFile.c_str(), port.c_str(), kHub, kKeyName, kKey, count.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out_, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(buf.substr(0, nl), ec);
        buf.erase(0, nl + 1);
        if (ec || !v.is_object()) continue;
        std::lock_guard lk(mu_);
        lines_.push_back(v.as_object());
        cv_.notify_all();
      }
    }
  });
  if (!WaitFor(Is("listening"), std::chrono::seconds(30))) {
    throw std::runtime_error("the test broker did not start");
  }
}

Broker::~Broker() {
  close(in_);  // the broker leaves when its input ends
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  reader_.join();
  close(out_);
}

std::string Broker::ConnectionString(const std::string& host, const std::string& key) const {
  return "Endpoint=sb://" + host + ":" + std::to_string(port_) +
         "/;SharedAccessKeyName=" + kKeyName + ";SharedAccessKey=" + key + ";EntityPath=" + kHub;
}

void Broker::Command(const boost::json::object& cmd) {
  std::string line = boost::json::serialize(cmd) + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("broker command");
  }
  if (!WaitFor(Is("done", "n", ++commands_))) throw std::runtime_error("broker command");
}

bool Broker::WaitFor(const std::function<bool(const boost::json::object&)>& pred,
                     std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_) {
      if (pred(l)) return true;
    }
    return false;
  });
}

size_t Broker::Count(const std::function<bool(const boost::json::object&)>& pred) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_) n += pred(l) ? 1 : 0;
  return n;
}

std::function<bool(const boost::json::object&)> Is(std::string ev) {
  return [ev](const boost::json::object& o) {
    auto it = o.find("ev");
    return it != o.end() && it->value().is_string() && it->value().as_string() == ev;
  };
}

std::function<bool(const boost::json::object&)> Is(std::string ev, std::string field,
                                                   boost::json::value value) {
  return [ev, field, value](const boost::json::object& o) {
    auto it = o.find("ev");
    auto f = o.find(field);
    return it != o.end() && it->value().is_string() && it->value().as_string() == ev &&
           f != o.end() && f->value() == value;
  };
}

}  // namespace hubtest
