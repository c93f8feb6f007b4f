/* Host interrupt state for the hash table's host tests: always enabled. */
#pragma once
#define irqs_disabled() 0
