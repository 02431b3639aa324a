// Builds the process's backend client the way the agent does, so tests can watch its real
// console lines and exit status. The pause of the health wait comes from
// TAVIK_TEST_HEALTH_RETRY_MS (default: the real 10 s).
//
// With TAVIK_TEST_SNAPSHOT (a client snapshot as a record) it adopts that client instead and
// fetches the user record with it.
//
// Exit status: the client's own (1 for a refused sign-in), 0 when built, 130 when a stop ended
// its wait, 3 for an HTTP error, 4 for a reply that is not JSON, 5 for anything else. Errors go
// to standard error only.
#include <cstdlib>
#include <string>

#include "backend/api.hpp"
#include "common/console.hpp"

int main() {
    using namespace tavik;
    if (const char* ms = std::getenv("TAVIK_TEST_HEALTH_RETRY_MS")) {
        ApiOptions options;
        options.health_retry = std::chrono::milliseconds(std::stol(ms));
        API::set_default_options(options);
    }
    try {
        if (const char* snapshot = std::getenv("TAVIK_TEST_SNAPSHOT")) {
            API& adopted = API::adopt_instance(ClientSnapshot::from_record(Record::parse(snapshot)));
            if (&adopted != &API::get_instance()) return 6;
            API::get_instance().logged_user();
            try {
                API::adopt_instance(ClientSnapshot::from_record(Record::parse(snapshot)));
                return 7;
            } catch (const Error&) {
            }
            return 0;
        }
        API& first = API::get_instance();
        API& second = API::get_instance();  // the same object: no second sign-in
        if (&first != &second) return 6;
        return 0;
    } catch (const ProcessExit& e) {
        return e.code;
    } catch (const Interrupted&) {
        return 130;
    } catch (const HttpError& e) {
        console::print_err(std::string("http error: ") + e.what());
        return 3;
    } catch (const JsonParseError& e) {
        console::print_err(std::string("json error: ") + e.what());
        return 4;
    } catch (const std::exception& e) {
        console::print_err(std::string("error: ") + e.what());
        return 5;
    }
}
