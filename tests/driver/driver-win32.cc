// test_driver.exe: starts one program with CreateProcessW under the exact conditions a test
// chooses, waits for it and reports what happened. A console-subsystem program, run under Wine.
//
// usage: test_driver.exe [OPTIONS]
//
//   --app PATH | --app-hex HEX      lpApplicationName (default NULL: the system takes the program
//                                   from element 0 of the command line)
//   --cmdline TEXT | --cmdline-hex HEX
//                                   lpCommandLine, exactly, element 0 included (default: the
//                                   quoted --app path). "-hex" forms take UTF-16 units as four hex
//                                   digits each ("0041d800" is "A" and an unpaired surrogate), so
//                                   any unit can be passed; "--cmdline-hex -" passes NULL.
//   --cwd PATH | --cwd-hex HEX      lpCurrentDirectory (default NULL: the driver's own)
//   --env FILE                      the environment block: FILE holds UTF-16LE units, each
//                                   variable zero-terminated, the block ending in one more zero
//                                   (a missing final zero is added); CREATE_UNICODE_ENVIRONMENT.
//                                   Default: the driver's own environment.
//   --stdin HOW | --stdout HOW | --stderr HOW
//                                   one standard handle; giving any of the three sets
//                                   STARTF_USESTDHANDLES, and the ones not given are "inherit".
//                                   HOW is one of:
//                                     inherit      the driver's own handle (inheritable copy)
//                                     null         a NULL handle
//                                     invalid      INVALID_HANDLE_VALUE
//                                     value:HEX    this raw handle value, passed unchanged
//                                     file:PATH    PATH created/truncated (stdin: opened to read)
//                                     pipe         an anonymous pipe the driver reads and reports
//                                                  (stdin: a pipe at end of data)
//                                     broken-pipe  a pipe whose read end the driver closed
//                                                  before the start (writes fail with 232)
//                                     console      the headless console (only with --console)
//                                     stdout       (--stderr only) the very handle given to stdout
//   --no-inherit                    bInheritHandles FALSE (default TRUE)
//   --creation-flags HEX            added to dwCreationFlags
//   --affinity HEX                  the program's processor affinity mask, set while it is
//                                   still suspended, before its first instruction runs
//   --console                       run the program inside a working headless console: the
//                                   driver starts a copy of itself with CREATE_NO_WINDOW only,
//                                   which starts the program and reads the console's text back
//   --ctrl-c WHEN                   GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) at WHEN: the event
//                                   goes to every process of the console, the driver's own copy
//                                   included, which takes it with a handler routine that returns
//                                   TRUE (not the ignore attribute, which the program would
//                                   inherit). Needs --console
//   --ctrl-break WHEN               GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, the program's id)
//                                   at WHEN: to the program's own process group, which this
//                                   option makes by adding CREATE_NEW_PROCESS_GROUP. Needs
//                                   --console
//   --snapshot WHEN                 the console's text at WHEN, as the final one is read.
//                                   Needs --console
//                                   WHEN is "file:PATH" (once PATH exists, looked for every 10 ms)
//                                   or "ms:N" (N ms after the start); a WHEN that has not come
//                                   when the program ends is left out
//   --actions-done FILE             created once every WHEN above has come, or the program ended
//                                   (so that a test can let a held start go on after its look)
//   --timeout-ms N                  terminate the program after N ms (default 120000)
//   --report FILE                   write the report to FILE instead of standard output
//
// The report, one "key=value" line each (values of captured data are hex):
//   exit_code=0x%08x     the program's full exit code (GetExitCodeProcess)
//   create_error=N       CreateProcessW failed with GetLastError() N (then no exit_code)
//   timed_out=1          the program was terminated after the timeout (or a failed event)
//   alive=NAMES          with timed_out: the image names of the program's children that were
//                        still running then, comma-separated (which one hung)
//   stdout=HEX           the bytes read from a "pipe" stdout (likewise stderr=HEX)
//   console=HEX          with --console: the console's text as UTF-16LE bytes, its rows up to
//                        the cursor without trailing blanks, each followed by "\n" unless the
//                        console wrapped it (the buffer is 1000 columns wide)
//   snapshot=HEX         the console's text at --snapshot's WHEN, in the same form
//   ctrl_c=R             R is "sent", or "failed:N" with GetLastError() N (likewise ctrl_break);
//                        a WHEN that did not come gives no line. An event that could not be
//                        sent ends the run at once, as the timeout does: the program would
//                        wait for it in vain
// The driver exits 0 once the report is written, 2 on a usage error, 3 on its own failure.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace {

