// The built-in schema (schema.h). The table below is the data: one row per
// attribute type, grouped by the RFC that defines it. A row that names a
// supertype and no rules takes the supertype's rules (RFC 4512 2.5.1).
#include "schema.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "vyr_internal.h"

namespace vyr {

namespace {

using R = Rule;
constexpr R None = R::None;

// One table entry, copied into an AttrType by the Schema constructor. The three Rule fields are
// equality, ordering and substrings, in that order. Every pointer refers to a string literal in
// the table.
struct Row {
  const char* oid;
  // The first name becomes names[0] of the AttrType, and its lower-cased form becomes the
  // canonical name. For example, "cn commonName" is canonical as "cn".
  const char* names;  // separated by blanks
  // Looked up by its lower-cased form in the names already added. It must therefore name a row
  // placed earlier in the table, or by_name.at throws std::out_of_range while the schema is being
  // built.
  const char* sup;    // the supertype's first name, or null
  Rule equality, ordering, substrings;
  // The constructor tests for a dot. "15" has none, so it becomes 1.3.6.1.4.1.1466.115.121.1.15.
  // "1.3.6.1.1.1.0.0" has dots and is kept whole.
  const char* syntax;  // a number: 1.3.6.1.4.1.1466.115.121.1.<number>; else the whole OID
};

// Rows that share one source string, which is copied into the source field of each AttrType built
// from them.
struct Block {
  const char* source;
  std::vector<Row> rows;
};

// Syntaxes by their numbers under 1.3.6.1.4.1.1466.115.121.1 (RFC 4517).
constexpr const char* kBinary = "5";
constexpr const char* kBitString = "6";
constexpr const char* kBoolean = "7";
constexpr const char* kCountryString = "11";
constexpr const char* kDN = "12";
constexpr const char* kDeliveryMethod = "14";
constexpr const char* kDirectoryString = "15";
constexpr const char* kEnhancedGuide = "21";
constexpr const char* kFax = "22";
constexpr const char* kG3Fax = "23";
constexpr const char* kGeneralizedTime = "24";
constexpr const char* kGuide = "25";
constexpr const char* kIA5String = "26";
constexpr const char* kInteger = "27";
constexpr const char* kJPEG = "28";
constexpr const char* kNameAndOptionalUID = "34";
constexpr const char* kNumericString = "36";
constexpr const char* kOID = "38";
constexpr const char* kOctetString = "40";
constexpr const char* kPostalAddress = "41";
constexpr const char* kPrintableString = "44";
constexpr const char* kTelephoneNumber = "50";
constexpr const char* kTeletexTerminalId = "51";
constexpr const char* kTelexNumber = "52";

// Short aliases that keep each table row on one or two lines. None from above marks a slot the
// supertype may fill.
constexpr R CI = R::CaseIgnore, CE = R::CaseExact, CIA5 = R::CaseIgnoreIA5, CEA5 = R::CaseExactIA5,
            NUM = R::NumericString, INT = R::Integer, DN = R::DistinguishedName,
            TEL = R::TelephoneNumber, OCT = R::OctetString, OID = R::ObjectIdentifier,
            TIME = R::GeneralizedTime, LIST = R::CaseIgnoreList;

// The function-local static builds the table on the first call and returns the same vector
// afterwards. The Schema constructor relies on this when it calls blocks() twice, once to count
// the rows and once to read them.
const std::vector<Block>& blocks() {
  static const std::vector<Block> kBlocks = {
      {"RFC 4512",  // directory information models: the types every entry may carry
       {
           {"2.5.4.0", "objectClass", nullptr, OID, None, None, kOID},
           {"2.5.4.1", "aliasedObjectName", nullptr, DN, None, None, kDN},
           {"2.5.18.1", "createTimestamp", nullptr, TIME, TIME, None, kGeneralizedTime},
           {"2.5.18.2", "modifyTimestamp", nullptr, TIME, TIME, None, kGeneralizedTime},
           {"2.5.18.3", "creatorsName", nullptr, DN, None, None, kDN},
           {"2.5.18.4", "modifiersName", nullptr, DN, None, None, kDN},
       }},
      {"RFC 4519",  // schema for user applications
       {
           {"2.5.4.41", "name", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.49", "distinguishedName", nullptr, DN, None, None, kDN},
           {"2.5.4.15", "businessCategory", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.6", "c countryName", "name", None, None, None, kCountryString},
           {"2.5.4.3", "cn commonName", "name", None, None, None, kDirectoryString},
           {"0.9.2342.19200300.100.1.25", "dc domainComponent", nullptr, CIA5, None, CIA5,
            kIA5String},
           {"2.5.4.13", "description", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.27", "destinationIndicator", nullptr, CI, None, CI, kPrintableString},
           {"2.5.4.46", "dnQualifier", nullptr, CI, CI, CI, kPrintableString},
           {"2.5.4.47", "enhancedSearchGuide", nullptr, None, None, None, kEnhancedGuide},
           {"2.5.4.23", "facsimileTelephoneNumber", nullptr, None, None, None, kFax},
           {"2.5.4.44", "generationQualifier", "name", None, None, None, kDirectoryString},
           {"2.5.4.42", "givenName", "name", None, None, None, kDirectoryString},
           {"2.5.4.51", "houseIdentifier", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.43", "initials", "name", None, None, None, kDirectoryString},
           {"2.5.4.25", "internationalISDNNumber", nullptr, NUM, None, NUM, kNumericString},
           {"2.5.4.7", "l localityName", "name", None, None, None, kDirectoryString},
           {"2.5.4.31", "member", "distinguishedName", None, None, None, kDN},
           {"2.5.4.10", "o organizationName", "name", None, None, None, kDirectoryString},
           {"2.5.4.11", "ou organizationalUnitName", "name", None, None, None, kDirectoryString},
           {"2.5.4.32", "owner", "distinguishedName", None, None, None, kDN},
           {"2.5.4.19", "physicalDeliveryOfficeName", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.16", "postalAddress", nullptr, LIST, None, LIST, kPostalAddress},
           {"2.5.4.17", "postalCode", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.18", "postOfficeBox", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.28", "preferredDeliveryMethod", nullptr, None, None, None, kDeliveryMethod},
           {"2.5.4.26", "registeredAddress", "postalAddress", None, None, None, kPostalAddress},
           {"2.5.4.33", "roleOccupant", "distinguishedName", None, None, None, kDN},
           {"2.5.4.14", "searchGuide", nullptr, None, None, None, kGuide},
           {"2.5.4.34", "seeAlso", "distinguishedName", None, None, None, kDN},
           {"2.5.4.5", "serialNumber", nullptr, CI, None, CI, kPrintableString},
           {"2.5.4.4", "sn surname", "name", None, None, None, kDirectoryString},
           {"2.5.4.8", "st stateOrProvinceName", "name", None, None, None, kDirectoryString},
           {"2.5.4.9", "street streetAddress", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.20", "telephoneNumber", nullptr, TEL, None, TEL, kTelephoneNumber},
           {"2.5.4.22", "teletexTerminalIdentifier", nullptr, None, None, None, kTeletexTerminalId},
           {"2.5.4.21", "telexNumber", nullptr, None, None, None, kTelexNumber},
           {"2.5.4.12", "title", "name", None, None, None, kDirectoryString},
           {"0.9.2342.19200300.100.1.1", "uid", nullptr, CI, None, CI, kDirectoryString},
           {"2.5.4.50", "uniqueMember", nullptr, R::UniqueMember, None, None, kNameAndOptionalUID},
           {"2.5.4.35", "userPassword", nullptr, OCT, None, None, kOctetString},
           {"2.5.4.24", "x121Address", nullptr, NUM, None, NUM, kNumericString},
           {"2.5.4.45", "x500UniqueIdentifier", nullptr, R::BitString, None, None, kBitString},
       }},
      {"RFC 4524",  // COSINE; second names are those of RFC 1274, which it replaced
       {
           {"0.9.2342.19200300.100.1.37", "associatedDomain", nullptr, CIA5, None, CIA5,
            kIA5String},
           {"0.9.2342.19200300.100.1.38", "associatedName", nullptr, DN, None, None, kDN},
           {"0.9.2342.19200300.100.1.48", "buildingName", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.43", "co friendlyCountryName", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.14", "documentAuthor", nullptr, DN, None, None, kDN},
           {"0.9.2342.19200300.100.1.11", "documentIdentifier", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.15", "documentLocation", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.56", "documentPublisher", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.12", "documentTitle", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.13", "documentVersion", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.5", "drink favouriteDrink", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.20", "homePhone homeTelephoneNumber", nullptr, TEL, None, TEL,
            kTelephoneNumber},
           {"0.9.2342.19200300.100.1.39", "homePostalAddress", nullptr, LIST, None, LIST,
            kPostalAddress},
           {"0.9.2342.19200300.100.1.9", "host", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.4", "info", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.3", "mail rfc822Mailbox", nullptr, CIA5, None, CIA5,
            kIA5String},
           {"0.9.2342.19200300.100.1.10", "manager", nullptr, DN, None, None, kDN},
           {"0.9.2342.19200300.100.1.41", "mobile mobileTelephoneNumber", nullptr, TEL, None, TEL,
            kTelephoneNumber},
           {"0.9.2342.19200300.100.1.45", "organizationalStatus", nullptr, CI, None, CI,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.42", "pager pagerTelephoneNumber", nullptr, TEL, None, TEL,
            kTelephoneNumber},
           {"0.9.2342.19200300.100.1.40", "personalTitle", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.6", "roomNumber", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.21", "secretary", nullptr, DN, None, None, kDN},
           {"0.9.2342.19200300.100.1.44", "uniqueIdentifier", nullptr, CI, None, None,
            kDirectoryString},
           {"0.9.2342.19200300.100.1.8", "userClass", nullptr, CI, None, CI, kDirectoryString},
       }},
      {"RFC 2798",  // inetOrgPerson
       {
           {"2.16.840.1.113730.3.1.1", "carLicense", nullptr, CI, None, CI, kDirectoryString},
           {"2.16.840.1.113730.3.1.2", "departmentNumber", nullptr, CI, None, CI, kDirectoryString},
           {"2.16.840.1.113730.3.1.241", "displayName", nullptr, CI, None, CI, kDirectoryString},
           {"2.16.840.1.113730.3.1.3", "employeeNumber", nullptr, CI, None, CI, kDirectoryString},
           {"2.16.840.1.113730.3.1.4", "employeeType", nullptr, CI, None, CI, kDirectoryString},
           {"0.9.2342.19200300.100.1.60", "jpegPhoto", nullptr, None, None, None, kJPEG},
           {"2.16.840.1.113730.3.1.39", "preferredLanguage", nullptr, CI, None, CI,
            kDirectoryString},
           {"2.16.840.1.113730.3.1.40", "userSMIMECertificate", nullptr, None, None, None, kBinary},
           {"2.16.840.1.113730.3.1.216", "userPKCS12", nullptr, None, None, None, kBinary},
           // Taken from the pilot schema by inetOrgPerson (RFC 2798 section 9.1.4).
           {"0.9.2342.19200300.100.1.55", "audio", nullptr, None, None, None, kBinary},
           {"0.9.2342.19200300.100.1.7", "photo", nullptr, None, None, None, kG3Fax},
       }},
      {"RFC 2307",  // NIS. The numbers also have integerOrderingMatch, as the
                    // draft that revises this RFC gives them and directories use.
       {
           {"1.3.6.1.1.1.1.0", "uidNumber", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.1", "gidNumber", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.2", "gecos", nullptr, CIA5, None, CIA5, kIA5String},
           {"1.3.6.1.1.1.1.3", "homeDirectory", nullptr, CEA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.4", "loginShell", nullptr, CEA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.5", "shadowLastChange", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.6", "shadowMin", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.7", "shadowMax", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.8", "shadowWarning", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.9", "shadowInactive", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.10", "shadowExpire", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.11", "shadowFlag", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.12", "memberUid", nullptr, CEA5, None, CEA5, kIA5String},
           {"1.3.6.1.1.1.1.13", "memberNisNetgroup", nullptr, CEA5, None, CEA5, kIA5String},
           {"1.3.6.1.1.1.1.14", "nisNetgroupTriple", nullptr, None, None, None, "1.3.6.1.1.1.0.0"},
           {"1.3.6.1.1.1.1.15", "ipServicePort", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.16", "ipServiceProtocol", "name", None, None, None, kDirectoryString},
           {"1.3.6.1.1.1.1.17", "ipProtocolNumber", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.18", "oncRpcNumber", nullptr, INT, INT, None, kInteger},
           {"1.3.6.1.1.1.1.19", "ipHostNumber", nullptr, CIA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.20", "ipNetworkNumber", nullptr, CIA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.21", "ipNetmaskNumber", nullptr, CIA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.22", "macAddress", nullptr, CIA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.23", "bootParameter", nullptr, None, None, None, "1.3.6.1.1.1.0.1"},
           {"1.3.6.1.1.1.1.24", "bootFile", nullptr, CEA5, None, None, kIA5String},
           {"1.3.6.1.1.1.1.26", "nisMapName", "name", None, None, None, kDirectoryString},
           {"1.3.6.1.1.1.1.27", "nisMapEntry", nullptr, CEA5, None, CEA5, kIA5String},
       }},
  };
  return kBlocks;
}

// Folds only ASCII A–Z. Every other byte, including each byte of a UTF-8 sequence, passes through
// unchanged. So "CommonName" becomes "commonname", while non-ASCII letters keep their case.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Holds every AttrType in table order, plus a map from each lower-cased name and each OID to its
// type. It is built once, by schema() below.
struct Schema {
  std::vector<AttrType> types;
  // Each key lives in its own heap string, so the string_views held by by_name keep pointing at
  // the same characters when the vector grows and moves its unique_ptrs.
  std::vector<std::unique_ptr<std::string>> keys;                 // lower-cased names and OIDs
  std::unordered_map<std::string_view, const AttrType*> by_name;  // into keys

  // emplace leaves an existing key alone, so if two rows shared a name or an OID, the row added
  // first would keep it.
  void add_key(std::string key, const AttrType* t) {
    keys.push_back(std::make_unique<std::string>(std::move(key)));
    by_name.emplace(*keys.back(), t);
  }

  Schema() {
    // The exact row count is reserved so that push_back never reallocates. The pointers stored in
    // by_name and in later rows' sup fields stay valid for the schema's life.
    size_t n = 0;
    for (const auto& b : blocks()) n += b.rows.size();
    types.reserve(n);  // pointers into it stay valid
    for (const auto& b : blocks()) {
      for (const auto& r : b.rows) {
        AttrType t;
        t.oid = r.oid;
        std::string_view names = r.names;
        // Splits at each blank. "st stateOrProvinceName" yields "st", then "stateOrProvinceName".
        while (!names.empty()) {
          size_t sp = names.find(' ');
          t.names.emplace_back(names.substr(0, sp));
          // For the last name find gives npos, substr(0, npos) takes the whole remainder, and the
          // view is then emptied to end the loop.
          names = sp == names.npos ? std::string_view() : names.substr(sp + 1);
        }
        std::string_view syn = r.syntax;
        t.syntax = syn.find('.') == syn.npos ? "1.3.6.1.4.1.1466.115.121.1." + std::string(syn)
                                             : std::string(syn);
        t.source = b.source;
        t.equality = r.equality;
        t.ordering = r.ordering;
        t.substrings = r.substrings;
        // Each rule left as None takes the supertype's rule. For example, cn names "name" and so
        // gets CI equality, no ordering and CI substrings. The supertype was resolved the same way
        // when it was built, so rules pass down a chain of any length.
        if (r.sup) {
          // Supertypes come before their subtypes in the table.
          t.sup = by_name.at(lower(r.sup));
          if (t.equality == None) t.equality = t.sup->equality;
          if (t.ordering == None) t.ordering = t.sup->ordering;
          if (t.substrings == None) t.substrings = t.sup->substrings;
        }
        // The first listed name, not the long one. "co friendlyCountryName" yields "co".
        t.canonical = lower(t.names[0]);
        types.push_back(std::move(t));
        // Taken after push_back. The earlier reserve keeps this address fixed as later rows are
        // added.
        const AttrType* p = &types.back();
        // OIDs are stored unchanged, since digits and dots are unaffected by lowering. Names are
        // lowered so that lookups can ignore case.
        add_key(p->oid, p);
        for (const auto& name : p->names) add_key(lower(name), p);
      }
    }
  }
};

// Built on first use and shared by every public function below. Each of them reads it and none
// changes it.
const Schema& schema() {
  static const Schema kSchema;
  return kSchema;
}

}  // namespace

// Blocks in table order, and rows in table order within each block.
const std::vector<AttrType>& all_types() { return schema().types; }

// Accepts a name or an OID in any letter case, with or without an "oid." prefix in any case. For
// example, "OID.2.5.4.3", "CN" and "commonname" all return the cn type. Anything unknown returns
// nullptr.
const AttrType* find_type(std::string_view name) {
  // The prefix is stripped only when something follows it, so "oid." alone is looked up as given.
  // The first-character test means most names skip the allocating lower() call.
  if (name.size() > 4 && (name[0] == 'o' || name[0] == 'O') && lower(name.substr(0, 4)) == "oid.")
    name.remove_prefix(4);
  // The cap lets the lower-cased copy fit in the stack buffer. Every key in the table is well
  // under 64 characters, so a longer input cannot match anyway.
  if (name.empty() || name.size() > 64) return nullptr;
  char buf[64];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto& map = schema().by_name;
  // The map's keys are string_views, so a view of the stack buffer is enough to search it and no
  // std::string is built.
  auto it = map.find(std::string_view(buf, name.size()));
  return it == map.end() ? nullptr : it->second;
}

// Walks up the sup chain from t. A type counts as a subtype of itself, and a null t yields false.
// For example, is_subtype(cn, name) finds name one step up the chain.
bool is_subtype(const AttrType* t, const AttrType* of) {
  for (; t; t = t->sup)
    if (t == of) return true;
  return false;
}

// Parsing "CN;lang-en;Binary" gives base "cn", type cn, and options {"binary", "lang-en"}. Empty
// options, as from ";;", are dropped. names is filled only when with_subtypes is set; otherwise it
// stays empty.
AttrDesc::AttrDesc(std::string_view desc, bool with_subtypes) {
  size_t semi = desc.find(';');
  std::string_view b = desc.substr(0, semi);
  // base keeps any "oid." prefix, while find_type strips it before lookup.
  base = lower(b);
  type = find_type(b);
  while (semi != desc.npos) {
    desc.remove_prefix(semi + 1);
    semi = desc.find(';');
    std::string opt = lower(desc.substr(0, semi));
    if (!opt.empty()) options.push_back(std::move(opt));
  }
  // The options are sorted and duplicates removed, because describes() relies on std::includes,
  // which needs sorted ranges. Sorting also makes two descriptions whose options differ only in
  // order equal.
  std::sort(options.begin(), options.end());
  options.erase(std::unique(options.begin(), options.end()), options.end());
  if (!with_subtypes) return;
  // A type missing from the table can still match stored attributes, through its lower-cased base
  // name alone.
  if (!type) {
    names.push_back(base);
    return;
  }
  // Collects the OID and every lower-cased name of the type and each of its subtypes. For example,
  // "name" expands to name, cn, commonName, sn, o, title and the other names below it.
  for (const auto& t : all_types()) {
    if (!is_subtype(&t, type)) continue;
    names.push_back(t.oid);
    for (const auto& n : t.names) names.push_back(lower(n));
  }
}

// True when the stored base, with any "oid." prefix stripped, matches an entry of names via
// iequals, and the stored options include every option of this description. Extra stored options
// are allowed. A description built without with_subtypes has an empty names list and so always
// returns false.
bool AttrDesc::describes(std::string_view stored) const {
  size_t semi = stored.find(';');
  std::string_view b = stored.substr(0, semi);
  if (b.size() > 4 && lower(b.substr(0, 4)) == "oid.") b.remove_prefix(4);
  bool named = false;
  for (const auto& n : names)
    if (iequals(n, b)) {
      named = true;
      break;
    }
  if (!named) return false;
  // With no options required, a name match is enough.
  if (options.empty()) return true;
  // A stored description with no options cannot hold a non-empty option list.
  if (semi == stored.npos) return false;
  // Both lists sorted: one pass over each.
  std::vector<std::string> have;
  // A trailing ';' in the stored text adds an empty option. That empty entry cannot affect the
  // result, because options never holds one.
  for (std::string_view rest = stored.substr(semi + 1);;) {
    size_t next = rest.find(';');
    have.push_back(lower(rest.substr(0, next)));
    if (next == rest.npos) break;
    rest.remove_prefix(next + 1);
  }
  std::sort(have.begin(), have.end());
  // Stored options are lowered and sorted to match how options was prepared. So
  // "cn;Binary;LANG-EN" includes the options {"binary", "lang-en"}.
  return std::includes(have.begin(), have.end(), options.begin(), options.end());
}

std::string desc_key(std::string_view desc) {
  AttrDesc d(desc, false);
  std::string key = d.type ? d.type->oid : d.base;
  for (const auto& o : d.options) {
    key.push_back(';');
    key += o;
  }
  return key;
}

// Returns the lower-cased first name of a known type, so "commonName" and "OID.2.5.4.3" both give
// "cn". An unknown name is simply lowered, so "FooBar" gives "foobar".
std::string canonical_type(std::string_view name) {
  const AttrType* t = find_type(name);
  return t ? t->canonical : lower(name);
}

}  // namespace vyr
