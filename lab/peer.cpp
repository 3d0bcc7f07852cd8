// lab-peer NAME CMD [ARGS...]: runs CMD on the peer NAME (lan: the LAN client, isp: the
// virtual ISP) and exits with its status. The peer's init, in the peer's own namespaces, runs
// it with our standard streams; when we are killed, the command goes with us.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("usage: lab-peer lan|isp CMD [ARGS...]\n", stderr);
		return 125;
	}
	std::string path = std::string("/run/lab/") + argv[1] + ".sock";
	int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
		fprintf(stderr, "lab-peer: no peer %s (%s): %s\n", argv[1], path.c_str(),
		        strerror(errno));
		return 125;
	}
	std::string data;
	for (int i = 2; i < argc; i++) data.append(argv[i]).push_back('\0');
	int fds[3] = {0, 1, 2};
	char control[CMSG_SPACE(sizeof(fds))] = {};
	iovec iov{data.data(), data.size()};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	cmsg->cmsg_level = SOL_SOCKET;
	cmsg->cmsg_type = SCM_RIGHTS;
	cmsg->cmsg_len = CMSG_LEN(sizeof(fds));
	memcpy(CMSG_DATA(cmsg), fds, sizeof(fds));
	if (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) {
		fprintf(stderr, "lab-peer: %s: %s\n", argv[1], strerror(errno));
		return 125;
	}
	int status;
	ssize_t n;
	while ((n = recv(sock, &status, sizeof(status), 0)) < 0 && errno == EINTR) {
	}
	return n == sizeof(status) ? status : 125;
}
