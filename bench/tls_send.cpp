// The limit of the throughput comparison: a file's bytes written through one TLS connection
// in large writes, with nothing else done to them.
//
//   tls_send --ca FILE --port N FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tls_send: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca, file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      file = a;
    }
  }
  if (ca.empty() || port == 0 || file.empty()) die("usage: tls_send --ca FILE --port N FILE");

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) die("cannot load CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) die("handshake failed");

  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) die("cannot open " + file);
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    size_t off = 0;
    while (off < n) {
      const int w = SSL_write(ssl, buf.data() + off, static_cast<int>(n - off));
      if (w <= 0) die("write failed");
      off += static_cast<size_t>(w);
    }
  }
  // Closing with the server's session tickets unread would reset the connection, and a reset
  // throws away whatever the server has not read yet: wait for its close instead.
  SSL_shutdown(ssl);
  while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
  }
  return 0;
}
