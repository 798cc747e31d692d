// Admission and encoding of the ingestion client's hot path, side by side: records taken for
// delivery one per lock against a batch per lock, plain against gzip-compressed frames, with
// a producer thread admitting 200-byte lines while this thread delivers and acknowledges.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/compress.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/wire.h"

namespace {

using namespace std::chrono_literals;
using vrxclient::AckBuffer;
using vrxclient::Delivery;

constexpr int kRecords = 100000;
constexpr uint64_t kWindow = 10000;

void pipeline(benchmark::State& state, bool compress) {
  const size_t perTake = static_cast<size_t>(state.range(0));
  const std::string text(200, 'x');
  base::GzipCompressor gzip;
  std::string frame, plain;
  for (auto _ : state) {
    auto ab = std::move(*AckBuffer::New({}));
    ab->UpdateCapacity(kWindow);
    std::thread producer([&] {
      for (int i = 0; i < kRecords; ++i) {
        auto m = std::make_shared<vrxclient::protocol::DataMessage>();
        m->TextPayload = text;
        (void)ab->Add(std::move(m), 0ns);
      }
    });
    std::vector<Delivery> batch;
    uint64_t done = 0;
    while (done < static_cast<uint64_t>(kRecords)) {
      batch.clear();
      if (ab->TakeForDelivery(batch, perTake) == 0) {
        std::this_thread::yield();
        continue;
      }
      frame.clear();
      for (const Delivery& d : batch) {
        if (compress) {
          plain.clear();
          vrxclient::protocol::AppendMessagePack(*d.Message, plain, d.ForceAck);
          gzip.Compress(plain, frame);
        } else {
          vrxclient::protocol::AppendMessagePack(*d.Message, frame, d.ForceAck);
        }
      }
      done = batch.back().Message->SeqNum;
      benchmark::DoNotOptimize(frame.data());
      // The platform acknowledges the flagged records; acknowledging each batch's end is the
      // same work for the buffer.
      (void)ab->Ack(done);
    }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_AdmitAndEncode(benchmark::State& state) { pipeline(state, false); }
void BM_AdmitAndEncodeGzip(benchmark::State& state) { pipeline(state, true); }

BENCHMARK(BM_AdmitAndEncode)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdmitAndEncodeGzip)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
