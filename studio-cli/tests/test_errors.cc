// The error that ends a run: its named constructors and the exit statuses of
// failed requests.
#include <gtest/gtest.h>

#include "client.hh"
#include "errors.hh"

// Checks the errors without any socket or process. The message must be exactly what follows
// "Error: " on the terminal, and the code is the exit status of the run.
TEST (Errors, ExitStatuses)
{
  EXPECT_EQ (CliError::invalid_args ("bad").code, 3);
  CliError missing = CliError::not_found ("Audio file: /tmp/a.wav");
  // not_found() adds " not found" itself, so callers pass only what was looked for.
  EXPECT_EQ (missing.message, "Audio file: /tmp/a.wav not found");
  EXPECT_EQ (missing.code, 4);

  struct Case { ClientError error; std::string message; int code; };
  // RPC errors keep the application's message unchanged and get their status from the code: -32002
  // to -32005 give 4 to 7, the others here give 1. Local failures get a prefix naming the step
  // that failed, and only not_running() has the status 2.
  const Case cases[] = {
    { ClientError::not_running(), "Tolvane is not running. Please start the Tolvane app first.", 2 },
    { ClientError::rpc_error (-32002, "Project 9 not found"), "Project 9 not found", 4 },
    { ClientError::rpc_error (-32003, "m3"), "m3", 5 },
    { ClientError::rpc_error (-32004, "m4"), "m4", 6 },
    { ClientError::rpc_error (-32005, "m5"), "m5", 7 },
    { ClientError::rpc_error (-32001, "m"), "m", 1 },
    { ClientError::rpc_error (-32006, "m"), "m", 1 },
    { ClientError::rpc_error (-32601, "Method not found"), "Method not found", 1 },
    { ClientError::rpc_error (0, "zero"), "zero", 1 },
    { ClientError::connection_failed ("Permission denied (os error 13)"),
      "Connection failed: Permission denied (os error 13)", 1 },
    { ClientError::send_failed ("Broken pipe (os error 32)"), "Failed to send request: Broken pipe (os error 32)", 1 },
    { ClientError::receive_failed ("x"), "Failed to receive response: x", 1 },
    { ClientError::invalid_response ("Response missing both result and error"),
      "Invalid response: Response missing both result and error", 1 },
    { ClientError::timeout(), "Request timeout", 1 },
  };
  for (const auto& c : cases)
    {
      CliError converted = CliError::from (c.error);
      EXPECT_EQ (converted.message, c.message);
      EXPECT_EQ (converted.code, c.code) << c.message;
    }
  // The text form of the client error does include the RPC code, unlike the converted message
  // checked above.
  EXPECT_EQ (ClientError::rpc_error (-32002, "gone").to_string(), "RPC error (-32002): gone");
}
