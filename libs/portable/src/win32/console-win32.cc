// The two console channels: standard output (line-buffered: a line goes out in one write) and
// standard error (unbuffered), each behind a re-entrant lock of its own.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/console.h"
#include "shared/fatal.h"
#include "win32/win32.h"

namespace {

// A re-entrant lock that needs no initialisation call, so the channels are constant-initialised
// data and no global constructor touches Win32: a slim lock plus its owner and depth. A fatal stop
// raised while stderr is being written writes its own line from the same thread.
struct ChannelLock {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<DWORD> owner{0};  // thread id; no thread has id 0
  unsigned depth = 0;
};

struct Channel {
  DWORD std_handle;
  const char* name;
  ChannelLock lock;
  // Under the lock: the last handle a line went to and whether it was a console. Asking costs a
  // round trip to the Wine server per line (10,000 "skip" lines on a second start); the answer
  // changes only with the handle.
  HANDLE last_handle = nullptr;
  bool last_was_console = false;
  // stderr's alone, under its lock: the UTF-16 units of the status line now shown (0: none), and
  // whether the fatal stop has written its line, after which no status line is shown again.
  size_t status_units = 0;
  bool status_closed = false;
};

constinit Channel out_channel{STD_OUTPUT_HANDLE, "stdout", {}, nullptr, false, 0, false};
constinit Channel err_channel{STD_ERROR_HANDLE, "stderr", {}, nullptr, false, 0, false};

// Plain data set before any other thread starts.
constinit bool own_lines_on = true;

class ChannelGuard {
 public:
  explicit ChannelGuard(ChannelLock* lock) : lock_(lock) {
    DWORD me = GetCurrentThreadId();
    if (lock_->owner.load(std::memory_order_relaxed) == me) {
      ++lock_->depth;
      return;
    }
    AcquireSRWLockExclusive(&lock_->lock);
    lock_->owner.store(me, std::memory_order_relaxed);
    lock_->depth = 1;
  }
  ChannelGuard(const ChannelGuard&) = delete;
  ChannelGuard& operator=(const ChannelGuard&) = delete;
  ~ChannelGuard() {
    if (--lock_->depth == 0) {
      lock_->owner.store(0, std::memory_order_relaxed);
      ReleaseSRWLockExclusive(&lock_->lock);
    }
  }

