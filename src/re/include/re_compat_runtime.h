/*
 * Thread helpers of newer libre releases used by the runtime's worker.
 */
#ifndef ZT_RE_COMPAT_RUNTIME_H__
#define ZT_RE_COMPAT_RUNTIME_H__

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the asynchronous worker pool of the calling process and waits
 * for it; nothing to do where no pool was started. */
void re_thread_async_close(void);

#ifdef __cplusplus
}
#endif

#endif
