/*
 * Lends one crash text to one connection at a time under a mutex: Claim marks it taken, and
 * Release either makes it claimable again or empties it for good.
 */
#include "lib/vrxclient/crash_report.h"

#include <utility>

namespace vrxclient {

std::shared_ptr<CrashReport> CrashReport::New(std::string text, std::function<void()> onDelivered) {
  if (text.empty()) return nullptr;
  if (text.size() > kMaxCrashReportBytes) {
    // With a three-byte character at offsets 65,535 to 65,537, cut steps back to 65,535 and the
    // character goes whole.
    size_t cut = kMaxCrashReportBytes;
    // A continuation byte after the cut means a character spans it: cut before its lead byte.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    text.resize(cut);
  }
  return std::make_shared<CrashReport>(std::move(text), std::move(onDelivered));
}

std::optional<std::string> CrashReport::Claim() {
  std::lock_guard lk(mu_);
  if (text_.empty() || claimed_) return std::nullopt;
  claimed_ = true;
  return text_;
}

std::function<void()> CrashReport::Release(bool delivered) {
  std::lock_guard lk(mu_);
  claimed_ = false;
  if (!delivered) return nullptr;
  text_.clear();
  // Returned, not called, so the callback never runs under mu_.
  return std::exchange(onDelivered_, nullptr);
}

}  // namespace vrxclient
