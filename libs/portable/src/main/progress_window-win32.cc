// The progress window (main/progress_window.h). The Launcher imports kernel32 alone, so that a
// start loads nothing it does not use: user32, gdi32 and comctl32 are loaded by the window's
// thread, from System32, only once the window is to be shown.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <atomic>
#include <string>

#include "main/progress_window.h"
#include "main/status_line.h"
#include "shared/console.h"
#include "shared/text.h"
#include "win32/win32.h"

namespace {

constexpr ULONGLONG WINDOW_DELAY_MS = 1000;
// How often the window looks at the start's progress: often enough for a bar that moves
// steadily, rarely enough to cost the walk nothing (it never waits for the window).
constexpr DWORD REFRESH_MS = 100;
// The longest the child may take to get ready for input while the window stays.
constexpr DWORD INPUT_IDLE_MS = 2000;
// The longest the start waits for the window's thread to end: a window system that hangs must
// not hold the application's start or a stop.
constexpr DWORD JOIN_MS = 5000;
constexpr int BAR_RANGE = 1000;
constexpr SIZE_T WINDOW_STACK = 256 * 1024;
constexpr wchar_t CLASS_NAME[] = L"VantolexProgressWindow";

// The calls the window makes, looked up in the DLLs its thread loads.
struct WindowApi {
  decltype(&::RegisterClassExW) RegisterClassExW;
  decltype(&::UnregisterClassW) UnregisterClassW;
  decltype(&::CreateWindowExW) CreateWindowExW;
  decltype(&::DestroyWindow) DestroyWindow;
  decltype(&::DefWindowProcW) DefWindowProcW;
  decltype(&::ShowWindow) ShowWindow;
  decltype(&::SetWindowPos) SetWindowPos;
  decltype(&::SendMessageW) SendMessageW;
  decltype(&::SetWindowTextW) SetWindowTextW;
  decltype(&::PeekMessageW) PeekMessageW;
  decltype(&::TranslateMessage) TranslateMessage;
  decltype(&::DispatchMessageW) DispatchMessageW;
  decltype(&::MsgWaitForMultipleObjectsEx) MsgWaitForMultipleObjectsEx;
  decltype(&::GetCursorPos) GetCursorPos;
  decltype(&::MonitorFromPoint) MonitorFromPoint;
  decltype(&::GetMonitorInfoW) GetMonitorInfoW;
  decltype(&::AdjustWindowRectEx) AdjustWindowRectEx;
  decltype(&::SystemParametersInfoW) SystemParametersInfoW;
  decltype(&::LoadCursorW) LoadCursorW;
  decltype(&::CreateFontIndirectW) CreateFontIndirectW;
  decltype(&::DeleteObject) DeleteObject;
  decltype(&::InitCommonControlsEx) InitCommonControlsEx;
  // Of later systems; without them the window is sized for 96 dots per inch.
  decltype(&::SetThreadDpiAwarenessContext) SetThreadDpiAwarenessContext;
  decltype(&::GetDpiForWindow) GetDpiForWindow;
  decltype(&::SystemParametersInfoForDpi) SystemParametersInfoForDpi;
  decltype(&::AdjustWindowRectExForDpi) AdjustWindowRectExForDpi;
};

bool load_window_api(WindowApi* api) {
  const HMODULE user = load_system_library(L"user32.dll");
  const HMODULE gdi = load_system_library(L"gdi32.dll");
  const HMODULE controls = load_system_library(L"comctl32.dll");
  bool ok =
      look_up_function(user, "RegisterClassExW", &api->RegisterClassExW) &&
      look_up_function(user, "UnregisterClassW", &api->UnregisterClassW) &&
      look_up_function(user, "CreateWindowExW", &api->CreateWindowExW) &&
      look_up_function(user, "DestroyWindow", &api->DestroyWindow) &&
      look_up_function(user, "DefWindowProcW", &api->DefWindowProcW) &&
      look_up_function(user, "ShowWindow", &api->ShowWindow) &&
      look_up_function(user, "SetWindowPos", &api->SetWindowPos) &&
      look_up_function(user, "SendMessageW", &api->SendMessageW) &&
      look_up_function(user, "SetWindowTextW", &api->SetWindowTextW) &&
      look_up_function(user, "PeekMessageW", &api->PeekMessageW) &&
      look_up_function(user, "TranslateMessage", &api->TranslateMessage) &&
      look_up_function(user, "DispatchMessageW", &api->DispatchMessageW) &&
      look_up_function(user, "MsgWaitForMultipleObjectsEx", &api->MsgWaitForMultipleObjectsEx) &&
      look_up_function(user, "GetCursorPos", &api->GetCursorPos) &&
      look_up_function(user, "MonitorFromPoint", &api->MonitorFromPoint) &&
      look_up_function(user, "GetMonitorInfoW", &api->GetMonitorInfoW) &&
      look_up_function(user, "AdjustWindowRectEx", &api->AdjustWindowRectEx) &&
      look_up_function(user, "SystemParametersInfoW", &api->SystemParametersInfoW) &&
      look_up_function(user, "LoadCursorW", &api->LoadCursorW) &&
      look_up_function(gdi, "CreateFontIndirectW", &api->CreateFontIndirectW) &&
      look_up_function(gdi, "DeleteObject", &api->DeleteObject) &&
      look_up_function(controls, "InitCommonControlsEx", &api->InitCommonControlsEx);
  look_up_function(user, "SetThreadDpiAwarenessContext", &api->SetThreadDpiAwarenessContext);
  look_up_function(user, "GetDpiForWindow", &api->GetDpiForWindow);
  look_up_function(user, "SystemParametersInfoForDpi", &api->SystemParametersInfoForDpi);
  look_up_function(user, "AdjustWindowRectExForDpi", &api->AdjustWindowRectExForDpi);
  return ok;
}

// Whether the window is shown: decided once, by whichever of the two threads comes first. The
// window's thread takes kShown when the second is up; the main thread takes kCancelled when the
// walk ends before that.
enum WindowState : int { kDue, kShown, kCancelled };

// What the start tells the window. The walk and the main thread only store; the window's thread
// only loads, every REFRESH_MS, so no change waits on the window and none needs a wake-up.
struct Progress {
  std::atomic<uint64_t> handled{0};
  std::atomic<int> phase{static_cast<int>(StartPhase::kWaiting)};
  std::atomic<int> state{kDue};
};

// Set before the window's thread starts and not changed while it runs, except through
// `progress`.
struct Controller {
  ULONGLONG due = 0;                  // GetTickCount64 at which the window falls due
  uint64_t total = 0;                 // the bar's whole, in compressed bytes
  bool console_line = false;          // the status line on stderr's console instead of a window
  std::u16string title;               // the window's, or the name the status line shows
  std::u16string preparing, waiting;  // the line's two texts
  Progress progress;
  UniqueHandle quit;  // set: the window goes, or is never made, and its thread ends
  UniqueHandle thread;
  WindowApi api = {};  // the window thread's
};

// The window thread's own: the window and its children, sized for `dpi`.
struct Window {
  const WindowApi* api = nullptr;
  HWND frame = nullptr, line = nullptr, bar = nullptr;
  HFONT font = nullptr;
  UINT dpi = 96;
};

constinit Window* g_window = nullptr;  // the window thread's, for the window procedure

int scaled(int dips, UINT dpi) { return MulDiv(dips, static_cast<int>(dpi), 96); }

void set_font(Window* w) {
  const WindowApi& api = *w->api;
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  const bool got =
      api.SystemParametersInfoForDpi != nullptr
          ? api.SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                           w->dpi) != 0
          : api.SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) != 0;
  if (!got) return;
  const HFONT font = api.CreateFontIndirectW(&metrics.lfMessageFont);
  if (font == nullptr) return;
  api.SendMessageW(w->line, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (w->font != nullptr) api.DeleteObject(w->font);
  w->font = font;
}

