/*
 * vyr.h - the directory database library.
 *
 * A directory is a tree of entries, each named by a distinguished name (DN,
 * RFC 4514) and holding attributes with one or more values, in the manner of
 * an LDAP directory. One directory lives in one libkiv database file; its
 * layout is described in docs/vyr-format.md.
 *
 * Memory: every object the library hands out (the handle, DN objects, LDIF
 * records, messages, parsed controls, search results) is a libzell block
 * made under the memory parent the caller names; freeing that parent frees
 * the object with all that hangs under it. The handle itself is a memory
 * context too.
 *
 * Results: int functions return VYR_SUCCESS (0) or one of the LDAP result
 * codes below; vyr_errstring() then tells the handle's most recent error in
 * words and vyr_strerror() names the code. Pointers are null on failure.
 *
 * Transactions nest to any depth. The outermost start opens one libkiv
 * transaction, whose commit is atomic and durable; an inner level's cancel
 * discards exactly the work done at that level. An operation made outside
 * any transaction is atomic on its own.
 */
#ifndef VYR_H
#define VYR_H

/* The release of the project this header comes from. */
#define VYR_VERSION_MAJOR 0
#define VYR_VERSION_MINOR 1
#define VYR_VERSION_PATCH 0

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: those of LDAP (RFC 4511, section 4.1.9). */
enum vyr_result_code {
  VYR_SUCCESS = 0,
  VYR_ERR_OPERATIONS_ERROR = 1,
  VYR_ERR_PROTOCOL_ERROR = 2,
  VYR_ERR_TIME_LIMIT_EXCEEDED = 3,
  VYR_ERR_SIZE_LIMIT_EXCEEDED = 4,
  VYR_ERR_COMPARE_FALSE = 5,
  VYR_ERR_COMPARE_TRUE = 6,
  VYR_ERR_AUTH_METHOD_NOT_SUPPORTED = 7,
  VYR_ERR_STRONG_AUTH_REQUIRED = 8,
  VYR_ERR_REFERRAL = 10,
  VYR_ERR_ADMIN_LIMIT_EXCEEDED = 11,
  VYR_ERR_UNAVAILABLE_CRITICAL_EXTENSION = 12,
  VYR_ERR_CONFIDENTIALITY_REQUIRED = 13,
  VYR_ERR_SASL_BIND_IN_PROGRESS = 14,
  VYR_ERR_NO_SUCH_ATTRIBUTE = 16,
  VYR_ERR_UNDEFINED_ATTRIBUTE_TYPE = 17,
  VYR_ERR_INAPPROPRIATE_MATCHING = 18,
  VYR_ERR_CONSTRAINT_VIOLATION = 19,
  VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS = 20,
  VYR_ERR_INVALID_ATTRIBUTE_SYNTAX = 21,
  VYR_ERR_NO_SUCH_OBJECT = 32,
  VYR_ERR_ALIAS_PROBLEM = 33,
  VYR_ERR_INVALID_DN_SYNTAX = 34,
  VYR_ERR_ALIAS_DEREFERENCING_PROBLEM = 36,
  VYR_ERR_INAPPROPRIATE_AUTHENTICATION = 48,
  VYR_ERR_INVALID_CREDENTIALS = 49,
  VYR_ERR_INSUFFICIENT_ACCESS_RIGHTS = 50,
  VYR_ERR_BUSY = 51,
  VYR_ERR_UNAVAILABLE = 52,
  VYR_ERR_UNWILLING_TO_PERFORM = 53,
  VYR_ERR_LOOP_DETECT = 54,
  VYR_ERR_NAMING_VIOLATION = 64,
  VYR_ERR_OBJECT_CLASS_VIOLATION = 65,
  VYR_ERR_NOT_ALLOWED_ON_NON_LEAF = 66,
  VYR_ERR_NOT_ALLOWED_ON_RDN = 67,
  VYR_ERR_ENTRY_ALREADY_EXISTS = 68,
  VYR_ERR_OBJECT_CLASS_MODS_PROHIBITED = 69,
  VYR_ERR_AFFECTS_MULTIPLE_DSAS = 71,
  VYR_ERR_OTHER = 80
};

/* Search scopes, numbered as LDAP's. */
enum vyr_scope { VYR_SCOPE_BASE = 0, VYR_SCOPE_ONELEVEL = 1, VYR_SCOPE_SUBTREE = 2 };

/* Change types of an LDIF record (RFC 2849). */
enum vyr_changetype {
  VYR_CHANGETYPE_NONE = 0, /* a plain entry, no changetype line */
  VYR_CHANGETYPE_ADD = 1,
  VYR_CHANGETYPE_DELETE = 2,
  VYR_CHANGETYPE_MODIFY = 3,
  VYR_CHANGETYPE_MODRDN = 4 /* modrdn and moddn */
};

