#include "core/dispatcher.h"
#include "core/services.h"

int main(int argc, char **argv) { return service_main(service_table, argc, argv); }
