// Entry of tolvane-cli. (Being built.)
int
main()
{
  return 1;
}