[[noreturn]] void usage_error(const std::wstring& what) {
  fwprintf(stderr, L"test_driver: %ls\n", what.c_str());
  exit(2);
}

[[noreturn]] void driver_failure(const wchar_t* what) {
  fwprintf(stderr, L"test_driver: %ls failed with %lu\n", what, GetLastError());
  exit(3);
}

std::wstring from_hex_units(const std::wstring& hex) {
  if (hex.size() % 4 != 0) usage_error(L"hex text needs four digits per UTF-16 unit: " + hex);
  std::wstring out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    wchar_t* end = nullptr;
    std::wstring digits = hex.substr(i, 4);
    unsigned long unit = wcstoul(digits.c_str(), &end, 16);
    if (*end != 0) usage_error(L"not hex: " + digits);
    out.push_back(static_cast<wchar_t>(unit));
  }
  return out;
}

std::string to_hex(const void* data, size_t size) {
  static const char DIGITS[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 15]);
  }
  return out;
}

// When an action falls due: once `file` exists, or else `ms` after the program's start.
struct When {
  bool given = false;
  std::wstring file;
  DWORD ms = 0;
};

When parse_when(const std::wstring& opt, const std::wstring& spec) {
  When w;
  w.given = true;
  if (spec.rfind(L"file:", 0) == 0 && spec.size() > 5) {
    w.file = spec.substr(5);
  } else if (spec.rfind(L"ms:", 0) == 0 && spec.size() > 3) {
    w.ms = static_cast<DWORD>(wcstoul(spec.c_str() + 3, nullptr, 10));
  } else {
    usage_error(opt + L" needs file:PATH or ms:N, not " + spec);
  }
  return w;
}

bool has_come(const When& w, ULONGLONG start_tick) {
  if (!w.file.empty()) return GetFileAttributesW(w.file.c_str()) != INVALID_FILE_ATTRIBUTES;
  return GetTickCount64() - start_tick >= w.ms;
}

struct Options {
  bool has_app = false;
  std::wstring app;
  bool has_cmdline = false;
  bool null_cmdline = false;
  std::wstring cmdline;
  bool has_cwd = false;
  std::wstring cwd;
  std::wstring env_file;
  std::wstring std_spec[3] = {L"inherit", L"inherit", L"inherit"};
  bool use_std_handles = false;
  bool inherit = true;
  DWORD creation_flags = 0;
  DWORD_PTR affinity = 0;  // 0: the driver's own
  bool console = false;
  When ctrl_c, ctrl_break, snapshot;
  std::wstring actions_done;
  DWORD timeout_ms = 120000;
  std::wstring report;
};

Options parse_options(int argc, wchar_t** argv, int first) {
  Options o;
  for (int i = first; i < argc; ++i) {
    std::wstring opt = argv[i];
    auto value = [&]() -> std::wstring {
      if (i + 1 >= argc) usage_error(opt + L" needs a value");
      return argv[++i];
    };
    if (opt == L"--app") {
      o.has_app = true, o.app = value();
    } else if (opt == L"--app-hex") {
      o.has_app = true, o.app = from_hex_units(value());
    } else if (opt == L"--cmdline") {
      o.has_cmdline = true, o.cmdline = value();
    } else if (opt == L"--cmdline-hex") {
      std::wstring v = value();
      o.has_cmdline = true;
      if (v == L"-")
        o.null_cmdline = true;
      else
        o.cmdline = from_hex_units(v);
    } else if (opt == L"--cwd") {
      o.has_cwd = true, o.cwd = value();
    } else if (opt == L"--cwd-hex") {
      o.has_cwd = true, o.cwd = from_hex_units(value());
    } else if (opt == L"--env") {
      o.env_file = value();
    } else if (opt == L"--stdin" || opt == L"--stdout" || opt == L"--stderr") {
      int which = opt == L"--stdin" ? 0 : opt == L"--stdout" ? 1 : 2;
      o.std_spec[which] = value();
      o.use_std_handles = true;
    } else if (opt == L"--no-inherit") {
      o.inherit = false;
    } else if (opt == L"--creation-flags") {
      o.creation_flags |= static_cast<DWORD>(wcstoul(value().c_str(), nullptr, 16));
    } else if (opt == L"--affinity") {
      o.affinity = static_cast<DWORD_PTR>(wcstoull(value().c_str(), nullptr, 16));
      if (o.affinity == 0) usage_error(L"--affinity needs a non-zero mask");
    } else if (opt == L"--console") {
      o.console = true;
    } else if (opt == L"--ctrl-c") {
      o.ctrl_c = parse_when(opt, value());
    } else if (opt == L"--ctrl-break") {
      o.ctrl_break = parse_when(opt, value());
      o.creation_flags |= CREATE_NEW_PROCESS_GROUP;
    } else if (opt == L"--snapshot") {
      o.snapshot = parse_when(opt, value());
    } else if (opt == L"--actions-done") {
      o.actions_done = value();
    } else if (opt == L"--timeout-ms") {
      o.timeout_ms = static_cast<DWORD>(wcstoul(value().c_str(), nullptr, 10));
    } else if (opt == L"--report") {
      o.report = value();
    } else {
      usage_error(L"unknown option " + opt);
    }
  }
  if (!o.has_app && (!o.has_cmdline || o.null_cmdline))
    usage_error(L"give --app or a command line");
  if ((o.ctrl_c.given || o.ctrl_break.given || o.snapshot.given) && !o.console)
    usage_error(L"--ctrl-c, --ctrl-break and --snapshot need --console");
  return o;
}

