/*
 * Hands the command line to the CLI layer and returns its exit status.
 */
#include "cli/commands.h"

int main(int argc, char** argv) {
    return boxwarden::cli::runMain(argc, argv);
}
