# The kernel build: object groups linked in a fixed order into the images.
#
# Each directory adds its files to a group with kernel_sources(GROUP files...)
# and its in-kernel test cases with kernel_test_sources(GROUP files...). The
# groups are linked in the order below; start-up functions of one level run in
# link order, so this order is part of the design.
set(VEXLO_KERNEL_GROUPS
  arch init kernel mm fs ipc security crypto block lib board drivers sound net)

# Top-level directories of the kernel tree, in the same order.
set(VEXLO_KERNEL_DIRS
  arch/mips init kernel mm fs ipc security crypto block lib drivers sound net)

set(VEXLO_KERNEL_CFLAGS
  -march=mips32 -mabi=32 -EL -msoft-float -mno-abicalls -fno-pic -G0
  -ffreestanding -nostdinc -isystem ${CMAKE_CXX_COMPILER_RESOURCE_DIR}/include
  -fno-builtin-printf -fno-common -fno-strict-aliasing -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Wall -Wextra -Wno-unused-parameter -Wno-sign-compare -Wno-missing-field-initializers
  -Werror=implicit-function-declaration -Werror=return-type)
set(VEXLO_KERNEL_CXXFLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -Werror=global-constructors -Wno-c99-designator)

if(NOT CMAKE_CXX_COMPILER_RESOURCE_DIR)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
    OUTPUT_VARIABLE _res OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CMAKE_CXX_COMPILER_RESOURCE_DIR ${_res})
  set(VEXLO_KERNEL_CFLAGS
    -march=mips32 -mabi=32 -EL -msoft-float -mno-abicalls -fno-pic -G0
    -ffreestanding -nostdinc -isystem ${_res}/include
    -fno-builtin-printf -fno-common -fno-strict-aliasing -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -Wall -Wextra -Wno-unused-parameter -Wno-sign-compare -Wno-missing-field-initializers
    -Werror=implicit-function-declaration -Werror=return-type)
endif()

# Flags shared by every kernel object (and by the dependency libraries built
# for the kernel).
add_library(vexlo_kernel_flags INTERFACE)
target_compile_options(vexlo_kernel_flags INTERFACE
  ${VEXLO_KERNEL_CFLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${VEXLO_KERNEL_CXXFLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>
  # The image must not depend on where the tree is checked out: file names in
  # warnings and test messages would otherwise shift its layout. The compiler
  # cache hands the compiler paths relative to the build directory
  # (build/target), so both spellings map to the same name.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=../../=
  # Backtraces unwind by reading function prologues, not through a frame
  # pointer, so every function keeps s8 for its own use and builds no
  # frame it does not need.
  -fomit-frame-pointer
  -O2 -g)
target_include_directories(vexlo_kernel_flags INTERFACE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/arch/mips/include)
target_compile_definitions(vexlo_kernel_flags INTERFACE __KERNEL__)

function(kernel_sources group)
  if(NOT group IN_LIST VEXLO_KERNEL_GROUPS)
    message(FATAL_ERROR "kernel_sources: unknown group ${group}")
  endif()
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VEXLO_KSRC_${group} ${abs})
  endforeach()
endfunction()

function(kernel_test_sources group)
  if(NOT group IN_LIST VEXLO_KERNEL_GROUPS)
    message(FATAL_ERROR "kernel_test_sources: unknown group ${group}")
  endif()
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VEXLO_KTEST_${group} ${abs})
  endforeach()
endfunction()

