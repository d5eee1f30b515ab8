/* The workloads of bench/fsaudit.sh, each timed from inside so that process
 * start-up stays out of the figures. Prints the elapsed seconds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char* what, const char* path) {
    perror(path);
    fprintf(stderr, "fsaudit_load: %s failed\n", what);
    exit(1);
}

enum { kChunk = 1 << 20 };

/* write FILE MIB: sequential 1 MiB writes into a new or emptied file, then
 * close; rewrite FILE MIB: the same over the file's data in place */
static double seqWrite(const char* path, long mib, int flags) {
    char* buf = malloc(kChunk);
    memset(buf, 'x', kChunk);
    double start = now();
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) die("open", path);
    for (long i = 0; i < mib; i++) {
        if (write(fd, buf, kChunk) != kChunk) die("write", path);
    }
    if (close(fd) != 0) die("close", path);
    double took = now() - start;
    free(buf);
    return took;
}

/* read FILE: sequential 1 MiB reads to the end */
static double seqRead(const char* path) {
    char* buf = malloc(kChunk);
    double start = now();
    int fd = open(path, O_RDONLY);
    if (fd < 0) die("open", path);
    ssize_t n;
    while ((n = read(fd, buf, kChunk)) > 0) {
    }
    if (n < 0) die("read", path);
    close(fd);
    double took = now() - start;
    free(buf);
    return took;
}

/* meta DIR N: create, write 4 KiB and close N files, then stat, rename and
 * unlink each of them */
static double metadata(const char* dir, long count) {
    char block[4096], a[4096], b[4096];
    memset(block, 'm', sizeof block);
    double start = now();
    for (long i = 0; i < count; i++) {
        snprintf(a, sizeof a, "%s/f%ld", dir, i);
        int fd = open(a, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("create", a);
        if (write(fd, block, sizeof block) != (ssize_t)sizeof block) die("write", a);
        if (close(fd) != 0) die("close", a);
    }
    for (long i = 0; i < count; i++) {
        struct stat st;
        snprintf(a, sizeof a, "%s/f%ld", dir, i);
        snprintf(b, sizeof b, "%s/g%ld", dir, i);
        if (stat(a, &st) != 0) die("stat", a);
        if (rename(a, b) != 0) die("rename", a);
        if (unlink(b) != 0) die("unlink", b);
    }
    return now() - start;
}

/* tree DIR N: N files of about 100 bytes in folders of 500, made natively
 * (the synthetic tree's source) */
static double tree(const char* dir, long count) {
    char path[4096], text[128];
    double start = now();
    for (long i = 0; i < count; i++) {
        if (i % 500 == 0) {
            snprintf(path, sizeof path, "%s/d%ld", dir, i / 500);
            if (mkdir(path, 0755) != 0) die("mkdir", path);
        }
        snprintf(path, sizeof path, "%s/d%ld/file-%ld.js", dir, i / 500, i);
        int n = snprintf(text, sizeof text,
                         "module.exports = %ld; // a small file of a large tree\n", i);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("create", path);
        if (write(fd, text, (size_t)n) != n) die("write", path);
        if (close(fd) != 0) die("close", path);
    }
    return now() - start;
}

int main(int argc, char** argv) {
    double took;
    if (argc == 4 && strcmp(argv[1], "write") == 0) {
        took = seqWrite(argv[2], atol(argv[3]), O_TRUNC);
    } else if (argc == 4 && strcmp(argv[1], "rewrite") == 0) {
        took = seqWrite(argv[2], atol(argv[3]), 0);
    } else if (argc == 4 && strcmp(argv[1], "tree") == 0) {
        took = tree(argv[2], atol(argv[3]));
    } else if (argc == 3 && strcmp(argv[1], "read") == 0) {
        took = seqRead(argv[2]);
    } else if (argc == 4 && strcmp(argv[1], "meta") == 0) {
        took = metadata(argv[2], atol(argv[3]));
    } else {
        fprintf(
            stderr,
            "usage: fsaudit_load write|rewrite FILE MIB | read FILE | meta DIR N | tree DIR N\n");
        return 2;
    }
    printf("%.3f\n", took);
    return 0;
}
