// varctl --nats URL --host H ...: a host's variables through NATS.
//
// Reads come from the host's key-value bucket (get, list, watch with a KV
// watch), writes go through the host's remote procedures on
// vs.<host>.rpc.<procedure> (set, call), so vard stays the only writer of
// its bucket.  docs/fleet.md describes the subjects and bodies.
#ifndef VARSTORE_VARCTL_NATS_COMMANDS_H
#define VARSTORE_VARCTL_NATS_COMMANDS_H

namespace varstore::varctl {

// True when the command line asks for NATS (a --nats flag before the
// subcommand).
bool wants_nats(int argc, char **argv);

// Runs the NATS form of varctl; returns the exit status.
int run_nats(int argc, char **argv);

}  // namespace varstore::varctl

#endif