# An object library built with flags of its own (the compression libraries)
# joins a group with kernel_objects(GROUP target).
function(kernel_objects group target)
  if(NOT group IN_LIST VEXLO_KERNEL_GROUPS)
    message(FATAL_ERROR "kernel_objects: unknown group ${group}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VEXLO_KOBJ_${group} ${target})
endfunction()

# Images are declared with kernel_image(NAME LDSCRIPT script [TESTS]
# [SOURCES per-image files...] [DEFINES per-image definitions...]
# [DEPENDS targets...] [FILES files the per-image sources include, such as
# an initial archive]); the
# declaration is recorded and built by kernel_finish() once every directory
# has added its files.
function(kernel_image name)
  cmake_parse_arguments(K "TESTS" "LDSCRIPT" "SOURCES;DEFINES;DEPENDS;FILES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VEXLO_IMAGES ${name})
  set_property(GLOBAL PROPERTY VEXLO_IMAGE_${name}_TESTS ${K_TESTS})
  get_filename_component(lds ${K_LDSCRIPT} ABSOLUTE)
  set_property(GLOBAL PROPERTY VEXLO_IMAGE_${name}_LDS ${lds})
  set(srcs)
  foreach(f ${K_SOURCES})
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  set_property(GLOBAL PROPERTY VEXLO_IMAGE_${name}_SRCS ${srcs})
  set_property(GLOBAL PROPERTY VEXLO_IMAGE_${name}_DEFS ${K_DEFINES})
  set_property(GLOBAL PROPERTY VEXLO_IMAGE_${name}_DEPS ${K_DEPENDS})
  set_property(GLOBAL PROPERTY VEXLO_IMAGE_${name}_FILES ${K_FILES})
endfunction()

# host_tool(NAME SOURCE COMMENT): a program the build runs on the host, at
# tools/NAME of this tree (target NAME_host), from one C++ source.
function(host_tool name src comment)
  find_program(VEXLO_HOST_CXX NAMES g++ c++ REQUIRED)
  set(out ${CMAKE_BINARY_DIR}/tools/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
    COMMAND ${VEXLO_HOST_CXX} -std=c++20 -O2 -Wall -o ${out} ${src}
    DEPENDS ${src}
    COMMENT "${comment}")
  add_custom_target(${name}_host DEPENDS ${out})
endfunction()

function(kernel_finish)
  foreach(group ${VEXLO_KERNEL_GROUPS})
    get_property(srcs GLOBAL PROPERTY VEXLO_KSRC_${group})
    if(srcs)
      add_library(kgroup_${group} OBJECT ${srcs})
      target_link_libraries(kgroup_${group} PRIVATE vexlo_kernel_flags)
    endif()
    get_property(tsrcs GLOBAL PROPERTY VEXLO_KTEST_${group})
    if(tsrcs)
      add_library(ktest_${group} OBJECT ${tsrcs})
      target_link_libraries(ktest_${group} PRIVATE vexlo_kernel_flags)
      target_compile_definitions(ktest_${group} PRIVATE VEXLO_KTEST)
    endif()
  endforeach()

  find_program(VEXLO_NM NAMES llvm-nm REQUIRED)
  set(VEXLO_KALLSYMS ${CMAKE_BINARY_DIR}/tools/kallsyms)
  host_tool(kallsyms ${CMAKE_SOURCE_DIR}/tools/kallsyms/kallsyms.cpp "Building the symbol-table writer")

  get_property(images GLOBAL PROPERTY VEXLO_IMAGES)
  foreach(img ${images})
    get_property(tests GLOBAL PROPERTY VEXLO_IMAGE_${img}_TESTS)
    get_property(lds GLOBAL PROPERTY VEXLO_IMAGE_${img}_LDS)
    get_property(isrcs GLOBAL PROPERTY VEXLO_IMAGE_${img}_SRCS)
    get_property(idefs GLOBAL PROPERTY VEXLO_IMAGE_${img}_DEFS)
    get_property(ideps GLOBAL PROPERTY VEXLO_IMAGE_${img}_DEPS)
    get_property(ifiles GLOBAL PROPERTY VEXLO_IMAGE_${img}_FILES)
    set(objs)
    foreach(group ${VEXLO_KERNEL_GROUPS})
      if(TARGET kgroup_${group})
        list(APPEND objs $<TARGET_OBJECTS:kgroup_${group}>)
      endif()
      get_property(kobjs GLOBAL PROPERTY VEXLO_KOBJ_${group})
      foreach(t ${kobjs})
        list(APPEND objs $<TARGET_OBJECTS:${t}>)
      endforeach()
      if(tests AND TARGET ktest_${group})
        list(APPEND objs $<TARGET_OBJECTS:ktest_${group}>)
      endif()
    endforeach()
    if(isrcs)
      add_library(kimage_${img} OBJECT ${isrcs})
      target_link_libraries(kimage_${img} PRIVATE vexlo_kernel_flags)
      target_compile_definitions(kimage_${img} PRIVATE ${idefs})
      if(ideps)
        add_dependencies(kimage_${img} ${ideps})
      endif()
      if(ifiles)
        # Per-image sources are shared by the images (image_config.S), so
        # each depends on every image's included files.
        set_property(SOURCE ${isrcs} APPEND PROPERTY OBJECT_DEPENDS ${ifiles})
      endif()
      list(APPEND objs $<TARGET_OBJECTS:kimage_${img}>)
    endif()
    # The link is done by ld.lld directly: no start files, no libraries, so a
    # reference to a compiler helper the kernel does not provide (64-bit
    # division, say) fails the build instead of being linked in silently.
    #
    # The image carries its own symbol table, so it is linked three times:
    # first with an empty table, then with the table of the first link (the
    # table's size moves what follows it), last with the table of the second
    # link, whose symbols the table's size no longer moves. The symbols of
    # the final image are checked against the table it carries.
    set(kdir ${CMAKE_BINARY_DIR}/kallsyms.d)
    set(ld ${VEXLO_LLD} -m elf32ltsmip -EL --no-undefined -static -nostdlib --build-id=sha1 -T ${lds})
    set(ks_as ${CMAKE_C_COMPILER} --target=${VEXLO_TRIPLE} -march=mips32 -mabi=32 -EL -msoft-float -mno-abicalls -fno-pic -c)
    set(ks ${kdir}/${img})
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${img}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${kdir}
      COMMAND ${VEXLO_KALLSYMS} --empty ${ks}.0.S
      COMMAND ${ks_as} -o ${ks}.0.o ${ks}.0.S
      COMMAND ${ld} -o ${ks}.1 ${objs} ${ks}.0.o
      COMMAND ${VEXLO_KALLSYMS} ${VEXLO_NM} ${ks}.1 ${ks}.1.S
      COMMAND ${ks_as} -o ${ks}.1.o ${ks}.1.S
      COMMAND ${ld} -o ${ks}.2 ${objs} ${ks}.1.o
      COMMAND ${VEXLO_KALLSYMS} ${VEXLO_NM} ${ks}.2 ${ks}.2.S
      COMMAND ${ks_as} -o ${ks}.2.o ${ks}.2.S
      COMMAND ${ld} -Map ${CMAKE_BINARY_DIR}/${img}.map
              -o ${CMAKE_BINARY_DIR}/${img} ${objs} ${ks}.2.o
      COMMAND ${VEXLO_KALLSYMS} ${VEXLO_NM} ${CMAKE_BINARY_DIR}/${img} ${ks}.3.S
      COMMAND ${CMAKE_COMMAND} -E compare_files ${ks}.2.S ${ks}.3.S
      DEPENDS ${lds} ${objs} ${VEXLO_KALLSYMS} kallsyms_host
      COMMAND_EXPAND_LISTS
      COMMENT "Linking kernel image ${img}")
    add_custom_target(${img}_image ALL DEPENDS ${CMAKE_BINARY_DIR}/${img})
  endforeach()
endfunction()

# kernel_module(NAME SOURCES files... [VERMAGIC text] [BAD_CRC symbol]
# [BREAK_REL]): a loadable module at modules/NAME.ko (target NAME_ko),
# compiled with the kernel's flags and headers. Calls into the image go
# through registers (-mlong-calls): module memory lies outside the 256 MB
# region a J instruction reaches. The second stage (scripts/modpost) adds
# the module record, the version magic and the checksums of the symbols the
# module uses. VERMAGIC, BAD_CRC and BREAK_REL build it wrong on purpose.
set(VEXLO_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
function(kernel_module name)
  cmake_parse_arguments(M "BREAK_REL" "VERMAGIC;BAD_CRC" "SOURCES" ${ARGN})
  find_program(VEXLO_NM NAMES llvm-nm REQUIRED)
  find_program(VEXLO_PYTHON NAMES python3 REQUIRED)
  add_library(kmod_${name} OBJECT ${M_SOURCES})
  target_link_libraries(kmod_${name} PRIVATE vexlo_kernel_flags)
  target_compile_options(kmod_${name} PRIVATE -mlong-calls)
  target_compile_definitions(kmod_${name} PRIVATE MODULE KBUILD_MODNAME="${name}")
  set(d ${VEXLO_MODULE_DIR})
  set(opts)
  if(M_VERMAGIC)
    list(APPEND opts --vermagic ${M_VERMAGIC})
  endif()
  if(M_BAD_CRC)
    list(APPEND opts --bad-crc ${M_BAD_CRC})
  endif()
  set(brk)
  if(M_BREAK_REL)
    set(brk COMMAND ${VEXLO_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/modpost --break-rel ${d}/${name}.ko)
  endif()
  add_custom_command(OUTPUT ${d}/${name}.ko
    COMMAND ${CMAKE_COMMAND} -E make_directory ${d}
    COMMAND ${VEXLO_LLD} -m elf32ltsmip -EL -r --strip-debug -T ${CMAKE_SOURCE_DIR}/scripts/module.lds
            -o ${d}/${name}.o $<TARGET_OBJECTS:kmod_${name}>
    COMMAND ${VEXLO_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/modpost ${VEXLO_NM} ${d}/${name}.o ${name}
            ${d}/${name}.mod.cpp ${opts}
    COMMAND ${CMAKE_CXX_COMPILER} --target=${VEXLO_TRIPLE} ${VEXLO_KERNEL_CFLAGS} ${VEXLO_KERNEL_CXXFLAGS}
            -std=c++20 -O2 -D__KERNEL__ -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/mips/include
            -c -o ${d}/${name}.mod.o ${d}/${name}.mod.cpp
    COMMAND ${VEXLO_LLD} -m elf32ltsmip -EL -r -o ${d}/${name}.ko ${d}/${name}.o ${d}/${name}.mod.o
    ${brk}
    DEPENDS $<TARGET_OBJECTS:kmod_${name}> ${CMAKE_SOURCE_DIR}/scripts/modpost ${CMAKE_SOURCE_DIR}/scripts/module.lds
            ${CMAKE_SOURCE_DIR}/include/vexlo/module.h
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Building module ${name}")
  add_custom_target(${name}_ko ALL DEPENDS ${d}/${name}.ko)
  set_property(GLOBAL APPEND PROPERTY VEXLO_MODULES ${name})
endfunction()
