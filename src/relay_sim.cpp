// vorn-relay-sim: a relay server for trying check_vorn without a device. It answers each check
// request from a table of devices and commands.
#include "device_table.hpp"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <getopt.h>
#include <iostream>
#include <memory>
#include <set>
#include <string>

namespace {

using server_t = websocketpp::server<websocketpp::config::asio>;

const char* const kHelp =
    R"(NAME
    vorn-relay-sim - a relay server simulator for check_vorn

SYNOPSIS
    vorn-relay-sim [--listen ADDRESS:PORT] [--devices FILE] [--quiet]
    vorn-relay-sim --list [--devices FILE]
    vorn-relay-sim --help

DESCRIPTION
    Listens for WebSocket connections (subprotocol IVRAX-check, selected when the
    client asks for it) and answers each check request from a table of devices:
    a known, connected device runs the command and answers with its state code
    and output text; a device that is unknown or not connected is answered with
    status 3 (not connected); an unknown command or a malformed request is
    answered with status 1. A command slower than the request's "timeout" is
    not answered, as a real relay cuts it off.

OPTIONS
    --listen ADDRESS:PORT
        Where to listen. Default 127.0.0.1:3080. IPv6 as [::1]:3080.
    --devices FILE
        Read the device table from FILE (JSON) instead of the built-in one.
    --list
        Print the device table in the file format and exit.
    --quiet
        No log line per request.
    --help
        This text.

DEVICE TABLE
    { "devices": {
        "VRN-DEMO-0001": { "connected": true, "commands": {
            "check_ok":   { "return": 0, "output": "OK - fine\n" },
            "check_slow": { "return": 0, "output": "OK\n", "delay_ms": 3000 } } },
        "VRN-OFFLINE-0002": { "connected": false } } }

    "connected" defaults to true, "commands" to none, "delay_ms" to 0.

LOG
    One line per request on standard error: time, serial number, command,
    status, code and the time taken until the answer (or "no answer").

EXIT STATUS
    0 stopped by SIGINT or SIGTERM, or --list/--help done; 1 bad command line
    or cannot listen; 2 the device table file cannot be read or is invalid.
)";

struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 3080;
    std::string devicesFile;
    bool list = false;
    bool quiet = false;
};

bool parse_listen(const std::string& text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec) {
        return false;
    }
    const std::string portText = text.substr(colon + 1);
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
        return false;
    }
    const unsigned long port = std::stoul(portText);
    if (port == 0 || port > 65535) {
        return false;
    }
    options.address = host;
    options.port = static_cast<unsigned short>(port);
    return true;
}

std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

class RelaySimulator {
  public:
    RelaySimulator(DeviceTable table, bool quiet) : table_(std::move(table)), quiet_(quiet) {
        server_.clear_access_channels(websocketpp::log::alevel::all);
        server_.clear_error_channels(websocketpp::log::elevel::all);
        server_.init_asio();
        server_.set_reuse_addr(true);
        server_.set_validate_handler([this](websocketpp::connection_hdl hdl) {
            const server_t::connection_ptr con = server_.get_con_from_hdl(hdl);
            for (const std::string& protocol : con->get_requested_subprotocols()) {
                if (protocol == "IVRAX-check") {
                    con->select_subprotocol(protocol);
                }
            }
            return true;
        });
        server_.set_open_handler([this](websocketpp::connection_hdl hdl) { open_.insert(hdl); });
        server_.set_close_handler([this](websocketpp::connection_hdl hdl) {
            open_.erase(hdl);
            if (stopping_ && open_.empty()) {
                server_.stop();
            }
        });
        server_.set_message_handler(
            [this](websocketpp::connection_hdl hdl, server_t::message_ptr msg) {
                on_request(hdl, msg->get_payload());
            });
    }

    void listen(const std::string& address, unsigned short port) {
        const boost::asio::ip::tcp::endpoint where(boost::asio::ip::make_address(address), port);
        server_.listen(where);
        server_.start_accept();
    }

