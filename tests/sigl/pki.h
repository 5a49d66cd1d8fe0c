// The certificates the catalog tests sign with, made once per test program.
#pragma once

#include "catalog_builder.h"

namespace catalog {

struct Pki {
  Identity root;          // the trusted root
  Identity intermediate;  // issued by root
  Identity signer;        // code signing, issued by intermediate
  Identity tls_signer;    // TLS server only, issued by intermediate
  Identity expired;       // code signing, validity over, issued by intermediate
  Identity other_root;    // a root nobody trusts
  Identity stranger;      // code signing, issued by other_root
};

const Pki& pki();

// Signed by pki().signer with its chain embedded.
Bytes signed_catalog(const Bytes& ctl);

}  // namespace catalog
