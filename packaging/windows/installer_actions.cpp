// The installer's custom actions (clinic-agent.wxs), a DLL that Windows Installer loads from the MSI's Binary
// table. They turn the silent-install properties into the site's configuration file through the same code as
// clinic_agent_configure.exe (so the installer refuses exactly what the agent would refuse, with the same
// message), close the data folder to everyone but SYSTEM and Administrators, and set the chosen service to start
// automatically and start it.
//
// The immediate actions see the install's properties; the deferred ones (run as LocalSystem, in the install's
// transaction) see only the text the immediate CheckConfiguration leaves them in their CustomActionData.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
// clang-format on

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extension/config/config_reader.h"
#include "extension/configure/browser_registry.h"
#include "extension/configure/configure.h"
#include "extension/configure/install_plan.h"
#include "extension/platform/handle.h"
#include "extension/platform/win32_handles.h"
#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace {

using extension::configure::InstallProperties;
using extension::configure::SplitActionData;
using extension::platform::ServiceHandle;
using extension::text::Narrow;
using extension::text::SystemMessage;
using extension::text::Widen;

// Data folder access: full control for SYSTEM and Administrators, inherited by every file and folder in it,
// and nothing inherited from ProgramData (which lets every user read).
constexpr wchar_t DATA_FOLDER_ACCESS[] = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// How long a started service may stay "start pending" before the install gives up on it.
constexpr auto SERVICE_START_TIMEOUT = std::chrono::seconds(60);

// An MSI handle (here a record the actions make for a message).
struct MsiHandleTraits {
  using Native = MSIHANDLE;
  static constexpr MSIHANDLE None() { return 0; }
  static bool IsOpen(MSIHANDLE handle) { return handle != 0; }
  static int Close(MSIHANDLE handle) { return static_cast<int>(::MsiCloseHandle(handle)); }
};
using MsiRecord = extension::platform::OwnedHandle<MsiHandleTraits>;

// One line in the install's log. An error is also the install's error message (a dialog box with a user
// interface; with /qn the log alone). The text goes in as a field, so that brackets in it are not formatted.
void Log(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  const MsiRecord record(::MsiCreateRecord(1));
  ::MsiRecordSetStringW(record.Get(), 0, L"[1]");
  ::MsiRecordSetStringW(record.Get(), 1, Widen(text).c_str());
  ::MsiProcessMessage(install, kind, record.Get());
}

UINT Fail(MSIHANDLE install, const std::string& text) {
  Log(install, INSTALLMESSAGE_ERROR, text);
  return ERROR_INSTALL_FAILURE;
}

std::string Property(MSIHANDLE install, const std::string& name) {
  const std::wstring wide = Widen(name);
  wchar_t none[1] = L"";
  DWORD size = 0;
  const UINT status = ::MsiGetPropertyW(install, wide.c_str(), none, &size);
  if (status == ERROR_SUCCESS) return {};
  if (status != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, wide.c_str(), value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return Narrow(value);
}

void SetProperty(MSIHANDLE install, const std::string& name, const std::string& value) {
  ::MsiSetPropertyW(install, Widen(name).c_str(), Widen(value).c_str());
}

// The install's properties of `names`, by name.
InstallProperties Properties(MSIHANDLE install, const auto& names) {
  InstallProperties properties;
  for (const auto& name : names) properties[std::string(name)] = Property(install, std::string(name));
  return properties;
}

// clinic_agent_configure's whole run, in this process; every line it reports goes to the log.
extension::configure::ConfigureOutcome RunConfigure(MSIHANDLE install, const std::vector<std::string>& arguments) {
  return extension::configure::RunConfigureTool(
      arguments, [install](const std::string& line) { Log(install, INSTALLMESSAGE_INFO, line); });
}

std::string Win32Failure(const std::string& what, DWORD code) {
  return what + " failed: " + std::to_string(code) + " (" + SystemMessage(code) + ")";
}

// A service that did not reach "running", in words. The agent ends a failed start with its own status, which
// the service manager reports as a service-specific error; any other code is the service manager's.
std::string StateText(const SERVICE_STATUS& status) {
  if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    return "it stopped with status " + std::to_string(status.dwServiceSpecificExitCode);
  }
  if (status.dwCurrentState == SERVICE_STOPPED) {
    return "it stopped: " + std::to_string(status.dwWin32ExitCode) + " (" + SystemMessage(status.dwWin32ExitCode) + ")";
  }
  return "state " + std::to_string(status.dwCurrentState);
}

