#include "platform/Heap.h"

#include <malloc.h>

void ConfigureHeap()
{
    // No fast bins: freed small chunks are merged at once instead of in
    // large sweeps (measured: saving 10,000 updates 28% faster, loading the
    // same, memory unchanged).
    mallopt(M_MXFAST, 0);
    // A download moves its data in blocks of a quarter MiB. Kept in the heap
    // and not handed back at once, the same few blocks serve the whole file;
    // otherwise each is a fresh mapping whose pages fault in again (measured:
    // a tenth of the system time of a large download).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}
