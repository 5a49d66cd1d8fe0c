// The certificate trust list of a catalog: its members and catalog-wide
// attributes. Import checks the list's outline and records where each member
// and attribute lies; the getters decode one at a time, so a malformed member
// fails only its own fetch.
#include <cstring>
#include <string>
#include <vector>

#include "sigl_internal.h"
#include "text.h"
#include "zell.h"

namespace {

using sigl::der::Bytes;
using sigl::der::Reader;
using sigl::der::Tlv;
namespace der = sigl::der;
namespace oid = sigl::oid;

// One name/value pair. The name comes from the BMPString tag. The value is read as 8-bit text when
// flags has SIGL_NAMEVALUE_RAW set, and as UTF-16 otherwise.
struct NameValue {
  std::string name;
  uint32_t flags = 0;
  std::string value;
};

// Everything one trusted subject yields. mac_kind stays SIGL_MAC_NONE and guid stays empty until
// their attribute is decoded, and decode_attribute tests exactly these to keep only the first
// occurrence.
struct Member {
  uint32_t checksum_kind = 0;
  std::vector<uint8_t> checksum;  // for text kind: the text without its NUL
  std::optional<NameValue> file, osattr;
  std::optional<std::string> guid;
  uint32_t id = 0;
  uint32_t mac_kind = SIGL_MAC_NONE;
  std::vector<uint8_t> digest;
};

// Turns an offset/length pair stored by import back into a view of the catalog's own copy of the
// list, so it is only meaningful once ctl->der is set.
Bytes span_of(const sigl_ctl* ctl, const sigl_span& s) {
  return Bytes(ctl->der + s.offset, s.length);
}

// Offset of inner from the start of outer, for example {12, 30} for a 30-byte element starting 12
// bytes into the list. inner must lie inside outer, which holds because every caller reads inner
// out of outer.
sigl_span span_in(Bytes outer, Bytes inner) {
  return sigl_span{static_cast<size_t>(inner.data() - outer.data()), inner.size()};
}

// True when the next element has another tag (nothing to skip) or the element parses. False only
// when the tag matches but the element is malformed.
bool skip_optional(Reader& r, uint8_t tag) { return !r.next_is(tag) || r.next(); }

// The time is required, in either of its two forms.
bool skip_time(Reader& r) {
  return (r.next_is(der::kUtcTime) || r.next_is(der::kGeneralizedTime)) && r.next();
}

// SEQUENCE OF OBJECT IDENTIFIER containing `want`.
bool usage_includes(Bytes content, const char* want) {
  // Any element that is not an OID fails the whole list, even after `want` was already found.
  Reader r(content);
  bool found = false;
  while (!r.at_end()) {
    auto o = r.next(der::kOid);
    if (!o) return false;
    found = found || der::oid_is(o->content, want);
  }
  return found;
}

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }
// Adds the extnValue contents of catalog attributes to `out`.
bool collect_attributes(Bytes list, Bytes extensions, std::vector<sigl_span>& out) {
  // The [0] content must be exactly one SEQUENCE. Every extension is checked for shape, but only
  // those with the name/value OID are recorded, as spans of their OCTET STRING contents relative
  // to `list`.
  auto seq = der::parse_single(extensions, der::kSequence);
  if (!seq) return false;
  Reader r(seq->content);
  while (!r.at_end()) {
    auto ext = r.next(der::kSequence);
    if (!ext) return false;
    Reader e(ext->content);
    auto id = e.next(der::kOid);
    if (!id || !skip_optional(e, der::kBoolean)) return false;
    auto value = e.next(der::kOctetString);
    if (!value || !e.at_end()) return false;
    if (der::oid_is(id->content, oid::kNameValue)) out.push_back(span_in(list, value->content));
  }
  return true;
}

