/*
 * Builds the id and force options that command groups share.
 */
#include "group.hh"

cli::Option
id_option (std::string help)
{
  return cli::i64 ('i', "id", "ID", std::move (help)).required();
}

cli::Option
force_option()
{
  return cli::flag ('f', "force", "Skip confirmation");
}
