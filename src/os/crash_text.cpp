/*
 * Formats crash reports in a fixed 1024-byte buffer that reaches Write only through Emit. Text
 * beyond the buffer is dropped, so a long line is cut short and never overruns. One atomic, zero
 * until a thread claims the report, decides who may write.
 */
#include "os/crash_text.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace os::crash {
namespace {

std::atomic<uint64_t> gCrashingThread{0};

}  // namespace

Line& Line::Text(const char* s) {
  while (*s != '\0' && len_ < sizeof buf_) buf_[len_++] = *s++;
  return *this;
}

Line& Line::Dec(uint64_t v) {
  char d[24];
  int i = 0;
  // Digits come out lowest first, so 407 is stored as 7, 0, 4 and copied back in reverse; do-while
  // gives 0 its one digit.
  do d[i++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) != 0);
  while (i > 0 && len_ < sizeof buf_) buf_[len_++] = d[--i];
  return *this;
}

Line& Line::Hex(uint64_t v) {
  Text("0x");
  char d[20];
  int i = 0;
  do d[i++] = "0123456789abcdef"[v & 15];
  while ((v >>= 4) != 0);
  while (i > 0 && len_ < sizeof buf_) buf_[len_++] = d[--i];
  return *this;
}

void Line::Emit() const { Write(buf_, len_); }

bool ClaimReport() {
  const uint64_t self = CurrentThreadID();
  uint64_t expected = 0;
  if (gCrashingThread.compare_exchange_strong(expected, self)) return true;
  // A failed exchange loads the owner's id into expected, so equality means this thread failed
  // again; waiting here would hang it on itself.
  if (expected == self) return false;
  WaitForever();
}

void EmitStackHeading() {
  Line().Text("\nstack trace of thread ").Dec(CurrentThreadID()).Text(":\n").Emit();
}

void EmitUncaught() {
  Line l;
  l.Text("fatal error: ");
  // Naming the exception needs the heap; by now that is a fair risk to take.
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    l.Text("uncaught exception of type ").Text(status == 0 && name != nullptr ? name : t->name());
    std::free(name);
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      l.Text(": ").Text(e.what());
    } catch (...) {
    }
  } else {
    l.Text("terminate called without an active exception");
  }
  l.Text("\n").Emit();
}

}  // namespace os::crash
