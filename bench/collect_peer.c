/* The ceiling of the collector's ingest: a minimal C program that makes the
 * same inserts into the same store, with the store's pragmas and statement.
 *
 *     collect_peer autocommit|tx1000 STORE ROWS
 *
 * ROWS holds one event per line, its columns separated by tabs in the order
 * of the insert (ts, sandbox, op, path, detail, result, run, seq).
 * "autocommit" runs one INSERT OR IGNORE per row on its own; "tx1000" runs
 * them in transactions of 1,000 rows. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "autocommit") != 0 && strcmp(argv[1], "tx1000") != 0)) {
        fprintf(stderr, "usage: collect_peer autocommit|tx1000 STORE ROWS\n");
        return 2;
    }
    const int grouped = strcmp(argv[1], "tx1000") == 0;
    FILE* rows = fopen(argv[3], "r");
    if (rows == NULL) {
        perror(argv[3]);
        return 1;
    }
    sqlite3* db = NULL;
    check(db, sqlite3_open(argv[2], &db), "open");
    check(db,
          sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; "
                       "PRAGMA synchronous=NORMAL",
                       NULL, NULL, NULL),
          "pragmas");
    sqlite3_stmt* insert = NULL;
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT OR IGNORE INTO fs_log (ts, sandbox, op, path, detail, "
                             "result, run, seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &insert, NULL),
          "prepare");
    char* line = NULL;
    size_t cap = 0;
    ssize_t len;
    long n = 0;
    while ((len = getline(&line, &cap, rows)) > 0) {
        if (line[len - 1] == '\n') line[--len] = '\0';
        if (grouped && n % 1000 == 0)
            check(db, sqlite3_exec(db, "BEGIN", NULL, NULL, NULL), "begin");
        char* field = line;
        for (int col = 1; col <= 8; col++) {
            char* tab = strchr(field, '\t');
            if (tab != NULL) *tab = '\0';
            if (col == 8) {
                sqlite3_bind_int64(insert, col, atoll(field));
            } else {
                sqlite3_bind_text(insert, col, field, -1, SQLITE_STATIC);
            }
            field = tab != NULL ? tab + 1 : field + strlen(field);
        }
        check(db, sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
        n++;
        if (grouped && n % 1000 == 0)
            check(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), "commit");
    }
    if (grouped && n % 1000 != 0) check(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), "commit");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    free(line);
    fclose(rows);
    return 0;
}
