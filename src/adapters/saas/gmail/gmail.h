// The "gmail" adapter as the host sees it: its configuration and its constructors. It collects
// one or more Gmail mailboxes (messages, history records and settings snapshots), each mailbox
// through its own ingestion client, so that every mailbox is a sensor of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"
#include "support/utils/dedupe.h"

namespace vrx_gmail {

struct GmailConfig {
  vrxclient::ClientOptions ClientOptions;
  // Refresh-token flow: one mailbox.
  std::string ClientID;
  std::string ClientSecret;
  std::string RefreshToken;
  // Service-account flow: the key itself, or the file that holds it.
  std::string ServiceAccountCredentials;
  std::string ServiceAccountFile;
  std::string Subject;
  std::vector<std::string> Subjects;
  bool DiscoverMailboxes = false;
  std::string AdminSubject;
  std::string Customer;
  std::string Domain;
  std::string DiscoveryQuery;
  base::Duration DiscoveryInterval{0};
  bool IncludeSuspended = false;

  bool CollectMessages = false;
  bool CollectFilters = false;
  bool CollectForwarding = false;
  bool CollectSendAs = false;
  bool CollectDelegates = false;
  bool CollectImapPop = false;
  bool CollectVacation = false;
  bool CollectHistory = false;
  base::Duration SettingsPollInterval{0};

  std::string UserID;
  std::string Query;
  std::vector<std::string> Scopes;
  std::string Format;
  std::vector<std::string> MetadataHeaders;
  std::vector<std::string> LabelIDs;
  bool IncludeSpamTrash = false;
  int64_t MaxResults = 0;
  base::Duration PollInterval{0};
  int64_t MaxConcurrentPolls = 0;
  base::Duration Overlap{0};
  base::Duration InitialLookback{0};
  base::Duration DedupeTTL{0};
  base::Duration RetryBaseDelay{0};
  base::Duration MaxRetryDelay{0};
  int64_t MaxRetryAttempts = 0;

  std::string BaseURL;
  std::string TokenURL;
  std::string DirectoryBaseURL;

  // Set only in code: one de-duplicator for every mailbox, neither made nor closed here.
  std::shared_ptr<utils::Deduper> Deduper;

  // Checks the record and fills in its defaults; on a failure nothing is filled in.
  base::Expected<void> Validate();
};

// Makes one mailbox's ingestion client from its sensor options.
using SinkFactory = std::function<base::Expected<std::unique_ptr<utils::Sink>>(
    const base::Context& ctx, const vrxclient::ClientOptions& opts, const std::string& mailbox)>;

// A new ingestion client per mailbox; the address plays no part.
base::Expected<std::unique_ptr<utils::Sink>> DefaultSinkFactory(
    const base::Context& ctx, const vrxclient::ClientOptions& opts, const std::string& mailbox);

// The host's constructor.
base::Expected<utils::Started> NewGmailAdapter(const base::Context& ctx, GmailConfig conf);
// The same with another sink factory.
base::Expected<utils::Started> NewGmailAdapterWithSinks(const base::Context& ctx,
                                                        SinkFactory newSink, GmailConfig conf);

}  // namespace vrx_gmail

