/*
 * Runs one IMAP connection as an exchange of one command at a time. A public method checks its
 * input, builds arguments and often a callback, and hands them to Impl::run, which writes the
 * command under a fresh tag and reads until the response with that tag arrives; untagged data on
 * the way goes to the callback. Dial reads the greeting before it hands out a Client, so the first
 * command starts in step with the server. A failed read, write or parse is kept in Impl::broken
 * and ends the connection for good, while a NO or BAD fails just that command.
 */
#include "lib/imap/client.h"

#include <fmt/format.h>

#include <optional>

#include "base/encoding.h"
#include "base/strings.h"
#include "net/stream.h"

namespace imap {

namespace {

// One piece of a command line: text sent as it stands, or a string argument that is quoted
// or sent as a literal.
struct Arg {
  std::string text;
  bool isString = false;
};

Arg raw(std::string text) { return {std::move(text), false}; }
Arg str(std::string text) { return {std::move(text), true}; }

// A quoted string cannot carry CR, LF or 8-bit bytes, so text holding them has to go as a literal.
// Quotes and backslashes are fine because quoted() escapes them. NUL is not tested here: Login and
// Select refuse it beforehand.
bool quotable(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

base::Error malformed(std::string what) {
  return base::Error("imap: malformed FETCH response: " + what, base::ErrorKind::kInvalid);
}

base::Expected<uint32_t> toU32(const Value& v, std::string_view what) {
  if (v.kind != Value::Kind::kNumber || v.number > UINT32_MAX) {
    return malformed(fmt::format("{} is not a 32-bit number", what));
  }
  return static_cast<uint32_t>(v.number);
}

// "UIDVALIDITY 3857529045" -> 3857529045 for the key "UIDVALIDITY".
std::optional<uint32_t> codeNumber(const std::string& code, std::string_view key) {
  // Requires the key, a space and at least one more character, which also keeps code[key.size()]
  // in range.
  if (code.size() <= key.size() + 1 || !base::EqualFold(code.substr(0, key.size()), key) ||
      code[key.size()] != ' ') {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (size_t i = key.size() + 1; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(code[i] - '0');
    // Testing after each digit keeps n small enough that the next multiplication cannot wrap 64
    // bits: "4294967296" is refused at its tenth digit, where n first exceeds 4294967295.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

struct Client::Impl {
  std::unique_ptr<net::ClientStream> stream;
  // Set by Dial and run() before they do any I/O. It points at the caller's object, so it must not
  // be used once that call has returned.
  const base::Context* ctx = nullptr;  // the context of the call in progress
  std::optional<ResponseReader> reader;
  uint64_t nextTag = 1;
  std::optional<base::Error> broken;  // set once the conversation cannot go on
  // Text of the latest BYE. next() uses it to explain a closed stream, and Logout to accept one.
  std::string bye;

  // The first error stays in `broken` and is what run() repeats for later commands; the current
  // caller gets `e`. The stream is closed because the position in the conversation is no longer
  // known.
  base::Error breakWith(base::Error e) {
    if (!broken) broken = e;
    if (stream) stream->Close();
    return e;
  }

  base::Expected<Response> next() {
    auto r = reader->Next();
    if (!r) {
      // A server that says BYE and hangs up shows here as a closed stream. The wrapped error must
      // still match ErrStreamClosed, since Logout tests for it.
      if (r.error().Is(net::ErrStreamClosed) && !bye.empty()) {
        return breakWith(base::Wrap(r.error(), "imap: the server closed the connection: " + bye));
      }
      return breakWith(r.error());
    }
    if (r->kind == Response::Kind::kUntagged && r->status == "BYE") bye = r->text;
    return r;
  }

  base::Expected<void> write(const std::string& data) {
    if (auto w = stream->Write(*ctx, data); !w) return breakWith(w.error());
    return {};
  }

  // Sends the command; a literal waits for the server's go-ahead.
  base::Expected<std::string> send(const std::string& name, const std::vector<Arg>& args) {
    std::string tag = fmt::format("A{}", nextTag++);
    std::string line = tag + " " + name;
    for (const Arg& a : args) {
      line += ' ';
      if (!a.isString) {
        line += a.text;
      } else if (quotable(a.text)) {
        line += quoted(a.text);
      } else {
        // The byte count ends the line, and the text follows only after the server's "+". LOGIN
        // with user bob and the three-byte password "pé" goes out as `A1 LOGIN "bob" {3}`, a wait,
        // then the three bytes and CRLF. Later arguments are appended to the same line after the
        // literal.
        line += fmt::format("{{{}}}\r\n", a.text.size());
        TRY(write(line));
        line.clear();
        TRY(awaitContinuation(tag, name));
        line = a.text;
      }
    }
    line += "\r\n";
    TRY(write(line));
    return tag;
  }

  // A tagged answer instead of "+" means the server ended the command early; the literal is then
  // not sent, and the next command can still follow. Untagged responses met here do not reach
  // run()'s callback, though next() still notes a BYE.
  base::Expected<void> awaitContinuation(const std::string& tag, const std::string& name) {
    while (true) {
      TRY_ASSIGN(Response r, next());
      if (r.kind == Response::Kind::kContinuation) return {};
      if (r.kind == Response::Kind::kTagged && r.tag == tag) return failure(name, r);
    }
  }

  // Leaves `broken` unset: the server answered in full, so the connection stays usable. The
  // CommandFailed detail lets callers read the status and text without parsing the message.
  base::Error failure(const std::string& name, const Response& r) {
    std::string text = r.code.empty() ? r.text : "[" + r.code + "] " + r.text;
    auto detail = std::make_shared<CommandFailed>();
    detail->Command = name;
    detail->Status = r.status;
    detail->Text = text;
    return base::Errorf("imap: {} answered {}: {}", name, r.status, text)
        .WithKind(base::ErrorKind::kStatus)
        .WithDetail(detail);
  }

  // Runs one command to its tagged answer; `onUntagged` sees every untagged response.
  base::Expected<Response> run(const base::Context& c, const std::string& name,
                               const std::vector<Arg>& args,
                               const std::function<base::Expected<void>(Response&)>& onUntagged) {
    if (broken) return *broken;
    ctx = &c;
    TRY_ASSIGN(std::string tag, send(name, args));
    std::optional<base::Error> first;
    while (true) {
      TRY_ASSIGN(Response r, next());
      if (r.kind == Response::Kind::kTagged) {
        // With one command in flight, a foreign tag means that both sides have lost step, so the
        // connection is given up.
        if (r.tag != tag) {
          return breakWith(base::Errorf("imap: an answer to an unknown command {:?}", r.tag));
        }
        // The server's refusal takes precedence over an error from the callback.
        if (r.status != "OK") return failure(name, r);
        if (first) return *first;
        return r;
      }
      if (r.kind == Response::Kind::kUntagged && onUntagged) {
        // A response of the wrong shape was read whole, so the conversation stays in step: the
        // command is read to its end and then fails.
        if (auto u = onUntagged(r); !u && !first) first = u.error();
      }
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

base::Expected<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                     const std::string& address,
                                                     const DialOptions& opts) {
  net::StreamDialOptions so;
  so.UseTLS = opts.UseTLS;
  so.Trust = opts.Trust;
  TRY_ASSIGN(auto stream, net::ClientStream::Dial(ctx, address, so));
  auto im = std::make_unique<Impl>();
  im->stream = std::move(stream);
  im->ctx = &ctx;
  // The byte source keeps a plain pointer to Impl. It stays valid because moving the unique_ptr
  // into the Client does not move the object itself. Reading through p->ctx, not a captured
  // context, lets each run() supply its own.
  Impl* p = im.get();
  im->reader.emplace([p](char* buf, size_t max) { return p->stream->ReadSome(*p->ctx, buf, max); },
                     opts.Limits);
  TRY_ASSIGN(Response greeting, im->next());
  // PREAUTH means that the session is already authenticated, so it is as good a start as OK.
  if (greeting.kind != Response::Kind::kUntagged ||
      (greeting.status != "OK" && greeting.status != "PREAUTH")) {
    if (greeting.status == "BYE") {
      return base::Error("imap: the server refused the connection: " + greeting.text);
    }
    return base::Error("imap: the server's greeting is not an IMAP greeting",
                       base::ErrorKind::kInvalid);
  }
  return std::unique_ptr<Client>(new Client(std::move(im)));
}

base::Expected<void> Client::Login(const base::Context& ctx, const std::string& user,
                                   const std::string& password) {
  // Neither a quoted string nor an IMAP4rev1 literal can carry NUL, so it is refused before
  // anything is sent.
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return base::Error("imap: a user name or password cannot hold a NUL byte",
                       base::ErrorKind::kInvalid);
  }
  TRY(impl_->run(ctx, "LOGIN", {str(user), str(password)}, nullptr));
  return {};
}

base::Expected<MailboxStatus> Client::Select(const base::Context& ctx, const std::string& mailbox,
                                             bool readOnly) {
  if (mailbox.find('\0') != std::string::npos) {
    return base::Error("imap: a mailbox name cannot hold a NUL byte", base::ErrorKind::kInvalid);
  }
  MailboxStatus st;
  auto onUntagged = [&](Response& r) -> base::Expected<void> {
    if (r.hasNumber && r.name == "EXISTS") st.Exists = static_cast<uint32_t>(r.number);
    if (r.status == "OK") {
      // These codes come in untagged OK responses ahead of the tagged one. A field whose code is
      // missing or malformed keeps its 0.
      if (auto n = codeNumber(r.code, "UIDVALIDITY")) st.UidValidity = *n;
      if (auto n = codeNumber(r.code, "UIDNEXT")) st.UidNext = *n;
    }
    return {};
  };
  std::string name = readOnly ? "EXAMINE" : "SELECT";
  TRY_ASSIGN(Response done, impl_->run(ctx, name, {str(EncodeMailboxName(mailbox))}, onUntagged));
  // A server may open a mailbox read-only even for SELECT and says so in the code of the tagged
  // OK.
  st.ReadOnly = readOnly || base::EqualFold(done.code, "READ-ONLY");
  return st;
}

base::Expected<std::vector<uint32_t>> Client::UidSearchSince(const base::Context& ctx, int year,
                                                             int month, int day) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The month check also guards the kMonths index. The day is not matched to the month, so 31
  // February goes to the server as it is.
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 0 || year > 9999) {
    return base::Error("imap: invalid date", base::ErrorKind::kInvalid);
  }
  std::vector<uint32_t> uids;
  auto onUntagged = [&](Response& r) -> base::Expected<void> {
    if (r.hasNumber || r.name != "SEARCH") return {};
    for (const Value& v : r.values) {
      // 0 is not a valid UID. One bad value fails the whole search, and the UIDs gathered so far
      // are dropped.
      if (v.kind != Value::Kind::kNumber || v.number == 0 || v.number > UINT32_MAX) {
        return base::Error("imap: malformed SEARCH response", base::ErrorKind::kInvalid);
      }
      uids.push_back(static_cast<uint32_t>(v.number));
    }
    return {};
  };
  // For 2024, 3, 5 this gives "5-Mar-2024". It can be sent raw, being made of checked numbers and
  // fixed month names.
  std::string date = fmt::format("{}-{}-{}", day, kMonths[month - 1], year);
  TRY(impl_->run(ctx, "UID SEARCH", {raw("SINCE " + date)}, onUntagged));
  return uids;
}

base::Expected<void> Client::UidFetch(const base::Context& ctx, const SeqSet& set,
                                      const std::vector<std::string>& items,
                                      const std::function<void(Message&&)>& onMessage) {
  if (set.Empty()) return base::Error("imap: an empty message set", base::ErrorKind::kInvalid);
  std::string list = "(";
  for (const std::string& item : items) {
    if (list.size() > 1) list += ' ';
    // Items are sent verbatim, so callers must pass valid FETCH item names.
    list += item;
  }
  list += ")";
  auto onUntagged = [&](Response& r) -> base::Expected<void> {
    if (!r.hasNumber || r.name != "FETCH") return {};
    TRY_ASSIGN(Message m, ParseFetch(r));
    // onMessage runs in the middle of run(), so it must not start another command on this client:
    // that would consume the responses this one still waits for. Messages may already have been
    // delivered when UidFetch returns an error.
    if (m.Uid != 0) onMessage(std::move(m));
    return {};
  };
  TRY(impl_->run(ctx, "UID FETCH", {raw(set.String()), raw(list)}, onUntagged));
  return {};
}

base::Expected<void> Client::Logout(const base::Context& ctx) {
  base::Expected<void> result;
  if (impl_->broken) {
    result = *impl_->broken;
  } else if (auto r = impl_->run(ctx, "LOGOUT", {}, nullptr); !r) {
    // The server closes the connection after its BYE; some do so before the tagged OK.
    if (!r.error().Is(net::ErrStreamClosed) || impl_->bye.empty()) result = r.error();
  }
  // Done on every path, so the client cannot be used after Logout, even when it fails.
  Close();
  return result;
}

void Client::Close() {
  if (!impl_) return;
  // Makes later commands fail in run() without touching the stream. An earlier error is kept,
  // which matters because Close also runs after breakWith and again from the destructor.
  if (!impl_->broken) impl_->broken = base::Error("imap: the connection is closed");
  if (impl_->stream) impl_->stream->Close();
}

base::Expected<Message> ParseFetch(const Response& r) {
  Message m;
  if (r.number > UINT32_MAX) return malformed("a message number out of range");
  m.SeqNum = static_cast<uint32_t>(r.number);
  if (r.values.size() != 1 || r.values[0].kind != Value::Kind::kList) {
    return malformed("the items are not one list");
  }
  const std::vector<Value>& items = r.values[0].list;
  // Items alternate name and value. "* 3 FETCH (UID 17 FLAGS (\Seen))" has four entries and yields
  // SeqNum 3, Uid 17 and one flag. Names not handled below are passed over.
  if (items.size() % 2 != 0) return malformed("an item without its value");
  for (size_t i = 0; i < items.size(); i += 2) {
    const Value& key = items[i];
    const Value& v = items[i + 1];
    if (key.kind != Value::Kind::kAtom) return malformed("an item name that is no atom");
    std::string name = base::ToUpper(key.text);
    if (name == "UID") {
      TRY_ASSIGN(m.Uid, toU32(v, "UID"));
      // Uid 0 has to mean "no UID sent", as UidFetch skips such messages.
      if (m.Uid == 0) return malformed("UID 0");
    } else if (name == "RFC822.SIZE") {
      if (v.kind != Value::Kind::kNumber) return malformed("RFC822.SIZE is not a number");
      m.Size = v.number;
    } else if (name == "FLAGS") {
      if (v.kind != Value::Kind::kList) return malformed("FLAGS is not a list");
      for (const Value& f : v.list) m.Flags.push_back(f.text);
    } else if (name == "INTERNALDATE") {
      if (v.kind != Value::Kind::kString) return malformed("INTERNALDATE is not a string");
      m.InternalDate = v.text;
    } else if (name == "ENVELOPE") {
      m.Envelope = v;
    } else if (name == "BODYSTRUCTURE" || name == "BODY") {
      m.BodyStructure = v;
    } else if (name.rfind("BODY[", 0) == 0 || name == "RFC822" || name == "RFC822.TEXT" ||
               name == "RFC822.HEADER") {
      // NIL is accepted and stored as an empty section.
      if (v.kind != Value::Kind::kString && v.kind != Value::Kind::kNil) {
        return malformed(name + " is not a string");
      }
      std::string section;
      if (name == "RFC822.TEXT") {
        section = "TEXT";
      } else if (name == "RFC822.HEADER") {
        section = "HEADER";
      } else if (name != "RFC822") {
        size_t end = name.rfind(']');
        if (end == std::string::npos) return malformed("a section without its ']'");
        // Takes what lies between the brackets: in "BODY[HEADER]" the last ']' is at 11, so six
        // characters from 5 give "HEADER". A suffix such as "<0>" is dropped. Keys are upper case
        // because the whole name was.
        section = name.substr(5, end - 5);
      }
      m.Sections[section] = v.text;
    }
  }
  return m;
}

std::string EncodeMailboxName(const std::string& name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  // An "&" in an ASCII name is therefore not escaped. The result is ASCII in either case, so
  // send() needs a literal only for a name holding CR or LF.
  if (ascii) return name;
  // Modified UTF-7: printable ASCII stands for itself ("&" as "&-"); runs of other characters
  // are UTF-16BE in base64 with "," for "/" and without padding, between "&" and "-".
  std::string out;
  std::u16string run;
  // Writes the pending run as one encoded block. "Entwürfe" becomes "Entw&APw-rfe": U+00FC is the
  // bytes 00 FC, in base64 "APw=", and the padding goes.
  auto flush = [&] {
    if (run.empty()) return;
    std::string bytes;
    for (char16_t u : run) {
      bytes += static_cast<char>(u >> 8);
      bytes += static_cast<char>(u & 0xff);
    }
    std::string b64 = base::Base64Encode(bytes);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& c : b64) {
      if (c == '/') c = ',';
    }
    out += "&" + b64 + "-";
    run.clear();
  };
  std::u16string units = base::UTF8ToUTF16(name);
  for (char16_t u : units) {
    if (u >= 0x20 && u <= 0x7e) {
      flush();
      out += u == '&' ? std::string("&-") : std::string(1, static_cast<char>(u));
    } else {
      // Control characters land here too, as do both halves of a surrogate pair, which must stay
      // in one run.
      run += u;
    }
  }
  // A name may end inside a run, which nothing in the loop would write.
  flush();
  return out;
}

}  // namespace imap