// CertificateTrustList ::= SEQUENCE { version INTEGER DEFAULT 0, subjectUsage,
//   listIdentifier OCTET STRING OPTIONAL, sequenceNumber INTEGER OPTIONAL,
//   thisUpdate, nextUpdate OPTIONAL, subjectAlgorithm, trustedSubjects
//   OPTIONAL, extensions [0] EXPLICIT OPTIONAL }
bool outline(Bytes list, std::vector<sigl_span>& members, std::vector<sigl_span>& attributes) {
  // Fields are consumed strictly in their declared order, so an optional field out of place leaves
  // its tag for a later check to reject. On failure the vectors may hold partial results, which
  // import discards.
  auto top = der::parse_single(list, der::kSequence);
  if (!top) return false;
  Reader r(top->content);
  if (!skip_optional(r, der::kInteger)) return false;
  auto usage = r.next(der::kSequence);
  if (!usage || !usage_includes(usage->content, oid::kCatalogList)) return false;
  if (!skip_optional(r, der::kOctetString) || !skip_optional(r, der::kInteger)) return false;
  if (!skip_time(r)) return false;
  // nextUpdate is optional, so a missing time is accepted, but one that is present must parse.
  if ((r.next_is(der::kUtcTime) || r.next_is(der::kGeneralizedTime)) && !r.next()) return false;
  auto algorithm = r.next(der::kSequence);
  if (!algorithm || !Reader(algorithm->content).next(der::kOid)) return false;
  // Members are only located here, not decoded. Each subject's content span is kept for
  // decode_member at fetch time.
  if (r.next_is(der::kSequence)) {
    auto subjects = r.next();
    if (!subjects) return false;
    Reader s(subjects->content);
    while (!s.at_end()) {
      auto subject = s.next(der::kSequence);
      if (!subject) return false;
      members.push_back(span_in(list, subject->content));
    }
  }
  if (r.next_is(der::kContext0)) {
    auto extensions = r.next();
    if (!extensions || !collect_attributes(list, extensions->content, attributes)) return false;
  }
  // Trailing bytes after the last known field reject the list.
  return r.at_end();
}

// NameValue ::= SEQUENCE { tag BMPString, flags INTEGER, value OCTET STRING }
std::optional<NameValue> decode_name_value(Bytes encoding) {
  // The SEQUENCE must hold exactly tag, flags and value, and it fails as a whole if any of the
  // three does not decode.
  auto seq = der::parse_single(encoding, der::kSequence);
  if (!seq) return std::nullopt;
  Reader r(seq->content);
  auto tag = r.next(der::kBmpString);
  auto flags = r.next(der::kInteger);
  auto value = r.next(der::kOctetString);
  if (!tag || !flags || !value || !r.at_end()) return std::nullopt;
  NameValue nv;
  auto name = sigl::text::from_utf16(tag->content, true);
  auto bits = der::to_u32(flags->content);
  if (!name || !bits) return std::nullopt;
  auto text = (*bits & SIGL_NAMEVALUE_RAW) ? sigl::text::from_raw8(value->content)
                                           : sigl::text::from_utf16(value->content, false);
  if (!text) return std::nullopt;
  return NameValue{*name, *bits, *text};
}

// MemberInfo ::= SEQUENCE { subjectGuid BMPString, certVersion INTEGER }
bool decode_member_info(Bytes encoding, Member& m) {
  // The certVersion INTEGER becomes the member's id and must fit in 32 bits.
  auto seq = der::parse_single(encoding, der::kSequence);
  if (!seq) return false;
  Reader r(seq->content);
  auto guid = r.next(der::kBmpString);
  auto version = r.next(der::kInteger);
  if (!guid || !version || !r.at_end()) return false;
  auto text = sigl::text::from_utf16(guid->content, true);
  auto id = der::to_u32(version->content);
  if (!text || !id) return false;
  m.guid = *text;
  m.id = *id;
  return true;
}

