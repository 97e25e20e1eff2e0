#include "platform/process.h"

#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/output_tail.h"
#include "platform/paths.h"
#include "platform/win/handle.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace lumbra::platform {

namespace {

using win::Handle;

Handle own(HANDLE h) {
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// One argument as the C runtime and CommandLineToArgvW read it back: quoted
// when it is empty or holds white space or quotes; backslashes doubled only
// where a quote follows them.
void append_quoted(NativePath& line, const NativePath& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == NativePath::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program's own name is read up to the next quote, with no escapes; a
// file name cannot hold a quote, so quoting it whole is always right.
std::optional<NativePath> command_line(const NativePath& program,
                                       const std::vector<std::string>& args) {
  NativePath line = L'"' + program + L'"';
  for (const auto& a : args) {
    const NativePath arg = text_to_native(a);
    // A NUL would silently end the argument, and the command line with it.
    if (arg.find(L'\0') != NativePath::npos) return std::nullopt;
    line += L' ';
    append_quoted(line, arg);
  }
  return line;
}

// Our read end of a pipe, read with overlapped I/O so that one thread can wait
// on both outputs and the process at once; the child gets an ordinary write end.
struct OutputPipe {
  Handle read;
  Handle event;
  OVERLAPPED overlapped{};
  bool pending = false;
  bool open = true;
  static constexpr DWORD BUFFER_SIZE = 65536;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(BUFFER_SIZE);

  ~OutputPipe() {
    // The system writes into `buffer` until a pending read is done with.
    if (pending) {
      DWORD n = 0;
      ::CancelIoEx(read.get(), &overlapped);
      ::GetOverlappedResult(read.get(), &overlapped, &n, TRUE);
    }
  }

  // The write end for the child, or the error code.
  std::variant<Handle, DWORD> create() {
    static std::atomic<unsigned> serial{0};
    event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return ::GetLastError();
    overlapped.hEvent = event.get();
    NativePath name;
    for (int attempt = 0;; ++attempt) {
      name = L"\\\\.\\pipe\\lumbra-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(serial++) + L"-" + std::to_wstring(::GetTickCount64());
      // First instance only: a pipe someone else made under our name is not ours.
      read = own(::CreateNamedPipeW(
          name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
          BUFFER_SIZE, 0, nullptr));
      if (read) break;
      const DWORD error = ::GetLastError();
      if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) return error;
      if (attempt == 10) return error;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle write = own(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
    if (!write) return ::GetLastError();
    return write;
  }

  // Starts the next read unless one is under way; false once the pipe is closed.
  void start_read() {
    if (!open || pending) return;
    if (::ReadFile(read.get(), buffer.get(), BUFFER_SIZE, nullptr, &overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING)
      pending = true;
    else
      open = false;  // broken: every write end is closed
  }

  // What a finished read brought, if one has finished.
  std::optional<std::string_view> take() {
    if (!pending) return std::nullopt;
    DWORD n = 0;
    if (::GetOverlappedResult(read.get(), &overlapped, &n, FALSE)) {
      pending = false;
      return std::string_view(buffer.get(),
                              n);  // a zero-byte write reads as nothing, not as the end
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return std::nullopt;
    pending = false;
    open = false;
    return std::nullopt;
  }
};

enum class Ended { Exited, TimedOut, Cancelled };

// Reads both pipes until both are closed and the child has exited: a tool that
// closes its outputs and keeps running is still under its limit and its stop.
// Stdout beyond `max_out` is counted and dropped, stderr keeps its last
// ERR_TAIL_BYTES, so a runaway tool cannot exhaust memory.
Ended wait_for_end(HANDLE process, OutputPipe& out_pipe, OutputPipe& err_pipe, std::string& out,
                   std::size_t& out_size, OutputTail& err, std::size_t max_out,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  OutputPipe* pipes[2] = {&out_pipe, &err_pipe};
  bool exited = false;
  const bool stoppable = current_cancel_flag() != nullptr;
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      pipes[i]->start_read();
      while (auto piece = pipes[i]->take()) {
        if (i == 0) {
          if (out.size() < max_out)
            out.append(piece->substr(0, std::min(piece->size(), max_out - out.size())));
          out_size += piece->size();
        } else {
          err.add(*piece);
        }
        pipes[i]->start_read();
      }
    }
    if (!exited) exited = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (!out_pipe.open && !err_pipe.open && exited) return Ended::Exited;

    if (cancel_requested()) return Ended::Cancelled;
    DWORD wait_ms = stoppable ? static_cast<DWORD>(CANCEL_POLL.count()) : INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Ended::TimedOut;
      wait_ms = static_cast<DWORD>(std::min<std::int64_t>(left.count(), wait_ms));
    }
    HANDLE waits[3];
    DWORD count = 0;
    for (const OutputPipe* p : pipes)
      if (p->pending) waits[count++] = p->event.get();
    if (!exited) waits[count++] = process;
    if (::WaitForMultipleObjects(count, waits, FALSE, wait_ms) == WAIT_FAILED) return Ended::Exited;
  }
}

// The attribute list that hands the child exactly these handles, so runs on
// other threads never inherit each other's pipes.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  // 0, or the error code.
  DWORD build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return ::GetLastError();
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return ::GetLastError();
    return 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<std::byte[]> storage_;
  bool ready_ = false;
};

// A job whose processes all end when it is closed: when the run ends, and when
// we do, however that happens.
Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return nullptr;
  return job;
}

// The exit code of processes the run ends itself.
constexpr UINT KILLED_EXIT_CODE = 1;

}  // namespace