/* Flags of a message element: in a modify record, what to do with it. */
#define VYR_FLAG_MOD_MASK 0x3
#define VYR_FLAG_MOD_ADD 1
#define VYR_FLAG_MOD_REPLACE 2
#define VYR_FLAG_MOD_DELETE 3

/* Well-known controls, by their string names and OIDs. */
#define VYR_CONTROL_TREE_DELETE_NAME "tree_delete"
#define VYR_CONTROL_TREE_DELETE_OID "1.2.840.113556.1.4.805"
#define VYR_CONTROL_RELAX_NAME "relax"
#define VYR_CONTROL_RELAX_OID "1.3.6.1.4.1.4203.666.5.12"

/* The library handle (also a memory context). */
struct vyr_context;

/* A parsed distinguished name (opaque). */
struct vyr_dn;

/* A byte string; data is followed by a NUL that length does not count. */
struct vyr_val {
  uint8_t* data;
  size_t length;
};

/* One attribute of a message: its type (name), its values and, in a modify
 * record, its VYR_FLAG_MOD_* operation. */
struct vyr_message_element {
  unsigned int flags;
  const char* name;
  unsigned int num_values;
  struct vyr_val* values;
};

/* An entry: its DN and its attributes. */
struct vyr_message {
  struct vyr_dn* dn;
  unsigned int num_elements;
  struct vyr_message_element* elements;
};

/* One LDIF record. For a modrdn record the message's elements are
 * "newrdn", "deleteoldrdn" and, if given, "newsuperior". */
struct vyr_ldif {
  uint32_t changetype; /* enum vyr_changetype */
  struct vyr_message* msg;
};

/* Where vyr_ldif_read_file_state() reads from: the stream and the number of
 * lines consumed so far. */
struct vyr_ldif_read_file_state {
  FILE* f;
  uint64_t line_no;
};

/* A search result: the entries found, and then the referrals and controls
 * the search produced (none for a local database). */
struct vyr_result {
  uint32_t count;
  struct vyr_message** msgs;
  const char** refs;
  struct vyr_control** controls;
};

/* A parsed control. data is the control's own value, or null. */
struct vyr_control {
  const char* oid;
  int critical;
  void* data;
};

/* --- the handle ------------------------------------------------------- */

/* A new handle under mem_ctx; ev_ctx is reserved and must be null. */
struct vyr_context* vyr_init(void* mem_ctx, void* ev_ctx);

/* Opens the directory database at url (a path, or "file://" and a path);
 * creates it when VYR_FLG_CREATE is given and it is missing. With
 * VYR_FLG_CREATE_LAZY a missing or empty file is made only by the first
 * vyr_transaction_start() or add; until then other operations fail with
 * the reason it cannot be opened, and the file is left as it is. A handle
 * connects once. */
#define VYR_FLG_RDONLY 1
#define VYR_FLG_CREATE 2
#define VYR_FLG_CREATE_LAZY 4
int vyr_connect(struct vyr_context* vyr, const char* url, unsigned int flags);

/* Text of the handle's most recent error ("" if none). */
const char* vyr_errstring(struct vyr_context* vyr);
/* The standard text for a result code. */
const char* vyr_strerror(int code);

/* --- transactions ------------------------------------------------------ */

int vyr_transaction_start(struct vyr_context* vyr);
int vyr_transaction_commit(struct vyr_context* vyr);
int vyr_transaction_cancel(struct vyr_context* vyr);

/* --- DNs -------------------------------------------------------------- */

/* Parses an RFC 4514 string; null if it is not a DN. "" is the root DN. */
struct vyr_dn* vyr_dn_new(void* mem_ctx, struct vyr_context* vyr, const char* dn);
/* The DN's string form (RFC 4514), owned by the DN object. */
const char* vyr_dn_get_linearized(struct vyr_dn* dn);
/* The normalised form used for lookup and comparison, owned by the DN. */
const char* vyr_dn_get_casefold(struct vyr_dn* dn);
/* Orders every DN ahead of all of its ancestors, and totally otherwise:
 * below 0, 0 or above 0 as a sorts before, with or after b. */
int vyr_dn_compare(struct vyr_dn* a, struct vyr_dn* b);
/* The number of RDNs (0 for the root DN). */
int vyr_dn_get_comp_num(struct vyr_dn* dn);
/* The parent DN under mem_ctx, or null for the root DN. */
struct vyr_dn* vyr_dn_get_parent(void* mem_ctx, struct vyr_dn* dn);
/* 1 if base is dn itself or one of its ancestors, 0 otherwise. */
int vyr_dn_is_ancestor_or_self(struct vyr_dn* base, struct vyr_dn* dn);

