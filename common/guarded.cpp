/*
 * Runs thread bodies behind handlers that let no exception out: an error becomes a printed line
 * and a false result, after which a follow-up function can run on the same thread.
 */
#include "common/guarded.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace tavik {

namespace {

void say(std::string_view what, std::string_view message) noexcept {
    try {
        std::string line(what);
        line += " failed: ";
        line += text::printable(message);
        console::print_err(line);
    } catch (...) {
        // Not even the line could be written (no memory): the result still tells the owner.
    }
}

}  // namespace

bool run_guarded(std::string_view what, const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (const ProcessExit& e) {
        // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered
        // output is written out first.
        std::fflush(nullptr);
        std::_Exit(e.code);
    } catch (const Interrupted&) {
        return false;
    } catch (const std::exception& e) {
        say(what, e.what());
    } catch (...) {
        say(what, "unknown error");
    }
    return false;
}

std::thread guarded_thread(std::string what, std::function<void()> body, std::function<void()> failed) {
    return std::thread([what = std::move(what), body = std::move(body), failed = std::move(failed)] {
        // An interrupted body also gives false, so `failed` runs then too, though nothing was
        // printed.
        if (run_guarded(what, body) || !failed) return;
        run_guarded(what, failed);
    });
}

}  // namespace tavik
