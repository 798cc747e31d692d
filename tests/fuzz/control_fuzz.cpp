// What the platform sends the ingestion client: control frames read as records, and the
// acknowledgements and window changes among them applied to the buffer of unacknowledged
// messages while messages are admitted, delivered and made deliverable again after a cut.
// No frame may crash the client or make it lose a message it was not told it may drop: held
// messages stay in order, and an acknowledgement that is accepted releases exactly the
// messages up to its number, which were delivered.
//
// Each line is one step: a frame ("{...}"), "+N" admitting N+1 messages, ">N" taking up to N+1
// for delivery, or "!" for a reconnection.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/wire.h"

namespace {

void check(const vrxclient::AckBuffer& ab, uint64_t acked, uint64_t admitted) {
  const std::vector<vrxclient::SharedMessage> held = ab.GetUnAcked();
  if (held.size() != ab.Held() || held.size() != admitted - acked) std::abort();
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i]->SeqNum != acked + 1 + i) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  base::FakeClock clock;
  auto made = vrxclient::AckBuffer::New({}, clock);
  if (!made) std::abort();
  vrxclient::AckBuffer& ab = **made;
  ab.UpdateCapacity(8);
  uint64_t acked = 0;      // every message up to this number is released
  uint64_t admitted = 0;   // the last number given out
  uint64_t delivered = 0;  // the highest number handed to a connection
  std::vector<vrxclient::Delivery> out;
  for (size_t p = 0; p < in.size();) {
    size_t eol = in.find('\n', p);
    if (eol == std::string_view::npos) eol = in.size();
    const std::string_view line = in.substr(p, eol - p);
    p = eol + 1;
    if (line.empty()) continue;
    const unsigned n = line.size() > 1 ? 1 + static_cast<unsigned char>(line[1]) % 16 : 1;
    switch (line[0]) {
      case '+':
        for (unsigned i = 0; i < n; ++i) {
          auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
          msg->TextPayload = "m";
          if (!ab.Add(std::move(msg), base::Duration(-1))) break;
          ++admitted;
        }
        break;
      case '>':
        out.clear();
        ab.TakeForDelivery(out, n);
        for (const vrxclient::Delivery& d : out) {
          if (d.Message->SeqNum <= acked || d.Message->SeqNum > admitted) std::abort();
          delivered = std::max(delivered, d.Message->SeqNum);
        }
        break;
      case '!':
        ab.ResetDelivery();
        break;
      default: {
        auto m = vrxclient::protocol::DecodeControl(line);
        if (!m) break;
        if (m->Verb == "fl") ab.UpdateCapacity(m->WindowSize);
        if (m->Verb != "ack") break;
        const bool ok = ab.Ack(m->SeqNum).has_value();
        if (ok && m->SeqNum > acked && m->SeqNum <= admitted) {
          // Only the oldest held message may be acknowledged before it is delivered again: the
          // platform may acknowledge on a new connection what reached it before the cut.
          if (m->SeqNum > delivered && m->SeqNum != acked + 1) std::abort();
          acked = m->SeqNum;
        }
        break;
      }
    }
    check(ab, acked, admitted);
  }
  ab.Close();
  return 0;
}
