// Adds, deletes and searches over the entry records and the children index
// (docs/vyr-format.md): every entry's node record lists it in its parent's
// numbered child slots, so that an add or a delete touches a fixed number
// of records and a search reads only what lies below its base.
#include <algorithm>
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
    own_ = false;
    if (rc != VYR_SUCCESS) {
      vyr_->store.cancel(ignored_);
      return rc;
    }
    return vyr_->store.commit(vyr_->error);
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

class Tree {
 public:
  explicit Tree(vyr_context* vyr) : store_(vyr->store) {}

  std::optional<Node> node(uint64_t id, std::string* raw = nullptr) {
    auto bytes = store_.get(layout::node_key(id));
    Node n;
    if (!bytes || !layout::decode_node(*bytes, n)) {
      damaged_ = true;
      return std::nullopt;
    }
    if (raw) *raw = std::move(*bytes);
    return n;
  }

  std::optional<uint64_t> child(uint64_t parent, uint64_t slot) {
    auto bytes = store_.get(layout::child_key(parent, slot));
    if (!bytes || bytes->size() != 8) {
      damaged_ = true;
      return std::nullopt;
    }
    return layout::get_u64(*bytes, 0);
  }

  // The id of the entry with that normalised DN.
  std::optional<uint64_t> lookup(std::string_view casefold, std::string* raw = nullptr) {
    auto bytes = store_.get(layout::entry_key(casefold));
    if (!bytes) return std::nullopt;
    if (bytes->size() < 8) {
      damaged_ = true;
      return std::nullopt;
    }
    uint64_t id = layout::get_u64(*bytes, 0);
    if (raw) *raw = std::move(*bytes);
    return id;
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
    if (!p || p->children == 0 || slot >= p->children) {
      damaged_ = true;
      return;
    }
    Prior prior = std::move(raw);
    uint64_t last = p->children - 1;
    if (slot != last) {
      auto moved = child(parent, last);
      std::string moved_raw;
      auto mn = moved ? node(*moved, &moved_raw) : std::nullopt;
      if (!mn) return;
      std::string v;
      layout::put_u64(v, *moved);
      store_.put(layout::child_key(parent, slot), v);
      mn->slot = slot;
      Prior mprior = std::move(moved_raw);
      store_.put(layout::node_key(*moved), layout::encode_node(*mn), &mprior);
    }
    store_.del(layout::child_key(parent, last));
    p->children = last;
    store_.put(layout::node_key(parent), layout::encode_node(*p), &prior);
  }

  // Ids of every entry below id, each ahead of its parent.
  void collect_below(uint64_t id, std::vector<uint64_t>& out) {
    std::vector<std::pair<uint64_t, bool>> stack{{id, false}};
    while (!stack.empty() && !damaged_) {
      auto [cur, expanded] = stack.back();
      if (expanded) {
        stack.pop_back();
        if (cur != id) out.push_back(cur);
        continue;
      }
      stack.back().second = true;
      auto n = node(cur);
      for (uint64_t s = 0; n && s < n->children; ++s)
        if (auto c = child(cur, s)) stack.emplace_back(*c, false);
    }
  }

  // Detached entries (see layout.h) that lie below base.
  std::vector<uint64_t> detached_below(const vyr_dn* base) {
    std::vector<uint64_t> out;
    auto d = node(layout::kDetachedId);
    if (!d || d->children == 0) return out;
    Scratch scratch;
    for (uint64_t s = 0; s < d->children; ++s) {
      auto id = child(layout::kDetachedId, s);
      auto n = id ? node(*id) : std::nullopt;
      if (!n) continue;
      vyr_dn* dn = parse_dn(scratch.get(), nullptr, n->casefold);
      if (dn && is_strict_ancestor(base, dn)) out.push_back(*id);
    }
    return out;
  }

  bool damaged() const { return damaged_; }

 private:
  Store& store_;
  bool damaged_ = false;
};

int check_writable(vyr_context* vyr) {
  if (!vyr) return VYR_ERR_OPERATIONS_ERROR;
  if (!vyr->store.is_open())
    return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "no database is connected");
  if (vyr->store.rdonly())
    return set_error(vyr, VYR_ERR_UNWILLING_TO_PERFORM, "the database is open read-only");
  return VYR_SUCCESS;
}

int damaged(vyr_context* vyr) {
  return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "the directory's index is damaged");
}

