// The program the process tests start: a Windows program, since Wine passes
// no output of a Linux one back through the pipes. Its arguments are steps,
// done in order:
//   out N        N bytes to stdout, 'a' to 'z' over and over
//   err N        N numbered lines to stderr
//   err-bytes N  N bytes to stderr with no line break
//   close        closes stdout and stderr
//   pid FILE     writes its process id to FILE
//   spawn FILE   starts a copy of itself that writes its id to FILE and sleeps,
//                holding our outputs open too; goes on once FILE is there
//   spawn-detached FILE   the same without our outputs
//   nest FILE    runs, through the platform layer, a copy that writes its id to
//                FILE and sleeps
//   sleep MS     sleeps
//   exit CODE    exits with CODE
//   args ...     writes every argument after it to stdout, each ended by a NUL
// Output goes straight to the handles with WriteFile: no C runtime text mode
// turning "\n" into "\r\n".

#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(),
                     static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20)), &n, nullptr))
      std::exit(90);
    bytes.remove_prefix(n);
  }
}

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring self_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Written aside and moved into place, so a reader never sees half a number.
void write_pid(const std::wstring& file, DWORD pid) {
  const std::wstring part = file + L".part";
  HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::exit(91);
  write_all(h, std::to_string(pid));
  ::CloseHandle(h);
  if (!::MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) std::exit(92);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    if (step == L"args") {
      for (++i; i < argc; ++i) write_all(out, utf8(argv[i]) + '\0');
      break;
    }
    if (step == L"close") {
      ::CloseHandle(out);
      ::CloseHandle(err);
      continue;
    }
    if (i + 1 >= argc) return 99;
    const std::wstring value = argv[++i];
    if (step == L"out") {
      std::string bytes(std::stoul(value), '\0');
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + k % 26);
      write_all(out, bytes);
    } else if (step == L"err") {
      std::string lines;
      for (unsigned long k = 1, n = std::stoul(value); k <= n; ++k)
        lines += "line " + std::to_string(k) + " of the error output\n";
      write_all(err, lines);
    } else if (step == L"err-bytes") {
      write_all(err, std::string(std::stoul(value), 'e'));
    } else if (step == L"pid") {
      write_pid(value, ::GetCurrentProcessId());
    } else if (step == L"spawn" || step == L"spawn-detached") {
      std::wstring line = L"\"" + self_path() + L"\" pid \"" + value + L"\" sleep 600000";
      STARTUPINFOW startup{sizeof startup};
      // Detached: no standard handles and no share in our console, whose
      // host under Wine holds our outputs for as long as anyone is attached.
      const bool detached = step != L"spawn";
      if (detached) startup.dwFlags = STARTF_USESTDHANDLES;
      PROCESS_INFORMATION started{};
      if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, !detached,
                            detached ? DETACHED_PROCESS : 0, nullptr, nullptr, &startup, &started))
        return 93;
      ::CloseHandle(started.hThread);
      ::CloseHandle(started.hProcess);
      while (::GetFileAttributesW(value.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(10);
    } else if (step == L"nest") {
      const auto run = lumbra::platform::run_process(lumbra::platform::executable_path().value(),
                                                     {"pid", utf8(value), "sleep", "600000"});
      return run.result ? run.result->exit_code : 94;
    } else if (step == L"sleep") {
      ::Sleep(std::stoul(value));
    } else if (step == L"exit") {
      return std::stoi(value);
    } else {
      return 98;
    }
  }
  return 0;
}
