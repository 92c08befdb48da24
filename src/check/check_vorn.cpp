// SPDX-License-Identifier: Apache-2.0
// check_vorn: asks the relay server on this host to run a command on a VORN device and
// reports the answer as a monitoring check (text on standard output, state as exit status).
#include "check_bounds.hpp"
#include "check_request.hpp"
#include "check_states.hpp"
#include "check_texts.hpp"
#include "command_line.hpp"
#include "failure_texts.hpp"
#include "link_end.hpp"
#include "websocket_endpoint.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <unistd.h>

int receiveResponse = 0;
std::mutex mutex_response;
std::condition_variable cond_var;

namespace {

// Ends the process at once with the given status after flushing standard output: the check
// run's two early ends, a connection that cannot be created and a request that cannot be
// sent. The event-loop thread may still be running then: _exit runs no static destructors
// under it.
[[noreturn]] void end_process_now(int status) {
    std::cout.flush();
    std::fflush(stdout);
    _exit(status);
}

// Writes the state line and ends the process with the table's code for the state (0 for a
// name the table lacks): the command line's early ends, before the event-loop thread exists.
[[noreturn]] void exit_state(std::string state, std::string message, StateTable table) {
    std::cout << state_line(state, message) << std::endl;
    std::exit(table[state]);
}

// Keeps the process, and so the event-loop thread it starts, on the CPU it runs on now. The
// check is a relay race between the two threads (the opening, the request, the answer, the
// close); a wake-up of a thread waiting on another, idle CPU costs far more than a switch
// on the same one, above all on a virtual machine, and one CPU is all a check needs. The
// kernel places the process when it starts, so checks started together still spread.
void stay_on_this_cpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set); // a refusal only costs speed
}

int run_check(const CheckSettings& settings, StateTable& states) {
    stay_on_this_cpu();
    std::string checkOutput;
    int checkResult = 0;
    for (int attempt = 0; attempt < check_bounds::kAttempts; ++attempt) {
        bool lastAttempt = false;
        try {
            Trace(check_texts::kTraceCreation);
            websocket_endpoint endpoint;
            if (debug == 1) {
                endpoint.debugMode = 1;
            }
            const std::string uri = "ws://" + settings.serverHost + ":" + settings.serverPort;
            Trace(check_texts::kTraceConnection + uri);
            if (endpoint.connect(uri) == -1) {
                std::cout << check_texts::kCannotConnect << uri << std::endl;
                end_process_now(3);
            }
            const std::string request = build_request(settings);
            Trace(check_texts::kTraceConnection + uri);
            // Clears receiveResponse right before the request goes out.
            const websocket_endpoint::SendResult sent =
                endpoint.send(request, check_bounds::kRequestPause);
            if (!sent.sent) {
                std::cout << sent.failure << std::endl;
                end_process_now(3);
            }

            std::unique_lock<std::mutex> lock(mutex_response);
            const std::chrono::seconds answerWait =
                check_bounds::answer_wait(settings.timeoutSeconds);
            // A connection that ends before its answer ends the wait too, from the relay's close
            // frame on: no answer can come.
            cond_var.wait_for(lock, answerWait,
                              [&] { return receiveResponse == 1 || endpoint.link_ended(); });
            if (receiveResponse == 1) {
                Trace(check_texts::kTraceAnswered);
                checkOutput = endpoint.getOutput();
                checkResult = endpoint.getReturn();
                lastAttempt = checkOutput != check_texts::kNotConnected;
            } else if (endpoint.link_ended()) {
                // Counts as an expired wait: a relay that is restarting may answer the next.
                Trace(check_texts::kTraceLinkEnded);
                checkOutput = endpoint.get_link_end_text();
                checkResult = states["UNKNOWN"];
            } else {
                Trace(check_texts::kTraceTimeout);
                checkOutput = timeout_text(settings.timeoutSeconds);
                checkResult = states["UNKNOWN"];
            }
            // The close runs on the event-loop thread, whose response handler may be waiting
            // for mutex_response (a further message): give the lock up first.
            lock.unlock();
            endpoint.close(websocketpp::close::status::normal, "");
        } catch (const websocketpp::exception& e) {
            std::cout << check_texts::kException << e.what() << std::endl;
            checkResult = states["UNKNOWN"];
        }
        if (lastAttempt) {
            break;
        }
    }

    // The operating system keeps only the low eight bits of the status: 256 would read as
    // OK and -1 as 255, so a code outside 0..255 is UNKNOWN, with a first line saying why.
    int status = checkResult;
    if (checkResult < 0 || checkResult > 255) {
        checkOutput = code_outside_text(checkResult) + "\n" + checkOutput;
        status = states["UNKNOWN"];
    }
    Trace(check_texts::kTraceOutput);
    Trace(check_texts::kTraceRule);
    std::cout << checkOutput;
    std::cout.flush();
    Trace(check_texts::kTraceRule);
    Trace(check_texts::kTraceCode + std::to_string(status));
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // One malloc arena for both threads: the event-loop thread's first allocation would
    // otherwise map, trim and protect an arena of its own (64 MiB reserved) for a few
    // hundred bytes.
    mallopt(M_ARENA_MAX, 1);
    StateTable states = make_state_table();
    try {
        const ParsedCommandLine commandLine = parse_command_line(argc, argv);
        for (int i = 0; i < commandLine.usageRequests; ++i) {
            print_usage();
        }
        if (commandLine.outcome == ParseOutcome::NoArguments ||
            commandLine.outcome == ParseOutcome::UsageError) {
            // A check called wrongly is UNKNOWN, never OK or WARNING.
            print_help();
            return states["UNKNOWN"];
        }
        if (commandLine.debug) {
            debug = 1;
        }
        if (debug == 1) {
            Trace(check_texts::kTraceDebugOn);
        }
        Trace(check_texts::kTraceTarget);
        if (commandLine.outcome == ParseOutcome::MissingTarget) {
            print_help();
            exit_state("UNKNOWN", check_texts::kMissingTarget, states);
        }
        if (const char* option = setting_not_utf8(commandLine.settings)) {
            // Before anything is sent: the device must get the command line as written or
            // nothing.
            exit_state("UNKNOWN", option + std::string(check_texts::kNotUtf8), states);
        }
        return run_check(commandLine.settings, states);
    } catch (const std::exception& e) {
        // Not WebSocket++'s own (the check run takes those): out of memory, no thread, or an
        // Asio system error from the making of an endpoint (no descriptor for its epoll
        // instance, say). Still a state the scheduler knows, with a line that says why.
        std::cout << link_failure_text(e) << std::endl;
        return states["UNKNOWN"];
    }
}
