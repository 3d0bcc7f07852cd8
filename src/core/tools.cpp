// Small command-line tools for scripts, the web interface and the shell: address arithmetic,
// a GPIO pin, and a buzzer or LED that follows the quality of a wireless station link.
#include "core/core.h"

#include "platform/board.h"
#include "platform/net.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

static const char ipfmt_usage[] = "ipfmt <print option> <addr> <netmask>\n"
                                  "ipfmt <print option> <addr/cidr>\n\n"
                                  "print options:\n"
                                  "        b  : broadcast\n"
                                  "        n  : network\n"
                                  "        c  : cidr\n"
                                  "        N  : netmask\n\n";

int ipfmt_main(int argc, char **argv)
{
	if (argc < 3) {
		puts(ipfmt_usage);
		return 0;
	}
	std::string addr, mask;
	if (argc == 3) {
		std::string_view cidr = argv[2];
		auto prefix = ipv4_prefix(cidr);
		if (!prefix) {
			fputs("invalid cidr string\n", stderr);
			return 1;
		}
		addr = cidr.substr(0, cidr.find('/'));
		mask = prefix_netmask(*prefix);
	} else {
		addr = argv[2];
		mask = argv[3];
		// A netmask has its one bits first: "255.0.255.0" is none.
		const char *fault = !valid_ipv4(addr)      ? "invalid address\n"
		                    : !valid_netmask(mask) ? "invalid netmask\n"
		                                           : nullptr;
		if (fault) {
			fputs(fault, stderr);
			return 1;
		}
	}
	std::string out;
	switch (argv[1][0]) {
	case 'b':
		out = get_broadcast(addr.c_str(), mask.c_str());
		break;
	case 'n':
		out = network_address(addr.c_str(), mask.c_str());
		break;
	case 'N':
		out = mask;
		break;
	case 'c':
		out = addr + "/" + std::to_string(getmask(mask.c_str()));
		break;
	default:
		fprintf(stderr, "invalid option\n%s", ipfmt_usage);
		return 0;
	}
	printf("%s\n", out.c_str());
	return 0;
}

int getmask_main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "%s <netmask>\n", argv[0]);
		return 1;
	}
	printf("%d", getmask(argv[1]));
	return 0;
}

int getipmask_main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "%s <ifname>\n", argv[0]);
		return 1;
	}
	fputs(get_ipfrominterface(argv[1]).c_str(), stdout);
	return 0;
}

// ---- the timed tools ------------------------------------------------------------------------

// gpio poll reads this often: a pressed button is seen, and the CPU is left to the router.
static const long poll_pause_us = 10 * 1000;
// Where a loop would start again at once (an invalid or a perfect reading), it waits this long
// first, so that it does not spin on the radio and the log.
static const long retry_pause_us = 100 * 1000;
static const long unassociated_wait_us = 5 * 1000 * 1000;

static bool real_wait(long microseconds)
{
	timespec left{microseconds / 1000000, microseconds % 1000000 * 1000};
	while (nanosleep(&left, &left) < 0 && errno == EINTR) {
	}
	return true;
}

// A pin argument names a file of the pin: only a number in the kernel's range is one.
static std::optional<int> gpio_pin(const char *text)
{
	auto pin = parse_int(text, 0, gpio_pin_max);
	if (!pin) fprintf(stderr, "invalid gpio %s\n", text);
	return pin ? std::optional<int>(static_cast<int>(*pin)) : std::nullopt;
}

static int number(const char *text)
{
	return static_cast<int>(leading_int(text, INT_MIN, INT_MAX));
}

int gpio_run(int argc, char **argv, tool_clock wait)
{
	if (argc != 3) {
		fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
		return 1;
	}
	std::string_view operation = argv[1];
	if (!one_of(operation, {"poll", "init", "enable", "disable"})) return 0;
	auto pin = gpio_pin(argv[2]);
	if (!pin) return 1;
	if (operation == "enable" || operation == "disable") {
		if (set_gpio(*pin, operation == "enable") == 0) return 0;
		fprintf(stderr, "cannot set gpio %d\n", *pin);
		return 1;
	}
	int last = -1;
	do {
		int level = get_gpio(*pin);
		if (level < 0) {
			fprintf(stderr, "cannot read gpio %d\n", *pin);
			return 1;
		}
		if (operation == "init") return 0;
		if (level != last) {
			printf("%02X\n", level);
			fflush(stdout); // it runs until killed: each change is seen at once
		}
		last = level;
	} while (wait(poll_pause_us));
	return 0;
}

