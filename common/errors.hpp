#pragma once
// Error types shared by every target.
//
// Ordinary errors derive from std::exception (through Error) and carry a clear message; loops
// catch `const std::exception&`, print their fixed line and go on. ProcessExit and Interrupted
// are control flow, deliberately *not* std::exceptions, so no loop swallows them by accident:
// a `catch (...)` anywhere must rethrow.
#include <stdexcept>
#include <string>

namespace tavik {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A required key is missing from a record (message names the key, e.g. "missing key 'id'").
struct LookupError : Error {
    using Error::Error;
};

// A value has the wrong kind or cannot be converted (e.g. a text where a number is needed).
struct ValueError : Error {
    using Error::Error;
};

// Bad configuration: a missing or malformed setting.
struct ConfigError : Error {
    using Error::Error;
};

// End the process with this exit status (a refused sign-in, a failed root test).
struct ProcessExit {
    int code;
};

// The operator interrupted the running step (SIGINT); consumed where the behaviour says so.
struct Interrupted {};

}  // namespace tavik
