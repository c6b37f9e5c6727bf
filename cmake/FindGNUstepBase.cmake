# Finds what the Objective-C layer builds and links with on Linux: GNUstep Base (Foundation), the
# GNU Objective-C runtime that GCC ships (headers inside GCC's own folder, from gobjc++) and the
# blocks runtime. Used by the project itself and by the installed package.
#
# Defines GNUstepBase_FOUND and the imported targets BlocksRuntime::BlocksRuntime, GNUstep::Base and
# GNUstep::objc. Link them in that order: GNUstep Base exports a _Block_copy of its own that runs no
# copy helpers, so it must not come before the blocks runtime.

find_library(GNUstepBase_BLOCKS_RUNTIME BlocksRuntime)
find_library(GNUstepBase_LIBRARY gnustep-base)
find_path(GNUstepBase_INCLUDE_DIR Foundation/Foundation.h PATHS /usr/include/GNUstep)

# The runtime's headers (objc/objc.h ...) and library live in GCC's folder, not on the usual paths.
if(NOT GNUstepBase_OBJC_INCLUDE_DIR OR NOT GNUstepBase_OBJC_LIBRARY)
  find_program(GNUstepBase_GCC gcc)
  if(GNUstepBase_GCC)
    execute_process(COMMAND ${GNUstepBase_GCC} -print-file-name=include
      OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${GNUstepBase_GCC} -print-file-name=libobjc.so
      OUTPUT_VARIABLE gcc_libobjc OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_path(GNUstepBase_OBJC_INCLUDE_DIR objc/objc.h HINTS ${gcc_include} NO_DEFAULT_PATH)
    if(IS_ABSOLUTE "${gcc_libobjc}" AND EXISTS "${gcc_libobjc}")
      set(GNUstepBase_OBJC_LIBRARY ${gcc_libobjc} CACHE FILEPATH "The GNU Objective-C runtime library")
    endif()
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(GNUstepBase REQUIRED_VARS
  GNUstepBase_LIBRARY GNUstepBase_INCLUDE_DIR GNUstepBase_BLOCKS_RUNTIME
  GNUstepBase_OBJC_LIBRARY GNUstepBase_OBJC_INCLUDE_DIR)
mark_as_advanced(GNUstepBase_BLOCKS_RUNTIME GNUstepBase_LIBRARY GNUstepBase_INCLUDE_DIR
  GNUstepBase_OBJC_LIBRARY GNUstepBase_OBJC_INCLUDE_DIR GNUstepBase_GCC)

if(GNUstepBase_FOUND)
  if(NOT TARGET BlocksRuntime::BlocksRuntime)
    add_library(BlocksRuntime::BlocksRuntime UNKNOWN IMPORTED)
    set_target_properties(BlocksRuntime::BlocksRuntime PROPERTIES IMPORTED_LOCATION ${GNUstepBase_BLOCKS_RUNTIME})
  endif()
  if(NOT TARGET GNUstep::objc)
    add_library(GNUstep::objc UNKNOWN IMPORTED)
    # After every other include folder: that folder holds GCC's own headers too.
    set_target_properties(GNUstep::objc PROPERTIES
      IMPORTED_LOCATION ${GNUstepBase_OBJC_LIBRARY}
      INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:OBJCXX>:-idirafter${GNUstepBase_OBJC_INCLUDE_DIR}>")
  endif()
  if(NOT TARGET GNUstep::Base)
    add_library(GNUstep::Base UNKNOWN IMPORTED)
    set_target_properties(GNUstep::Base PROPERTIES
      IMPORTED_LOCATION ${GNUstepBase_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES "$<$<COMPILE_LANGUAGE:OBJCXX>:${GNUstepBase_INCLUDE_DIR}>"
      INTERFACE_LINK_LIBRARIES GNUstep::objc)
  endif()
endif()
