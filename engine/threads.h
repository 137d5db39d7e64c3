/* The default thread pool: runs functions on threads of their own.
 *
 * Every scheduled function gets a thread; the pool grows with the runs it is asked
 * for (the front panel asks for up to four: the serial poller and the display refresh
 * for as long as the panel runs, the recording's writer while a recording is on, and
 * the sharing over MQTT when it is asked for). A run's
 * id is a positive integer, never reused in a process. Scheduling and waiting are safe
 * from any thread; each run is waited for at most once: waiting releases the id.
 *
 * At exit: a process that ends by exit() (or by returning from main) while runs are
 * still going waits for them up to 3 seconds, then joins them. If one is still going
 * then, it says so on standard error ("a thread did not end; leaving without cleaning
 * up") and leaves at once with status 1, without what would follow exit(): a run's
 * function ends only when the program tells it to, and a thread left running would
 * make the C++ run-time abort the process.
 */
#ifndef QUOREL_ENGINE_THREADS_H
#define QUOREL_ENGINE_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

#define DEFAULT_THREAD_POOL_HANDLE (-1)

/* What the two calls return when they fail (0 is success). */
enum {
    POOL_ERR_BAD_POOL = -1, /* a bad argument: the pool is not the default one (only
                               DEFAULT_THREAD_POOL_HANDLE exists), the function to
                               schedule is NULL, or the wait's option is not 0 */
    POOL_ERR_BAD_ID = -2,   /* the wait's id is no run of the pool: never given, waited
                               for already, or the run that is waiting (a run cannot
                               wait for itself) */
    POOL_ERR_NO_THREAD = -3 /* the system would not start a thread (said on standard
                               error); nothing was scheduled and *id is not written */
};

typedef int (*ThreadFunction)(void *data);

/* Runs function(data) on a thread of its own; stores the run's id in *id (when id is
 * not NULL). What the function returns is not kept. Returns 0, POOL_ERR_BAD_POOL or
 * POOL_ERR_NO_THREAD. */
int CmtScheduleThreadPoolFunction(int pool, ThreadFunction function, void *data, int *id);

/* Blocks until the run `id` has returned, however long that takes, and releases its id.
 * option must be 0. Returns 0, POOL_ERR_BAD_POOL or POOL_ERR_BAD_ID. */
int CmtWaitForThreadPoolFunctionCompletion(int pool, int id, int option);

#ifdef __cplusplus
}
#endif

#endif