/* --- messages ---------------------------------------------------------- */

/* A new empty message under mem_ctx. */
struct vyr_message* vyr_msg_new(void* mem_ctx);
/* Adds a value to the named attribute, making the attribute if needed. */
int vyr_msg_add_value(struct vyr_message* msg, const char* name, const void* data, size_t length);
/* The element with that attribute type (case-insensitive), or null. */
struct vyr_message_element* vyr_msg_find_element(const struct vyr_message* msg, const char* name);
/* Normal form of msg under mem_ctx, stored through out: attribute types
 * lower-cased, repeated attributes merged. Refuses a message without a DN
 * (VYR_ERR_INVALID_DN_SYNTAX), an attribute without a value
 * (VYR_ERR_CONSTRAINT_VIOLATION) and duplicate values
 * (VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS). out may be the message's own field. */
int vyr_msg_normalize(struct vyr_context* vyr, void* mem_ctx, const struct vyr_message* msg,
                      struct vyr_message** out);

/* --- controls ---------------------------------------------------------- */

/* Parses "name:critical[:value]" strings (critical 0 or 1; name a known
 * control's name or a dotted OID) into a null-terminated array under
 * mem_ctx. Null with a message if one does not parse; null (without an
 * error) when control_strings is null or empty. */
struct vyr_control** vyr_parse_control_strings(struct vyr_context* vyr, void* mem_ctx,
                                               const char** control_strings);

/* --- LDIF -------------------------------------------------------------- */

/* Reads the next record from state->f, advancing state->line_no over the
 * lines consumed. Null at the end of the input, and on input that does not
 * parse (vyr_errstring() then names the line). The record is made under
 * the handle; free it with vyr_ldif_read_free(). */
#if defined(__cplusplus) && defined(__GNUC__)
/* The function bears its state record's name; C++ code names the record
 * with its struct keyword, and -Wshadow need not say so. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
struct vyr_ldif* vyr_ldif_read_file_state(struct vyr_context* vyr,
                                          struct vyr_ldif_read_file_state* state);
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
/* The same, for a string; *s is advanced past the record. */
struct vyr_ldif* vyr_ldif_read_string(struct vyr_context* vyr, const char** s);
void vyr_ldif_read_free(struct vyr_context* vyr, struct vyr_ldif* ldif);
/* The LDIF text of an entry (RFC 2849: base64 where a value needs it,
 * lines folded at 76 columns), ending in an empty line, under mem_ctx. */
char* vyr_ldif_write_string(struct vyr_context* vyr, void* mem_ctx, const struct vyr_message* msg);

/* --- operations -------------------------------------------------------- */

int vyr_add(struct vyr_context* vyr, const struct vyr_message* msg);
int vyr_add_ctrl(struct vyr_context* vyr, const struct vyr_message* msg,
                 struct vyr_control** controls);
int vyr_delete(struct vyr_context* vyr, struct vyr_dn* dn);
int vyr_delete_ctrl(struct vyr_context* vyr, struct vyr_dn* dn, struct vyr_control** controls);

/* Searches below base with the scope and an RFC 4515 filter (null: every
 * entry). attrs is a null-terminated list of attribute types to return;
 * "*" (or a null attrs) asks for all, an empty list for none. The result
 * is made under mem_ctx. A base that does not exist is
 * VYR_ERR_NO_SUCH_OBJECT. */
int vyr_search(struct vyr_context* vyr, void* mem_ctx, struct vyr_result** result,
               struct vyr_dn* base, enum vyr_scope scope, const char* const* attrs,
               const char* filter);

/* The same search, with the entries found handed to write as the text of
 * LDIF records (as vyr_ldif_write_string writes them), a few records at a
 * time, as they are found, and not kept: memory does not grow with the
 * number found. write is not called when none is found, nor before the
 * search's arguments are checked and its base is found. Entries come in an
 * order that vyr_add takes back: parents ahead of their children, and
 * entries waiting below a missing parent (naming contexts) deepest first,
 * ahead of the base's own subtree. A write that returns non-zero stops the
 * search: VYR_ERR_OPERATIONS_ERROR, with errno's text as write left it. */
int vyr_search_ldif(struct vyr_context* vyr, struct vyr_dn* base, enum vyr_scope scope,
                    const char* const* attrs, const char* filter,
                    int (*write)(void* priv, const char* text, size_t length), void* priv);

#ifdef __cplusplus
}
#endif

#endif /* VYR_H */
