// An application's own server on loopback for a test: a free port to give
// it, and a start that waits until the server takes connections.
//
// Contract: start_loopback_server starts `exe` with `args` (as Program does,
// with `how`) through a small Python script it writes into `dir`, which sets
// the server to be killed when the test process goes, however it goes; it
// then waits until 127.0.0.1:`port` accepts connections, for at most
// `start_within`, and throws std::runtime_error("<name> did not start: " and
// the server's standard error) when the server cannot be started, ends first
// or is not up in time. The returned Program stops the server when it goes.
// Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/program.h"

namespace vs::test {

// A port that was free on 127.0.0.1 a moment ago; 0 when none could be had.
uint16_t free_loopback_port();

// Whether 127.0.0.1:`port` accepts a connection now.
bool accepts_connections(uint16_t port);

std::unique_ptr<Program> start_loopback_server(const std::string& name, const std::string& dir, uint16_t port,
                                               const std::string& exe, std::vector<std::string> args,
                                               const Launch& how, std::chrono::milliseconds start_within);

}  // namespace vs::test
