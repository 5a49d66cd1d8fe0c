// Adds, deletes and searches over the entry records and the children index
// (docs/vyr-format.md): every entry's node record lists it in its parent's
// numbered child slots, so that an add or a delete touches a fixed number
// of records and a search reads only what lies below its base.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "filter.h"
#include "layout.h"
#include "schema.h"
#include "vyr_internal.h"

namespace vyr {

namespace {

using layout::Node;

// A memory context for one call's scratch objects.
class Scratch {
 public:
  Scratch() : ctx_(zell_init("vyr scratch")) {}
  ~Scratch() { zell_free(ctx_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  void* get() const { return ctx_; }

 private:
  void* ctx_;
};

// Runs an operation inside the open transaction, or in one of its own when
// none is open, so that it is atomic either way.
class OpTransaction {
 public:
  explicit OpTransaction(vyr_context* vyr) : vyr_(vyr) {}
  ~OpTransaction() {
    if (own_) vyr_->store.cancel(ignored_);
  }
  OpTransaction(const OpTransaction&) = delete;
  OpTransaction& operator=(const OpTransaction&) = delete;

  int begin() {
    if (vyr_->store.depth() > 0) return VYR_SUCCESS;
    int rc = vyr_->store.begin(vyr_->error);
    own_ = rc == VYR_SUCCESS;
    return rc;
  }
  // Ends the operation: a failed write makes it an error.
  int finish(int rc) {
    if (rc == VYR_SUCCESS && vyr_->store.failed())
      rc = set_error(vyr_, VYR_ERR_OPERATIONS_ERROR, "%s", vyr_->store.failure().c_str());
    if (!own_) return rc;
    if (rc != VYR_SUCCESS) {
      own_ = false;
      vyr_->store.cancel(ignored_);
      return rc;
    }
    // A commit cut short by an exception is cancelled on the way out.
    rc = vyr_->store.commit(vyr_->error);
    own_ = false;
    return rc;
  }

 private:
  vyr_context* vyr_;
  bool own_ = false;
  std::string ignored_;
};

// A shared read view for a search outside any transaction.
class ReadView {
 public:
  explicit ReadView(Store& store) : store_(store) {
    store_.clear_failure();
    locked_ = store_.depth() == 0 && store_.lock_read();
  }
  ~ReadView() {
    if (locked_) store_.unlock_read();
  }
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;
  bool ok() const { return locked_ || store_.depth() > 0; }

 private:
  Store& store_;
  bool locked_ = false;
};

// The RDNs of a normalised DN, found at its unescaped commas, and the hash
// of the DN from each RDN on, that is of the DN and each of its ancestors:
// FNV-1a over the RDNs from the root down, so that all of them together
// cost one pass over the string.
class DnPath {
 public:
  explicit DnPath(std::string_view cf) : cf_(cf) {
    if (!cf.empty()) starts_.push_back(0);
    size_t backslashes = 0;
    for (size_t i = 0; i < cf.size(); ++i) {
      if (cf[i] == '\\') {
        ++backslashes;
        continue;
      }
      if (cf[i] == ',' && backslashes % 2 == 0) starts_.push_back(i + 1);
      backslashes = 0;
    }
    hashes_.resize(starts_.size() + 1);
    uint64_t h = 14695981039346656037ull;
    hashes_.back() = h;
    for (size_t k = starts_.size(); k-- > 0;) {
      size_t end = k + 1 < starts_.size() ? starts_[k + 1] - 1 : cf.size();
      for (size_t i = starts_[k]; i < end; ++i)
        h = (h ^ static_cast<uint8_t>(cf[i])) * 1099511628211ull;
      h = (h ^ static_cast<uint8_t>(',')) * 1099511628211ull;
      hashes_[k] = h;
    }
  }
  size_t depth() const { return starts_.size(); }
  // The DN from RDN k on: k = 0 is the DN itself, 1 its parent, depth() the root.
  std::string_view suffix(size_t k) const {
    return k < starts_.size() ? cf_.substr(starts_[k]) : std::string_view();
  }
  uint64_t hash(size_t k) const { return hashes_[k]; }

 private:
  std::string_view cf_;
  std::vector<size_t> starts_;
  std::vector<uint64_t> hashes_;
};

// Whether the normalised DN cf lies strictly below base.
bool lies_below(std::string_view base, std::string_view cf) {
  if (base.empty()) return !cf.empty();
  if (cf.size() <= base.size() + 1 || !cf.ends_with(base)) return false;
  size_t comma = cf.size() - base.size() - 1;
  if (cf[comma] != ',') return false;
  size_t backslashes = 0;
  while (backslashes < comma && cf[comma - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

std::string id_text(uint64_t id) { return std::to_string(id); }

// A node as read: its fields, and its record, whose tail from entry_at is
// the entry (nothing for a phantom or a pseudo entry).
struct NodeRecord {
  Node n;
  std::string raw;
  size_t entry_at = 0;
  bool has_entry() const { return entry_at < raw.size(); }
  std::string_view entry() const { return std::string_view(raw).substr(entry_at); }
};

// A walk over one parent's list of children, chunk by chunk: forwards, or
// from the last slot back to the first.
struct ChildWalk {
  ChildWalk(uint64_t parent_id, uint64_t count, bool from_last = false)
      : parent(parent_id), children(count), backwards(from_last) {}
  uint64_t parent;
  uint64_t children;
  bool backwards;
  uint64_t taken = 0;
  uint64_t chunk = UINT64_MAX;  // the chunk held in ids
  std::string ids;
  bool done() const { return taken == children; }
  uint64_t slot() const { return backwards ? children - 1 - taken : taken; }
};

std::string id_value(uint64_t id) {
  std::string v;
  layout::put_u64(v, id);
  return v;
}

class Tree {
 public:
  explicit Tree(vyr_context* vyr) : store_(vyr->store) {}

  std::optional<NodeRecord> node(uint64_t id) {
    NodeRecord r;
    if (!read_node(id, r)) return std::nullopt;
    return r;
  }
  // The same into r, whose room is kept from one read to the next.
  bool read_node(uint64_t id, NodeRecord& r) {
    key_.clear();
    key_.push_back('n');
    layout::put_be64(key_, id);
    bool found = store_.get_into(key_, r.raw);
    if (!found || !layout::decode_node(r.raw, r.n, r.entry_at)) {
      damage(found ? "the node of id " + id_text(id) + " is too short"
                   : "the node of id " + id_text(id) + " is missing");
      return false;
    }
    return true;
  }

  // Chunk c of the list of parent, which has that many children: exactly
  // the ids it must hold, or damage.
  std::optional<std::string> chunk(uint64_t parent, uint64_t children, uint64_t c) {
    auto bytes = store_.get(layout::chunk_key(parent, c));
    uint64_t want = layout::chunk_ids(children, c) * 8;
    if (!bytes || bytes->size() != want) {
      damage("chunk " + id_text(c) + " of the children of id " + id_text(parent) +
             (bytes ? " holds " + id_text(bytes->size()) + " bytes, not " + id_text(want)
                    : " is missing"));
      return std::nullopt;
    }
    return bytes;
  }

  // The node of id, found in that slot of parent's list, which must name
  // that parent and slot: a slot that names any other node (an ancestor, a
  // pseudo entry, one listed elsewhere) is damage, so walks down the index
  // reach every node once at the most.
  std::optional<NodeRecord> child_node(uint64_t parent, uint64_t slot, uint64_t id) {
    NodeRecord r;
    if (!read_child(parent, slot, id, r)) return std::nullopt;
    return r;
  }
  bool read_child(uint64_t parent, uint64_t slot, uint64_t id, NodeRecord& r) {
    uint64_t limit = id_limit();
    if (id < layout::kFirstId || (limit && id >= limit)) {
      damage("slot " + id_text(slot) + " of the children of id " + id_text(parent) + " names id " +
             id_text(id) + ", which was never handed out");
      return false;
    }
    if (!read_node(id, r)) return false;
    if (r.n.parent != parent || r.n.slot != slot) {
      damage("slot " + id_text(slot) + " of the children of id " + id_text(parent) + " names id " +
             id_text(id) + ", whose node says slot " + id_text(r.n.slot) + " of id " +
             id_text(r.n.parent));
      return false;
    }
    return true;
  }

  // The next child of a walk with its node; nullopt at the end or on
  // damage (damaged() tells them apart).
  std::optional<std::pair<uint64_t, NodeRecord>> next(ChildWalk& w) {
    NodeRecord r;
    auto id = next_into(w, r);
    if (!id) return std::nullopt;
    return std::make_pair(*id, std::move(r));
  }
  // The same with the node read into r.
  std::optional<uint64_t> next_into(ChildWalk& w, NodeRecord& r) {
    if (w.done()) return std::nullopt;
    uint64_t slot = w.slot();
    uint64_t c = slot / layout::kChunkIds;
    if (c != w.chunk) {
      auto ids = chunk(w.parent, w.children, c);
      if (!ids) return std::nullopt;
      w.ids = std::move(*ids);
      w.chunk = c;
    }
    uint64_t id = layout::get_u64(w.ids, (slot % layout::kChunkIds) * 8);
    if (!read_child(w.parent, slot, id, r)) return std::nullopt;
    ++w.taken;
    return id;
  }

  // The id of the entry with that normalised DN.
  std::optional<uint64_t> lookup(std::string_view casefold) {
    auto bytes = store_.get(layout::entry_key(casefold));
    if (!bytes) return std::nullopt;
    if (bytes->size() != 8) {
      damage("the entry record of '" + std::string(casefold) + "' is not an id");
      return std::nullopt;
    }
    return layout::get_u64(*bytes, 0);
  }

  // The phantom standing for the missing DN cf (whose hash is given).
  std::optional<uint64_t> phantom(std::string_view cf, uint64_t hash) {
    auto ids = store_.get(layout::phantom_key(hash));
    if (!ids) return std::nullopt;
    if (ids->size() % 8 != 0) {
      damage("a phantom index record is not a list of ids");
      return std::nullopt;
    }
    for (size_t at = 0; at < ids->size(); at += 8) {
      uint64_t id = layout::get_u64(*ids, at);
      auto r = node(id);
      if (!r) return std::nullopt;
      if (r->n.casefold == cf) return id;
    }
    return std::nullopt;
  }

  // Makes the phantom for the missing DN cf.
  uint64_t make_phantom(std::string_view cf, uint64_t hash) {
    uint64_t id = store_.allocate_id();
    Node n;
    n.casefold = cf;
    Prior absent;
    attach(layout::kDetachedId, id, n, {}, &absent);
    index_phantom(hash, id, true);
    return id;
  }

  void index_phantom(uint64_t hash, uint64_t id, bool add) {
    std::string key = layout::phantom_key(hash);
    auto ids = store_.get(key);
    std::string v = ids ? std::move(*ids) : std::string();
    if (add) {
      layout::put_u64(v, id);
    } else {
      for (size_t at = 0; at + 8 <= v.size(); at += 8)
        if (layout::get_u64(v, at) == id) {
          v.erase(at, 8);
          break;
        }
    }
    if (v.empty())
      store_.del(key);
    else
      store_.put(key, v);
  }

  // Phantoms listed below id 1 whose DN lies strictly below base, the
  // deepest first (of equal depth, by DN): the order in which their
  // entries can be added again, each naming context ahead of any that may
  // lie above it.
  std::vector<uint64_t> detached_below(std::string_view base) {
    struct Head {
      size_t depth;
      std::string casefold;
      uint64_t id;
    };
    std::vector<Head> heads;
    auto d = node(layout::kDetachedId);
    if (!d) return {};
    ChildWalk w(layout::kDetachedId, d->n.children);
    while (auto c = next(w))
      if (lies_below(base, c->second.n.casefold))
        heads.push_back(
            {DnPath(c->second.n.casefold).depth(), std::move(c->second.n.casefold), c->first});
    std::sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
      return a.depth != b.depth ? a.depth > b.depth : a.casefold < b.casefold;
    });
    std::vector<uint64_t> out;
    out.reserve(heads.size());
    for (const auto& h : heads) out.push_back(h.id);
    return out;
  }

  // Puts id (whose node says nothing yet) into the last slot of parent's
  // list; its node is n's fields followed by the entry's parts.
  void attach(uint64_t parent, uint64_t id, Node& n, std::span<const std::string_view> entry,
              const Prior* node_prior) {
    auto p = node(parent);
    if (!p) return;
    uint64_t slot = p->n.children;
    uint64_t c = slot / layout::kChunkIds;
    Prior chunk_prior;  // absent for a new chunk
    std::string ids;
    if (slot % layout::kChunkIds != 0) {
      auto got = chunk(parent, slot, c);
      if (!got) return;
      ids = std::move(*got);
      chunk_prior = ids;
    }
    layout::put_u64(ids, id);
    store_.put(layout::chunk_key(parent, c), ids, &chunk_prior);
    set_field(parent, *p, layout::kNodeChildren, slot + 1);
    n.parent = parent;
    n.slot = slot;
    std::vector<std::string_view> parts;
    std::string head = layout::encode_node(n);
    parts.reserve(entry.size() + 1);
    parts.push_back(head);
    parts.insert(parts.end(), entry.begin(), entry.end());
    store_.put(layout::node_key(id), parts, node_prior);
  }

  // Takes id, in that slot of parent's list, out of it: the last slot
  // moves into the hole, so the slots stay dense. Returns the parent's
  // node as it is then.
  std::optional<NodeRecord> detach(uint64_t parent, uint64_t slot, uint64_t id) {
    auto p = node(parent);
    if (!p) return std::nullopt;
    uint64_t children = p->n.children;
    if (slot >= children) {
      damage("id " + id_text(parent) + " has no child in slot " + id_text(slot));
      return std::nullopt;
    }
    uint64_t last = children - 1;
    uint64_t lc = last / layout::kChunkIds;
    auto lids = chunk(parent, children, lc);
    if (!lids) return std::nullopt;
    Prior lprior = *lids;
    uint64_t moved = layout::get_u64(*lids, (last % layout::kChunkIds) * 8);
    lids->resize((last % layout::kChunkIds) * 8);
    uint64_t sc = slot / layout::kChunkIds;
    std::string other;  // the slot's chunk, when not the last
    std::string* sids = &*lids;
    if (slot != last && sc != lc) {
      auto got = chunk(parent, children, sc);
      if (!got) return std::nullopt;
      other = std::move(*got);
      sids = &other;
    }
    size_t at = (slot % layout::kChunkIds) * 8;
    if ((slot == last ? moved : layout::get_u64(*sids, at)) != id) {
      damage("slot " + id_text(slot) + " of the children of id " + id_text(parent) +
             " does not name id " + id_text(id));
      return std::nullopt;
    }
    if (slot != last) {
      auto m = child_node(parent, last, moved);
      if (!m) return std::nullopt;
      set_field(moved, *m, layout::kNodeSlot, slot);
      Prior sprior;
      if (sids == &other) sprior = other;
      layout::set_u64(*sids, at, moved);
      if (sids == &other) store_.put(layout::chunk_key(parent, sc), other, &sprior);
    }
    if (lids->empty())
      store_.del(layout::chunk_key(parent, lc), &lprior);
    else
      store_.put(layout::chunk_key(parent, lc), *lids, &lprior);
    set_field(parent, *p, layout::kNodeChildren, last);
    return p;
  }

  // Ids of every node below id, each ahead of its parent, and the
  // children of each from the last slot back: deleted in that order, none
  // of them moves into another's slot.
  void collect_below(uint64_t id, std::vector<uint64_t>& out) {
    auto r = node(id);
    if (!r) return;
    std::vector<ChildWalk> path{ChildWalk(id, r->n.children, true)};
    while (!path.empty() && !damaged()) {
      if (path.back().done()) {
        if (path.back().parent != id) out.push_back(path.back().parent);
        path.pop_back();
        continue;
      }
      auto c = next(path.back());
      if (!c) return;
      if (c->second.n.children)
        path.emplace_back(c->first, c->second.n.children, true);
      else
        out.push_back(c->first);
    }
  }

  uint64_t id_limit() {
    if (!limit_) limit_ = store_.id_limit();
    return *limit_;
  }

  // Damage is the store's one sticky error, as a failed read is: either
  // ends every walk.
  void damage(const std::string& what) { store_.damage(what); }
  bool damaged() const { return store_.failed(); }

 private:
  // Writes the node r of id with one of its counts changed in place.
  void set_field(uint64_t id, NodeRecord& r, size_t at, uint64_t value) {
    Prior prior = r.raw;
    layout::set_u64(r.raw, at, value);
    (at == layout::kNodeSlot ? r.n.slot : r.n.children) = value;
    store_.put(layout::node_key(id), r.raw, &prior);
  }

  Store& store_;
  std::optional<uint64_t> limit_;
  std::string key_;  // of the node read last
};

// An operation that makes entries (makes) makes a pending directory first.
int check_writable(vyr_context* vyr, bool makes = false) {
  if (!vyr) return VYR_ERR_OPERATIONS_ERROR;
  if (makes)
    if (int rc = make_pending(vyr)) return rc;
  if (!vyr->store.is_open())
    return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "%s", vyr->store.closed_reason().c_str());
  if (vyr->store.rdonly())
    return set_error(vyr, VYR_ERR_UNWILLING_TO_PERFORM, "the database is open read-only");
  return VYR_SUCCESS;
}

// The store's error as the operation's: libkiv's reason for a failed read,
// or where the index is damaged.
int damaged(vyr_context* vyr) {
  if (!vyr->store.failed()) vyr->store.damage("a record is missing");
  return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "%s", vyr->store.failure().c_str());
}

// Whether some ancestor of the DN (whose parent is missing) exists: either
// its top-level one, or one of a naming context below a phantom. An
// existing ancestor's naming context starts at a top-level entry or at an
// entry waiting below a phantom, and both are ancestors of the DN: so
// the ancestors need only be looked up by the short keys of phantoms,
// and by their full DN where a phantom is found.
bool ancestor_exists(Tree& tree, const DnPath& path) {
  size_t n = path.depth();
  if (n > 2 && tree.lookup(path.suffix(n - 1))) return true;
  for (size_t k = 2; k < n && !tree.damaged(); ++k)
    if (tree.phantom(path.suffix(k), path.hash(k)) && tree.lookup(path.suffix(k - 1))) return true;
  return false;
}

// The id of the list a new entry goes into: its parent's, the root's for a
// top-level entry, or the phantom of its missing parent when no ancestor of
// it exists (made if need be). nullopt with the error set on the handle
// when the parent is missing below an existing ancestor, or on damage.
std::optional<uint64_t> resolve_parent(vyr_context* vyr, Tree& tree, const vyr_dn* dn,
                                       const DnPath& path) {
  if (path.depth() <= 1) return layout::kRootId;
  Store& store = vyr->store;
  std::string_view up = path.suffix(1);
  auto pid = store.remembered_id(up);
  if (!pid && (pid = tree.lookup(up))) store.remember_id(up, *pid);
  if (pid) return pid;
  if (tree.damaged()) return std::nullopt;
  if (ancestor_exists(tree, path)) {
    // A missing parent is allowed only where nothing above exists: the
    // entry then starts a naming context of its own.
    set_error(vyr, VYR_ERR_NO_SUCH_OBJECT, "cannot add '%s': its parent '%s' does not exist",
              dn->linearized, std::string(up).c_str());
    return std::nullopt;
  }
  if (tree.damaged()) return std::nullopt;
  auto w = tree.phantom(up, path.hash(1));
  if (tree.damaged()) return std::nullopt;
  return w ? *w : tree.make_phantom(up, path.hash(1));
}

// Entries waiting for the new entry (a phantom of its DN): it takes over
// their phantom's id and node, children included, so that none of them
// moves. Its node leaves the list of phantoms; the caller lists it below
// its parent. nullopt when none waits.
std::optional<uint64_t> adopt_detached(Tree& tree, const DnPath& path, Node& n, Prior& node_prior) {
  auto w = tree.phantom(path.suffix(0), path.hash(0));
  if (!w) return std::nullopt;
  auto r = tree.node(*w);
  if (!r || !tree.detach(layout::kDetachedId, r->n.slot, *w)) return std::nullopt;
  tree.index_phantom(path.hash(0), *w, false);
  n = std::move(r->n);
  node_prior = std::move(r->raw);
  return w;
}

int add_entry(vyr_context* vyr, const vyr_message* norm) {
  Store& store = vyr->store;
  Tree tree(vyr);
  const vyr_dn* dn = norm->dn;
  if (tree.lookup(dn->casefold))
    return set_error(vyr, VYR_ERR_ENTRY_ALREADY_EXISTS, "entry '%s' already exists",
                     dn->linearized);
  if (tree.damaged()) return damaged(vyr);
  DnPath path(dn->casefold);
  auto parent = resolve_parent(vyr, tree, dn, path);
  if (!parent) return tree.damaged() ? damaged(vyr) : VYR_ERR_NO_SUCH_OBJECT;
  Node n;
  Prior node_prior;  // absent, unless a phantom's node is taken over
  auto id = adopt_detached(tree, path, n, node_prior);
  if (tree.damaged()) return damaged(vyr);
  if (!id) {
    id = store.allocate_id();
    n.casefold = dn->casefold;
  }
  Prior absent;
  store.put(layout::entry_key(dn->casefold), id_value(*id), &absent);
  tree.attach(*parent, *id, n, EntryRecord(*id, *norm).parts(), &node_prior);
  return tree.damaged() ? damaged(vyr) : VYR_SUCCESS;
}

// Deletes the leaf id, whose node is r.
int delete_one(vyr_context* vyr, Tree& tree, uint64_t id, NodeRecord r) {
  if (r.n.children != 0) {
    tree.damage("id " + id_text(id) + " still has children when it is deleted");
    return damaged(vyr);
  }
  auto p = tree.detach(r.n.parent, r.n.slot, id);
  if (!p) return damaged(vyr);
  Prior prior = std::move(r.raw);
  vyr->store.del(layout::node_key(id), &prior);
  Prior entry_prior = id_value(id);
  vyr->store.del(layout::entry_key(r.n.casefold), &entry_prior);
  // A phantom goes with the last entry waiting below it.
  if (p->n.parent == layout::kDetachedId && p->n.children == 0 && !p->has_entry() &&
      r.n.parent > layout::kDetachedId) {
    if (!tree.detach(layout::kDetachedId, p->n.slot, r.n.parent)) return damaged(vyr);
    Prior pprior = std::move(p->raw);
    vyr->store.del(layout::node_key(r.n.parent), &pprior);
    tree.index_phantom(DnPath(p->n.casefold).hash(0), r.n.parent, false);
  }
  return tree.damaged() ? damaged(vyr) : VYR_SUCCESS;
}

int delete_entry(vyr_context* vyr, const vyr_dn* dn, const Controls& controls) {
  Tree tree(vyr);
  auto id = tree.lookup(dn->casefold);
  if (!id) {
    if (tree.damaged()) return damaged(vyr);
    return set_error(vyr, VYR_ERR_NO_SUCH_OBJECT, "entry '%s' does not exist", dn->linearized);
  }
  auto r = tree.node(*id);
  if (!r) return damaged(vyr);
  if (!r->has_entry() || r->n.casefold != dn->casefold) {
    tree.damage("the entry record of '" + std::string(dn->casefold) + "' names id " + id_text(*id) +
                ", whose node is another's");
    return damaged(vyr);
  }
  // Entries waiting below phantoms under this one are below it too.
  auto waiting = tree.detached_below(dn->casefold);
  if (tree.damaged()) return damaged(vyr);
  if (!controls.tree_delete) {
    if (r->n.children != 0)
      return set_error(vyr, VYR_ERR_NOT_ALLOWED_ON_NON_LEAF, "entry '%s' has %llu entries below it",
                       dn->linearized, static_cast<unsigned long long>(r->n.children));
    if (!waiting.empty())
      return set_error(vyr, VYR_ERR_NOT_ALLOWED_ON_NON_LEAF,
                       "entry '%s' has entries below it that wait for a missing parent",
                       dn->linearized);
    return delete_one(vyr, tree, *id, std::move(*r));
  }
  std::vector<uint64_t> order;
  tree.collect_below(*id, order);
  for (uint64_t d : waiting) tree.collect_below(d, order);
  if (tree.damaged()) return damaged(vyr);
  order.push_back(*id);
  for (uint64_t d : order) {
    auto dr = tree.node(d);
    if (!dr) return damaged(vyr);
    if (int rc = delete_one(vyr, tree, d, std::move(*dr))) return rc;
  }
  return VYR_SUCCESS;
}

// Rewrites the records of a file of format version 2 or 3 as version 4
// keeps them, by id: each node gets its entry (whose own record becomes
// its id), and each list of slots becomes chunks. Ids, parents and slots
// stay as they are.
void pack_slots(Tree& tree, Store& store) {
  uint64_t limit = store.id_limit();
  for (uint64_t id = 0; id < limit && !tree.damaged(); ++id) {
    std::string key = layout::node_key(id);
    auto raw = store.get(key);
    if (!raw) continue;  // deleted
    Node n;
    if (!layout::decode_slot_node(*raw, n)) {
      tree.damage("the node of id " + id_text(id) + " is too short");
      return;
    }
    std::string record = layout::encode_node(n);
    if (id >= layout::kFirstId)
      if (auto entry = store.get(layout::entry_key(n.casefold))) {
        if (entry->size() < 8 || layout::get_u64(*entry, 0) != id) {
          tree.damage("the node of id " + id_text(id) + " names an entry of another id");
          return;
        }
        record.append(*entry);
        store.put(layout::entry_key(n.casefold), id_value(id));
      }
    store.put(key, record);
    std::string ids;
    for (uint64_t s = 0; s < n.children; ++s) {
      std::string slot = layout::slot_key(id, s);
      auto c = store.get(slot);
      if (!c || c->size() != 8) {
        tree.damage("slot " + id_text(s) + " of the children of id " + id_text(id) +
                    (c ? " is not an id" : " is missing"));
        return;
      }
      ids.append(*c);
      store.del(slot);
      if (s + 1 == n.children || ids.size() == layout::kChunkIds * 8) {
        store.put(layout::chunk_key(id, s / layout::kChunkIds), ids);
        ids.clear();
      }
    }
  }
}

// Lists each detached entry of a file of format version 2, listed below
// id 1 itself, below the phantom of its parent.
void list_below_phantoms(Tree& tree) {
  auto d = tree.node(layout::kDetachedId);
  if (!d) return;
  // From the last slot back: taking each out moves none of the others.
  ChildWalk w(layout::kDetachedId, d->n.children, true);
  while (auto c = tree.next(w)) {
    DnPath path(c->second.n.casefold);
    if (path.depth() < 2) {
      tree.damage("a detached entry has no parent");
      return;
    }
    if (!tree.detach(layout::kDetachedId, c->second.n.slot, c->first)) return;
    auto p = tree.phantom(path.suffix(1), path.hash(1));
    uint64_t parent = p ? *p : tree.make_phantom(path.suffix(1), path.hash(1));
    std::string_view entry = c->second.entry();
    Prior prior = c->second.raw;
    tree.attach(parent, c->first, c->second.n, std::span(&entry, 1), &prior);
  }
}

int upgrade(vyr_context* vyr) {
  Tree tree(vyr);
  pack_slots(tree, vyr->store);
  if (vyr->store.version() == layout::kVersionDetachedList && !tree.damaged())
    list_below_phantoms(tree);
  if (tree.damaged()) return damaged(vyr);
  vyr->store.mark_upgraded();
  return VYR_SUCCESS;
}

// Which attributes a search returns: those of the descriptions asked for
// and of their subtypes (RFC 4511 4.5.1.8), all of them for "*" or no
// list, none for "1.1" alone.
struct Selection {
  bool all = false;
  bool dn = false;
  std::vector<AttrDesc> descs;

