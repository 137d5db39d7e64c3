/* Start-up time of a windowed program: from the moment it is spawned to the X server's
 * MapNotify for its top-level window, seen on a plain xcb connection that listens to
 * the root window's substructure (with no window manager a top-level window is the
 * root's child, and its map is reported there the moment the server performs it).
 *
 * Usage: quorel-bench-mapped [--runs N] [--title PREFIX] -- PROGRAM [ARGS...]
 * Each run spawns PROGRAM, waits for the map of a window whose title starts with
 * PREFIX, ends the program (SIGTERM) and reaps it. Standard output gets
 * "startup_ms <median> ms"; each run's time goes to standard error.
 * Needs DISPLAY. Builds against libxcb (Debian: libxcb1-dev). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>

extern char **environ;

enum { MAX_RUNS = 100, WAIT_LIMIT_MS = 20000 };

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

/* True when the window's _NET_WM_NAME or WM_NAME starts with prefix. */
static int titled(xcb_connection_t *c, xcb_window_t w, xcb_atom_t netName, xcb_atom_t utf8,
                  const char *prefix)
{
    const xcb_atom_t names[2] = {netName, XCB_ATOM_WM_NAME};
    const xcb_atom_t types[2] = {utf8, XCB_ATOM_STRING};
    size_t want = strlen(prefix);
    for (int i = 0; i < 2; ++i) {
        if (names[i] == XCB_ATOM_NONE)
            continue;
        xcb_get_property_reply_t *r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, names[i], types[i], 0, 256), NULL);
        int match = 0;
        if (r != NULL) {
            size_t len = (size_t)xcb_get_property_value_length(r);
            match = len >= want && memcmp(xcb_get_property_value(r), prefix, want) == 0;
            free(r);
        }
        if (match)
            return 1;
    }
    return 0;
}

static void reap(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, NULL, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

static int compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    int runs = 7;
    const char *prefix = "Quorel";
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--title") == 0 && i + 1 < argc)
            prefix = argv[++i];
        else if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            fprintf(stderr, "quorel-bench-mapped: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc || runs < 1 || runs > MAX_RUNS) {
        fprintf(stderr,
                "usage: quorel-bench-mapped [--runs 1..%d] [--title PREFIX] -- PROGRAM [ARGS...]\n",
                MAX_RUNS);
        return 2;
    }
    char **program = argv + i;

    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(NULL, &screenNumber);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "quorel-bench-mapped: cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int s = 0; s < screenNumber; ++s)
        xcb_screen_next(&it);
    xcb_window_t root = it.data->root;
    xcb_atom_t netName = atom(c, "_NET_WM_NAME");
    xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t ck = xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_generic_error_t *err = xcb_request_check(c, ck);
    if (err != NULL) {
        fprintf(stderr, "quorel-bench-mapped: cannot watch the root window\n");
        return 1;
    }

    double ms[MAX_RUNS];
    for (int run = 0; run < runs; ++run) {
        /* Forget whatever came before this run. */
        xcb_generic_event_t *e;
        while ((e = xcb_poll_for_event(c)) != NULL)
            free(e);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int64_t start = now_ns();
        int rc = posix_spawn(&pid, program[0], &actions, NULL, program, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            fprintf(stderr, "quorel-bench-mapped: cannot start %s: %s\n", program[0], strerror(rc));
            return 1;
        }

        int64_t mapped = 0;
        int64_t until = start + (int64_t)WAIT_LIMIT_MS * 1000000;
        while (mapped == 0) {
            while ((e = xcb_poll_for_event(c)) != NULL) {
                int64_t at = now_ns();
                if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    xcb_map_notify_event_t *m = (xcb_map_notify_event_t *)e;
                    if (!m->override_redirect && titled(c, m->window, netName, utf8, prefix))
                        mapped = at;
                }
                free(e);
                if (mapped != 0)
                    break;
            }
            if (mapped != 0)
                break;
            if (xcb_connection_has_error(c)) {
                fprintf(stderr, "quorel-bench-mapped: the X connection broke\n");
                return 1;
            }
            int left = (int)((until - now_ns()) / 1000000);
            int status;
            if (left <= 0 || waitpid(pid, &status, WNOHANG) == pid) {
                fprintf(stderr, "quorel-bench-mapped: %s mapped no window titled \"%s...\"%s\n",
                        program[0], prefix,
                        left <= 0 ? " within the time limit" : " before it ended");
                if (left <= 0)
                    reap(pid);
                return 1;
            }
            struct pollfd pfd = {xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&pfd, 1, left < 50 ? left : 50); /* 50: only to notice the child ending */
        }
        ms[run] = (double)(mapped - start) / 1e6;
        fprintf(stderr, "quorel-bench-mapped: run %d: %.1f ms\n", run + 1, ms[run]);
        reap(pid);
    }
    qsort(ms, (size_t)runs, sizeof ms[0], compare);
    printf("startup_ms %.1f ms\n", runs % 2 ? ms[runs / 2] : (ms[runs / 2 - 1] + ms[runs / 2]) / 2);
    xcb_disconnect(c);
    return 0;
}