// An empty digest gives SIGL_MAC_NULL whatever the algorithm, and an unrecognised algorithm OID
// gives SIGL_MAC_UNKNOWN.
uint32_t mac_kind_of(Bytes algorithm, size_t digest_length) {
  if (digest_length == 0) return SIGL_MAC_NULL;
  if (der::oid_is(algorithm, oid::kMd5)) return SIGL_MAC_MD5;
  if (der::oid_is(algorithm, oid::kSha1)) return SIGL_MAC_SHA1;
  if (der::oid_is(algorithm, oid::kSha256)) return SIGL_MAC_SHA256;
  if (der::oid_is(algorithm, oid::kSha512)) return SIGL_MAC_SHA512;
  return SIGL_MAC_UNKNOWN;
}

// IndirectData ::= SEQUENCE { data SEQUENCE { type OID, value ANY OPTIONAL },
//   messageDigest SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest } }
bool decode_indirect_data(Bytes encoding, Member& m) {
  // The data element must begin with an OID, but its value is neither checked nor kept. Algorithm
  // parameters after the OID are ignored too.
  auto seq = der::parse_single(encoding, der::kSequence);
  if (!seq) return false;
  Reader r(seq->content);
  auto data = r.next(der::kSequence);
  auto digest_info = r.next(der::kSequence);
  if (!data || !digest_info || !r.at_end() || !Reader(data->content).next(der::kOid)) return false;
  Reader d(digest_info->content);
  auto algorithm = d.next(der::kSequence);
  auto digest = d.next(der::kOctetString);
  if (!algorithm || !digest || !d.at_end()) return false;
  auto algorithm_id = Reader(algorithm->content).next(der::kOid);
  if (!algorithm_id) return false;
  m.mac_kind = mac_kind_of(algorithm_id->content, digest->content.size());
  m.digest.assign(digest->content.begin(), digest->content.end());
  return true;
}

// A hash tag that is UTF-16LE text of printable ASCII (with at most one
// terminating zero character) is text; anything else is bytes.
void decode_checksum(Bytes id, Member& m) {
  // An empty identifier leaves checksum_kind at 0 and records nothing.
  if (id.empty()) return;
  size_t units = id.size() / 2;
  // Drops one trailing zero unit. For example, 41 00 42 00 00 00 has 3 units, becomes 2, and
  // yields text "AB". A lone 00 00 drops to 0 units and is kept as bytes.
  if (id.size() % 2 == 0 && units > 0 && id[2 * units - 2] == 0 && id[2 * units - 1] == 0) --units;
  // An odd byte count can never be text.
  bool text = id.size() % 2 == 0 && units > 0;
  for (size_t i = 0; text && i < units; ++i)
    text = id[2 * i + 1] == 0 && id[2 * i] >= 0x20 && id[2 * i] <= 0x7e;
  m.checksum_kind = text ? SIGL_CHECKSUM_TEXT : SIGL_CHECKSUM_BYTES;
  if (text) {
    for (size_t i = 0; i < units; ++i) m.checksum.push_back(id[2 * i]);
  } else {
    m.checksum.assign(id.begin(), id.end());
  }
}

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }. Only
// the first value of a known type counts; unknown types are passed over.
bool decode_attribute(Bytes encoding, Member& m) {
  // `encoding` is the content of the Attribute SEQUENCE, not the whole element. Values after the
  // first in the SET are neither read nor checked.
  Reader r(encoding);
  auto type = r.next(der::kOid);
  auto values = r.next(der::kSet);
  if (!type || !values || !r.at_end()) return false;
  const bool name_value = der::oid_is(type->content, oid::kNameValue);
  const bool member_info = der::oid_is(type->content, oid::kMemberInfo);
  const bool indirect = der::oid_is(type->content, oid::kIndirectData);
  if (!name_value && !member_info && !indirect) return true;
  auto first = Reader(values->content).next();
  if (!first) return false;
  // Once a guid is set, later member-info attributes succeed without being decoded. Indirect data
  // works the same way through mac_kind.
  if (member_info) return m.guid || decode_member_info(first->whole, m);
  if (indirect) return m.mac_kind != SIGL_MAC_NONE || decode_indirect_data(first->whole, m);
  // Every name/value attribute must decode, even one whose name is neither File nor OSAttr. Only
  // the first File and the first OSAttr are kept.
  auto nv = decode_name_value(first->whole);
  if (!nv) return false;
  if (nv->name == "File" && !m.file)
    m.file = std::move(*nv);
  else if (nv->name == "OSAttr" && !m.osattr)
    m.osattr = std::move(*nv);
  return true;
}

