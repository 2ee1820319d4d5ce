/*
 * The installed libre resolves names without an asynchronous worker
 * pool, so closing the pool has nothing to stop.
 */
#include <re.h>
#include "re_compat_runtime.h"

void re_thread_async_close(void)
{}
