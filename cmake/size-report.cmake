# Build step (see install.cmake): strips a copy of PROGRAM and prints its size, the flash it
# costs in an image, with the growth since the last release (size-baseline.txt) and, for the
# router's CPU, the budget of the multi-call executable.
# The budget of the whole service table, set from what the Parts cost: 1.75 MiB held for the
# first 25 Parts once the size work was done (1,762,668 bytes); the next eleven grew it by 22 KB
# each on average (2,001,968 bytes with 36 Parts); 2.25 MiB leaves the 11 still to come that
# average and a tenth more.
set(budget 2359296) # 2.25 MiB
set(budget_cpu mipsel)
execute_process(COMMAND ${STRIP} -o ${PROGRAM}.stripped ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
file(SIZE ${PROGRAM}.stripped bytes)
get_filename_component(name ${PROGRAM} NAME)
set(report "size: ${name} (${CPU}, ${LINKING}, stripped): ${bytes} bytes")

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/size-baseline.txt recorded REGEX "^${name} ${CPU} [0-9]+$")
if(recorded)
	string(REGEX REPLACE ".* " "" released "${recorded}")
	math(EXPR growth "${bytes} - ${released}")
	string(APPEND report ", growth ${growth} since the last release (${released})")
endif()
if(name STREQUAL "service" AND CPU STREQUAL budget_cpu)
	if(bytes GREATER budget)
		string(APPEND report ", budget ${budget} (2.25 MiB): misses")
	else()
		string(APPEND report ", budget ${budget} (2.25 MiB): holds")
	endif()
endif()
message(STATUS "${report}")
