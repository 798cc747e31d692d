/* A stand-in for the system's event-log library, exporting the three functions the collector
 * binds by name. Each subscription delivers, from threads of its own, an error notification
 * and three events, one of them larger than a first render buffer holds. Closing a
 * subscription waits for its deliveries, as the system's does. */
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

typedef DWORD(WINAPI* Callback)(int action, void* context, HANDLE event);

struct Event {
  wchar_t* xml;
};

struct Subscription {
  Callback callback;
  void* context;
  HANDLE thread;
  volatile LONG closing;
  struct Event events[3];
};

static wchar_t* makeXml(const wchar_t* channel, int n, size_t pad) {
  size_t len = wcslen(channel) + pad + 64;
  wchar_t* s = (wchar_t*)calloc(len, sizeof(wchar_t));
  int k = swprintf(s, len, L"<Event n='%d' channel='%ls'>", n, channel);
  for (size_t i = 0; i < pad; ++i) s[k++] = L'x';
  wcscpy(s + k, L"</Event>");
  return s;
}

struct Delivery {
  struct Subscription* sub;
  int action;
  HANDLE event;
};

static DWORD WINAPI deliverOne(void* p) {
  struct Delivery* d = (struct Delivery*)p;
  d->sub->callback(d->action, d->sub->context, d->event);
  return 0;
}

/* Each notification on a thread of its own, one after the other. */
static DWORD WINAPI deliverAll(void* p) {
  struct Subscription* sub = (struct Subscription*)p;
  struct Delivery ds[4] = {{sub, 0, (HANDLE)(ULONG_PTR)ERROR_EVT_QUERY_RESULT_STALE},
                           {sub, 1, (HANDLE)&sub->events[0]},
                           {sub, 1, (HANDLE)&sub->events[1]},
                           {sub, 1, (HANDLE)&sub->events[2]}};
  for (int i = 0; i < 4 && !sub->closing; ++i) {
    HANDLE t = CreateThread(NULL, 0, deliverOne, &ds[i], 0, NULL);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  return 0;
}

__declspec(dllexport) HANDLE WINAPI
    EvtSubscribe(HANDLE session, HANDLE signal, const wchar_t* channel, const wchar_t* query,
                 HANDLE bookmark, void* context, Callback callback, DWORD flags) {
  (void)session, (void)signal, (void)query, (void)bookmark;
  if (wcscmp(channel, L"Missing") == 0 || flags != 1 || callback == NULL) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
    return NULL;
  }
  struct Subscription* sub = (struct Subscription*)calloc(1, sizeof *sub);
  sub->callback = callback;
  sub->context = context;
  sub->events[0].xml = makeXml(channel, 1, 0);
  sub->events[1].xml = makeXml(channel, 2, 200000);
  sub->events[2].xml = makeXml(channel, 3, 10);
  sub->thread = CreateThread(NULL, 0, deliverAll, sub, 0, NULL);
  return (HANDLE)sub;
}

__declspec(dllexport) BOOL WINAPI
    EvtRender(HANDLE context, HANDLE fragment, DWORD flags, DWORD bufferSize, void* buffer,
              DWORD* used, DWORD* properties) {
  (void)context;
  struct Event* e = (struct Event*)fragment;
  if (flags != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD need = (DWORD)((wcslen(e->xml) + 1) * sizeof(wchar_t));
  *used = need;
  *properties = 0;
  if (bufferSize < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, e->xml, need);
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI EvtClose(HANDLE object) {
  struct Subscription* sub = (struct Subscription*)object;
  InterlockedExchange(&sub->closing, 1);
  WaitForSingleObject(sub->thread, INFINITE);
  CloseHandle(sub->thread);
  for (int i = 0; i < 3; ++i) free(sub->events[i].xml);
  free(sub);
  return TRUE;
}
