// What crash output does the same on every system: a report line built in a fixed buffer, the
// claim that lets only the first failing thread write, and the account of an uncaught
// exception. Each system's crash handler supplies the three primitives declared last.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::crash {

// A report line in a fixed buffer: texts and numbers appended without allocating.
class Line {
 public:
  Line& Text(const char* s);
  Line& Dec(uint64_t v);
  Line& Hex(uint64_t v);
  void Emit() const;

 private:
  char buf_[1024];
  size_t len_ = 0;
};

// Only the first thread to fail writes: true for it. A second failure on that same thread
// (inside the report) gets false and goes straight to the end; any other thread waits here.
bool ClaimReport();

// The line that starts a stack trace: "\nstack trace of thread N:\n".
void EmitStackHeading();

// The report of a terminate handler: the uncaught exception's type and text, or that there
// was none.
void EmitUncaught();

// Each system's own: writes a report's bytes to standard error and to the crash file, names
// the calling thread, and blocks the calling thread for good.
void Write(const char* s, size_t n);
uint64_t CurrentThreadID();
[[noreturn]] void WaitForever();

}  // namespace os::crash
