/* The default thread pool: runs functions on threads of their own.
 *
 * Every scheduled function gets a thread; the pool grows with the runs it is asked
 * for (this program asks for two). A run's id is a positive integer, never reused in a
 * process. Scheduling and waiting are safe from any thread; each run is waited for at
 * most once: waiting releases the id.
 */
#ifndef QUOREL_ENGINE_THREADS_H
#define QUOREL_ENGINE_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

#define DEFAULT_THREAD_POOL_HANDLE (-1)

enum {
    POOL_ERR_BAD_POOL = -1, /* only the default pool (-1) exists */
    POOL_ERR_BAD_ID = -2,   /* no run with that id, or it was waited for already */
    POOL_ERR_NO_THREAD = -3 /* the system would not start a thread */
};

typedef int (*ThreadFunction)(void *data);

/* Runs function(data) on a pool thread; stores the run's id in *id (when id is not
 * NULL). Returns 0, or a POOL_ERR_*. */
int CmtScheduleThreadPoolFunction(int pool, ThreadFunction function, void *data, int *id);

/* Blocks until the run `id` has returned. option must be 0. Returns 0, or a POOL_ERR_*. */
int CmtWaitForThreadPoolFunctionCompletion(int pool, int id, int option);

#ifdef __cplusplus
}
#endif

#endif
