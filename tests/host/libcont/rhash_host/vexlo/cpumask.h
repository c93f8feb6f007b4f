/* Host processors for the hash table's host tests: two possible. */
#pragma once
#define cpu_possible(cpu) ((cpu) < 2)
