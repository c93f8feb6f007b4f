# The parts of the compression libraries the kernel calls, compiled from their
# source packages in build/deps/ (fetched by scripts/install-deps, never kept
# in the tree). Used by the kernel build (over the freestanding shim) and by
# the host tests (over the host's C library).
#
# vexlo_deps_sources(OUT_SOURCES OUT_INCLUDES OUT_DEFINES) fills the three
# variables in the caller's scope.

set(VEXLO_DEPS_ROOT ${CMAKE_SOURCE_DIR}/build/deps)

function(_vexlo_dep_dir var pattern)
  file(GLOB dirs LIST_DIRECTORIES true ${VEXLO_DEPS_ROOT}/${pattern})
  list(FILTER dirs EXCLUDE REGEX "\\.(tar|dsc|gz|xz|bz2|asc)")
  list(LENGTH dirs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "lib/deps: expected one ${pattern} source tree in ${VEXLO_DEPS_ROOT} "
                        "(run scripts/install-deps)")
  endif()
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

function(vexlo_deps_sources out_srcs out_incs out_defs)
  _vexlo_dep_dir(zlib "zlib-*")
  _vexlo_dep_dir(lzo "lzo2-*")
  _vexlo_dep_dir(lz4 "lz4-*")
  _vexlo_dep_dir(xz "xz-utils-*")
  _vexlo_dep_dir(bz2 "bzip2-*")
  set(srcs)
  # zlib: inflate for gzip archives, deflate for the crypto API.
  foreach(f inflate inftrees inffast adler32 crc32 zutil deflate trees)
    list(APPEND srcs ${zlib}/${f}.c)
  endforeach()
  # LZO1X-1 compression and safe decompression.
  foreach(f lzo1x_1 lzo1x_d2 lzo_init lzo_util lzo_ptr)
    list(APPEND srcs ${lzo}/src/${f}.c)
  endforeach()
  list(APPEND srcs ${lz4}/lib/lz4.c)
  # liblzma: the xz stream decoder with its checks and filters, and the
  # lzma-alone decoder.
  set(lz ${xz}/src/liblzma)
  foreach(f common/common.c common/stream_decoder.c common/stream_flags_common.c
            common/stream_flags_decoder.c common/block_decoder.c
            common/block_header_decoder.c common/block_util.c common/filter_common.c
            common/filter_decoder.c common/filter_flags_decoder.c common/index_hash.c
            common/vli_decoder.c common/vli_size.c common/alone_decoder.c
            check/check.c check/crc32_fast.c check/crc32_table.c check/crc64_fast.c
            check/crc64_table.c check/sha256.c lz/lz_decoder.c lzma/lzma_decoder.c
            lzma/lzma2_decoder.c simple/simple_coder.c simple/simple_decoder.c
            simple/x86.c simple/powerpc.c simple/ia64.c simple/arm.c simple/armthumb.c
            simple/sparc.c delta/delta_common.c delta/delta_decoder.c)
    list(APPEND srcs ${lz}/${f})
  endforeach()
  # bzip2: the library (its compressor is linked only because the library's
  # front file names it).
  foreach(f bzlib decompress huffman crctable randtable compress blocksort)
    list(APPEND srcs ${bz2}/${f}.c)
  endforeach()

  set(${out_srcs} ${srcs} PARENT_SCOPE)
  set(${out_incs}
    ${CMAKE_SOURCE_DIR}/lib/deps/lzma
    ${zlib} ${lzo}/include ${lz4}/lib ${bz2}
    ${lz}/api ${lz}/common ${lz}/check ${lz}/lz ${lz}/rangecoder ${lz}/lzma
    ${lz}/delta ${lz}/simple ${xz}/src/common
    PARENT_SCOPE)
  set(${out_defs} Z_SOLO HAVE_MEMCPY HAVE_CONFIG_H LZ4_HEAPMODE=0 BZ_NO_STDIO PARENT_SCOPE)
endfunction()