// TrustedSubject ::= SEQUENCE { subjectIdentifier OCTET STRING,
//   subjectAttributes SET OF Attribute OPTIONAL }
std::optional<Member> decode_member(Bytes content) {
  // The subject identifier is required and the attribute SET is optional. One malformed known
  // attribute fails the whole member, while other members are unaffected.
  Reader r(content);
  auto id = r.next(der::kOctetString);
  if (!id) return std::nullopt;
  Member m;
  decode_checksum(id->content, m);
  if (r.next_is(der::kSet)) {
    auto set = r.next();
    if (!set) return std::nullopt;
    Reader attrs(set->content);
    while (!attrs.at_end()) {
      auto attr = attrs.next(der::kSequence);
      if (!attr || !decode_attribute(attr->content, m)) return std::nullopt;
    }
  }
  if (!r.at_end()) return std::nullopt;
  return m;
}

// Copies of decoded strings under the record; false when memory runs out.
bool copy_string(const void* parent, const std::optional<std::string>& s, char*& out) {
  if (!s) return true;
  out = zell_strdup(parent, s->c_str());
  return out != nullptr;
}

bool copy_bytes(const void* parent, const std::vector<uint8_t>& b, uint8_t*& out) {
  out = static_cast<uint8_t*>(zell_memdup(parent, b.data(), b.size()));
  return out != nullptr;
}

// Every copy is allocated under rec, so freeing rec on failure releases whatever was already
// copied. The caller gets a record under mem_ctx that does not depend on ctl.
sigl_ctl_member* make_record(void* mem_ctx, const Member& m) {
  auto* rec = zell_new(mem_ctx, sigl_ctl_member);
  if (rec == nullptr) return nullptr;
  rec->checksum_kind = m.checksum_kind;
  rec->checksum_length = m.checksum.size();
  rec->file_flags = m.file ? m.file->flags : 0;
  rec->osattr_flags = m.osattr ? m.osattr->flags : 0;
  rec->id = m.id;
  rec->mac_kind = m.mac_kind;
  rec->digest_length = m.digest.size();
  bool ok = true;
  // A text checksum is stored NUL-terminated, while checksum_length counts only its characters.
  if (m.checksum_kind == SIGL_CHECKSUM_TEXT) {
    const std::string text(m.checksum.begin(), m.checksum.end());
    rec->checksum = reinterpret_cast<uint8_t*>(zell_strdup(rec, text.c_str()));
    ok = rec->checksum != nullptr;
  } else if (m.checksum_kind == SIGL_CHECKSUM_BYTES) {
    ok = copy_bytes(rec, m.checksum, rec->checksum);
  }
  // Stops at the first failed copy. The digest is copied only when an indirect-data attribute set
  // mac_kind.
  ok = ok && copy_string(rec, m.file ? std::optional(m.file->value) : std::nullopt, rec->file) &&
       copy_string(rec, m.osattr ? std::optional(m.osattr->value) : std::nullopt, rec->osattr) &&
       copy_string(rec, m.guid, rec->guid) &&
       (m.mac_kind == SIGL_MAC_NONE || copy_bytes(rec, m.digest, rec->mac_digest));
  if (!ok) {
    zell_free(rec);
    return nullptr;
  }
  return rec;
}

