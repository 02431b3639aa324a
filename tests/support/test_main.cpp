// The main of every test program: the process gets a network and a TMPDIR of its own first,
// since unshare() moves the calling thread only and so must come before any other thread exists.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/private_network.hpp"

int main(int argc, char** argv) {
    const std::string why = tavik::testing::isolate_process();
    if (!why.empty())
        std::fprintf(stderr, "[tests] no network namespace of this test's own (%s): tests on fixed addresses are skipped\n",
                     why.c_str());
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
