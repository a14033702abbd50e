# qm_library(NAME <target> [DEPS ...]): a static library from every .cpp in the
# calling folder, its headers reachable as "<folder>/<header>" from the tree root.
# A shared one with QM_SHARED_LIBS (the test build), so that the many test
# programs do not each carry a copy of the backend.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT srcs)
    # A folder whose first module has not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/backend" "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} ${QM_LIBRARY_TYPE} ${srcs})
  if(QM_LIBRARY_TYPE STREQUAL "SHARED")
    # Every symbol from the folder's own dependencies, as a static link of
    # the same graph would demand: a call upwards still fails to link.
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/backend" "${PROJECT_SOURCE_DIR}")
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  # The folders built on common share its headers; the others (the plug-in
  # SDKs' folders) are compiled with the SDKs' own macros.
  if(name STREQUAL "qm_common" OR "qm_common" IN_LIST ARG_DEPS)
    qm_pch_reuse(${name} qm_library_pch)
  endif()
endfunction()

# Clang's units that use a precompiled header name only the header's compiled
# form: CMake would add the header itself too, by its full path inside the
# build tree, which the compiler cache cannot make relative (it is passed
# through -Xclang), so the units of a clone elsewhere would all miss. Loading
# the compiled header is all its inclusion does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
endif()

