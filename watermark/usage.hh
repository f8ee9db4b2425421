// The usage texts of --help and --help-hls, on standard output.
#pragma once

void print_usage();
void print_usage_hls();
