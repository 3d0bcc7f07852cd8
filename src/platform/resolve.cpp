// Server names to addresses: one A query over UDP to each of the router's resolvers in turn.
// The reply is outside input: every length is checked against the packet, compressed names are
// skipped without being followed, and only a 4-byte A record of class IN is taken.
#include "platform/dns.h"

#include "platform/sys.h"
#include "platform/valid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

static const char resolver_file[] = "/tmp/resolv.conf";
static const int reply_timeout_ms = 2000;
static const int rounds = 2;

std::string dns_query(const std::string &name, unsigned short id)
{
	if (!valid_hostname(name)) return "";
	std::string packet;
	packet += static_cast<char>(id >> 8);
	packet += static_cast<char>(id & 0xff);
	packet += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10); // RD, one question
	for (const auto &label : words(name, ".")) {
		packet += static_cast<char>(label.size());
		packet += label;
	}
	packet += std::string("\x00\x00\x01\x00\x01", 5); // root, type A, class IN
	return packet;
}

static unsigned word_at(std::string_view p, size_t at)
{
	return static_cast<unsigned>(static_cast<unsigned char>(p[at]) << 8 |
	                             static_cast<unsigned char>(p[at + 1]));
}

// The offset just past the name at `at`, or 0 when it runs out of the packet.
static size_t skip_name(std::string_view p, size_t at)
{
	while (at < p.size()) {
		unsigned char length = static_cast<unsigned char>(p[at]);
		if (length == 0) return at + 1;
		if ((length & 0xc0) == 0xc0) return at + 2 <= p.size() ? at + 2 : 0;
		if (length & 0xc0) return 0;
		at += 1 + length;
	}
	return 0;
}

std::string dns_answer_ipv4(std::string_view p, unsigned short id)
{
	if (p.size() < 12 || word_at(p, 0) != id) return "";
	unsigned flags = word_at(p, 2);
	if (!(flags & 0x8000) || (flags & 0x000f) != 0) return ""; // a reply, no error
	unsigned questions = word_at(p, 4), answers = word_at(p, 6);
	size_t at = 12;
	for (unsigned i = 0; i < questions; i++) {
		at = skip_name(p, at);
		if (at == 0 || at + 4 > p.size()) return "";
		at += 4;
	}
	for (unsigned i = 0; i < answers; i++) {
		at = skip_name(p, at);
		if (at == 0 || at + 10 > p.size()) return "";
		unsigned type = word_at(p, at), klass = word_at(p, at + 2);
		size_t length = word_at(p, at + 8);
		at += 10;
		if (at + length > p.size()) return "";
		if (type == 1 && klass == 1 && length == 4) {
			char text[INET_ADDRSTRLEN];
			if (!inet_ntop(AF_INET, p.data() + at, text, sizeof(text))) return "";
			return text;
		}
		at += length;
	}
	return "";
}

static std::vector<std::string> resolvers()
{
	std::vector<std::string> servers;
	for (const auto &line : words(read_file(resolver_file, 65536).value_or(""), "\n")) {
		auto fields = words(line, " \t");
		if (fields.size() >= 2 && fields[0] == "nameserver" && valid_ipv4(fields[1]))
			servers.push_back(fields[1]);
	}
	return servers;
}

// One question to one server; the reply must come from it, to our id.
static std::string ask(const std::string &server, const std::string &name)
{
	unsigned short id = 0;
	if (getrandom(&id, sizeof(id), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(id)))
		id = static_cast<unsigned short>(getpid());
	std::string query = dns_query(name, id);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(53);
	if (query.empty() || inet_pton(AF_INET, server.c_str(), &addr.sin_addr) != 1) return "";
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return "";
	std::string answer;
	// connect() makes the kernel drop datagrams from any other address.
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
	    send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
		pollfd wait{fd, POLLIN, 0};
		char reply[512];
		// A few stray datagrams (an answer to an earlier question) are passed over.
		for (int datagrams = 0;
		     answer.empty() && datagrams < 4 && poll(&wait, 1, reply_timeout_ms) == 1;
		     datagrams++) {
			ssize_t n = recv(fd, reply, sizeof(reply), 0);
			if (n < 0) break;
			answer = dns_answer_ipv4({reply, static_cast<size_t>(n)}, id);
		}
	}
	close(fd);
	return answer;
}

std::string getIPFromName(const std::string &name)
{
	if (valid_ipv4(name)) return name;
	if (!valid_hostname(name)) return "0.0.0.0";
	auto servers = resolvers();
	for (int round = 0; round < rounds; round++)
		for (const auto &server : servers) {
			std::string answer = ask(server, name);
			if (valid_ipv4(answer) && answer != "0.0.0.0") return answer;
		}
	vx_loginfo("resolve", "no address found for %s", name.c_str());
	return "0.0.0.0";
}
