// Hierarchical memory contexts.
//
// Each block is a header followed by the caller's bytes. Headers form a tree:
// every block knows its parent, its first child and its siblings (a doubly
// linked list, so that unlinking is O(1)). Invariant: a block is in exactly
// one list, its parent's children, unless it is a top-level context.
#include "zell.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kMagic = 0x7a656c6cu;  // "zell"
constexpr uint32_t kFreed = 0x66726565u;  // "free": catches double frees

struct alignas(std::max_align_t) Header {
  uint32_t magic;
  uint32_t freeing;  // set while the block's destructor and subtree are being freed
  Header* parent;
  Header* child;
  Header* prev;
  Header* next;
  const char* name;
  zell_destructor destructor;
  size_t size;
};

Header* header_of(const void* ptr) {
  if (ptr == nullptr) return nullptr;
  auto* h = reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(ptr)) - sizeof(Header));
  if (h->magic != kMagic) {
    std::fprintf(stderr, "zell: bad block %p (%s)\n", ptr,
                 h->magic == kFreed ? "already freed" : "not a zell block");
    std::abort();
  }
  return h;
}

void* payload(Header* h) { return reinterpret_cast<char*>(h) + sizeof(Header); }

void unlink(Header* h) {
  if (h->prev) h->prev->next = h->next;
  else if (h->parent) h->parent->child = h->next;
  if (h->next) h->next->prev = h->prev;
  h->parent = h->prev = h->next = nullptr;
}

void link_under(Header* parent, Header* h) {
  h->parent = parent;
  h->prev = nullptr;
  if (parent) {
    h->next = parent->child;
    if (parent->child) parent->child->prev = h;
    parent->child = h;
  } else {
    h->next = nullptr;
  }
}

void* allocate(const void* parent, size_t size, const char* name) {
  Header* p = header_of(parent);
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::calloc(1, sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->magic = kMagic;
  h->name = name;
  h->size = size;
  link_under(p, h);
  return payload(h);
}

// Frees the children of h, deepest first. Returns false if a destructor in
// the subtree refused; what could be freed is freed.
bool free_children(Header* h) {
  bool ok = true;
  Header* c = h->child;
  while (c != nullptr) {
    Header* next = c->next;
    if (_zell_free(payload(c), "zell:children") != 0) ok = false;
    c = next;
  }
  return ok;
}

}  // namespace

extern "C" {

void* zell_named_const(const void* parent, size_t size, const char* name) {
  return allocate(parent, size, name);
}

void* zell_init(const char* name) { return allocate(nullptr, 0, name); }

int _zell_free(void* ptr, const char* location) {
  (void)location;
  if (ptr == nullptr) return -1;
  Header* h = header_of(ptr);
  if (h->freeing) return -1;  // a destructor freeing its own block
  if (h->destructor) {
    h->freeing = 1;
    zell_destructor d = h->destructor;
    if (d(ptr) != 0) {
      h->freeing = 0;
      return -1;
    }
    h->destructor = nullptr;
  }
  h->freeing = 1;
  if (!free_children(h)) {
    h->freeing = 0;
    return -1;
  }
  unlink(h);
  h->magic = kFreed;
  std::free(h);
  return 0;
}

void* _zell_alloc(const void* parent, size_t size, const char* name) {
  return allocate(parent, size, name);
}

void* _zell_array(const void* parent, size_t elem_size, size_t count, const char* name) {
  if (elem_size != 0 && count > SIZE_MAX / elem_size) return nullptr;
  return allocate(parent, elem_size * count, name);
}

void* _zell_realloc(const void* parent, void* ptr, size_t size, const char* name) {
  if (ptr == nullptr) return allocate(parent, size, name);
  Header* h = header_of(ptr);
  if (size > SIZE_MAX - sizeof(Header)) return nullptr;
  Header* p = h->parent;
  Header* old_prev = h->prev;
  Header* old_next = h->next;
  auto* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
  if (n == nullptr) return nullptr;
  if (size > n->size) std::memset(static_cast<char*>(payload(n)) + n->size, 0, size - n->size);
  n->size = size;
  n->name = name;
  // The header may have moved: mend the links that pointed at it.
  if (old_prev) old_prev->next = n;
  else if (p) p->child = n;
  if (old_next) old_next->prev = n;
  for (Header* c = n->child; c != nullptr; c = c->next) c->parent = n;
  return payload(n);
}

char* zell_strdup(const void* parent, const char* s) {
  if (s == nullptr) return nullptr;
  return zell_strndup(parent, s, std::strlen(s));
}

char* zell_strndup(const void* parent, const char* s, size_t n) {
  if (s == nullptr) return nullptr;
  size_t len = strnlen(s, n);
  auto* out = static_cast<char*>(allocate(parent, len + 1, "char"));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s, len);
  out[len] = '\0';
  zell_set_name_const(out, out);
  return out;
}

void* zell_memdup(const void* parent, const void* p, size_t size) {
  void* out = allocate(parent, size, "memdup");
  if (out != nullptr && size != 0) std::memcpy(out, p, size);
  return out;
}

char* zell_vasprintf(const void* parent, const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int len = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (len < 0) return nullptr;
  auto* out = static_cast<char*>(allocate(parent, static_cast<size_t>(len) + 1, "char"));
  if (out == nullptr) return nullptr;
  std::vsnprintf(out, static_cast<size_t>(len) + 1, format, ap);
  zell_set_name_const(out, out);
  return out;
}

char* zell_asprintf(const void* parent, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* out = zell_vasprintf(parent, format, ap);
  va_end(ap);
  return out;
}

void* _zell_move(const void* new_parent, const void* ptr) {
  if (ptr == nullptr) return nullptr;
  Header* h = header_of(ptr);
  Header* p = header_of(new_parent);
  // Moving a block under its own descendant would cut the subtree loose.
  for (Header* a = p; a != nullptr; a = a->parent)
    if (a == h) return nullptr;
  unlink(h);
  link_under(p, h);
  return const_cast<void*>(ptr);
}

void zell_set_destructor(const void* ptr, zell_destructor destructor) {
  header_of(ptr)->destructor = destructor;
}

const char* zell_get_name(const void* ptr) { return header_of(ptr)->name; }
void zell_set_name_const(const void* ptr, const char* name) { header_of(ptr)->name = name; }

void* zell_parent(const void* ptr) {
  Header* p = header_of(ptr)->parent;
  return p ? payload(p) : nullptr;
}

size_t zell_get_size(const void* ptr) { return header_of(ptr)->size; }

size_t zell_total_blocks(const void* ptr) {
  Header* h = header_of(ptr);
  size_t n = 1;
  for (Header* c = h->child; c != nullptr; c = c->next) n += zell_total_blocks(payload(c));
  return n;
}

}  // extern "C"