 private:
  ChannelLock* lock_;
};

// A line up to this size is written from the stack; the stop's own diagnostic may be written
// when the heap has just run out.
constexpr size_t STACK_LINE = 4096;

// The longest status line, in UTF-16 units: a line of progress, written from the stack.
constexpr size_t STATUS_UNITS = 255;

// Under the channel's lock: its handle now, null when there is none. Looked up for every line,
// as the handle may have been replaced since the last one; whether it is a console is asked
// only when it changed.
HANDLE current_handle(Channel& channel) {
  const HANDLE h = GetStdHandle(channel.std_handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (h != channel.last_handle) {
    DWORD mode = 0;
    channel.last_was_console = GetConsoleMode(h, &mode) != 0;
    channel.last_handle = h;
  }
  return h;
}

// Under err_channel's lock: the console behind standard error, or null when it is not one.
HANDLE err_console() {
  const HANDLE h = current_handle(err_channel);
  return h != nullptr && err_channel.last_was_console ? h : nullptr;
}

// Under err_channel's lock: blanks over the status line and puts the cursor back at its start.
void erase_status_locked() {
  if (err_channel.status_units == 0) return;
  wchar_t units[STATUS_UNITS + 2];
  size_t n = 0;
  units[n++] = L'\r';
  for (size_t i = 0; i < err_channel.status_units; ++i) units[n++] = L' ';
  units[n++] = L'\r';
  err_channel.status_units = 0;
  if (const HANDLE h = err_console(); h != nullptr) write_console_units(h, units, n);
}

// 0 when everything was written, else the system error; a write that took nothing is reported
// as the device's write fault, which is what it amounts to for the line.
DWORD write_bytes(HANDLE h, const char* p, size_t n) {
  const DWORD error = write_all(h, {reinterpret_cast<const uint8_t*>(p), n});
  return error == WRITE_TOOK_NOTHING ? ERROR_WRITE_FAULT : error;
}

DWORD write_console(HANDLE h, std::string_view text) {
  const DWORD error = write_console_text(h, text, true);
  return error == WRITE_TOOK_NOTHING ? ERROR_WRITE_FAULT : error;
}

// 0 when the line was written or dropped for want of a handle, else the system error.
DWORD write_line(Channel& channel, std::string_view text) {
  const HANDLE h = current_handle(channel);
  if (h == nullptr) return 0;
  // A line on a console goes where the status line was, not after it.
  if (&channel == &err_channel) {
    erase_status_locked();
  } else if (channel.last_was_console) {
    clear_status_line();
  }
  DWORD error;
  if (channel.last_was_console) {
    error = write_console(h, text);
  } else if (text.size() < STACK_LINE) {
    char line[STACK_LINE];
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    error = write_bytes(h, line, text.size() + 1);
  } else if (&channel == &out_channel) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    error = write_bytes(h, line.data(), line.size());
  } else {
    error = write_bytes(h, text.data(), text.size());
    if (error == 0) error = write_bytes(h, "\n", 1);
  }
  // A handle that was closed or never valid counts as no handle at all.
  return error == ERROR_INVALID_HANDLE ? 0 : error;
}

// True when the line went out (or was dropped for want of a handle); else false with the stop's
// line in *stop_line.
bool write_or(Channel* channel, std::string_view text, std::string* stop_line) {
  ChannelGuard guard(&channel->lock);
  DWORD error = write_line(*channel, text);
  if (error == 0) return true;
  *stop_line = std::string("failed printing to ") + channel->name + ": " + system_error_text(error);
  return false;
}

void write_checked(Channel* channel, std::string_view text) {
  std::string stop_line;
  if (!write_or(channel, text, &stop_line)) fatal_stop(stop_line);
}

}  // namespace

void write_out_line(std::string_view text) { write_checked(&out_channel, text); }

bool write_out_line_or(std::string_view text, std::string* stop_line) {
  return write_or(&out_channel, text, stop_line);
}

void write_err_line(std::string_view text) { write_checked(&err_channel, text); }

void write_err_line_unchecked(std::string_view text) {
  ChannelGuard guard(&err_channel.lock);
  err_channel.status_closed = true;
  write_line(err_channel, text);
}

void set_own_lines(bool on) { own_lines_on = on; }

bool own_lines() { return own_lines_on; }

bool show_status_line(std::u16string_view text) {
  ChannelGuard guard(&err_channel.lock);
  if (err_channel.status_closed) return false;
  const HANDLE h = err_console();
  if (h == nullptr) return false;
  // Cut to the width, so that the line never wraps and the carriage return finds its start.
  size_t room = STATUS_UNITS;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(h, &info) && info.dwSize.X > 1) {
    room = std::min(room, static_cast<size_t>(info.dwSize.X - 1));
  }
  const size_t shown = std::min(room, text.size());
  wchar_t units[STATUS_UNITS + 1];
  size_t n = 0;
  units[n++] = L'\r';
  for (size_t i = 0; i < shown; ++i) units[n++] = static_cast<wchar_t>(text[i]);
  // Blanks over what the longer line before left.
  for (size_t i = shown; i < err_channel.status_units; ++i) units[n++] = L' ';
  const bool written = write_console_units(h, units, n) == ERROR_SUCCESS;
  err_channel.status_units = written ? std::max(shown, err_channel.status_units) : 0;
  return written;
}

bool stderr_is_console() {
  ChannelGuard guard(&err_channel.lock);
  return err_console() != nullptr;
}

void clear_status_line() {
  ChannelGuard guard(&err_channel.lock);
  erase_status_locked();
}
