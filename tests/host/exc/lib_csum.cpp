#include "../../../arch/mips/lib/csum_partial.cpp"
