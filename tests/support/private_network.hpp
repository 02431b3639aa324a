#pragma once
// Every test program starts in a network namespace of its own with only loopback up, and with a
// TMPDIR of its own (tests/support/test_main.cpp). So a fixed address (the UI feed's
// 127.0.0.1:8123, a closed port a test dials) never meets another program on the machine, nor
// another test, and no agent a test runs sweeps or fills the machine's real temporary folders.
#include <string>

#include <gtest/gtest.h>

namespace tavik::testing {

// Empty when this process has a network namespace of its own; else why it has none.
const std::string& shared_network_reason();

// Makes the process's network private and its TMPDIR its own; called by the test main before any
// thread starts. Returns why the network stays shared (empty when it is private).
std::string isolate_process();

}  // namespace tavik::testing

// For a test that binds or dials a fixed address: skipped, with the reason, where the machine
// gives the test no network of its own (it would meet whatever else holds the address).
#define TAVIK_REQUIRE_PRIVATE_NETWORK()                                                               \
    do {                                                                                               \
        if (const std::string& tavik_why_ = ::tavik::testing::shared_network_reason(); !tavik_why_.empty()) \
            GTEST_SKIP() << "needs a network namespace of its own for its fixed address: " << tavik_why_; \
    } while (false)
