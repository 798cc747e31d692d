// A loopback sink for the throughput comparison: a TLS server that counts what arrives, fast
// enough that the sender is what is measured. In "ws" mode it speaks the ingestion protocol as
// the platform does (the header, the "fl" that opens the window, real acknowledgements of the
// numbers it read, pongs); in "lines" mode it counts the line feeds of a plain TLS stream, for
// the collectors that forward syslog lines. One blocking thread per connection: a benchmark
// has a handful of connections, and a thread that owns its socket needs no locks.
//
//   sink --cert FILE --key FILE [--mode ws|lines] [--port N] [--window N] [--expect N]
//
// It prints {"port":N} once listening, and one JSON line of counts when the expected number
// of records has arrived (then it exits) or at SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Settings {
  std::string Cert, Key, Mode = "ws";
  uint16_t Port = 0;
  uint64_t Window = 10000;
  uint64_t Expect = 0;
};

std::atomic<uint64_t> gRecords{0}, gBytes{0}, gConnections{0};
std::atomic<int64_t> gFirstNs{0}, gDoneNs{0}, gLastNs{0};

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sink: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

// Counts n records; the thread that reaches the expected number stamps the time.
void count(uint64_t records, uint64_t bytes, uint64_t expect) {
  if (records == 0 && bytes == 0) return;
  const int64_t now = wallNs();
  int64_t zero = 0;
  gFirstNs.compare_exchange_strong(zero, now);
  gLastNs.store(now);
  gBytes += bytes;
  const uint64_t before = gRecords.fetch_add(records);
  if (expect != 0 && before < expect && before + records >= expect) gDoneNs.store(now);
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A server frame: never masked.
void appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  out.append(payload);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads the HTTP upgrade request and answers it; false when it is no websocket request.
bool acceptWebsocket(SSL* ssl, std::string& rest) {
  std::string req;
  char buf[4096];
  size_t end;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || req.size() > 65536) return false;
    req.append(buf, static_cast<size_t>(n));
  }
  rest = req.substr(end + 4);
  req.resize(end + 2);
  std::string key;
  for (size_t at = 0; at < req.size();) {
    const size_t eol = req.find("\r\n", at);
    std::string line = req.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "sec-websocket-key") continue;
    key = line.substr(colon + 1);
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
  }
  if (key.empty()) return false;
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char accept[64];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return writeAll(ssl, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                           reinterpret_cast<const char*>(accept) + "\r\n\r\n");
}

uint64_t readBigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void unmask(unsigned char* p, size_t n, const unsigned char key[4], size_t from = 0) {
  for (size_t i = from; i < n; ++i) p[i] ^= key[i & 3];
}

// One ingestion connection: frames are parsed in place from the read buffer. A record's
// number is the 9-byte unsigned integer right after the key "x" that opens every data map.
class WsConnection {
 public:
  WsConnection(SSL* ssl, int fd, const Settings& s) : ssl_(ssl), fd_(fd), s_(s) {}
  ~WsConnection() {
    if (gzip_) libdeflate_free_decompressor(gzip_);
  }

