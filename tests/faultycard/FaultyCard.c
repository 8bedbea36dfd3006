/* faultycard: a FUSE file system serving one card file that lies, for the
 * tests of the read-back and the capacity probe.
 *
 *   faultycard BACKING MOUNTPOINT --size BYTES [--wrap BYTES] [--flip BYTE]
 *              [--drop FIRST:LENGTH] [--fail-write FIRST:LENGTH] [--fail-fsync]
 *
 * MOUNTPOINT/card is a card of --size bytes kept in the (sparse) file BACKING.
 *   --wrap R        the card holds only R bytes: offsets wrap modulo R
 *   --flip B        the first write that covers byte B lands with bit 0 of
 *                   that byte inverted
 *   --drop F:L      writes to bytes [F, F + L) are silently discarded
 *   --fail-write F:L  a write that touches bytes [F, F + L) fails with EIO
 *                   as a whole (nothing of it is stored)
 *   --fail-fsync    every fsync fails with EIO
 *   --rate B        the card takes at most B bytes per second of writes, as
 *                   a real card whose flash is the limit (for benchmarks)
 * MOUNTPOINT/control takes "poke B" lines: byte B of the stored card is
 * inverted behind the kernel's page cache (the card keeps its cache across
 * opens), as a device whose contents change under a cached copy.
 * Runs in the foreground until unmounted. */
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static struct {
    int fd;
    uint64_t size, wrap;
    int flip, flipped;
    uint64_t flipAt;
    int drop;
    uint64_t dropFirst, dropEnd;
    int failWrite;
    uint64_t failFirst, failEnd;
    int failFsync;
    uint64_t rate, rateBytes;
    struct timespec rateStart;
    pthread_mutex_t lock;
} g = {.fd = -1, .lock = PTHREAD_MUTEX_INITIALIZER};

static int isCard(const char* path) {
    return strcmp(path, "/card") == 0;
}
static int isControl(const char* path) {
    return strcmp(path, "/control") == 0;
}

static int fcGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (isCard(path)) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = (off_t)g.size;
    } else if (isControl(path)) {
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int fcReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)off, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "card", NULL, 0, 0);
    fill(buf, "control", NULL, 0, 0);
    return 0;
}

static int fcOpen(const char* path, struct fuse_file_info* fi) {
    if (isCard(path)) {
        fi->keep_cache = 1;
        return 0;
    }
    if (isControl(path)) {
        fi->direct_io = 1;
        return 0;
    }
    return -ENOENT;
}

static int fcTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)fi;
    if (isControl(path)) return 0;
    return isCard(path) && (uint64_t)size == g.size ? 0 : -EPERM;
}

/* Physical position of a card byte (wrap applied). */
static uint64_t where(uint64_t at) {
    return g.wrap ? at % g.wrap : at;
}

static int fcRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    (void)fi;
    if (!isCard(path)) return -EACCES;
    uint64_t at = (uint64_t)off;
    if (at >= g.size) return 0;
    if (size > g.size - at) size = (size_t)(g.size - at);
    size_t done = 0;
    while (done < size) {
        uint64_t p = where(at + done);
        size_t piece = size - done;
        if (g.wrap && piece > g.wrap - p) piece = (size_t)(g.wrap - p);
        ssize_t n = pread(g.fd, buf + done, piece, (off_t)p);
        if (n < 0) return -errno;
        if ((size_t)n < piece) memset(buf + done + n, 0, piece - (size_t)n); /* hole at the end */
        done += piece;
    }
    return (int)size;
}

static int storeByte(uint64_t card, const char* byte) {
    return pwrite(g.fd, byte, 1, (off_t)where(card)) == 1 ? 0 : -errno;
}

/* Sleeps until `bytes` more fit the card's write rate (lock held: a card
 * writes one request at a time). */
static void pace(size_t bytes) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (g.rateBytes == 0) g.rateStart = now;
    g.rateBytes += bytes;
    double due = (double)g.rateBytes / (double)g.rate;
    double elapsed = (double)(now.tv_sec - g.rateStart.tv_sec) +
                     (double)(now.tv_nsec - g.rateStart.tv_nsec) / 1e9;
    if (due > elapsed) {
        double wait = due - elapsed;
        struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        nanosleep(&t, NULL);
    }
}

