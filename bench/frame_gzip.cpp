// The compressor alone, for the compressed rows of the throughput comparison: every line of a
// file becomes the data frame the client would send for it (its MessagePack map) and is
// compressed as one frame, on one thread, as the client's loop does. Prints the rate.
//
//   frame_gzip FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/compress.h"
#include "lib/vrxclient/wire.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: frame_gzip FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return 2;

  vrxclient::protocol::DataMessage msg;
  msg.TimestampMs = 1735689600000;
  base::GzipCompressor gzip;
  std::string plain, zipped;
  uint64_t records = 0, bytesIn = 0, bytesOut = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    // The payload is copied into the message as Ship's caller would do.
    msg.TextPayload.assign(text, at, eol - at);
    msg.SeqNum = ++records;
    plain.clear();
    vrxclient::protocol::AppendMessagePack(msg, plain);
    gzip.Compress(plain, zipped);
    bytesIn += plain.size();
    bytesOut += zipped.size();
    at = eol + 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"records\":%llu,\"seconds\":%.6f,\"plain_bytes\":%llu,\"gzip_bytes\":%llu}\n",
              static_cast<unsigned long long>(records), seconds,
              static_cast<unsigned long long>(bytesIn), static_cast<unsigned long long>(bytesOut));
  return 0;
}