// Waits while `service` is in the `pending` state, at most SERVICE_START_TIMEOUT; gives its last state.
SERVICE_STATUS WaitWhile(SC_HANDLE service, DWORD pending) {
  const auto deadline = std::chrono::steady_clock::now() + SERVICE_START_TIMEOUT;
  SERVICE_STATUS status{};
  while (::QueryServiceStatus(service, &status) && status.dwCurrentState == pending &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return status;
}

// Where the service's own log is, read from its configuration file when the start fails.
std::string WhereToLook(const std::string& file) {
  return extension::configure::WhereToLook(extension::config::GetConfig(file));
}

}  // namespace

// Immediate, before the components' conditions are evaluated: a choice the command line leaves out is the one
// the last install made, else its default.
extern "C" __declspec(dllexport) UINT __stdcall RecallChoices(MSIHANDLE install) {
  InstallProperties remembered;
  for (const auto name : extension::configure::REMEMBERED_CHOICES) {
    remembered[std::string(name)] = extension::configure::RememberedChoice(std::string(name));
  }
  const auto given = Properties(install, extension::configure::REMEMBERED_CHOICES);
  for (const auto& [name, value] : extension::configure::RecallChoices(given, remembered)) {
    if (value != given.at(name)) SetProperty(install, name, value);
  }
  return ERROR_SUCCESS;
}

// Immediate, before anything is installed: checks every property with the agent's own rules and stops the
// install with one clear line when one is wrong; otherwise leaves the deferred actions their data.
extern "C" __declspec(dllexport) UINT __stdcall CheckConfiguration(MSIHANDLE install) {
  const auto plan = extension::configure::PlanInstall(
      Properties(install, extension::configure::CheckedProperties()),
      [install](const std::vector<std::string>& arguments) { return RunConfigure(install, arguments); },
      [install](const std::string& line) { Log(install, INSTALLMESSAGE_INFO, line); });
  if (!plan) return Fail(install, plan.error());
  for (const auto& [name, value] : plan->properties) SetProperty(install, name, value);
  SetProperty(install, "WriteConfiguration", plan->writeConfiguration);
  SetProperty(install, "UndoConfiguration", plan->undoConfiguration);
  SetProperty(install, "ProtectDataFolder", plan->protectDataFolder);
  SetProperty(install, "WriteBrowserPolicy", plan->writeBrowserPolicy);
  SetProperty(install, "EnableService", plan->enableService);
  return ERROR_SUCCESS;
}

