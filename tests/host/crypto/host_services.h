/* Host stand-ins for the kernel services the crypto layer calls, with
 * hooks the tests read: module requests made, pages flushed, and an arena
 * of page-backed memory for scatter lists. */
#pragma once

#include <string>
#include <vector>

namespace host {
/* Module names requested since the last reset. */
extern std::vector<std::string> modules_requested;
extern unsigned int pages_flushed;
/* Page-aligned memory whose pages have page records: scatter lists must
 * point into it. Freed all at once by arena_reset. */
void *arena_alloc(size_t size, size_t align = 16);
void arena_reset();
} // namespace host
