#include "support/store_bypass.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace wendlemoor {

bool store_bypass_disabled() {
#if defined(__linux__) && defined(PR_GET_SPECULATION_CTRL)
    const int state = prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, 0, 0);
    // -1: a kernel without the control; 0: a processor the bypass does not concern.
    if (state <= 0) return false;
    return (state & (PR_SPEC_DISABLE | PR_SPEC_FORCE_DISABLE | PR_SPEC_DISABLE_NOEXEC)) != 0;
#else
    return false;
#endif
}

}  // namespace wendlemoor
