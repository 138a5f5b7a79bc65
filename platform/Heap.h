#pragma once

// Sets up the C heap for this program's pattern: XML documents are built
// from hundreds of thousands of small nodes and then written into one large
// buffer. With glibc's fast bins, each large allocation first walks every
// small chunk freed so far, which makes saving a document cost more than
// linear time in its size. Call once at start, before any allocation matters.
void ConfigureHeap();
