#include "lib/eventhubs/hub.h"

#include "lib/eventhubs/connection.h"

namespace eventhubs {

Hub::Hub(ConnectionString cs, std::vector<std::string> secrets, HubOptions opts)
    : cs_(std::move(cs)), secrets_(std::move(secrets)), opts_(opts) {}

Hub::~Hub() { (void)Close(base::Context()); }

base::Expected<std::unique_ptr<Hub>> Hub::New(const std::string& connectionString,
                                              HubOptions opts) {
  TRY_ASSIGN(ConnectionString cs, ParseConnectionString(connectionString));
  if (cs.EntityPath.empty()) return base::Error("key \"EntityPath\" must not be empty");
  return std::unique_ptr<Hub>(new Hub(std::move(cs), ConnectionSecrets(connectionString), opts));
}

// A connection that failed is replaced at the next request; its receivers have ended with it.
base::Expected<std::shared_ptr<Connection>> Hub::connection(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Error("event hub client closed");
  if (conn_ && !conn_->Dead()) return conn_;
  if (conn_) conn_->Shutdown();
  conn_.reset();
  TRY_ASSIGN(conn_, Connection::Open(ctx, cs_, opts_));
  return conn_;
}

base::Expected<HubInfo> Hub::GetRuntimeInformation(const base::Context& ctx) {
  TRY_ASSIGN(std::shared_ptr<Connection> c, connection(ctx));
  TRY_ASSIGN(auto answer, c->Management(ctx, ""));
  return std::move(answer.first);
}

base::Expected<PartitionInfo> Hub::GetPartitionInformation(const base::Context& ctx,
                                                           const std::string& partition) {
  TRY_ASSIGN(std::shared_ptr<Connection> c, connection(ctx));
  TRY_ASSIGN(auto answer, c->Management(ctx, partition));
  return std::move(answer.second);
}

base::Expected<std::shared_ptr<Listener>> Hub::Receive(const base::Context& ctx,
                                                       const std::string& partition,
                                                       Handler handler,
                                                       const std::string& startOffset) {
  TRY_ASSIGN(std::shared_ptr<Connection> c, connection(ctx));
  return c->Receive(ctx, partition, std::move(handler), startOffset);
}

base::Expected<void> Hub::Close(const base::Context& ctx) {
  (void)ctx;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) c->Shutdown();
  return {};
}

}  // namespace eventhubs