  explicit Selection(const char* const* attrs) {
    if (!attrs) {
      all = true;
      return;
    }
    for (size_t i = 0; attrs[i]; ++i) {
      std::string_view a = attrs[i];
      if (a == "*")
        all = true;
      else if (a == "1.1" || a == "+")
        continue;
      else if (iequals(a, "distinguishedName"))
        dn = true;
      else
        descs.emplace_back(a);
    }
  }
  bool wants(std::string_view name) const {
    return all || std::any_of(descs.begin(), descs.end(),
                              [&](const AttrDesc& d) { return d.describes(name); });
  }
};

vyr_message* result_message(void* parent, const EntryView& e, std::string_view casefold,
                            const Selection& sel) {
  vyr_message* msg = vyr_msg_new(parent);
  if (!msg || !(msg->dn = stored_dn(msg, e.dn, casefold))) return nullptr;
  for (const auto& a : e.attrs) {
    if (!sel.wants(a.name)) continue;
    vyr_message_element* el = msg_add_element(msg, a.name, 0);
    if (!el) return nullptr;
    for (auto v : a.values)
      if (msg_append_value(msg, el, v) != VYR_SUCCESS) return nullptr;
  }
  if (sel.dn) {
    vyr_message_element* el = msg_add_element(msg, "distinguishedName", 0);
    if (!el || msg_append_value(msg, el, msg->dn->linearized) != VYR_SUCCESS) return nullptr;
  }
  return msg;
}

// Where a search hands each entry it finds, as it finds it.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes an entry that matched; a code other than VYR_SUCCESS stops the
  // search, with the error set on the handle.
  virtual int take(const EntryView& e, std::string_view casefold) = 0;
};

// Keeps the entries as messages of a search result.
class ResultSink : public Sink {
 public:
  ResultSink(vyr_context* vyr, vyr_result* res, vyr_result** out, const Selection& sel)
      : vyr_(vyr), res_(res), out_(out), sel_(sel) {}
  ~ResultSink() override { zell_free(res_); }
  ResultSink(const ResultSink&) = delete;
  ResultSink& operator=(const ResultSink&) = delete;
  // The sink of a search whose result goes to *out under mem_ctx; nullopt
  // with the error set on the handle when it cannot be made.
  static std::optional<ResultSink> make(vyr_context* vyr, void* mem_ctx, vyr_result** out,
                                        const Selection& sel, int& rc) {
    if (!out) {
      rc = set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "no place for the result");
      return std::nullopt;
    }
    auto* res = zell_new(mem_ctx, vyr_result);
    if (!res) {
      rc = set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
      return std::nullopt;
    }
    return std::optional<ResultSink>(std::in_place, vyr, res, out, sel);
  }
  int take(const EntryView& e, std::string_view casefold) override {
    vyr_message* msg = result_message(res_, e, casefold, sel_);
    if (!msg) return set_error(vyr_, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    found_.push_back(msg);
    return VYR_SUCCESS;
  }
  // Hands the entries to the caller as the result.
  int finish() {
    res_->count = static_cast<uint32_t>(found_.size());
    res_->msgs = zell_array(res_, vyr_message*, found_.size() + 1);
    if (!res_->msgs) return set_error(vyr_, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    std::copy(found_.begin(), found_.end(), res_->msgs);
    *out_ = std::exchange(res_, nullptr);
    return VYR_SUCCESS;
  }

 private:
  vyr_context* vyr_;
  vyr_result* res_;  // freed unless handed over
  vyr_result** out_;
  const Selection& sel_;
  std::vector<vyr_message*> found_;
};

// Writes each entry as an LDIF record straight from its stored form; only
// a buffer of a few records' text is kept.
class LdifSink : public Sink {
 public:
  using Write = int (*)(void* priv, const char* text, size_t length);
  LdifSink(vyr_context* vyr, Write write, void* priv, const Selection& sel)
      : vyr_(vyr), write_(write), priv_(priv), sel_(sel) {}
  static std::optional<LdifSink> make(vyr_context* vyr, Write write, void* priv,
                                      const Selection& sel, int& rc) {
    if (!write) {
      rc = set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "nothing to write with");
      return std::nullopt;
    }
    return std::optional<LdifSink>(std::in_place, vyr, write, priv, sel);
  }
  // Writes what is left.
  int finish() { return flush(); }
  int take(const EntryView& e, std::string_view) override {
    auto wanted = [&](const AttrView& a) { return sel_.wants(a.name); };
    auto first = std::find_if(e.attrs.begin(), e.attrs.end(), wanted);
    append_ldif_dn(text_, e.dn, first != e.attrs.end() ? first->name : std::string_view());
    for (auto a = first; a != e.attrs.end(); ++a)
      if (wanted(*a))
        for (auto v : a->values) append_ldif_attr(text_, a->name, v);
    if (sel_.dn) append_ldif_attr(text_, "distinguishedName", e.dn);
    text_.push_back('\n');
    return text_.size() < kBuffer ? VYR_SUCCESS : flush();
  }
  int flush() {
    if (!text_.empty() && write_(priv_, text_.data(), text_.size()) != 0)
      return set_error(vyr_, VYR_ERR_OPERATIONS_ERROR, "cannot write: %s", std::strerror(errno));
    text_.clear();
    return VYR_SUCCESS;
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  vyr_context* vyr_;
  Write write_;
  void* priv_;
  const Selection& sel_;
  std::string text_;
};

class Search {
 public:
  Search(vyr_context* vyr, const Filter* filter, Sink& sink)
      : tree_(vyr), filter_(filter), sink_(sink) {}

  // What a visit found: an entry that matched (handed to the sink), one
  // that did not, or neither (a phantom, listed below id 1, has no entry);
  // or it stopped: the index is damaged, or the sink failed.
  enum class Visit { matched, not_matched, phantom, stopped };

  Visit visit(uint64_t id, const NodeRecord& r) {
    uint64_t limit = tree_.id_limit();
    if (limit && ++visits_ > limit) {
      tree_.damage("the children index lists more nodes than were ever made");
      return Visit::stopped;
    }
    if (!r.has_entry()) {
      if (r.n.parent == layout::kDetachedId) return Visit::phantom;
      tree_.damage("the node of id " + id_text(id) + " has no entry");
      return Visit::stopped;
    }
    if (!decode_entry(r.entry(), entry_) || entry_.id != id) {
      tree_.damage("the node of id " + id_text(id) + " holds an entry of another id");
      return Visit::stopped;
    }
    if (filter_ && !filter_matches(*filter_, entry_, r.n.casefold)) return Visit::not_matched;
    sink_rc_ = sink_.take(entry_, r.n.casefold);
    return sink_rc_ == VYR_SUCCESS ? Visit::matched : Visit::stopped;
  }

  // The walks return whether they went through to the end.
  bool base(uint64_t id) {
    auto r = tree_.node(id);
    return r && visit(id, *r) != Visit::stopped;
  }

  // A real entry's children are entries: a phantom among them is damage.
  bool children(uint64_t id) {
    auto r = tree_.node(id);
    if (!r) return false;
    ChildWalk w(id, r->n.children);
    while (auto c = tree_.next_into(w, current_)) {
      Visit v = visit(*c, current_);
      if (v == Visit::stopped) return false;
      if (v == Visit::phantom) {
        tree_.damage("the node of id " + id_text(*c) + " has no entry");
        return false;
      }
    }
    return !tree_.damaged();
  }

  // The node top and all below it, depth first, each parent ahead of its
  // children and the children in the order of their slots. Only the path
  // down to the current node is held (with a chunk of child ids for each
  // node on it), not the children waiting their turn.
  bool subtree(uint64_t top) {
    auto tr = tree_.node(top);
    if (!tr) return false;
    if (top > layout::kDetachedId && visit(top, *tr) == Visit::stopped) return false;
    std::vector<ChildWalk> path{ChildWalk(top, tr->n.children)};
    while (!path.empty()) {
      if (path.back().done()) {
        path.pop_back();
        continue;
      }
      auto c = tree_.next_into(path.back(), current_);
      if (!c || visit(*c, current_) == Visit::stopped) return false;
      if (current_.n.children) path.emplace_back(*c, current_.n.children);
    }
    return true;
  }

  // Entries waiting below phantoms under base (the whole directory's
  // phantoms for the root), deepest naming context first, then base's own
  // subtree: an order that adds them back.
  bool subtrees(uint64_t base, std::string_view casefold) {
    for (uint64_t d : tree_.detached_below(casefold))
      if (!subtree(d)) return false;
    return !tree_.damaged() && subtree(base);
  }

  Tree& tree() { return tree_; }
  // VYR_SUCCESS, or the code with which the sink stopped the search.
  int sink_rc() const { return sink_rc_; }

 private:
  Tree tree_;
  const Filter* filter_;
  Sink& sink_;
  // The node and entry visited, their room kept from one to the next.
  NodeRecord current_;
  EntryView entry_;
  uint64_t visits_ = 0;
  int sink_rc_ = VYR_SUCCESS;
};

int run_search(vyr_context* vyr, const vyr_dn* base, vyr_scope scope, const Filter* filter,
               Sink& sink) {
  Search search(vyr, filter, sink);
  bool ok = true;
  if (base->comp_num == 0) {
    if (scope == VYR_SCOPE_ONELEVEL)
      ok = search.children(layout::kRootId);
    else if (scope == VYR_SCOPE_SUBTREE)
      ok = search.subtrees(layout::kRootId, "");
  } else {
    auto id = search.tree().lookup(base->casefold);
    if (!id) {
      if (search.tree().damaged()) return damaged(vyr);
      return set_error(vyr, VYR_ERR_NO_SUCH_OBJECT, "search base '%s' does not exist",
                       base->linearized);
    }
    if (scope == VYR_SCOPE_BASE)
      ok = search.base(*id);
    else if (scope == VYR_SCOPE_ONELEVEL)
      ok = search.children(*id);
    else
      ok = search.subtrees(*id, base->casefold);
  }
  if (int rc = search.sink_rc()) return rc;
  if (!ok || search.tree().damaged()) return damaged(vyr);
  return VYR_SUCCESS;
}

// Checks a search's arguments and parses its filter; the error is set on
// the handle.
int check_search(vyr_context* vyr, const vyr_dn* base, vyr_scope scope, const char* filter,
                 Filter& parsed) {
  if (!vyr) return VYR_ERR_OPERATIONS_ERROR;
  if (!vyr->store.is_open())
    return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "%s", vyr->store.closed_reason().c_str());
  if (!base) return set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "no base given");
  if (scope != VYR_SCOPE_BASE && scope != VYR_SCOPE_ONELEVEL && scope != VYR_SCOPE_SUBTREE)
    return set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "unknown search scope %d", scope);
  std::string error;
  if (filter && !parse_filter(filter, parsed, error))
    return set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "bad search filter '%s': %s", filter,
                     error.c_str());
  return VYR_SUCCESS;
}

