// The tests that reach the emulated cuBLAS and cuSOLVER run a second time with OpenBLAS held to
// older kernels through OPENBLAS_CORETYPE (tests/CMakeLists.txt). Those runs prove something only
// if OpenBLAS took the setting: a build of it that picks its kernels once, at compile time, ignores it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

TEST(BlasBackend, RunsTheKernelsThatOpenblasCoretypeNames) {
    const char* wanted = std::getenv("OPENBLAS_CORETYPE");
    if (wanted == nullptr || *wanted == '\0') GTEST_SKIP() << "OPENBLAS_CORETYPE is not set";
    // Looked up rather than declared: the BLAS behind the emulator need not be OpenBLAS.
    using corename_function = char* (*)();
    const auto corename = reinterpret_cast<corename_function>(dlsym(RTLD_DEFAULT, "openblas_get_corename"));
    if (corename == nullptr) GTEST_SKIP() << "the BLAS in use is not OpenBLAS";
    EXPECT_STRCASEEQ(corename(), wanted);
}

}  // namespace
