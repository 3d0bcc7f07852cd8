// Emptying the connection-tracking table through ctnetlink: kernels without the /proc flush
// files (and routers without the conntrack tool) flush too.
#include "platform/net.h"

#include "platform/sys.h"

#include <cerrno>
#include <cstring>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

int conntrack_flush()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
	if (fd < 0) {
		vx_loginfo("conntrack", "cannot flush connection tracking: %s", strerror(errno));
		return -1;
	}
	// A delete without a tuple empties the table of this network namespace, every family.
	struct {
		nlmsghdr header;
		nfgenmsg body;
	} request{};
	request.header.nlmsg_len = sizeof(request);
	request.header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	request.header.nlmsg_seq = 1;
	request.body.nfgen_family = AF_UNSPEC;
	request.body.version = NFNETLINK_V0;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	int status = -1;
	if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel),
	           sizeof(kernel)) == static_cast<ssize_t>(sizeof(request))) {
		char answer[512];
		ssize_t n = recv(fd, answer, sizeof(answer), 0);
		auto *reply = reinterpret_cast<nlmsghdr *>(answer);
		if (n >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) &&
		    reply->nlmsg_type == NLMSG_ERROR) {
			int error = reinterpret_cast<nlmsgerr *>(NLMSG_DATA(reply))->error;
			status = error == 0 ? 0 : -1;
			errno = -error;
		}
	}
	if (status != 0)
		vx_loginfo("conntrack", "cannot flush connection tracking: %s", strerror(errno));
	close(fd);
	return status;
}
