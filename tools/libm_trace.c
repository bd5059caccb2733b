/* Preloaded beside the module (LD_PRELOAD), this library stands between it
 * and the C library's mathematical functions that it calls, for
 * tools/compare_arch.py:
 *
 *   KESTRANE_LIBM_LOG=DIR      every call's arguments and results, bit for bit,
 *                              appended to DIR/<function>.bin
 *   KESTRANE_LIBM_REPLAY=DIR   for the functions named in KESTRANE_LIBM_FUNCS
 *                              (comma-separated), the result of each call is
 *                              looked up in DIR/<function>.table (another
 *                              platform's results for the same arguments,
 *                              records sorted by argument); arguments not in
 *                              the table go to the C library, and their count
 *                              is printed at exit
 *
 * Records, little-endian bit patterns: unary float functions (argument,
 * result), 8 bytes; cos (argument, result) as doubles, 16 bytes; atan2f (y,
 * x, result), 12 bytes; sincosf (argument, sine, cosine), 12 bytes.
 *
 *   cc -O2 -shared -fPIC -o libm_trace.so tools/libm_trace.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct fn {
    const char* name;
    size_t key; /* bytes of the arguments */
    size_t rec; /* bytes of a record */
    void* real;
    FILE* log;
    unsigned char* table;
    size_t count;
    int replay; /* -1 unknown, 0 no, 1 yes */
    unsigned long misses;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void* load_table(struct fn* f, size_t* count)
{
    const char* dir = getenv("KESTRANE_LIBM_REPLAY");
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.table", dir, f->name);
    FILE* in = fopen(path, "rb");
    if (!in) {
        fprintf(stderr, "libm_trace: no table %s\n", path);
        abort();
    }
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    unsigned char* t = malloc(size > 0 ? (size_t)size : 1);
    if (fread(t, 1, (size_t)size, in) != (size_t)size) abort();
    fclose(in);
    *count = (size_t)size / f->rec;
    return t;
}

static void setup(struct fn* f)
{
    if (f->replay >= 0) return;
    pthread_mutex_lock(&lock);
    if (f->replay < 0) {
        f->real = dlsym(RTLD_NEXT, f->name);
        const char* dir = getenv("KESTRANE_LIBM_LOG");
        if (dir) {
            char path[4096];
            snprintf(path, sizeof path, "%s/%s.bin", dir, f->name);
            f->log = fopen(path, "ab");
        }
        int replay = 0;
        const char* funcs = getenv("KESTRANE_LIBM_FUNCS");
        if (getenv("KESTRANE_LIBM_REPLAY") && funcs) {
            size_t n = strlen(f->name);
            for (const char* p = funcs; (p = strstr(p, f->name)) != NULL; p += n)
                if ((p == funcs || p[-1] == ',') && (p[n] == ',' || p[n] == '\0')) replay = 1;
        }
        if (replay) f->table = load_table(f, &f->count);
        __atomic_store_n(&f->replay, replay, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&lock);
}

/* The tabled result for the key's arguments, copied to out; 0 if absent. */
static int lookup(struct fn* f, const void* key, void* out)
{
    size_t lo = 0, hi = f->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const unsigned char* r = f->table + mid * f->rec;
        int c = memcmp(r, key, f->key);
        if (c == 0) {
            memcpy(out, r + f->key, f->rec - f->key);
            return 1;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    __atomic_add_fetch(&f->misses, 1, __ATOMIC_RELAXED);
    return 0;
}

/* Keys are compared as bytes: the tables are sorted on the big-endian bit
 * patterns of the arguments, so the key here is stored big-endian too. */
static void put_be32(unsigned char* p, uint32_t u)
{
    p[0] = u >> 24;
    p[1] = u >> 16;
    p[2] = u >> 8;
    p[3] = u;
}

static void put_be64(unsigned char* p, uint64_t u)
{
    put_be32(p, (uint32_t)(u >> 32));
    put_be32(p + 4, (uint32_t)u);
}

static void log_rec(struct fn* f, const void* rec)
{
    if (f->log) fwrite(rec, f->rec, 1, f->log);
}

#define UNARY_F(NAME)                                                               \
    static struct fn fn_##NAME = {#NAME, 4, 8, 0, 0, 0, 0, -1, 0};                  \
    float NAME(float x)                                                             \
    {                                                                               \
        struct fn* f = &fn_##NAME;                                                  \
        setup(f);                                                                   \
        uint32_t a;                                                                 \
        memcpy(&a, &x, 4);                                                          \
        float r;                                                                    \
        unsigned char key[4];                                                       \
        put_be32(key, a);                                                           \
        if (!(f->replay && lookup(f, key, &r))) r = ((float (*)(float))f->real)(x); \
        uint32_t rec[2] = {a, 0};                                                   \
        memcpy(&rec[1], &r, 4);                                                     \
        log_rec(f, rec);                                                            \
        return r;                                                                   \
    }

UNARY_F(acosf)
UNARY_F(cosf)
UNARY_F(expf)
UNARY_F(logf)
UNARY_F(sinf)
UNARY_F(sqrtf)
UNARY_F(tanf)

static struct fn fn_cos = {"cos", 8, 16, 0, 0, 0, 0, -1, 0};
double cos(double x)
{
    struct fn* f = &fn_cos;
    setup(f);
    uint64_t a;
    memcpy(&a, &x, 8);
    double r;
    unsigned char key[8];
    put_be64(key, a);
    if (!(f->replay && lookup(f, key, &r))) r = ((double (*)(double))f->real)(x);
    uint64_t rec[2] = {a, 0};
    memcpy(&rec[1], &r, 8);
    log_rec(f, rec);
    return r;
}

static struct fn fn_atan2f = {"atan2f", 8, 12, 0, 0, 0, 0, -1, 0};
float atan2f(float y, float x)
{
    struct fn* f = &fn_atan2f;
    setup(f);
    uint32_t rec[3];
    memcpy(&rec[0], &y, 4);
    memcpy(&rec[1], &x, 4);
    float r;
    unsigned char key[8];
    put_be32(key, rec[0]);
    put_be32(key + 4, rec[1]);
    if (!(f->replay && lookup(f, key, &r))) r = ((float (*)(float, float))f->real)(y, x);
    memcpy(&rec[2], &r, 4);
    log_rec(f, rec);
    return r;
}

static struct fn fn_sincosf = {"sincosf", 4, 12, 0, 0, 0, 0, -1, 0};
void sincosf(float x, float* s, float* c)
{
    struct fn* f = &fn_sincosf;
    setup(f);
    uint32_t rec[3];
    memcpy(&rec[0], &x, 4);
    unsigned char key[4];
    put_be32(key, rec[0]);
    float sc[2];
    if (f->replay && lookup(f, key, sc)) {
        *s = sc[0];
        *c = sc[1];
    } else {
        ((void (*)(float, float*, float*))f->real)(x, s, c);
    }
    memcpy(&rec[1], s, 4);
    memcpy(&rec[2], c, 4);
    log_rec(f, rec);
}

__attribute__((destructor)) static void report(void)
{
    struct fn* all[] = {&fn_acosf, &fn_cosf, &fn_expf, &fn_logf,   &fn_sinf,
                        &fn_sqrtf, &fn_tanf, &fn_cos,  &fn_atan2f, &fn_sincosf};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
        if (all[i]->log) fclose(all[i]->log);
        if (all[i]->replay == 1)
            fprintf(stderr, "libm_trace: %s replayed from %zu results, %lu arguments not found\n",
                    all[i]->name, all[i]->count, all[i]->misses);
    }
}