// Deferred: the data folder readable and writable by SYSTEM and Administrators alone (the HTTPS key may live
// there), applied to what is in it already as well.
extern "C" __declspec(dllexport) UINT __stdcall ProtectDataFolder(MSIHANDLE install) {
  const std::string folder = Property(install, "CustomActionData");
  if (folder.empty()) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(DATA_FOLDER_ACCESS, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return Fail(install, Win32Failure("The data folder's access list", ::GetLastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
  std::wstring path = Widen(folder);
  const DWORD status = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, acl, nullptr);
  ::LocalFree(descriptor);
  if (status != ERROR_SUCCESS) return Fail(install, Win32Failure("Restricting " + folder, status));
  Log(install, INSTALLMESSAGE_INFO, "Restricted " + folder + " to SYSTEM and Administrators");
  return ERROR_SUCCESS;
}

// Deferred: writes the chosen service's configuration file unless the site has one already.
extern "C" __declspec(dllexport) UINT __stdcall WriteConfiguration(MSIHANDLE install) {
  const auto arguments = SplitActionData(Property(install, "CustomActionData"));
  if (arguments.empty()) return ERROR_SUCCESS;
  // The agent makes no folder for its log file at start; LOG_DIR may name one that does not exist yet.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--log-dir" && !arguments[i + 1].empty()) {
      std::error_code error;
      std::filesystem::create_directories(std::filesystem::path(Widen(arguments[i + 1])), error);
      if (error) return Fail(install, "Making the log folder " + arguments[i + 1] + " failed: " + error.message());
    }
  }
  const auto written = RunConfigure(install, arguments);
  if (written.status != extension::configure::EXIT_DONE) {
    return Fail(install, extension::configure::InPropertyNames(
                             written.error.empty() ? "writing the configuration failed" : written.error));
  }
  return ERROR_SUCCESS;
}

// Rollback of WriteConfiguration: takes away the file it made, never one the site had.
extern "C" __declspec(dllexport) UINT __stdcall UndoConfiguration(MSIHANDLE install) {
  const std::string file = Property(install, "CustomActionData");
  if (!file.empty()) ::DeleteFileW(Widen(file).c_str());
  return ERROR_SUCCESS;
}

// Deferred, after the services are registered: the chosen one starts with Windows and is started now. Its data:
// the service's name and its configuration file.
extern "C" __declspec(dllexport) UINT __stdcall EnableService(MSIHANDLE install) {
  const auto data = SplitActionData(Property(install, "CustomActionData"));
  if (data.empty()) return ERROR_SUCCESS;
  const std::string& name = data.front();
  const std::string file = data.size() > 1 ? data[1] : "";
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.IsOpen()) return Fail(install, Win32Failure("Opening the service manager", ::GetLastError()));
  const ServiceHandle service(
      ::OpenServiceW(manager.Get(), Widen(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS));
  if (!service.IsOpen()) return Fail(install, Win32Failure("Opening the service " + name, ::GetLastError()));
  if (!::ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
    return Fail(install, Win32Failure("Setting " + name + " to start automatically", ::GetLastError()));
  }
  // A reinstall's stop of the running service may still be under way (the service manager of some hosts goes
  // on without waiting for it), and a service that is stopping cannot be started.
  WaitWhile(service.Get(), SERVICE_STOP_PENDING);
  if (!::StartServiceW(service.Get(), 0, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING) {
      return Fail(install, Win32Failure("Starting " + name, error) + WhereToLook(file));
    }
  }
  if (const SERVICE_STATUS status = WaitWhile(service.Get(), SERVICE_START_PENDING);
      status.dwCurrentState != SERVICE_RUNNING) {
    return Fail(install, name + " did not start (" + StateText(status) + ")" + WhereToLook(file));
  }
  Log(install, INSTALLMESSAGE_INFO, name + " starts automatically and is running");
  return ERROR_SUCCESS;
}

// Deferred: BROWSER_ORIGIN's policies for Chrome, Edge and Firefox, as clinic_agent_configure writes them, and
// the origin remembered for the next install.
extern "C" __declspec(dllexport) UINT __stdcall WriteBrowserPolicy(MSIHANDLE install) {
  const std::string origin = Property(install, "CustomActionData");
  if (origin.empty()) return ERROR_SUCCESS;
  const auto written = extension::configure::WriteRegistryPolicies(origin);
  if (!written) return Fail(install, written.error().text);
  Log(install, INSTALLMESSAGE_INFO, "Browser policy for " + origin + ": " + *written);
  return ERROR_SUCCESS;
}

// Deferred, at uninstall: takes away the policy entries the install wrote, unless someone has changed them since.
extern "C" __declspec(dllexport) UINT __stdcall RemoveBrowserPolicy(MSIHANDLE) {
  extension::configure::RemoveRegistryPolicies();
  return ERROR_SUCCESS;
}
