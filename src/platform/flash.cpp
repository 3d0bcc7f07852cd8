// The flash file system's state, as the start of /jffs records it in the store.
#include "platform/board.h"

#include "platform/store.h"

bool jffs_mounted() { return nvram_matchi("jffs_mounted", 1); }
