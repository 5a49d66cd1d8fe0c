#!/usr/bin/env bash
# dumpsigl: a catalog of file hashes made and signed here with the openssl
# command line, verified and listed; a tampered copy and an untrusted check
# refused.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
cd "$WORK"

step() { printf '\n$ %s\n' "$*"; }

# --- DER, written as upper-case hexadecimal text ---------------------------
der_length() {
  local n=$1
  if ((n < 0x80)); then printf '%02X' "$n"
  elif ((n < 0x100)); then printf '81%02X' "$n"
  elif ((n < 0x10000)); then printf '82%04X' "$n"
  else printf '83%06X' "$n"; fi
}
tlv() { printf '%s%s%s' "$1" "$(der_length $((${#2} / 2)))" "$2"; }
seq() { tlv 30 "$(printf '%s' "$@")"; }
set_of() { tlv 31 "$(printf '%s' "$@")"; }
octets() { tlv 04 "$1"; }
oid() {
  local IFS=. out='' arc enc
  set -- $1
  local first=$(($1 * 40 + $2))
  shift 2
  for arc in "$first" "$@"; do
    enc=$(printf '%02X' $((arc & 0x7f)))
    for ((arc >>= 7; arc > 0; arc >>= 7)); do enc=$(printf '%02X' $(((arc & 0x7f) | 0x80)))$enc; done
    out+=$enc
  done
  tlv 06 "$out"
}
utf16be() { local s=$1 i; for ((i = 0; i < ${#s}; i++)); do printf '00%02X' "'${s:i:1}"; done; }
utf16le() { local s=$1 i; for ((i = 0; i < ${#s}; i++)); do printf '%02X00' "'${s:i:1}"; done; printf '0000'; }
hex_of() { od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }
bytes_of() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
utc_now() { tlv 17 "$(printf '%s' "$(date -u +%y%m%d%H%M%SZ)" | hex_of)"; }
# The nth element at depth 2 of a DER file (inside the tbsCertificate).
tbs_element() {
  local line off hl len
  line=$(openssl asn1parse -inform DER -in "$1" | awk '/d=2/ {n++; if (n == '"$2"') print}')
  off=$(sed 's/^ *\([0-9]*\):.*/\1/' <<<"$line")
  hl=$(sed 's/.*hl= *\([0-9]*\).*/\1/' <<<"$line")
  len=$(sed 's/.* l= *\([0-9]*\).*/\1/' <<<"$line")
  tail -c +$((off + 1)) "$1" | head -c $((hl + len)) | hex_of
}

NAME_VALUE=1.3.6.1.4.1.311.12.2.1
# A name-value attribute: tag, flags, UTF-16LE value.
name_value() { seq "$(tlv 1E "$(utf16be "$1")")" "$(tlv 02 "$2")" "$(octets "$(utf16le "$3")")"; }
member_attr() { seq "$(oid "$1")" "$(set_of "$2")"; }

# One member for a file: its SHA-256 as UTF-16LE hexadecimal text (the hash
# tag), its name, member information and the digest as indirect data.
catalog_member() {
  local file=$1 digest guid
  digest=$(openssl dgst -sha256 -r "files/$file" | cut -d' ' -f1 | tr a-f A-F)
  guid=$(printf '%s' "$file" | openssl dgst -md5 -r | cut -c1-32 | tr a-f A-F | sed 's/\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)/{\1-\2-\3-\4-/; s/$/}/')
  local attrs=(
    "$(member_attr "$NAME_VALUE" "$(name_value File 10010001 "$file")")"
    "$(member_attr 1.3.6.1.4.1.311.12.2.2 "$(seq "$(tlv 1E "$(utf16be "$guid")")" "$(tlv 02 0200)")")"
    "$(member_attr 1.3.6.1.4.1.311.2.1.4 "$(seq \
      "$(seq "$(oid 1.3.6.1.4.1.311.2.1.25)" "$(tlv A2 "$(tlv 80 '')")")" \
      "$(seq "$(seq "$(oid 2.16.840.1.101.3.4.2.1)" 0500)" "$(octets "$digest")")")")"
  )
  [ "$file" = setup.exe ] && attrs+=("$(member_attr "$NAME_VALUE" "$(name_value OSAttr 10010001 "2:6.1,2:10.0")")")
  seq "$(octets "$(utf16le "$digest")")" "$(set_of "${attrs[@]}")"
}

# The trust list: catalog-list usage, an identifier, this update, the member
# algorithm, the members and one catalog attribute.
trust_list() {
  local members=() f
  for f in $(ls files); do members+=("$(catalog_member "$f")"); done
  seq "$(seq "$(oid 1.3.6.1.4.1.311.12.1.1)")" "$(octets "$LIST_ID")" "$THIS_UPDATE" \
    "$(seq "$(oid 1.3.6.1.4.1.311.12.1.2)" 0500)" "$(seq "${members[@]}")" \
    "$(tlv A0 "$(seq "$(seq "$(oid "$NAME_VALUE")" "$(octets "$(name_value OS 10010001 "XPX86,7X64,10X64")")")")")"
}

# Signed data around a trust list. The message digest covers the list's
# contents octets; the signature the authenticated attributes as a SET OF.
signed_catalog() {
  local ctl=$1 attrs_for=$2 header digest attrs sig
  # identifier and length octets: two, or two plus the long form's count
  header=$((0x${ctl:2:2} > 0x80 ? 2 + 0x${ctl:2:2} - 0x80 : 2))
  digest=$(bytes_of "${ctl:header*2}" | openssl dgst -sha256 -r | cut -d' ' -f1)
  attrs=$(set_of \
    "$(seq "$(oid 1.2.840.113549.1.9.3)" "$(set_of "$(oid 1.3.6.1.4.1.311.10.1)")")" \
    "$(seq "$(oid 1.2.840.113549.1.9.5)" "$(set_of "$(utc_now)")")" \
    "$(seq "$(oid 1.2.840.113549.1.9.4)" "$(set_of "$(octets "$digest")")")")
  [ -n "$attrs_for" ] && attrs=$attrs_for
  printf '%s' "$attrs" >attrs.hex
  sig=$(bytes_of "$attrs" | openssl dgst -sha256 -sign signer.key | hex_of)
  local signer_info
  signer_info=$(seq 020101 "$(seq "$(tbs_element signer.der 4)" "$(tbs_element signer.der 2)")" \
    "$(seq "$(oid 2.16.840.1.101.3.4.2.1)" 0500)" "A0${attrs:2}" \
    "$(seq "$(oid 1.2.840.10045.4.3.2)")" "$(octets "$sig")")
  seq "$(oid 1.2.840.113549.1.7.2)" "$(tlv A0 "$(seq 020101 \
    "$(set_of "$(seq "$(oid 2.16.840.1.101.3.4.2.1)" 0500)")" \
    "$(seq "$(oid 1.3.6.1.4.1.311.10.1)" "$(tlv A0 "$ctl")")" \
    "$(tlv A0 "$(hex_of <signer.der)$(hex_of <ca.der)")" \
    "$(set_of "$signer_info")")")"
}

# --- a small PKI --------------------------------------------------------------
step "openssl: a root CA and a code-signing certificate issued by it"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Demo Catalog Root/O=Demo" -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key \
  -out signer.csr -subj "/CN=Demo Catalog Signer/O=Demo" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile signer.ext -out signer.pem 2>/dev/null
openssl x509 -in signer.pem -outform DER -out signer.der
openssl x509 -in ca.pem -outform DER -out ca.der
openssl x509 -in signer.pem -noout -subject -issuer -ext extendedKeyUsage

# --- the files and their catalog -------------------------------------------------
mkdir files
printf 'driver code\n' >files/demo.sys
printf '[Version]\nSignature="$Windows NT$"\n' >files/demo.inf
head -c 4096 /dev/urandom >files/setup.exe
LIST_ID=$(openssl rand -hex 16 | tr a-f A-F)
THIS_UPDATE=$(utc_now)
step "sha256sum files/*"
(cd files && openssl dgst -sha256 -r * | awk '{ print toupper($1), $2 }')

ctl=$(trust_list)
bytes_of "$(signed_catalog "$ctl" "")" >demo.cat
echo
echo "made demo.cat: $(wc -c <demo.cat) bytes, signed by the demo signer"
openssl asn1parse -inform DER -in demo.cat -i >demo.asn1
head -n 14 demo.asn1

step "dumpsigl demo.cat ca.pem"
set +e
"$BIN/dumpsigl" demo.cat ca.pem
echo "status $?"

# The same signature over a list in which one file's content changed.
printf 'driver code, patched\n' >files/demo.sys
bytes_of "$(signed_catalog "$(trust_list)" "$(cat attrs.hex)")" >tampered.cat
step "dumpsigl tampered.cat ca.pem   # demo.sys changed after signing"
"$BIN/dumpsigl" tampered.cat ca.pem
echo "status $?"

step "dumpsigl demo.cat   # no trust file: the system store does not know the demo root"
"$BIN/dumpsigl" demo.cat
echo "status $?"

step "dumpsigl ''"
"$BIN/dumpsigl" ''
echo "status $? (no output)"
set -e
