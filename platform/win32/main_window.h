// The server's main window, shared inside the Win32 backend: the event loop
// creates it, the registry gives it the server title, the tray icon and the
// boxes belong to it. Private window messages are numbered here.
#pragma once

#include <windows.h>

namespace lorvane::platform {

// A notice of the reader thread waits (received bytes, a read failure).
inline constexpr UINT UM_RECEIVED = 1125;
// A notice of a modem-line change waits.
inline constexpr UINT UM_LINE_STATUS = 1126;
// A mouse action on the tray icon.
inline constexpr UINT UM_TRAY = 3023;

// Resources of Lorvane.exe.
inline constexpr int idTrayImage0 = 102;
inline constexpr int idTrayImage1 = 103;
inline constexpr int idWindowIcon = 128;
inline constexpr int idTrayMenu = 129;
inline constexpr int idVersionString = 101;
inline constexpr int idVersionBox = 100;
inline constexpr UINT sysCommandVersion = 16;

// The main window of this process, or null before it exists.
HWND mainWindow();
void setMainWindow(HWND window);

// The version box while it is open (the event loop routes its keys).
HWND versionBoxWindow();

}  // namespace lorvane::platform
