// The server on the Win32 desktop: its tray icon (two images, a tip, a
// right-click menu handled by the event loop), the version box and the
// error boxes.
//
// A modal message box runs a message loop of its own, which would run the
// timer's dispatcher passes and the reader's notices inside whatever
// handler showed the box. Each box therefore lives on a thread of its own,
// owned by `boxes` below; the server keeps serving while it is open. The
// version box is modeless on the main thread for the same reason.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/desktop.h"
#include "platform/win32/main_window.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

// Tray-icon state; only the main thread touches it.
bool trayAdded = false;
HWND versionBox = nullptr;

HICON trayImage(int image) {
  return static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr),
                   MAKEINTRESOURCEW(image == 0 ? idTrayImage0 : idTrayImage1),
                   IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                   ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
}

bool boxesWanted() {
  const char* off = std::getenv("LORVANE_NO_MESSAGE_BOXES");
  return off == nullptr || *off == '\0' || std::string_view(off) == "0";
}

// The open error boxes, each with its thread. A repeat of an open box is
// not shown; a box that has been dismissed is joined at the next report.
// When the process ends, open boxes are closed and their threads joined.
class ErrorBoxes {
 public:
  ~ErrorBoxes() {
    std::list<std::shared_ptr<Box>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(boxes_);
    }
    for (auto& box : all) {
      // Close the box (an OK answer) so its thread returns.
      for (int attempt = 0; attempt < 200 && !box->done; ++attempt) {
        ::EnumThreadWindows(
            box->threadId,
            [](HWND window, LPARAM) -> BOOL {
              ::PostMessageW(window, WM_COMMAND, IDOK, 0);
              return TRUE;
            },
            0);
        ::Sleep(5);
      }
      // A box that would not close within a second (its window not made
      // yet) is left to the end of the process rather than waited for; its
      // thread shares the record, so nothing it touches goes away.
      if (box->done) {
        box->thread.join();
      } else {
        box->thread.detach();
      }
    }
  }

  Status show(std::string caption, std::string text) {
    std::lock_guard lock(mutex_);
    boxes_.remove_if([](const std::shared_ptr<Box>& box) {
      if (!box->done) return false;
      box->thread.join();
      return true;
    });
    const bool open = std::any_of(
        boxes_.begin(), boxes_.end(), [&](const std::shared_ptr<Box>& box) {
          return box->caption == caption && box->text == text;
        });
    if (open) return Status::ok();
    auto box = std::make_shared<Box>();
    box->caption = std::move(caption);
    box->text = std::move(text);
    try {
      box->thread = std::thread([box] {
        box->threadId = ::GetCurrentThreadId();
        ::MessageBoxW(nullptr, toWide(box->text).c_str(),
                      toWide(box->caption).c_str(),
                      MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        box->done = true;
      });
    } catch (const std::system_error& error) {
      // A box shown on the caller's thread would run the server's handlers
      // inside its own message loop: the box is left out and the caller
      // told, while the report line stands.
      return statusOf(error);
    }
    boxes_.push_back(std::move(box));
    return Status::ok();
  }

 private:
  struct Box {
    std::string caption;
    std::string text;
    std::thread thread;
    std::atomic<DWORD> threadId{0};
    std::atomic<bool> done{false};
  };
  std::mutex mutex_;
  std::list<std::shared_ptr<Box>> boxes_;
};

ErrorBoxes& boxes() {
  static ErrorBoxes instance;
  return instance;
}

INT_PTR CALLBACK versionBoxProc(HWND dialog, UINT message, WPARAM wParam,
                                LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        ::DestroyWindow(dialog);
        return TRUE;
      }
      break;
    case WM_DESTROY:
      if (versionBox == dialog) versionBox = nullptr;
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

HWND versionBoxWindow() { return versionBox; }

void showTrayIcon(int image, std::string_view tip) {
  HWND window = mainWindow();
  if (window == nullptr) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = UM_TRAY;
  data.hIcon = trayImage(image);
  const std::wstring wide = toWide(tip);
  const std::size_t length = std::min(wide.size(), std::size(data.szTip) - 1);
  std::copy_n(wide.begin(), length, data.szTip);
  ::Shell_NotifyIconW(trayAdded ? NIM_MODIFY : NIM_ADD, &data);
  trayAdded = true;
}

void removeTrayIcon() {
  HWND window = mainWindow();
  if (!trayAdded || window == nullptr) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  trayAdded = false;
}

Status showErrorBox(std::string_view caption, std::string_view text) {
  if (!boxesWanted()) return Status::ok();
  return boxes().show(std::string(caption), std::string(text));
}

void showVersionBox() {
  if (versionBox != nullptr) {
    ::SetForegroundWindow(versionBox);
    return;
  }
  versionBox = ::CreateDialogParamW(::GetModuleHandleW(nullptr),
                                    MAKEINTRESOURCEW(idVersionBox),
                                    mainWindow(), versionBoxProc, 0);
  if (versionBox != nullptr) ::ShowWindow(versionBox, SW_SHOW);
}

std::optional<int> findServerWindow(std::string_view title) {
  const std::wstring wanted = toWide(title);
  HWND window = nullptr;
  while ((window = ::FindWindowExW(nullptr, window, nullptr, wanted.c_str()))) {
    std::wstring text(
        static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    const int n =
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text != wanted) continue;
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    return static_cast<int>(processId);
  }
  return std::nullopt;
}

void setServerTitle(std::string_view title) {
  if (HWND window = mainWindow()) {
    ::SetWindowTextW(window, toWide(title).c_str());
  }
}

}  // namespace lorvane::platform
