# Install step (see install.cmake): /sbin/rc and one link per main routine, and
# /usr/sbin/nvram, each relative so that it holds both in the staged root and on the router.
execute_process(COMMAND ${service_emulator} ${service_program}
	OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
string(FIND "${listing}" "\nList of main routines:\n" at)
if(at LESS 0)
	message(FATAL_ERROR "install: ${service_program} did not list its main routines: ${errors}")
endif()
string(SUBSTRING "${listing}" ${at} -1 listing)
string(REGEX MATCHALL "\n\t[^\t\n]+\t+\\[main\\]" rows "${listing}")

set(sbin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/sbin")
macro(install_link name target)
	message(STATUS "Installing: ${name} -> ${target}")
	file(CREATE_LINK ${target} ${name} SYMBOLIC)
	list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${name})
endmacro()

# The store's tool: a name of the one executable, dispatched by that name.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/sbin")
install_link("$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/usr/sbin/nvram" ../../sbin/service)

install_link(${sbin}/rc service)
# cron's daemon check: a name of the executable, dispatched by that name like nvram.
install_link(${sbin}/check_ps rc)
foreach(row IN LISTS rows)
	string(REGEX REPLACE "^\n\t([^\t\n]+)\t.*" "\\1" name "${row}")
	if(NOT name MATCHES "^(rc|service)$") # never over the executable or rc itself
		install_link(${sbin}/${name} rc)
	endif()
endforeach()
