/* The CONNECT set-up load of bench/proxy.sh: CLIENTS threads, each opening
 * tunnels one after another for SECONDS: connect to the proxy, CONNECT to the
 * target, one small GET through the tunnel with "Connection: close", read the
 * reply to its end, close. Prints tunnels per second (timed from inside, so
 * process start-up stays out of the figure) and the number of failures.
 *   proxy_load PROXY_PORT TARGET PATH CLIENTS SECONDS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int proxyPort;
static const char* target;
static const char* path;
static double deadline;
static atomic_long done;
static atomic_long failed;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        data += w;
        n -= (size_t)w;
    }
    return 0;
}

/* One tunnel; 0 when the reply came back whole. */
static int tunnel(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)proxyPort)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[16384];
    int rc = -1;
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) goto out;
    int n = snprintf(buf, sizeof buf, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", target, target);
    if (sendAll(fd, buf, (size_t)n) != 0) goto out;
    /* The proxy's reply ends with the blank line; nothing follows it before
     * the request below is sent. */
    size_t have = 0;
    for (;;) {
        ssize_t r = recv(fd, buf + have, sizeof buf - 1 - have, 0);
        if (r <= 0) goto out;
        have += (size_t)r;
        buf[have] = '\0';
        if (strstr(buf, "\r\n\r\n")) break;
        if (have == sizeof buf - 1) goto out;
    }
    if (strncmp(buf, "HTTP/1.1 200", 12) != 0 && strncmp(buf, "HTTP/1.0 200", 12) != 0) goto out;
    n = snprintf(buf, sizeof buf, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path,
                 target);
    if (sendAll(fd, buf, (size_t)n) != 0) goto out;
    size_t total = 0;
    int first = 1;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0) goto out;
        if (r == 0) break;
        if (first && strncmp(buf, "HTTP/1.1 200", 12) != 0) goto out;
        first = 0;
        total += (size_t)r;
    }
    rc = total > 0 ? 0 : -1;
out:
    close(fd);
    return rc;
}

static void* client(void* arg) {
    (void)arg;
    while (now() < deadline) {
        if (tunnel() == 0) {
            atomic_fetch_add(&done, 1);
        } else {
            atomic_fetch_add(&failed, 1);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: proxy_load PROXY_PORT TARGET PATH CLIENTS SECONDS\n");
        return 2;
    }
    proxyPort = atoi(argv[1]);
    target = argv[2];
    path = argv[3];
    int clients = atoi(argv[4]);
    double seconds = atof(argv[5]);
    pthread_t* threads = calloc((size_t)clients, sizeof *threads);
    double start = now();
    deadline = start + seconds;
    for (int i = 0; i < clients; i++) pthread_create(&threads[i], NULL, client, NULL);
    for (int i = 0; i < clients; i++) pthread_join(threads[i], NULL);
    double elapsed = now() - start;
    printf("%.1f %ld\n", (double)atomic_load(&done) / elapsed, atomic_load(&failed));
    return 0;
}