# Shared precompiled headers (QM_PCH): one target of each kind compiles the
# headers of cmake/pch/, and the others reuse them instead of compiling their
# own copy. GCC takes a precompiled header only from a compile with the same
# code model (-fPIC for libraries, -fPIE for programs) and the same values of
# the macros the headers read, and Clang refuses one of the other code model
# outright, so each donor is compiled as its users are, and every user gets
# -pthread, whose _REENTRANT the C library's headers read. Clang's donors
# leave the headers' modification times out of the compiled header, which the
# compiler cache demands before it keeps one (a fresh checkout gives every
# header a new time), and write the checksum its users are cached by.
# CMake adds -Winvalid-pch, which -Werror turns into a failed compile for a
# unit that could not use the header, instead of quietly parsing it again.
# The headers are named through the include path, not by their full path, so
# the file CMake generates to include them reads the same in every clone and
# the compiler cache serves a clone elsewhere.
function(qm_library_pch_donor)
  if(TARGET qm_library_pch)
    return()
  endif()
  add_library(qm_library_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp")
  target_link_libraries(qm_library_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_include_directories(qm_library_pch PRIVATE "${PROJECT_SOURCE_DIR}")
  qm_pch_donor_options(qm_library_pch)
  target_precompile_headers(qm_library_pch PRIVATE "<cmake/pch/library.hpp>")
endfunction()

function(qm_pch_donor_options name)
  target_compile_options(${name} PRIVATE -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    if(CMAKE_CXX_COMPILER_LAUNCHER)
      set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND}" -E env CCACHE_PCH_EXTSUM=1
        bash "${PROJECT_SOURCE_DIR}/cmake/pch/pch_sum.sh" "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}"
        ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endif()
endfunction()

# The fuzz programs' units include what the libraries' do; they are programs,
# so they reuse a header compiled as a program is.
function(qm_fuzz_pch_donor)
  if(TARGET qm_fuzz_pch)
    return()
  endif()
  add_executable(qm_fuzz_pch "${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp")
  target_link_libraries(qm_fuzz_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_include_directories(qm_fuzz_pch PRIVATE "${PROJECT_SOURCE_DIR}")
  qm_pch_donor_options(qm_fuzz_pch)
  target_precompile_headers(qm_fuzz_pch PRIVATE "<cmake/pch/library.hpp>")
endfunction()

# A program, so that it is compiled as position-independent as the test
# programs are; it links nothing but GoogleTest.
function(qm_test_pch_donor)
  if(TARGET qm_test_pch)
    return()
  endif()
  add_executable(qm_test_pch "${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp")
  target_include_directories(qm_test_pch PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(qm_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  qm_pch_donor_options(qm_test_pch)
  target_compile_definitions(qm_test_pch PRIVATE ${QM_TEST_DEFINITIONS})
  target_precompile_headers(qm_test_pch PRIVATE "<cmake/pch/tests.hpp>")
endfunction()

function(qm_pch_reuse name donor)
  if(NOT QM_PCH)
    return()
  endif()
  cmake_language(CALL ${donor}_donor)
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM ${donor})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_LAUNCHER)
    # The cache keys the unit on the header's checksum (see pch_sum.sh).
    set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND}" -E env CCACHE_PCH_EXTSUM=1 ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# The helpers every test program may use, compiled once: the HTTP client (the
# one user of Beast among them) and the paths of this build. The paths live in
# one generated file read by one unit; the test units see them only through
# QM_TEST_FIXTURES and the like, which expand to calls, so no unit's command
# line holds a path of this clone and a clone elsewhere hits the compiler cache.
function(qm_test_support)
  if(TARGET qm_test_support)
    return()
  endif()
  # The VST3 SDK's example bundles, real plug-ins the tests load: a checkout
  # finds them in shared/ beside it.
  set(QM_VST3_EXAMPLES_DIR "${PROJECT_SOURCE_DIR}/../shared/vst3-examples" CACHE PATH
      "Folder of the VST3 SDK example bundles the tests load")
  cmake_path(NORMAL_PATH QM_VST3_EXAMPLES_DIR OUTPUT_VARIABLE vst3_examples)
  set(backend "")
  if(TARGET quillmere-backend)
    set(backend "$<TARGET_FILE:quillmere-backend>")
  endif()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/generated/qm_test_paths.inc" CONTENT
"#define QM_PATH_FIXTURES \"${PROJECT_SOURCE_DIR}/tests/fixtures\"
#define QM_PATH_BUILD_DIR \"${PROJECT_BINARY_DIR}\"
#define QM_PATH_BACKEND_EXE \"${backend}\"
#define QM_PATH_VST3_EXAMPLES \"${vst3_examples}\"
")
  add_library(qm_test_support STATIC
    "${PROJECT_SOURCE_DIR}/tests/http/http_test_client.cpp"
    "${PROJECT_SOURCE_DIR}/tests/tools/test_paths.cpp")
  target_include_directories(qm_test_support PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(qm_test_support PUBLIC Boost::headers Threads::Threads)
  # The data folders of the build tree for every test program: objects, not
  # an archive member, since nothing calls into it.
  add_library(qm_test_data_home OBJECT "${PROJECT_SOURCE_DIR}/tests/tools/test_data_home.cpp")
  target_include_directories(qm_test_data_home PRIVATE "${PROJECT_SOURCE_DIR}")
  # Every test program holds the backend's 200 JSON answers to its
  # /openapi.json; objects too, as the client only learns of the check from
  # them. The benchmarks, which have no test to fail, go without.
  add_library(qm_test_answer_watch OBJECT "${PROJECT_SOURCE_DIR}/tests/http/answer_schema_watch.cpp")
  target_include_directories(qm_test_answer_watch PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/backend")
  target_link_libraries(qm_test_answer_watch PRIVATE nlohmann_json::nlohmann_json GTest::gtest Boost::headers)
endfunction()

# What every test unit is compiled with, and the precompiled tests' header too.
set(QM_TEST_DEFINITIONS QM_TESTING=1
    "QM_TEST_FIXTURES=(::qm::test_paths::fixtures())"
    "QM_TEST_BUILD_DIR=(::qm::test_paths::build_dir())")

# The definitions and the forced include that let a test unit name the paths.
# With QM_PCH the precompiled tests' header includes the paths header first.
function(qm_test_paths name)
  qm_test_support()
  target_link_libraries(${name} PRIVATE qm_test_support)
  if(QM_PCH)
    qm_pch_reuse(${name} qm_test_pch)
  else()
    target_compile_options(${name} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/tools/test_paths.hpp")
  endif()
  target_compile_definitions(${name} PRIVATE ${QM_TEST_DEFINITIONS})
endfunction()

# qm_test(NAME <target> [RUNS_BACKEND] [JACK] [SERIAL] [LOCK <resource>] [COST <seconds>] [LABEL <label>]
#         SOURCES ... DEPS ...):
# one GoogleTest program, its cases discovered by CTest. Cases of programs that
# name the same LOCK never run at the same time; SERIAL cases run while nothing
# else does, for those that count real-time deadlines. JACK cases open JACK
# clients: each gets a JACK server to itself, one of those scripts/test.sh
# hands to ctest as the "jack" resource (see tests/tools/jack_server_choice.cpp);
# they carry the label "jack" too (ctest -L jack). A LABEL puts the cases in a
# set of their own (the long runs over whole banks: ctest -L banks), still run
# with all the others.
# ctest starts the cases of higher COST first; on a build that has no timings
# of its own yet, that is what it has, so the cases that queue for a LOCK or a
# server, and those that take long, are not left to the end. Tests run from the build tree;
# fixtures are found through QM_TEST_FIXTURES, never a hard-coded path (see qm_test_paths). Only a
# test that starts the backend program (RUNS_BACKEND) waits for it to link and
# learns its path as QM_BACKEND_EXE, so a change below app/ does not relink the
# program before every other test.
function(qm_test name)
  cmake_parse_arguments(ARG "RUNS_BACKEND;SERIAL;JACK" "LOCK;COST;LABEL" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_JACK)
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/tools/jack_server_choice.cpp")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  qm_test_paths(${name})
  target_link_libraries(${name} PRIVATE qm_test_data_home qm_test_answer_watch)
  # The data files that ship beside quillmere-backend (templates, skeletons)
  # lie beside the test programs too (in the tests' build folder, where a
  # program with a folder of its own finds none), whichever was built.
  if(EXISTS "${PROJECT_SOURCE_DIR}/resources")
    if(NOT TARGET qm_test_resources)
      add_custom_target(qm_test_resources
        COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources"
                "${PROJECT_BINARY_DIR}/tests/resources"
        COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources/branding"
                "${PROJECT_BINARY_DIR}/tests/branding")
    endif()
    add_dependencies(${name} qm_test_resources)
  endif()
  # A test program needs no address randomisation; linked at a fixed address
  # it resolves the sanitizers' many data pointers at link time instead of
  # carrying a relocation for each (a quarter of its size).
  target_link_options(${name} PRIVATE -no-pie)
  if(ARG_RUNS_BACKEND AND TARGET quillmere-backend)
    target_compile_definitions(${name} PRIVATE "QM_BACKEND_EXE=(::qm::test_paths::backend_exe())")
    add_dependencies(${name} quillmere-backend)
  endif()
  # The time limit only catches a case that hangs: on a machine loaded at
  # twice its cores a long case takes several times its time alone, and its
  # own waits already fail a child that stops making progress.
  set(props TIMEOUT 1800)
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # Every case takes slots of 512 MiB of the "mem" resource
  # (scripts/jack-servers.sh sizes it by the memory): one, or three for a
  # case that starts the backend as well. A run at many jobs then holds no
  # more sanitizer programs than the machine has memory for. Without a
  # resource file ctest ignores the groups.
  if(ARG_RUNS_BACKEND)
    set(groups "mem:3")
  else()
    set(groups "mem:1")
  endif()
  # A labelled set runs with every other test, and alone with ctest -L.
  if(ARG_LABEL)
    list(APPEND props LABELS ${ARG_LABEL})
  endif()
  if(ARG_JACK)
    list(APPEND groups "jack:1")
    list(APPEND props LABELS jack)
    if(NOT ARG_COST)
      set(ARG_COST 5)
    endif()
  endif()
  string(REPLACE ";" "," groups "${groups}")
  list(APPEND props RESOURCE_GROUPS "${groups}")
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  # Listing the cases runs the program once at build time; beside a loaded
  # machine's other work its start alone may take minutes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600 PROPERTIES ${props})
endfunction()

# qm_bench(NAME <target> SOURCES ... DEPS ...): one Google Benchmark program.
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  # The benchmarks share the tests' HTTP client and backend helpers.
  qm_test_support()
  target_link_libraries(${name} PRIVATE qm_test_support)
  target_compile_definitions(${name} PRIVATE
    QM_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures" QM_BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}")
endfunction()
