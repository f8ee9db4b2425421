// Entry of quiltone: argument parsing and dispatch. (Being built.)
#include "utils.hh"

int
main (int, char **)
{
  error ("quiltone: error parsing commandline args (use quiltone -h)\n");
  return 1;
}
