# lumo_objc_unavailable(<reason>)
#
# Called where lumo::OrvaloSyncClient, the Objective-C layer, cannot be given (the package or the
# project left it out). A program that links it all the same would fail only at generation, with
# "target ... was not found"; instead, at the end of the project's configuration, every target that
# links lumo::OrvaloSyncClient is named with <reason>. Nothing is reported where the target was given
# after all (another find_package(lumo) that found it) or where no target links it.

function(lumo_objc_unavailable reason)
  set_property(GLOBAL PROPERTY LUMO_OBJC_UNAVAILABLE "${reason}")
  get_property(scheduled GLOBAL PROPERTY LUMO_OBJC_CHECK_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY LUMO_OBJC_CHECK_SCHEDULED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lumo_check_objc_users)
  endif()
endfunction()

# The package marks the layer as given once it has made the target.
function(lumo_objc_available)
  set_property(GLOBAL PROPERTY LUMO_OBJC_AVAILABLE ON)
endfunction()

function(lumo_check_objc_users)
  get_property(reason GLOBAL PROPERTY LUMO_OBJC_UNAVAILABLE)
  get_property(available GLOBAL PROPERTY LUMO_OBJC_AVAILABLE)
  if(available)
    return()
  endif()
  set(users "")
  set(directories ${CMAKE_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
      if("${links};${interface_links}" MATCHES "lumo::OrvaloSyncClient")
        list(APPEND users ${target})
      endif()
    endforeach()
  endwhile()
  if(users)
    list(JOIN users ", " users)
    message(FATAL_ERROR "lumo::OrvaloSyncClient, the Objective-C layer of lumo, is linked by ${users} but "
                        "not available here: ${reason}")
  endif()
endfunction()
