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
