#include "os/eventlog.h"

#include <windows.h>

#include <list>
#include <mutex>

#include "base/encoding.h"
#include "os/windows/win_error.h"

namespace os {
namespace {

// The event-log functions, declared here as the library exports them: the binding is by name
// at run time, so the executable starts on systems whose event-log service is missing.
using EvtHandle = HANDLE;
using EvtSubscribeCallback = DWORD(WINAPI*)(int action, void* context, EvtHandle event);
using EvtSubscribeFn = EvtHandle(WINAPI*)(EvtHandle session, HANDLE signalEvent,
                                          LPCWSTR channelPath, LPCWSTR query, EvtHandle bookmark,
                                          void* context, EvtSubscribeCallback callback,
                                          DWORD flags);
using EvtRenderFn = BOOL(WINAPI*)(EvtHandle context, EvtHandle fragment, DWORD flags,
                                  DWORD bufferSize, void* buffer, DWORD* bufferUsed,
                                  DWORD* propertyCount);
using EvtCloseFn = BOOL(WINAPI*)(EvtHandle object);

constexpr DWORD kSubscribeToFutureEvents = 1;
constexpr DWORD kRenderEventXml = 1;
constexpr DWORD kFirstRenderBuffer = 131072;

DWORD WINAPI onEvent(int action, void* context, EvtHandle event) {
  (*static_cast<EventLog::Callback*>(context))(action, reinterpret_cast<uintptr_t>(event));
  return 0;
}

class WindowsEventLog final : public EventLog {
 public:
  WindowsEventLog(HMODULE lib, EvtSubscribeFn s, EvtRenderFn r, EvtCloseFn c)
      : lib_(lib), subscribe_(s), render_(r), close_(c) {}
  // Every subscription is closed by now (Close waits for its callbacks), so the callbacks
  // and the library can go.
  ~WindowsEventLog() override { ::FreeLibrary(lib_); }

  base::Expected<uintptr_t> Subscribe(const std::string& channel, const std::string& query,
                                      Callback callback) override {
    if (channel.find('\0') != std::string::npos || query.find('\0') != std::string::npos) {
      return base::Error("invalid argument", base::ErrorKind::kInvalid);
    }
    Callback* context = nullptr;
    {
      std::lock_guard lock(mu_);
      context = &callbacks_.emplace_back(std::move(callback));
    }
    const std::wstring wchannel = windows::Widen(channel), wquery = windows::Widen(query);
    EvtHandle h = subscribe_(nullptr, nullptr, wchannel.c_str(), wquery.c_str(), nullptr, context,
                             onEvent, kSubscribeToFutureEvents);
    if (h == nullptr) return windows::LastError("EvtSubscribe");
    return reinterpret_cast<uintptr_t>(h);
  }

  base::Expected<std::string> RenderXML(uintptr_t event) override {
    std::string buf(kFirstRenderBuffer, '\0');
    DWORD used = 0, props = 0;
    EvtHandle h = reinterpret_cast<EvtHandle>(event);
    if (!render_(nullptr, h, kRenderEventXml, static_cast<DWORD>(buf.size()), buf.data(), &used,
                 &props)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_INSUFFICIENT_BUFFER) return windows::WinError("EvtRender", err);
      // A large event is rendered again with the size the system asked for, not dropped.
      buf.assign(used, '\0');
      if (!render_(nullptr, h, kRenderEventXml, static_cast<DWORD>(buf.size()), buf.data(), &used,
                   &props)) {
        return windows::LastError("EvtRender");
      }
    }
    buf.resize(std::min<size_t>(used, buf.size()));
    return base::UTF16LEToUTF8(buf);
  }

  void Close(uintptr_t subscription) override { close_(reinterpret_cast<EvtHandle>(subscription)); }

 private:
  HMODULE lib_;
  EvtSubscribeFn subscribe_;
  EvtRenderFn render_;
  EvtCloseFn close_;
  std::mutex mu_;
  std::list<Callback> callbacks_;  // a list: each element stays where its context points
};

template <class Fn>
Fn bind(HMODULE lib, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
}

base::Expected<std::unique_ptr<EventLog>> bindLibrary(HMODULE lib, const std::string& what) {
  if (lib == nullptr) return windows::LastError("load " + what);
  auto s = bind<EvtSubscribeFn>(lib, "EvtSubscribe");
  auto r = bind<EvtRenderFn>(lib, "EvtRender");
  auto c = bind<EvtCloseFn>(lib, "EvtClose");
  if (s == nullptr || r == nullptr || c == nullptr) {
    const base::Error err = windows::LastError("bind " + what);
    ::FreeLibrary(lib);
    return err;
  }
  return std::unique_ptr<EventLog>(new WindowsEventLog(lib, s, r, c));
}

}  // namespace

base::Expected<std::unique_ptr<EventLog>> LoadEventLog() {
  // Only the system directory: a wevtapi.dll beside the executable or in the working
  // directory must not be loaded in its place.
  return bindLibrary(::LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
                     "wevtapi.dll");
}

base::Expected<std::unique_ptr<EventLog>> LoadEventLogLibrary(const std::string& path) {
  return bindLibrary(::LoadLibraryW(windows::Widen(path).c_str()), path);
}

}  // namespace os
