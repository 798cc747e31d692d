#include <string>
#include <vector>

#ifdef HV_MIMALLOC
#include <mimalloc.h>
#endif

#include "host/tool.h"
#include "os/args.h"

int main(int argc, char** argv) {
#ifdef HV_MIMALLOC
  // The loop thread frees acknowledged records in runs of thousands, made on the receiving
  // threads. Pages emptied that way go back to the system after 2 ms rather than mimalloc's
  // default 100, which at two million records a second left several MiB of empty pages
  // resident at the peak (bench/compare.py shows the peak memory of each row).
  mi_option_set(mi_option_decommit_delay, 2);
  // A segment left empty goes back at once. mimalloc returns such segments only when the thread
  // that freed into them allocates again, so after a burst (hundreds of connections each
  // holding a long unfinished line, then closing) their threads sat idle on hundreds of MiB.
  mi_option_set(mi_option_segment_decommit_delay, 0);
  mi_option_set(mi_option_decommit_extend_delay, 0);
#endif
  std::vector<std::string> args = os::Arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());  // the program name
  return host::Main(args);
}
