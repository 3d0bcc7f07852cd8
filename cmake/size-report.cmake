# Build step (see install.cmake): strips a copy of PROGRAM and prints its size, the flash it
# costs in an image, with the growth since the last release (size-baseline.txt) and, for the
# router's CPU, the budget of the multi-call executable.
# The budget of the whole service table, set from what the Parts cost: 1.75 MiB held for the
# first 25 Parts once the size work was done (1,762,668 bytes); the next thirteen grew it by
# 19 KB each on average, the largest (the VPN) by 35 KB (2,010,656 bytes with 38 Parts); 2.25
# MiB left the last 9 340 KB, about twice that average each. They took 244 KB (27 KB each, the
# stations and mesh the most at 62 KB): the whole table is 2,254,760 bytes, 102 KB under it.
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
