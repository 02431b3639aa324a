#pragma once
// Thread bodies that nothing escapes: an exception that leaves a thread's function ends the whole
// process (std::terminate), whatever the thread was doing.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tavik {

// Runs `body`. An error that leaves it is written to standard error as one line, "<what> failed:
// <message>", and the result is false, so the owner reacts as for any failure of that work.
// Interrupted (the process is stopping) ends the body quietly, also with false. ProcessExit (a
// refused sign-in) ends the process with its status, as it does on the main thread.
bool run_guarded(std::string_view what, const std::function<void()>& body) noexcept;

// A thread whose body runs guarded; `failed`, when given, runs next on the same thread (guarded
// too) when the body did not end by itself.
std::thread guarded_thread(std::string what, std::function<void()> body, std::function<void()> failed = {});

}  // namespace tavik
