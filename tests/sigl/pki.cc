/*
 * Builds the test PKI once per program: a root issuing an intermediate, which in turn issues a
 * code-signing leaf, a TLS-only leaf and an expired leaf, plus an unrelated root with its own
 * code-signing leaf. signed_catalog embeds the leaf and the intermediate but not the root, so a
 * verifier must take the root from its trust file.
 */
#include "pki.h"

namespace catalog {

const Pki& pki() {
  // A function-local static: the lambda runs on the first call only, and every later call returns
  // the same keys and certificates.
  static const Pki p = [] {
    Pki k;
    k.root = make_identity("Catalog Test Root", nullptr, {.ca = true, .not_after_days = 3650});
    k.intermediate = make_identity("Catalog Test Issuing CA", &k.root, {.ca = true});
    k.signer = make_identity("Catalog Test Signer", &k.intermediate);
    k.tls_signer = make_identity("Catalog Test Web Server", &k.intermediate,
                                 {.ca = false, .code_signing = false});
    k.expired = make_identity(
        "Catalog Test Old Signer", &k.intermediate,
        {.ca = false, .code_signing = true, .not_before_days = -30, .not_after_days = -1});
    k.other_root = make_identity("Unknown Root", nullptr, {.ca = true});
    k.stranger = make_identity("Unknown Signer", &k.other_root);
    return k;
  }();
  return p;
}

Bytes signed_catalog(const Bytes& ctl) {
  const Pki& k = pki();
  return sign(ctl, &k.signer, {.certificates = {&k.signer, &k.intermediate}});
}

}  // namespace catalog
