# Flags and helpers of the host build: tools, unit tests, fuzz targets, benchmarks.

set(TAVRO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

find_package(Threads REQUIRED)

# GoogleTest from Debian's sources.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
        target_compile_options(${t} PRIVATE ${TAVRO_SANITIZE_FLAGS} -w)
    endif()
endforeach()

# Host library: the same sources as the image, built with the sanitizers.
function(tavro_host_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEFINES" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TAVRO_SANITIZE_FLAGS} -Wall -Wextra)
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
endfunction()

# tavro_host_test(NAME SOURCES ... LIBS ...): a GoogleTest binary registered with CTest,
# once as it stands and once as NAME_shuffled: in a random order (the seed is
# printed), every test twice, so that no test leans on another's state.
function(tavro_host_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TAVRO_SANITIZE_FLAGS} -Wall -Wextra)
    target_link_options(${name} PRIVATE ${TAVRO_SANITIZE_FLAGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} gtest gtest_main Threads::Threads)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    add_test(NAME ${name}_shuffled COMMAND ${name} --gtest_shuffle --gtest_repeat=2)
    foreach(t ${name} ${name}_shuffled)
        set_tests_properties(${t} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
            ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
    endforeach()
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    set_tests_properties(${name}_shuffled PROPERTIES LABELS "${ARG_LABELS};shuffled")
endfunction()

# tavro_fuzz_target(NAME SOURCES ... LIBS ... [SECONDS n] [CORPUS dir]):
# a libFuzzer binary (clang) run for a bounded time by CTest.
function(tavro_fuzz_target name)
    cmake_parse_arguments(ARG "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(STATUS "fuzz target ${name} skipped: needs clang")
        return()
    endif()
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS 60)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(corpus_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    set(args -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
    if(ARG_CORPUS)
        add_test(NAME ${name}
            COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                $<TARGET_FILE:${name}> ${args} ${corpus_dir} ${ARG_CORPUS})
    else()
        add_test(NAME ${name}
            COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                $<TARGET_FILE:${name}> ${args} ${corpus_dir})
    endif()
    file(MAKE_DIRECTORY ${corpus_dir})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
endfunction()

# tavro_scenario_names(OUT var WHAT text LIST command...): the names the LIST
# command prints, one a line.
function(tavro_scenario_names)
    cmake_parse_arguments(ARG "" "OUT;WHAT" "LIST" ${ARGN})
    execute_process(COMMAND ${ARG_LIST} OUTPUT_VARIABLE names RESULT_VARIABLE listed)
    if(NOT listed EQUAL 0)
        message(FATAL_ERROR "cannot list the ${ARG_WHAT} scenarios")
    endif()
    string(REPLACE "\n" ";" names "${names}")
    list(FILTER names EXCLUDE REGEX "^$")
    set(${ARG_OUT} ${names} PARENT_SCOPE)
endfunction()

# tavro_scenario_tests(PREFIX p LABEL l TIMEOUT s LIST command... DRIVER command...):
# one CTest test per scenario, so that they run in parallel: PREFIX + each
# name the LIST command prints (one a line), running DRIVER with that name.
function(tavro_scenario_tests)
    cmake_parse_arguments(ARG "" "PREFIX;LABEL;TIMEOUT" "LIST;DRIVER" ${ARGN})
    tavro_scenario_names(OUT names WHAT ${ARG_LABEL} LIST ${ARG_LIST})
    foreach(name ${names})
        add_test(NAME ${ARG_PREFIX}${name} COMMAND ${ARG_DRIVER} ${name})
        set_tests_properties(${ARG_PREFIX}${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABEL})
    endforeach()
endfunction()
