// The libcurl functions that the HTTP client calls, as one table. On Linux the library and the
// two dozen libraries it pulls in are loaded by the first request, so that a process that never
// speaks HTTP (a syslog adapter, say) does not carry their 4 MiB of pages; where libcurl is
// linked statically (the Windows build) the table holds its functions directly. Not for use
// outside net/.
#pragma once

#include <curl/curl.h>

#include "base/expected.h"

namespace net::detail {

struct CurlLibrary {
  decltype(&curl_easy_init) EasyInit;
  decltype(&curl_easy_cleanup) EasyCleanup;
  CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
  decltype(&curl_easy_strerror) EasyStrerror;
  decltype(&curl_multi_init) MultiInit;
  decltype(&curl_multi_cleanup) MultiCleanup;
  decltype(&curl_multi_add_handle) MultiAddHandle;
  decltype(&curl_multi_remove_handle) MultiRemoveHandle;
  decltype(&curl_multi_perform) MultiPerform;
  decltype(&curl_multi_poll) MultiPoll;
  decltype(&curl_multi_wakeup) MultiWakeup;
  decltype(&curl_multi_info_read) MultiInfoRead;
  decltype(&curl_share_init) ShareInit;
  decltype(&curl_share_cleanup) ShareCleanup;
  CURLSHcode (*ShareSetopt)(CURLSH*, CURLSHoption, ...);
  decltype(&curl_slist_append) SlistAppend;
  decltype(&curl_slist_free_all) SlistFreeAll;
};

// The table, with curl_global_init done; loaded on the first call, and the same (or the same
// error) on every later one. One implementation per system (posix/, windows/).
const base::Expected<const CurlLibrary*>& Curl();

}  // namespace net::detail
