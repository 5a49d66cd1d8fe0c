// Adds, deletes and searches over the entry records and the children index
// (docs/vyr-format.md): every entry's node record lists it in its parent's
// numbered child slots, so that an add or a delete touches a fixed number
// of records and a search reads only what lies below its base.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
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

class Tree {
 public:
  explicit Tree(vyr_context* vyr) : store_(vyr->store) {}

  std::optional<Node> node(uint64_t id, std::string* raw = nullptr) {
    auto bytes = store_.get(layout::node_key(id));
    Node n;
    if (!bytes || !layout::decode_node(*bytes, n)) {
      damage(bytes ? "the node of id " + id_text(id) + " is too short"
                   : "the node of id " + id_text(id) + " is missing");
      return std::nullopt;
    }
    if (raw) *raw = std::move(*bytes);
    return n;
  }

  std::optional<uint64_t> child(uint64_t parent, uint64_t slot) {
    auto bytes = store_.get(layout::child_key(parent, slot));
    if (!bytes || bytes->size() != 8) {
      damage("slot " + id_text(slot) + " of the children of id " + id_text(parent) +
             (bytes ? " is not an id" : " is missing"));
      return std::nullopt;
    }
    return layout::get_u64(*bytes, 0);
  }

  // The child in that slot of parent's list with its node, which must name
  // that parent and slot: a slot that names any other node (an ancestor, a
  // pseudo entry, one listed elsewhere) is damage, so walks down the index
  // reach every node once at the most.
  std::optional<std::pair<uint64_t, Node>> child_node(uint64_t parent, uint64_t slot,
                                                      std::string* raw = nullptr) {
    auto c = child(parent, slot);
    if (!c) return std::nullopt;
    uint64_t limit = id_limit();
    if (*c < layout::kFirstId || (limit && *c >= limit)) {
      damage("slot " + id_text(slot) + " of the children of id " + id_text(parent) + " names id " +
             id_text(*c) + ", which was never handed out");
      return std::nullopt;
    }
    auto n = node(*c, raw);
    if (!n) return std::nullopt;
    if (n->parent != parent || n->slot != slot) {
      damage("slot " + id_text(slot) + " of the children of id " + id_text(parent) + " names id " +
             id_text(*c) + ", whose node says slot " + id_text(n->slot) + " of id " +
             id_text(n->parent));
      return std::nullopt;
    }
    return std::make_pair(*c, std::move(*n));
  }

