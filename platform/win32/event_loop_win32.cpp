// The main thread's event loop on Win32: a real top-level window that is
// never shown and whose text becomes the server title. A 10 ms timer
// (SetTimer) drives the tick; notices of the reader arrive as posted
// messages; a ReadDirectoryChangesW watch on snd wakes the loop as soon as
// a file lands there; the window's close and cancel commands, the tray
// menu's commands and the system menu's version command become control
// signals. Every handler runs on this thread, one at a time: a modal loop
// (the tray menu) may dispatch the timer, but nothing modal is ever opened
// from inside a handler, and a message that arrives while a handler runs is
// taken up afterwards.
#include <windows.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/win32/main_window.h"
#include "platform/win32/wakeup_access.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

namespace {

constexpr UINT_PTR timerId = 1;
constexpr UINT timerMillis = 10;
constexpr UINT menuExitId = 32771;
constexpr UINT menuAboutId = 32773;
constexpr wchar_t windowClassName[] = L"LorvaneServerWindow";

HWND theMainWindow = nullptr;

}  // namespace

HWND mainWindow() { return theMainWindow; }
void setMainWindow(HWND window) { theMainWindow = window; }

struct EventLoop::Impl {
  EventLoop* loop = nullptr;
  EventHandler* handler = nullptr;
  HWND window = nullptr;
  Status status = Status::ok();  // why the window could not be made
  bool inHandler = false;
  std::vector<ControlSignal> pendingSignals;
  bool wakePending = false;
  std::int64_t lastTick = 0;

  // Runs one handler unless another one is running (a modal loop inside
  // it dispatching our messages); returns false when it had to wait.
  template <typename Call>
  bool once(Call call) {
    if (inHandler || handler == nullptr || loop->stopped_) return false;
    inHandler = true;
    call(*handler);
    inHandler = false;
    while (!pendingSignals.empty() && handler != nullptr && !loop->stopped_) {
      const ControlSignal next = pendingSignals.front();
      pendingSignals.erase(pendingSignals.begin());
      inHandler = true;
      handler->onSignal(next);
      inHandler = false;
    }
    return true;
  }

  int interval() const {
    const int wanted = handler ? handler->tickMillis() : 0;
    return wanted > 0 ? wanted : loop->tickMillis_;
  }

  void onTimer() {
    if (wakePending) onNotice();
    const std::int64_t now = monotonicMillis();
    if (now < lastTick + interval()) return;
    if (once([](EventHandler& h) { h.onTick(); })) lastTick = now;
  }

  void onNotice() {
    loop->wakeup_.clear();
    wakePending = !once([](EventHandler& h) { h.onWakeup(); });
  }

  // The watch's read has ended; the handler takes its events, which
  // starts the next read.
  void onDirectory() {
    once([](EventHandler& h) { h.onDirectoryChanged(); });
  }

  // A command that arrives while a handler runs (a modal loop inside it
  // dispatching our messages) is carried out right after that handler,
  // never dropped.
  void onSignal(ControlSignal signal) {
    if (inHandler) {
      pendingSignals.push_back(signal);
      return;
    }
    once([signal](EventHandler& h) { h.onSignal(signal); });
  }

  void showTrayMenu() {
    POINT cursor{};
    ::GetCursorPos(&cursor);
    ::SetForegroundWindow(window);
    HMENU menu =
        ::LoadMenuW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(idTrayMenu));
    if (menu == nullptr) return;
    if (HMENU popup = ::GetSubMenu(menu, 0)) {
      ::TrackPopupMenu(popup, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window,
                       nullptr);
    }
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam,
                                     LPARAM lParam);
};

