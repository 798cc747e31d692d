/*
 * Gathers the addresses of the linked libcurl functions in one table and runs libcurl's global
 * initialisation on the first call, then returns the same stored result, table or error.
 */
#include "net/curl_library.h"

namespace net::detail {

const base::Expected<const CurlLibrary*>& Curl() {
  static const CurlLibrary lib{
      &curl_easy_init,     &curl_easy_cleanup,  &curl_easy_setopt,      &curl_easy_strerror,
      &curl_multi_init,    &curl_multi_cleanup, &curl_multi_add_handle, &curl_multi_remove_handle,
      &curl_multi_perform, &curl_multi_poll,    &curl_multi_wakeup,     &curl_multi_info_read,
      &curl_share_init,    &curl_share_cleanup, &curl_share_setopt,     &curl_slist_append,
      &curl_slist_free_all};
  // Concurrent first callers wait here for one initialisation; a failure is stored too, so it is
  // not retried.
  static const base::Expected<const CurlLibrary*> loaded =
      []() -> base::Expected<const CurlLibrary*> {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return base::Errorf("libcurl: initialisation failed ({})", curl_easy_strerror(rc));
    }
    return &lib;
  }();
  return loaded;
}

}  // namespace net::detail
