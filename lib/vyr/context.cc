// The handle: making it, connecting it to a database file, errors,
// transactions and controls.
#include <ldap.h>

#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "vyr_internal.h"

namespace vyr {

// Formats the message into a 1024-byte buffer, so vsnprintf cuts longer text short, and stores it
// as the handle's error. The code is returned unchanged so callers can write `return
// set_error(...)`. With a null handle nothing is formatted and only the code comes back.
int set_error(vyr_context* vyr, int code, const char* format, ...) {
  if (!vyr) return code;
  va_list ap;
  va_start(ap, format);
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  vyr->error = buf;
  return code;
}

// Must run inside a catch handler, because the bare `throw;` rethrows the exception being handled
// in order to sort it. bad_alloc gives VYR_ERR_OPERATIONS_ERROR and "out of memory". Any other
// std::exception gives VYR_ERR_OTHER with its what() text, and anything else gives VYR_ERR_OTHER
// with the generic reason.
int exception_result(vyr_context* vyr) noexcept {
  int rc = VYR_ERR_OTHER;
  const char* why = "an unexpected failure";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    rc = VYR_ERR_OPERATIONS_ERROR;
    why = "out of memory";
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  if (!vyr) return rc;
  // The store's transaction is failed with the reason before the reason is copied, so the failure
  // is recorded even if the copy below throws.
  vyr->store.fail_transaction(why);
  try {
    vyr->error = why;
  } catch (...) {
    vyr->error.clear();
  }
  return rc;
}

// Has nothing to do when the store is already open or the handle has no database. Otherwise the
// store's error text becomes the handle's error, and upgrade_format runs only after make_pending
// succeeds.
int make_pending(vyr_context* vyr) {
  if (vyr->store.is_open() || !vyr->store.connected()) return VYR_SUCCESS;
  std::string error;
  if (int rc = vyr->store.make_pending(error)) return set_error(vyr, rc, "%s", error.c_str());
  return upgrade_format(vyr);
}

// Only runs the destructor of the object that vyr_init built with placement new. The block it
// lives in is not released here.
int destroy_context(void* p) {
  static_cast<vyr_context*>(p)->~vyr_context();
  return 0;
}

namespace {

// Digits split by single dots, with no dot at either end and at least one dot. For example,
// "1.2.3" passes, "1..2" fails at the second dot, "12" fails the final find, and "1.a" fails on
// 'a'.
bool is_dotted_oid(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  bool dot = false;
  for (char c : s) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      dot = false;
    } else {
      return false;
    }
  }
  return s.find('.') != std::string_view::npos;
}

}  // namespace

// Walks a NULL-terminated array, where a null array means no controls, and a null OID is compared
// as "". Tree delete and relax only set flags, so a repeat is harmless. Unknown controls are
// ignored unless they are critical, and the first critical one stops the walk with an error.
int check_controls(vyr_context* vyr, vyr_control** controls, Controls& out) {
  out = Controls{};
  for (size_t i = 0; controls && controls[i]; ++i) {
    const char* oid = controls[i]->oid ? controls[i]->oid : "";
    if (std::strcmp(oid, VYR_CONTROL_TREE_DELETE_OID) == 0) {
      out.tree_delete = true;
    } else if (std::strcmp(oid, VYR_CONTROL_RELAX_OID) == 0) {
      out.relax = true;
    } else if (controls[i]->critical) {
      return set_error(vyr, VYR_ERR_UNAVAILABLE_CRITICAL_EXTENSION,
                       "critical control %s is not supported", oid);
    }
  }
  return VYR_SUCCESS;
}

}  // namespace vyr

extern "C" {

// A non-null event context is refused with a null result. The handle is built in a named block
// under mem_ctx, and destroy_context is registered as the block's destructor.
vyr_context* vyr_init(void* mem_ctx, void* ev_ctx) {
  return vyr::guard(nullptr, [&]() -> vyr_context* {
    if (ev_ctx) return nullptr;
    void* block = zell_named_const(mem_ctx, sizeof(vyr_context), "vyr_context");
    if (!block) return nullptr;
    auto* vyr = new (block) vyr_context();
    zell_set_destructor(block, vyr::destroy_context);
    return vyr;
  });
}

int vyr_connect(vyr_context* vyr, const char* url, unsigned int flags) {
  return vyr::guard(vyr, [&]() -> int {
    if (!vyr) return VYR_ERR_OPERATIONS_ERROR;
    // A handle connects once. A second call fails before touching the open store.
    if (vyr->store.connected())
      return vyr::set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "the handle is already connected");
    if (!url || !*url) return vyr::set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "no database named");
    std::string path = url;
    if (path.rfind("file://", 0) == 0) path.erase(0, 7);
    if (path.empty()) return vyr::set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "no database named");
    std::string error;
    int rc = vyr->store.open(path, flags & VYR_FLG_CREATE, flags & VYR_FLG_RDONLY,
                             flags & VYR_FLG_CREATE_LAZY, error);
    if (rc != VYR_SUCCESS) return vyr::set_error(vyr, rc, "%s", error.c_str());
    // Clears any earlier message so a successful connect leaves no stale error behind.
    vyr->error.clear();
    return vyr::upgrade_format(vyr);
  });
}

