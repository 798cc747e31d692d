// The test event hub (broker.py, on Proton's Python binding) as a child process on loopback:
// commands go to its standard input, its reports are kept line by line for the test to wait
// on. Ended by its pid with the object. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "test_pki.h"

namespace hubtest {

inline constexpr char kHub[] = "hub1";
inline constexpr char kKeyName[] = "reader";
inline constexpr char kKey[] = "c2VjcmV0LWtleS1vZi10aGUtaHVi+/=";

class Broker {
 public:
  // Starts the broker with `partitions` partitions (each with three events already there),
  // serving `cert`, and waits until it listens.
  Broker(int partitions, const nettest::IssuedCert& cert);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A connection string for the broker, with the host given (only "localhost" verifies).
  std::string ConnectionString(const std::string& host = "localhost",
                               const std::string& key = kKey) const;
  // Returns once the broker has carried the command out.
  void Command(const boost::json::object& cmd);
  // Waits for a report for which pred holds, counting from the start; false after the timeout.
  bool WaitFor(const std::function<bool(const boost::json::object&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reports seen so far for which pred holds.
  size_t Count(const std::function<bool(const boost::json::object&)>& pred);
  int Port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int64_t commands_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> lines_;
};

// A certificate for "localhost" alone (no address), from an authority that SSL_CERT_FILE names
// from the first call on; for executables whose TLS trusts nothing else.
const nettest::IssuedCert& LocalhostCert();

// Reports of one kind ("ev") with a field equal to a value, for WaitFor and Count.
std::function<bool(const boost::json::object&)> Is(std::string ev);
std::function<bool(const boost::json::object&)> Is(std::string ev, std::string field,
                                                   boost::json::value value);

}  // namespace hubtest
