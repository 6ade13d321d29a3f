// One owner for every kind of system handle: a Win32 handle, a search of FindFirstFileExW, the
// packer's descriptor or handle. A kind is a traits record, so each kind says once what it holds,
// which values hold nothing and how what it holds is closed; nothing is closed by hand.
#pragma once

#include <utility>

// Traits gives:
//   using Value = ...;                    what is held (HANDLE, a descriptor...)
//   static Value invalid();               what an empty owner holds; a function, since some
//                                         kinds' value (INVALID_HANDLE_VALUE) is no constant
//   static bool valid(Value v);           whether v is something to close (a kind may have more
//                                         than one value that holds nothing)
//   static void close(Value v);           closes a valid v, ignoring the result
// Move-only: moving leaves the source empty, and a move into a live owner closes what it held.
// A self-move closes nothing and keeps what is held.
template <typename Traits>
class Unique {
 public:
  using Value = typename Traits::Value;

  Unique() = default;
  explicit Unique(Value v) : v_(v) {}
  Unique(Unique&& o) noexcept : v_(o.release()) {}
  Unique& operator=(Unique&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  bool valid() const { return Traits::valid(v_); }
  Value get() const { return v_; }
  // Gives up what is held without closing it; the owner is left empty.
  Value release() { return std::exchange(v_, Traits::invalid()); }
  // Closes what is held and gives the place for a call that fills it in.
  Value* put() {
    reset();
    return &v_;
  }
  // Closes what is held, then holds `v`.
  void reset(Value v = Traits::invalid()) {
    if (valid()) Traits::close(v_);
    v_ = v;
  }

 private:
  Value v_ = Traits::invalid();
};