    void run() {
        boost::asio::signal_set signals(server_.get_io_service(), SIGINT, SIGTERM);
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) {
                stop();
            }
        });
        server_.run();
    }

  private:
    void stop() {
        stopping_ = true;
        websocketpp::lib::error_code ec;
        server_.stop_listening(ec);
        const auto open = open_;
        for (const auto& hdl : open) {
            server_.close(hdl, websocketpp::close::status::going_away, "relay stopping", ec);
        }
        if (open_.empty()) {
            server_.stop();
            return;
        }
        // Clients get a moment to answer the close; then the loop ends regardless.
        server_.set_timer(2000, [this](const websocketpp::lib::error_code&) { server_.stop(); });
    }

    void on_request(websocketpp::connection_hdl hdl, const std::string& request) {
        const auto started = std::chrono::steady_clock::now();
        const RelayReply reply = answer_request(table_, request);
        if (!reply.answer) {
            log(reply, "no answer: slower than the request's timeout");
            return;
        }
        auto send = [this, hdl, reply, started](const websocketpp::lib::error_code&) {
            websocketpp::lib::error_code ec;
            server_.send(hdl, reply.text, websocketpp::frame::opcode::text, ec);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            log(reply, ec ? "not sent: " + ec.message()
                          : "answered in " + std::to_string(took.count()) + " ms");
        };
        if (reply.delayMs > 0) {
            server_.set_timer(reply.delayMs, send);
        } else {
            send(websocketpp::lib::error_code());
        }
    }

    void log(const RelayReply& reply, const std::string& outcome) const {
        if (quiet_) {
            return;
        }
        std::cerr << now_text() << " sn=" << reply.serialNumber << " command=" << reply.command
                  << " status=" << reply.status << " code=" << reply.code << " " << outcome
                  << std::endl;
    }

    server_t server_;
    DeviceTable table_;
    bool quiet_;
    bool stopping_ = false;
    std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> open_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    enum { kListen = 1000, kDevices, kList, kQuiet, kHelpOption };
    const option longOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"devices", required_argument, nullptr, kDevices},
        {"list", no_argument, nullptr, kList},
        {"quiet", no_argument, nullptr, kQuiet},
        {"help", no_argument, nullptr, kHelpOption},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        const int opt = getopt_long(argc, argv, "", longOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
        case kListen:
            if (!parse_listen(optarg, options)) {
                std::cerr << "vorn-relay-sim: --listen wants ADDRESS:PORT, such as 127.0.0.1:3080, "
                             "not '"
                          << optarg << "'" << std::endl;
                return 1;
            }
            break;
        case kDevices:
            options.devicesFile = optarg;
            break;
        case kList:
            options.list = true;
            break;
        case kQuiet:
            options.quiet = true;
            break;
        case kHelpOption:
            std::cout << kHelp;
            return 0;
        default:
            std::cerr << "Try 'vorn-relay-sim --help'." << std::endl;
            return 1;
        }
    }
    if (optind < argc) {
        std::cerr << "vorn-relay-sim: unexpected argument '" << argv[optind] << "'" << std::endl;
        return 1;
    }

    DeviceTable table;
    try {
        table = options.devicesFile.empty() ? default_device_table()
                                            : load_device_table(options.devicesFile);
    } catch (const DeviceTableError& e) {
        std::cerr << "vorn-relay-sim: device table " << e.what() << std::endl;
        return 2;
    }
    if (options.list) {
        std::cout << format_device_table(table);
        return 0;
    }

    RelaySimulator simulator(std::move(table), options.quiet);
    try {
        simulator.listen(options.address, options.port);
    } catch (const std::exception& e) {
        std::cerr << "vorn-relay-sim: cannot listen on " << options.address << ":" << options.port
                  << ": " << e.what() << std::endl;
        return 1;
    }
    if (!options.quiet) {
        std::cerr << now_text() << " listening on " << options.address << ":" << options.port
                  << std::endl;
    }
    try {
        simulator.run();
    } catch (const std::exception& e) {
        std::cerr << "vorn-relay-sim: stopped by an error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
