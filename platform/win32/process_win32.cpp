// The running process and detached children on Win32. A server started for
// a script must not hold the script's console or pipes: it is created
// without inherited handles, without a console and in a process group of
// its own. Standard output is written with WriteFile, byte for byte (the C
// runtime's text mode would put a CR before every LF).
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32/wide.h"

namespace lorvane::platform {

std::optional<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(),
                                         static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return toUtf8(path);
    }
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

namespace {

// One argument as the C runtime's command-line parser reads it back: in
// double quotes when it holds a blank, a tab or a quote (or is empty), with
// backslashes doubled before a quote and before the closing quote.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() &&
      argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line.append(argument);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring commandLineOf(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line.push_back(L' ');
    appendQuoted(line, toWide(argument));
  }
  return line;
}

}  // namespace

SpawnResult spawnDetached(const DetachedProcess& process) {
  // Standard output and error of the child: the output file, handed over
  // by name in the environment, since no handle may be inherited. The
  // server opens it itself when it has no output of its own.
  std::wstring environment;
  if (const wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      if (_wcsnicmp(entry, L"LORVANE_OUTPUT_FILE=", 20) == 0) continue;
      environment.append(entry);
      environment.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(const_cast<wchar_t*>(block));
  }
  if (!process.outputFile.empty()) {
    environment.append(L"LORVANE_OUTPUT_FILE=" + toWide(process.outputFile));
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');

  std::wstring commandLine = commandLineOf(process.arguments);
  const std::wstring application = toWide(process.path);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr,
                        nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS |
                            CREATE_NEW_PROCESS_GROUP,
                        environment.data(), nullptr, &startup, &info)) {
    SpawnResult failed;
    failed.status = Status::fromLastError();
    return failed;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // The child opens its output file itself; a file it cannot use shows in
  // its own report, not here.
  SpawnResult result;
  result.processId = static_cast<int>(info.dwProcessId);
  return result;
}

// The system keeps no zombies: a child that has ended cannot be opened, or
// its handle is signalled.
bool childHasEnded(int processId) {
  if (processId <= 0) return true;
  HANDLE child =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
  if (child == nullptr) return ::GetLastError() != ERROR_ACCESS_DENIED;
  const bool ended = ::WaitForSingleObject(child, 0) == WAIT_OBJECT_0;
  ::CloseHandle(child);
  return ended;
}

// The server has no console to send a break to; a child that lost the race
// for the lock holds nothing yet, so it is ended outright.
void stopChild(int processId) {
  if (processId <= 0) return;
  HANDLE child =
      ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId));
  if (child == nullptr) return;
  ::TerminateProcess(child, 1);
  ::CloseHandle(child);
}

void lowerThreadPriority() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

namespace {

Status writeAllTo(DWORD which, std::string_view data) {
  HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    return Status::fromCode(ERROR_INVALID_HANDLE);
  }
  // A console takes text in UTF-16; files and pipes get the bytes.
  DWORD mode = 0;
  if (::GetFileType(out) == FILE_TYPE_CHAR && ::GetConsoleMode(out, &mode)) {
    const std::wstring text = toWide(data);
    DWORD written = 0;
    if (!::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()),
                         &written, nullptr)) {
      return Status::fromLastError();
    }
    return Status::ok();
  }
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk =
        static_cast<DWORD>(data.size() > (1u << 20) ? (1u << 20) : data.size());
    if (!::WriteFile(out, data.data(), chunk, &written, nullptr)) {
      return Status::fromLastError();
    }
    data.remove_prefix(written);
  }
  return Status::ok();
}

}  // namespace

Status writeStandardOutput(std::string_view data) {
  return writeAllTo(STD_OUTPUT_HANDLE, data);
}
Status writeStandardError(std::string_view data) {
  return writeAllTo(STD_ERROR_HANDLE, data);
}

// A write to a pipe whose reader has gone fails with an error on Win32;
// nothing ends the process.
void ignoreBrokenPipe() {}

}  // namespace lorvane::platform
