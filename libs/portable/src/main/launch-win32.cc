// Starting the unpacked application and waiting for it.
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "main/launch.h"
#include "main/progress_window.h"
#include "shared/console.h"
#include "shared/fatal.h"
#include "shared/path.h"
#include "shared/text.h"
#include "win32/win32.h"

namespace {

// At this length CreateProcessW no longer accepts a plain path as the application name.
constexpr size_t LONG_PATH_UNITS = 247;

constexpr std::u16string_view APPNAME_VARIABLE = u"VANTOLEX_APPNAME";
constexpr std::u16string_view LAUNCHER_VARIABLE = u"VANTOLEX_LAUNCHER";

[[noreturn]] void fail_launch(std::u16string_view launcher_file_name,
                              std::string_view description) {
  std::string message = "failed to execute ";
  message += quote_literal(launcher_file_name);
  message += ": ";
  message += description;
  fatal_stop(message);
}

[[noreturn]] void fail_launch_system(std::u16string_view launcher_file_name, DWORD code) {
  fail_launch(launcher_file_name, system_error_text(code));
}

void free_environment_block(void* block) {
  if (block != nullptr) FreeEnvironmentStringsW(static_cast<wchar_t*>(block));
}

// The ordering and equality of variable names: ordinal, letter case ignored. The system's
// answer is the only one used, so the child sees names compared as Windows itself compares them.
int compare_names(std::u16string_view a, std::u16string_view b) {
  int result = CompareStringOrdinal(
      reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
      reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()), TRUE);
  if (result != CSTR_LESS_THAN && result != CSTR_EQUAL && result != CSTR_GREATER_THAN) {
    fatal_stop("failed to compare environment variable names: " +
               system_error_text(GetLastError()));
  }
  return result;
}

// Inserts into a map kept sorted by compare_names: an existing name keeps its letter case and
// takes the new value.
void insert_variable(std::vector<EnvVar>* sorted, EnvVar var) {
  size_t low = 0, high = sorted->size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int order = compare_names((*sorted)[mid].name, var.name);
    if (order == CSTR_EQUAL) {
      (*sorted)[mid].value = std::move(var.value);
      return;
    }
    if (order == CSTR_LESS_THAN) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  sorted->insert(sorted->begin() + static_cast<ptrdiff_t>(low), std::move(var));
}

// The Launcher's own environment plus VANTOLEX_APPNAME and, when it is not empty,
// VANTOLEX_LAUNCHER, sorted.
std::vector<EnvVar> child_environment(const std::u16string& launcher_file_name,
                                      const std::u16string& launcher_path) {
  std::vector<EnvVar> sorted;
  {
    SystemBuffer<wchar_t> block(GetEnvironmentStringsW(), free_environment_block);
    if (block.get() == nullptr) {
      fatal_stop("failed to read the environment block: " + system_error_text(GetLastError()));
    }
    for (EnvVar& var : parse_environment_block(narrow16(block.get()))) {
      insert_variable(&sorted, std::move(var));
    }
  }
  insert_variable(&sorted, {std::u16string(APPNAME_VARIABLE), launcher_file_name});
  if (!launcher_path.empty()) {
    insert_variable(&sorted, {std::u16string(LAUNCHER_VARIABLE), launcher_path});
  }
  return sorted;
}

bool is_present(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Set just before the child is created: from then on Ctrl+C and Ctrl+Break are the
// application's, which shares the console and gets them too.
constinit std::atomic<bool> child_takes_control_events{false};

// Runs on a thread the system starts for the event. Before the child, an event ends the Launcher
// at once, as a kill does: no exit handler runs while the walk's threads are busy, and the next
// start repairs whatever was half written. The process-wide ignore attribute would do for the
// child's part, but the child would inherit it and never see Ctrl+C.
BOOL WINAPI on_console_control(DWORD event) {
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) &&
      child_takes_control_events.load(std::memory_order_acquire)) {
    return TRUE;
  }
  // Closing the console, logging off and shutting down do not wait for the child either: the
  // system must not be held up by a process that only waits.
  clear_status_line();
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// GetFullPathNameW into a buffer grown until the path fits. False with *error on failure.
bool full_path_of(const std::u16string& path, std::u16string* out, DWORD* error) {
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    DWORD n =
        GetFullPathNameW(wide(path), static_cast<DWORD>(buffer.size()), wide(buffer), nullptr);
    if (n == 0) {
      *error = GetLastError();
      return false;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      *out = std::move(buffer);
      return true;
    }
    buffer.assign(n, u'\0');  // n counts the terminating NUL here
  }
}

}  // namespace

