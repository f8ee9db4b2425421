/*
 * Stubs for both HLS commands: each ignores its arguments, prints the same error and hands back 1,
 * touching no files.
 */
#include "hls.hh"
#include "utils.hh"

static int
hls_not_available()
{
  error ("quiltone: hls support is not available in this build of quiltone\n");
  return 1;
}

int
hls_add (const Key&, const std::string&, const std::string&, const std::string&)
{
  return hls_not_available();
}

int
hls_prepare (const std::string&, const std::string&, const std::string&, const std::string&)
{
  return hls_not_available();
}