int add_entry(vyr_context* vyr, const vyr_message* norm) {
  Store& store = vyr->store;
  Tree tree(vyr);
  const vyr_dn* dn = norm->dn;
  if (tree.lookup(dn->casefold))
    return set_error(vyr, VYR_ERR_ENTRY_ALREADY_EXISTS, "entry '%s' already exists",
                     dn->linearized);
  uint64_t parent = layout::kRootId;
  if (dn->comp_num > 1) {
    Scratch scratch;
    vyr_dn* up = vyr_dn_get_parent(scratch.get(), const_cast<vyr_dn*>(dn));
    auto pid = store.remembered_id(up->casefold);
    if (!pid && (pid = tree.lookup(up->casefold))) store.remember_id(up->casefold, *pid);
    if (pid) {
      parent = *pid;
    } else {
      // A missing parent is allowed only where nothing above exists: the
      // entry then starts a naming context of its own.
      for (vyr_dn* a = vyr_dn_get_parent(scratch.get(), up); a && a->comp_num > 0;
           a = vyr_dn_get_parent(scratch.get(), a))
        if (tree.lookup(a->casefold))
          return set_error(vyr, VYR_ERR_NO_SUCH_OBJECT,
                           "cannot add '%s': its parent '%s' does not exist", dn->linearized,
                           up->linearized);
      parent = layout::kDetachedId;
    }
  }
  if (tree.damaged()) return damaged(vyr);
  uint64_t id = store.allocate_id();
  Prior absent;
  store.put(layout::entry_key(dn->casefold), encode_entry(id, *norm), &absent);
  Node n;
  n.casefold = dn->casefold;
  tree.attach(parent, id, n, &absent);

  // Detached entries whose parent this entry is move under it.
  auto d = tree.node(layout::kDetachedId);
  for (uint64_t s = d ? d->children : 0; s-- > 0;) {
    auto cid = tree.child(layout::kDetachedId, s);
    std::string raw;
    auto cn = cid ? tree.node(*cid, &raw) : std::nullopt;
    if (!cn) break;
    Scratch scratch;
    vyr_dn* cdn = parse_dn(scratch.get(), nullptr, cn->casefold);
    if (!cdn || cdn->comp_num != dn->comp_num + 1 || !is_strict_ancestor(dn, cdn)) continue;
    tree.detach(layout::kDetachedId, s);
    Prior prior = std::move(raw);
    tree.attach(id, *cid, *cn, &prior);
  }
  return tree.damaged() ? damaged(vyr) : VYR_SUCCESS;
}

int delete_one(vyr_context* vyr, Tree& tree, uint64_t id) {
  std::string raw;
  auto n = tree.node(id, &raw);
  if (!n) return damaged(vyr);
  if (n->children != 0) return damaged(vyr);
  tree.detach(n->parent, n->slot);
  Prior prior = std::move(raw);
  vyr->store.del(layout::node_key(id), &prior);
  vyr->store.del(layout::entry_key(n->casefold));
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
  std::vector<uint64_t> order;
  if (controls.tree_delete) {
    tree.collect_below(*id, order);
    for (uint64_t d : tree.detached_below(dn)) {
      tree.collect_below(d, order);
      order.push_back(d);
    }
    if (tree.damaged()) return damaged(vyr);
  } else if (n->children != 0) {
    return set_error(vyr, VYR_ERR_NOT_ALLOWED_ON_NON_LEAF, "entry '%s' has %llu entries below it",
                     dn->linearized, static_cast<unsigned long long>(n->children));
  }
  order.push_back(*id);
  for (uint64_t d : order)
    if (int rc = delete_one(vyr, tree, d)) return rc;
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

class Search {
 public:
  Search(vyr_context* vyr, vyr_result* res, const Filter* filter, const Selection& sel)
      : vyr_(vyr), tree_(vyr), res_(res), filter_(filter), sel_(sel) {}

  // Tests and, if it matches, keeps the entry with that id.
  bool visit(uint64_t id, Node* out_node) {
    auto n = tree_.node(id);
    if (!n) return false;
    auto raw = vyr_->store.get(layout::entry_key(n->casefold));
    EntryView e;
    if (!raw || !decode_entry(*raw, e) || e.id != id) return false;
    if (!filter_ || filter_matches(*filter_, e, n->casefold)) {
      vyr_message* msg = result_message(res_, e, n->casefold, sel_);
      if (!msg) return false;
      found_.push_back(msg);
    }
    if (out_node) *out_node = std::move(*n);
    return true;
  }

  bool children(uint64_t id, const Node& n) {
    for (uint64_t s = 0; s < n.children; ++s) {
      auto c = tree_.child(id, s);
      if (!c || !visit(*c, nullptr)) return false;
    }
    return true;
  }

  bool subtree(uint64_t top) {
    std::vector<uint64_t> stack{top};
    while (!stack.empty()) {
      uint64_t id = stack.back();
      stack.pop_back();
      Node n;
      if (id <= layout::kDetachedId) {
        auto pn = tree_.node(id);
        if (!pn) return false;
        n = std::move(*pn);
      } else if (!visit(id, &n)) {
        return false;
      }
      for (uint64_t s = n.children; s-- > 0;) {
        auto c = tree_.child(id, s);
        if (!c) return false;
        stack.push_back(*c);
      }
    }
    return true;
  }

  Tree& tree() { return tree_; }
  std::vector<vyr_message*>& found() { return found_; }

 private:
  vyr_context* vyr_;
  Tree tree_;
  vyr_result* res_;
  const Filter* filter_;
  const Selection& sel_;
  std::vector<vyr_message*> found_;
};

int run_search(vyr_context* vyr, vyr_result* res, const vyr_dn* base, vyr_scope scope,
               const Filter* filter, const Selection& sel) {
  Search search(vyr, res, filter, sel);
  bool ok = true;
  if (base->comp_num == 0) {
    if (scope == VYR_SCOPE_ONELEVEL) {
      auto root = search.tree().node(layout::kRootId);
      ok = root && search.children(layout::kRootId, *root);
    } else if (scope == VYR_SCOPE_SUBTREE) {
      ok = search.subtree(layout::kRootId) && search.subtree(layout::kDetachedId);
    }
  } else {
    auto id = search.tree().lookup(base->casefold);
    if (!id) {
      if (search.tree().damaged()) return damaged(vyr);
      return set_error(vyr, VYR_ERR_NO_SUCH_OBJECT, "search base '%s' does not exist",
                       base->linearized);
    }
    if (scope == VYR_SCOPE_BASE) {
      ok = search.visit(*id, nullptr);
    } else if (scope == VYR_SCOPE_ONELEVEL) {
      auto bn = search.tree().node(*id);
      ok = bn && search.children(*id, *bn);
    } else {
      ok = search.subtree(*id);
      for (uint64_t d : search.tree().detached_below(base)) ok = ok && search.subtree(d);
    }
  }
  if (!ok || search.tree().damaged()) return damaged(vyr);
  auto& found = search.found();
  res->count = static_cast<uint32_t>(found.size());
  res->msgs = zell_array(res, vyr_message*, found.size() + 1);
  if (!res->msgs) return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
  std::copy(found.begin(), found.end(), res->msgs);
  return VYR_SUCCESS;
}

}  // namespace

}  // namespace vyr

