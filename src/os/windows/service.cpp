#include "os/service.h"

#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "os/args.h"
#include "os/windows/win_error.h"

namespace os {

using windows::LastError;
using windows::Widen;

namespace {

// A handle of the service manager's, closed with its owner.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

base::Expected<void> openManager(DWORD access, std::unique_ptr<ScHandle>& out) {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, access);
  if (m == nullptr) return LastError("connect to the service manager");
  out = std::make_unique<ScHandle>(m);
  return {};
}

std::string statusText(const SERVICE_STATUS& s) {
  return "{" + std::to_string(s.dwCurrentState) + " " + std::to_string(s.dwControlsAccepted) + " " +
         std::to_string(s.dwCheckPoint) + " " + std::to_string(s.dwWaitHint) + " 0 " +
         std::to_string(s.dwWin32ExitCode) + " " + std::to_string(s.dwServiceSpecificExitCode) +
         "}";
}

// The service of this process. The manager calls serviceMain and controlHandler on threads of
// its own; there is one service per process, so its state is process-wide.
class SystemSession : public ServiceSession {
 public:
  explicit SystemSession(SERVICE_STATUS_HANDLE h) : handle_(h) {}

  void Report(ServiceState state) override { report(state, 0); }

  void OnControl(std::function<void(ServiceControl)> onControl) override {
    std::lock_guard lock(mu_);
    onControl_ = std::move(onControl);
  }

  void Finish(uint32_t exitCode) { report(ServiceState::kStopped, exitCode); }

  // Interrogate repeats the last report; everything else is the handler's.
  void Control(DWORD code, DWORD eventType, void* eventData, void* context) {
    ServiceControl c;
    {
      std::lock_guard lock(mu_);
      if (code == SERVICE_CONTROL_INTERROGATE) {
        ::SetServiceStatus(handle_, &status_);
        return;
      }
      c.Fields = "{" + std::to_string(code) + " " + std::to_string(eventType) + " " +
                 std::to_string(reinterpret_cast<uintptr_t>(eventData)) + " " +
                 statusText(status_) + " " + std::to_string(reinterpret_cast<uintptr_t>(context)) +
                 "}";
    }
    c.Code = code;
    c.Kind = code == SERVICE_CONTROL_STOP       ? ServiceControl::kStop
             : code == SERVICE_CONTROL_SHUTDOWN ? ServiceControl::kShutdown
                                                : ServiceControl::kOther;
    std::function<void(ServiceControl)> cb;
    {
      std::lock_guard lock(mu_);
      cb = onControl_;
    }
    if (cb) cb(c);
  }

 private:
  void report(ServiceState state, uint32_t exitCode) {
    std::lock_guard lock(mu_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    switch (state) {
      case ServiceState::kStartPending:
        status_.dwCurrentState = SERVICE_START_PENDING;
        break;
      case ServiceState::kRunning:
        status_.dwCurrentState = SERVICE_RUNNING;
        break;
      case ServiceState::kStopPending:
        status_.dwCurrentState = SERVICE_STOP_PENDING;
        break;
      case ServiceState::kStopped:
        status_.dwCurrentState = SERVICE_STOPPED;
        break;
    }
    const bool pending =
        state == ServiceState::kStartPending || state == ServiceState::kStopPending;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? 30000 : 0;
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = exitCode;
    ::SetServiceStatus(handle_, &status_);
  }

  SERVICE_STATUS_HANDLE handle_;
  std::mutex mu_;
  SERVICE_STATUS status_{};
  std::function<void(ServiceControl)> onControl_;
};

struct Running {
  std::wstring name;
  const ServiceHandler* handler = nullptr;
  SystemSession* session = nullptr;
  std::string startError;
};
Running gRunning;

DWORD WINAPI controlHandler(DWORD code, DWORD eventType, void* eventData, void* context) {
  if (gRunning.session != nullptr) gRunning.session->Control(code, eventType, eventData, context);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h =
      ::RegisterServiceCtrlHandlerExW(gRunning.name.c_str(), controlHandler, nullptr);
  if (h == nullptr) {
    gRunning.startError = LastError("RegisterServiceCtrlHandlerEx").Text();
    return;
  }
  SystemSession session(h);
  gRunning.session = &session;
  const uint32_t code = (*gRunning.handler)(session);
  gRunning.session = nullptr;
  session.Finish(code);
}

}  // namespace

// The manager's children have services.exe for a parent.
base::Expected<bool> StartedByServiceManager() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return LastError("CreateToolhelp32Snapshot");
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool fromManager = false;
  e.dwSize = sizeof e;
  for (bool ok = ::Process32FirstW(snap, &e); ok && parent != 0; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) fromManager = ::_wcsicmp(e.szExeFile, L"services.exe") == 0;
  }
  ::CloseHandle(snap);
  return fromManager;
}

base::Expected<void> RunService(const std::string& name, const ServiceHandler& handler) {
  gRunning.name = Widen(name);
  gRunning.handler = &handler;
  SERVICE_TABLE_ENTRYW table[] = {{gRunning.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return LastError("StartServiceCtrlDispatcher");
  if (!gRunning.startError.empty()) return base::Error(gRunning.startError);
  return {};
}

base::Expected<bool> ServiceExists(const std::string& name) {
  std::unique_ptr<ScHandle> m;
  TRY(openManager(SC_MANAGER_CONNECT, m));
  ScHandle s(::OpenServiceW(m->get(), Widen(name).c_str(), SERVICE_QUERY_STATUS));
  return s.get() != nullptr;
}

base::Expected<void> InstallService(const ServiceDefinition& def,
                                    const std::vector<std::string>& startArgs) {
  std::unique_ptr<ScHandle> m;
  TRY(openManager(SC_MANAGER_ALL_ACCESS, m));
  const std::wstring name = Widen(def.Name);
  const std::wstring display = Widen(def.DisplayName);
  const std::wstring command = Widen(JoinCommandLine(def.CommandLine));
  ScHandle s(::CreateServiceW(m->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (s.get() == nullptr) return LastError("CreateService");
  std::wstring description = Widen(def.Description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return LastError("ChangeServiceConfig2");
  }
  std::vector<std::wstring> wide;
  for (const std::string& a : startArgs) wide.push_back(Widen(a));
  std::vector<LPCWSTR> argv;
  for (const std::wstring& w : wide) argv.push_back(w.c_str());
  if (!::StartServiceW(s.get(), static_cast<DWORD>(argv.size()), argv.data())) {
    return LastError("StartService");
  }
  return {};
}

base::Expected<void> StopService(const std::string& name, std::string& status) {
  std::unique_ptr<ScHandle> m;
  TRY(openManager(SC_MANAGER_CONNECT, m));
  ScHandle s(::OpenServiceW(m->get(), Widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (s.get() == nullptr) return LastError("OpenService");
  SERVICE_STATUS st{};
  const bool ok = ::ControlService(s.get(), SERVICE_CONTROL_STOP, &st);
  const DWORD err = ::GetLastError();
  status = statusText(st);
  if (!ok) return windows::WinError("ControlService", err);
  return {};
}

base::Expected<void> DeleteService(const std::string& name) {
  std::unique_ptr<ScHandle> m;
  TRY(openManager(SC_MANAGER_CONNECT, m));
  ScHandle s(::OpenServiceW(m->get(), Widen(name).c_str(), DELETE));
  if (s.get() == nullptr) return LastError("OpenService");
  if (!::DeleteService(s.get())) return LastError("DeleteService");
  return {};
}

}  // namespace os
