#include "extension/configure/browser_registry.h"

#include <windows.h>

#include <algorithm>
#include <map>

#include "extension/configure/registry_policy.h"
#include "extension/platform/win32_handles.h"
#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace extension::configure {
namespace {

using platform::RegistryKey;
using text::Narrow;
using text::Widen;

// A policy key below the browser's own (SOFTWARE\Policies\Vendor\Product, three backslashes) that a run leaves
// empty goes too: Firefox's list sits in a key of its policy's own, LocalNetworkAccess.
constexpr std::ptrdiff_t BROWSER_KEY_SEPARATORS = 3;

// The 64-bit registry's HKLM\`key`, opened for `access`; none when it cannot be.
RegistryKey OpenKey(const std::wstring& key, REGSAM access) {
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, access | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) {
    return RegistryKey();
  }
  return RegistryKey(handle);
}

api::Status Check(DWORD status, const std::string& key) {
  if (status == ERROR_SUCCESS) return {};
  return api::Fail("Writing HKLM\\" + key + " failed: " + std::to_string(status) + " (" + text::SystemMessage(status) +
                   ")");
}

// A text value in the 64-bit registry, its key made when missing.
DWORD SetText(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  HKEY created = nullptr;
  const DWORD status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                         KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) return status;
  const RegistryKey handle(created);
  return ::RegSetValueExW(handle.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::wstring Text(const std::wstring& key, const std::wstring& name) {
  const RegistryKey handle = OpenKey(key, KEY_QUERY_VALUE);
  if (!handle.IsOpen()) return {};
  std::wstring value;
  DWORD size = 0;
  if (::RegGetValueW(handle.Get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(handle.Get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
      size = 0;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
  }
  return value;
}

// The values of the list `key`: each one's name, and its text (empty for a value of another type).
std::map<std::string, std::string> Entries(const std::wstring& key) {
  std::map<std::string, std::string> entries;
  const RegistryKey handle = OpenKey(key, KEY_QUERY_VALUE);
  if (!handle.IsOpen()) return entries;
  for (DWORD index = 0;; ++index) {
    // A value name has at most 16383 characters.
    std::wstring name(16384, L'\0');
    DWORD length = static_cast<DWORD>(name.size()), type = 0;
    if (::RegEnumValueW(handle.Get(), index, name.data(), &length, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    name.resize(length);
    entries[Narrow(name)] = type == REG_SZ ? Narrow(Text(key, name)) : std::string();
  }
  return entries;
}

// Deletes the key when it has no value and no key in it.
bool DeleteIfEmpty(const std::wstring& key) {
  RegistryKey handle = OpenKey(key, KEY_QUERY_VALUE);
  if (!handle.IsOpen()) return false;
  DWORD keys = 1, values = 1;
  const bool empty = ::RegQueryInfoKeyW(handle.Get(), nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values,
                                        nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                     keys == 0 && values == 0;
  handle.Close();  // a key still open is not deleted
  return empty && ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0) == ERROR_SUCCESS;
}

// Deletes a value; and its key, when that is left with no value and no key in it.
void DeleteText(const std::wstring& key, const std::wstring& name) {
  {
    const RegistryKey handle = OpenKey(key, KEY_SET_VALUE);
    if (!handle.IsOpen()) return;
    ::RegDeleteValueW(handle.Get(), name.c_str());
  }
  DeleteIfEmpty(key);
}

// Deletes an entry of a policy list, then the list's key and the policy keys above it that it leaves empty, up
// to the browser's own policy key.
void DeletePolicyEntry(const std::wstring& key, const std::wstring& name) {
  DeleteText(key, name);
  for (std::wstring parent = key.substr(0, key.rfind(L'\\'));
       std::count(parent.begin(), parent.end(), L'\\') > BROWSER_KEY_SEPARATORS && DeleteIfEmpty(parent);) {
    parent.resize(parent.rfind(L'\\'));
  }
}

const std::wstring& ChoicesKey() {
  static const std::wstring key = Widen(CHOICES_KEY);
  return key;
}

}  // namespace

api::Result<std::string> WriteRegistryPolicies(const std::string& origin) {
  const auto before = RegistryPolicyLists(Narrow(Text(ChoicesKey(), L"BROWSER_ORIGIN")));
  const auto lists = RegistryPolicyLists(origin);
  std::string report;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto& list = lists[i];
    const std::wstring key = Widen(list.key), remembered = Widen(list.remembered);
    const auto change =
        PlanPolicyList(Entries(key), list.entry, Narrow(Text(ChoicesKey(), remembered)), before[i].entry);
    if (!change.remove.empty()) DeletePolicyEntry(key, Widen(change.remove));
    if (!change.add.empty()) {
      if (auto written = Check(SetText(key, Widen(change.add), Widen(list.entry)), list.key); !written) {
        return std::unexpected(written.error());
      }
    }
    if (change.ours.empty()) {
      DeleteText(ChoicesKey(), remembered);
    } else if (auto written = Check(SetText(ChoicesKey(), remembered, Widen(change.ours)), CHOICES_KEY); !written) {
      return std::unexpected(written.error());
    }
    report += (report.empty() ? "" : "; ") + list.remembered +
              (change.ours.empty() ? " already lists " + list.entry : " entry " + change.ours);
  }
  if (auto written = Check(SetText(ChoicesKey(), L"BROWSER_ORIGIN", Widen(origin)), CHOICES_KEY); !written) {
    return std::unexpected(written.error());
  }
  return report;
}

std::string RememberedChoice(const std::string& name) { return Narrow(Text(ChoicesKey(), Widen(name))); }

void RemoveRegistryPolicies() {
  for (const auto& list : RegistryPolicyLists(Narrow(Text(ChoicesKey(), L"BROWSER_ORIGIN")))) {
    const std::wstring key = Widen(list.key), remembered = Widen(list.remembered);
    const auto change = PlanPolicyList(Entries(key), "", Narrow(Text(ChoicesKey(), remembered)), list.entry);
    if (!change.remove.empty()) DeletePolicyEntry(key, Widen(change.remove));
    DeleteText(ChoicesKey(), remembered);
  }
  DeleteText(ChoicesKey(), L"BROWSER_ORIGIN");
}

}  // namespace extension::configure