extern "C" {

int vyr_add_ctrl(vyr_context* vyr, const vyr_message* msg, vyr_control** controls) {
  if (int rc = vyr::check_writable(vyr)) return rc;
  vyr::Controls c;
  if (int rc = vyr::check_controls(vyr, controls, c)) return rc;
  vyr::Scratch scratch;
  const vyr_message* norm = msg;
  if (!vyr::is_normal(msg)) {
    vyr_message* copy = nullptr;
    if (int rc = vyr_msg_normalize(vyr, scratch.get(), msg, &copy)) return rc;
    norm = copy;
  }
  if (norm->dn->comp_num == 0)
    return vyr::set_error(vyr, VYR_ERR_UNWILLING_TO_PERFORM, "the root DN cannot be added");
  vyr::OpTransaction txn(vyr);
  if (int rc = txn.begin()) return rc;
  return txn.finish(vyr::add_entry(vyr, norm));
}

int vyr_add(vyr_context* vyr, const vyr_message* msg) { return vyr_add_ctrl(vyr, msg, nullptr); }

int vyr_delete_ctrl(vyr_context* vyr, vyr_dn* dn, vyr_control** controls) {
  if (int rc = vyr::check_writable(vyr)) return rc;
  vyr::Controls c;
  if (int rc = vyr::check_controls(vyr, controls, c)) return rc;
  if (!dn) return vyr::set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "no DN given");
  if (dn->comp_num == 0)
    return vyr::set_error(vyr, VYR_ERR_UNWILLING_TO_PERFORM, "the root DN cannot be deleted");
  vyr::OpTransaction txn(vyr);
  if (int rc = txn.begin()) return rc;
  return txn.finish(vyr::delete_entry(vyr, dn, c));
}

int vyr_delete(vyr_context* vyr, vyr_dn* dn) { return vyr_delete_ctrl(vyr, dn, nullptr); }

int vyr_search(vyr_context* vyr, void* mem_ctx, vyr_result** result, vyr_dn* base, vyr_scope scope,
               const char* const* attrs, const char* filter) {
  if (!vyr) return VYR_ERR_OPERATIONS_ERROR;
  if (!vyr->store.is_open())
    return vyr::set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "no database is connected");
  if (!result || !base) return vyr::set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "no base or result");
  if (scope != VYR_SCOPE_BASE && scope != VYR_SCOPE_ONELEVEL && scope != VYR_SCOPE_SUBTREE)
    return vyr::set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "unknown search scope %d", scope);
  vyr::Filter parsed;
  std::string error;
  if (filter && !vyr::parse_filter(filter, parsed, error))
    return vyr::set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "bad search filter '%s': %s", filter,
                          error.c_str());
  vyr::ReadView view(vyr->store);
  if (!view.ok()) return vyr::set_error(vyr, VYR_ERR_BUSY, "cannot lock the database to read");
  auto* res = zell_new(mem_ctx, vyr_result);
  if (!res) return vyr::set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
  vyr::Selection sel(attrs);
  int rc = vyr::run_search(vyr, res, base, scope, filter ? &parsed : nullptr, sel);
  if (rc != VYR_SUCCESS) {
    zell_free(res);
    return rc;
  }
  *result = res;
  return VYR_SUCCESS;
}

}  // extern "C"