void install_console_control_handler() {
  // Without a console it is never called; adding a routine fails only when the system is out of
  // memory, and then the default handling stays.
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

uint32_t launch_application(std::u16string install_dir, std::string exe_name,
                            const LaunchFlags& flags, std::vector<std::string> user_args,
                            bool launcher_path_variable) {
  std::u16string program_path = join_path(install_dir, utf8_to_utf16(exe_name));
  // Both were needed only for the path; the Launcher holds as little as it can while it waits.
  std::u16string().swap(install_dir);
  std::string().swap(exe_name);

  std::vector<std::u16string> args;
  for (const std::string& arg : child_arguments(flags, std::move(user_args))) {
    args.push_back(utf8_to_utf16(arg));
  }

  // Before anything can fail, so a failed start still shows what was attempted.
  if (own_lines()) write_out_line("executing " + display_text(program_path));

  // From the module, never from element 0: whoever starts the Launcher chooses element 0.
  std::u16string module_path;
  DWORD module_error = 0;
  if (!module_file_path(&module_path, &module_error)) {
    fatal_failed_operation(system_error_text(module_error));
  }
  std::u16string launcher_file_name = file_name_of(module_path);
  if (launcher_file_name.empty()) fatal_missing_value();

  if (file_name_of(program_path).empty()) {
    fail_launch(launcher_file_name, "invalid input: the program path has no file name");
  }

  std::u16string environment;
  const std::u16string launcher_path =
      launcher_path_variable ? plain_path(module_path) : std::u16string();
  if (!serialize_environment(child_environment(launcher_file_name, launcher_path), &environment)) {
    fail_launch(launcher_file_name, "invalid input: an environment variable holds a NUL");
  }

  std::u16string command_line;
  if (!build_command_line(program_path, args, &command_line)) {
    fail_launch(launcher_file_name, "invalid input: the program path or an argument holds a NUL");
  }

  std::u16string application_name = program_path;
  if (program_path.size() >= LONG_PATH_UNITS) {
    std::u16string full_path;
    DWORD error = 0;
    if (!full_path_of(program_path, &full_path, &error)) {
      fail_launch_system(launcher_file_name, error);
    }
    application_name = extended_length_path(full_path);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  UniqueHandle inheritable[3];
  const DWORD kinds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  bool any_present = false;
  for (int i = 0; i < 3; ++i) {
    HANDLE own = GetStdHandle(kinds[i]);
    if (!is_present(own)) continue;
    any_present = true;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), inheritable[i].put(), 0,
                         TRUE, DUPLICATE_SAME_ACCESS)) {
      fail_launch_system(launcher_file_name, GetLastError());
    }
  }
  // With none present the system's default applies; with any, all three are set so that an
  // absent one reaches the child as null rather than as something the system picked.
  if (any_present) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable[0].get();
    startup.hStdOutput = inheritable[1].get();
    startup.hStdError = inheritable[2].get();
  }

  PROCESS_INFORMATION info = {};
  // Before the child exists, so that no event between its creation and the wait can end the
  // Launcher and give the prompt back while the application still runs.
  child_takes_control_events.store(true, std::memory_order_release);
  BOOL created =
      CreateProcessW(wide(application_name), wide(command_line), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, wide(environment), nullptr, &startup, &info);
  DWORD create_error = created ? 0 : GetLastError();
  // Closed at once, so that nothing else can inherit them and the child alone holds its copies.
  for (UniqueHandle& h : inheritable) h.reset();
  if (!created) fail_launch_system(launcher_file_name, create_error);
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);

  std::u16string().swap(environment);
  std::u16string().swap(command_line);
  close_progress_window_after_start(process.get(), application_name);
  std::u16string().swap(application_name);

  DWORD waited = WaitForSingleObject(process.get(), INFINITE);
  if (waited == WAIT_FAILED) fail_launch_system(launcher_file_name, GetLastError());
  if (waited != WAIT_OBJECT_0) {
    fail_launch(launcher_file_name,
                "the wait for the application ended with result " + std::to_string(waited));
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) {
    fail_launch_system(launcher_file_name, GetLastError());
  }
  return exit_code;
}