static int fcWrite(const char* path, const char* buf, size_t size, off_t off,
                   struct fuse_file_info* fi) {
    (void)fi;
    if (isControl(path)) {
        char line[64];
        size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
        memcpy(line, buf, n);
        line[n] = 0;
        uint64_t at;
        if (sscanf(line, "poke %" SCNu64, &at) != 1 || at >= g.size) return -EINVAL;
        unsigned char byte = 0;
        pthread_mutex_lock(&g.lock);
        if (pread(g.fd, &byte, 1, (off_t)where(at)) < 0) byte = 0;
        byte ^= 0xFF;
        int e = storeByte(at, (const char*)&byte);
        pthread_mutex_unlock(&g.lock);
        return e ? e : (int)size;
    }
    if (!isCard(path)) return -ENOENT;
    uint64_t at = (uint64_t)off;
    if (at >= g.size || size > g.size - at) return -ENOSPC;
    if (g.failWrite && at < g.failEnd && at + size > g.failFirst) return -EIO;
    pthread_mutex_lock(&g.lock);
    int result = (int)size;
    /* Byte runs outside the dropped range are stored; a wrapped run is split. */
    size_t done = 0;
    while (done < size && result >= 0) {
        uint64_t a = at + done;
        size_t piece = size - done;
        if (g.drop) {
            if (a < g.dropFirst && piece > g.dropFirst - a) piece = (size_t)(g.dropFirst - a);
            if (a >= g.dropFirst && a < g.dropEnd) {
                size_t skip = (size_t)(g.dropEnd - a);
                done += skip < piece ? skip : piece;
                continue;
            }
        }
        uint64_t p = where(a);
        if (g.wrap && piece > g.wrap - p) piece = (size_t)(g.wrap - p);
        ssize_t n = pwrite(g.fd, buf + done, piece, (off_t)p);
        if (n != (ssize_t)piece) result = -EIO;
        done += piece;
    }
    if (result >= 0 && g.flip && !g.flipped && g.flipAt >= at && g.flipAt - at < size) {
        char byte = (char)(buf[g.flipAt - at] ^ 1);
        if (!(g.drop && g.flipAt >= g.dropFirst && g.flipAt < g.dropEnd))
            storeByte(g.flipAt, &byte);
        g.flipped = 1;
    }
    if (result >= 0 && g.rate) pace(size);
    pthread_mutex_unlock(&g.lock);
    return result;
}

static int fcFsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path, (void)datasync, (void)fi;
    return g.failFsync ? -EIO : 0;
}

static int fcFlush(const char* path, struct fuse_file_info* fi) {
    (void)path, (void)fi;
    return 0;
}

static const struct fuse_operations kOps = {
    .getattr = fcGetattr,
    .open = fcOpen,
    .read = fcRead,
    .write = fcWrite,
    .truncate = fcTruncate,
    .flush = fcFlush,
    .fsync = fcFsync,
    .readdir = fcReaddir,
};

static int usage(void) {
    fprintf(stderr, "usage: faultycard BACKING MOUNTPOINT --size BYTES [--wrap BYTES] "
                    "[--flip BYTE] [--drop FIRST:LENGTH] [--fail-write FIRST:LENGTH] "
                    "[--fail-fsync] [--rate BYTES]\n");
    return 2;
}

static int number(const char* text, uint64_t* out) {
    char* end = NULL;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || !end || *end || end == text) return 0;
    *out = v;
    return 1;
}

/* "FIRST:LENGTH" -> [first, end) */
static int range(const char* v, uint64_t* first, uint64_t* end) {
    char head[32];
    const char* colon = strchr(v, ':');
    uint64_t length;
    if (!colon || (size_t)(colon - v) >= sizeof head) return 0;
    memcpy(head, v, (size_t)(colon - v));
    head[colon - v] = 0;
    if (!number(head, first) || !number(colon + 1, &length)) return 0;
    *end = *first + length;
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* backing = argv[1];
    const char* mountpoint = argv[2];
    for (int i = 3; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--fail-fsync") == 0) {
            g.failFsync = 1;
        } else if (strcmp(a, "--rate") == 0 && v && number(v, &g.rate)) {
            ++i;
        } else if (strcmp(a, "--size") == 0 && v && number(v, &g.size)) {
            ++i;
        } else if (strcmp(a, "--wrap") == 0 && v && number(v, &g.wrap) && g.wrap) {
            ++i;
        } else if (strcmp(a, "--flip") == 0 && v && number(v, &g.flipAt)) {
            g.flip = 1;
            ++i;
        } else if (strcmp(a, "--drop") == 0 && v) {
            if (!range(v, &g.dropFirst, &g.dropEnd)) return usage();
            g.drop = 1;
            ++i;
        } else if (strcmp(a, "--fail-write") == 0 && v) {
            if (!range(v, &g.failFirst, &g.failEnd)) return usage();
            g.failWrite = 1;
            ++i;
        } else {
            return usage();
        }
    }
    if (!g.size) return usage();
    g.fd = open(backing, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g.fd < 0) {
        perror(backing);
        return 1;
    }
    char* fuseArgv[] = {argv[0], (char*)"-f", (char*)"-s", (char*)mountpoint, NULL};
    return fuse_main(4, fuseArgv, &kOps, NULL);
}