std::vector<wchar_t> read_environment_block(const std::wstring& path) {
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) usage_error(L"cannot open the environment file " + path);
  std::vector<wchar_t> block;
  wchar_t chunk[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
    block.insert(block.end(), chunk, chunk + got / sizeof(wchar_t));
  // Without the final zero the child would read past the block.
  if (block.empty() || block.back() != 0) block.push_back(0);
  if (block.size() < 2 || block[block.size() - 2] != 0) block.push_back(0);
  return block;
}

// One pipe read end drained on a thread of its own, so that a child writing to both stdout and
// stderr pipes can never block on the one the driver is not reading.
struct PipeCapture {
  UniqueHandle read_end;
  std::string data;
  UniqueHandle thread;
};

DWORD WINAPI drain_pipe(void* arg) {
  PipeCapture* capture = static_cast<PipeCapture*>(arg);
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(capture->read_end.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
    capture->data.append(chunk, got);
  return 0;
}

HANDLE inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return h;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return h;  // not a real handle (a console pseudo-handle, say): pass it as it is
  return copy;
}

// Builds the handle for one standard channel. `owned` keeps whatever the driver must close after
// the start; a pipe's read end goes into `capture`.
HANDLE make_std_handle(int which, const std::wstring& spec, const Options& o,
                       std::vector<UniqueHandle>* owned, PipeCapture* capture) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  static const DWORD STD_IDS[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (spec == L"inherit") {
    HANDLE copy = inheritable_copy(GetStdHandle(STD_IDS[which]));
    if (copy != GetStdHandle(STD_IDS[which])) owned->emplace_back(copy);
    return copy;
  }
  if (spec == L"null") return nullptr;
  if (spec == L"invalid") return INVALID_HANDLE_VALUE;
  if (spec.rfind(L"value:", 0) == 0)
    return reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(wcstoull(spec.c_str() + 6, nullptr, 16)));
  if (spec.rfind(L"file:", 0) == 0) {
    std::wstring path = spec.substr(5);
    HANDLE h = which == 0
                   ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr)
                   : CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) usage_error(L"cannot open " + path);
    owned->emplace_back(h);
    return h;
  }
  if (spec == L"pipe" || spec == L"broken-pipe") {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) driver_failure(L"CreatePipe");
    UniqueHandle r(read_end), w(write_end);
    HANDLE child_end = which == 0 ? r.get() : w.get();
    if (!SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      driver_failure(L"SetHandleInformation");
    if (which == 0) {
      owned->push_back(std::move(r));  // stdin: the driver's write end closes at once: no data
      return child_end;
    }
    owned->push_back(std::move(w));
    if (spec == L"pipe") capture->read_end = std::move(r);
    return child_end;  // broken-pipe: `r` closes here, before the child starts
  }
  if (spec == L"console") {
    if (!o.console) usage_error(L"\"console\" needs --console");
    HANDLE h =
        CreateFileW(which == 0 ? L"CONIN$" : L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) driver_failure(L"opening the console");
    owned->emplace_back(h);
    return h;
  }
  usage_error(L"unknown handle spec " + spec);
}

