// Which parts of a mail message are uploaded as attachments, and under which name. A part is
// an attachment when its media type is neither text/plain nor text/html, whatever its name
// says; the name is only the file name the sender gave, never a path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "lib/mime/header.h"

namespace vrx_imap {

bool IsAttachment(const mime::Header& h);
// The Content-Disposition's filename parameter, lower-cased, after its last "/" or "\"; empty
// when there is none, and for "." and "..".
std::string AttachmentName(const mime::Header& h);

// Calls onAttachment with the name and decoded bytes of each attachment of the message, in
// order. Fails with "CreateReader(): ..." or "NextPart(): ..." when the structure cannot be
// read; the attachments before the fault have been passed on.
base::Expected<void> ForEachAttachment(
    std::string_view message,
    const std::function<void(std::string name, std::string bytes)>& onAttachment);

}  // namespace vrx_imap
