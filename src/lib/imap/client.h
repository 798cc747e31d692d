// An IMAP4rev1 client for reading one mailbox: LOGIN, SELECT or EXAMINE, UID SEARCH SINCE,
// UID FETCH and LOGOUT over a plain or TLS connection. One command runs at a time, on the
// calling thread; every call waits under a Context. Credentials and mailbox names are always
// sent quoted or as literals, never as raw text that could end the command early.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/imap/response.h"
#include "lib/imap/seq_set.h"
#include "net/tls.h"

namespace imap {

struct DialOptions {
  bool UseTLS = true;          // false: plain TCP
  net::TLSClientConfig Trust;  // the system's roots and SSL_CERT_FILE by default
  ReaderLimits Limits;
};

// What SELECT or EXAMINE reports of a mailbox.
struct MailboxStatus {
  uint32_t UidValidity = 0;  // 0 when the server sent none
  uint32_t UidNext = 0;
  uint32_t Exists = 0;
  bool ReadOnly = false;
};

// One message of a FETCH answer. Sections maps a body section's specifier to its bytes:
// "" for BODY[] (the whole message, as RFC822 is too), "TEXT" for BODY[TEXT] and RFC822.TEXT,
// "HEADER" for BODY[HEADER] and RFC822.HEADER.
struct Message {
  uint32_t SeqNum = 0;
  uint32_t Uid = 0;
  uint64_t Size = 0;
  std::vector<std::string> Flags;
  std::string InternalDate;
  Value Envelope;
  Value BodyStructure;
  std::map<std::string, std::string> Sections;
};

// The error of a command that the server answered NO or BAD (kStatus).
struct CommandFailed : base::ErrorDetail {
  std::string Command, Status, Text;
};

class Client {
 public:
  // Connects and reads the greeting; a server that greets with BYE is refused.
  static base::Expected<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                      const std::string& address,
                                                      const DialOptions& opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Expected<void> Login(const base::Context& ctx, const std::string& user,
                             const std::string& password);
  // SELECT (read-write) or, with readOnly, EXAMINE.
  base::Expected<MailboxStatus> Select(const base::Context& ctx, const std::string& mailbox,
                                       bool readOnly = false);
  // UID SEARCH SINCE the given day (internal dates on or after it).
  base::Expected<std::vector<uint32_t>> UidSearchSince(const base::Context& ctx, int year,
                                                       int month, int day);
  // UID FETCH of `set` with `items` ("UID", "BODY[]", ...): onMessage gets each message as
  // its response arrives, while the command runs. Responses without a UID (flag updates the
  // server sends on its own) are not messages of this command and are passed over.
  base::Expected<void> UidFetch(const base::Context& ctx, const SeqSet& set,
                                const std::vector<std::string>& items,
                                const std::function<void(Message&&)>& onMessage);
  // Ends the login and closes the connection, whatever the server answers.
  base::Expected<void> Logout(const base::Context& ctx);
  // Drops the connection without a word.
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A mailbox name as IMAP4rev1 sends it: ASCII names unchanged (they may already be in the
// modified UTF-7 form), others in modified UTF-7.
std::string EncodeMailboxName(const std::string& name);

// The message of one FETCH response, or an error when its items are of the wrong shape.
base::Expected<Message> ParseFetch(const Response& r);

}  // namespace imap
