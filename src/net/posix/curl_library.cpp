/*
 * Loads libcurl at run time and fills a table of function pointers that the rest of the program
 * calls through. The first request for the table opens the library, looks up each function, runs
 * curl's global initialisation and keeps the outcome, good or bad, for the life of the process.
 */
#include <dlfcn.h>

#include <string>

#include "net/curl_library.h"

namespace net::detail {
namespace {

// The library's ABI name, stable since 2006; the development package's libcurl.so is a link
// to it.
constexpr const char* kSoname = "libcurl.so.4";

// Sets `fn` to the library's function `name`; the first name not found goes to `missing`.
template <class F>
void bind(void* handle, const char* name, F& fn, std::string& missing) {
  // F is deduced from the table's field, so the pointer gets the type the field declares; nothing
  // checks it against the library.
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (fn == nullptr && missing.empty()) missing = name;
}

base::Expected<const CurlLibrary*> load() {
  // Never closed: connections cached by a client may outlive every client.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    return base::Errorf("loading {}: {}", kSoname, why != nullptr ? why : "unknown error");
  }
  // Static because the returned pointer refers to it after load ends.
  static CurlLibrary lib;
  std::string missing;
  decltype(&curl_global_init) globalInit = nullptr;
  bind(handle, "curl_global_init", globalInit, missing);
  bind(handle, "curl_easy_init", lib.EasyInit, missing);
  bind(handle, "curl_easy_cleanup", lib.EasyCleanup, missing);
  bind(handle, "curl_easy_setopt", lib.EasySetopt, missing);
  bind(handle, "curl_easy_strerror", lib.EasyStrerror, missing);
  bind(handle, "curl_multi_init", lib.MultiInit, missing);
  bind(handle, "curl_multi_cleanup", lib.MultiCleanup, missing);
  bind(handle, "curl_multi_add_handle", lib.MultiAddHandle, missing);
  bind(handle, "curl_multi_remove_handle", lib.MultiRemoveHandle, missing);
  bind(handle, "curl_multi_perform", lib.MultiPerform, missing);
  bind(handle, "curl_multi_poll", lib.MultiPoll, missing);
  bind(handle, "curl_multi_wakeup", lib.MultiWakeup, missing);
  bind(handle, "curl_multi_info_read", lib.MultiInfoRead, missing);
  bind(handle, "curl_share_init", lib.ShareInit, missing);
  bind(handle, "curl_share_cleanup", lib.ShareCleanup, missing);
  bind(handle, "curl_share_setopt", lib.ShareSetopt, missing);
  bind(handle, "curl_slist_append", lib.SlistAppend, missing);
  bind(handle, "curl_slist_free_all", lib.SlistFreeAll, missing);
  // Must come before globalInit is called, as that pointer may itself be the missing one and still
  // be null.
  if (!missing.empty()) return base::Errorf("loading {}: no function {}", kSoname, missing);
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Errorf("loading {}: initialisation failed ({})", kSoname, lib.EasyStrerror(rc));
  }
  return &lib;
}

}  // namespace

// The static's initialisation runs once even when several threads arrive together. A failure is
// kept as well: installing the library later has no effect until the process restarts.
const base::Expected<const CurlLibrary*>& Curl() {
  static const base::Expected<const CurlLibrary*> lib = load();
  return lib;
}

}  // namespace net::detail
