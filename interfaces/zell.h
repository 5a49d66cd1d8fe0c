/*
 * zell.h - hierarchical memory contexts.
 *
 * Every block is allocated under a parent (or as a top-level context with a
 * null parent). Freeing a block frees everything allocated under it, to any
 * depth, running each block's destructor once, children before parents.
 * A block can be moved under another parent; its children follow it.
 *
 * The location labels name call sites ("file:line"); the macros below
 * supply them.
 */
#ifndef ZELL_H
#define ZELL_H

/* The release of the project this header comes from. */
#define ZELL_VERSION_MAJOR 0
#define ZELL_VERSION_MINOR 1
#define ZELL_VERSION_PATCH 0

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELL_STRINGIFY_(x) #x
#define ZELL_STRINGIFY(x) ZELL_STRINGIFY_(x)
#define ZELL_LOCATION __FILE__ ":" ZELL_STRINGIFY(__LINE__)

/* A destructor returning non-zero refuses the free: the block and its
 * children stay, and the free reports failure. */
typedef int (*zell_destructor)(void *ptr);

/* New block of `size` bytes (zero-filled) under `parent`, named `name` (a
 * constant string that must outlive the block). Null on failure. */
void *zell_named_const(const void *parent, size_t size, const char *name);

/* A new top-level context (size 0) named `name`. */
void *zell_init(const char *name);

/* Frees the block and its whole subtree. Returns 0, or -1 if ptr is null or
 * a destructor refused. */
int _zell_free(void *ptr, const char *location);
#define zell_free(ptr) _zell_free((ptr), ZELL_LOCATION)

/* Typed and sized allocation; every block is zero-filled. */
void *_zell_alloc(const void *parent, size_t size, const char *name);
void *_zell_array(const void *parent, size_t elem_size, size_t count, const char *name);
void *_zell_realloc(const void *parent, void *ptr, size_t size, const char *name);
#define zell_new(parent, type) ((type *)_zell_alloc((parent), sizeof(type), #type))
#define zell_size(parent, size) _zell_alloc((parent), (size), ZELL_LOCATION)
#define zell_array(parent, type, count) \
  ((type *)_zell_array((parent), sizeof(type), (count), #type))
#define zell_realloc_array(parent, ptr, type, count) \
  ((type *)_zell_realloc((parent), (ptr), sizeof(type) * (count), #type))

/* Copies under `parent`. */
char *zell_strdup(const void *parent, const char *s);
char *zell_strndup(const void *parent, const char *s, size_t n);
void *zell_memdup(const void *parent, const void *p, size_t size);
char *zell_asprintf(const void *parent, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
char *zell_vasprintf(const void *parent, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* Moves `ptr` (and its subtree) under `new_parent`; returns ptr. A null
 * new_parent makes it a top-level context. */
void *_zell_move(const void *new_parent, const void *ptr);
#define zell_move(new_parent, ptr) _zell_move((new_parent), (ptr))

void zell_set_destructor(const void *ptr, zell_destructor destructor);

/* Introspection, mostly for tests and debugging. */
const char *zell_get_name(const void *ptr);
void zell_set_name_const(const void *ptr, const char *name);
void *zell_parent(const void *ptr);
size_t zell_get_size(const void *ptr);
/* Blocks in the subtree of ptr, ptr included. */
size_t zell_total_blocks(const void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* ZELL_H */
