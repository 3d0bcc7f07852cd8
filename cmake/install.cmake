# What a firmware image takes from this program: its root and the flash cost.
#
# `DESTDIR=<root> cmake --install <build> --strip` lays out:
#   /sbin/service            the executable
#   /sbin/rc -> service      and every main routine's name -> rc, as the service table lists them
#   /usr/sbin/nvram -> ../../sbin/service   the store's command-line tool, a name of service
#   everything under rootfs/ the fixed files the generated configurations name, at their places
# The prefix defaults to / (a root, not /usr/local); installing into this machine's own / is
# refused, so a forgotten DESTDIR cannot overwrite the build machine's /sbin.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
	set(CMAKE_INSTALL_PREFIX / CACHE PATH "root of the installed tree" FORCE)
endif()

install(CODE [[
	get_filename_component(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" REALPATH)
	if(root STREQUAL "/")
		message(FATAL_ERROR "install: name the firmware root: DESTDIR=<root> cmake --install ...")
	endif()
]])
install(TARGETS service DESTINATION sbin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/rootfs/ DESTINATION . USE_SOURCE_PERMISSIONS
	REGEX "/rootfs/README\\.md$" EXCLUDE)

# The links are named by the program itself: it lists its main routines when run with no
# arguments (through qemu-user when cross-compiling), so the root follows the service table.
install(CODE "
	set(service_program [[$<TARGET_FILE:service>]])
	set(service_emulator [[${CMAKE_CROSSCOMPILING_EMULATOR}]])
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-links.cmake)

# The size report: the stripped static executable's size, printed whenever it is linked.
foreach(program service)
	add_custom_command(TARGET ${program} POST_BUILD
		COMMAND ${CMAKE_COMMAND} -DSTRIP=${CMAKE_STRIP} -DPROGRAM=$<TARGET_FILE:${program}>
			-DCPU=${CMAKE_SYSTEM_PROCESSOR} -DLINKING=$<IF:$<BOOL:${SANITIZE}>,dynamic,static> -P ${CMAKE_CURRENT_LIST_DIR}/size-report.cmake
		VERBATIM)
endforeach()
