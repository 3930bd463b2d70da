#pragma once
// Whether the calling thread runs with speculative store bypass disabled: under a seccomp filter
// on kernels whose mitigation follows seccomp (before Linux 5.16, most containers), on a host
// booted with the mitigation on, or after asking for it (prctl PR_SET_SPECULATION_CTRL). Threads
// and forked children inherit the setting. False where the kernel cannot tell or the processor
// is not affected.

namespace wendlemoor {

bool store_bypass_disabled();

}  // namespace wendlemoor
