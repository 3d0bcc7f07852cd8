# Build step (see install.cmake): strips a copy of PROGRAM and prints its size, the flash it
# costs in an image, so that every change shows its growth.
execute_process(COMMAND ${STRIP} -o ${PROGRAM}.stripped ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
file(SIZE ${PROGRAM}.stripped bytes)
get_filename_component(name ${PROGRAM} NAME)
message(STATUS "size: ${name} (${CPU}, static, stripped): ${bytes} bytes")
