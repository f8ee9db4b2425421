// The error that ends a run of tolvane-cli, and the exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "expected.hh"

class ClientError;

// The exit statuses a CliError carries. Server errors -32002 to -32005 give
// 4 to 7 (CliError::from).
namespace exit_status {
constexpr uint8_t FAILURE = 1;       // anything else that failed
constexpr uint8_t NOT_RUNNING = 2;   // the application is not running
constexpr uint8_t USAGE = 2;         // a command-line usage error (the parser reports most itself)
constexpr uint8_t INVALID_ARGS = 3;  // a local check, a local file or a confirmation failed
constexpr uint8_t NOT_FOUND = 4;
constexpr uint8_t ALL_FAILED = 5;    // a batch in which nothing succeeded
}  // namespace exit_status

// The error a command returns: the message shown to the user and the exit status.
struct CliError
{
  std::string message;
  uint8_t     code = exit_status::FAILURE;

  // A local check of the user's input failed (status 3).
  static CliError invalid_args (std::string_view message);
  // "{what} not found" (status 4).
  static CliError not_found (std::string_view what);
  // A failed request: status 2 when the application is not running, the
  // server's message alone for an application error (4 to 7 for -32002 to
  // -32005, else 1), the client error's text with status 1 otherwise.
  static CliError from (const ClientError& error);
};

// What a run body returns: success, or the error that ends the run.
using CliResult = Expected<void, CliError>;
