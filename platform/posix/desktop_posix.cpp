// The POSIX build is headless: no notification area, no boxes. The tray's
// state, its tip (in the registry record) and the report lines stand in.
#include "platform/desktop.h"

namespace lorvane::platform {

void showTrayIcon(int, std::string_view) {}
void removeTrayIcon() {}
Status showErrorBox(std::string_view, std::string_view) { return Status::ok(); }
void showVersionBox() {}
void setServerTitle(std::string_view) {}
std::optional<int> findServerWindow(std::string_view) { return std::nullopt; }

}  // namespace lorvane::platform
