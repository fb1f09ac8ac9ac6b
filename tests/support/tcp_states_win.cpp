// The system's table of TCP sockets, from the IP helper.
#include <winsock2.h>
#include <iphlpapi.h>

#include <vector>

#include "tcp_peer.hpp"

namespace test {

// Counts the rows of the IPv4 and IPv6 tables that are in CLOSE-WAIT with the given remote port; a
// family whose table can't be read adds nothing.
std::size_t close_wait_sockets(unsigned short remote_port) {
    std::size_t count = 0;
    for (ULONG family : {AF_INET, AF_INET6}) {
        DWORD size = 0;
        // Called with no buffer, it only reports in size how many bytes the table needs, so its
        // result is ignored.
        GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_BASIC_ALL, 0);
        std::vector<char> table(size);
        if (size == 0 || GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_BASIC_ALL, 0) != NO_ERROR)
            continue;
        if (family == AF_INET) {
            auto* rows = reinterpret_cast<MIB_TCPTABLE*>(table.data());
            // Ports sit in network byte order in the low 16 bits of a DWORD, so ntohs of the
            // truncated value gives the host port to compare.
            for (DWORD i = 0; i < rows->dwNumEntries; ++i)
                if (rows->table[i].dwState == MIB_TCP_STATE_CLOSE_WAIT &&
                    ntohs(static_cast<u_short>(rows->table[i].dwRemotePort)) == remote_port)
                    ++count;
        } else {
            // IPv6 rows have their own layout, with State in place of dwState, so they need a
            // separate cast and loop.
            auto* rows = reinterpret_cast<MIB_TCP6TABLE*>(table.data());
            for (DWORD i = 0; i < rows->dwNumEntries; ++i)
                if (rows->table[i].State == MIB_TCP_STATE_CLOSE_WAIT &&
                    ntohs(static_cast<u_short>(rows->table[i].dwRemotePort)) == remote_port)
                    ++count;
        }
    }
    return count;
}

}  // namespace test
