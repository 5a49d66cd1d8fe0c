// The real catalogs among the shared fixtures beside the checkout. A bare
// clone has none: the tests that read them skip, and the catalogs the tests
// build cover the same behaviour.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace catalog {

inline const std::string kFixtures = std::string(SUITE_SHARED_DIR) + "/fixtures/catalogs/";

}  // namespace catalog

#define REQUIRE_SHARED_FIXTURES()                                                     \
  do {                                                                                \
    if (!std::filesystem::is_directory(::catalog::kFixtures))                         \
      GTEST_SKIP() << ::catalog::kFixtures                                            \
                   << " is absent: the real catalogs are not checked here (catalogs " \
                      "built by the tests cover their behaviour)";                    \
  } while (0)