// The console's text, row by row up to the cursor, each row without its trailing blanks.
std::wstring read_console_text() {
  UniqueHandle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!out.valid() || !GetConsoleScreenBufferInfo(out.get(), &info))
    driver_failure(L"reading the console");
  std::wstring text;
  SHORT last_row = info.dwCursorPosition.X > 0 ? info.dwCursorPosition.Y
                                               : static_cast<SHORT>(info.dwCursorPosition.Y - 1);
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  std::vector<wchar_t> row(width);
  for (SHORT y = 0; y <= last_row; ++y) {
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(out.get(), row.data(), width, COORD{0, y}, &got))
      driver_failure(L"ReadConsoleOutputCharacterW");
    // A full row is a line that the console wrapped; it goes on in the next row.
    bool wrapped = got == width && row[got - 1] != L' ';
    while (got > 0 && row[got - 1] == L' ') --got;
    text.append(row.data(), got);
    if (!wrapped) text.push_back(L'\n');
  }
  return text;
}

void write_report(const Options& o, const std::string& report) {
  if (o.report.empty()) {
    fwrite(report.data(), 1, report.size(), stdout);
    return;
  }
  UniqueHandle file(CreateFileW(o.report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (!file.valid() ||
      !WriteFile(file.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr))
    driver_failure(L"writing the report");
}

// A wide screen buffer, so that long lines (paths) come back unwrapped.
void widen_console() {
  UniqueHandle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
  if (!out.valid() || !SetConsoleScreenBufferSize(out.get(), COORD{1000, 1000}))
    driver_failure(L"widening the console");
}

// The image names of the running processes whose parent is `parent`, comma-separated.
std::string children_of(DWORD parent) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return "?";
  std::string names;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != parent) continue;
    if (!names.empty()) names += ",";
    for (const wchar_t* c = entry.szExeFile; *c != 0; ++c)
      names += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  return names;
}

