/* Host random bytes for the hash table's host tests. */
#pragma once
void get_random_bytes(void *buf, int nbytes);
