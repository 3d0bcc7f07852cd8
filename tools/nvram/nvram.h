#pragma once
// The nvram tool's entry: the service executable runs it when invoked under the name nvram.
int nvram_main(int argc, char **argv);
