#pragma once

// The Windows handles that are not kernel objects' HANDLEs, each with the call that closes it. Windows only,
// and it includes <windows.h>: kept apart from handle.h, which every program includes.
#ifdef _WIN32

#include <windows.h>

#include "extension/platform/handle.h"

namespace extension::platform {

// An open registry key (never one of the predefined roots, such as HKEY_LOCAL_MACHINE, which are not closed).
struct RegistryKeyTraits {
  using Native = HKEY;
  static constexpr HKEY None() { return nullptr; }
  static bool IsOpen(HKEY key) { return key != nullptr; }
  static int Close(HKEY key) { return static_cast<int>(::RegCloseKey(key)); }
};
using RegistryKey = OwnedHandle<RegistryKeyTraits>;

// The service manager or one service in it (OpenSCManager, OpenService).
struct ServiceHandleTraits {
  using Native = SC_HANDLE;
  static constexpr SC_HANDLE None() { return nullptr; }
  static bool IsOpen(SC_HANDLE handle) { return handle != nullptr; }
  static int Close(SC_HANDLE handle) { return ::CloseServiceHandle(handle) ? 0 : static_cast<int>(::GetLastError()); }
};
using ServiceHandle = OwnedHandle<ServiceHandleTraits>;

}  // namespace extension::platform

#endif  // _WIN32
