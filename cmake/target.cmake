# Flags and helpers of the ARM image build.
#
# Bare-road code (start-up path, XZ decoder, device-tree library, string
# routines) must run on ARMv4 in ARM state and be position independent:
# hidden visibility plus -fPIE makes every reference to code and data
# PC-relative, so the objects carry no absolute address.

set(TAVRO_TARGET_COMMON_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -nostdlib
    -mfloat-abi=soft -marm
    -fPIE -fvisibility=hidden
    -fno-common -fno-stack-protector -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-unwind-tables -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    -Os -g
    -Wall -Wextra)

set(TAVRO_ARMV4_FLAGS -march=armv4 -mno-unaligned-access)
set(TAVRO_ARMV7_FLAGS -march=armv7-a -fno-short-enums)

# tavro_target_library(NAME ARCH armv4|armv7 SOURCES ...)
function(tavro_target_library name)
    cmake_parse_arguments(ARG "" "ARCH" "SOURCES" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TAVRO_TARGET_COMMON_FLAGS}
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    if(ARG_ARCH STREQUAL "armv4")
        target_compile_options(${name} PRIVATE ${TAVRO_ARMV4_FLAGS})
    elseif(ARG_ARCH STREQUAL "armv7")
        target_compile_options(${name} PRIVATE ${TAVRO_ARMV7_FLAGS})
    else()
        message(FATAL_ERROR "tavro_target_library(${name}): ARCH armv4 or armv7")
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()
