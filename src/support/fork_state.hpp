#pragma once
// Whether this process is a forked child of a process that used a thread pool (or a child of
// such a child). The pools mark it in their fork handler; the turns read it too, since a call
// that a signal handler forks in the middle of must finish in the child without the locks the
// parent's threads may have held.

namespace wendlemoor {

bool in_forked_child();
// Called by the fork child handler: a lock-free store, all such a handler may do in a copy of
// a threaded process.
void mark_forked_child();

}  // namespace wendlemoor
