#pragma once

// Asks a larger share of the processor for the calling thread alone (its
// niceness lowered by 5; the other threads of the process keep theirs). Only a
// process that may raise a priority gets it (root, or a user whose
// RLIMIT_NICE allows it); elsewhere nothing changes. True when raised.
bool FavourCurrentThread();