  void Serve() {
    std::string rest;
    if (!acceptWebsocket(ssl_, rest)) return;
    buf_.assign(rest.begin(), rest.end());
    buf_.reserve(1 << 20);
    std::vector<unsigned char> chunk(256 << 10);
    for (;;) {
      if (!parse()) return;
      if (lastSeq_ != ackedSeq_ && (SSL_pending(ssl_) == 0 && !readable(fd_))) {
        if (!ack()) return;
      }
      const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) return;
      buf_.insert(buf_.end(), chunk.data(), chunk.data() + n);
    }
  }

 private:
  bool ack() {
    std::string out;
    appendFrame(out, 1, "{\"v\":\"ack\",\"x\":" + std::to_string(lastSeq_) + "}");
    ackedSeq_ = lastSeq_;
    sinceAck_ = 0;
    return writeAll(ssl_, out);
  }

  // Handles every complete frame in buf_ and keeps the partial one; false ends the connection.
  bool parse() {
    size_t at = 0;
    uint64_t records = 0, bytes = 0;
    bool ok = true;
    while (ok) {
      const size_t avail = buf_.size() - at;
      if (avail < 2) break;
      unsigned char* p = buf_.data() + at;
      const uint8_t opcode = p[0] & 0x0F;
      if ((p[0] & 0x80) == 0 || (p[1] & 0x80) == 0) {
        std::fprintf(stderr, "sink: fragmented or unmasked client frame\n");
        return false;
      }
      uint64_t len = p[1] & 0x7F;
      size_t h = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = readBigEndian(p + 2, 2), h = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = readBigEndian(p + 2, 8), h = 10;
      }
      if (avail < h + 4 + len) break;
      const unsigned char* key = p + h;
      unsigned char* payload = p + h + 4;
      at += h + 4 + len;
      switch (opcode) {
        case 1:  // the connection header
          unmask(payload, len, key);
          compressed_ = std::string_view(reinterpret_cast<char*>(payload), len)
                            .find("\"is_compressed\":true") != std::string_view::npos;
          {
            std::string out;
            appendFrame(out, 1, "{\"v\":\"fl\",\"win\":" + std::to_string(s_.Window) + "}");
            ok = writeAll(ssl_, out);
          }
          break;
        case 2: {
          uint64_t seq;
          if (!record(payload, len, key, seq)) {
            std::fprintf(stderr, "sink: a data frame without its number\n");
            return false;
          }
          lastSeq_ = seq;
          ++records, bytes += len;
          if (++sinceAck_ >= s_.Window / 2) ok = ack();
          break;
        }
        case 8: {
          std::string out;
          appendFrame(out, 8, "");
          (void)writeAll(ssl_, out);
          ok = false;
          break;
        }
        case 9: {
          unmask(payload, len, key);
          std::string out;
          appendFrame(out, 10, std::string_view(reinterpret_cast<char*>(payload), len));
          ok = writeAll(ssl_, out);
          break;
        }
        default:
          break;
      }
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(at));
    count(records, bytes, s_.Expect);
    return ok;
  }

  bool record(unsigned char* payload, size_t len, const unsigned char* key, uint64_t& seq) {
    unsigned char head[12];
    if (!compressed_) {
      if (len < 12) return false;
      std::memcpy(head, payload, 12);
      unmask(head, 12, key);
    } else {
      unmask(payload, len, key);
      if (len < 18) return false;
      // The gzip trailer's last four bytes hold the plain size.
      const size_t plain = readLittle32(payload + len - 4);
      if (plainBuf_.size() < plain) plainBuf_.resize(plain);
      if (!gzip_) gzip_ = libdeflate_alloc_decompressor();
      size_t got = 0;
      if (libdeflate_gzip_decompress(gzip_, payload, len, plainBuf_.data(), plain, &got) !=
              LIBDEFLATE_SUCCESS ||
          got < 12) {
        return false;
      }
      std::memcpy(head, plainBuf_.data(), 12);
    }
    if (head[1] != 0xA1 || head[2] != 'x' || head[3] != 0xCF) return false;
    seq = readBigEndian(head + 4, 8);
    return true;
  }

  static size_t readLittle32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<size_t>(p[3]) << 24);
  }

  SSL* ssl_;
  int fd_;
  const Settings& s_;
  std::vector<unsigned char> buf_, plainBuf_;
  bool compressed_ = false;
  uint64_t lastSeq_ = 0, ackedSeq_ = 0, sinceAck_ = 0;
  libdeflate_decompressor* gzip_ = nullptr;
};

void serveLines(SSL* ssl, const Settings& s) {
  std::vector<char> chunk(256 << 10);
  for (;;) {
    const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) return;
    uint64_t lines = 0;
    for (const char* p = chunk.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', chunk.data() + n - p))) != nullptr;
         ++p) {
      ++lines;
    }
    count(lines, static_cast<uint64_t>(n), s.Expect);
  }
}

void serve(SSL_CTX* ctx, int fd, const Settings& s) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++gConnections;
    if (s.Mode == "lines") {
      serveLines(ssl, s);
    } else {
      WsConnection(ssl, fd, s).Serve();
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

void printCounts() {
  const int64_t first = gFirstNs.load();
  const int64_t end = gDoneNs.load() != 0 ? gDoneNs.load() : gLastNs.load();
  std::printf(
      "{\"records\":%llu,\"bytes\":%llu,\"connections\":%llu,\"seconds\":%.6f,"
      "\"first_ns\":%lld,\"done_ns\":%lld}\n",
      static_cast<unsigned long long>(gRecords.load()),
      static_cast<unsigned long long>(gBytes.load()),
      static_cast<unsigned long long>(gConnections.load()),
      first == 0 ? 0.0 : static_cast<double>(end - first) / 1e9, static_cast<long long>(first),
      static_cast<long long>(end));
  std::fflush(stdout);
}

Settings parseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--cert") {
      s.Cert = v;
    } else if (a == "--key") {
      s.Key = v;
    } else if (a == "--mode") {
      s.Mode = v;
    } else if (a == "--port") {
      s.Port = static_cast<uint16_t>(std::stoul(v));
    } else if (a == "--window") {
      s.Window = std::stoull(v);
    } else if (a == "--expect") {
      s.Expect = std::stoull(v);
    } else {
      die("unknown option " + a);
    }
  }
  if (s.Cert.empty() || s.Key.empty()) die("--cert and --key are required");
  if (s.Mode != "ws" && s.Mode != "lines") die("--mode is ws or lines");
  if (s.Window < 2) die("--window must be at least 2");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseArgs(argc, argv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, s.Cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, s.Key.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("cannot load the certificate or key");
  }
  // No session tickets: a sender that closes without reading them would reset the connection
  // and take the bytes still unread here with it.
  SSL_CTX_set_num_tickets(ctx, 0);

  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(s.Port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 1024) != 0) {
    die(std::string("cannot listen: ") + std::strerror(errno));
  }
  socklen_t alen = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);

  // Every thread inherits the blocked stop signals, so only the waiting loop below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("{\"port\":%u}\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::thread([&] {
    for (;;) {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      std::thread(serve, ctx, fd, std::cref(s)).detach();
    }
  }).detach();

  const timespec tick{0, 20'000'000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    if (s.Expect != 0 && gRecords.load() >= s.Expect) break;
  }
  printCounts();
  std::_Exit(0);
}
