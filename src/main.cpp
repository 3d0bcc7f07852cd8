#include "boot/boot.h"
#include "core/dispatcher.h"
#include "core/services.h"
#include "nvram/nvram.h"

#include <cstring>

// The store's tool and cron's daemon check are names of this executable, told apart before
// the service table is consulted (the table's own "nvram" row is the boot's store clean-up).
int main(int argc, char **argv)
{
	const char *argv0 = argc > 0 && argv[0] ? argv[0] : "";
	const char *slash = strrchr(argv0, '/');
	const char *name = slash ? slash + 1 : argv0;
	if (strcmp(name, "nvram") == 0) return nvram_main(argc, argv);
	if (strcmp(name, "check_ps") == 0) return check_ps_main(argc, argv);
	return service_main(service_table, argc, argv);
}