  // The id of the entry with that normalised DN.
  std::optional<uint64_t> lookup(std::string_view casefold, std::string* raw = nullptr) {
    auto bytes = store_.get(layout::entry_key(casefold));
    if (!bytes) return std::nullopt;
    if (bytes->size() < 8) {
      damage("the entry record of '" + std::string(casefold) + "' is too short");
      return std::nullopt;
    }
    uint64_t id = layout::get_u64(*bytes, 0);
    if (raw) *raw = std::move(*bytes);
    return id;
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
      auto n = node(id);
      if (!n) return std::nullopt;
      if (n->casefold == cf) return id;
    }
    return std::nullopt;
  }

  // Makes the phantom for the missing DN cf.
  uint64_t make_phantom(std::string_view cf, uint64_t hash) {
    uint64_t id = store_.allocate_id();
    Node n;
    n.casefold = cf;
    Prior absent;
    attach(layout::kDetachedId, id, n, &absent);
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

  // Phantoms (and, in a file of format version 2, detached entries)
  // listed below id 1 whose DN lies strictly below base, the deepest first
  // (of equal depth, by DN): the order in which their entries can be added
  // again, each naming context ahead of any that may lie above it.
  std::vector<uint64_t> detached_below(std::string_view base) {
    struct Head {
      size_t depth;
      std::string casefold;
      uint64_t id;
    };
    std::vector<Head> heads;
    auto d = node(layout::kDetachedId);
    for (uint64_t s = 0; d && s < d->children && !damaged(); ++s)
      if (auto c = child_node(layout::kDetachedId, s); c && lies_below(base, c->second.casefold))
        heads.push_back(
            {DnPath(c->second.casefold).depth(), std::move(c->second.casefold), c->first});
    std::sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
      return a.depth != b.depth ? a.depth > b.depth : a.casefold < b.casefold;
    });
    std::vector<uint64_t> out;
    out.reserve(heads.size());
    for (const auto& h : heads) out.push_back(h.id);
    return out;
  }

  // Puts id (whose node says nothing yet) into parent's list.
  void attach(uint64_t parent, uint64_t id, Node& n, const Prior* node_prior) {
    std::string raw;
    auto p = node(parent, &raw);
    if (!p) return;
    Prior prior = std::move(raw);
    Prior absent;
    std::string v;
    layout::put_u64(v, id);
    store_.put(layout::child_key(parent, p->children), v, &absent);
    n.parent = parent;
    n.slot = p->children++;
    store_.put(layout::node_key(parent), layout::encode_node(*p), &prior);
    store_.put(layout::node_key(id), layout::encode_node(n), node_prior);
  }

  // Takes the entry in slot of parent's list out: the last slot moves into
  // the hole, so the slots stay dense.
  void detach(uint64_t parent, uint64_t slot) {
    std::string raw;
    auto p = node(parent, &raw);
    if (!p) return;
    if (p->children == 0 || slot >= p->children) {
      damage("id " + id_text(parent) + " has no child in slot " + id_text(slot));
      return;
    }
    Prior prior = std::move(raw);
    uint64_t last = p->children - 1;
    if (slot != last) {
      std::string moved_raw;
      auto moved = child_node(parent, last, &moved_raw);
      if (!moved) return;
      std::string v;
      layout::put_u64(v, moved->first);
      store_.put(layout::child_key(parent, slot), v);
      moved->second.slot = slot;
      Prior mprior = std::move(moved_raw);
      store_.put(layout::node_key(moved->first), layout::encode_node(moved->second), &mprior);
    }
    store_.del(layout::child_key(parent, last));
    p->children = last;
    store_.put(layout::node_key(parent), layout::encode_node(*p), &prior);
  }

  // Ids of every node below id, each ahead of its parent.
  void collect_below(uint64_t id, std::vector<uint64_t>& out) {
    std::vector<std::pair<uint64_t, bool>> stack{{id, false}};
    while (!stack.empty() && !damaged()) {
      auto [cur, expanded] = stack.back();
      if (expanded) {
        stack.pop_back();
        if (cur != id) out.push_back(cur);
        continue;
      }
      stack.back().second = true;
      auto n = node(cur);
      for (uint64_t s = 0; n && s < n->children; ++s)
        if (auto c = child_node(cur, s)) stack.emplace_back(c->first, false);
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
  Store& store_;
  std::optional<uint64_t> limit_;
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
  std::string raw;
  auto wn = tree.node(*w, &raw);
  if (!wn) return std::nullopt;
  tree.detach(layout::kDetachedId, wn->slot);
  tree.index_phantom(path.hash(0), *w, false);
  n = std::move(*wn);
  node_prior = std::move(raw);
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
  store.put(layout::entry_key(dn->casefold), EntryRecord(*id, *norm).parts(), &absent);
  tree.attach(*parent, *id, n, &node_prior);
  return tree.damaged() ? damaged(vyr) : VYR_SUCCESS;
}

int delete_one(vyr_context* vyr, Tree& tree, uint64_t id) {
  std::string raw;
  auto n = tree.node(id, &raw);
  if (!n) return damaged(vyr);
  if (n->children != 0) {
    tree.damage("id " + id_text(id) + " still has children when it is deleted");
    return damaged(vyr);
  }
  tree.detach(n->parent, n->slot);
  Prior prior = std::move(raw);
  vyr->store.del(layout::node_key(id), &prior);
  vyr->store.del(layout::entry_key(n->casefold));
  // A phantom goes with the last entry waiting below it.
  std::string praw;
  auto pn = n->parent > layout::kDetachedId ? tree.node(n->parent, &praw) : std::nullopt;
  if (pn && pn->parent == layout::kDetachedId && pn->children == 0 && !tree.lookup(pn->casefold)) {
    tree.detach(layout::kDetachedId, pn->slot);
    Prior pprior = std::move(praw);
    vyr->store.del(layout::node_key(n->parent), &pprior);
    tree.index_phantom(DnPath(pn->casefold).hash(0), n->parent, false);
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
  auto n = tree.node(*id);
  if (!n) return damaged(vyr);
  // Entries waiting below phantoms under this one are below it too.
  auto waiting = tree.detached_below(dn->casefold);
  if (tree.damaged()) return damaged(vyr);
  std::vector<uint64_t> order;
  if (controls.tree_delete) {
    tree.collect_below(*id, order);
    for (uint64_t d : waiting) tree.collect_below(d, order);
    if (tree.damaged()) return damaged(vyr);
  } else if (n->children != 0) {
    return set_error(vyr, VYR_ERR_NOT_ALLOWED_ON_NON_LEAF, "entry '%s' has %llu entries below it",
                     dn->linearized, static_cast<unsigned long long>(n->children));
  } else if (!waiting.empty()) {
    return set_error(vyr, VYR_ERR_NOT_ALLOWED_ON_NON_LEAF,
                     "entry '%s' has entries below it that wait for a missing parent",
                     dn->linearized);
  }
  order.push_back(*id);
  for (uint64_t d : order)
    if (int rc = delete_one(vyr, tree, d)) return rc;
  return VYR_SUCCESS;
}

// Rewrites a file of format version 1, whose detached entries are listed
// below id 1 themselves, with each below the phantom of its parent.
int upgrade(vyr_context* vyr) {
  Tree tree(vyr);
  auto d = tree.node(layout::kDetachedId);
  if (!d) return damaged(vyr);
  for (uint64_t s = d->children; s-- > 0 && !tree.damaged();) {
    std::string raw;
    auto c = tree.child_node(layout::kDetachedId, s, &raw);
    if (!c) break;
    DnPath path(c->second.casefold);
    if (path.depth() < 2) {
      tree.damage("a detached entry has no parent");
      break;
    }
    tree.detach(layout::kDetachedId, s);
    auto w = tree.phantom(path.suffix(1), path.hash(1));
    uint64_t parent = w ? *w : tree.make_phantom(path.suffix(1), path.hash(1));
    Prior prior = std::move(raw);
    tree.attach(parent, c->first, c->second, &prior);
  }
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
  ResultSink(vyr_context* vyr, vyr_result* res, const Selection& sel)
      : vyr_(vyr), res_(res), sel_(sel) {}
  int take(const EntryView& e, std::string_view casefold) override {
    vyr_message* msg = result_message(res_, e, casefold, sel_);
    if (!msg) return set_error(vyr_, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    found_.push_back(msg);
    return VYR_SUCCESS;
  }
  // Hands the entries to the result.
  int finish() {
    res_->count = static_cast<uint32_t>(found_.size());
    res_->msgs = zell_array(res_, vyr_message*, found_.size() + 1);
    if (!res_->msgs) return set_error(vyr_, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    std::copy(found_.begin(), found_.end(), res_->msgs);
    return VYR_SUCCESS;
  }

 private:
  vyr_context* vyr_;
  vyr_result* res_;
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
      : vyr_(vyr), tree_(vyr), filter_(filter), sink_(sink) {}

  // What a visit found: an entry that matched (handed to the sink), one
  // that did not, or neither (a phantom, listed below id 1, has no entry);
  // or it stopped: the index is damaged, or the sink failed.
  enum class Visit { matched, not_matched, phantom, stopped };

  Visit visit(uint64_t id, const Node& n) {
    uint64_t limit = tree_.id_limit();
    if (limit && ++visits_ > limit) {
      tree_.damage("the children index lists more nodes than were ever made");
      return Visit::stopped;
    }
    auto raw = vyr_->store.get(layout::entry_key(n.casefold));
    if (!raw) {
      if (n.parent == layout::kDetachedId && !vyr_->store.failed()) return Visit::phantom;
      tree_.damage("the node of id " + id_text(id) + " names an entry that does not exist");
      return Visit::stopped;
    }
    EntryView e;
    if (!decode_entry(*raw, e) || e.id != id) {
      tree_.damage("the node of id " + id_text(id) + " names an entry of another id");
      return Visit::stopped;
    }
    if (filter_ && !filter_matches(*filter_, e, n.casefold)) return Visit::not_matched;
    sink_rc_ = sink_.take(e, n.casefold);
    return sink_rc_ == VYR_SUCCESS ? Visit::matched : Visit::stopped;
  }

  // The walks return whether they went through to the end.
  bool base(uint64_t id) {
    auto n = tree_.node(id);
    return n && visit(id, *n) != Visit::stopped;
  }

  // A real entry's children are entries: a phantom among them is damage.
  bool children(uint64_t id) {
    auto n = tree_.node(id);
    for (uint64_t s = 0; n && s < n->children; ++s) {
      auto c = tree_.child_node(id, s);
      if (!c) return false;
      Visit v = visit(c->first, c->second);
      if (v == Visit::stopped) return false;
      if (v == Visit::phantom) {
        tree_.damage("the node of id " + id_text(c->first) + " names an entry that does not exist");
        return false;
      }
    }
    return n.has_value();
  }

  // The node top and all below it, depth first, each parent ahead of its
  // children and the children in the order of their slots. Only the path
  // down to the current node is held, not the children waiting their turn.
  bool subtree(uint64_t top) {
    auto tn = tree_.node(top);
    if (!tn) return false;
    if (top > layout::kDetachedId && visit(top, *tn) == Visit::stopped) return false;
    struct Frame {
      uint64_t id;
      uint64_t children;
      uint64_t next;
    };
    std::vector<Frame> path{{top, tn->children, 0}};
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next == f.children) {
        path.pop_back();
        continue;
      }
      auto c = tree_.child_node(f.id, f.next++);
      if (!c || visit(c->first, c->second) == Visit::stopped) return false;
      if (c->second.children) path.push_back({c->first, c->second.children, 0});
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
  vyr_context* vyr_;
  Tree tree_;
  const Filter* filter_;
  Sink& sink_;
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

}  // namespace

int upgrade_format(vyr_context* vyr) {
  if (vyr->store.rdonly() || vyr->store.version() != layout::kVersionDetachedList)
    return VYR_SUCCESS;
  OpTransaction txn(vyr);
  if (int rc = txn.begin()) return rc;
  // Another process may have done it meanwhile.
  return txn.finish(vyr->store.version() == layout::kVersionDetachedList ? upgrade(vyr)
                                                                         : VYR_SUCCESS);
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
    if (!vyr::known_normal(vyr, msg) && !vyr::is_normal(msg)) {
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
  return vyr::guard(vyr, [&]() -> int {
    vyr::Filter parsed;
    if (int rc = vyr::check_search(vyr, base, scope, filter, parsed)) return rc;
    if (!result) return vyr::set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "no place for the result");
    vyr::ReadView view(vyr->store);
    if (!view.ok()) return vyr::set_error(vyr, VYR_ERR_BUSY, "cannot lock the database to read");
    auto* res = zell_new(mem_ctx, vyr_result);
    if (!res) return vyr::set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    vyr::Selection sel(attrs);
    vyr::ResultSink sink(vyr, res, sel);
    int rc = vyr::run_search(vyr, base, scope, filter ? &parsed : nullptr, sink);
    if (rc == VYR_SUCCESS) rc = sink.finish();
    if (rc != VYR_SUCCESS) {
      zell_free(res);
      return rc;
    }
    *result = res;
    return VYR_SUCCESS;
  });
}

int vyr_search_ldif(vyr_context* vyr, vyr_dn* base, vyr_scope scope, const char* const* attrs,
                    const char* filter, int (*write)(void*, const char*, size_t), void* priv) {
  return vyr::guard(vyr, [&]() -> int {
    vyr::Filter parsed;
    if (int rc = vyr::check_search(vyr, base, scope, filter, parsed)) return rc;
    if (!write) return vyr::set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "nothing to write with");
    vyr::ReadView view(vyr->store);
    if (!view.ok()) return vyr::set_error(vyr, VYR_ERR_BUSY, "cannot lock the database to read");
    vyr::Selection sel(attrs);
    vyr::LdifSink sink(vyr, write, priv, sel);
    int rc = vyr::run_search(vyr, base, scope, filter ? &parsed : nullptr, sink);
    return rc == VYR_SUCCESS ? sink.flush() : rc;
  });
}

}  // extern "C"
