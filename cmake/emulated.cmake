# emulated_path(<target> <var> [<file>]): a path by which a test runs a built program (the
# target's file, or <file>: a link by which the program is reached under another name). In a
# cross build the tests run under qemu-user, which does not follow an exec into another target
# binary, so there the path is a script that hands the program to the same emulator (which
# gives the program the path it was handed as its name).
function(emulated_path target var)
	set(file $<TARGET_FILE:${target}>)
	if(ARGC GREATER 2)
		set(file ${ARGV2})
	endif()
	if(NOT CMAKE_CROSSCOMPILING)
		set(${var} ${file} PARENT_SCOPE)
		return()
	endif()
	list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
	set(script ${CMAKE_BINARY_DIR}/emulated/${target})
	file(GENERATE OUTPUT ${script}
		CONTENT "#!/bin/sh\nexec ${emulator} ${file} \"$@\"\n"
		FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
			WORLD_READ WORLD_EXECUTE)
	set(${var} ${script} PARENT_SCOPE)
endfunction()
