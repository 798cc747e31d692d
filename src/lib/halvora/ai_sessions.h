// The platform's AI session service: sessions of an AI agent, started from the agent's
// definition in the organization's "ai_agent" hive with per-call overrides, then listed, read,
// terminated and accounted for; and the current user's own sessions. Values in a definition
// may name a record of the "secret" hive ("hive://secret/<name>"), which is read and sent in
// its place. Replies are the service's, passed through as they come.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/halvora/dict.h"
#include "lib/halvora/rest_request.h"

namespace halvora {

class Organization;

// Every field is optional; what is given replaces the agent definition's value. For the three
// lists an empty one given counts; for Data and Environment only entries count.
struct StartSessionOptions {
  std::optional<std::string> Prompt;
  std::optional<std::string> Name;
  std::optional<std::string> IdempotentKey;
  Dict Data;  // event data, appended to the prompt as a YAML block
  std::optional<std::string> Model;
  std::optional<int64_t> MaxTurns;
  std::optional<double> MaxBudgetUSD;
  std::optional<int64_t> TaskBudgetTokens;
  std::optional<int64_t> TTLSeconds;
  std::optional<bool> OneShot;
  std::optional<std::string> PermissionMode;
  std::optional<std::vector<std::string>> AllowedTools;
  std::optional<std::vector<std::string>> DeniedTools;
  std::optional<std::vector<std::string>> Plugins;
  std::map<std::string, std::string> Environment;
  // Each a value or a secret reference.
  std::optional<std::string> AnthropicKey;  // the AI vendor's key
  std::optional<std::string> HVAPIKey;      // the platform key the session runs with
  std::optional<std::string> HVUID;         // the platform user it runs as
};

struct ListSessionsOptions {
  std::string Status;  // sent when not empty
  int64_t Limit = 0;   // sent when not 0
  std::string Cursor;  // sent when not empty
};

// A handle on the organization's sessions; it holds only the organization, which must outlive
// it. Calls on the organization's behalf send its id and API key; the user's own calls send
// the client's token.
class AISessions {
 public:
  explicit AISessions(Organization& org) : org_(org) {}

  base::Expected<Dict> StartSession(const base::Context& ctx, const std::string& agentName,
                                    const std::optional<StartSessionOptions>& options);
  base::Expected<Dict> ListSessions(const base::Context& ctx,
                                    const std::optional<ListSessionsOptions>& options);
  base::Expected<Dict> GetSession(const base::Context& ctx, const std::string& sessionID);
  base::Expected<Dict> GetSessionHistory(const base::Context& ctx, const std::string& sessionID);
  base::Expected<Dict> TerminateSession(const base::Context& ctx, const std::string& sessionID);
  base::Expected<Dict> ListUsageIdentities(const base::Context& ctx);
  base::Expected<Dict> GetUsage(const base::Context& ctx, const std::string& identity);
  base::Expected<Dict> ListUserSessions(const base::Context& ctx,
                                        const std::optional<ListSessionsOptions>& options);
  base::Expected<Dict> GetUserSession(const base::Context& ctx, const std::string& sessionID);
  base::Expected<Dict> GetUserSessionHistory(const base::Context& ctx,
                                             const std::string& sessionID);

 private:
  base::Expected<Dict> orgRequest(const base::Context& ctx, const std::string& method,
                                  std::vector<std::string> segments, URLValues query = {});
  base::Expected<Dict> userRequest(const base::Context& ctx, std::vector<std::string> segments,
                                   URLValues query = {});
  std::map<std::string, std::string> orgAuthHeaders() const;
  // A value, or the secret record a "hive://secret/" reference names.
  base::Expected<std::string> resolveSecret(const std::string& value);
  base::Expected<base::Object> resolveMapSecrets(const base::Object& values);

  Organization& org_;
};

}  // namespace halvora