CapturedRun run_process(const std::string& program, const std::vector<std::string>& args,
                        std::size_t max_out, std::chrono::milliseconds time_limit) {
  CapturedRun run;
  if (cancel_requested()) {
    run.cancelled = true;
    run.failure.error = CANCELLED_TEXT;
    return run;
  }
  const auto fail = [&run](DWORD code) {
    run.failure.error = os_error_text(static_cast<int>(code));
    return std::move(run);
  };

  const NativePath native_program = text_to_native(program);
  auto line = command_line(native_program, args);
  if (!line || native_program.find(L'\0') != NativePath::npos) return fail(ERROR_BAD_ARGUMENTS);

  OutputPipe out_pipe, err_pipe;
  auto out_write = out_pipe.create();
  if (auto* error = std::get_if<DWORD>(&out_write)) return fail(*error);
  auto err_write = err_pipe.create();
  if (auto* error = std::get_if<DWORD>(&err_write)) return fail(*error);
  // Standard input reads as empty, never as our own.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null_input = own(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_input) return fail(::GetLastError());

  Handle job = kill_on_close_job();
  if (!job) return fail(::GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = std::get<Handle>(out_write).get();
  startup.StartupInfo.hStdError = std::get<Handle>(err_write).get();
  InheritList inherited({startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                         startup.StartupInfo.hStdError});
  if (const DWORD error = inherited.build()) return fail(error);
  startup.lpAttributeList = inherited.list();

  // Suspended until it is in the job, so nothing it starts can escape it.
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(native_program.c_str(), line->data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &started))
    return fail(::GetLastError());
  const Handle process(started.hProcess);
  const Handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), KILLED_EXIT_CODE);
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail(error);
  }
  ::ResumeThread(thread.get());

  // Only the child may hold the write ends, or the pipes never report their end.
  std::get<Handle>(out_write).reset();
  std::get<Handle>(err_write).reset();
  null_input.reset();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit.count() > 0) deadline = std::chrono::steady_clock::now() + time_limit;
  ProcessResult result;
  OutputTail err(ERR_TAIL_BYTES);
  switch (wait_for_end(process.get(), out_pipe, err_pipe, result.out, run.out_size, err, max_out,
                       deadline)) {
    case Ended::Exited:
      break;
    case Ended::TimedOut:
      run.timed_out = true;
      break;
    case Ended::Cancelled:
      run.cancelled = true;
      break;
  }
  result.err = err.take();

  // Whatever the program left running goes with it, and on a time-out or a
  // stop the program too.
  ::TerminateJobObject(job.get(), KILLED_EXIT_CODE);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // NTSTATUS codes such as 0xC0000005 read as the negative numbers tools print.
  result.exit_code = static_cast<int>(code);
  run.result = std::move(result);
  return run;
}

std::optional<std::string> executable_path() {
  // Long paths exceed MAX_PATH: grow until the name fits with its NUL.
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    NativePath buffer(size, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) {
      buffer.resize(n);
      return path_to_text(buffer);
    }
  }
  return std::nullopt;
}

}  // namespace lumbra::platform
