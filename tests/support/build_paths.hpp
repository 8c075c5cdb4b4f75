#pragma once
// Where the tests find the tree and the program they test. The values are written into a
// generated source of the build folder, so every other test source compiles the same in any
// clone (and ccache can serve it from another clone's build).

namespace vek::testing {

extern const char* const kSourceDir;  // the checkout's root
extern const char* const kProgram;    // the vek-installer binary of this build
extern const char* const kGitCommit;  // the revision baked into that binary ("" outside git)

}  // namespace vek::testing
