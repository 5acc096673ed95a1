// poke.exe: sends the server's window what a user or the system would, for
// the desktop test: poke close TITLE (WM_CLOSE), poke quit TITLE (WM_QUIT,
// as a system that ends the program's message loop), poke command ID TITLE
// (WM_COMMAND), poke syscommand ID TITLE (WM_SYSCOMMAND). Finds the window
// by its exact text; exit code 0 when the message was posted, 1 when there
// is no such window.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), length);
  result.resize(result.size() - 1);
  return result;
}

HWND findExactly(const std::wstring& title) {
  HWND window = nullptr;
  while ((window = ::FindWindowExW(nullptr, window, nullptr, title.c_str()))) {
    wchar_t text[1024] = {};
    ::GetWindowTextW(window, text, 1024);
    if (title == text) return window;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string verb = argv[1];
  const bool withId = verb == "command" || verb == "syscommand";
  if (withId && argc < 4) return 2;
  HWND window = findExactly(wide(argv[withId ? 3 : 2]));
  if (window == nullptr) return 1;
  if (verb == "close") {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  } else if (verb == "quit") {
    ::PostMessageW(window, WM_QUIT, 0, 0);
  } else if (withId) {
    const auto id = static_cast<WPARAM>(std::strtoul(argv[2], nullptr, 10));
    ::PostMessageW(window, verb == "command" ? WM_COMMAND : WM_SYSCOMMAND, id,
                   0);
  } else {
    return 2;
  }
  return 0;
}