// A search of either interface: checks it, takes a read view, makes the
// sink for the selection (make returns nullopt with the code set), runs
// the search into it and finishes it.
template <class Make>
int searched(vyr_context* vyr, const vyr_dn* base, vyr_scope scope, const char* const* attrs,
             const char* filter, Make make) {
  return guard(vyr, [&]() -> int {
    Filter parsed;
    int rc = check_search(vyr, base, scope, filter, parsed);
    if (rc != VYR_SUCCESS) return rc;
    Selection sel(attrs);
    rc = VYR_SUCCESS;
    auto sink = make(sel, rc);
    if (!sink) return rc;
    ReadView view(vyr->store);
    if (!view.ok()) return set_error(vyr, VYR_ERR_BUSY, "cannot lock the database to read");
    rc = run_search(vyr, base, scope, filter ? &parsed : nullptr, *sink);
    return rc == VYR_SUCCESS ? sink->finish() : rc;
  });
}

}  // namespace

int upgrade_format(vyr_context* vyr) {
  if (!vyr->store.is_open() || vyr->store.rdonly() || vyr->store.version() == layout::kVersion)
    return VYR_SUCCESS;
  OpTransaction txn(vyr);
  if (int rc = txn.begin()) return rc;
  // Another process may have done it meanwhile.
  return txn.finish(vyr->store.version() != layout::kVersion ? upgrade(vyr) : VYR_SUCCESS);
}

}  // namespace vyr

