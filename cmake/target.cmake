# Flags and helpers of the ARM image build.
#
# Bare-road code (start-up path, XZ decoder, device-tree library, string
# routines) must run on ARMv4 in ARM state and be position independent:
# hidden visibility (declarations included, through the forced header) plus
# -fPIE makes every reference to code and data PC-relative, so the objects
# carry no absolute address; the few symbols declared with default
# visibility on purpose are reached through GOT slots.

set(TAVRO_TARGET_CODE_FLAGS
    -ffreestanding -nostdlib
    -fPIE -fvisibility=hidden
    -include ${PROJECT_SOURCE_DIR}/cmake/hidden-visibility.h
    -fno-common -fno-stack-protector
    -fno-unwind-tables -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -Os -g
    -Wall -Wextra)
set(TAVRO_TARGET_CXX_FLAGS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(TAVRO_TARGET_ARCH_FLAGS -marm -mfloat-abi=soft)

set(TAVRO_ARMV4_FLAGS -march=armv4 -mno-unaligned-access)
set(TAVRO_ARMV7_FLAGS -march=armv7-a -fno-short-enums)

# tavro_target_library(NAME ARCH armv4|armv7 SOURCES ...)
function(tavro_target_library name)
    cmake_parse_arguments(ARG "" "ARCH" "SOURCES" ${ARGN})
    if(ARG_ARCH STREQUAL "armv4")
        set(arch_flags ${TAVRO_ARMV4_FLAGS})
    elseif(ARG_ARCH STREQUAL "armv7")
        set(arch_flags ${TAVRO_ARMV7_FLAGS})
    else()
        message(FATAL_ERROR "tavro_target_library(${name}): ARCH armv4 or armv7")
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE
        ${TAVRO_TARGET_ARCH_FLAGS} ${arch_flags}
        $<$<COMPILE_LANGUAGE:C,CXX>:${TAVRO_TARGET_CODE_FLAGS}>
        $<$<COMPILE_LANGUAGE:CXX>:${TAVRO_TARGET_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:ASM>:-g>)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()

# tavro_bare_program(NAME SOURCES ... LINKER_SCRIPT script [LIBS ...])
# A raw ARMv4 program for QEMU: NAME.elf, linked by the script at its load
# address, and NAME.bin beside it, the image's bytes from there on. Links LIBS,
# the string routines and libgcc (with --fix-v4bx).
function(tavro_bare_program name)
    cmake_parse_arguments(ARG "" "LINKER_SCRIPT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_SOURCES OR NOT ARG_LINKER_SCRIPT)
        message(FATAL_ERROR "tavro_bare_program(${name}): SOURCES and LINKER_SCRIPT")
    endif()
    get_filename_component(script ${ARG_LINKER_SCRIPT} ABSOLUTE)
    add_executable(${name}.elf ${ARG_SOURCES})
    target_compile_options(${name}.elf PRIVATE
        ${TAVRO_TARGET_ARCH_FLAGS} ${TAVRO_ARMV4_FLAGS}
        $<$<COMPILE_LANGUAGE:C,CXX>:${TAVRO_TARGET_CODE_FLAGS}>
        $<$<COMPILE_LANGUAGE:CXX>:${TAVRO_TARGET_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:ASM>:-g>)
    target_link_options(${name}.elf PRIVATE
        -nostdlib -nostartfiles -marm -march=armv4 -mfloat-abi=soft
        -T ${script}
        -Wl,--fix-v4bx -Wl,--gc-sections -Wl,--no-warn-rwx-segments)
    target_link_libraries(${name}.elf PRIVATE ${ARG_LIBS} string_routines_armv4 gcc)
    set_target_properties(${name}.elf PROPERTIES LINK_DEPENDS ${script})
    add_custom_command(TARGET ${name}.elf POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}.elf>
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin
        BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
endfunction()
