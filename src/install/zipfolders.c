/* The record of the folders that one extraction has made: a set of paths behind a lock. */
#include "zipextract_p.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
typedef SRWLOCK folders_lock;
#define lock_init(lock) InitializeSRWLock(lock)
/* An SRW lock holds no resources to release, so this only evaluates its argument. */
#define lock_destroy(lock) ((void)(lock))
#define lock_take(lock) AcquireSRWLockExclusive(lock)
#define lock_give(lock) ReleaseSRWLockExclusive(lock)
#else
#include <pthread.h>
typedef pthread_mutex_t folders_lock;
#define lock_init(lock) pthread_mutex_init(lock, NULL)
#define lock_destroy(lock) pthread_mutex_destroy(lock)
#define lock_take(lock) pthread_mutex_lock(lock)
#define lock_give(lock) pthread_mutex_unlock(lock)
#endif

typedef struct folder_slot {
    /* Kept so that grow() can place the path again without rereading it, and so that most
       mismatches are settled before memcmp. */
    uint64_t hash;
    size_t length;
    char *path; /* NULL: free */
} folder_slot;

/* An open-addressed table, at most half full, so that a search ends soon at a free slot. */
struct zip_made_folders {
    folders_lock lock;
    folder_slot *slots;
    size_t capacity; /* a power of two */
    /* Slots in use; paths are never removed singly, so a search may stop at the first free slot. */
    size_t count;
    unsigned long long requests;
};

static uint64_t hash_of(const char *path, size_t length)
{
    uint64_t hash = 14695981039346656037ull; /* FNV-1a */
    for (size_t i = 0; i < length; ++i) {
        hash ^= (unsigned char)path[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

zip_made_folders *made_folders_new(void)
{
    zip_made_folders *folders = calloc(1, sizeof *folders);
    if (folders == NULL)
        return NULL;
    folders->capacity = 256;
    folders->slots = calloc(folders->capacity, sizeof *folders->slots);
    if (folders->slots == NULL) {
        free(folders);
        return NULL;
    }
    /* Set up last, so the failure returns above have no lock to destroy. */
    lock_init(&folders->lock);
    return folders;
}

/* No other thread may still be using the record, since the lock itself goes away here. */
void made_folders_free(zip_made_folders *folders)
{
    if (folders == NULL)
        return;
    for (size_t i = 0; i < folders->capacity; ++i)
        free(folders->slots[i].path);
    free(folders->slots);
    lock_destroy(&folders->lock);
    free(folders);
}

/* The slot that holds the path, or the free one where it would go. */
static folder_slot *slot_for(folder_slot *slots, size_t capacity, uint64_t hash, const char *path,
                             size_t length)
{
    /* The mask works as a modulus because capacity is a power of two: with 256 slots, a hash
       ending in 0xFF starts at slot 255 and the next probe wraps to 0. */
    size_t i = (size_t)hash & (capacity - 1);
    while (slots[i].path != NULL
           && !(slots[i].hash == hash && slots[i].length == length
                && memcmp(slots[i].path, path, length) == 0))
        i = (i + 1) & (capacity - 1);
    return &slots[i];
}

/* Doubles the table; the caller holds the lock. Returns 0 when memory runs out, leaving the old
   table untouched and usable. */
static int grow(zip_made_folders *folders)
{
    size_t capacity = folders->capacity * 2;
    folder_slot *slots = calloc(capacity, sizeof *slots);
    if (slots == NULL)
        return 0;
    for (size_t i = 0; i < folders->capacity; ++i) {
        folder_slot *old = &folders->slots[i];
        /* The slot is copied with its pointer, so the new table takes over the path strings and
           only the old array is freed below. */
        if (old->path != NULL)
            *slot_for(slots, capacity, old->hash, old->path, old->length) = *old;
    }
    free(folders->slots);
    folders->slots = slots;
    folders->capacity = capacity;
    return 1;
}

int made_folders_contains(zip_made_folders *folders, const char *path, size_t length)
{
    uint64_t hash = hash_of(path, length);
    lock_take(&folders->lock);
    /* The slot is examined before the lock is given back, because an add from another thread may
       free the array it lies in. */
    int found = slot_for(folders->slots, folders->capacity, hash, path, length)->path != NULL;
    lock_give(&folders->lock);
    return found;
}

void made_folders_add(zip_made_folders *folders, const char *path, size_t length)
{
    uint64_t hash = hash_of(path, length);
    lock_take(&folders->lock);
    /* With 256 slots the 128th path still fits (128 * 2 = 256); the next add doubles the table
       first, even for a path already present. If that fails, nothing is added and the table keeps
       its free slots. */
    if ((folders->count + 1) * 2 <= folders->capacity || grow(folders)) {
        folder_slot *slot = slot_for(folders->slots, folders->capacity, hash, path, length);
        /* A path already present leaves copy NULL, so it is neither stored nor counted twice. */
        char *copy = slot->path == NULL ? malloc(length + 1) : NULL;
        if (copy != NULL) {
            memcpy(copy, path, length);
            copy[length] = '\0';
            slot->hash = hash;
            slot->length = length;
            slot->path = copy;
            ++folders->count;
        }
    }
    lock_give(&folders->lock);
}

void made_folders_count_request(zip_made_folders *folders)
{
    lock_take(&folders->lock);
    ++folders->requests;
    lock_give(&folders->lock);
}

unsigned long long made_folders_requests(zip_made_folders *folders)
{
    lock_take(&folders->lock);
    unsigned long long requests = folders->requests;
    lock_give(&folders->lock);
    return requests;
}
