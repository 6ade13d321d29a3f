// The two console channels: standard output (line-buffered: a line goes out in one write) and
// standard error (unbuffered), each behind a re-entrant lock of its own.
#include <windows.h>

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
};

constinit Channel out_channel{STD_OUTPUT_HANDLE, "stdout", {}, nullptr, false};
constinit Channel err_channel{STD_ERROR_HANDLE, "stderr", {}, nullptr, false};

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
  // Looked up for every line: the handle may have been replaced since the last one.
  HANDLE h = GetStdHandle(channel.std_handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  if (h != channel.last_handle) {
    DWORD mode = 0;
    channel.last_was_console = GetConsoleMode(h, &mode) != 0;
    channel.last_handle = h;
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
  write_line(err_channel, text);
}
