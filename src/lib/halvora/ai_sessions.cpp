/*
 * Starts, lists, reads and ends AI sessions through the platform's session service. Starting one
 * does the real work: it reads the agent's record from the organization's hive, replaces secret
 * references with the secrets themselves, lays the caller's options over the definition and sends
 * the result in one POST. The other calls build a path and a query and go through one of two
 * helpers, which differ in whether the organization's headers are added. No result is kept here
 * between calls, so each start reads the agent and its secrets again.
 */
#include "lib/halvora/ai_sessions.h"

#include <fmt/format.h>

#include "base/yaml.h"
#include "lib/halvora/hive.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/service_call.h"

namespace halvora {
namespace {

constexpr ServiceRoute kSessions{"ai", "/", "failed to resolve ai-sessions URL",
                                 "ai-sessions request {method} /{path} failed"};
// Same service and path as kSessions; only the text for a failed request differs, naming the
// operation instead of the method and path.
constexpr ServiceRoute kStart{"ai", "/", "failed to resolve ai-sessions URL",
                              "ai-sessions start_session failed"};

constexpr std::string_view kSecretPrefix = "hive://secret/";
constexpr std::string_view kAgentPrefix = "hive://ai_agent/";

// The profile members an agent definition may carry, sent as they stand.
constexpr const char* kProfileKeys[] = {
    "allowed_tools",  "denied_tools",       "permission_mode", "model",    "max_turns",
    "max_budget_usd", "task_budget_tokens", "ttl_seconds",     "one_shot", "plugins"};

// A record of the hive's partition that belongs to the organization.
base::Expected<HiveData> ownRecord(Organization& org, std::string hive, std::string key) {
  // The partition is fixed to the organization's id, so callers choose only the hive and the key.
  HiveArgs args;
  args.HiveName = std::move(hive);
  args.PartitionKey = org.GetOID();
  args.Key = std::move(key);
  return BorrowedHiveClient(org).Get(args);
}

// A missing member and one that is not a string both give an empty string, so callers treat either
// as not set.
std::string textOf(const Dict& def, std::string_view key) {
  const base::Value* v = def.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Null when the member is missing or not an object. The pointer refers into o, so it is good only
// while o lives and the member is not replaced.
const base::Object* objectOf(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

base::Value texts(const std::vector<std::string>& list) {
  base::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Unset filters are left out of the query: a Limit of 50 with empty Status and Cursor gives just
// limit=50. A negative Limit is not 0 and is sent as it is.
URLValues listQuery(const std::optional<ListSessionsOptions>& options) {
  URLValues q;
  if (!options) return q;
  if (!options->Status.empty()) q["status"] = {options->Status};
  if (options->Limit != 0) q["limit"] = {std::to_string(options->Limit)};
  if (!options->Cursor.empty()) q["cursor"] = {options->Cursor};
  return q;
}

// The event data as one fenced YAML block after the prompt.
std::string withEventData(std::string prompt, const Dict& data) {
  // Sorting the keys makes the prompt text the same for equal data, whatever order the members
  // were added in.
  std::string yaml = base::WriteYAML(base::SortedKeys(data.ToValue()));
  while (!yaml.empty() && (yaml.back() == '\n' || yaml.back() == '\r')) yaml.pop_back();
  // The writer's trailing line ends were removed above, so exactly one newline stands between the
  // YAML and the closing fence.
  return prompt + "\n\nEvent data:\n```yaml\n" + yaml + "\n```";
}

}  // namespace

// The id is sent every time; the user id and the bearer key are left out when empty, so no header
// goes out with a blank value.
std::map<std::string, std::string> AISessions::orgAuthHeaders() const {
  std::map<std::string, std::string> h = {{"X-HV-OID", org_.GetOID()}};
  if (!org_.streamUserID().empty()) h["X-HV-UID"] = org_.streamUserID();
  if (!org_.streamAPIKey().empty()) h["Authorization"] = "Bearer " + org_.streamAPIKey();
  return h;
}

// Adds the organization's headers to the call; a failure is worded by kSessions from the method
// and path.
base::Expected<Dict> AISessions::orgRequest(const base::Context& ctx, const std::string& method,
                                            std::vector<std::string> segments, URLValues query) {
  RestCall call(method, std::move(segments));
  call.Context(ctx).Headers(orgAuthHeaders()).Query(std::move(query));
  return GetFromService<Dict>(org_, kSessions, std::move(call));
}

// Adds no organization headers, which is what sets the user's own calls apart from orgRequest. The
// method is fixed to GET.
base::Expected<Dict> AISessions::userRequest(const base::Context& ctx,
                                             std::vector<std::string> segments, URLValues query) {
  RestCall call("GET", std::move(segments));
  call.Context(ctx).Query(std::move(query));
  return GetFromService<Dict>(org_, kSessions, std::move(call));
}

// Text without the prefix comes back unchanged, the empty string included, so callers can pass
// optional values straight through. A reference is followed once: what the secret holds is
// returned as it is, even if it looks like another reference.
base::Expected<std::string> AISessions::resolveSecret(const std::string& value) {
  if (value.rfind(kSecretPrefix, 0) != 0) return value;
  const std::string name = value.substr(kSecretPrefix.size());
  if (name.empty()) {
    return base::Error("empty secret name in hive://secret/ reference", base::ErrorKind::kInvalid);
  }
  auto record = ownRecord(org_, "secret", name);
  if (!record) {
    return base::Wrapf(std::move(record).error(), "failed to resolve secret {1:?}: {0}", name);
  }
  const base::Value* secret = record->Data.if_contains("secret");
  if (secret == nullptr || !secret->is_string()) {
    return base::Error(fmt::format("secret {:?} has no string 'secret' field", name),
                       base::ErrorKind::kInvalid);
  }
  return std::string(secret->get_string());
}

// Resolves the string members of one level; numbers, lists and nested objects are copied
// untouched. The first secret that fails ends the whole map with its error, so no partly resolved
// map is returned.
base::Expected<base::Object> AISessions::resolveMapSecrets(const base::Object& values) {
  base::Object out;
  for (const auto& m : values) {
    if (m.value().is_string()) {
      TRY_ASSIGN(std::string v, resolveSecret(std::string(m.value().get_string())));
      out[m.key()] = v;
    } else {
      out[m.key()] = m.value();
    }
  }
  return out;
}

// All reads and secret lookups come before the POST, so an unknown agent or an unreadable secret
// returns an error with no session requested.
base::Expected<Dict> AISessions::StartSession(const base::Context& ctx,
                                              const std::string& agentName,
                                              const std::optional<StartSessionOptions>& options) {
  const StartSessionOptions opts = options.value_or(StartSessionOptions{});
  std::string name = agentName;
  if (name.rfind(kAgentPrefix, 0) == 0) name.erase(0, kAgentPrefix.size());

  auto record = ownRecord(org_, "ai_agent", name);
  if (!record) {
    return base::Wrapf(std::move(record).error(), "failed to get ai_agent definition {1:?}: {0}",
                       name);
  }
  // A reference into record, which therefore has to stay in scope and unchanged until the body is
  // built.
  const Dict& def = record->Data;

  // An option that is given wins even when empty, because value_or looks only at presence. The
  // chosen text may be a plain key or a secret reference.
  TRY_ASSIGN(const std::string anthropicKey,
             resolveSecret(opts.AnthropicKey.value_or(textOf(def, "anthropic_secret"))));
  TRY_ASSIGN(std::string hvKey,
             resolveSecret(opts.HVAPIKey.value_or(textOf(def, "hv_api_key_secret"))));
  // Falls back to the organization's own key when neither option nor definition yields one; an
  // option given as an empty string ends up here too.
  if (hvKey.empty()) hvKey = org_.streamAPIKey();
  TRY_ASSIGN(const std::string hvUID,
             resolveSecret(opts.HVUID.value_or(textOf(def, "hv_uid_secret"))));

  base::Object profile;
  // Definition values go in first so that the options below can overwrite them. Only listed keys
  // are copied, so a new profile member has to be added to kProfileKeys to be sent.
  for (const char* key : kProfileKeys) {
    if (const base::Value* v = def.if_contains(key)) profile[key] = *v;
  }
  if (opts.Model) profile["model"] = *opts.Model;
  if (opts.MaxTurns) profile["max_turns"] = *opts.MaxTurns;
  if (opts.MaxBudgetUSD) profile["max_budget_usd"] = *opts.MaxBudgetUSD;
  if (opts.TaskBudgetTokens) profile["task_budget_tokens"] = *opts.TaskBudgetTokens;
  if (opts.TTLSeconds) profile["ttl_seconds"] = *opts.TTLSeconds;
  if (opts.OneShot) profile["one_shot"] = *opts.OneShot;
  if (opts.PermissionMode) profile["permission_mode"] = *opts.PermissionMode;
  // A given but empty list is sent as an empty array and replaces the definition's list.
  if (opts.AllowedTools) profile["allowed_tools"] = texts(*opts.AllowedTools);
  if (opts.DeniedTools) profile["denied_tools"] = texts(*opts.DeniedTools);
  if (opts.Plugins) profile["plugins"] = texts(*opts.Plugins);

  const base::Object* defEnv = objectOf(def, "environment");
  if ((defEnv != nullptr && !defEnv->empty()) || !opts.Environment.empty()) {
    base::Object env = defEnv != nullptr ? *defEnv : base::Object();
    // Overrides are merged before secrets are resolved, so a reference that an override replaces
    // is never looked up. With A=1, B=2 in the definition and B=3 given, the session gets A=1,
    // B=3.
    for (const auto& [k, v] : opts.Environment) env[k] = v;
    TRY_ASSIGN(profile["environment"], resolveMapSecrets(env));
  }

  if (const base::Object* servers = objectOf(def, "mcp_servers"); servers && !servers->empty()) {
    base::Object resolved;
    for (const auto& server : *servers) {
      // Works on a copy, since the definition is const. Only string members of "headers" and "env"
      // are resolved; references elsewhere in a server entry stay as written.
      base::Value copy = server.value();
      if (copy.is_object()) {
        for (const char* part : {"headers", "env"}) {
          const base::Object* inner = objectOf(copy.get_object(), part);
          if (inner == nullptr || inner->empty()) continue;
          // inner points into copy. resolveMapSecrets builds a separate object first, and the
          // assignment then replaces what inner refers to, so inner must not be used after this
          // line.
          TRY_ASSIGN(copy.get_object()[part], resolveMapSecrets(*inner));
        }
      }
      resolved[server.key()] = std::move(copy);
    }
    profile["mcp_servers"] = std::move(resolved);
  }

  std::string prompt = opts.Prompt.value_or(textOf(def, "prompt"));
  if (!opts.Data.empty()) prompt = withEventData(std::move(prompt), opts.Data);
  const std::string sessionName = opts.Name.value_or(textOf(def, "name"));

  // The prompt and the AI key are sent even when empty, unlike the members added below.
  base::Object body = {
      {"prompt", prompt}, {"anthropic_key", anthropicKey}, {"trigger_source", "cli"}};
  if (!hvKey.empty()) body["hv_api_key"] = hvKey;
  if (!hvUID.empty()) body["hv_uid"] = hvUID;
  if (!sessionName.empty()) body["name"] = sessionName;
  if (opts.IdempotentKey && !opts.IdempotentKey->empty())
    body["idempotent_key"] = *opts.IdempotentKey;
  if (!profile.empty()) body["profile"] = std::move(profile);

  RestCall call("POST", {"v1", "api", "sessions"});
  call.Context(ctx).Headers(orgAuthHeaders()).Body(base::WriteJSON(body), "application/json");
  return GetFromService<Dict>(org_, kStart, std::move(call));
}

base::Expected<Dict> AISessions::ListSessions(const base::Context& ctx,
                                              const std::optional<ListSessionsOptions>& options) {
  return orgRequest(ctx, "GET", {"v1", "org", "sessions"}, listQuery(options));
}

base::Expected<Dict> AISessions::GetSession(const base::Context& ctx,
                                            const std::string& sessionID) {
  return orgRequest(ctx, "GET", {"v1", "org", "sessions", sessionID});
}

base::Expected<Dict> AISessions::GetSessionHistory(const base::Context& ctx,
                                                   const std::string& sessionID) {
  return orgRequest(ctx, "GET", {"v1", "org", "sessions", sessionID, "history"});
}

base::Expected<Dict> AISessions::TerminateSession(const base::Context& ctx,
                                                  const std::string& sessionID) {
  return orgRequest(ctx, "DELETE", {"v1", "org", "sessions", sessionID});
}

base::Expected<Dict> AISessions::ListUsageIdentities(const base::Context& ctx) {
  return orgRequest(ctx, "GET", {"v1", "org", "usage", "identities"});
}

base::Expected<Dict> AISessions::GetUsage(const base::Context& ctx, const std::string& identity) {
  return orgRequest(ctx, "GET", {"v1", "org", "usage", "identities", identity});
}

// Uses the path without the "org" segment, together with userRequest; the filters are the same as
// for ListSessions.
base::Expected<Dict> AISessions::ListUserSessions(
    const base::Context& ctx, const std::optional<ListSessionsOptions>& options) {
  return userRequest(ctx, {"v1", "sessions"}, listQuery(options));
}

base::Expected<Dict> AISessions::GetUserSession(const base::Context& ctx,
                                                const std::string& sessionID) {
  return userRequest(ctx, {"v1", "sessions", sessionID});
}

base::Expected<Dict> AISessions::GetUserSessionHistory(const base::Context& ctx,
                                                       const std::string& sessionID) {
  return userRequest(ctx, {"v1", "sessions", sessionID, "history"});
}

AISessions Organization::AI() { return AISessions(*this); }

}  // namespace halvora
