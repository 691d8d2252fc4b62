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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extension/config/config_reader.h"
#include "extension/configure/agent_file.h"
#include "extension/configure/browser_policy.h"
#include "extension/configure/browser_registry.h"
#include "extension/configure/configure.h"
#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace {

using extension::text::Narrow;
using extension::text::SystemMessage;
using extension::text::Widen;
using namespace std::string_view_literals;

// Where an install remembers the choices that decide what later installs do when their properties are left out:
// an upgrade run without properties keeps the site's service, start and browser policy.
// The browser policy's own bookkeeping is kept there too (extension::configure::CHOICES_KEY, the same key).
constexpr wchar_t CHOICES_KEY[] = L"SOFTWARE\\Clinic Agent";
constexpr const wchar_t* REMEMBERED[] = {L"SERVICE", L"AUTOSTART", L"BROWSER_ORIGIN"};

// The only folder and services an install touches, by the service property's value.
struct ServiceChoice {
  const char* property;
  const char* serviceName;
  const char* file;
};
constexpr ServiceChoice SERVICES[] = {
    {"card", "Card reader extencion", "card_reader.json"},
    {"scanner", "Barcode scanner extencion", "scanner.json"},
    {"both", "Card reader and scanner extension", "mix.json"},
};

// clinic_agent_configure's option for each install property.
constexpr std::pair<const char*, const wchar_t*> OPTIONS[] = {
    {"--service", L"SERVICE"},
    {"--port", L"PORT"},
    {"--listen-address", L"LISTEN_ADDRESS"},
    {"--allowed-hosts", L"ALLOWED_HOSTS"},
    {"--mode", L"MODE"},
    {"--serial-port", L"SERIAL_PORT"},
    {"--card-reader", L"CARD_READER"},
    {"--use-ssl", L"USE_SSL"},
    {"--cert-file", L"CERT_FILE"},
    {"--key-file", L"KEY_FILE"},
    {"--log-dir", L"LOG_DIR"},
    {"--browser-origin", L"BROWSER_ORIGIN"},
};
constexpr std::string_view PROGRAM_PREFIX = "clinic-agent-configure: ";

// Separates the arguments in a deferred action's data: no property can hold a line break.
constexpr char SEPARATOR = '\n';

// Data folder access: full control for SYSTEM and Administrators, inherited by every file and folder in it,
// and nothing inherited from ProgramData (which lets every user read).
constexpr wchar_t DATA_FOLDER_ACCESS[] = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// How long a started service may stay "start pending" before the install gives up on it.
constexpr auto SERVICE_START_TIMEOUT = std::chrono::seconds(60);

