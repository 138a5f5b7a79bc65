#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Enough to be seldom put aside for the busy threads of the same process;
// modest beside what the system's own daemons use.
const int kFavouredNiceness = -5;

} // namespace

bool FavourCurrentThread()
{
    // On Linux a thread id names the thread alone for setpriority.
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, thread, kFavouredNiceness) == 0;
}
