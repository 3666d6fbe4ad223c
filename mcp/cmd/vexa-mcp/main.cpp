/*
 * Hands the command line to the cli module and exits with its code.
 */
#include "mcp/internal/cli/cli.h"

int main(int argc, char** argv) { return vexa::mcp::cli::Entry(argc, argv); }
