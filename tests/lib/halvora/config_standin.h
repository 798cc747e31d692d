// A stateful platform for the configuration sync's tests, served over TLS on loopback. It keeps
// one organization's configuration and answers in the platform's own shapes (comma-joined key
// tags, output types under "for", unset settings as empty texts, literal yara sources marked,
// "by" and "updated" added), built by hand rather than through the client's records. Every
// request is logged; a test may refuse any of them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/url.h"
#include "test_pki.h"
#include "test_server.h"

namespace halvora::testing {

class ConfigStandIn {
 public:
  // One request as the platform understood it: the path below "/v1/" with its segments
  // unescaped, and for service calls the service and its action.
  struct Call {
    std::string Method;
    std::vector<std::string> Path;
    net::Values Query, Form;
    std::string Service, Action;
    base::Object Request;  // a service call's document

    bool IsWrite() const;
    std::string Text() const;  // "POST outputs/<oid>" or "yara add_rule"
  };
  struct Reply {
    int Status = 200;  // 0 drops the connection without an answer
    std::string Body;
  };

  // The TLS authority is the process's own, so that the client's trust (read once per process
  // from SSL_CERT_FILE) covers every stand-in a test makes.
  explicit ConfigStandIn(std::string oid);
  ~ConfigStandIn();

  std::string URL() const;
  const std::string& OID() const { return oid_; }

  // Answers a call instead of the platform while set; std::nullopt lets it through.
  void Refuse(std::function<std::optional<Reply>(const Call&)> refuse);

  std::vector<Call> Calls() const;
  size_t Writes() const;
  void ClearLog();

  // The platform's state, in its own shapes; tests may read and change it between calls.
  struct State {
    std::vector<std::string> Perms = {"dr.list", "dr.list.managed", "dr.list.replicant"};
    std::map<std::string, std::set<std::string>> Resources;
    std::set<std::string> Extensions;
    std::map<std::string, std::map<std::string, base::Object>> Rules;  // namespace, name
    std::map<std::string, base::Object> FPs;
    std::map<std::string, base::Object> Keys;     // by iid
    std::map<std::string, base::Object> Outputs;  // the settings as sent, texts only
    std::map<std::string, std::string> OrgValues;
    std::map<std::string, base::Object> Services;  // service name to its state
    std::set<std::string> Unsubscribed;            // services the organization lacks
    std::map<std::string, std::map<std::string, base::Object>> Hives;  // hive, key
    int Serial = 0;
  };
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(state_);
  }

 private:
  Reply serve(const Call& call);
  Reply service(const Call& call);
  Reply hive(const Call& call);

  const std::string oid_;
  mutable std::mutex mu_;
  State state_;
  std::vector<Call> log_;
  std::function<std::optional<Reply>(const Call&)> refuse_;
  nettest::IssuedCert cert_;
  std::unique_ptr<nettest::TestHTTPServer> server_;
};

}  // namespace halvora::testing