extern "C" {

int vyr_add_ctrl(vyr_context* vyr, const vyr_message* msg, vyr_control** controls) {
  return vyr::guard(vyr, [&]() -> int {
    if (int rc = vyr::check_writable(vyr, true)) return rc;
    vyr::Controls c;
    if (int rc = vyr::check_controls(vyr, controls, c)) return rc;
    vyr::Scratch scratch;
    const vyr_message* norm = msg;
    if (!vyr::is_normal(msg)) {
      vyr_message* copy = nullptr;
      // The normal form lives no longer than msg: it shares msg's values.
      if (int rc = vyr::normalize(vyr, scratch.get(), msg, &copy, true)) return rc;
      norm = copy;
    }
    if (norm->dn->comp_num == 0)
      return vyr::set_error(vyr, VYR_ERR_UNWILLING_TO_PERFORM, "the root DN cannot be added");
    vyr::OpTransaction txn(vyr);
    if (int rc = txn.begin()) return rc;
    return txn.finish(vyr::add_entry(vyr, norm));
  });
}

int vyr_add(vyr_context* vyr, const vyr_message* msg) { return vyr_add_ctrl(vyr, msg, nullptr); }

int vyr_delete_ctrl(vyr_context* vyr, vyr_dn* dn, vyr_control** controls) {
  return vyr::guard(vyr, [&]() -> int {
    if (int rc = vyr::check_writable(vyr)) return rc;
    vyr::Controls c;
    if (int rc = vyr::check_controls(vyr, controls, c)) return rc;
    if (!dn) return vyr::set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "no DN given");
    if (dn->comp_num == 0)
      return vyr::set_error(vyr, VYR_ERR_UNWILLING_TO_PERFORM, "the root DN cannot be deleted");
    vyr::OpTransaction txn(vyr);
    if (int rc = txn.begin()) return rc;
    return txn.finish(vyr::delete_entry(vyr, dn, c));
  });
}

int vyr_delete(vyr_context* vyr, vyr_dn* dn) { return vyr_delete_ctrl(vyr, dn, nullptr); }

int vyr_search(vyr_context* vyr, void* mem_ctx, vyr_result** result, vyr_dn* base, vyr_scope scope,
               const char* const* attrs, const char* filter) {
  return vyr::searched(vyr, base, scope, attrs, filter, [&](const vyr::Selection& sel, int& rc) {
    return vyr::ResultSink::make(vyr, mem_ctx, result, sel, rc);
  });
}

int vyr_search_ldif(vyr_context* vyr, vyr_dn* base, vyr_scope scope, const char* const* attrs,
                    const char* filter, int (*write)(void*, const char*, size_t), void* priv) {
  return vyr::searched(vyr, base, scope, attrs, filter, [&](const vyr::Selection& sel, int& rc) {
    return vyr::LdifSink::make(vyr, write, priv, sel, rc);
  });
}

}  // extern "C"
