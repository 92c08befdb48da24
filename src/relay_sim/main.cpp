// SPDX-License-Identifier: Apache-2.0
// vorn-relay-sim: a relay server for trying check_vorn without a device. It answers each check
// request from a table of devices and commands.
#include "device_table.hpp"
#include "relay_server.hpp"
#include "sim_log.hpp"
#include "sim_options.hpp"
#include "table_list.hpp"

#include <exception>
#include <iostream>
#include <string>

// Loads a device table, then either lists it or serves it until the event loop ends. Status 2
// means the table could not be used, 1 that listening or running failed, and 0 a listing or an
// ordinary stop; the command line can end the program with a status of its own.
int main(int argc, char** argv) {
    relay_sim::Options options;
    if (const auto status = relay_sim::read_command_line(argc, argv, options)) {
        return *status;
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
        write_device_table(std::cout, table);
        return 0;
    }

    const relay_sim::Log log(options.quiet);
    // The table is moved away here, so the listing has to come before this line.
    relay_sim::RelaySimulator simulator(std::move(table), log, options.limits);
    try {
        simulator.listen(options.address, options.port);
    } catch (const std::exception& e) {
        std::cerr << "vorn-relay-sim: cannot listen on " << options.address << ":" << options.port
                  << ": " << e.what() << std::endl;
        return 1;
    }
    // Written only once listen() has returned, so the port is already open when this line appears.
    log.note("listening on " + options.address + ":" + std::to_string(options.port));
    try {
        simulator.run();
    } catch (const std::exception& e) {
        std::cerr << "vorn-relay-sim: stopped by an error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