LRESULT CALLBACK EventLoop::Impl::windowProc(HWND window, UINT message,
                                             WPARAM wParam, LPARAM lParam) {
  auto* impl = reinterpret_cast<EventLoop::Impl*>(
      ::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  if (impl == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_TIMER:
      if (wParam == timerId) impl->onTimer();
      return 0;
    case UM_RECEIVED:
    case UM_LINE_STATUS:
      impl->onNotice();
      return 0;
    case WM_WINDOWPOSCHANGING: {
      // Every attempt to show the window is turned away.
      auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
      position->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
      break;
    }
    case WM_CLOSE:
      impl->onSignal(ControlSignal::cancel);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDCANCEL:
          impl->onSignal(ControlSignal::cancel);
          return 0;
        case IDOK:
          return 0;
        case menuExitId:
          impl->onSignal(ControlSignal::menuExit);
          return 0;
        case menuAboutId:
          impl->onSignal(ControlSignal::menuAbout);
          return 0;
        default:
          break;
      }
      break;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == sysCommandVersion) {
        impl->onSignal(ControlSignal::menuAbout);
        return 0;
      }
      break;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<LRESULT>(::LoadIconW(
          ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(idWindowIcon)));
    default:
      if (message == UM_TRAY) {
        if (static_cast<UINT>(lParam) == WM_RBUTTONDOWN) impl->showTrayMenu();
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

namespace {

void addVersionItem(HWND window) {
  HMENU system = ::GetSystemMenu(window, FALSE);
  if (system == nullptr) return;
  wchar_t text[256] = {};
  if (::LoadStringW(::GetModuleHandleW(nullptr), idVersionString, text, 256) >
      0) {
    ::AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(system, MF_STRING, sysCommandVersion, text);
  }
}

}  // namespace

EventLoop::EventLoop(int tickMillis)
    : impl_(std::make_unique<Impl>()), tickMillis_(tickMillis) {
  impl_->loop = this;
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Impl::windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(idWindowIcon));
  windowClass.lpszClassName = windowClassName;
  ::RegisterClassExW(&windowClass);
  impl_->window = ::CreateWindowExW(WS_EX_APPWINDOW, windowClassName, L"",
                                    WS_POPUP | WS_SYSMENU, 0, 0, 10, 10,
                                    nullptr, nullptr, instance, impl_.get());
  if (impl_->window == nullptr) impl_->status = Status::fromLastError();
  if (impl_->window != nullptr) {
    setMainWindow(impl_->window);
    if (HICON icon = ::LoadIconW(instance, MAKEINTRESOURCEW(idWindowIcon))) {
      ::SendMessageW(impl_->window, WM_SETICON, ICON_BIG,
                     reinterpret_cast<LPARAM>(icon));
      ::SendMessageW(impl_->window, WM_SETICON, ICON_SMALL,
                     reinterpret_cast<LPARAM>(icon));
    }
    addVersionItem(impl_->window);
    WakeupAccess::postTo(wakeup_, impl_->window);
  }
}

EventLoop::~EventLoop() {
  WakeupAccess::postTo(wakeup_, nullptr);
  if (impl_->window != nullptr) {
    setMainWindow(nullptr);
    ::DestroyWindow(impl_->window);
  }
}

// The console control events (Ctrl+C, a closed console) are the cancel
// command of a console; the server has no console, and the window's own
// close and cancel commands play that part.
Status EventLoop::captureSignals() { return Status::ok(); }

Status EventLoop::status() const { return impl_->status; }

void EventLoop::run(EventHandler& handler) {
  if (impl_->window == nullptr) return;
  impl_->handler = &handler;
  impl_->lastTick = monotonicMillis();
  ::SetTimer(impl_->window, timerId, timerMillis, nullptr);
  while (!stopped_) {
    // A watch whose directory went away has no handle until it is
    // watched again; the tick goes on meanwhile.
    HANDLE handles[1] = {watch_ ? watch_->handle() : invalidNativeHandle};
    const DWORD count = handles[0] != invalidNativeHandle ? 1 : 0;
    const DWORD woke = ::MsgWaitForMultipleObjectsEx(
        count, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (count == 1 && woke == WAIT_OBJECT_0) impl_->onDirectory();
    MSG message{};
    while (!stopped_ && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        stopped_ = true;
        break;
      }
      HWND box = versionBoxWindow();
      if (box != nullptr && ::IsDialogMessageW(box, &message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  ::KillTimer(impl_->window, timerId);
  impl_->handler = nullptr;
}

}  // namespace lorvane::platform
