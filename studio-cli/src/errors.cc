/*
 * Builds the errors that end a run, pairing each message with its exit status; from() picks both
 * by the kind of client error.
 */
#include "errors.hh"

#include "client.hh"

CliError
CliError::invalid_args (std::string_view message)
{
  return CliError { std::string (message), exit_status::INVALID_ARGS };
}

CliError
CliError::not_found (std::string_view what)
{
  return CliError { std::string (what) + " not found", exit_status::NOT_FOUND };
}

CliError
CliError::from (const ClientError& error)
{
  switch (error.kind())
    {
    case ClientError::Kind::NotRunning:
      return CliError { error.to_string(), exit_status::NOT_RUNNING };
    case ClientError::Kind::RpcError:
      {
        int32_t code = error.rpc_code();
        uint8_t status = exit_status::FAILURE;
        // The codes map in reverse order: -32002 gives -31998 + 32002 = 4 and -32005 gives 7, so
        // the narrowing loses nothing.
        if (code >= -32005 && code <= -32002)
          status = uint8_t (-31998 - code);
        return CliError { error.text(), status };
      }
    default:
      return CliError { error.to_string(), exit_status::FAILURE };
    }
}
