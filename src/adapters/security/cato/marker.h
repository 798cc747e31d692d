// The events feed's marker, per account, shared by every Cato adapter of the process and kept
// in a file: the first account of a folder in "config.txt", every other one in
// "config.<accountid>.txt", so that two accounts never send each other's position.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/expected.h"

namespace vrx_cato {

class Marker {
 public:
  // The account's marker of this process; its file is read the first time an adapter of the
  // account asks while the marker is still empty. `readFailed` gets the read error, if any.
  static std::shared_ptr<Marker> For(const std::string& folder, int64_t account,
                                     std::string* readFailed);

  std::string Get() const;
  // Moves the marker on in memory and in its file, written beside it and renamed over it so
  // that a crash leaves the old marker or the new. The error is the file's; memory moves anyway.
  base::Expected<void> Advance(const std::string& marker);

  const std::string& Path() const { return path_; }

 private:
  explicit Marker(std::string path) : path_(std::move(path)) {}
  const std::string path_;
  mutable std::mutex mu_;  // also orders the file writes
  std::string value_;
};

}  // namespace vrx_cato