class Record {
 public:
  explicit Record(unsigned fields) : handle_(::MsiCreateRecord(fields)) {}
  ~Record() {
    if (handle_ != 0) ::MsiCloseHandle(handle_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  MSIHANDLE Get() const { return handle_; }

 private:
  MSIHANDLE handle_;
};

// One line in the install's log. An error is also the install's error message (a dialog box with a user
// interface; with /qn the log alone). The text goes in as a field, so that brackets in it are not formatted.
void Log(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  Record record(1);
  ::MsiRecordSetStringW(record.Get(), 0, L"[1]");
  ::MsiRecordSetStringW(record.Get(), 1, Widen(text).c_str());
  ::MsiProcessMessage(install, kind, record.Get());
}

UINT Fail(MSIHANDLE install, const std::string& text) {
  Log(install, INSTALLMESSAGE_ERROR, text);
  return ERROR_INSTALL_FAILURE;
}

std::string Property(MSIHANDLE install, const wchar_t* name) {
  wchar_t none[1] = L"";
  DWORD size = 0;
  const UINT status = ::MsiGetPropertyW(install, name, none, &size);
  if (status == ERROR_SUCCESS) return {};
  if (status != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return Narrow(value);
}

void SetProperty(MSIHANDLE install, const wchar_t* name, const std::string& value) {
  ::MsiSetPropertyW(install, name, Widen(value).c_str());
}

// A folder property (which ends in a backslash) as a path without it.
std::string Folder(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// A message of clinic_agent_configure in the install's terms: the properties' names for its options, outside
// the quoted values it cites.
std::string InPropertyNames(std::string_view message) {
  if (message.starts_with(PROGRAM_PREFIX)) message.remove_prefix(PROGRAM_PREFIX.size());
  std::string text;
  bool quoted = false;
  for (std::size_t i = 0; i < message.size();) {
    if (message[i] == '\\' && quoted && i + 1 < message.size()) {
      text += message.substr(i, 2);
      i += 2;
      continue;
    }
    if (message[i] == '"') quoted = !quoted;
    if (!quoted) {
      const auto* found = std::find_if(std::begin(OPTIONS), std::end(OPTIONS), [&](const auto& entry) {
        const std::string_view option = entry.first;
        const auto end = i + option.size();
        // Whole options only: --log-dir is not the start of a longer one.
        return message.substr(i).starts_with(option) &&
               (end == message.size() ||
                !(std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '-'));
      });
      if (found != std::end(OPTIONS)) {
        text += Narrow(found->second);
        i += std::strlen(found->first);
        continue;
      }
    }
    text += message[i++];
  }
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(SEPARATOR, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += SEPARATOR;
    text += part;
  }
  return text;
}

// clinic_agent_configure's whole run, in this process; every line it reports goes to the log.
int RunConfigure(MSIHANDLE install, const std::vector<std::string>& arguments, std::string& error) {
  std::ostringstream out, err;
  const int status = extension::configure::Run(arguments, out, err);
  std::istringstream report(out.str());
  for (std::string line; std::getline(report, line);) Log(install, INSTALLMESSAGE_INFO, line);
  error = err.str();
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  return status;
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE Get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

std::wstring Text(const wchar_t* key, const wchar_t* name) {
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring value;
  DWORD size = 0;
  if (::RegGetValueW(handle, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(handle, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) size = 0;
    value.resize(wcsnlen(value.c_str(), value.size()));
  }
  ::RegCloseKey(handle);
  return value;
}

std::string Win32Failure(const std::string& what, DWORD code) {
  return what + " failed: " + std::to_string(code) + " (" + SystemMessage(code) + ")";
}

}  // namespace

// Immediate, before the components' conditions are evaluated: a choice the command line leaves out is the one
// the last install made, else its default.
extern "C" __declspec(dllexport) UINT __stdcall RecallChoices(MSIHANDLE install) {
  for (const wchar_t* name : REMEMBERED) {
    if (Property(install, name).empty()) SetProperty(install, name, Narrow(Text(CHOICES_KEY, name)));
  }
  if (Property(install, L"SERVICE").empty()) SetProperty(install, L"SERVICE", "card");
  if (Property(install, L"AUTOSTART").empty()) SetProperty(install, L"AUTOSTART", "1");
  return ERROR_SUCCESS;
}

// Immediate, before anything is installed: checks every property with the agent's own rules and stops the
// install with one clear line when one is wrong; otherwise leaves the deferred actions their data.
extern "C" __declspec(dllexport) UINT __stdcall CheckConfiguration(MSIHANDLE install) {
  const std::string service = Property(install, L"SERVICE");
  const std::string autostart = Property(install, L"AUTOSTART");
  if (autostart != "0" && autostart != "1") return Fail(install, "AUTOSTART \"" + autostart + "\": not 0 or 1");
  const ServiceChoice* chosen = nullptr;
  for (const auto& choice : SERVICES) {
    if (service == choice.property) chosen = &choice;
  }
  if (chosen == nullptr && service != "none") {
    return Fail(install, "SERVICE \"" + service + "\": not card, scanner, both or none");
  }

  const std::string origin = Property(install, L"BROWSER_ORIGIN");
  if (!origin.empty()) {
    auto checked = extension::configure::CheckBrowserOrigin(origin);
    if (!checked) return Fail(install, InPropertyNames(checked.error().message));
    SetProperty(install, L"BROWSER_ORIGIN", *checked);  // the policy gets the origin as browsers write it
  }

  std::string logDir = Property(install, L"LOG_DIR");
  if (logDir.empty()) logDir = Folder(Property(install, L"LOGDIR"));
  const std::string confDir = Folder(Property(install, L"DATADIR"));
  std::vector<std::pair<const char*, std::string>> values = {{"--conf-dir", confDir}, {"--log-dir", logDir}};
  for (const auto& [option, property] : OPTIONS) {
    // The log folder has its default above; the browser policy is the install's own (WriteBrowserPolicy).
    if (property != L"LOG_DIR"sv && property != L"BROWSER_ORIGIN"sv) {
      values.emplace_back(option, Property(install, property));
    }
  }
  std::vector<std::string> arguments;
  for (const auto& [option, value] : values) {
    if (value.find(SEPARATOR) != std::string::npos) {
      return Fail(install, InPropertyNames(std::string(option) + ": a value cannot span lines"));
    }
    arguments.push_back(option);
    arguments.push_back(value);
  }
  // The site's file, when there is one already, stays as it is and the values are not used: an upgrade need
  // not repeat them (a scanner workstation's plain upgrade would otherwise be refused for want of SERIAL_PORT).
  bool kept = false;
  std::string file;
  if (chosen != nullptr) {
    const auto path = std::filesystem::path(Widen(confDir)) / chosen->file;
    std::error_code ignored;
    kept = std::filesystem::exists(path, ignored);
    file = Narrow(path.wstring());
  }
  if (kept) {
    Log(install, INSTALLMESSAGE_INFO, "Keeping the site's " + file + "; the configuration properties are not used");
    SetProperty(install, L"WriteConfiguration", "");
    SetProperty(install, L"UndoConfiguration", "");
  } else {
    auto check = arguments;
    check.push_back("--check");
    std::string error;
    const int status = RunConfigure(install, check, error);
    if (status != extension::configure::EXIT_DONE) {
      return Fail(install, InPropertyNames(error.empty() ? "the configuration check failed" : error));
    }
    arguments.push_back("--keep-existing");  // should the site make the file meanwhile
    SetProperty(install, L"WriteConfiguration", Join(arguments));
    SetProperty(install, L"UndoConfiguration", file);  // for the rollback to take away again
  }
  // HTTPS without its certificate or key: the agent would end at once, and the install would roll back with a
  // state number to show for it. Known now, nothing is installed and the log names the missing file. (Files
  // this install cannot look at are the service's to judge.)
  if (autostart == "1" && chosen != nullptr) {
    std::optional<extension::model::config::Config> config;
    if (kept) {
      if (auto read = extension::config::GetConfig(file); read) config = std::move(*read);
    } else if (const auto options = extension::configure::ParseArguments(arguments); options) {
      if (auto built = extension::configure::BuildConfig(*options); built) config = std::move(*built);
    }
    if (const auto missing = config ? extension::configure::MissingTlsFile(*config) : ""; !missing.empty()) {
      return Fail(install, std::string(chosen->serviceName) + " cannot start on " + file + ": " +
                               InPropertyNames(missing) +
                               ". Put the certificate and key there before the install, or install with "
                               "AUTOSTART=0 and start the service once they are there");
    }
  }
  SetProperty(install, L"ProtectDataFolder", confDir);
  SetProperty(install, L"WriteBrowserPolicy", Property(install, L"BROWSER_ORIGIN"));
  // The service's name and the file it runs on, for EnableService to point to the log when the start fails.
  SetProperty(install, L"EnableService",
              autostart == "1" && chosen != nullptr ? Join({chosen->serviceName, file}) : "");
  return ERROR_SUCCESS;
}

// Deferred: the data folder readable and writable by SYSTEM and Administrators alone (the HTTPS key may live
// there), applied to what is in it already as well.
extern "C" __declspec(dllexport) UINT __stdcall ProtectDataFolder(MSIHANDLE install) {
  const std::string folder = Property(install, L"CustomActionData");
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
  const auto arguments = Split(Property(install, L"CustomActionData"));
  if (arguments.empty()) return ERROR_SUCCESS;
  // The agent makes no folder for its log file at start; LOG_DIR may name one that does not exist yet.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--log-dir" && !arguments[i + 1].empty()) {
      std::error_code error;
      std::filesystem::create_directories(std::filesystem::path(Widen(arguments[i + 1])), error);
      if (error) return Fail(install, "Making the log folder " + arguments[i + 1] + " failed: " + error.message());
    }
  }
  std::string error;
  const int status = RunConfigure(install, arguments, error);
  if (status != extension::configure::EXIT_DONE) {
    return Fail(install, InPropertyNames(error.empty() ? "writing the configuration failed" : error));
  }
  return ERROR_SUCCESS;
}

// Rollback of WriteConfiguration: takes away the file it made, never one the site had.
extern "C" __declspec(dllexport) UINT __stdcall UndoConfiguration(MSIHANDLE install) {
  const std::string file = Property(install, L"CustomActionData");
  if (!file.empty()) ::DeleteFileW(Widen(file).c_str());
  return ERROR_SUCCESS;
}

// Why the service on `file` may not have started, for the log: the agent writes its reason into its log file,
// which the service manager's state does not show.
static std::string WhereToLook(const std::string& file) {
  const auto config = extension::config::GetConfig(file);
  if (!config) return "; its configuration cannot be read: " + config.error().text;
  if (config->log.writeToFile) return "; its log " + config->log.logFilePath + " says why";
  return "; it logs to standard error, which a service keeps nowhere (LOG_DIR gives it a log file)";
}

// Deferred, after the services are registered: the chosen one starts with Windows and is started now. Its data:
// the service's name and its configuration file.
extern "C" __declspec(dllexport) UINT __stdcall EnableService(MSIHANDLE install) {
  const auto data = Split(Property(install, L"CustomActionData"));
  if (data.empty()) return ERROR_SUCCESS;
  const std::string& name = data.front();
  const std::string file = data.size() > 1 ? data[1] : "";
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.Get() == nullptr) return Fail(install, Win32Failure("Opening the service manager", ::GetLastError()));
  ServiceHandle service(
      ::OpenServiceW(manager.Get(), Widen(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS));
  if (service.Get() == nullptr) return Fail(install, Win32Failure("Opening the service " + name, ::GetLastError()));
  if (!::ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
    return Fail(install, Win32Failure("Setting " + name + " to start automatically", ::GetLastError()));
  }
  if (!::StartServiceW(service.Get(), 0, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING) {
      return Fail(install, Win32Failure("Starting " + name, error) + WhereToLook(file));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + SERVICE_START_TIMEOUT;
  SERVICE_STATUS status{};
  while (::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_START_PENDING &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (status.dwCurrentState != SERVICE_RUNNING) {
    // The agent ends a failed start with its own status, which the service manager reports as a service-specific
    // error; any other code is the service manager's.
    std::string state = "state " + std::to_string(status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      state = "it stopped with status " + std::to_string(status.dwServiceSpecificExitCode);
    } else if (status.dwCurrentState == SERVICE_STOPPED) {
      state =
          "it stopped: " + std::to_string(status.dwWin32ExitCode) + " (" + SystemMessage(status.dwWin32ExitCode) + ")";
    }
    return Fail(install, name + " did not start (" + state + ")" + WhereToLook(file));
  }
  Log(install, INSTALLMESSAGE_INFO, name + " starts automatically and is running");
  return ERROR_SUCCESS;
}

// Deferred: BROWSER_ORIGIN's policies for Chrome, Edge and Firefox, as clinic_agent_configure writes them, and
// the origin remembered for the next install.
extern "C" __declspec(dllexport) UINT __stdcall WriteBrowserPolicy(MSIHANDLE install) {
  const std::string origin = Property(install, L"CustomActionData");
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
