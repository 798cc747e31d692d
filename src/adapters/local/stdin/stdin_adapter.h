// The "stdin" adapter: ships every line of standard input as one text record, until the input
// ends; then its stopped signal closes and the host shuts down.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/local/stdin/stdin.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "support/utils/adapter.h"
#include "support/utils/byte_source.h"
#include "support/utils/client_view.h"

namespace vrx_stdin {

// NewStdinAdapter gives it the real client and standard input.
class StdinAdapter final : public utils::VRXClient {
 public:
  StdinAdapter(const base::Context& ctx, StdinConfig conf, std::unique_ptr<utils::Sink> client,
               std::unique_ptr<utils::ByteSource> input);
  // Close ends the read but does not wait for the reader; this does.
  ~StdinAdapter() override;

  std::shared_ptr<base::Signal> Start();
  base::Expected<void> Close() override;

 private:
  void handleInput();
  void handleLines(std::vector<std::string>& lines);

  base::Clock& clock_;
  StdinConfig conf_;
  std::unique_ptr<utils::Sink> vrxClient_;
  std::unique_ptr<utils::ByteSource> input_;
  base::Duration writeTimeout_{0};
  std::atomic<bool> isRunning_{true};
  std::vector<vrxclient::MessagePtr> batch_;  // the reader's, kept for its room
  std::thread reader_;
};

}  // namespace vrx_stdin
