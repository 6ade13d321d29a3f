// The Launcher's entry point: one straight run of the steps 1 to 6 of docs/launcher.md on the main
// thread.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/payload/payload.h"
#include "bin_reader/walk/extract.h"
#include "bin_reader/walk/install_list.h"
#include "main/command_line.h"
#include "main/install_dir.h"
#include "main/launch.h"
#include "main/progress_window.h"
#include "shared/console.h"
#include "win32/win32.h"

namespace {

// Whether the Launcher's own image header names the console subsystem: the packer gives a
// Launcher its application's subsystem, in the same stub.
bool own_image_is_console() {
  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const ULONGLONG entry_tick = GetTickCount64();
  // Before anything can load a DLL: the Launcher usually runs from a Downloads folder, where a
  // planted DLL must never be picked up. Everything beyond kernel32 is loaded from System32.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A console Launcher's Ctrl+C must not end it in the middle of a write by the default route
  // (exit handlers running beside the walk's threads), nor, later, while its application runs.
  install_console_control_handler();

  // 1: the command line and the flags that the invoked name and the arguments select.
  const char16_t* line = narrow16(GetCommandLineW());
  std::u16string module_path;
  if (line == nullptr || *line == 0) {
    DWORD error = 0;
    if (!module_file_path(&module_path, &error)) module_path.clear();
  }
  CommandLine command_line = convert_command_line(split_command_line(line, module_path));
  LaunchFlags flags = derive_launch_flags(command_line.invoked_name, command_line.user_args);

  // 2: the payload, and the settings beside it; a malformed one stops the run before any file is
  // touched.
  std::optional<BinReader> reader(BinReader::parse(payload_block()));
  bool has_settings_record = false;
  const LauncherSettings settings = own_launcher_settings(&has_settings_record);
  // A console Launcher's standard output and error are its application's.
  const bool console_launcher = own_image_is_console();
  set_own_lines(!console_launcher || settings.launcher_lines);

  // 1, the rest of the mode: whether this start wipes.
  flags.silent_install = derive_silent_install(flags, command_line.user_args);

  // 3: the install folder.
  std::optional<std::u16string> install_dir = resolve_install_dir(settings.install_folder);
  if (!install_dir) {
    write_err_line("not found data local dir");
    // Nothing ran: a Launcher that passes its application's status on must not report success.
    return settings.pass_exit_status ? 1 : 0;
  }

  // The progress window, or a console Launcher's status line: from here to the child's start.
  arm_progress_window(settings, console_launcher, flags.silent_install, entry_tick,
                      reader->entries);

  // 4: one Launcher at a time from the wipe to the end of the walk: another one's digests of
  // half-written files would have it write them again, and its application would start from them.
  set_start_phase(StartPhase::kWaiting);
  UniqueHandle install_lock = lock_install_dir(*install_dir);
  set_start_phase(StartPhase::kPreparing);

  // 4, the wipe: failures are discarded; extraction runs over whatever is left.
  if (flags.silent_install) wipe_install_dir(*install_dir);

  // 5: the walk, and the removal of what an earlier version installed and this payload no
  // longer has; the mutex is released after it. After the wipe there is no old list to read.
  InstallListStart list;
  list.kept = install_list_kept(reader->entries, reader->exe_name, has_settings_record,
                                settings.keep_old_files);
  list.wiped = flags.silent_install;
  list.exe = reader->exe_name;
  extract_payload(*reader, *install_dir, progress_counter(), list);
  end_start_phases();
  unlock_install_dir(std::move(install_lock));

  // 6: the payload is released before the child starts, so the Launcher holds almost nothing
  // while it waits.
  std::string exe_name = std::move(reader->exe_name);
  reader.reset();
  const uint32_t status =
      launch_application(std::move(*install_dir), std::move(exe_name), flags,
                         std::move(command_line.user_args), settings.launcher_path_variable);
  // Every 32-bit code unchanged, 259 and those at or above 2^31 included: exit() hands the int's
  // bits to ExitProcess.
  return settings.pass_exit_status ? static_cast<int>(status) : 0;
}
