#include "platform/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Enough to be seldom put aside for the busy threads of the same process;
// modest beside what the system's own daemons use.
const int kFavouredStep = 5;
const int kHighestPriority = -20;

} // namespace

bool FavourCurrentThread()
{
    // On Linux a thread id names the thread alone for setpriority.
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    // Relative to the run's own priority: a run started at a low priority
    // on purpose stays below the common one.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0)
        return false;
    return setpriority(PRIO_PROCESS, thread, std::max(current - kFavouredStep, kHighestPriority)) == 0;
}
