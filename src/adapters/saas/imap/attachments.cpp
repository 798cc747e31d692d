#include "adapters/saas/imap/attachments.h"

#include "base/strings.h"
#include "lib/mime/reader.h"

namespace vrx_imap {

bool IsAttachment(const mime::Header& h) {
  for (const auto& [name, value] : h.List()) {
    if (base::ToLower(name) != "content-type") continue;
    std::string type = base::ToLower(base::TrimSpace(value.substr(0, value.find(';'))));
    return type != "text/plain" && type != "text/html";
  }
  return false;
}

std::string AttachmentName(const mime::Header& h) {
  for (const auto& [name, value] : h.List()) {
    if (base::ToLower(name) != "content-disposition") continue;
    auto mt = mime::ParseMediaType(value);
    if (!mt) continue;
    auto it = mt->Params.find("filename");
    if (it == mt->Params.end()) continue;
    std::string file = base::ToLower(mime::DecodeWords(it->second));
    if (size_t slash = file.find_last_of("/\\"); slash != std::string::npos) {
      file.erase(0, slash + 1);
    }
    if (file == "." || file == "..") file.clear();
    return file;
  }
  return {};
}

base::Expected<void> ForEachAttachment(
    std::string_view message,
    const std::function<void(std::string name, std::string bytes)>& onAttachment) {
  auto reader = mime::Reader::Open(message);
  if (!reader) return base::Wrapf(std::move(reader).error(), "CreateReader(): {}");
  while (true) {
    auto part = reader->NextPart();
    if (!part) {
      reader->Close();
      return base::Wrapf(std::move(part).error(), "NextPart(): {}");
    }
    if (!*part) break;
    mime::Part& p = **part;
    if (!IsAttachment(p.Head)) continue;
    onAttachment(AttachmentName(p.Head), std::move(p.Body));
  }
  reader->Close();
  return {};
}

}  // namespace vrx_imap
