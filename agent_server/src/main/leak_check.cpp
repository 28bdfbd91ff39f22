#include "agent_server/src/main/leak_check.h"

#ifdef VELMORA_LEAK_CHECK_ON_SIGTERM
#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#endif

namespace velmora_agent_server {

#ifdef VELMORA_LEAK_CHECK_ON_SIGTERM

void check_leaks_on_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The other threads go on as they are: LeakSanitizer stops them while it looks, and what
  // they still hold is reachable from their stacks and the loops they run.
  std::thread([set] {
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    // Ends the process itself when it reports a leak (unless told not to by exitcode=0).
    __lsan_do_leak_check();
    std::_Exit(0);
  }).detach();
}

#else

void check_leaks_on_sigterm() {}

#endif

}  // namespace velmora_agent_server