// The children's places in the client area, in 96-dpi units: a margin of 16, the line, the bar.
void lay_out(Window* w) {
  const WindowApi& api = *w->api;
  const UINT dpi = w->dpi;
  api.SetWindowPos(w->line, nullptr, scaled(16, dpi), scaled(14, dpi), scaled(328, dpi),
                   scaled(22, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
  api.SetWindowPos(w->bar, nullptr, scaled(16, dpi), scaled(44, dpi), scaled(328, dpi),
                   scaled(18, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
  set_font(w);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Window* w = g_window;
  switch (message) {
    case WM_CLOSE:
      // Alt+F4 included: the window goes when the application has started, not before.
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_DPICHANGED:
      if (w != nullptr && w->frame == window) {
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        w->dpi = HIWORD(wparam);
        w->api->SetWindowPos(window, nullptr, suggested->left, suggested->top,
                             suggested->right - suggested->left, suggested->bottom - suggested->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
        lay_out(w);
      }
      return 0;
    default:
      break;
  }
  return w != nullptr ? w->api->DefWindowProcW(window, message, wparam, lparam) : 0;
}

// The frame's outer size for a client area of 360 by 78 at `dpi`.
SIZE frame_size(const WindowApi& api, DWORD style, DWORD ex_style, UINT dpi) {
  RECT r = {0, 0, scaled(360, dpi), scaled(78, dpi)};
  if (api.AdjustWindowRectExForDpi != nullptr)
    api.AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
  else
    api.AdjustWindowRectEx(&r, style, FALSE, ex_style);
  return {r.right - r.left, r.bottom - r.top};
}

void refresh(const Controller& c, const Window& w, int* shown_position, int* shown_phase) {
  const uint64_t handled = c.progress.handled.load(std::memory_order_relaxed);
  const int position =
      c.total == 0
          ? BAR_RANGE
          : static_cast<int>((handled >= c.total ? c.total : handled) * BAR_RANGE / c.total);
  if (position > *shown_position) {
    w.api->SendMessageW(w.bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    *shown_position = position;
  }
  const int phase = c.progress.phase.load(std::memory_order_relaxed);
  if (phase != *shown_phase) {
    const std::u16string& text =
        phase == static_cast<int>(StartPhase::kWaiting) ? c.waiting : c.preparing;
    w.api->SetWindowTextW(w.line, wide(text));
    *shown_phase = phase;
  }
}

// Waits for the second to pass; whether the progress is to be shown now: false when the walk
// ended first or the start is stopping.
bool falls_due(Controller& c) {
  const ULONGLONG now = GetTickCount64();
  const DWORD until_due = now >= c.due ? 0 : static_cast<DWORD>(c.due - now);
  if (WaitForSingleObject(c.quit.get(), until_due) != WAIT_TIMEOUT) return false;
  int expected = kDue;
  return c.progress.state.compare_exchange_strong(expected, kShown);
}

// Shows the window once it falls due.
DWORD WINAPI window_thread(void* context) {
  Controller& c = *static_cast<Controller*>(context);
  if (!falls_due(c) || !load_window_api(&c.api)) return 0;
  const WindowApi& api = c.api;
  if (api.SetThreadDpiAwarenessContext != nullptr)
    api.SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  if (!api.InitCommonControlsEx(&controls)) return 0;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = api.LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = CLASS_NAME;
  if (api.RegisterClassExW(&window_class) == 0) return 0;

  Window w;
  w.api = &api;
  g_window = &w;
  // A caption without a system menu: no close button and no menu.
  const DWORD style = WS_POPUP | WS_CAPTION;
  const DWORD ex_style = WS_EX_NOACTIVATE | WS_EX_APPWINDOW | WS_EX_DLGMODALFRAME;
  POINT cursor = {0, 0};
  api.GetCursorPos(&cursor);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  const bool have_monitor =
      api.GetMonitorInfoW(api.MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor) != 0;
  // Made hidden on the mouse's monitor first, so that it learns that monitor's DPI.
  w.frame = api.CreateWindowExW(
      ex_style, CLASS_NAME, wide(c.title), style, have_monitor ? monitor.rcWork.left : 0,
      have_monitor ? monitor.rcWork.top : 0, 10, 10, nullptr, nullptr, instance, nullptr);
  if (w.frame != nullptr) {
    if (api.GetDpiForWindow != nullptr) w.dpi = api.GetDpiForWindow(w.frame);
    if (w.dpi == 0) w.dpi = 96;
    w.line = api.CreateWindowExW(0, L"STATIC", wide(c.preparing), WS_CHILD | WS_VISIBLE | SS_LEFT,
                                 0, 0, 0, 0, w.frame, nullptr, instance, nullptr);
    w.bar = api.CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                                w.frame, nullptr, instance, nullptr);
  }
  if (w.frame != nullptr && w.line != nullptr && w.bar != nullptr) {
    api.SendMessageW(w.bar, PBM_SETRANGE32, 0, BAR_RANGE);
    lay_out(&w);
    const SIZE size = frame_size(api, style, ex_style, w.dpi);
    const RECT work = have_monitor ? monitor.rcWork : RECT{0, 0, size.cx, size.cy};
    const int x = work.left + (work.right - work.left - size.cx) / 2;
    const int y = work.top + (work.bottom - work.top - size.cy) / 2;
    int position = -1, phase = -1;
    refresh(c, w, &position, &phase);
    api.SetWindowPos(w.frame, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    api.ShowWindow(w.frame, SW_SHOWNOACTIVATE);
    for (bool running = true; running;) {
      const HANDLE quit = c.quit.get();
      const DWORD woke =
          api.MsgWaitForMultipleObjectsEx(1, &quit, REFRESH_MS, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
      MSG message;
      while (api.PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) running = false;
        api.TranslateMessage(&message);
        api.DispatchMessageW(&message);
      }
      refresh(c, w, &position, &phase);
    }
  }
  if (w.frame != nullptr) api.DestroyWindow(w.frame);
  if (w.font != nullptr) api.DeleteObject(w.font);
  g_window = nullptr;
  api.UnregisterClassW(CLASS_NAME, instance);
  return 0;
}

// The status line's text now: the wait's line, or how far the walk has come.
std::u16string status_text(const Controller& c) {
  if (c.progress.phase.load(std::memory_order_relaxed) == static_cast<int>(StartPhase::kWaiting)) {
    return waiting_line(c.title);
  }
  return unpacking_line(c.title, c.progress.handled.load(std::memory_order_relaxed), c.total);
}

// The console's counterpart of window_thread: once the second is up, the status line on stderr,
// rewritten when its text changes, at most every REFRESH_MS; erased when the thread is told to
// end, so that it is gone before the application writes its first byte.
DWORD WINAPI line_thread(void* context) {
  Controller& c = *static_cast<Controller*>(context);
  if (!falls_due(c)) return 0;
  std::u16string shown;
  do {
    std::u16string text = status_text(c);
    if (text != shown) {
      if (!show_status_line(text)) break;
      shown = std::move(text);
    }
  } while (WaitForSingleObject(c.quit.get(), REFRESH_MS) == WAIT_TIMEOUT);
  clear_status_line();
  return 0;
}

Controller* g_controller = nullptr;

// Ends the window's thread: the window goes, or is never made.
void end_window_thread(Controller* c) {
  set_window_thread_for_stop(nullptr, nullptr);
  SetEvent(c->quit.get());
  WaitForSingleObject(c->thread.get(), JOIN_MS);
  g_controller = nullptr;
}

// Whether `program`'s PE header names the console subsystem; false when it cannot be read.
bool is_console_program(const std::u16string& program) {
  UniqueHandle file(CreateFileW(wide(program), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  uint8_t head[1024];
  DWORD got = 0;
  if (!file.valid() || !ReadFile(file.get(), head, sizeof head, &got, nullptr)) return false;
  if (got < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const DWORD pe = static_cast<DWORD>(head[0x3C] | head[0x3D] << 8 | head[0x3E] << 16 |
                                      static_cast<DWORD>(head[0x3F]) << 24);
  // The subsystem: 68 bytes into the optional header, after the 4-byte signature and the
  // 20-byte file header, in PE32 and PE32+ alike.
  const DWORD at = pe + 4 + 20 + 68;
  if (pe > got || at + 2 > got || head[pe] != 'P' || head[pe + 1] != 'E') return false;
  return (head[at] | head[at + 1] << 8) == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

}  // namespace

void arm_progress_window(const LauncherSettings& settings, bool console_launcher, bool silent,
                         uint64_t entry_tick, const std::vector<BinEntry>& entries) {
  if (silent) return;
  const bool console_line = !settings.progress_window && console_launcher && stderr_is_console();
  if (!settings.progress_window && !console_line) return;
  // Never freed: a window thread that did not end in time may still read it while the process
  // ends.
  Controller& c = *new Controller();
  c.due = entry_tick + WINDOW_DELAY_MS;
  for (const BinEntry& entry : entries) c.total += progress_bytes(entry);
  c.console_line = console_line;
  if (console_line) {
    c.title = status_line_name(settings);
  } else {
    c.title = utf8_to_utf16(settings.display_name);
    c.preparing = u"Preparing " + c.title + u"\u2026";
    c.waiting = waiting_line(c.title) + u"\u2026";
  }
  c.quit.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!c.quit.valid()) return;
  // Started now, to wait for the second on its own: the walk may be held up all that while in
  // one call (its output going to a pipe that is not read, one large file), and could not start
  // it in time itself. It makes no window call and loads nothing before the second is up.
  c.thread.reset(CreateThread(nullptr, WINDOW_STACK, console_line ? line_thread : window_thread, &c,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!c.thread.valid()) return;
  set_window_thread_for_stop(c.quit.get(), c.thread.get());
  g_controller = &c;
}

void set_start_phase(StartPhase phase) {
  if (g_controller != nullptr)
    g_controller->progress.phase.store(static_cast<int>(phase), std::memory_order_relaxed);
}

void end_start_phases() {
  Controller* c = g_controller;
  if (c == nullptr) return;
  int expected = kDue;
  // A walk over within the second: the thread ends without a window, before the child starts.
  // The status line is erased by its thread, which must be over before the child writes.
  if (c->progress.state.compare_exchange_strong(expected, kCancelled) || c->console_line) {
    end_window_thread(c);
  }
}

void close_progress_window_after_start(HANDLE process, const std::u16string& program) {
  Controller* c = g_controller;
  if (c == nullptr) return;
  g_controller = nullptr;
  // The window's thread loaded user32. A console program never gets ready for input: Windows
  // returns at once for one, Wine waits out the whole time, so its header is asked first.
  decltype(&::WaitForInputIdle) wait_for_input_idle = nullptr;
  if (!is_console_program(program) &&
      look_up_function(GetModuleHandleW(L"user32.dll"), "WaitForInputIdle", &wait_for_input_idle)) {
    wait_for_input_idle(process, INPUT_IDLE_MS);
  }
  // Told to go, not waited for: the application runs meanwhile, and under Wine on an X display
  // without a window manager, taking a window down waits 2 s for that manager's answer. A stop
  // from here on still waits for the thread first.
  SetEvent(c->quit.get());
}

std::atomic<uint64_t>* progress_counter() {
  return g_controller != nullptr ? &g_controller->progress.handled : nullptr;
}
