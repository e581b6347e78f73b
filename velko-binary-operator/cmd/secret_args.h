// Secret flag values (-password, -encrypt_key) are overwritten in the
// process's own argument memory once parsed, so that other local users do
// not read them from the process list while the program runs.
#pragma once

namespace velko::cmd {

// Overwrites with 'x' every byte of the values of the secret flags in
// `argv` (forms -f=v, --f=v, -f v, --f v).
void HideSecretArgs(int argc, char** argv);

}  // namespace velko::cmd
