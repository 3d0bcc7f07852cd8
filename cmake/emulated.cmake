# emulated_path(<target> <var>): a path by which a test runs a built program. In a cross build
# the tests run under qemu-user, which does not follow an exec into another target binary, so
# there the path is a script that hands the program to the same emulator.
function(emulated_path target var)
	if(NOT CMAKE_CROSSCOMPILING)
		set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
		return()
	endif()
	list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
	set(script ${CMAKE_BINARY_DIR}/emulated/${target})
	file(GENERATE OUTPUT ${script}
		CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${target}> \"$@\"\n"
		FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
			WORLD_READ WORLD_EXECUTE)
	set(${var} ${script} PARENT_SCOPE)
endfunction()
