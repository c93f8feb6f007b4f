# Shared CMake helpers for both build trees.

# Adds every immediate child directory of the current source directory that has
# a CMakeLists.txt, so a new subsystem directory needs no edit of its parent.
function(vexlo_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Generic")
  # A GoogleTest program registered as one CTest entry.
  function(vexlo_gtest name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
    add_test(NAME ${name} COMMAND ${name})
  endfunction()

  # A small freestanding MIPS program assembled/compiled by clang for the
  # model's tests: vexlo_mips_program(NAME SOURCES files... [LDSCRIPT file]
  # [ENTRY_ADDR addr]). Produces ${CMAKE_CURRENT_BINARY_DIR}/NAME.elf and a
  # target NAME_elf.
  find_program(VEXLO_CLANG clang REQUIRED)
  find_program(VEXLO_LLD ld.lld REQUIRED)
  function(vexlo_mips_program name)
    cmake_parse_arguments(P "" "LDSCRIPT;TEXT_ADDR" "SOURCES;FLAGS" ${ARGN})
    if(NOT P_TEXT_ADDR)
      set(P_TEXT_ADDR 0x80001000)
    endif()
    set(objs)
    foreach(src ${P_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE)
      get_filename_component(base ${src} NAME)
      set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.d/${base}.o)
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.d
        COMMAND ${VEXLO_CLANG} --target=mipsel-unknown-none-elf -march=mips32 -EL
                -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding -nostdlib -O2
                -I${CMAKE_CURRENT_SOURCE_DIR} ${P_FLAGS} -c ${abs} -o ${obj}
        DEPENDS ${abs} IMPLICIT_DEPENDS C ${abs}
        VERBATIM)
      list(APPEND objs ${obj})
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
    if(P_LDSCRIPT)
      get_filename_component(lds ${P_LDSCRIPT} ABSOLUTE)
      set(ldargs -T ${lds})
      set(lddeps ${lds})
    else()
      set(ldargs -Ttext=${P_TEXT_ADDR} -e _start)
      set(lddeps)
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${VEXLO_LLD} -m elf32ltsmip -EL -static -nostdlib ${ldargs} -o ${out} ${objs}
      DEPENDS ${objs} ${lddeps}
      VERBATIM)
    add_custom_target(${name}_elf ALL DEPENDS ${out})
  endfunction()
endif()
