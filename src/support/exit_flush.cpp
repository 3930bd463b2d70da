#include "support/exit_flush.hpp"

#include <stdio.h>
#include <stdio_ext.h>

#include <cstddef>

// glibc keeps every open stream on one list, linked through the public _chain field; its head
// is exported (it is the list the library's own exit flush walks).
#if defined(__GLIBC__)
extern "C" FILE* _IO_list_all;
#endif

namespace wendlemoor {

namespace {

// A stream with output waiting in its buffer that no other thread holds is written out;
// nothing else is touched. Returns false when another thread held an output stream.
bool flush_if_free(FILE* stream) {
    // Read-only streams (stdin, a pipe opened for reading) are never locked or flushed: their
    // reader may hold the lock for good, and flushing input would discard or seek.
    if (__fwritable(stream) == 0) return true;
    if (ftrylockfile(stream) != 0) return false;
    if (__fpending(stream) > 0) fflush_unlocked(stream);
    funlockfile(stream);
    return true;
}

}  // namespace

int flush_output_streams_without_waiting() {
    int held = 0;
#if defined(__GLIBC__)
    // Bounded, so that a list changed under the walk cannot keep it going.
    constexpr std::size_t most_streams = std::size_t{1} << 20;
    std::size_t seen = 0;
    for (FILE* stream = _IO_list_all; stream != nullptr && seen < most_streams; stream = stream->_chain, ++seen)
        held += flush_if_free(stream) ? 0 : 1;
#else
    held += flush_if_free(stdout) ? 0 : 1;
    held += flush_if_free(stderr) ? 0 : 1;
#endif
    return held;
}

}  // namespace wendlemoor
