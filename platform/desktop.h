// The server's presence on a desktop: its icon in the notification area,
// its version box and its message boxes. A platform without a desktop (the
// POSIX build is headless) has none of them, and every call does nothing;
// the tray's state, its tip and the report lines exist all the same.
#pragma once

#include <optional>
#include <string_view>

#include "platform/status.h"

namespace lorvane::platform {

// Shows the tray icon with image 0 or 1 and the tip, adding it on the first
// call. Never blocks.
void showTrayIcon(int image, std::string_view tip);
void removeTrayIcon();

// Shows a message box with the error icon and returns at once: the box
// lives on a thread of its own, so the caller goes on serving and no
// handler runs inside the box's message loop. While a box with the same
// caption and text is open, a repeat is not shown. Boxes are off where the
// environment variable LORVANE_NO_MESSAGE_BOXES is set to anything but "0"
// (machines nobody watches); the report line is written regardless. A
// failure says why no box could be shown (no thread for it).
Status showErrorBox(std::string_view caption, std::string_view text);

// Gives the server's main window its title, by which a desktop finds the
// server (FindWindow); an empty title withdraws it. Not every desktop has
// windows to find: then it does nothing.
void setServerTitle(std::string_view title);

// The process whose window bears exactly `title` (the system's own search
// ignores case; this one does not); nullopt when there is none, or no
// desktop to look on.
std::optional<int> findServerWindow(std::string_view title);

// Opens the version box, or brings the open one to the front. Never blocks.
void showVersionBox();

}  // namespace lorvane::platform
