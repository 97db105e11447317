#pragma once
// Who is at the other end of a loopback TCP connection. Every account on this machine can reach
// the loopback addresses, so the servers that must serve only this user (the bridge, the CRM
// sign-in's listener) ask the kernel which user owns the socket that connected to them.

#include <sys/socket.h>
#include <sys/types.h>

#include "base/result.h"

namespace kiv {

// How long the kernel's socket diagnostics may take to answer one lookup.
inline constexpr int kPeerLookupWaitSeconds = 1;

// Why a connection whose other end has already closed its socket has no owner. The kernel keeps
// such a socket for a while without any process (no inode): while its close waits to be
// acknowledged it may still show its former user, and after that it is listed with user 0, a
// number that names no one here. Taken at its word, it would pass another account's closed
// connection off as root's.
inline constexpr const char* kPeerClosedText =
    "the other end has closed its socket, which no longer belongs to any user";

// The user that owns the peer's socket of the TCP connection on `fd`, over IPv4 or IPv6. The
// kernel's socket diagnostics are asked for the exact address pair; where they are not available
// (a module that a container cannot load) /proc/net/tcp or /proc/net/tcp6 is read instead. An
// IPv4-mapped IPv6 peer is looked up as IPv6 only: the servers here bind IPv6 sockets v6-only.
// A peer socket that no process holds any more, or that the kernel no longer keeps at all (its
// client reset the connection), has no owner: the answer is kPeerClosedText.
Result<uid_t> peer_owner(int fd);

// Whether that user is this process's effective user.
Result<bool> peer_is_own_user(int fd);

// The two lookups on their own. `local` and `peer` are the connection's addresses as this end
// sees them (getsockname and getpeername), both AF_INET or both AF_INET6.
Result<uid_t> peer_owner_from_netlink(const sockaddr_storage& local, const sockaddr_storage& peer);
Result<uid_t> peer_owner_from_proc(const sockaddr_storage& local, const sockaddr_storage& peer);

}  // namespace kiv
