/* The CONNECT set-up load of bench/proxy.sh: CLIENTS tunnels in flight at any
 * time for SECONDS, each opened as soon as the one before it ends: connect to
 * the proxy, CONNECT to 127.0.0.1:ORIGIN_PORT, one GET through the tunnel with
 * "Connection: close", read the reply to its end, close. Prints tunnels per
 * second (timed from inside, so process start-up stays out of the figure),
 * the number of failures and its own processor time per tunnel in
 * microseconds.
 *
 * The origin is this program too: it listens on ORIGIN_PORT and answers every
 * request with 1 KiB and a close. On loopback each side pays the kernel's TCP
 * work for what it sends, and the load side sends as much as the proxy does;
 * so the load side must spend nothing else (one thread, edge-triggered epoll,
 * each socket registered once, the origin's connections accepted only once
 * their request is there and never registered), or the rate it reports is
 * its own and not the proxy's.
 *   proxy_load PROXY_PORT ORIGIN_PORT CLIENTS SECONDS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum stage { CONNECTING, AWAIT_ESTABLISHED, AWAIT_REPLY };

struct client {
    int fd;
    enum stage stage;
    size_t have;    /* bytes of the proxy's reply to CONNECT so far */
    size_t total;   /* bytes of the origin's reply so far */
    char head[256]; /* the proxy's reply to CONNECT */
};

static struct sockaddr_in proxy;
static char connectRequest[512];
static size_t connectLength;
static char getRequest[512];
static size_t getLength;
static char reply[2048];
static size_t replyLength;
static int origin;
static int epollFd;
static long done;
static long failed;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void start(struct client* c) {
    c->stage = CONNECTING;
    c->have = 0;
    c->total = 0;
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0) {
        perror("socket");
        exit(1);
    }
    if (connect(c->fd, (struct sockaddr*)&proxy, sizeof proxy) != 0 && errno != EINPROGRESS) {
        perror("connect");
        exit(1);
    }
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.ptr = c};
    epoll_ctl(epollFd, EPOLL_CTL_ADD, c->fd, &ev);
}

/* Ends this tunnel (counted as `ok` or failed) and opens the next one. */
static void finish(struct client* c, int ok) {
    close(c->fd);
    if (ok) {
        done++;
    } else {
        failed++;
    }
    start(c);
}

/* The messages are a few hundred bytes: one send each on a fresh socket. */
static int sendWhole(int fd, const char* data, size_t n) {
    return send(fd, data, n, MSG_NOSIGNAL) == (ssize_t)n ? 0 : -1;
}

static void step(struct client* c, unsigned events) {
    if (c->stage == CONNECTING) {
        if (events & (EPOLLERR | EPOLLHUP)) { finish(c, 0); return; }
        if (!(events & EPOLLOUT)) return;
        c->stage = AWAIT_ESTABLISHED;
        if (sendWhole(c->fd, connectRequest, connectLength) != 0) { finish(c, 0); return; }
        return;
    }
    if (c->stage == AWAIT_ESTABLISHED) {
        for (;;) {
            ssize_t r = recv(c->fd, c->head + c->have, sizeof c->head - 1 - c->have, 0);
            if (r < 0 && errno == EAGAIN) return;
            if (r <= 0) { finish(c, 0); return; }
            c->have += (size_t)r;
            c->head[c->have] = '\0';
            if (strstr(c->head, "\r\n\r\n")) break;
            if (c->have == sizeof c->head - 1) { finish(c, 0); return; }
        }
        /* Nothing follows the reply before the request below is sent. */
        if (strncmp(c->head, "HTTP/1.", 7) != 0 || strncmp(c->head + 8, " 200", 4) != 0 ||
            strstr(c->head, "\r\n\r\n")[4] != '\0') {
            { finish(c, 0); return; }
        }
        c->stage = AWAIT_REPLY;
        if (sendWhole(c->fd, getRequest, getLength) != 0) { finish(c, 0); return; }
        return;
    }
    char buf[16384];
    for (;;) {
        ssize_t r = recv(c->fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN) return;
        if (r < 0) { finish(c, 0); return; }
        if (r == 0) { finish(c, c->total == replyLength); return; }
        if (c->total == 0 && (r < 12 || strncmp(buf, "HTTP/1.1 200", 12) != 0)) {
            finish(c, 0);
            return;
        }
        c->total += (size_t)r;
        /* A short read after the FIN was reported has taken the last bytes. */
        if ((size_t)r < sizeof buf && (events & EPOLLRDHUP)) {
            finish(c, c->total == replyLength);
            return;
        }
    }
}

/* The origin's side of one connection: its request is there when it is
 * accepted; one read, the whole reply, close. */
static void serveOne(void) {
    int fd = accept4(origin, NULL, NULL, SOCK_NONBLOCK);
    if (fd < 0) return;
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r > 0) send(fd, reply, replyLength, MSG_NOSIGNAL);
    close(fd);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: proxy_load PROXY_PORT ORIGIN_PORT CLIENTS SECONDS\n");
        return 2;
    }
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons((uint16_t)atoi(argv[1]));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int originPort = atoi(argv[2]);
    connectLength = (size_t)snprintf(connectRequest, sizeof connectRequest,
                                     "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                                     originPort, originPort);
    getLength = (size_t)snprintf(getRequest, sizeof getRequest,
                                 "GET /1k HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                 "Connection: close\r\n\r\n",
                                 originPort);
    replyLength = (size_t)snprintf(reply, sizeof reply,
                                   "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n"
                                   "Connection: close\r\n\r\n");
    memset(reply + replyLength, 'x', 1024);
    replyLength += 1024;
    int count = atoi(argv[3]);
    double seconds = atof(argv[4]);

    origin = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(origin, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(origin, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((uint16_t)originPort)};
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(origin, (struct sockaddr*)&at, sizeof at) != 0 || listen(origin, 4096) != 0) {
        perror("origin");
        return 1;
    }
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epollFd, EPOLL_CTL_ADD, origin, &ev);

    struct client* clients = calloc((size_t)count, sizeof *clients);
    double begin = now();
    double deadline = begin + seconds;
    for (int i = 0; i < count; i++) start(&clients[i]);
    struct epoll_event events[256];
    while (now() < deadline) {
        int n = epoll_wait(epollFd, events, 256, 100);
        for (int i = 0; i < n; i++) {
            if (events[i].data.ptr == NULL) {
                serveOne();
            } else {
                step(events[i].data.ptr, events[i].events);
            }
        }
    }
    double elapsed = now() - begin;
    struct rusage used;
    getrusage(RUSAGE_SELF, &used);
    double cpu = (double)(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e6 +
                 (double)(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    printf("%.1f %ld %.0f\n", (double)done / elapsed, failed, done ? cpu / (double)done : 0.0);
    return 0;
}