int import(sigl_ctl* ctl, const sigl_pkcs7* p7) {
  // A ctl whose der is already set is refused, so a catalog can be imported into a given ctl only
  // once.
  if (ctl == nullptr || ctl->der != nullptr || p7 == nullptr || p7->p7 == nullptr) return -1;
  const Bytes list(p7->ctl, p7->ctl_length);
  std::vector<sigl_span> members, attributes;
  if (!outline(list, members, attributes)) return -1;
  // The list is copied so that the stored spans, which are offsets relative to `list`, stay valid
  // against ctl->der independently of p7's buffer.
  auto* der_copy = static_cast<uint8_t*>(zell_memdup(ctl, list.data(), list.size()));
  // One extra slot keeps each allocation request nonzero when the list has no members or
  // attributes.
  auto* member_spans = zell_array(ctl, sigl_span, members.size() + 1);
  auto* attribute_spans = zell_array(ctl, sigl_span, attributes.size() + 1);
  // der is still null here, so the getters keep returning -1 and another import is not refused by
  // its der check.
  if (der_copy == nullptr || member_spans == nullptr || attribute_spans == nullptr) return -1;
  std::copy(members.begin(), members.end(), member_spans);
  std::copy(attributes.begin(), attributes.end(), attribute_spans);
  // der is set only after everything else is allocated, because the count and fetch functions
  // treat a non-null der as "imported".
  ctl->der = der_copy;
  ctl->der_length = list.size();
  ctl->members = member_spans;
  ctl->member_count = static_cast<int>(members.size());
  ctl->attributes = attribute_spans;
  ctl->attribute_count = static_cast<int>(attributes.size());
  return 0;
}

}  // namespace

extern "C" {

sigl_ctl* sigl_ctl_init(void* mem_ctx) { return zell_new(mem_ctx, sigl_ctl); }

int sigl_ctl_import(sigl_ctl* ctl, sigl_pkcs7* p7) { return import(ctl, p7); }

// Returns -1 for a null or not yet imported ctl.
int sigl_ctl_get_member_count(sigl_ctl* ctl) {
  return ctl != nullptr && ctl->der != nullptr ? ctl->member_count : -1;
}

int sigl_ctl_get_attribute_count(sigl_ctl* ctl) {
  return ctl != nullptr && ctl->der != nullptr ? ctl->attribute_count : -1;
}

// index is 1-based. Going through the count function also rejects a null or unimported ctl. The
// member is decoded afresh on every call, and each call allocates a new record under mem_ctx.
int sigl_ctl_get_member(sigl_ctl* ctl, void* mem_ctx, int index, sigl_ctl_member** member) {
  if (member == nullptr || index < 1 || index > sigl_ctl_get_member_count(ctl)) return -1;
  auto m = decode_member(span_of(ctl, ctl->members[index - 1]));
  if (!m) return -1;
  sigl_ctl_member* rec = make_record(mem_ctx, *m);
  if (rec == nullptr) return -1;
  *member = rec;
  return 0;
}

// Same checks as for members. Name and value are copied under the new record, which is freed again
// if either copy fails.
int sigl_ctl_get_attribute(sigl_ctl* ctl, void* mem_ctx, int index,
                           sigl_ctl_attribute** attribute) {
  if (attribute == nullptr || index < 1 || index > sigl_ctl_get_attribute_count(ctl)) return -1;
  auto nv = decode_name_value(span_of(ctl, ctl->attributes[index - 1]));
  if (!nv) return -1;
  auto* rec = zell_new(mem_ctx, sigl_ctl_attribute);
  if (rec == nullptr) return -1;
  rec->flags = nv->flags;
  rec->name = zell_strdup(rec, nv->name.c_str());
  rec->value = zell_strdup(rec, nv->value.c_str());
  if (rec->name == nullptr || rec->value == nullptr) {
    zell_free(rec);
    return -1;
  }
  *attribute = rec;
  return 0;
}

}  // extern "C"
