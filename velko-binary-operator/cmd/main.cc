/*
 * Runs Execute on the process arguments and exits with its status.
 */
#include "velko-binary-operator/cmd/cmd.h"

int main(int argc, char** argv) { velko::cmd::Exit(velko::cmd::Execute(argc, argv)); }