template <>
inline constexpr auto base::kFields<vrx_gmail::GmailConfig> = base::Fields(
    base::Field("client_options", &vrx_gmail::GmailConfig::ClientOptions),
    base::Field("client_id", &vrx_gmail::GmailConfig::ClientID).OmitEmpty(),
    base::Field("client_secret", &vrx_gmail::GmailConfig::ClientSecret).OmitEmpty().Secret(),
    base::Field("refresh_token", &vrx_gmail::GmailConfig::RefreshToken).OmitEmpty().Secret(),
    base::Field("service_account_credentials", &vrx_gmail::GmailConfig::ServiceAccountCredentials)
        .OmitEmpty()
        .Secret(),
    base::Field("service_account_file", &vrx_gmail::GmailConfig::ServiceAccountFile).OmitEmpty(),
    base::Field("subject", &vrx_gmail::GmailConfig::Subject).OmitEmpty(),
    base::Field("subjects", &vrx_gmail::GmailConfig::Subjects).OmitEmpty(),
    base::Field("discover_mailboxes", &vrx_gmail::GmailConfig::DiscoverMailboxes).OmitEmpty(),
    base::Field("admin_subject", &vrx_gmail::GmailConfig::AdminSubject).OmitEmpty(),
    base::Field("customer", &vrx_gmail::GmailConfig::Customer).OmitEmpty(),
    base::Field("domain", &vrx_gmail::GmailConfig::Domain).OmitEmpty(),
    base::Field("discovery_query", &vrx_gmail::GmailConfig::DiscoveryQuery).OmitEmpty(),
    base::Field("discovery_interval", &vrx_gmail::GmailConfig::DiscoveryInterval).OmitEmpty(),
    base::Field("include_suspended", &vrx_gmail::GmailConfig::IncludeSuspended).OmitEmpty(),
    base::Field("collect_messages", &vrx_gmail::GmailConfig::CollectMessages).OmitEmpty(),
    base::Field("collect_filters", &vrx_gmail::GmailConfig::CollectFilters).OmitEmpty(),
    base::Field("collect_forwarding", &vrx_gmail::GmailConfig::CollectForwarding).OmitEmpty(),
    base::Field("collect_send_as", &vrx_gmail::GmailConfig::CollectSendAs).OmitEmpty(),
    base::Field("collect_delegates", &vrx_gmail::GmailConfig::CollectDelegates).OmitEmpty(),
    base::Field("collect_imap_pop", &vrx_gmail::GmailConfig::CollectImapPop).OmitEmpty(),
    base::Field("collect_vacation", &vrx_gmail::GmailConfig::CollectVacation).OmitEmpty(),
    base::Field("collect_history", &vrx_gmail::GmailConfig::CollectHistory).OmitEmpty(),
    base::Field("settings_poll_interval", &vrx_gmail::GmailConfig::SettingsPollInterval)
        .OmitEmpty(),
    base::Field("user_id", &vrx_gmail::GmailConfig::UserID).OmitEmpty(),
    base::Field("query", &vrx_gmail::GmailConfig::Query).OmitEmpty(),
    base::Field("scopes", &vrx_gmail::GmailConfig::Scopes).OmitEmpty(),
    base::Field("format", &vrx_gmail::GmailConfig::Format).OmitEmpty(),
    base::Field("metadata_headers", &vrx_gmail::GmailConfig::MetadataHeaders).OmitEmpty(),
    base::Field("label_ids", &vrx_gmail::GmailConfig::LabelIDs).OmitEmpty(),
    base::Field("include_spam_trash", &vrx_gmail::GmailConfig::IncludeSpamTrash).OmitEmpty(),
    base::Field("max_results", &vrx_gmail::GmailConfig::MaxResults).OmitEmpty(),
    base::Field("poll_interval", &vrx_gmail::GmailConfig::PollInterval).OmitEmpty(),
    base::Field("max_concurrent_polls", &vrx_gmail::GmailConfig::MaxConcurrentPolls).OmitEmpty(),
    base::Field("overlap", &vrx_gmail::GmailConfig::Overlap).OmitEmpty(),
    base::Field("initial_lookback", &vrx_gmail::GmailConfig::InitialLookback).OmitEmpty(),
    base::Field("dedupe_ttl", &vrx_gmail::GmailConfig::DedupeTTL).OmitEmpty(),
    base::Field("retry_base_delay", &vrx_gmail::GmailConfig::RetryBaseDelay).OmitEmpty(),
    base::Field("max_retry_delay", &vrx_gmail::GmailConfig::MaxRetryDelay).OmitEmpty(),
    base::Field("max_retry_attempts", &vrx_gmail::GmailConfig::MaxRetryAttempts).OmitEmpty(),
    base::Field("base_url", &vrx_gmail::GmailConfig::BaseURL).OmitEmpty(),
    base::Field("token_url", &vrx_gmail::GmailConfig::TokenURL).OmitEmpty(),
    base::Field("directory_base_url", &vrx_gmail::GmailConfig::DirectoryBaseURL).OmitEmpty());
