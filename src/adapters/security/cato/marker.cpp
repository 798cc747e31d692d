/*
 * Keeps one shared marker for each folder and account for the life of the process, so adapters
 * that ask For the same pair read and advance the same position. The registry's mutex guards the
 * lookup and the choice of file name, while each marker's own mutex guards its value and its file.
 */
#include "adapters/security/cato/marker.h"

#include <map>
#include <utility>

#include "base/strings.h"
#include "os/files.h"

namespace vrx_cato {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<Marker>> markers;
  std::map<std::string, int64_t> firstAccount;  // per folder
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: adapters may outlive static teardown
  return *r;
}

}  // namespace

std::shared_ptr<Marker> Marker::For(const std::string& folder, int64_t account,
                                    std::string* readFailed) {
  Registry& r = registry();
  std::shared_ptr<Marker> m;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // emplace leaves an existing entry alone, so the first account to ask keeps the plain name: if
    // 7 asks before 9, 7 has config.txt and 9 has config.9.txt.
    auto [first, _] = r.firstAccount.emplace(folder, account);
    std::shared_ptr<Marker>& slot = r.markers[{folder, account}];
    if (!slot) {
      const std::string dir = folder.empty() ? "." : folder;
      const std::string name =
          first->second == account ? "config.txt" : "config." + std::to_string(account) + ".txt";
      slot.reset(new Marker(dir + "/" + name));
    }
    m = slot;
  }
  std::lock_guard<std::mutex> lock(m->mu_);
  if (m->value_.empty() && os::Stat(m->path_)) {
    base::Expected<std::string> text = os::ReadFile(m->path_);
    if (!text) {
      // The marker is still returned, empty, and the next For tries the file again.
      if (readFailed) *readFailed = text.error().Text();
    } else {
      m->value_ = std::string(base::TrimSpace(*text));
    }
  }
  return m;
}

std::string Marker::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

base::Expected<void> Marker::Advance(const std::string& marker) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = marker;
  return os::WriteFileAtomic(path_, marker, 0644);
}

}  // namespace vrx_cato
