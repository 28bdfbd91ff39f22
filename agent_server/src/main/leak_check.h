#pragma once
// Sanitizer builds only: SIGTERM runs LeakSanitizer's check and ends the process, so that
// the functional tests, which end the server this way, check every run for leaks. Other
// builds keep SIGTERM's default: it ends the process at once, as any terminating signal does.

namespace velmora_agent_server {

// In a sanitizer build, blocks SIGTERM in the calling thread (and so in every thread started
// after it) and starts a thread that waits for it, runs the check and ends the process:
// status 0 when nothing leaked; when something did, LeakSanitizer's report and its own exit
// (status 23, or an abort under abort_on_error). Call first in main, before any other thread
// starts. Elsewhere it does nothing.
void check_leaks_on_sigterm();

}  // namespace velmora_agent_server
