#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/aws/s3.h"

namespace aws {
namespace {

std::string rangeOf(int64_t start, int64_t end) { return fmt::format("bytes={}-{}", start, end); }

// Writes one part's bytes into its place in the buffer; an attempt that starts again (a retry)
// starts again at the part's offset.
struct PartWriter {
  std::string* data = nullptr;
  int64_t offset = 0;
  int64_t want = 0;  // -1 until the first part has told the size
  int64_t got = 0;
};

// A part as its hook and the caller see it: the answer, unless it came short, or from another
// version than the first part (a 412 to the pinned condition says the same).
base::Expected<GetObjectOutput> judgePart(base::Expected<GetObjectOutput> got, const PartWriter& w,
                                          const GetObjectOutput* first, bool pinned) {
  if (!got) {
    if (pinned && got.error().Status() == 412) {
      return base::Wrap(base::Error(ErrObjectChanged),
                        fmt::format("{}: {}", ErrObjectChanged.text, got.error()));
    }
    return got;
  }
  if (w.got != w.want) {
    return base::Error(fmt::format("GetObject: unexpected EOF: {} of {} bytes", w.got, w.want),
                       base::ErrorKind::kIO);
  }
  if (first && (got->ETag != first->ETag || got->VersionID != first->VersionID)) {
    return base::Error(ErrObjectChanged);
  }
  return got;
}

// The caller's hook sees every part; its error fails a part that was good.
base::Expected<GetObjectOutput> withHook(const PartHooks& hooks,
                                         base::Expected<GetObjectOutput> part) {
  if (!hooks.OnPartDecoded) return part;
  base::Expected<void> hooked = hooks.OnPartDecoded(part);
  if (part && !hooked) return std::move(hooked).error();
  return part;
}

}  // namespace

base::Expected<DownloadResult> Downloader::Download(const base::Context& ctx,
                                                    const GetObjectInput& in,
                                                    const PartHooks& hooks) const {
  DownloadResult result;
  const int64_t partSize = std::max<int64_t>(partSize_, 1);

  // The first part tells the object's size and identity.
  PartWriter first{&result.Data, 0, -1, 0};
  GetObjectInput firstIn = in;
  firstIn.Range = rangeOf(0, partSize - 1);
  net::BodyOptions body;
  body.OnResponse = [&](const net::HTTPResponse& head) -> base::Expected<void> {
    if (hooks.OnPartResponse) hooks.OnPartResponse(head);
    first.got = 0;
    if (head.Status >= 300) return {};
    const GetObjectOutput out = S3Client::ParseGetOutput(head);
    const int64_t total = out.TotalSize >= 0 ? out.TotalSize : out.ContentLength;
    if (total < 0) {
      return base::Error("GetObject: answer without the object's size", base::ErrorKind::kIO);
    }
    if (maxSize_ >= 0 && total > maxSize_) {
      return base::Error(
          fmt::format("GetObject: object of {} bytes exceeds the limit of {}", total, maxSize_),
          base::ErrorKind::kInvalid);
    }
    // The size comes from the store: one that cannot be held is an error, not the end.
    try {
      result.Data.assign(static_cast<size_t>(total), '\0');
    } catch (const std::exception&) {
      return base::Error(fmt::format("GetObject: no memory for an object of {} bytes", total),
                         base::ErrorKind::kIO);
    }
    first.want = std::min(total, partSize);
    if (out.TotalSize < 0) first.want = total;  // the range was ignored: the whole object came
    return {};
  };
  body.OnData = [&](std::string_view piece) -> base::Expected<void> {
    if (first.got + static_cast<int64_t>(piece.size()) > first.want) {
      return base::Error("GetObject: body longer than announced", base::ErrorKind::kIO);
    }
    std::copy(piece.begin(), piece.end(), result.Data.begin() + first.got);
    first.got += static_cast<int64_t>(piece.size());
    return {};
  };
  base::Expected<GetObjectOutput> got = client_.GetObjectStreamed(ctx, firstIn, body);
  const base::Expected<GetObjectOutput> head =
      withHook(hooks, judgePart(std::move(got), first, nullptr, false));
  if (!head) {
    // An empty object has no byte 0: the range is refused, and that is the whole object.
    if (head.error().Status() == 416) {
      result.Data.clear();
      return result;
    }
    return head.error();
  }
  result.First = *head;
  const int64_t total = static_cast<int64_t>(result.Data.size());
  result.BytesWritten = first.got;
  if (first.got >= total) return result;

  // The rest in parallel, each part pinned to the identity the first one saw.
  GetObjectInput rest = in;
  if (rest.IfMatch.empty()) rest.IfMatch = head->ETag;
  const int64_t parts = (total - first.got + partSize - 1) / partSize;
  base::CancelSource cancel(ctx);
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::optional<base::Error> failure;
  auto work = [&] {
    for (int64_t i = next++; i < parts; i = next++) {
      PartWriter w{&result.Data, first.got + i * partSize, 0, 0};
      w.want = std::min(partSize, total - w.offset);
      GetObjectInput pin = rest;
      pin.Range = rangeOf(w.offset, w.offset + w.want - 1);
      net::BodyOptions pb;
      pb.OnResponse = [&](const net::HTTPResponse& h) -> base::Expected<void> {
        if (hooks.OnPartResponse) hooks.OnPartResponse(h);
        w.got = 0;
        return {};
      };
      pb.OnData = [&](std::string_view piece) -> base::Expected<void> {
        if (w.got + static_cast<int64_t>(piece.size()) > w.want) {
          return base::Error("GetObject: body longer than announced", base::ErrorKind::kIO);
        }
        std::copy(piece.begin(), piece.end(), result.Data.begin() + w.offset + w.got);
        w.got += static_cast<int64_t>(piece.size());
        return {};
      };
      base::Expected<GetObjectOutput> got = client_.GetObjectStreamed(cancel.GetContext(), pin, pb);
      const base::Expected<GetObjectOutput> part =
          withHook(hooks, judgePart(std::move(got), w, &*head, in.IfMatch.empty()));
      if (!part) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failure) failure = part.error();
        cancel.Cancel();
        return;
      }
    }
  };
  const int helpers = static_cast<int>(std::min<int64_t>(std::max(concurrency_, 1), parts)) - 1;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(helpers));
  for (int i = 0; i < helpers; i++) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) return std::move(*failure);
  result.BytesWritten = total;
  return result;
}

}  // namespace aws
