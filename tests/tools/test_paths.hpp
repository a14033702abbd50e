#pragma once
// Where the tests find their fixtures and the programs of this build. The
// paths are compiled into one unit (test_paths.cpp) rather than written into
// every test's command line, so that a clone at another path compiles the
// tests from the compiler cache. QM_TEST_FIXTURES, QM_TEST_BUILD_DIR,
// QM_BENCH_BUILD_DIR and QM_BACKEND_EXE expand to these calls (see
// cmake/qm_helpers.cmake); this header is given to each test unit by the
// compiler. The generated headers of the test programs and bundles name
// them below the build tree with QM_BUILD_PATH, for the same reason.
namespace qm::test_paths {

// The fixtures folder of the source tree (tests/fixtures).
const char* fixtures();
// The top of the build tree.
const char* build_dir();
// The built quillmere-backend program.
const char* backend_exe();
// The folder of the VST3 SDK's example bundles (QM_VST3_EXAMPLES_DIR:
// shared/vst3-examples beside the checkout).
const char* vst3_examples();
// `relative` below the top of the build tree; the text lives as long as the
// program.
const char* in_build(const char* relative);

}  // namespace qm::test_paths

// What the generated headers of the test build name their programs and
// bundles with: a path below the build tree, joined when the test runs.
#define QM_BUILD_PATH(relative) (::qm::test_paths::in_build(relative))
