// The banner printed first at every boot.
#define VX_STR2(x) #x
#define VX_STR(x) VX_STR2(x)
#define VX_COMPILER                                                             \
    "clang version " VX_STR(__clang_major__) "." VX_STR(__clang_minor__) "." VX_STR( \
        __clang_patchlevel__)

extern "C" const char vexlo_banner[] =
    "Vexlo version 4.1.24 (builder@vexlo) (" VX_COMPILER ") #1 SMP Mon Feb 20 07:18:42 UTC 2017\n";
