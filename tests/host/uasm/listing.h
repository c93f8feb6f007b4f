/* Expected instruction listings, assembled from the files under listings/
 * at build time, and a comparison that shows both sides disassembled when
 * they differ. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

/* The words of listings/<name>.bin in the build tree. */
std::vector<uint32_t> load_listing(const std::string &name);

/* Compares n emitted words with the listing; on a difference the failure
 * shows every word of both, disassembled. */
::testing::AssertionResult matches_listing(const std::string &name, const uint32_t *words,
                                           size_t n);
