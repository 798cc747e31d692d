// The "imap" adapter as the host sees it: its configuration and its constructor. It reads one
// mailbox of an IMAP server and ships every new message whole, as one text record; on request
// it also uploads the non-text parts of each message to the platform as artifacts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"
#include "support/utils/client_view.h"

namespace vrx_imap {

struct ImapConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string Server;  // host:port
  std::string Username;
  std::string Password;
  std::string InboxName;    // "INBOX" when empty
  bool IsInsecure = false;  // plain TCP instead of TLS
  bool FromZero = false;    // start with the oldest message instead of the present
  bool IncludeAttachments = false;
  int64_t MaxBodySize = 0;  // above it a message is shipped with an empty text; 0: no limit
  std::string AttachmentIngestKey;
  int64_t AttachmentRetentionDays = 0;

  // client_options first, then server, username and password. The constructor does not call
  // it: a configuration with keys missing fails when it connects.
  base::Expected<void> Validate() const;
};

// Connects, logs in and selects the mailbox, then makes the ingestion client and starts
// collecting. A wrong server or credential fails here, before the platform is contacted.
base::Expected<utils::Started> NewImapAdapter(const base::Context& ctx, ImapConfig conf);
// The same with the given sink in place of a new ingestion client, on the given clock.
base::Expected<utils::Started> NewImapAdapterWithSink(std::unique_ptr<utils::Sink> sink,
                                                      base::Clock& clock, ImapConfig conf);

}  // namespace vrx_imap

template <>
inline constexpr auto base::kFields<vrx_imap::ImapConfig> = base::Fields(
    base::Field("client_options", &vrx_imap::ImapConfig::ClientOptions),
    base::Field("server", &vrx_imap::ImapConfig::Server).OmitEmpty(),
    base::Field("username", &vrx_imap::ImapConfig::Username).OmitEmpty(),
    base::Field("password", &vrx_imap::ImapConfig::Password).OmitEmpty().Secret(),
    base::Field("inbox_name", &vrx_imap::ImapConfig::InboxName).OmitEmpty(),
    base::Field("is_insecure", &vrx_imap::ImapConfig::IsInsecure).OmitEmpty(),
    base::Field("from_zero", &vrx_imap::ImapConfig::FromZero).OmitEmpty(),
    base::Field("include_attachments", &vrx_imap::ImapConfig::IncludeAttachments).OmitEmpty(),
    base::Field("max_body_size", &vrx_imap::ImapConfig::MaxBodySize).OmitEmpty(),
    base::Field("attachment_ingest_key", &vrx_imap::ImapConfig::AttachmentIngestKey)
        .OmitEmpty()
        .Secret(),
    base::Field("attachment_retention_days", &vrx_imap::ImapConfig::AttachmentRetentionDays)
        .OmitEmpty());