// The pointer refers to the handle's own string and is valid until that string next changes. A
// null handle gives "".
const char* vyr_errstring(vyr_context* vyr) { return vyr ? vyr->error.c_str() : ""; }

// LDAP's own names of its result codes.
const char* vyr_strerror(int code) { return ldap_err2string(code); }

int vyr_transaction_start(vyr_context* vyr) {
  return vyr::guard(vyr, [&]() -> int {
    // A transaction is opened to write: it makes a pending directory.
    if (int rc = vyr::make_pending(vyr)) return rc;
    std::string error;
    int rc = vyr->store.begin(error);
    return rc ? vyr::set_error(vyr, rc, "%s", error.c_str()) : VYR_SUCCESS;
  });
}

int vyr_transaction_commit(vyr_context* vyr) {
  return vyr::guard(vyr, [&]() -> int {
    std::string error;
    int rc = vyr->store.commit(error);
    return rc ? vyr::set_error(vyr, rc, "%s", error.c_str()) : VYR_SUCCESS;
  });
}

int vyr_transaction_cancel(vyr_context* vyr) {
  return vyr::guard(vyr, [&]() -> int {
    std::string error;
    int rc = vyr->store.cancel(error);
    return rc ? vyr::set_error(vyr, rc, "%s", error.c_str()) : VYR_SUCCESS;
  });
}

// Each string is name:critical[:value]. It is split at the first ':' and then at the next one, so
// a value may hold colons. For example, "1.2.3:0:a:b" gives OID "1.2.3", not critical, data "a:b".
// Null or empty input returns null without setting an error.
vyr_control** vyr_parse_control_strings(vyr_context* vyr, void* mem_ctx,
                                        const char** control_strings) {
  return vyr::guard(vyr, [&]() -> vyr_control** {
    if (!control_strings || !control_strings[0]) return nullptr;
    size_t n = 0;
    while (control_strings[n]) ++n;
    auto** list = zell_array(mem_ctx, vyr_control*, n + 1);
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
      std::string_view s = control_strings[i];
      size_t c1 = s.find(':');
      std::string_view name = s.substr(0, c1);
      std::string_view rest = c1 == std::string_view::npos ? std::string_view() : s.substr(c1 + 1);
      size_t c2 = rest.find(':');
      std::string_view critical = rest.substr(0, c2);
      const char* oid = nullptr;
      if (name == VYR_CONTROL_TREE_DELETE_NAME) oid = VYR_CONTROL_TREE_DELETE_OID;
      if (name == VYR_CONTROL_RELAX_NAME) oid = VYR_CONTROL_RELAX_OID;
      // "relax" (no colon), "relax:" and "relax:2" are all rejected here. Any bad entry frees the
      // whole list, with the controls already built, and returns null.
      if (c1 == std::string_view::npos || (critical != "0" && critical != "1") ||
          (!oid && !vyr::is_dotted_oid(name))) {
        vyr::set_error(vyr, VYR_ERR_PROTOCOL_ERROR,
                       "control '%s' is not of the form name:critical[:value] with a known name or "
                       "an OID and critical 0 or 1",
                       control_strings[i]);
        zell_free(list);
        return nullptr;
      }
      // Each control is allocated under the list, and its copied strings under the control.
      auto* ctrl = zell_new(list, vyr_control);
      if (!ctrl) {
        zell_free(list);
        return nullptr;
      }
      // Known names point at the static OID constant, and only dotted OIDs given by the caller are
      // copied.
      ctrl->oid = oid ? oid : zell_strndup(ctrl, name.data(), name.size());
      ctrl->critical = critical == "1";
      if (c2 != std::string_view::npos) {
        std::string_view value = rest.substr(c2 + 1);
        ctrl->data = zell_strndup(ctrl, value.data(), value.size());
      }
      list[i] = ctrl;
    }
    return list;
  });
}

}  // extern "C"
