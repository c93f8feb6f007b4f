/* Initialisers of 256-entry tables computed by the compiler: f(i) must be a
 * constant expression for i = 0..255, so the table is built with the system,
 * not at run time. */
#pragma once

#define VX_T4(f, i) f(i), f(i + 1), f(i + 2), f(i + 3)
#define VX_T16(f, i) VX_T4(f, i), VX_T4(f, i + 4), VX_T4(f, i + 8), VX_T4(f, i + 12)
#define VX_T64(f, i) VX_T16(f, i), VX_T16(f, i + 16), VX_T16(f, i + 32), VX_T16(f, i + 48)
#define VX_TABLE256(f) VX_T64(f, 0), VX_T64(f, 64), VX_T64(f, 128), VX_T64(f, 192)
