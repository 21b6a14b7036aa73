// The wait while the event script runs: the daemon goes on answering.
#pragma once

namespace atmoam {

struct Core;

// The wait while the event script (child pid) runs, registered with
// event/ by daemon_main. Far-end loopback requests are answered as at any
// other time when nothing deferred concerns their connection; every other
// record, and every timer expiry, is deferred in the order it came, behind
// what was still to be handled when the script started. Past
// core.script_timeout_s, or once the daemon is told to end, the script's
// process group gets SIGTERM, then SIGKILL a second later.
void answer_while_script_runs(Core& core, int pid);

}  // namespace atmoam
