#pragma once
// The stdio flush of a process that ends itself with _exit: what a normal exit would write out,
// as far as that is possible without waiting on any lock.
//
// A normal exit flushes every output stream while holding the lock of the list of streams, and
// a thread that holds a stream (a reader blocked in getchar or fgets holds its stream's lock for
// as long as it waits) can keep a flush that locks waiting for good. This flush walks the list
// without its lock, never touches a stream that cannot be written, and leaves alone a stream
// that another thread holds: its pending output is lost, as it would be if that thread were
// still writing. Streams opened or closed by other threads during the walk are the one thing it
// cannot guard against; a process that is ending does not do that in practice.

namespace wendlemoor {

// Writes out the pending output of every output stream no other thread holds. Returns the
// number of output streams left alone because another thread held them.
int flush_output_streams_without_waiting();

}  // namespace wendlemoor
