// SPDX-License-Identifier: Apache-2.0
// --list: a device table written as JSON text in the file format.
#pragma once

#include "device_table.hpp"

#include <iosfwd>
#include <string>

// The table as JSON text in the file format, for --list: written a command at a time, so
// that neither the text of the whole table nor a JSON value of it is ever held.
void write_device_table(std::ostream& out, const DeviceTable& table);
std::string format_device_table(const DeviceTable& table);