int gpio_main(int argc, char **argv) { return gpio_run(argc, argv, real_wait); }

// The interface, pin and polarity that beep and ledtracking take first. The interface must be
// a name the wireless layer can ask about, the pin a pin number.
struct indicator {
	const char *ifname;
	int pin;
	int polarity;
};

static std::optional<indicator> indicator_args(char **argv)
{
	auto pin = gpio_pin(argv[2]);
	if (!pin) return std::nullopt;
	if (!valid_ifname(argv[1])) {
		fprintf(stderr, "invalid interface %s\n", argv[1]);
		return std::nullopt;
	}
	return indicator{argv[1], *pin, number(argv[3])};
}

// Signal minus noise of the interface's first associated station; nullopt while there is none.
static std::optional<int> link_snr(const char *ifname)
{
	std::vector<std::string> stations;
	if (getassoclist(ifname, stations) <= 0) return std::nullopt;
	auto signal = getwifiinfo(ifname, stations[0].c_str(), WIFI_SIGNAL);
	auto noise = getwifiinfo(ifname, stations[0].c_str(), WIFI_NOISE);
	if (!signal || !noise) return std::nullopt; // it left between the questions
	return *signal - *noise;
}

// The link's SNR, or nullopt after the wait for an association.
static std::optional<int> measured_snr(const char *ifname, tool_clock wait, bool *go_on)
{
	auto snr = link_snr(ifname);
	if (!snr) {
		fputs("not associated, wait 5 seconds\n", stderr);
		*go_on = wait(unassociated_wait_us);
	}
	return snr;
}

int beep_run(int argc, char **argv, tool_clock wait)
{
	if (argc != 4) {
		fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
		return 1;
	}
	auto args = indicator_args(argv);
	if (!args) return 1;
	const char *ifname = args->ifname;
	int pin = args->pin, on = 1 - args->polarity, off = args->polarity;
	for (bool go_on = true; go_on;) {
		auto snr = measured_snr(ifname, wait, &go_on);
		if (!snr) continue;
		if (*snr < 0) {
			fprintf(stderr, "snr is %d, invalid\n", *snr);
			go_on = wait(retry_pause_us);
		} else if (*snr >= 31) {
			fprintf(stderr, "snr perfect, full beep (%d)\n", *snr);
			set_gpio(pin, on);
			go_on = wait(retry_pause_us);
		} else {
			int k = 31 - *snr;
			fprintf(stderr, "snr is %d, beep interval %d\n", *snr, 66 * k);
			set_gpio(pin, on);
			go_on = wait(66000L * k);
			set_gpio(pin, off);
			go_on = go_on && wait(66000L * k);
		}
	}
	return 0;
}

int beep_main(int argc, char **argv) { return beep_run(argc, argv, real_wait); }

int ledtracking_run(int argc, char **argv, tool_clock wait)
{
	if (argc < 5) {
		fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
		return 1;
	}
	auto args = indicator_args(argv);
	if (!args) return 1;
	const char *ifname = args->ifname;
	int pin = args->pin, polarity = args->polarity;
	long long snr_max = number(argv[4]);
	long long snr_min = snr_max / 6, range = snr_max - snr_min;
	int test_snr = argc == 6 ? number(argv[5]) : 0;
	if (test_snr) fprintf(stderr, "use testsnr %d\n", test_snr);
	int state = 0;
	for (bool go_on = true; go_on;) {
		auto snr =
		    test_snr ? std::optional<int>(test_snr) : measured_snr(ifname, wait, &go_on);
		if (!snr) continue;
		if (*snr < 0) {
			fprintf(stderr, "snr is %d, invalid\n", *snr);
			go_on = wait(retry_pause_us);
			continue;
		}
		long long s = *snr - snr_min < 0 ? 0 : *snr - snr_min;
		long long delay;
		if (s < range) { // range > 0 here: no division by zero
			fputs("else\n", stderr);
			state = state == 0 ? 1 : 0;
			delay = 1000 - s * 875 / range;
		} else {
			fputs("snr >= snr_max - snr_min\n", stderr);
			state = polarity;
			delay = 100;
		}
		go_on = wait(static_cast<long>(delay * 500));
		set_gpio(pin, state);
		fprintf(stderr, "%d,%d\n", pin, state);
	}
	return 0;
}

int ledtracking_main(int argc, char **argv) { return ledtracking_run(argc, argv, real_wait); }
