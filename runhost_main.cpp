/*
 * Hands the process arguments to pelorix::entry::main and returns its exit status.
 */
#include "runhost.hpp"

int main(int argc, char** argv) { return pelorix::entry::main(argc, argv); }
