// Runs a command as its child and writes the child's CPU time and peak resident set to a file,
// for the comparisons in bench/. The comparison scripts cannot take these from their own
// children: a process started by a large one (a Python interpreter holding the test input)
// inherits its parent's resident set in its peak, so small contenders would all read alike.
// SIGINT and SIGTERM are passed on to the child.
//
//   launch REPORT_FILE COMMAND [ARG...]
//
// REPORT_FILE gets {"cpu": SECONDS, "rss_kib": N, "anon_kib": N, "file_kib": N, "minflt": N,
// "nvcsw": N, "nivcsw": N, "exit": CODE}: the peak's split into anonymous and file-backed
// memory (shared memory counted as anonymous), read from /proc every 5 ms and taken at the
// highest resident set sampled; minor page faults and voluntary and forced context switches
// besides, and the child's exit code (128 + the signal's number when a signal ended it).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t gChild = 0;

void forward(int sig) {
  if (gChild > 0) kill(gChild, sig);
}

struct Sample {
  long rss = 0, anon = 0, file = 0;
};

// The child's resident set now, from /proc/PID/status; zeros where it cannot be read.
Sample sample(pid_t pid) {
  Sample s;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return s;
  char line[256];
  long shmem = 0;
  while (std::fgets(line, sizeof line, f)) {
    long v = 0;
    if (std::sscanf(line, "VmRSS: %ld", &v) == 1) s.rss = v;
    if (std::sscanf(line, "RssAnon: %ld", &v) == 1) s.anon = v;
    if (std::sscanf(line, "RssFile: %ld", &v) == 1) s.file = v;
    if (std::sscanf(line, "RssShmem: %ld", &v) == 1) shmem = v;
  }
  std::fclose(f);
  s.anon += shmem;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: launch REPORT_FILE COMMAND [ARG...]\n");
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("launch: fork");
    return 2;
  }
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[2], argv + 2);
    std::perror("launch: exec");
    _exit(127);
  }
  gChild = child;
  int status = 0;
  rusage ru = {};
  Sample peak;
  for (;;) {
    const pid_t got = wait4(child, &status, WNOHANG, &ru);
    if (got == child) break;
    if (got < 0 && errno != EINTR) {
      std::perror("launch: wait4");
      return 2;
    }
    const Sample now = sample(child);
    if (now.rss > peak.rss) peak = now;
    const timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("launch: report file");
    return 2;
  }
  std::fprintf(out,
               "{\"cpu\": %.6f, \"rss_kib\": %ld, \"anon_kib\": %ld, \"file_kib\": %ld, "
               "\"minflt\": %ld, \"nvcsw\": %ld, \"nivcsw\": %ld, \"exit\": %d}\n",
               cpu, ru.ru_maxrss, peak.anon, peak.file, ru.ru_minflt, ru.ru_nvcsw, ru.ru_nivcsw,
               code);
  std::fclose(out);
  return code;
}
