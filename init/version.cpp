// The banner printed first at every boot.
extern "C" const char vexlo_banner[] =
    "Vexlo version 4.1.24 (builder@vexlo) (clang version " __clang_version__ ") "
    "#1 SMP Mon Feb 20 07:18:42 UTC 2017\n";
