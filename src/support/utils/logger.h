// Logger: an adapter's three log callbacks of its ClientOptions (DebugLog, OnWarning, OnError)
// as one object. A callback that is not set drops its line, so no caller tests for it. The
// options must outlive the logger; it is a pointer, cheap to copy and to make at a call.
#pragma once

#include <string>

#include "base/error.h"
#include "lib/vrxclient/options.h"

namespace utils {

class Logger {
 public:
  explicit Logger(const vrxclient::ClientOptions& opts) : opts_(&opts) {}

  void Debug(const std::string& text) const {
    if (opts_->DebugLog) opts_->DebugLog(text);
  }
  void Warn(const std::string& text) const {
    if (opts_->OnWarning) opts_->OnWarning(text);
  }
  void Error(const base::Error& err) const {
    if (opts_->OnError) opts_->OnError(err);
  }

 private:
  const vrxclient::ClientOptions* opts_;
};

}  // namespace utils
