// The shared view's handover on the local endpoint: the answer to a `view`
// request (common/view_layout.h gives its frames) and who may have it.  The
// view shows every variable and cannot be taken back once mapped, so it
// goes only to peers that may read every variable: vard's own user, and the
// users and groups given with --view-allow-user / --view-allow-group (who
// must be let in on the endpoint as well).
#ifndef VARSTORE_VARD_LOCAL_VIEW_H
#define VARSTORE_VARD_LOCAL_VIEW_H

#include <string>
#include <vector>

#include "local_options.h"
#include "platform/unix_socket.h"
#include "stream_entries.h"
#include "varstore/companion.h"

namespace varstore::vard::local {

bool reads_everything(const PeerRule &view_rule, const platform::PeerCredentials &peer);

// Frames the reply to a view request (its items after the type frame) into
// out and puts the descriptors that go with it into fds (the caller sends
// them with the reply's first byte and closes them).  `busy`: the
// descriptors of an earlier reply have not gone out yet; the request gets
// none (VAR_ERR_UNAVAILABLE), so that a peer that asks and never reads
// holds at most one handover's descriptors of the server.
void answer_view(const StreamEntries &entries, bool allowed, bool busy, const rpc_item *items,
                 int count, std::string &out, std::vector<int> &fds);

}  // namespace varstore::vard::local

#endif