// The driver's part of a Ctrl+C that it sends to the whole console: taken, so that it goes on.
BOOL WINAPI take_control_event(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Sends `event` to `group` and reports the outcome as NAME=R; whether it was sent.
bool send_event(DWORD event, DWORD group, const char* name, std::string* report) {
  const bool sent = GenerateConsoleCtrlEvent(event, group) != 0;
  *report += std::string(name) + "=" + (sent ? "sent" : "failed:" + std::to_string(GetLastError()));
  *report += "\n";
  return sent;
}

// Until the program ends or the timeout comes, does each action given as its WHEN falls due and
// reports it into *report; creates --actions-done's file when none is left. False when an event
// could not be sent, which nothing after it could make up for.
bool run_actions(const Options& o, HANDLE process, DWORD process_id, ULONGLONG start_tick,
                 std::string* report) {
  bool all_sent = true;
  bool ctrl_c = o.ctrl_c.given, ctrl_break = o.ctrl_break.given, snapshot = o.snapshot.given;
  while (all_sent && (ctrl_c || ctrl_break || snapshot) &&
         GetTickCount64() - start_tick < o.timeout_ms &&
         WaitForSingleObject(process, 10) == WAIT_TIMEOUT) {
    if (snapshot && has_come(o.snapshot, start_tick)) {
      std::wstring text = read_console_text();
      *report += "snapshot=" + to_hex(text.data(), text.size() * sizeof(wchar_t)) + "\n";
      snapshot = false;
    }
    if (ctrl_c && has_come(o.ctrl_c, start_tick)) {
      all_sent &= send_event(CTRL_C_EVENT, 0, "ctrl_c", report);
      ctrl_c = false;
    }
    if (ctrl_break && has_come(o.ctrl_break, start_tick)) {
      all_sent &= send_event(CTRL_BREAK_EVENT, process_id, "ctrl_break", report);
      ctrl_break = false;
    }
  }
  if (!o.actions_done.empty()) {
    UniqueHandle done(
        CreateFileW(o.actions_done.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!done.valid()) driver_failure(L"creating the --actions-done file");
  }
  return all_sent;
}

int run_program(const Options& o) {
  if (o.console) widen_console();
  std::vector<UniqueHandle> owned;
  PipeCapture captures[3];
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  if (o.use_std_handles) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    HANDLE handles[3];
    for (int which = 0; which < 3; ++which) {
      if (which == 2 && o.std_spec[2] == L"stdout")
        handles[2] = handles[1];
      else
        handles[which] = make_std_handle(which, o.std_spec[which], o, &owned, &captures[which]);
    }
    si.hStdInput = handles[0], si.hStdOutput = handles[1], si.hStdError = handles[2];
  }

  std::vector<wchar_t> env;
  if (!o.env_file.empty()) env = read_environment_block(o.env_file);

  std::wstring cmdline = o.has_cmdline ? o.cmdline : L"\"" + o.app + L"\"";
  std::vector<wchar_t> cmdline_buffer(cmdline.begin(), cmdline.end());
  cmdline_buffer.push_back(0);

  if (o.ctrl_c.given && !SetConsoleCtrlHandler(take_control_event, TRUE))
    driver_failure(L"SetConsoleCtrlHandler");

  PROCESS_INFORMATION pi = {};
  DWORD flags = o.creation_flags | (env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT) |
                (o.affinity != 0 ? CREATE_SUSPENDED : 0);
  const ULONGLONG start_tick = GetTickCount64();
  BOOL started = CreateProcessW(o.has_app ? o.app.c_str() : nullptr,
                                o.null_cmdline ? nullptr : cmdline_buffer.data(), nullptr, nullptr,
                                o.inherit, flags, env.empty() ? nullptr : env.data(),
                                o.has_cwd ? o.cwd.c_str() : nullptr, &si, &pi);
  DWORD create_error = started ? 0 : GetLastError();
  if (started && o.affinity != 0) {
    if (!SetProcessAffinityMask(pi.hProcess, o.affinity)) driver_failure(L"SetProcessAffinityMask");
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) driver_failure(L"ResumeThread");
  }
  // The child holds its own copies now; the driver's copies of the write ends must go, or the
  // pipes would never reach their end.
  owned.clear();
  for (PipeCapture& c : captures)
    if (c.read_end.valid()) c.thread.reset(CreateThread(nullptr, 0, drain_pipe, &c, 0, nullptr));

  std::string report;
  if (!started) {
    report += "create_error=" + std::to_string(create_error) + "\n";
  } else {
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    const bool sent = run_actions(o, process.get(), pi.dwProcessId, start_tick, &report);
    const ULONGLONG spent = GetTickCount64() - start_tick;
    const DWORD left =
        !sent || spent >= o.timeout_ms ? 0 : o.timeout_ms - static_cast<DWORD>(spent);
    if (WaitForSingleObject(process.get(), left) == WAIT_TIMEOUT) {
      report += "alive=" + children_of(pi.dwProcessId) + "\n";
      TerminateProcess(process.get(), 0xDEAD);
      WaitForSingleObject(process.get(), INFINITE);
      report += "timed_out=1\n";
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) driver_failure(L"GetExitCodeProcess");
    char line[32];
    snprintf(line, sizeof line, "exit_code=0x%08lx\n", code);
    report += line;
  }
  static const char* const NAMES[3] = {"stdin", "stdout", "stderr"};
  for (int which = 1; which < 3; ++which) {
    PipeCapture& c = captures[which];
    if (!c.thread.valid()) continue;
    // A grandchild may still hold the pipe; report what arrived rather than hang.
    if (WaitForSingleObject(c.thread.get(), 10000) == WAIT_TIMEOUT)
      report += std::string(NAMES[which]) + "_still_open=1\n";
    else
      report += std::string(NAMES[which]) + "=" + to_hex(c.data.data(), c.data.size()) + "\n";
  }
  if (o.console) {
    std::wstring text = read_console_text();
    report += "console=" + to_hex(text.data(), text.size() * sizeof(wchar_t)) + "\n";
  }
  write_report(o, report);
  return 0;
}

// Under Wine only a console-subsystem program started with CREATE_NO_WINDOW gets a console that
// works without a display; a copy of the driver started that way runs the program inside it.
int run_in_headless_console() {
  wchar_t self[32768];
  DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  if (length == 0 || length >= 32768) driver_failure(L"GetModuleFileNameW");
  std::wstring cmdline = L"\"" + std::wstring(self) + L"\" --console-inner " + GetCommandLineW();
  std::vector<wchar_t> buffer(cmdline.begin(), cmdline.end());
  buffer.push_back(0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(self, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    driver_failure(L"starting the console copy");
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0) {
    fwprintf(stderr, L"test_driver: the console copy ended with 0x%08lx\n", code);
    return 3;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // "--console-inner" is followed by the outer driver's own element 0 and its options.
  bool inner = argc >= 3 && std::wstring(argv[1]) == L"--console-inner";
  Options o = parse_options(argc, argv, inner ? 3 : 1);
  if (o.console && !inner) {
    if (o.report.empty()) usage_error(L"--console needs --report");
    return run_in_headless_console();
  }
  return run_program(o);
}
