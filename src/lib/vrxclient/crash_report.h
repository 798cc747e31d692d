// CrashReport: the one pending crash text of a process, shared by every client. The first
// connection that claims it carries it in its header; a connection that fails before its first
// control frame gives it back for the next, and delivery runs the callback once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vrxclient {

inline constexpr size_t kMaxCrashReportBytes = 65536;

class CrashReport {
 public:
  // None for an empty text. Longer texts are cut to 65,536 bytes, never inside a character.
  static std::shared_ptr<CrashReport> New(std::string text, std::function<void()> onDelivered);

  // The text, when it is pending and this caller is the one that got it.
  std::optional<std::string> Claim();
  // Ends a claim: delivered empties the report and hands back the callback, which thereby
  // runs at most once; otherwise the report is pending again.
  std::function<void()> Release(bool delivered);

  CrashReport(std::string text, std::function<void()> onDelivered)
      : text_(std::move(text)), onDelivered_(std::move(onDelivered)) {}

 private:
  std::mutex mu_;
  std::string text_;
  bool claimed_ = false;
  std::function<void()> onDelivered_;
};

}  // namespace vrxclient
